// What a failed download message quotes: the reason phrase of an HTTP status, and the log dump of
// one transfer's state that the stall watchdog writes.
#pragma once

#include <curl/curl.h>

// The registered reason phrase of `code`, or "(null)" for a code without one (0 included).
const char* HttpStatusReason(long code);

// Writes the transfer's response, timings, sizes, speeds and connection with LogDebug, followed by
// warnings for what looks wrong.
void DumpCurlDiagnostics(CURL* easy);
