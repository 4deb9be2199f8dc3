// Loading shared libraries. LoadLibraryW searches the executable's own folder first and then the
// normal search path; a missing library gives ERROR_MOD_NOT_FOUND (126), one that is not a
// loadable object ERROR_BAD_EXE_FORMAT (193). LoadLibraryW(u"NTDLL.DLL") returns a module that
// holds only the NTSTATUS message table (see FormatMessageA).
#pragma once

#include "platform/win32/types.h"

using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);  // ERROR_PROC_NOT_FOUND when absent
BOOL FreeLibrary(HMODULE module);

// The executable's own module handle: the address of its ELF header.
HMODULE GetModuleHandleW(LPCWSTR moduleName);  // only null (the executable) is supported
