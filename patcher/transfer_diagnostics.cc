/*
 * Turns the state of a libcurl transfer into log text. A failed download takes two steps: the URL
 * and response code are copied out of the handle into a TransferEnd, and the error line is then
 * built from that copy, so the line can still be written once the handle has gone. The diagnostic
 * dump instead queries a live handle directly, prints what it finds section by section, and
 * finally draws warnings from the same numbers it has just printed. The handle is only queried
 * here; its creation, configuration and cleanup belong to the callers.
 */
#include "patcher/transfer_diagnostics.h"

#include "shell/log.h"

// Must run while `easy` still exists, after the transfer whose end it describes.
TransferEnd ReadTransferEnd(CURL* easy) {
  TransferEnd end;
  // libcurl hands back a pointer to text owned by the handle. Starting from null means a query
  // that fails, or has no URL to give, leaves `end.url` empty instead of building a string from a
  // null pointer.
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) end.url = url;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &end.responseCode);
  return end;
}

// The two pairs answer different questions: the first is libcurl's own result, the second the
// server's HTTP status. A timeout before any answer gives "28 / Timeout was reached, response
// code: 0 / (null)", because status 0 has no phrase.
void LogFailedDownload(const TransferEnd& end, CURLcode result) {
  LogError("Failed to download %s: %d / %s, response code: %d / %s", end.url.c_str(),
           static_cast<int>(result), curl_easy_strerror(result),
           static_cast<int>(end.responseCode), HttpStatusReason(end.responseCode));
}

// Returns string literals, so the caller neither frees the result nor has to watch its lifetime.
const char* HttpStatusReason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A literal rather than a null pointer, so the result can go straight to a %s. Gaps between
    // the listed codes, such as 306 and 509, end up here as well as 0 and negative values.
    default: return "(null)";
  }
}

namespace {

// For libcurl texts that may be null after a successful query, such as the content type when no
// such header was received; a null pointer must not reach %s.
const char* TextOrNull(const char* text) { return text != nullptr ? text : "NULL"; }

// Maps libcurl's version constants, which are not the version digits themselves. Before any HTTP
// response the value is 0 and gives "Unknown"; the caller prints the raw number beside the name so
// that an unlisted value can still be identified.
const char* HttpVersionName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "1.0";
    case CURL_HTTP_VERSION_1_1: return "1.1";
    case CURL_HTTP_VERSION_2_0: return "2.0";
    case CURL_HTTP_VERSION_3: return "3.0";
    default: return "Unknown";
  }
}

}  // namespace

// The sequence and wording of the lines are fixed by the tests, which compare the whole dump in
// order, so a line added, dropped or moved here needs the same change there.
void DumpCurlDiagnostics(CURL* easy) {
  LogDebug("=== CURL HANDLE DIAGNOSTIC DUMP ===");

  // Declared outside the query because the analysis at the end reads it again; if the query fails,
  // 0 stands for no response.
  long responseCode = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode) == CURLE_OK) {
    LogDebug("Response Code: %ld", responseCode);
  }
  char* text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK) {
    LogDebug("Effective URL: %s", TextOrNull(text));
  }
  // Cleared before being reused, so that the URL from the previous query cannot show up under this
  // label.
  text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK) {
    LogDebug("Content Type: %s", TextOrNull(text));
  }

  // These queries go unchecked: one that fails leaves its zero, which is printed as 0.000000 and,
  // for lookup, connect and start transfer, treated by the analysis as a phase that never
  // happened.
  double totalTime = 0, nameLookup = 0, connect = 0, appConnect = 0, preTransfer = 0,
         startTransfer = 0, redirectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &totalTime);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &nameLookup);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME, &appConnect);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME, &preTransfer);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &startTransfer);
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_TIME, &redirectTime);
  LogDebug("=== TIMING BREAKDOWN ===");
  LogDebug("Total Time: %.6f seconds", totalTime);
  LogDebug("Name Lookup: %.6f seconds", nameLookup);
  LogDebug("Connect Time: %.6f seconds", connect);
  LogDebug("App Connect (SSL): %.6f seconds", appConnect);
  LogDebug("Pre-Transfer: %.6f seconds", preTransfer);
  LogDebug("Start Transfer: %.6f seconds", startTransfer);
  LogDebug("Redirect Time: %.6f seconds", redirectTime);

  // The variable types follow the info constants: request and header size are written through a
  // long pointer, the _T variants through a curl_off_t pointer. Where long has 32 bits, mixing
  // them up would overwrite neighbouring memory. The casts below give %lld the one type it
  // accepts.
  long requestSize = 0, headerSize = 0;
  curl_off_t uploadSize = 0, downloadSize = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploadSize);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloadSize);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerSize);
  LogDebug("=== TRANSFER SIZES ===");
  LogDebug("Request Size: %lld bytes", static_cast<long long>(requestSize));
  LogDebug("Upload Size: %lld bytes", static_cast<long long>(uploadSize));
  LogDebug("Download Size: %lld bytes", static_cast<long long>(downloadSize));
  LogDebug("Header Size: %lld bytes", static_cast<long long>(headerSize));

  curl_off_t uploadSpeed = 0, downloadSpeed = 0;
  curl_easy_getinfo(easy, CURLINFO_SPEED_UPLOAD_T, &uploadSpeed);
  curl_easy_getinfo(easy, CURLINFO_SPEED_DOWNLOAD_T, &downloadSpeed);
  LogDebug("=== SPEED INFO ===");
  LogDebug("Upload Speed: %lld bytes/sec", static_cast<long long>(uploadSpeed));
  LogDebug("Download Speed: %lld bytes/sec", static_cast<long long>(downloadSpeed));

  long connects = 0, redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  LogDebug("=== CONNECTION INFO ===");
  LogDebug("Number of Connects: %ld", connects);
  LogDebug("Redirect Count: %ld", redirects);
  long number = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &number) == CURLE_OK) {
    LogDebug("SSL Verify Result: %ld", number);
  }
  number = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &number) == CURLE_OK) {
    LogDebug("HTTP Version: %s (%ld)", HttpVersionName(number), number);
  }
  text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &text) == CURLE_OK) {
    LogDebug("Primary IP: %s", TextOrNull(text));
  }
  number = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &number) == CURLE_OK) {
    LogDebug("Primary Port: %ld", number);
  }
  text = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &text) == CURLE_OK) {
    LogDebug("Local IP: %s", text);
  }
  number = 0;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &number) == CURLE_OK) {
    LogDebug("Local Port: %ld", number);
  }
  // curl_socket_t is wider than int and unsigned on Windows; the cast makes CURL_SOCKET_BAD print
  // as -1 there too.
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK) {
    LogDebug("Active Socket: %d", static_cast<int>(socket));
  }

  LogDebug("=== ANALYSIS ===");
  // libcurl measures each of these times from the start of the operation, so the limits apply to
  // running totals, not to single phases. A 6 s lookup followed by a 5 s connect gives nameLookup
  // 6 and connect 11, and both slow warnings appear.
  if (nameLookup == 0) {
    LogDebug("WARNING: DNS lookup didn't happen or failed");
  } else if (nameLookup > 5) {
    LogDebug("WARNING: DNS lookup took unusually long: %.2fs", nameLookup);
  }
  if (connect == 0) {
    LogDebug("WARNING: Connection never established");
  } else if (connect > 10) {
    LogDebug("WARNING: Connection took unusually long: %.2fs", connect);
  }
  if (startTransfer == 0) {
    LogDebug("WARNING: No response received from server");
  } else if (startTransfer > 30) {
    LogDebug("WARNING: Server took very long to start responding: %.2fs", startTransfer);
  }
  // A protocol without status codes also ends here: a file transfer that succeeded reports 0.
  if (responseCode == 0) {
    LogDebug("WARNING: No HTTP response code - connection/protocol issue");
  }
  // Compares bytes sent with body bytes received. With 180 request bytes, no download, connect at
  // 0.02 s and startTransfer 0, both this line and the indented one are written; the inner test
  // narrows the cause to a server that was reached but sent no first byte.
  if (requestSize > 0 && downloadSize == 0) {
    LogDebug("ISSUE: Request sent (%lld bytes) but no response received",
             static_cast<long long>(requestSize));
    if (connect > 0 && startTransfer == 0) {
      LogDebug("   -> Connected successfully but server not responding");
    }
  }

  LogDebug("=== END DIAGNOSTIC ===");
}
