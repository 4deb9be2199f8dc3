/*
 * Pins down the status phrases and the exact text of the diagnostic dump. The phrase test compares
 * the lookup with its own table over a wide range of codes. The dump tests put a handle into a
 * known state, namely never used, finished with a local file, or timed out on a silent TLS server,
 * and capture what the dump logs. The captured lines then pass through a small pattern matcher,
 * which fixes constant values literally and leaves room for timings, ports and sockets. Because
 * lines are compared in order and extras are failures, each dump test covers the complete output
 * for its state.
 */
#include "patcher/transfer_diagnostics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/http_transfer.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using test_support::LogCapture;

// Walks far more codes than are registered, so a phrase given to an unlisted code fails just as a
// missing or misspelled one does.
TEST(HttpStatusReasonTest, RegisteredCodesHavePhrasesAndNoOtherCodeDoes) {
  const std::map<long, std::string> registered = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A map silently drops a second entry with the same key, so a code typed twice in the table
  // would shrink it below 62 and stop the test here.
  ASSERT_EQ(registered.size(), 62u);

  // Every code a server could send, and a few no server sends.
  std::vector<long> codes = {LONG_MIN, -404, -1, 1000, 1404, 100000, LONG_MAX};
  // Adds 0 to 999 to the seven outliers, which makes 1007 codes in all. The outliers -404 and 1404
  // would be caught if the lookup ignored the sign or looked only at the last three digits.
  for (long code = 0; code < 1000; ++code) codes.push_back(code);
  for (long code : codes) {
    // Names the code in the failure message, since the comparison below shows just the two texts.
    SCOPED_TRACE(code);
    auto phrase = registered.find(code);
    EXPECT_STREQ(HttpStatusReason(code),
                 phrase != registered.end() ? phrase->second.c_str() : "(null)");
  }
  // Checked without the table, so that an entry added there by mistake cannot hide a wrong phrase:
  // 306 and 509 are gaps between registered neighbours, 0 is the value when no response came.
  for (long code : {0L, 306L, 509L, 999L}) EXPECT_STREQ(HttpStatusReason(code), "(null)") << code;
}

// The dump's lines without the log's level prefix.
std::vector<std::string> DumpLines(CURL* easy) {
  // Has to exist before the dump runs, since it collects what is logged.
  LogCapture log;
  DumpCurlDiagnostics(easy);
  std::vector<std::string> lines;
  std::istringstream text(log.Text());
  for (std::string line; std::getline(text, line);) {
    // Also proves the level: a dump line logged as an error or with no prefix fails here, before
    // the prefix is cut off.
    EXPECT_EQ(line.rfind("DEBUG: ", 0), 0u) << line;
    lines.push_back(line.substr(std::strlen("DEBUG: ")));
  }
  return lines;
}

// Matches `line` against a pattern of literal text and the placeholders <int> (an optional '-'
// and digits), <pos> (digits, not all zero), <time> ("%.6f") and <postime> (a time above 0).
bool Matches(std::string_view line, std::string_view pattern) {
  // Consumes the run of digits at the front of `line` and returns it, possibly empty. It captures
  // `line` by reference, so each call moves the position that the main loop continues from.
  auto digits = [&line] {
    std::size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    std::string_view taken = line.substr(0, n);
    line.remove_prefix(n);
    return taken;
  };
  // False for empty text too, which is how <pos> rejects a place with no digits at all.
  auto nonZero = [](std::string_view text) {
    return text.find_first_of("123456789") != std::string_view::npos;
  };
  while (!pattern.empty()) {
    if (pattern[0] == '<') {
      // For "<pos> bytes" `close` is 4, the token is "pos", and removing 5 characters leaves "
      // bytes". Since '<' always opens a placeholder, a pattern cannot contain it as literal text,
      // and each one needs its '>'.
      std::size_t close = pattern.find('>');
      std::string_view token = pattern.substr(1, close - 1);
      pattern.remove_prefix(close + 1);
      if (token == "int") {
        // The sign is accepted for values such as an inactive socket, printed as -1; a lone '-'
        // still fails because digits must follow.
        if (line.starts_with("-")) line.remove_prefix(1);
        if (digits().empty()) return false;
      } else if (token == "pos") {
        if (!nonZero(digits())) return false;
      } else {
        // Handles <time> and <postime>, and any other token name would be read as a time as well.
        // "0.001234" splits into "0" and "001234" and satisfies both; "0.000000" satisfies <time>
        // but not <postime>, where one of the two parts must hold a nonzero digit.
        std::string_view whole = digits();
        if (whole.empty() || !line.starts_with(".")) return false;
        line.remove_prefix(1);
        std::string_view fraction = digits();
        if (fraction.size() != 6) return false;
        if (token == "postime" && !nonZero(whole) && !nonZero(fraction)) return false;
      }
      continue;
    }
    if (line.empty() || line[0] != pattern[0]) return false;
    line.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  // The pattern is used up, so text left in the line means the line says more than expected.
  return line.empty();
}

// Each line must match its pattern, in order, with no line more or less. A pattern that begins
// with '?' is for a line that may be absent (a warning that depends on timings).
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  std::size_t line = 0;
  for (const std::string& pattern : patterns) {
    const bool optional = pattern.starts_with("?");
    // An optional pattern that does not match is skipped without moving on in `lines`, so the next
    // pattern is tried against the same line. The bounds check lets optional patterns at the very
    // end be absent.
    if (line < lines.size() && Matches(lines[line], optional ? pattern.substr(1) : pattern)) {
      ++line;
    } else if (!optional) {
      ADD_FAILURE() << "line " << line << ": "
                    << (line < lines.size() ? lines[line] : "(none)") << "\npattern: " << pattern;
      // Stops at the first mismatch: from there on, lines and patterns are out of step and further
      // reports would only be noise.
      return;
    }
  }
  for (; line < lines.size(); ++line) ADD_FAILURE() << "extra line: " << lines[line];
}

// Shows the starting values libcurl reports: the URL and the IP addresses are empty texts, while
// the content type is null and printed as NULL. Three zero times and the zero response code give
// the four warnings. No ISSUE line follows, because the request size is 0.
TEST(DumpCurlDiagnosticsTest, HandleThatNeverRanDumpsEveryLineWithItsWarnings) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  ExpectLines(DumpLines(easy), {
                                   "=== CURL HANDLE DIAGNOSTIC DUMP ===",
                                   "Response Code: 0",
                                   "Effective URL: ",
                                   "Content Type: NULL",
                                   "=== TIMING BREAKDOWN ===",
                                   "Total Time: 0.000000 seconds",
                                   "Name Lookup: 0.000000 seconds",
                                   "Connect Time: 0.000000 seconds",
                                   "App Connect (SSL): 0.000000 seconds",
                                   "Pre-Transfer: 0.000000 seconds",
                                   "Start Transfer: 0.000000 seconds",
                                   "Redirect Time: 0.000000 seconds",
                                   "=== TRANSFER SIZES ===",
                                   "Request Size: 0 bytes",
                                   "Upload Size: 0 bytes",
                                   "Download Size: 0 bytes",
                                   "Header Size: 0 bytes",
                                   "=== SPEED INFO ===",
                                   "Upload Speed: 0 bytes/sec",
                                   "Download Speed: 0 bytes/sec",
                                   "=== CONNECTION INFO ===",
                                   "Number of Connects: 0",
                                   "Redirect Count: 0",
                                   "SSL Verify Result: 0",
                                   "HTTP Version: Unknown (0)",
                                   "Primary IP: ",
                                   "Primary Port: 0",
                                   "Local IP: ",
                                   "Local Port: 0",
                                   "Active Socket: -1",
                                   "=== ANALYSIS ===",
                                   "WARNING: DNS lookup didn't happen or failed",
                                   "WARNING: Connection never established",
                                   "WARNING: No response received from server",
                                   "WARNING: No HTTP response code - connection/protocol issue",
                                   "=== END DIAGNOSTIC ===",
                               });
  // Comes after the dump, which reads texts owned by the handle.
  curl_easy_cleanup(easy);
}

// Uses a local file to get a successful transfer with an exactly known size and no network.
TEST(DumpCurlDiagnosticsTest, FinishedFileTransferShowsItsUrlAndSizes) {
  test_support::TempDir dir("orvix-dump");
  std::string path = dir.Write("piece.bin", std::string(12345, 'x'));
  std::string url = "file://" + path;
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Without a callback libcurl would write the body to standard output. Returning size * count
  // reports all data as taken; another number would make the transfer fail with a write error. The
  // '+' turns the lambda into a plain function pointer, which the variadic curl_easy_setopt needs.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);

  const std::string time = "<time> seconds";
  std::vector<std::string> lines = DumpLines(easy);
  // Success does not silence the analysis: a file has no connection and no HTTP status, so those
  // two warnings are required. The lookup and start transfer warnings are optional because these
  // times may or may not be zero here. Download speed depends on the elapsed time, so just its
  // form is checked, whereas the size must be exactly 12345.
  ExpectLines(lines, {
                         "=== CURL HANDLE DIAGNOSTIC DUMP ===",
                         "Response Code: 0",
                         "Effective URL: " + url,
                         "Content Type: NULL",
                         "=== TIMING BREAKDOWN ===",
                         "Total Time: " + time,
                         "Name Lookup: " + time,
                         "Connect Time: " + time,
                         "App Connect (SSL): " + time,
                         "Pre-Transfer: " + time,
                         "Start Transfer: " + time,
                         "Redirect Time: " + time,
                         "=== TRANSFER SIZES ===",
                         "Request Size: 0 bytes",
                         "Upload Size: 0 bytes",
                         "Download Size: 12345 bytes",
                         "Header Size: 0 bytes",
                         "=== SPEED INFO ===",
                         "Upload Speed: 0 bytes/sec",
                         "Download Speed: <int> bytes/sec",
                         "=== CONNECTION INFO ===",
                         "Number of Connects: 0",
                         "Redirect Count: 0",
                         "SSL Verify Result: 0",
                         "HTTP Version: Unknown (0)",
                         "Primary IP: ",
                         "Primary Port: 0",
                         "Local IP: ",
                         "Local Port: -1",
                         "Active Socket: -1",
                         "=== ANALYSIS ===",
                         "?WARNING: DNS lookup didn't happen or failed",
                         "WARNING: Connection never established",
                         "?WARNING: No response received from server",
                         "WARNING: No HTTP response code - connection/protocol issue",
                         "=== END DIAGNOSTIC ===",
                     });
  curl_easy_cleanup(easy);
}

// A server that takes the connection, completes the TLS handshake and reads the request but never
// answers: the request was sent, nothing came back, and the dump says so.
TEST(DumpCurlDiagnosticsTest, RequestWithoutAnswerIsPointedOut) {
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix Diagnostics Test CA", &certificates));
  test_support::TempDir dir("orvix-diagnostics");
  ASSERT_FALSE(dir.path().empty());
  // Points the variable at the CA certificate before the handle is created, and stays in scope
  // until the test ends.
  test_support::ScopedEnv roots("ORVIX_ROOT_CERTIFICATE",
                                dir.Write("ca.pem", certificates.caCertificatePem));
  services::FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(dir.path(), certificates, &error)) << error;
  // Applies the same silent plan whatever the request is.
  server.SetPlanner([](const services::HttpRequestRecord&, std::size_t) {
    services::HttpResponsePlan plan;
    plan.silent = true;
    return plan;
  });
  // Read after Start has succeeded, because the expected "Primary Port" line quotes the port in
  // use.
  const std::string port = std::to_string(server.Port());
  const std::string url = server.BaseUrl() + "/chunk";

  CURL* easy = CreateEasyHandle(5);
  ASSERT_NE(easy, nullptr);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Limits the whole transfer to one second. The server stays silent, so this limit is what ends
  // the call, with the timeout result asserted next.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L);
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OPERATION_TIMEDOUT);
  // A timeout alone could also come from a connection that never completed. One recorded request
  // proves that the transfer got as far as waiting for the answer, which is the state the dump has
  // to describe.
  ASSERT_EQ(server.Requests().size(), 1u) << "the request did not reach the server";

  const std::string time = "<time> seconds";
  // The positive connect time together with a start transfer time of exactly 0 is what brings out
  // the indented line after ISSUE, and it also rules out the "never established" warning. The
  // positive app connect time shows that the TLS handshake finished. The socket accepts any
  // integer, including -1 if the connection was closed after the timeout.
  ExpectLines(DumpLines(easy),
              {
                  "=== CURL HANDLE DIAGNOSTIC DUMP ===",
                  "Response Code: 0",
                  "Effective URL: " + url,
                  "Content Type: NULL",
                  "=== TIMING BREAKDOWN ===",
                  "Total Time: " + time,
                  "Name Lookup: " + time,
                  "Connect Time: <postime> seconds",
                  "App Connect (SSL): <postime> seconds",
                  "Pre-Transfer: " + time,
                  "Start Transfer: 0.000000 seconds",
                  "Redirect Time: 0.000000 seconds",
                  "=== TRANSFER SIZES ===",
                  "Request Size: <pos> bytes",
                  "Upload Size: 0 bytes",
                  "Download Size: 0 bytes",
                  "Header Size: 0 bytes",
                  "=== SPEED INFO ===",
                  "Upload Speed: 0 bytes/sec",
                  "Download Speed: 0 bytes/sec",
                  "=== CONNECTION INFO ===",
                  "Number of Connects: 1",
                  "Redirect Count: 0",
                  "SSL Verify Result: 0",
                  "HTTP Version: Unknown (0)",
                  "Primary IP: 127.0.0.1",
                  "Primary Port: " + port,
                  "Local IP: 127.0.0.1",
                  "Local Port: <pos>",
                  "Active Socket: <int>",
                  "=== ANALYSIS ===",
                  "?WARNING: DNS lookup didn't happen or failed",
                  "WARNING: No response received from server",
                  "WARNING: No HTTP response code - connection/protocol issue",
                  "ISSUE: Request sent (<pos> bytes) but no response received",
                  "   -> Connected successfully but server not responding",
                  "=== END DIAGNOSTIC ===",
              });
  // Counterpart of CreateEasyHandle, used here in place of a direct curl_easy_cleanup.
  ReleaseEasyHandle(easy);
}

}  // namespace
