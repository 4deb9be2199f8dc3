// Small helpers of the service tests: environment variables set for one scope, a temporary
// folder, and the launcher's way of calling GetVersion.
#pragma once

#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "update.grpc.pb.h"

namespace services::testing {

// Sets (or with nullopt unsets) one environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/orvix-services-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

// GetVersion as the launcher's window makes it: an asynchronous start on a completion queue,
// Finish with a tag at once, and the tag polled back; "authorization" metadata only when
// `bearer` is given. A call that takes longer than 20 s is cancelled.
inline grpc::Status AsyncGetVersion(UpdateService::Stub& stub,
                                    const std::optional<std::string>& bearer,
                                    GetVersionResponse* response) {
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  if (bearer) context.AddMetadata("authorization", *bearer);
  grpc::Status status;
  void* const tag = reinterpret_cast<void*>(0x51);
  {
    GetVersionRequest request;
    request.set_architecture(ARCHITECTURE_WINDOWS_CLIENT);
    stub.AsyncGetVersion(&context, request, &queue)->Finish(response, &status, tag);
  }
  void* got = nullptr;
  bool ok = false;
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  if (queue.AsyncNext(&got, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) {
    context.TryCancel();
    queue.Next(&got, &ok);
    status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer within 20 s");
  }
  queue.Shutdown();
  while (queue.Next(&got, &ok)) {
  }
  return status;
}

}  // namespace services::testing
