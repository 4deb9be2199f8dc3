/*
 * Ends other processes by executable name and looks for the uninstall switch on a command line.
 * The first walks one snapshot of the process list and pauses once at the end; the second splits
 * the line by the system's own rules.
 */
#include "shell/process.h"

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

bool KillProcessesByName(const WCHAR* name, ErrorInfo* error) {
  DWORD ownId = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    error->SetWin32Error("CreateToolhelp32Snapshot", GetLastError());
    return false;
  }

  bool terminatedAny = false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL found = Process32FirstW(snapshot, &entry); found;
       found = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name) != 0 || entry.th32ProcessID == ownId) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    // A process that cannot be opened is skipped and does not turn the result into a failure.
    if (!process) continue;
    TerminateProcess(process, 9);
    CloseHandle(process);
    terminatedAny = true;
  }
  CloseHandle(snapshot);

  // Give the terminated processes time to release their files.
  if (terminatedAny) Sleep(1000);
  return true;
}

bool HasUninstallSwitchIn(const WCHAR* commandLine) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(commandLine, &count);
  if (!arguments) return false;
  for (int i = 1; i < count; ++i) {
    if (_wcsicmp(arguments[i], u"-uninstall") == 0) {
      // The array and its strings are one block, so a single LocalFree releases them on either way
      // out.
      LocalFree(arguments);
      return true;
    }
  }
  LocalFree(arguments);
  return false;
}

bool HasUninstallSwitch() { return HasUninstallSwitchIn(GetCommandLineW()); }
