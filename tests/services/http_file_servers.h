// HTTPS file servers on loopback for the patch download: Debian's nginx, run with a configuration
// of its own in a work folder, and a small server of our own that stages the faults nginx cannot
// (an error status, a stall, a connection cut mid-body, a wrong body, a missing length). Both
// serve the files below one folder, answer byte ranges with 206 and record every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/local_services.h"

namespace services {

// One request as a server saw it.
struct HttpRequestRecord {
  std::string path;              // the request's path, e.g. "/chunk-0000"
  std::string range;             // the Range header's value, "" without one
  std::uint64_t connection = 0;  // the connection it arrived on, numbered by the server
  int status = 0;                // the status answered
  int activeConnections = 0;     // connections open when the request was answered
  std::uint64_t bodyBytesSent = 0;
  std::string protocol;          // "HTTP/1.1" or "HTTP/2.0"; nginx only
};

struct NginxOptions {
  bool http2 = true;
  std::string limitRate;  // nginx's limit_rate per response, e.g. "4m"; empty: unlimited
  int port = 0;           // 0: a free port
};

// Debian's nginx serving `root` over TLS on 127.0.0.1, in the foreground of a child process.
class NginxFileServer {
 public:
  NginxFileServer() = default;
  ~NginxFileServer();  // stops the server
  NginxFileServer(const NginxFileServer&) = delete;
  NginxFileServer& operator=(const NginxFileServer&) = delete;

  // True when the nginx binary is installed.
  static bool Available();

  // Writes the configuration, certificate and key into `workDir` (which must exist; logs, pid and
  // temporary folders go there too), starts nginx on a free port and waits until it answers.
  // False with `error` set when it cannot start.
  bool Start(const std::string& root, const TestCertificates& certificates,
             const std::string& workDir, const NginxOptions& options, std::string* error);
  void Stop();
  // False once nginx has ended, on its own or by Stop.
  bool Running();

  int Port() const { return port_; }
  std::string BaseUrl() const;  // "https://127.0.0.1:PORT"
  // Every request answered so far, in the order nginx logged them.
  std::vector<HttpRequestRecord> Requests() const;
  // nginx logs a request once its answer is sent, which a client may see first: waits until
  // `count` requests are logged. False on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The most connections open at once while a request was answered.
  int MaxActiveConnections() const;

 private:
  std::string workDir_;
  int port_ = 0;
  int pid_ = -1;
};

// How the fault server answers one request. The default serves the file.
struct HttpResponsePlan {
  int status = 0;                  // non-zero: answer this status with a short text body
  std::string redirectTo;          // non-empty: answer 302 with this Location
  bool ignoreRange = false;        // answer 200 with the whole file
  bool omitContentLength = false;  // no Content-Length: the body ends when the connection closes
  bool emptyBody = false;          // the status the file would get, with Content-Length 0
  std::int64_t cutAfter = -1;      // close the connection after this many body bytes
  std::int64_t stallAfter = -1;    // after this many body bytes send nothing more until Stop
  // Changes the body before it is sent; Content-Length follows its new size.
  std::function<void(std::string& body)> mutateBody;
  // Sends the body in writes of these sizes (the rest in one), pausing `segmentPause` after each
  // so that the client receives them apart; Stop cuts a pause short.
  std::vector<std::size_t> segments;
  std::chrono::milliseconds segmentPause{5};
  // Non-negative: the Content-Length announced, whatever the body's size.
  std::int64_t contentLength = -1;
  bool silent = false;  // read the request and answer nothing until Stop
};

// Chooses the answer to the `index`-th request (from 0, in arrival order). Called on the
// connection's thread.
using HttpResponsePlanner =
    std::function<HttpResponsePlan(const HttpRequestRecord& request, std::size_t index)>;

// Our own HTTP/1.1 server over TLS on 127.0.0.1, one thread per connection, keep-alive.
class FaultHttpServer {
 public:
  FaultHttpServer();
  ~FaultHttpServer();  // stops the server
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  bool Start(const std::string& root, const TestCertificates& certificates, std::string* error);
  // Closes the listener and every connection (stalled ones included) and joins the threads.
  void Stop();
  // Without a planner every request is served normally.
  void SetPlanner(HttpResponsePlanner planner);

  int Port() const;
  std::string BaseUrl() const;  // "https://127.0.0.1:PORT"
  std::vector<HttpRequestRecord> Requests() const;
  // The most connections open at the same time so far.
  int MaxActiveConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace services
