// Small helpers of the service tests: environment variables set for one scope, a temporary
// folder, loopback ports, and the launcher's way of making a call.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/test_support.h"
#include "update.grpc.pb.h"

namespace services::testing {

using test_support::ScopedEnv;

// A folder of its own under /tmp, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("orvix-services-test") {}
};

// A loopback port bound to a socket that does not listen: while it is held, nobody else can take
// the port and every connection to it is refused.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~ReservedPort() { Release(); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // 0 when no port could be bound.
  int port() const { return port_; }
  // The bound socket (-1 after Release), e.g. to listen on.
  int fd() const { return fd_; }
  // Closes the socket; the port is then free for anyone, this test included.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a connection to 127.0.0.1:`port` is refused (nothing listens there).
inline bool ConnectionRefused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                 errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// A unary call as the launcher's window makes it: the asynchronous start on a completion queue,
// Finish with a tag at once, and the tag polled back. "authorization" metadata only when
// `bearer` is given (the launcher sends it with GetVersion only). A call that takes longer than
// 20 s is cancelled; when the queue gives back anything but the call's tag, the call fails with
// INTERNAL.
template <class Stub, class Request, class Reply>
grpc::Status AsyncUnary(Stub& stub,
                        std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> (Stub::*start)(
                            grpc::ClientContext*, const Request&, grpc::CompletionQueue*),
                        Request request, Reply* reply,
                        const std::optional<std::string>& bearer = std::nullopt) {
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  if (bearer) context.AddMetadata("authorization", *bearer);
  grpc::Status status;
  int call = 0;
  void* const tag = &call;
  {
    // The start serialises the request: it is gone before the call ends.
    auto started = std::make_unique<Request>(std::move(request));
    (stub.*start)(&context, *started, &queue)->Finish(reply, &status, tag);
  }
  void* got = nullptr;
  bool ok = false;
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  if (queue.AsyncNext(&got, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) {
    context.TryCancel();
    queue.Next(&got, &ok);
    status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer within 20 s");
  } else if (got != tag || !ok) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "the queue did not give back the call's tag");
  }
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {
  }
  return status;
}

// GetVersion as the launcher sends it (architecture ARCHITECTURE_WINDOWS_CLIENT).
inline grpc::Status AsyncGetVersion(UpdateService::Stub& stub,
                                    const std::optional<std::string>& bearer,
                                    GetVersionResponse* response) {
  GetVersionRequest request;
  request.set_architecture(ARCHITECTURE_WINDOWS_CLIENT);
  return AsyncUnary(stub, &UpdateService::Stub::AsyncGetVersion, std::move(request), response,
                    bearer);
}

}  // namespace services::testing
