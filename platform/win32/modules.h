// Stack capture, the process's module list and the symbol handler's module information.
//
// A module is one ELF object mapped into the process (the executable, its shared libraries, the
// vDSO and libraries loaded later). Its module handle here is the lowest address it maps, where
// its ELF header lies; for the executable that is GetModuleHandleW(nullptr). These are not the
// handles LoadLibraryW returns, which only LoadLibraryW's own family of calls understands.
#pragma once

#include "platform/win32/folders.h"
#include "platform/win32/types.h"

using DWORD64 = std::uint64_t;

// Return addresses of the calling thread's stack, innermost first. A skip of 0 starts with the
// return address into the function that called RtlCaptureStackBackTrace, 1 with the one into
// that function's caller, and so on. Returns how many were stored (at most `framesToCapture`).
// `backTraceHash`, when not null, receives the sum of the stored addresses (low 32 bits).
USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace,
                                PULONG backTraceHash);

// The handles of the current process's modules, the executable first, then in load order.
// Stores as many as `cb` bytes hold and sets `cbNeeded` to the bytes all of them need, so a
// caller whose buffer was too small sees cbNeeded > cb. Another process than GetCurrentProcess()
// gives ERROR_INVALID_HANDLE.
BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD cbNeeded);

enum SYM_TYPE : DWORD {
  SymNone = 0,
  SymCoff,
  SymCv,
  SymPdb,
  SymExport,
  SymDeferred,
  SymSym,
  SymDia,
  SymVirtual,
};

constexpr DWORD IMAGE_FILE_MACHINE_UNKNOWN = 0;
constexpr DWORD IMAGE_FILE_MACHINE_I386 = 0x014c;
constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr DWORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// What SymGetModuleInfo64 reports about one module. Filled here:
// - BaseOfImage: the module handle; ImageSize: from the handle to the end of its last mapped
//   segment;
// - ModuleName: the file name without its extension ("qv" for qv.dll, "libc" for libc.so.6: a
//   ".so" and everything after it counts as the extension); the executable is named after the
//   file name it was started as (argv[0]), as processes are;
// - ImageName, LoadedImageName: the file's path in DOS form (cut to fit);
// - PdbSig70: the first 16 bytes of the ELF build-id in memory order (zero-padded when shorter,
//   all zeros without one); PdbAge 0; SymType SymPdb with a build-id, else SymExport;
// - MachineType: the executable's machine.
// Everything else is zero.
struct IMAGEHLP_MODULE64 {
  DWORD SizeOfStruct;
  DWORD64 BaseOfImage;
  DWORD ImageSize;
  DWORD TimeDateStamp;
  DWORD CheckSum;
  DWORD NumSyms;
  SYM_TYPE SymType;
  CHAR ModuleName[32];
  CHAR ImageName[256];
  CHAR LoadedImageName[256];
  CHAR LoadedPdbName[256];
  DWORD CVSig;
  CHAR CVData[MAX_PATH * 3];
  DWORD PdbSig;
  GUID PdbSig70;
  DWORD PdbAge;
  BOOL PdbUnmatched;
  BOOL DbgUnmatched;
  BOOL LineNumbers;
  BOOL GlobalSymbols;
  BOOL TypeInfo;
  BOOL SourceIndexed;
  BOOL Publics;
  DWORD MachineType;
  DWORD Reserved;
};
using PIMAGEHLP_MODULE64 = IMAGEHLP_MODULE64*;

// The symbol handler keeps one session per process, for the current process only (another
// handle gives ERROR_INVALID_HANDLE). SymInitialize with `invadeProcess` records the modules
// loaded at that moment; without it the session holds no module. The search path is ignored.
// A second SymInitialize before SymCleanup fails with ERROR_INVALID_PARAMETER and keeps the
// session. The calls are serialised among themselves.
BOOL SymInitialize(HANDLE process, LPCSTR userSearchPath, BOOL invadeProcess);
// Information on the session's module that contains `address` (its base or any address inside
// it). No session: ERROR_INVALID_HANDLE; `SizeOfStruct` other than sizeof(IMAGEHLP_MODULE64):
// ERROR_INVALID_PARAMETER; no such module: ERROR_MOD_NOT_FOUND.
BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 moduleInfo);
// Ends the session. No session: ERROR_INVALID_HANDLE.
BOOL SymCleanup(HANDLE process);
