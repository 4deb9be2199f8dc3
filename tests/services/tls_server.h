// What our own HTTPS test servers share: the TLS context from the test certificates, writes that
// send every byte, the reason phrases, and a listener on 127.0.0.1 that serves each connection on
// a thread of its own until it is stopped.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/services/local_services.h"

namespace services {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A server context with the test server certificate and key, TLS 1.2 or later; null when the
// certificate or key does not load.
SSL_CTX* MakeTlsServerContext(const TestCertificates& certificates);

// Writes all of `data` (in writes of at most 1 MiB); false when a write fails.
bool SslWriteAll(SSL* ssl, std::string_view data);

// The reason phrase of an HTTP status; "Status" for one not listed.
const char* HttpReasonPhrase(int status);

// A close-on-exec TCP socket listening on 127.0.0.1:`port` (0: a free port). Sets `fd` and the
// port it is bound to; false with `error` set ("cannot listen: ...") when it cannot.
bool ListenOnLoopback(int port, int* fd, int* boundPort, std::string* error);

// A TLS server on 127.0.0.1 with one thread per connection. A server derives from it and serves a
// connection in Serve; `mutex` guards the fields below it and those the server adds.
struct LoopbackTlsServer {
  LoopbackTlsServer() = default;
  virtual ~LoopbackTlsServer() = default;
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  // Loads the certificate and key, listens on 127.0.0.1:`port` (0: a free port) and starts
  // accepting. False with `error` set when it cannot.
  bool Listen(const TestCertificates& certificates, int port, std::string* error);
  // Sets `stopped`, shuts every connection and the listener down, wakes the waiters on `wake`,
  // joins the accept and connection threads and frees the context. Nothing when not listening.
  // The owner calls it before the server is destroyed.
  void StopServing(std::condition_variable& wake);

  // Serves an accepted connection, on the connection's own thread. The socket is closed after it
  // returns.
  virtual void Serve(int fd, std::uint64_t connection) = 0;

  SSL_CTX* context = nullptr;
  int listenFd = -1;
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mutex;
  bool stopped = false;
  std::map<std::uint64_t, int> sockets;  // open connections by number
  std::vector<std::thread> threads;
  std::uint64_t connections = 0;
  int mostOpen = 0;  // the most connections open at the same time

 private:
  void Accept();
};

}  // namespace services
