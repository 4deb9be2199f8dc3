// Processes, Toolhelp snapshots, the command line, starting programs and waiting for them.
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
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE_PROCESS = 0x00100000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// Returns null on failure (ERROR_INVALID_PARAMETER for a process that does not exist,
// ERROR_ACCESS_DENIED for one that may not be signalled). A child that CreateProcessW started and
// that has not been reaped yet is recognised: its handle gives its exit code as well.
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
// A Windows program (a file starting with "MZ" whose header points at a "PE\0\0" signature) is
// started through platform::WindowsProgramRunner(): the runner gets the image's POSIX path and then
// the arguments. Without a runner, or with one that cannot be started, the call fails with
// ERROR_BAD_EXE_FORMAT.
//
// "explorer.exe" is the desktop's shell: "explorer.exe /select,PATH" opens PATH's folder and
// "explorer.exe URI" opens the URI, both through xdg-open (ERROR_FILE_NOT_FOUND when it is not
// installed). The child is reaped by the layer whether or not anyone waits for it; hProcess is a
// process handle with PROCESS_ALL_ACCESS; hThread is null.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

namespace platform {

// The environment variable that tells a runner for Windows programs where to write the program's
// exit code: Linux passes only 8 bits of an exit status (3010 would arrive as 194), so a runner
// that knows the full code writes it to that file in decimal ("3010", "-1073741819" or
// "3221225477"). When the file holds no such number the runner's own exit status counts.
inline constexpr char kExitCodeFileVariable[] = "ORVIX_EXIT_CODE_FILE";

// CreateProcessW's last step, for the layer's own use: starts the file argv[0] with posix_spawn,
// the caller's environment and no descriptor but the standard streams, and fills `information`.
// A thread of the layer reaps the child whatever becomes of its handles. With `runner` the child
// also gets kExitCodeFileVariable. Returns 0, else the errno of the failure.
int SpawnChildProcess(const std::vector<std::string>& argv, bool runner,
                      PROCESS_INFORMATION* information);

// Sets `name` to `value` for this process only, unless the environment already has it: the
// children the layer starts, and ChildEnvironment, leave out a variable set this way. Call while
// the process has one thread (setenv). True when it was set. Once changed, it is inherited again.
bool SetProcessOnlyVariable(const char* name, const char* value);

// The names set that way that still have the value they were given.
std::vector<std::string> ProcessOnlyVariables();

// This process's environment as a child started by the layer gets it ("NAME=value" each).
std::vector<std::string> ChildEnvironment();

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Waiting for processes and their exit codes

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;

// Waits until the process has ended (WAIT_OBJECT_0) or `milliseconds` have passed (WAIT_TIMEOUT);
// INFINITE waits for ever, 0 only looks. Only process handles can be waited for: anything else
// gives WAIT_FAILED with ERROR_INVALID_HANDLE, a handle without SYNCHRONIZE_PROCESS WAIT_FAILED
// with ERROR_ACCESS_DENIED. A child of CreateProcessW counts as ended once it has been reaped, so
// GetExitCodeProcess right after the wait has its code.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// STILL_ACTIVE while the process runs. A child of CreateProcessW that ended gives its exit status,
// or 128 + the signal number when a signal ended it (TerminateProcess gives 137); a runner of a
// Windows program gives the code it wrote (platform::kExitCodeFileVariable). Linux cannot tell the
// exit code of a process that is not this one's child: once such a process has ended the call
// fails with ERROR_NOT_SUPPORTED. Needs PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION (else ERROR_ACCESS_DENIED).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
