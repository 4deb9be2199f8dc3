// Local update, authentication and logging services for tests and for running the launcher on
// one machine. They are real gRPC servers built from the launcher's own schemas and listen on
// loopback over TLS, with a certificate authority made fresh by MakeTestCertificates.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth.grpc.pb.h"
#include "logging.grpc.pb.h"
#include "update.grpc.pb.h"

namespace services {

// A certificate authority and one server certificate signed by it, all PEM.
struct TestCertificates {
  std::string caCertificatePem;
  std::string serverCertificatePem;
  std::string serverKeyPem;
};

// Makes a new CA (its common name is `caName`) and a server certificate for "localhost",
// 127.0.0.1 and ::1. Returns false when OpenSSL fails.
bool MakeTestCertificates(const std::string& caName, TestCertificates* out);

// What a service saw of one call.
struct ReceivedCall {
  std::string method;                                // full method path
  std::multimap<std::string, std::string> metadata;  // the client's metadata, without ":" keys
  std::string authority;
};

// UpdateService: answers GetVersion with the configured response and records every call.
class LocalUpdateService final : public ::UpdateService::Service {
 public:
  void SetResponse(const GetVersionResponse& response);
  std::vector<ReceivedCall> Calls() const;

  grpc::Status GetVersion(grpc::ServerContext* context, const GetVersionRequest* request,
                          GetVersionResponse* response) override;

 private:
  mutable std::mutex mutex_;
  GetVersionResponse response_;
  std::vector<ReceivedCall> calls_;
};

// The fixed values the authentication service answers with.
struct AuthTestValues {
  std::string username = "player";
  std::string srpB = "b0b0";
  std::string srpSalt = "5a17";
  std::string serverProof = "5e1f";
  std::string refreshToken = "refresh-token-1";
  std::string authToken = "access-token-1";
  std::string otp = "123456";
};

// AuthService: the sign-in rpcs of the launcher, answering fixed test values; every other rpc
// is UNIMPLEMENTED. Records every call.
class LocalAuthService final : public proto::auth::AuthService::Service {
 public:
  void SetValues(const AuthTestValues& values);
  std::vector<ReceivedCall> Calls() const;

  grpc::Status SrpPreAuth(grpc::ServerContext*, const proto::auth::SrpPreAuthRequest*,
                          proto::auth::SrpPreAuthResponse*) override;
  grpc::Status SrpAuth(grpc::ServerContext*, const proto::auth::SrpAuthRequest*,
                       proto::auth::AuthResponse*) override;
  grpc::Status LoginWithRefreshToken(grpc::ServerContext*,
                                     const proto::auth::LoginWithRefreshTokenRequest*,
                                     proto::auth::AuthResponse*) override;
  grpc::Status SendEmailOTP(grpc::ServerContext*, const proto::auth::SendEmailOTPRequest*,
                            google::protobuf::Empty*) override;
  grpc::Status SendPhoneOTP(grpc::ServerContext*, const proto::auth::SendPhoneOTPRequest*,
                            google::protobuf::Empty*) override;
  grpc::Status LoginWithEmailOTP(grpc::ServerContext*, const proto::auth::LoginWithEmailOTPRequest*,
                                 proto::auth::AuthResponse*) override;
  grpc::Status LoginWithPhoneOTP(grpc::ServerContext*, const proto::auth::LoginWithPhoneOTPRequest*,
                                 proto::auth::AuthResponse*) override;

 private:
  void Record(grpc::ServerContext* context, const char* method);  // with mutex_ held
  mutable std::mutex mutex_;
  AuthTestValues values_;
  std::vector<ReceivedCall> calls_;
};

// LoggingService: records every EventRequest it receives; can fail calls or hold them.
class LocalLoggingService final : public proto::logging::LoggingService::Service {
 public:
  // The requests of the calls that succeeded, in order of arrival.
  std::vector<proto::logging::EventRequest> Requests() const;
  // Every call received (failed and held ones included).
  std::size_t CallCount() const;
  // The number of events in the requests of the calls that succeeded.
  std::size_t EventCount() const;

  // Fails the next `count` calls with `code` (a negative count: every call until cleared with 0;
  // OK fails nothing).
  void FailNextCalls(grpc::StatusCode code, int count);
  // While held, a call waits in the service until released (or the service shuts down).
  void HoldCalls(bool hold);

  // Wait until the totals reach `count`; false on time-out.
  bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;

  // Releases held calls for good; called before the server shuts down.
  void Shutdown();

  grpc::Status ReportEvent(grpc::ServerContext* context,
                           const proto::logging::EventRequest* request,
                           proto::logging::EventResponse* response) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<proto::logging::EventRequest> requests_;
  std::size_t calls_ = 0;
  std::size_t events_ = 0;
  int failCount_ = 0;
  grpc::StatusCode failCode_ = grpc::StatusCode::OK;
  bool hold_ = false;
  bool shutdown_ = false;
};

// One TLS server on loopback for one service.
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port). False when the server cannot start.
  bool Start(grpc::Service* service, const TestCertificates& certificates, int port = 0);
  void Shutdown();
  // The port listened on; after Shutdown the last one, which is then closed.
  int Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Target() const;

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The three services, each on a server of its own.
class LocalServices {
 public:
  explicit LocalServices(TestCertificates certificates);
  ~LocalServices();

  // Ports 0 pick free ports. False when one of the servers cannot start.
  bool Start(int updatePort = 0, int authPort = 0, int loggingPort = 0);
  void Shutdown();

  const TestCertificates& Certificates() const { return certificates_; }
  LocalUpdateService& Update() { return update_; }
  LocalAuthService& Auth() { return auth_; }
  LocalLoggingService& Logging() { return logging_; }
  LocalServer& UpdateServer() { return updateServer_; }
  LocalServer& AuthServer() { return authServer_; }
  LocalServer& LoggingServer() { return loggingServer_; }

 private:
  TestCertificates certificates_;
  LocalUpdateService update_;
  LocalAuthService auth_;
  LocalLoggingService logging_;
  LocalServer updateServer_;
  LocalServer authServer_;
  LocalServer loggingServer_;
};

}  // namespace services
