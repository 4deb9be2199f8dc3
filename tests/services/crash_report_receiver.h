// A receiver of crash report uploads: our own HTTP/1.1 server over TLS on 127.0.0.1 that takes
// `POST /crashreports` with a multipart/form-data body and records each report. The request
// reader and the multipart parser are declared here too, so that tests can feed them bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/services/local_services.h"

namespace services {

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;         // the Content-Disposition's name
  std::string fileName;     // its filename, "" without one
  std::string contentType;  // the part's Content-Type, "" without one
  std::string body;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type (quoted or not); empty when
// the type is another or names no valid boundary.
std::string MultipartBoundary(std::string_view contentType);

// Splits a multipart/form-data body into its parts. Every part needs a Content-Disposition of
// "form-data" with a name. False with `error` when the body is malformed: no boundary in the
// type, no first delimiter, a part without its head or name, no closing delimiter.
bool ParseMultipartFormData(std::string_view contentType, std::string_view body,
                            std::vector<MultipartPart>* parts, std::string* error);

// One HTTP/1.1 request, taken from a byte stream as it arrives.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the body with any chunked coding removed

  // The first header of that name (case-insensitive); "" without one.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// Reads one request: its head (at most 64 KiB), then a body of Content-Length bytes or in the
// chunked transfer coding (chunk extensions and trailers are skipped), at most `maxBody` bytes.
class HttpRequestReader {
 public:
  enum class State { kHead, kBody, kComplete, kBad };

  explicit HttpRequestReader(std::size_t maxBody = 16 << 20) : maxBody_(maxBody) {}

  // Takes the next bytes of the stream. Bytes past the end of the request are kept for the next
  // one (see Next). Once kComplete or kBad, further bytes are only kept.
  State Feed(std::string_view bytes);
  State state() const { return state_; }
  // The request; its method, target and headers once the head is in, its body once complete.
  const HttpRequest& request() const { return request_; }
  // kBad: the status to answer (400, 413, 431 or 501) and why.
  int badStatus() const { return badStatus_; }
  const std::string& badReason() const { return badReason_; }
  // Whether the client waits for "100 Continue" before it sends the body.
  bool ExpectsContinue() const;
  // Starts on the next request of the connection with the bytes left over, and reads them.
  State Next();

 private:
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  State Fail(int status, std::string reason);
  State Run();
  State ParseHead(std::size_t end);
  State ParseChunks();

  std::size_t maxBody_;
  State state_ = State::kHead;
  std::string buffer_;         // bytes not taken yet
  std::size_t headSearched_ = 0;  // bytes of buffer_ known to hold no end of the head
  HttpRequest request_;
  bool chunked_ = false;
  std::size_t contentLength_ = 0;
  Chunk chunk_ = Chunk::kSize;
  std::size_t chunkLeft_ = 0;
  int badStatus_ = 0;
  std::string badReason_;
};

// A crash report upload as the receiver took it.
struct ReceivedCrashReport {
  std::string reportId;           // the "report_id" field
  std::string report;             // the bytes of the "report" part
  std::string reportFileName;     // its file name, e.g. "ID.json"
  std::string reportContentType;  // its Content-Type, e.g. "application/json"
  std::vector<MultipartPart> fields;  // every part, in order
  bool chunked = false;               // the body came in the chunked transfer coding
  std::chrono::system_clock::time_point time;
};

// A request the receiver did not take as an upload.
struct RejectedCrashRequest {
  std::string method;
  std::string target;
  int status = 0;  // the status answered; 0 when the connection ended before the request did
  std::string reason;
};

// Checks a complete request as an upload: POST to /crashreports (404 for another path, 405 for
// another method) with a multipart/form-data body that holds the parts "report_id" and "report"
// (400 otherwise). Returns the status an upload gets (200) and fills `report`, or the status of
// the refusal with `reason`.
int CheckCrashReportUpload(const HttpRequest& request, ReceivedCrashReport* report,
                           std::string* reason);

// The server. One thread per connection, keep-alive; answers 100 Continue to a client that waits
// for it, 200 with a short text body to an upload.
class CrashReportReceiver {
 public:
  CrashReportReceiver();
  ~CrashReportReceiver();  // stops the server
  CrashReportReceiver(const CrashReportReceiver&) = delete;
  CrashReportReceiver& operator=(const CrashReportReceiver&) = delete;

  // Listens on a free port of 127.0.0.1 (or `port`) with the server certificate of
  // `certificates`. False with `error` set when it cannot.
  bool Start(const TestCertificates& certificates, std::string* error, int port = 0);
  // Closes the listener and every connection, held answers included (they get no answer), and
  // joins the threads.
  void Stop();

  // Non-zero: every complete request gets this status instead, and nothing is recorded as
  // received. 0 goes back to normal.
  void SetFailStatus(int status);
  // While true, a request read whole waits for its answer until HoldAnswers(false) or Stop.
  void HoldAnswers(bool hold);
  // Called with each report received, before its answer is sent, with the receiver's lock held:
  // it must not call the receiver.
  void SetReportListener(std::function<void(const ReceivedCrashReport&)> listener);

  int Port() const;
  std::string Host() const;  // "127.0.0.1:PORT"
  std::string Url() const;   // "https://127.0.0.1:PORT/crashreports"

  // Requests whose head arrived, whatever became of them.
  std::size_t RequestsSeen() const;
  // Answers held right now.
  std::size_t HeldAnswers() const;
  // The uploads answered with 200 (recorded just before the answer is sent), in that order.
  std::vector<ReceivedCrashReport> Received() const;
  std::vector<RejectedCrashRequest> Rejected() const;
  // Waits until `count` reports have been received. False on time-out.
  bool WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace services
