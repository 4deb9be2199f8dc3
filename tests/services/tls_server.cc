/*
 * Runs a loopback TLS listener that can be stopped from another thread while its own threads are
 * blocked in I/O. Listen builds the context, then the socket, then starts the accept thread, which
 * numbers each accepted connection, records its descriptor and gives it a thread running Serve.
 * The accept loop, the connection threads and StopServing meet in the socket map and the stop
 * flag, both used under the mutex. Stopping shuts descriptors down first and closes them only once
 * their users are done.
 */
#include "tests/services/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace services {

SSL_CTX* MakeTlsServerContext(const TestCertificates& certificates) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  // The memory BIOs read the PEM strings in place, so the strings must outlive the parsing below.
  std::unique_ptr<BIO, SslFree> certificateBio(
      BIO_new_mem_buf(certificates.serverCertificatePem.data(),
                      static_cast<int>(certificates.serverCertificatePem.size())));
  std::unique_ptr<BIO, SslFree> keyBio(BIO_new_mem_buf(
      certificates.serverKeyPem.data(), static_cast<int>(certificates.serverKeyPem.size())));
  std::unique_ptr<X509, SslFree> certificate(
      certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr)
                     : nullptr);
  std::unique_ptr<EVP_PKEY, SslFree> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The context takes its own references to the certificate and key, so the local owners can
  // release theirs on return. The last check rejects a key that does not belong to the
  // certificate.
  if (!certificate || !key || SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  return context;
}

bool SslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, hence the cap: 2,500,000 bytes go out as 1,048,576, 1,048,576
    // and 402,848.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    int n = SSL_write(ssl, data.data(), chunk);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool ListenOnLoopback(int port, int* fd, int* boundPort, std::string* error) {
  int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (socketFd < 0 || bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socketFd, 64) != 0 ||
      getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (error != nullptr) *error = std::string("cannot listen: ") + std::strerror(errno);
    if (socketFd >= 0) close(socketFd);
    return false;
  }
  *fd = socketFd;
  *boundPort = ntohs(address.sin_port);
  return true;
}

bool LoopbackTlsServer::Listen(const TestCertificates& certificates, int listenPort,
                               std::string* error) {
  context = MakeTlsServerContext(certificates);
  if (context == nullptr) {
    if (error != nullptr) *error = "cannot load the certificate and key";
    return false;
  }
  if (!ListenOnLoopback(listenPort, &listenFd, &port, error)) {
    // StopServing returns early while listenFd is -1, so the context has to be freed here.
    SSL_CTX_free(context);
    context = nullptr;
    return false;
  }
  acceptThread = std::thread([this] { Accept(); });
  return true;
}

void LoopbackTlsServer::StopServing(std::condition_variable& wake) {
  if (listenFd < 0) return;
  {
    // Accept tests the flag under this same mutex before it records a socket, so a new connection
    // is either in the map and shut down here, or closed by Accept itself.
    std::lock_guard lock(mutex);
    stopped = true;
    // Wakes every read and write on them; each connection's thread closes its own socket.
    for (const auto& [connection, fd] : sockets) shutdown(fd, SHUT_RDWR);
  }
  wake.notify_all();
  shutdown(listenFd, SHUT_RDWR);  // ends the blocked accept
  acceptThread.join();
  // Closing after the join keeps the descriptor number from being reused while Accept may still
  // pass it to accept4.
  close(listenFd);
  listenFd = -1;
  std::vector<std::thread> connectionThreads;
  {
    // The joins run without the mutex because each connection's thread needs it to erase its
    // entry. Accept has ended, so no thread can be added after the swap.
    std::lock_guard lock(mutex);
    connectionThreads.swap(threads);
  }
  for (std::thread& thread : connectionThreads) thread.join();
  SSL_CTX_free(context);
  context = nullptr;
}

void LoopbackTlsServer::Accept() {
  // Writes to a connection the client has closed fail with EPIPE instead of killing the process;
  // the connection threads inherit the mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex);
      // The flag is set before the listener is shut down, so the failure this causes in accept4
      // ends the loop.
      if (stopped) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex);
    if (stopped) {
      close(fd);
      return;
    }
    // Numbers start at 1 and are not reused, unlike descriptors.
    std::uint64_t connection = ++connections;
    sockets[connection] = fd;
    mostOpen = std::max(mostOpen, static_cast<int>(sockets.size()));
    threads.emplace_back([this, fd, connection] {
      Serve(fd, connection);
      {
        // The entry goes before the close; otherwise StopServing could shut down an unrelated
        // descriptor that had received the same number.
        std::lock_guard ended(mutex);
        sockets.erase(connection);
      }
      close(fd);
    });
  }
}

}  // namespace services
