// The layer's message tables behind FormatMessage. Not for the launcher's own code.
#pragma once

#include "platform/win32/types.h"

namespace platform {

// The system table: Win32 errors, HRESULTs of the Win32 facility (by their low word) and a few
// generic HRESULTs. Null when the table has no text. Every text ends in "\r\n".
const char* SystemMessageText(DWORD code);

// The NTSTATUS table of the "NTDLL.DLL" module. Null when the table has no text. Some texts
// begin with a "{Caption}\r\n" line; every text ends in "\r\n".
const char* NtStatusMessageText(DWORD status);

// The module LoadLibraryW(u"NTDLL.DLL") returns: nothing is loaded, the handle only selects the
// NTSTATUS table in FormatMessage.
HMODULE NtdllMessageModule();

}  // namespace platform
