// What a failed download message quotes: the reason phrase of an HTTP status, and the log dump of
// one transfer's state that the stall watchdog writes.
#pragma once

#include <curl/curl.h>

#include <string>

// The registered reason phrase of `code`, or "(null)" for a code without one (0 included).
const char* HttpStatusReason(long code);

// How a finished transfer ended: its effective URL (a copy, since the handle's text goes with the
// handle) and the HTTP response code (0 without a response).
struct TransferEnd {
  std::string url;
  long responseCode = 0;
};
TransferEnd ReadTransferEnd(CURL* easy);

// The error line of a failed download: "Failed to download URL: result / text, response code:
// code / phrase".
void LogFailedDownload(const TransferEnd& end, CURLcode result);

// Writes the transfer's response, timings, sizes, speeds and connection with LogDebug, followed by
// warnings for what looks wrong.
void DumpCurlDiagnostics(CURL* easy);
