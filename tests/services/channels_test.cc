// The launcher's channel arguments and credentials against the local services over TLS.
#include "shell/channels.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/services/local_services.h"
#include "tests/services/test_support.h"
#include "tests/support/sanitizer.h"

#if ORVIX_ADDRESS_SANITIZER
// c-ares 1.18 keeps the name of a "localhost" lookup (10 bytes) for good; not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
#endif

namespace {

using google::protobuf::util::MessageDifferencer;
using services::testing::AsyncGetVersion;
using services::testing::ScopedEnv;
using services::testing::TempDir;

// The arguments as (key, integer or string value) pairs, in order.
std::vector<std::pair<std::string, std::string>> Flatten(const grpc::ChannelArguments& arguments) {
  // SetChannelArgs only points `raw` at the array that `arguments` owns, so the keys and values
  // are copied into `flat` while that object is still alive.
  grpc_channel_args raw{};
  arguments.SetChannelArgs(&raw);
  std::vector<std::pair<std::string, std::string>> flat;
  for (std::size_t i = 0; i < raw.num_args; ++i) {
    const grpc_arg& arg = raw.args[i];
    // String values are wrapped in quotes so that the integer 1 and the string "1" compare as
    // different. Pointer values collapse to one fixed text, because their addresses would say
    // nothing useful in a comparison.
    std::string value = arg.type == GRPC_ARG_INTEGER  ? std::to_string(arg.value.integer)
                        : arg.type == GRPC_ARG_STRING ? std::string("\"") + arg.value.string + "\""
                                                      : "(pointer)";
    flat.emplace_back(arg.key, value);
  }
  return flat;
}

TEST(ChannelArgumentsTest, FourKeepaliveArgumentsInOrderOverTheDefaults) {
  auto defaults = Flatten(grpc::ChannelArguments());
  auto made = Flatten(MakeChannelArguments());
  // This must stop the test on failure: with fewer arguments than the defaults, the iterator
  // made.begin() + defaults.size() below would lie past the end.
  ASSERT_GE(made.size(), defaults.size());
  // What a default-constructed object holds comes first and unchanged (the user agent) ...
  EXPECT_EQ(std::vector(made.begin(), made.begin() + defaults.size()), defaults);
  // ... followed by exactly these four.
  std::vector<std::pair<std::string, std::string>> added(made.begin() + defaults.size(),
                                                         made.end());
  // The values carry no inner quotes, so each must have been set as an integer; the string "30000"
  // would come out of Flatten with quotes and fail. Order counts too, since the vectors are
  // compared element by element.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"grpc.keepalive_time_ms", "30000"},
      {"grpc.keepalive_timeout_ms", "10000"},
      {"grpc.keepalive_permit_without_calls", "1"},
      {"grpc.http2.max_pings_without_data", "0"},
  };
  EXPECT_EQ(added, expected);
}

// The three services on loopback with a fresh CA, which the launcher trusts through
// ORVIX_ROOT_CERTIFICATE.
class LauncherChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    services::TestCertificates certificates;
    ASSERT_TRUE(services::MakeTestCertificates("Orvix test CA", &certificates));
    caFile_ = dir_.Write("ca.pem", certificates.caCertificatePem);
    // The variable has to name the CA file before a test makes its first channel, because
    // LauncherChannel builds its credentials from the environment in effect at that moment.
    rootOverride_.emplace("ORVIX_ROOT_CERTIFICATE", caFile_);
    services_ = std::make_unique<services::LocalServices>(certificates);
    // With the gate off, a GetVersion without a token gets the full response as well, so the tests
    // can compare signed-out and signed-in answers with the same message.
    services_->Update().SetSignInRequired(false);
    ASSERT_TRUE(services_->Start());
    services_->Update().SetResponse(Configured());
  }

  // Builds the same message on every call, so it serves both as what the service sends and as what
  // the tests expect back.
  static GetVersionResponse Configured() {
    GetVersionResponse response;
    BuildVariant* live = response.add_build_variants();
    live->set_name("Vantorix");
    live->set_version("1.4.2");
    live->set_manifest_url("https://127.0.0.1/manifests/live.zst");
    live->set_manifest_hash(0x0123456789abcdefULL);
    // This hash and the launcher's are above the largest signed 64-bit value, so a path that
    // narrowed or rounded them would break the comparison.
    live->set_installation_hash(0xfedcba9876543210ULL);
    live->set_stable(true);
    // The second variant sets nothing but its name, which covers a repeated entry whose other
    // fields stay at their defaults.
    response.add_build_variants()->set_name("Vantorix");
    response.set_launcher_url("https://127.0.0.1/launcher/orvix.exe.zst");
    response.set_launcher_hash(0x8000000000000001ULL);
    return response;
  }

  // A channel exactly as the launcher makes one.
  static std::shared_ptr<grpc::Channel> LauncherChannel(const std::string& target) {
    // Credentials are made anew for each channel, so a test can change ORVIX_ROOT_CERTIFICATE
    // after SetUp and the next channel follows it. Creating the channel does not connect; a bad
    // root or a closed port shows up as the status of the first call.
    return grpc::CreateCustomChannel(target, MakeChannelCredentials(), MakeChannelArguments());
  }

  std::string UpdateTarget() { return services_->UpdateServer().Target(); }

  // Members are destroyed in reverse order: the services go first, then the environment override,
  // and last the directory that holds the CA file it names.
  TempDir dir_;
  std::string caFile_;
  std::optional<ScopedEnv> rootOverride_;
  std::unique_ptr<services::LocalServices> services_;
};

TEST_F(LauncherChannelTest, GetVersionCarriesAuthorizationOnlyWhenSignedIn) {
  const int port = services_->UpdateServer().Port();
  struct Case {
    std::string target;
    std::optional<std::string> bearer;
  };
  // The certificate names 127.0.0.1 as well as localhost, so both targets pass the name check.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), std::nullopt},
      {"127.0.0.1:" + std::to_string(port), "Bearer access-token-1"},
      {"localhost:" + std::to_string(port), "Bearer " + std::string(600, 't')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target + (c.bearer ? " signed in" : " signed out"));
    UpdateService::Stub stub(LauncherChannel(c.target));
    GetVersionResponse response;
    grpc::Status status = AsyncGetVersion(stub, c.bearer, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(MessageDifferencer::Equals(response, Configured())) << response.DebugString();

    std::vector<services::ReceivedCall> calls = services_->Update().Calls();
    // The service's record grows over the loop, so the third case, with i = 2, expects 3 calls. An
    // exact count also shows that no call was repeated and that back() belongs to this case.
    ASSERT_EQ(calls.size(), i + 1);
    const services::ReceivedCall& seen = calls.back();
    EXPECT_EQ(seen.method, "/UpdateService/GetVersion");
    EXPECT_EQ(seen.authority, c.target);
    if (c.bearer) {
      // The metadata can hold a key more than once and find() returns just one entry, so the count
      // is checked separately to catch a duplicated header.
      EXPECT_EQ(seen.metadata.count("authorization"), 1u);
      auto found = seen.metadata.find("authorization");
      ASSERT_NE(found, seen.metadata.end());
      EXPECT_EQ(found->second, *c.bearer);
    } else {
      EXPECT_EQ(seen.metadata.count("authorization"), 0u);
    }
    // Besides the runtime's own entries nothing else travels.
    for (const auto& [key, value] : seen.metadata) {
      EXPECT_TRUE(key == "authorization" || key == "user-agent" || key.starts_with("grpc-"))
          << key << ": " << value;
    }
  }
}

TEST_F(LauncherChannelTest, PrimaryDownFailsUnavailableAndFallbackChannelAnswers) {
  // Kept in scope for the whole test, so the port belongs to this object while the primary channel
  // tries it.
  services::testing::ReservedPort closed;
  ASSERT_NE(closed.port(), 0);
  UpdateService::Stub primary(LauncherChannel("127.0.0.1:" + std::to_string(closed.port())));
  UpdateService::Stub fallback(LauncherChannel(UpdateTarget()));

  GetVersionResponse response;
  grpc::Status status = AsyncGetVersion(primary, std::nullopt, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();

  status = AsyncGetVersion(fallback, std::nullopt, &response);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(response, Configured()));
  // Only the call on the second stub arrived. The channels are independent here: the test itself
  // picks the fallback, and nothing switches over inside gRPC.
  EXPECT_EQ(services_->Update().Calls().size(), 1u);
}

TEST_F(LauncherChannelTest, ServerOfAnotherAuthorityFailsTheHandshake) {
  services::TestCertificates other;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix test CA", &other));  // same name, other key
  // Replaces the fixture's override for this test only, while the server keeps the certificate
  // signed by the first CA. As both authorities share a name, only the signature check can tell
  // them apart.
  ScopedEnv otherRoot("ORVIX_ROOT_CERTIFICATE", dir_.Write("other.pem", other.caCertificatePem));
  UpdateService::Stub stub(LauncherChannel(UpdateTarget()));
  GetVersionResponse response;
  grpc::Status status = AsyncGetVersion(stub, std::nullopt, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  // An empty record shows that the call failed before it reached the service, rather than being
  // refused by it.
  EXPECT_TRUE(services_->Update().Calls().empty());
}

TEST_F(LauncherChannelTest, ProductRootDoesNotTrustTheTestAuthority) {
  // Passing nullopt takes the fixture's override away, so the credentials come from the launcher's
  // own root.
  ScopedEnv builtIn("ORVIX_ROOT_CERTIFICATE", std::nullopt);
  UpdateService::Stub stub(LauncherChannel(UpdateTarget()));
  GetVersionResponse response;
  EXPECT_EQ(AsyncGetVersion(stub, std::nullopt, &response).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

// gRPC falls back to its default roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, else the system's)
// when given no root text. An override file that cannot be used must not lead there.
TEST_F(LauncherChannelTest, UnusableRootOverrideDoesNotFallBackToDefaultRoots) {
  // Makes gRPC's default roots accept the local server. A launcher channel that fell back to them
  // would then succeed, which turns a silent fallback into a visible test failure.
  ScopedEnv defaultRoots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", caFile_);
  GetVersionResponse response;
  {
    // The control: empty roots do reach the default roots, which here trust the test CA.
    auto credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
    // Uses the launcher's channel arguments but not its credentials, so the root text is the one
    // difference from the channels in the loop below.
    UpdateService::Stub stub(
        grpc::CreateCustomChannel(UpdateTarget(), credentials, MakeChannelArguments()));
    grpc::Status status = AsyncGetVersion(stub, std::nullopt, &response);
    // If this call failed, the UNAVAILABLE results below would prove nothing, since even a
    // fallback to the default roots would produce them.
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  const std::vector<std::string> unusable = {
      dir_.path() + "/missing.pem",
      dir_.Write("empty.pem", ""),
      dir_.Write("text.pem", "not a certificate\n"),
      // Read as a C string, this text is empty.
      dir_.Write("nul.pem", std::string(1, '\0') + services_->Certificates().caCertificatePem),
  };
  for (const std::string& path : unusable) {
    SCOPED_TRACE(path);
    // Lives for one iteration, so each path is in force just for the channel made right after it.
    ScopedEnv variable("ORVIX_ROOT_CERTIFICATE", path);
    UpdateService::Stub stub(LauncherChannel(UpdateTarget()));
    EXPECT_EQ(AsyncGetVersion(stub, std::nullopt, &response).error_code(),
              grpc::StatusCode::UNAVAILABLE);
  }
  // The one recorded call is the control's; none of the four attempts with an unusable file got
  // through to the service.
  EXPECT_EQ(services_->Update().Calls().size(), 1u);
}

}  // namespace
