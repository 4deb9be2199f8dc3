// Processes, Toolhelp snapshots and the command line.
//
// A process's executable name is the file name it was started as (argv[0] in /proc/PID/cmdline),
// so a renamed or long-named executable is still found by its name. Termination is SIGKILL.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"
#include "platform/win32/folders.h"

DWORD GetCurrentProcessId();

constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
constexpr DWORD TH32CS_SNAPALL = 0x0000000F;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};

// A snapshot of the running processes (zombies are not listed). Returns INVALID_HANDLE_VALUE on
// failure. Only the process list is supported; the other TH32CS_ kinds are ignored.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);  // ERROR_NO_MORE_FILES at the end

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE_PROCESS = 0x00100000;

// Returns null on failure (ERROR_INVALID_PARAMETER for a process that does not exist,
// ERROR_ACCESS_DENIED for one that may not be signalled).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// The process's arguments joined with Windows quoting (CommandLineToArgvW gives them back); the
// program name is written as a DOS path when it is an absolute POSIX path.
LPWSTR GetCommandLineW();

// Splits a command line with the Windows rules. The array and its texts are one LocalAlloc
// block, freed with LocalFree. Null (with a last error) on failure.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount);

namespace platform {

// Joins arguments into a command line that CommandLineToArgvW splits back into the same list.
// The program name (the first argument) is quoted when it is empty or holds a blank or tab; it
// cannot hold a double quote. The other arguments are quoted and escaped as needed.
std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Starting processes

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a program and returns without waiting for it. With `applicationName` null the program is
// the first argument of `commandLine` (split as CommandLineToArgvW does): a DOS path ("Z:\...")
// names a file, a bare name is looked for in the executable's folder and then on PATH. The
// arguments are the command line's, split the same way. The child gets the caller's environment,
// folder and standard streams, and nothing else: every descriptor of the layer is close-on-exec.
// Attributes, inheritance, flags, environment and folder parameters other than null/0/FALSE are
// refused with ERROR_INVALID_PARAMETER. A missing program gives ERROR_FILE_NOT_FOUND, one that
// cannot run ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT.
//
// "explorer.exe" is the desktop's shell: "explorer.exe /select,PATH" opens PATH's folder and
// "explorer.exe URI" opens the URI, both through xdg-open (ERROR_FILE_NOT_FOUND when it is not
// installed). The child is reaped by the layer; hProcess is a process handle for CloseHandle and
// TerminateProcess; hThread is null.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
