// The generated client stubs: every rpc has its blocking and asynchronous forms with the right
// messages, and each stub calls its methods on the path the descriptors give.

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "auth.grpc.pb.h"
#include "logging.grpc.pb.h"
#include "update.grpc.pb.h"

namespace {

using google::protobuf::Empty;

// X(rpc, request, reply) for every rpc of a stub, in schema order.
#define UPDATE_RPCS(X)                                         \
  X(GetVersion, GetVersionRequest, GetVersionResponse)         \
  X(AddRelease, AddReleaseRequest, AddReleaseResponse)         \
  X(GetReleaseInfo, GetReleaseInfoRequest, GetReleaseInfoResponse)

// Request and reply types are spelled with their full namespaces here because the expansions sit
// in an anonymous namespace outside proto::logging. The update messages need no qualifier.
#define LOGGING_RPCS(X) X(ReportEvent, proto::logging::EventRequest, proto::logging::EventResponse)

// Each row expands twice: once into compile-time signature checks and once into a real call. A row
// added or removed here must be matched by the count of 31 in AuthStubCallsAllItsPaths, and that
// test also relies on SrpPreAuth staying second.
#define AUTH_RPCS(X)                                                                          \
  X(PlainAuth, proto::auth::PlainAuthRequest, proto::auth::AuthResponse)                      \
  X(SrpPreAuth, proto::auth::SrpPreAuthRequest, proto::auth::SrpPreAuthResponse)              \
  X(SrpAuth, proto::auth::SrpAuthRequest, proto::auth::AuthResponse)                          \
  X(CreateAccount, proto::auth::CreateAccountRequest, proto::auth::CreateAccountResponse)     \
  X(CreateAccountPlain, proto::auth::CreateAccountPlainRequest,                               \
    proto::auth::CreateAccountResponse)                                                       \
  X(SendVerifyEmail, proto::auth::SendVerifyEmailRequest, Empty)                              \
  X(VerifyEmail, proto::auth::VerifyEmailRequest, Empty)                                      \
  X(SendVerifyPhone, proto::auth::SendVerifyPhoneRequest, Empty)                              \
  X(VerifyPhone, proto::auth::VerifyPhoneRequest, Empty)                                      \
  X(GetAccountInformation, proto::auth::GetAccountRequest, proto::auth::AccountInformation)   \
  X(AddAddress, proto::auth::AddAddressRequest, Empty)                                        \
  X(GetAddress, proto::auth::GetAddressRequest, proto::auth::GetAddressResponse)              \
  X(UpdateUser, proto::auth::UpdateUserRequest, proto::auth::UpdateUserResponse)              \
  X(SendChangeUsernameOTP, proto::auth::SendChangeUsernameOTPRequest, Empty)                  \
  X(ChangeUsernamePlainWithOTP, proto::auth::ChangeUsernamePlainWithOTPRequest,               \
    proto::auth::AuthResponse)                                                                \
  X(ChangeUsernameWithOTP, proto::auth::ChangeUsernameWithOTPRequest, proto::auth::AuthResponse) \
  X(SendChangePhoneOTP, proto::auth::SendChangePhoneOTPRequest, Empty)                        \
  X(ChangePhoneWithOTP, proto::auth::ChangePhoneWithOTPRequest, Empty)                        \
  X(SendChangeEmailOTP, proto::auth::SendChangeEmailOTPRequest, Empty)                        \
  X(ChangeEmailWithOTP, proto::auth::ChangeEmailWithOTPRequest, Empty)                        \
  X(SendForgotPasswordOTP, proto::auth::SendForgotPasswordOTPRequest, Empty)                  \
  X(SendChangePasswordOTP, proto::auth::SendChangePasswordOTPRequest, Empty)                  \
  X(ChangePasswordWithOTP, proto::auth::ChangePasswordWithOTPRequest, Empty)                  \
  X(SendPhoneOTP, proto::auth::SendPhoneOTPRequest, Empty)                                    \
  X(SendEmailOTP, proto::auth::SendEmailOTPRequest, Empty)                                    \
  X(LoginWithRefreshToken, proto::auth::LoginWithRefreshTokenRequest, proto::auth::AuthResponse) \
  X(LoginWithPhoneOTP, proto::auth::LoginWithPhoneOTPRequest, proto::auth::AuthResponse)      \
  X(LoginWithEmailOTP, proto::auth::LoginWithEmailOTPRequest, proto::auth::AuthResponse)      \
  X(GenerateSignupCodes, proto::auth::GenerateSignupCodeRequest,                              \
    proto::auth::GenerateSignupCodeResponse)                                                  \
  X(ListSignupCodes, proto::auth::ListSignupCodesRequest, proto::auth::ListSignupCodesResponse) \
  X(ListSignupCodesBatches, proto::auth::ListSignupCodesBatchesRequest,                       \
    proto::auth::ListSignupCodesBatchesResponse)

// The blocking call and the asynchronous start of every rpc, with exactly these messages.
#define CHECK_STUB_RPC(Stub, rpc, Request, Reply)                                              \
  static_assert(std::is_same_v<decltype(&Stub::rpc),                                          \
                               grpc::Status (Stub::*)(grpc::ClientContext*, const Request&,    \
                                                      Reply*)>);                               \
  static_assert(std::is_same_v<decltype(&Stub::Async##rpc),                                   \
                               std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> (      \
                                   Stub::*)(grpc::ClientContext*, const Request&,              \
                                            grpc::CompletionQueue*)>);
// These adapters fix the stub class so that an rpc list can pass its three columns straight
// through. Taking &Stub::rpc inside decltype also needs the name to have a single overload in the
// stub.
#define CHECK_UPDATE(rpc, Request, Reply) CHECK_STUB_RPC(UpdateService::Stub, rpc, Request, Reply)
#define CHECK_LOGGING(rpc, Request, Reply) \
  CHECK_STUB_RPC(proto::logging::LoggingService::Stub, rpc, Request, Reply)
#define CHECK_AUTH(rpc, Request, Reply) \
  CHECK_STUB_RPC(proto::auth::AuthService::Stub, rpc, Request, Reply)
// Expanded at namespace scope, so a wrong message type or signature stops the build before any
// test runs. No semicolons follow because CHECK_STUB_RPC supplies its own.
UPDATE_RPCS(CHECK_UPDATE)
LOGGING_RPCS(CHECK_LOGGING)
AUTH_RPCS(CHECK_AUTH)

// Answers every call, whatever its path, with ABORTED and the path it was called on.
class PathEchoService : public grpc::CallbackGenericService {
 public:
  // gRPC calls this once per incoming call. The request is never read or parsed, so one service
  // can stand in for stubs with unrelated message types.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // Finishing in the constructor ends the call at once with no reply message. That suits every
      // rpc because a non-OK status needs no reply, and the status message carries the path back
      // to the client.
      explicit Reactor(const std::string& method) {
        Finish(grpc::Status(grpc::StatusCode::ABORTED, method));
      }
      // OnDone is the last callback a reactor gets, so the object made with new in CreateReactor
      // can free itself here and nowhere earlier.
      void OnDone() override { delete this; }
    };
    return new Reactor(ctx->method());
  }
};

// Runs a real in-process server for each test and compares the path each stub call puts on the
// wire with the path built from the descriptors. Record makes the calls and stores the results;
// ExpectEachCallOnItsPath judges them afterwards.
class StubPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The chosen
    // number is written to port during BuildAndStart, which is why it is read only after that
    // call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and server_ may then be null.
    if (server_) server_->Shutdown();
  }

  struct Call {
    std::string expected_path;
    grpc::Status status;
  };

  // Stub, Request and Reply are all deduced from the member pointer, so callers name only the rpc.
  // The lookup joins service and rpc with a dot, as in "UpdateService.GetVersion", while the
  // expected path uses slashes: "/UpdateService/GetVersion".
  template <typename Stub, typename Request, typename Reply>
  void Record(const char* service, const char* rpc,
              grpc::Status (Stub::*call)(grpc::ClientContext*, const Request&, Reply*),
              Stub& stub) {
    const google::protobuf::MethodDescriptor* method =
        google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
            std::string(service) + "." + rpc);
    // A failed assertion returns from Record only, and the test goes on to the next rpc. The
    // missing entry then shows up in the count check.
    ASSERT_NE(method, nullptr) << service << "." << rpc;
    // A ClientContext serves one call only, so each Record makes its own. The deadline keeps a
    // blocking call from hanging the test.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Request request;
    Reply reply;
    calls_.push_back({"/" + method->service()->full_name() + "/" + method->name(),
                      (stub.*call)(&context, request, &reply)});
  }

  void ExpectEachCallOnItsPath(size_t count) {
    // Without the count, an empty or shortened calls_ would pass the loop unnoticed.
    ASSERT_EQ(calls_.size(), count);
    for (const Call& call : calls_) {
      // ABORTED shows that the echo service answered; a failed connection or an expired deadline
      // would give a different code.
      EXPECT_EQ(call.status.error_code(), grpc::StatusCode::ABORTED) << call.expected_path;
      EXPECT_EQ(call.status.error_message(), call.expected_path);
    }
  }

  // Declared before server_ so that it is destroyed after it: the server holds a plain pointer to
  // this service.
  PathEchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<Call> calls_;
};

TEST_F(StubPaths, UpdateStubCallsPathsWithoutPackage) {
  UpdateService::Stub stub(channel_);
// #rpc turns the name into the string for the descriptor lookup. Request and Reply go unused
// because Record deduces them.
#define CALL_UPDATE(rpc, Request, Reply) Record("UpdateService", #rpc, &UpdateService::Stub::rpc, stub);
  UPDATE_RPCS(CALL_UPDATE)
  ExpectEachCallOnItsPath(3);
  // The expected paths come from the descriptors, so a changed package would move both sides
  // together. This literal pins the path itself, with no package before the service name.
  EXPECT_EQ(calls_[0].status.error_message(), "/UpdateService/GetVersion");
}

TEST_F(StubPaths, LoggingStubCallsItsPath) {
  proto::logging::LoggingService::Stub stub(channel_);
#define CALL_LOGGING(rpc, Request, Reply) \
  Record("proto.logging.LoggingService", #rpc, &proto::logging::LoggingService::Stub::rpc, stub);
  LOGGING_RPCS(CALL_LOGGING)
  ExpectEachCallOnItsPath(1);
  EXPECT_EQ(calls_[0].status.error_message(), "/proto.logging.LoggingService/ReportEvent");
}

TEST_F(StubPaths, AuthStubCallsAllItsPaths) {
  proto::auth::AuthService::Stub stub(channel_);
#define CALL_AUTH(rpc, Request, Reply) \
  Record("proto.auth.AuthService", #rpc, &proto::auth::AuthService::Stub::rpc, stub);
  AUTH_RPCS(CALL_AUTH)
  ExpectEachCallOnItsPath(31);
  // Index 1 is the second row of AUTH_RPCS, since calls_ keeps the order of the list.
  EXPECT_EQ(calls_[1].status.error_message(), "/proto.auth.AuthService/SrpPreAuth");
}

}  // namespace
