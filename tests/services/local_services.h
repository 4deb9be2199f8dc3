// Local update, authentication and logging services for tests and for running the launcher on
// one machine. They are real gRPC servers built from the launcher's own schemas and listen on
// loopback over TLS, with a certificate authority made fresh by MakeTestCertificates.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.grpc.pb.h"
#include "logging.grpc.pb.h"
#include "tests/services/srp_server.h"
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
  std::string request;  // the request message, serialized
};

// UpdateService: answers GetVersion with the configured response and records every call. While
// sign-in is required (the default), only a call with "authorization: Bearer TOKEN", where the
// token check accepts TOKEN, gets the build variants; any other call gets the response without
// them. Without a token check no token is accepted.
class LocalUpdateService final : public ::UpdateService::Service {
 public:
  void SetResponse(const GetVersionResponse& response);
  void SetSignInRequired(bool required);
  void SetTokenCheck(std::function<bool(const std::string& token)> check);
  // Every call received, held ones included, in order of arrival.
  std::vector<ReceivedCall> Calls() const;
  // While held, a received call waits for its answer until released (or the service shuts down).
  void HoldCalls(bool hold);
  // Releases held calls for good; called before the server shuts down.
  void Shutdown();

  grpc::Status GetVersion(grpc::ServerContext* context, const GetVersionRequest* request,
                          GetVersionResponse* response) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool shutdown_ = false;
  GetVersionResponse response_;
  bool signInRequired_ = true;
  std::function<bool(const std::string&)> tokenCheck_;
  std::vector<ReceivedCall> calls_;
};

// An account of the authentication service.
struct TestAccount {
  std::string_view username;
  std::string_view password;
  std::string_view email;
  std::string_view phone;
  bool saltStartsWithZero = false;  // the salt's first byte is 0 (it is not hashed)
};

// The accounts every LocalAuthService starts with.
inline constexpr TestAccount kBuiltInAccounts[] = {
    {"player", "correct horse battery", "player@example.org", "+15550100"},
    {"zerosalt", "salt starts with zero", "zerosalt@example.org", "+15550101", true},
    // 40 bytes: longer than the 32 bytes of the login file's user-name field.
    // A password that is not ASCII: the client hashes its UTF-8 bytes.
    {"a-player-with-a-name-of-forty-bytes-long", "pässwörd ünïcödé", "long-name@example.org",
     "+15550102"},
};

// One one-time password as the service "delivered" it.
struct OtpDelivery {
  std::string channel;  // "email" or "phone"
  std::string address;  // the e-mail address or phone number
  std::string code;     // 6 digits
  std::chrono::system_clock::time_point time;
};

// Changes of the SRP replies' shape, for tests of the client's checks.
enum class SrpReplyFault {
  kNone,
  kWrongServerProof,  // serverProof with one hexadecimal digit changed
  kShortServerProof,  // serverProof of 62 digits
  kNoServerProof,     // SrpAuth answers without serverProof
  kOverlongSalt,      // salt of 34 digits
  kShortB,            // b of 510 digits
};

// AuthService: the sign-in rpcs of the launcher over accounts kept as SRP salt and verifier;
// every other rpc is UNIMPLEMENTED. Records every call.
//
// - SrpPreAuth starts an SRP-6a session for the user (replacing an earlier one; it expires after
//   5 minutes) and answers B (2 * L lower-case hexadecimal digits, 512 for the built-in group)
//   and the 16-byte salt (32 digits). SrpAuth checks the client's proof once per session and
//   answers the tokens and the server proof M2 (64 digits).
// - LoginWithRefreshToken takes a refresh token once and answers new tokens.
// - SendEmailOTP / SendPhoneOTP put a 6-digit code for the account with that address into the
//   outbox; LoginWithEmailOTP / LoginWithPhoneOTP take the address's latest code once, within
//   5 minutes.
// Refresh tokens are 200 URL-safe characters; access tokens are valid for an hour.
class LocalAuthService final : public proto::auth::AuthService::Service {
 public:
  LocalAuthService();

  // False when the user name is taken.
  bool AddAccount(const TestAccount& account);

  std::vector<ReceivedCall> Calls() const;

  // Tokens as after a sign-in of `username`, without a call; nullopt for an unknown user.
  std::optional<proto::auth::AuthResponse> IssueTokens(const std::string& username);
  // Whether the service issued `token` as an access token and it has not expired.
  bool IsValidAccessToken(const std::string& token) const;
  // Every access token issued, in order, expired ones included.
  std::vector<std::string> IssuedAccessTokens() const;
  // Every refresh token issued, in order, used ones included.
  std::vector<std::string> IssuedRefreshTokens() const;
  // Every access token issued so far expires now.
  void ExpireAccessTokens();
  // Moves the service's clock forward (sessions, one-time passwords and access tokens expire).
  void AdvanceClock(std::chrono::seconds by);

  // Every one-time password delivered, in order.
  std::vector<OtpDelivery> Outbox() const;
  // The latest code delivered to `address` once at least `count` codes went there; nullopt on
  // time-out.
  std::optional<std::string> WaitForOtp(const std::string& address,
                                        std::chrono::milliseconds timeout,
                                        std::size_t count = 1) const;
  // Called for each delivery, with the service's lock held: it must not call the service.
  void SetOtpListener(std::function<void(const OtpDelivery&)> listener);

  // Fails the next `count` calls of the rpc named `method` (such as "SrpPreAuth") with `code`,
  // before anything else happens; a negative count fails every call until cleared with 0.
  void FailNextCalls(const std::string& method, grpc::StatusCode code, int count);
  // Changes the shape of the SRP replies until set back to kNone.
  void SetSrpReplyFault(SrpReplyFault fault);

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
  using Clock = std::chrono::steady_clock;

  struct Account {
    std::string username;
    std::string email;
    std::string phone;
    SrpVerifier verifier;
    proto::auth::AccountInformation information;
  };
  struct Session {
    SrpServerSession srp;
    SrpBytes A;
    Clock::time_point expires;
  };
  struct PendingOtp {
    std::string username;
    std::string code;
    Clock::time_point expires;
  };
  struct AccessToken {
    std::string token;
    Clock::time_point expires;
  };
  struct Failure {
    grpc::StatusCode code = grpc::StatusCode::OK;
    int count = 0;
  };

  // All with mutex_ held.
  Clock::time_point Now() const;
  // Records the call; a failure asked for by FailNextCalls when one is due.
  std::optional<grpc::Status> Begin(grpc::ServerContext* context, const char* method,
                                    const google::protobuf::Message& request);
  const Account* FindBy(std::string Account::*field, const std::string& value) const;
  void SignIn(const Account& account, proto::auth::AuthResponse* response);
  grpc::Status SendOtp(const char* channel, const std::string& address);
  grpc::Status LoginWithOtp(const char* channel, const std::string& address, const std::string& otp,
                            proto::auth::AuthResponse* response);

  mutable std::mutex mutex_;
  mutable std::condition_variable delivered_;
  std::map<std::string, Account> accounts_;           // by user name
  std::map<std::string, Session> sessions_;           // by user name
  std::map<std::string, std::string> refreshTokens_;  // token -> user name
  std::vector<AccessToken> accessTokens_;
  std::vector<std::string> issuedRefreshTokens_;
  std::map<std::string, PendingOtp> otps_;  // by channel and address
  std::vector<OtpDelivery> outbox_;
  std::function<void(const OtpDelivery&)> otpListener_;
  std::map<std::string, Failure> failures_;  // by rpc name
  SrpReplyFault replyFault_ = SrpReplyFault::kNone;
  Clock::duration clockOffset_{};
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

// The three services, each on a server of its own. The update service takes the access tokens
// of the authentication service and requires sign-in for the build variants.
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
