// The local services themselves: their certificates, the answers of the authentication service,
// the recording, failing and holding of the logging service, and their servers' ports.
#include "tests/services/local_services.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/test_support.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using proto::auth::AuthService;

// ---------------------------------------------------------------------------------------------
// Certificates

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

std::unique_ptr<X509, X509Free> ParseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(certificate);
}

std::unique_ptr<EVP_PKEY, X509Free> ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, X509Free>(key);
}

// Whether `server` chains to `ca` for a TLS server.
bool Verifies(X509* server, X509* ca) {
  std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, X509Free> context(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), ca);
  X509_STORE_CTX_init(context.get(), store.get(), server, nullptr);
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(context.get()) == 1;
}

TEST(TestCertificatesTest, ServerCertificateChainsToItsOwnAuthorityForLoopbackNames) {
  services::TestCertificates first;
  services::TestCertificates second;
  ASSERT_TRUE(services::MakeTestCertificates("First test CA", &first));
  ASSERT_TRUE(services::MakeTestCertificates("Second test CA", &second));

  auto ca = ParseCertificate(first.caCertificatePem);
  auto server = ParseCertificate(first.serverCertificatePem);
  auto key = ParseKey(first.serverKeyPem);
  auto otherCa = ParseCertificate(second.caCertificatePem);
  ASSERT_TRUE(ca && server && key && otherCa);

  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "First test CA");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);

  EXPECT_TRUE(Verifies(server.get(), ca.get()));
  EXPECT_FALSE(Verifies(server.get(), otherCa.get()));

  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_NE(X509_check_host(server.get(), "update.orvix.games", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 1);
}

// ---------------------------------------------------------------------------------------------
// Services on their servers

class LocalServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new services::TestCertificates;
    ASSERT_TRUE(services::MakeTestCertificates("Orvix test CA", certificates_));
  }
  static void TearDownTestSuite() { delete certificates_; }

  void SetUp() override { ASSERT_TRUE(Restart()); }

  // Fresh services on fresh ports.
  bool Restart() {
    services_ = std::make_unique<services::LocalServices>(*certificates_);
    return services_->Start();
  }

  std::shared_ptr<grpc::Channel> Channel(services::LocalServer& server) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = certificates_->caCertificatePem;
    return grpc::CreateChannel(server.Target(), grpc::SslCredentials(options));
  }

  static void SetDeadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  static services::TestCertificates* certificates_;
  std::unique_ptr<services::LocalServices> services_;
};

services::TestCertificates* LocalServicesTest::certificates_ = nullptr;

// Distinct from the defaults, so an answer from the defaults shows.
services::AuthTestValues Configured() {
  services::AuthTestValues values;
  values.username = "ana";
  values.srpB = "0b0b";
  values.srpSalt = "aa55";
  values.serverProof = "f00d";
  values.refreshToken = "refresh-2";
  values.authToken = "access-2";
  values.otp = "654321";
  return values;
}

std::shared_ptr<Message> SignedIn(bool withServerProof) {
  auto response = std::make_shared<proto::auth::AuthResponse>();
  response->mutable_account()->set_username("ana");
  response->set_refreshtoken("refresh-2");
  response->set_authtoken("access-2");
  if (withServerProof) response->set_serverproof("f00d");
  return response;
}

struct AuthCall {
  grpc::Status status;
  std::shared_ptr<Message> reply;
};

template <class Request, class Reply>
using AsyncRpc = std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> (AuthService::Stub::*)(
    grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

// The rpc in the launcher's shape: asynchronous start, Finish with a tag, no metadata.
template <class Request, class Reply>
std::function<AuthCall(AuthService::Stub&)> Call(AsyncRpc<Request, Reply> rpc,
                                                 std::function<void(Request*)> fill) {
  return [rpc, fill](AuthService::Stub& stub) {
    Request request;
    fill(&request);
    auto reply = std::make_shared<Reply>();
    grpc::Status status = services::testing::AsyncUnary(stub, rpc, request, reply.get());
    return AuthCall{status, reply};
  };
}

TEST_F(LocalServicesTest, AuthServiceAnswersTheLaunchersRpcsWithTheConfiguredValues) {
  using namespace proto::auth;
  services_->Auth().SetValues(Configured());
  auto preAuth = std::make_shared<SrpPreAuthResponse>();
  preAuth->set_b("0b0b");
  preAuth->set_salt("aa55");
  auto empty = std::make_shared<google::protobuf::Empty>();

  struct Case {
    const char* what;
    const char* method;
    std::function<AuthCall(AuthService::Stub&)> call;
    grpc::StatusCode code;
    std::shared_ptr<Message> expected;  // the reply when OK
  };
  const grpc::StatusCode OK = grpc::StatusCode::OK;
  const grpc::StatusCode DENIED = grpc::StatusCode::UNAUTHENTICATED;
  const std::vector<Case> cases = {
      {"pre-auth", "SrpPreAuth",
       Call<SrpPreAuthRequest, SrpPreAuthResponse>(&AuthService::Stub::AsyncSrpPreAuth,
                                                   [](SrpPreAuthRequest* r) {
                                                     r->set_username("ana");
                                                     r->set_a("a1");
                                                   }),
       OK, preAuth},
      {"SRP, right user", "SrpAuth",
       Call<SrpAuthRequest, AuthResponse>(&AuthService::Stub::AsyncSrpAuth,
                                          [](SrpAuthRequest* r) {
                                            r->set_username("ana");
                                            r->set_clientproof("c1");
                                          }),
       OK, SignedIn(true)},
      {"SRP, wrong user", "SrpAuth",
       Call<SrpAuthRequest, AuthResponse>(&AuthService::Stub::AsyncSrpAuth,
                                          [](SrpAuthRequest* r) { r->set_username("player"); }),
       DENIED, nullptr},
      {"refresh token", "LoginWithRefreshToken",
       Call<LoginWithRefreshTokenRequest, AuthResponse>(
           &AuthService::Stub::AsyncLoginWithRefreshToken,
           [](LoginWithRefreshTokenRequest* r) { r->set_refreshtoken("refresh-2"); }),
       OK, SignedIn(false)},
      {"stale refresh token", "LoginWithRefreshToken",
       Call<LoginWithRefreshTokenRequest, AuthResponse>(
           &AuthService::Stub::AsyncLoginWithRefreshToken,
           [](LoginWithRefreshTokenRequest* r) { r->set_refreshtoken("refresh-token-1"); }),
       DENIED, nullptr},
      {"send e-mail code", "SendEmailOTP",
       Call<SendEmailOTPRequest, google::protobuf::Empty>(
           &AuthService::Stub::AsyncSendEmailOTP,
           [](SendEmailOTPRequest* r) { r->set_email("ana@example.com"); }),
       OK, empty},
      {"send phone code", "SendPhoneOTP",
       Call<SendPhoneOTPRequest, google::protobuf::Empty>(
           &AuthService::Stub::AsyncSendPhoneOTP,
           [](SendPhoneOTPRequest* r) { r->set_phonenumber("+15550100"); }),
       OK, empty},
      {"e-mail code", "LoginWithEmailOTP",
       Call<LoginWithEmailOTPRequest, AuthResponse>(&AuthService::Stub::AsyncLoginWithEmailOTP,
                                                    [](LoginWithEmailOTPRequest* r) {
                                                      r->set_email("ana@example.com");
                                                      r->set_otp("654321");
                                                    }),
       OK, SignedIn(false)},
      {"wrong e-mail code", "LoginWithEmailOTP",
       Call<LoginWithEmailOTPRequest, AuthResponse>(
           &AuthService::Stub::AsyncLoginWithEmailOTP,
           [](LoginWithEmailOTPRequest* r) { r->set_otp("123456"); }),
       DENIED, nullptr},
      {"phone code", "LoginWithPhoneOTP",
       Call<LoginWithPhoneOTPRequest, AuthResponse>(&AuthService::Stub::AsyncLoginWithPhoneOTP,
                                                    [](LoginWithPhoneOTPRequest* r) {
                                                      r->set_phonenumber("+15550100");
                                                      r->set_otp("654321");
                                                    }),
       OK, SignedIn(false)},
      {"wrong phone code", "LoginWithPhoneOTP",
       Call<LoginWithPhoneOTPRequest, AuthResponse>(
           &AuthService::Stub::AsyncLoginWithPhoneOTP,
           [](LoginWithPhoneOTPRequest* r) { r->set_otp(""); }),
       DENIED, nullptr},
      {"not offered", nullptr,
       Call<PlainAuthRequest, AuthResponse>(&AuthService::Stub::AsyncPlainAuth,
                                            [](PlainAuthRequest*) {}),
       grpc::StatusCode::UNIMPLEMENTED, nullptr},
  };

  AuthService::Stub stub(Channel(services_->AuthServer()));
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuthCall result = c.call(stub);
    EXPECT_EQ(result.status.error_code(), c.code) << result.status.error_message();
    if (c.code == OK) {
      EXPECT_TRUE(MessageDifferencer::Equals(*result.reply, *c.expected))
          << result.reply->ShortDebugString();
    }
    // An SRP reply carries the server's proof, the other sign-ins none.
    if (auto* auth = dynamic_cast<proto::auth::AuthResponse*>(result.reply.get())) {
      EXPECT_EQ(auth->has_serverproof(), c.code == OK && std::string(c.method) == "SrpAuth");
    }
    std::vector<services::ReceivedCall> calls = services_->Auth().Calls();
    if (c.method == nullptr) {
      EXPECT_EQ(calls.size(), recorded);
      continue;
    }
    ASSERT_EQ(calls.size(), ++recorded);
    EXPECT_EQ(calls.back().method, std::string("/proto.auth.AuthService/") + c.method);
    EXPECT_EQ(calls.back().metadata.count("authorization"), 0u);
  }
}

proto::logging::EventRequest Batch(int events, const std::string& body) {
  proto::logging::EventRequest request;
  for (int i = 0; i < events; ++i) {
    proto::logging::LogEvent* event = request.add_events()->mutable_log_event();
    event->set_level(5);
    event->set_body(body + " " + std::to_string(i));
  }
  return request;
}

TEST_F(LocalServicesTest, LoggingServiceRecordsBlockingReportEvent) {
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  proto::logging::EventRequest sent = Batch(2, "Launching orvix");
  grpc::ClientContext context;
  SetDeadline(&context);
  proto::logging::EventResponse reply;
  grpc::Status status = stub.ReportEvent(&context, sent, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();

  std::vector<proto::logging::EventRequest> requests = services_->Logging().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(requests[0], sent));
  EXPECT_EQ(services_->Logging().CallCount(), 1u);
  EXPECT_EQ(services_->Logging().EventCount(), 2u);
  EXPECT_TRUE(services_->Logging().WaitForEvents(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(services_->Logging().WaitForEvents(3, std::chrono::milliseconds(50)));
}

TEST_F(LocalServicesTest, FailNextCallsFailsThatManyCallsWithTheCodeAsked) {
  using Code = grpc::StatusCode;
  struct Case {
    Code code;
    int count;
    std::vector<Code> results;  // of consecutive calls
  };
  const std::vector<Case> cases = {
      {Code::UNAVAILABLE, 2, {Code::UNAVAILABLE, Code::UNAVAILABLE, Code::OK, Code::OK}},
      {Code::INTERNAL, 1, {Code::INTERNAL, Code::OK}},
      {Code::RESOURCE_EXHAUSTED,
       -1,
       {Code::RESOURCE_EXHAUSTED, Code::RESOURCE_EXHAUSTED, Code::RESOURCE_EXHAUSTED,
        Code::RESOURCE_EXHAUSTED}},
      {Code::PERMISSION_DENIED, 0, {Code::OK}},
      // "Failing" with OK is no failure: the calls are recorded.
      {Code::OK, 2, {Code::OK, Code::OK, Code::OK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ASSERT_TRUE(Restart());
    services::LocalLoggingService& logging = services_->Logging();
    proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
    logging.FailNextCalls(c.code, c.count);
    std::size_t succeeded = 0;
    for (Code expected : c.results) {
      grpc::ClientContext context;
      SetDeadline(&context);
      proto::logging::EventResponse reply;
      EXPECT_EQ(stub.ReportEvent(&context, Batch(1, "x"), &reply).error_code(), expected);
      if (expected == Code::OK) ++succeeded;
    }
    EXPECT_EQ(logging.CallCount(), c.results.size());
    EXPECT_EQ(logging.Requests().size(), succeeded);
    EXPECT_EQ(logging.EventCount(), succeeded);

    // Cleared, calls succeed again.
    logging.FailNextCalls(Code::OK, 0);
    grpc::ClientContext context;
    SetDeadline(&context);
    proto::logging::EventResponse reply;
    EXPECT_TRUE(stub.ReportEvent(&context, Batch(1, "x"), &reply).ok());
  }
}

// An asynchronous ReportEvent, so the test can look at the service while the call waits.
class PendingReport {
 public:
  explicit PendingReport(proto::logging::LoggingService::Stub& stub) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    stub.AsyncReportEvent(&context_, Batch(1, "held"), &queue_)->Finish(&reply_, &status_, this);
  }
  ~PendingReport() {
    context_.TryCancel();
    Wait(std::chrono::seconds(20));
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  // True once the call has ended within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) {
    if (done_) return true;
    void* tag = nullptr;
    bool ok = false;
    done_ = queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + timeout) ==
            grpc::CompletionQueue::GOT_EVENT;
    return done_;
  }
  const grpc::Status& status() const { return status_; }

 private:
  grpc::CompletionQueue queue_;
  grpc::ClientContext context_;
  proto::logging::EventResponse reply_;
  grpc::Status status_;
  bool done_ = false;
};

TEST_F(LocalServicesTest, HeldCallsWaitUntilReleased) {
  services::LocalLoggingService& logging = services_->Logging();
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  logging.HoldCalls(true);
  PendingReport pending(stub);
  ASSERT_TRUE(logging.WaitForCalls(1, std::chrono::seconds(20)));
  EXPECT_FALSE(pending.Wait(std::chrono::milliseconds(100)));
  EXPECT_TRUE(logging.Requests().empty());

  logging.HoldCalls(false);
  ASSERT_TRUE(pending.Wait(std::chrono::seconds(20)));
  EXPECT_TRUE(pending.status().ok()) << pending.status().error_message();
  EXPECT_EQ(logging.Requests().size(), 1u);
}

// Shutdown must neither hang on calls held in the service nor leave one of them waiting.
TEST_F(LocalServicesTest, ShutdownReleasesEveryHeldCall) {
  services::LocalLoggingService& logging = services_->Logging();
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  logging.HoldCalls(true);
  constexpr std::size_t kHeld = 6;
  std::vector<std::unique_ptr<PendingReport>> pending;
  for (std::size_t i = 0; i < kHeld; ++i) pending.push_back(std::make_unique<PendingReport>(stub));
  ASSERT_TRUE(logging.WaitForCalls(kHeld, std::chrono::seconds(20)));

  services_->Shutdown();
  for (std::size_t i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pending[i]->Wait(std::chrono::seconds(20)));
    EXPECT_EQ(pending[i]->status().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_TRUE(logging.Requests().empty());
}

// Calls from several clients at once: each is recorded once, with what its client sent.
TEST_F(LocalServicesTest, ConcurrentCallsAreEachRecordedOnce) {
  constexpr int kClients = 6;
  constexpr int kCallsEach = 8;
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      UpdateService::Stub update(Channel(services_->UpdateServer()));
      proto::logging::LoggingService::Stub logging(Channel(services_->LoggingServer()));
      for (int call = 0; call < kCallsEach; ++call) {
        GetVersionResponse response;
        std::string bearer = "Bearer client-" + std::to_string(client);
        if (!services::testing::AsyncGetVersion(update, bearer, &response).ok()) ++failed;
        grpc::ClientContext context;
        SetDeadline(&context);
        proto::logging::EventResponse reply;
        if (!logging.ReportEvent(&context, Batch(2, bearer), &reply).ok()) ++failed;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(failed.load(), 0);

  std::map<std::string, int> byBearer;
  for (const services::ReceivedCall& call : services_->Update().Calls()) {
    EXPECT_EQ(call.method, "/UpdateService/GetVersion");
    ASSERT_EQ(call.metadata.count("authorization"), 1u);
    ++byBearer[call.metadata.find("authorization")->second];
  }
  ASSERT_EQ(byBearer.size(), static_cast<std::size_t>(kClients));
  for (const auto& [bearer, count] : byBearer) EXPECT_EQ(count, kCallsEach) << bearer;

  const std::size_t calls = kClients * kCallsEach;
  EXPECT_EQ(services_->Logging().CallCount(), calls);
  EXPECT_EQ(services_->Logging().EventCount(), 2 * calls);
  std::map<std::string, int> bodies;
  for (const proto::logging::EventRequest& request : services_->Logging().Requests()) {
    ASSERT_EQ(request.events_size(), 2);
    for (const proto::logging::Event& event : request.events()) ++bodies[event.log_event().body()];
  }
  EXPECT_EQ(bodies.size(), 2u * kClients);
  for (const auto& [body, count] : bodies) EXPECT_EQ(count, kCallsEach) << body;
}

TEST_F(LocalServicesTest, ServersTakeFreePortsAndRefuseOneInUse) {
  std::vector<int> ports = {services_->UpdateServer().Port(), services_->AuthServer().Port(),
                            services_->LoggingServer().Port()};
  for (int port : ports) EXPECT_GT(port, 0);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_NE(ports[0], ports[2]);
  EXPECT_EQ(services_->UpdateServer().Target(), "127.0.0.1:" + std::to_string(ports[0]));

  // Another listener on a port in use fails instead of sharing it.
  services::LocalUpdateService other;
  services::LocalServer second;
  EXPECT_FALSE(second.Start(&other, *certificates_, ports[0]));

  // After shutdown nothing listens there any more; Port() still names it.
  services_->UpdateServer().Shutdown();
  EXPECT_EQ(services_->UpdateServer().Port(), ports[0]);
  EXPECT_TRUE(services::testing::ConnectionRefused(ports[0]));
}

TEST_F(LocalServicesTest, APortGivenIsThePortTaken) {
  // A port found free may be taken by someone else before the server listens on it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    services::testing::ReservedPort free;
    ASSERT_NE(free.port(), 0);
    free.Release();
    services::LocalUpdateService service;
    services::LocalServer server;
    if (!server.Start(&service, *certificates_, free.port())) continue;
    EXPECT_EQ(server.Port(), free.port());
    EXPECT_EQ(server.Target(), "127.0.0.1:" + std::to_string(free.port()));
    return;
  }
  FAIL() << "no port found free could be listened on";
}

}  // namespace
