// Process-level utilities: terminating other processes by executable name, and the command line's
// one switch.
#pragma once

#include "platform/win32/types.h"
#include "shell/error_info.h"

// Terminates every other running process whose executable file name equals `name` (ASCII case
// ignored, wherever the file lies), then waits one second when any was terminated. Returns false
// only when the process list could not be taken.
bool KillProcessesByName(const WCHAR* name, ErrorInfo* error);

// Whether "-uninstall" (case ignored) is one of the process's arguments after the program name.
// The command line is read at every call.
bool HasUninstallSwitch();
// The same decision for a given command line.
bool HasUninstallSwitchIn(const WCHAR* commandLine);
