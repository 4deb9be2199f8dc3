// Start of the crash handler for an installation: the report database below Documents and the
// handler program from the installation's "bin" folder.
#pragma once

#include "platform/win32/types.h"

// Ends every running "crashpad_handler.exe", prepares Documents\Orvix\Vantorix\crash and starts
// root\bin\crashpad_handler.exe for this process. True when the handler was started. Says so on
// standard output, or that it failed on standard error; neither goes to the update log.
bool StartCrashReporter(const UNICODE_STRING& root);
