// The crash report receiver: its request reader and multipart parser on tables of bytes, then the
// server as libcurl and a raw TLS client see it, with its failing and held answers.
#include "tests/services/crash_report_receiver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/xorshift.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using services::CrashReportReceiver;
using services::HttpRequestReader;
using services::MultipartPart;
using services::ReceivedCrashReport;

using ReaderState = HttpRequestReader::State;

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kId2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Bytes come from a fixed seed, so that a failing upload can be repeated with the same content.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  test_support::XorShift random{seed};
  std::vector<std::uint8_t> bytes(size);
  random.Fill(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------
// Multipart bodies

TEST(MultipartFormDataTest, SplitsBodiesAndRefusesMalformedOnes) {
  // Close to the delimiter "\r\n--ab" without being it.
  const std::string binary = std::string("\0\r\n--a\r\n-ab\xff", 12);
  // An empty `parts` can stand for a refusal because the parser never accepts a body with no
  // parts.
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    std::vector<MultipartPart> parts;  // expected; empty when the body is refused
    const char* error = "";            // a fragment of the refusal
  };
  // `binary` begins with a NUL, hence the explicit length of 12, and has two near misses of the
  // delimiter: one with just the first letter of the boundary, one with a dash too few. It must
  // come back unchanged. In the quoted-boundary case the escaped name must come out as x"y, and
  // the epilogue must not turn into a part.
  const std::vector<Case> cases = {
      {"as libcurl writes it",
       "multipart/form-data; boundary=------------------------d74496d66958873e",
       "--------------------------d74496d66958873e\r\n"
       "Content-Disposition: form-data; name=\"report_id\"\r\n\r\n" +
           std::string(kId) +
           "\r\n--------------------------d74496d66958873e\r\n"
           "Content-Disposition: form-data; name=\"report\"; filename=\"" + kId + ".json\"\r\n"
           "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n"
           "--------------------------d74496d66958873e--\r\n",
       {{"report_id", "", "", kId}, {"report", std::string(kId) + ".json", "application/json",
                                     "{\"a\":1}"}}},
      {"quoted boundary, preamble, padding, epilogue, lower-case names, escaped quote",
       "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"b c\"",
       "preamble\r\n--b c  \r\ncontent-disposition: form-data; name=\"x\\\"y\"\r\n"
       "content-type: text/plain\r\n\r\nvalue\r\n--b c--\r\nepilogue",
       {{"x\"y", "", "text/plain", "value"}}},
      {"binary content, an empty part",
       "multipart/form-data; boundary=ab",
       "--ab\r\nContent-Disposition: form-data; name=bin; filename=f.bin\r\n\r\n" + binary +
           "\r\n--ab\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--ab--",
       {{"bin", "f.bin", "", binary}, {"empty", "", "", ""}}},
      {"no boundary", "multipart/form-data", "--x\r\n\r\n--x--", {}, "no multipart"},
      {"another type", "text/plain; boundary=x", "--x--", {}, "no multipart"},
      {"a boundary over 70 characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
       "", {}, "no multipart"},
      {"no delimiter", "multipart/form-data; boundary=x", "just text", {}, "no delimiter"},
      {"truncated in a part", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf of it", {},
       "no closing delimiter"},
      {"truncated in a head", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-da", {}, "head does not end"},
      {"no parts", "multipart/form-data; boundary=x", "--x--\r\n", {}, "no parts"},
      {"a part without a name", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nv\r\n--x--", {},
       "without a name"},
      {"a part without a Content-Disposition", "multipart/form-data; boundary=x",
       "--x\r\nContent-Type: text/plain\r\n\r\nv\r\n--x--", {}, "without a Content-Disposition"},
      {"not form-data", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--x--", {},
       "malformed Content-Disposition"},
      {"an unterminated quote", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--x--", {},
       "malformed Content-Disposition"},
      {"a delimiter followed by other text", "multipart/form-data; boundary=x",
       "--xy\r\n\r\nv\r\n--x--", {}, "delimiter line does not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MultipartPart> parts;
    std::string error;
    bool ok = services::ParseMultipartFormData(c.contentType, c.body, &parts, &error);
    ASSERT_EQ(ok, !c.parts.empty()) << error;
    if (!ok) {
      // The fragment tells apart refusals that all return false, so a body refused for the wrong
      // reason fails the test as well.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    // The lists must have the same length before the loop indexes both with one i.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].name, c.parts[i].name) << i;
      EXPECT_EQ(parts[i].fileName, c.parts[i].fileName) << i;
      EXPECT_EQ(parts[i].contentType, c.parts[i].contentType) << i;
      EXPECT_EQ(parts[i].body, c.parts[i].body) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

// Every case is fed whole and one byte at a time: both must end alike.
TEST(HttpRequestReaderTest, ReadsHeadsAndBodiesByLengthOrInChunks) {
  // status is compared only for kBad and body only for kComplete; a case that ends in kHead or
  // kBody checks the state alone. The default maxBody equals the reader's own.
  struct Case {
    const char* what;
    std::string bytes;
    ReaderState state;
    int status = 0;         // kBad
    std::string body = "";  // kComplete
    std::size_t maxBody = 16 << 20;
  };
  // Ends after a header line, without the blank line, so that cases can add headers of their own.
  // By itself it is the head cut short.
  const std::string head = "POST /crashreports HTTP/1.1\r\nHost: h\r\n";
  // Chunk sizes are hexadecimal: "A" announces the 10 bytes of ", chunked!". Against the limit of
  // 100, 0x32 brings 50 bytes and 0x33 asks for 51 more, which is refused at the size line before
  // any of its data.
  const std::vector<Case> cases = {
      {"Content-Length", head + "Content-Length: 5\r\n\r\nhello", ReaderState::kComplete, 0,
       "hello"},
      {"no body", "GET / HTTP/1.1\r\n\r\n", ReaderState::kComplete},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       ReaderState::kComplete},
      {"chunked, with extensions and a trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\nA\r\n, chunked!\r\n"
              "0\r\nX-Trailer: 1\r\n\r\n",
       ReaderState::kComplete, 0, "hello, chunked!"},
      {"chunked, upper- and lower-case sizes",
       head + "transfer-encoding: Chunked\r\n\r\nb\r\n0123456789a\r\nB\r\nbcdefghijkl\r\n0\r\n\r\n",
       ReaderState::kComplete, 0, "0123456789abcdefghijkl"},
      {"a body cut short", head + "Content-Length: 10\r\n\r\nhello", ReaderState::kBody},
      {"chunks without the last one", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       ReaderState::kBody},
      {"a head cut short", head, ReaderState::kHead},
      {"a chunk size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       ReaderState::kBad, 400},
      {"a chunk longer than its size",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", ReaderState::kBad,
       400},
      {"Content-Length and chunked",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ReaderState::kBad, 400},
      {"another transfer coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       ReaderState::kBad, 501},
      {"a Content-Length that is no number", head + "Content-Length: 5x\r\n\r\nhello",
       ReaderState::kBad, 400},
      {"two different Content-Lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       ReaderState::kBad, 400},
      {"a body over the limit by Content-Length", head + "Content-Length: 101\r\n\r\n",
       ReaderState::kBad, 413, "", 100},
      {"a body over the limit in chunks",
       head + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'a') + "\r\n33\r\n",
       ReaderState::kBad, 413, "", 100},
      {"a request line without a version", "POST /crashreports\r\n\r\n", ReaderState::kBad,
       400},
      {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ReaderState::kBad, 400},
      {"a header line without a colon", head + "Broken\r\n\r\n", ReaderState::kBad, 400},
      {"a head over 64 KiB", head + "X: " + std::string(70000, 'x') + "\r\n\r\n",
       ReaderState::kBad, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One reader gets the case in a single Feed; the other is left waiting inside lines, CRLF
    // pairs and chunks, which tries the fields that keep the place between calls.
    HttpRequestReader whole(c.maxBody);
    HttpRequestReader bytewise(c.maxBody);
    whole.Feed(c.bytes);
    for (char byte : c.bytes) {
      // The head over 64 KiB is refused here at byte 65,537, with no end in sight, while the other
      // reader finds the end and refuses the full length. Both must give 431.
      if (bytewise.Feed(std::string_view(&byte, 1)) == ReaderState::kBad) break;
    }
    for (HttpRequestReader* reader : {&whole, &bytewise}) {
      SCOPED_TRACE(reader == &whole ? "whole" : "byte by byte");
      ASSERT_EQ(reader->state(), c.state) << reader->badReason();
      if (c.state == ReaderState::kBad) {
        EXPECT_EQ(reader->badStatus(), c.status);
      } else if (c.state == ReaderState::kComplete) {
        EXPECT_EQ(reader->request().body, c.body);
      }
    }
  }
}

// One reader takes three requests from a stream whose cuts do not match their ends.
TEST(HttpRequestReaderTest, KeepsPipelinedRequestsAndSeesExpectContinue) {
  HttpRequestReader reader;
  // The head announces 3 bytes and none has come, so the reader stops in kBody, the state in which
  // Serve decides on 100 Continue.
  ASSERT_EQ(reader.Feed("POST /a?x=1 HTTP/1.1\r\nexpect: 100-Continue\r\n"
                        "Content-Length: 3\r\n\r\n"),
            ReaderState::kBody);
  EXPECT_TRUE(reader.ExpectsContinue());
  EXPECT_EQ(reader.request().method, "POST");
  EXPECT_EQ(reader.request().Path(), "/a");
  EXPECT_EQ(reader.request().Header("CONTENT-LENGTH"), "3");
  // Brings the 3 body bytes, the whole of /b and the beginning of /c. "abc" is used now and the
  // rest waits in the buffer.
  ASSERT_EQ(reader.Feed("abcGET /b HTTP/1.1\r\n\r\nGET /c HT"), ReaderState::kComplete);
  EXPECT_EQ(reader.request().body, "abc");

  // There is no Feed in between: /b completes from the buffered bytes alone.
  ASSERT_EQ(reader.Next(), ReaderState::kComplete);
  EXPECT_EQ(reader.request().target, "/b");
  // The first request's Expect header and body must not show through in the second.
  EXPECT_FALSE(reader.ExpectsContinue());
  EXPECT_EQ(reader.request().body, "");
  // What is left is "GET /c HT", a head without an end; the Feed below joins the request line
  // across the cut.
  ASSERT_EQ(reader.Next(), ReaderState::kHead);
  ASSERT_EQ(reader.Feed("TP/1.1\r\n\r\n"), ReaderState::kComplete);
  EXPECT_EQ(reader.request().target, "/c");
}

// ---------------------------------------------------------------------------------------------
// The server

services::TestCertificates Certificates() {
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so does not
  // compile in a function that returns one.
  services::TestCertificates certificates;
  EXPECT_TRUE(services::MakeTestCertificates("Crash report receiver test CA", &certificates));
  return certificates;
}

// What the client saw. status stays 0 when no response arrived, which tells a cut connection from
// a refusal.
struct Posted {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

struct PostOptions {
  std::string reportId = kId;
  std::string fileName = std::string(kId) + ".json";
  bool unknownSize = false;  // the report through a read callback without a size
  std::string url;           // empty: the receiver's
};

// An upload as multipart/form-data with libcurl, trusting `caPem` only.
Posted PostReport(const CrashReportReceiver& receiver, const std::string& caPem,
                  const std::string& report, const PostOptions& options = {}) {
  // The read callback's place in the report. A local is enough, since the transfer runs and the
  // handle is cleaned up before this function returns.
  struct Source {
    const std::string* data;
    std::size_t offset = 0;
  } source{&report};
  Posted posted;
  CURL* easy = curl_easy_init();
  curl_mime* mime = curl_mime_init(easy);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "report_id");
  curl_mime_data(part, options.reportId.data(), options.reportId.size());
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "report");
  curl_mime_filename(part, options.fileName.c_str());
  curl_mime_type(part, "application/json");
  if (options.unknownSize) {
    // A size of -1 tells libcurl that the length is unknown, so over HTTP/1.1 the body goes out
    // chunked. The two null arguments are the seek and free callbacks: the data cannot be rewound,
    // and there is nothing to free.
    curl_mime_data_cb(
        part, -1,
        +[](char* buffer, std::size_t size, std::size_t count, void* user) -> std::size_t {
          auto* from = static_cast<Source*>(user);
          // offset never passes the size, so the difference cannot wrap. At the end n is 0, which
          // libcurl takes as the end of the data.
          std::size_t n = std::min(size * count, from->data->size() - from->offset);
          std::memcpy(buffer, from->data->data() + from->offset, n);
          from->offset += n;
          return n;
        },
        nullptr, nullptr, &source);
  } else {
    curl_mime_data(part, report.data(), report.size());
  }
  // curl_blob holds a non-const pointer, hence the const_cast; with CURL_BLOB_COPY libcurl keeps
  // its own copy of the certificate.
  curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  const std::string url = options.url.empty() ? receiver.Url() : options.url;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  // Some uploads run on std::async threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);  // a hang guard only
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &posted.body);
  // curl_easy_setopt is variadic, so the lambda has to be a plain function pointer before it is
  // passed; the + converts it. The callback returns the number of bytes it was given, as any other
  // number makes libcurl abort the transfer.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
                     static_cast<std::string*>(user)->append(data, size);
                     return size;
                   });
  posted.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &posted.status);
  // Freed after the transfer, because the handle reads the parts from it while sending.
  curl_mime_free(mime);
  curl_easy_cleanup(easy);
  return posted;
}

// Sends `bytes` over TLS (the server is not checked) and reads until the server closes; "" when
// no connection could be made.
std::string RawExchange(int port, const std::string& bytes, bool closeAfterSending = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  timeval guard{30, 0};  // a hang guard only
  // Makes a stuck SSL_read fail after 30 seconds, which ends the loop below with whatever has
  // arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  std::string answer;
  if (SSL_connect(ssl) == 1 &&
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
          static_cast<int>(bytes.size())) {
    // Sends TLS's closing alert but leaves the socket open: the server sees the end of the stream,
    // and an answer could still be read.
    if (closeAfterSending) SSL_shutdown(ssl);
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
  close(fd);
  return answer;
}

// Each test gets a receiver of its own on a free port, so counters and lists start empty.
class CrashReportReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = Certificates();
    std::string error;
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(receiver_.Start(certificates_, &error)) << error;
  }

  services::TestCertificates certificates_;
  CrashReportReceiver receiver_;
};

// libcurl sends a body of known size with Content-Length, one over 1 MiB after "Expect:
// 100-continue", and one of unknown size chunked (after the same wait).
TEST_F(CrashReportReceiverTest, TakesUploadsAsLibcurlSendsThem) {
  EXPECT_EQ(receiver_.Host(), "127.0.0.1:" + std::to_string(receiver_.Port()));
  EXPECT_EQ(receiver_.Url(), "https://" + receiver_.Host() + "/crashreports");
  struct Case {
    const char* what;
    std::string report;
    bool unknownSize;
  };
  // 2 << 20 bytes is over the 1 MiB at which the wait for 100 Continue begins. Both random reports
  // are far larger than the server's 16 KiB read buffer, so their bodies take many reads.
  const std::vector<Case> cases = {
      {"small", "{\"signal\":11}\n", false},
      {"2 MiB of any bytes", RandomBytes(2 << 20, 7), false},
      {"of unknown size", RandomBytes(300000, 8), true},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PostOptions options;
    options.unknownSize = c.unknownSize;
    Posted posted = PostReport(receiver_, certificates_.caCertificatePem, c.report, options);
    ASSERT_EQ(posted.code, CURLE_OK) << curl_easy_strerror(posted.code);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "report " + std::string(kId) + " received\n");
    // A zero timeout is enough: the report is recorded before its answer is written, and the
    // answer is already here.
    ASSERT_TRUE(receiver_.WaitForReports(++count, 0ms));
    ReceivedCrashReport got = receiver_.Received().back();
    EXPECT_EQ(got.reportId, kId);
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints the size and not 2 MiB of
    // bytes.
    EXPECT_TRUE(got.report == c.report) << got.report.size() << " bytes";
    EXPECT_EQ(got.reportFileName, std::string(kId) + ".json");
    EXPECT_EQ(got.reportContentType, "application/json");
    EXPECT_EQ(got.chunked, c.unknownSize);
    ASSERT_EQ(got.fields.size(), 2u);
    EXPECT_EQ(got.fields[0].name, "report_id");
    EXPECT_EQ(got.fields[1].name, "report");
  }
  // A request must count once however many reads its body took and whether or not it got a 100
  // Continue.
  EXPECT_EQ(receiver_.RequestsSeen(), cases.size());
  EXPECT_TRUE(receiver_.Rejected().empty());
}

TEST_F(CrashReportReceiverTest, RefusesOtherPathsMethodsAndMalformedRequests) {
  // RawExchange reads until the server closes, so the requests ask for that; on a connection kept
  // alive it would sit out its 30-second guard.
  const std::string multipart =
      "Content-Type: multipart/form-data; boundary=x\r\nConnection: close\r\n";
  auto body = [](const std::string& name) {
    return "--x\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\nv\r\n--x--\r\n";
  };
  // The length is that of the content as given, so a truncated multipart body is still a complete
  // HTTP request and it is the multipart parser that refuses it.
  auto sized = [&](const std::string& target, const std::string& content) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\n" + multipart +
           "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // In the malformed chunk, size 4 takes "--x\r", and the next two bytes, "\nz", are not the CRLF
  // that must follow, so the reader refuses it before Answer is reached. substr(0, 40) cuts inside
  // the part's Content-Disposition line.
  const std::vector<Case> cases = {
      {"another path", sized("/crashreport", body("report_id")), 404},
      {"GET", "GET /crashreports HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
      {"not multipart",
       "POST /crashreports HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\n{}",
       400},
      {"no report part", sized("/crashreports", body("report_id")), 400},
      {"no report_id field", sized("/crashreports", body("report")), 400},
      {"a truncated multipart body", sized("/crashreports", body("report").substr(0, 40)), 400},
      {"a malformed chunk",
       "POST /crashreports HTTP/1.1\r\n" + multipart +
           "Transfer-Encoding: chunked\r\n\r\n4\r\n--x\r\nzz\r\n",
       400},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string answer = RawExchange(receiver_.Port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    std::vector<services::RejectedCrashRequest> rejected = receiver_.Rejected();
    // Each exchange adds one record, which is in place by the time the answer has been read.
    ASSERT_EQ(rejected.size(), i + 1);
    EXPECT_EQ(rejected.back().status, c.status);
  }
  // A 405 names the method that is allowed.
  EXPECT_NE(RawExchange(receiver_.Port(), cases[1].request).find("\r\nAllow: POST\r\n"),
            std::string::npos);

  // A request whose body never ends is recorded without an answer.
  std::string cut = "POST /crashreports HTTP/1.1\r\n" + multipart +
                    "Transfer-Encoding: chunked\r\n\r\n4\r\n--x\r\n";
  // Size 4 takes "--x\r", and the lone LF after it waits for a second byte, so the reader is still
  // in kBody when the client closes.
  EXPECT_EQ(RawExchange(receiver_.Port(), cut, true), "");
  // No answer marks the moment here: the server may add its record after RawExchange has returned.
  ASSERT_TRUE(Eventually([&] { return receiver_.Rejected().size() == cases.size() + 2; }));
  EXPECT_EQ(receiver_.Rejected().back().status, 0);
  // Refused and cut requests count alike once past their head: 7 cases, the repeated GET and the
  // cut request make 9.
  EXPECT_EQ(receiver_.RequestsSeen(), cases.size() + 2);
  EXPECT_TRUE(receiver_.Received().empty());
}

TEST_F(CrashReportReceiverTest, FailStatusAndHeldAnswers) {
  const std::string& ca = certificates_.caCertificatePem;
  // Applies to a well-formed upload as well: Answer skips the check and records the request as
  // rejected with this status.
  receiver_.SetFailStatus(503);
  Posted failed = PostReport(receiver_, ca, "{}");
  EXPECT_EQ(failed.code, CURLE_OK);
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(receiver_.Received().empty());
  ASSERT_EQ(receiver_.Rejected().size(), 1u);
  EXPECT_EQ(receiver_.Rejected()[0].status, 503);
  receiver_.SetFailStatus(0);

  // A held answer comes once released.
  receiver_.HoldAnswers(true);
  // PostReport blocks until its answer comes, so it runs on another thread while this one watches
  // the hold.
  auto released = std::async(std::launch::async, [&] { return PostReport(receiver_, ca, "1"); });
  // Waits until the request is really held. Released any earlier, it could pass without a hold and
  // the test would show nothing.
  ASSERT_TRUE(Eventually([&] { return receiver_.HeldAnswers() == 1; }));
  EXPECT_TRUE(receiver_.Received().empty());
  receiver_.HoldAnswers(false);
  Posted answered = released.get();
  EXPECT_EQ(answered.status, 200);
  ASSERT_EQ(receiver_.Received().size(), 1u);
  // The count goes down before the answer is written, so it is back to 0 once the client has its
  // answer.
  EXPECT_EQ(receiver_.HeldAnswers(), 0u);

  // Stop cuts a held answer short: the client gets none and nothing more is received.
  receiver_.HoldAnswers(true);
  PostOptions second;
  second.reportId = kId2;
  auto cut =
      std::async(std::launch::async, [&] { return PostReport(receiver_, ca, "2", second); });
  ASSERT_TRUE(Eventually([&] { return receiver_.HeldAnswers() == 1; }));
  // The held thread wakes because of `stopped`, and Answer returns before the upload is checked:
  // no response and no record.
  receiver_.Stop();
  Posted unanswered = cut.get();
  EXPECT_NE(unanswered.code, CURLE_OK);
  EXPECT_EQ(unanswered.status, 0);
  EXPECT_EQ(receiver_.Received().size(), 1u);
  // The failed, the released and the cut request. The last counts too, since requests are counted
  // as they are read, before the hold.
  EXPECT_EQ(receiver_.RequestsSeen(), 3u);
}

}  // namespace
