// Sign-in in process: the window's real worker loop in the headless engine against the local
// authentication and update services over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth.pb.h"
#include "shell/channels.h"
#include "shell/content_hash.h"
#include "tests/services/local_services.h"
#include "updater/window_test_support.h"

namespace {

using namespace window_test;
using services::kBuiltInAccounts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUser[] = "player";
constexpr char kPassword[] = "correct horse battery";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct AuthState {
  int status = -1;
  int code = 0;
  std::string message;
};

// The page's argument {"statusCode":N,"errorCode":N,"errorMessage":"..."}; the message is kept
// as the JSON text has it.
AuthState ParseAuthState(const std::string& json) {
  AuthState state;
  auto number = [&](const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoi(json.substr(at + key.size() + 3));
  };
  state.status = number("statusCode");
  state.code = number("errorCode");
  const std::string messageKey = "\"errorMessage\":\"";
  const std::size_t at = json.find(messageKey);
  if (at != std::string::npos) {
    state.message = json.substr(at + messageKey.size());
    state.message = state.message.substr(0, state.message.rfind('"'));
  }
  return state;
}

class AuthFlowTest : public UpdaterWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::MakeTestCertificates("Orvix Auth Flow CA", &certificates_));
    services_ = std::make_unique<services::LocalServices>(certificates_);
    ASSERT_TRUE(services_->Start());
    target_ = services_->AuthServer().Target();
    rootEnv_.emplace("ORVIX_ROOT_CERTIFICATE",
                     home_.Write("ca.pem", certificates_.caCertificatePem));

    // Two variants: signed in, the player chooses; the installed launcher counts as current.
    GetVersionResponse response;
    for (const char* name : {"Vantorix", "Vantorix (beta)"}) {
      BuildVariant* variant = response.add_build_variants();
      variant->set_name(name);
      variant->set_version("1.0");
      variant->set_manifest_url("https://127.0.0.1:1/manifest.zst");
    }
    response.set_launcher_hash(ankerl::unordered_dense::detail::wyhash::hash(
        kInstalledLauncher, sizeof(kInstalledLauncher) - 1));
    services_->Update().SetResponse(response);
    UpdaterWindowTest::SetUp();
  }

  void TearDown() override {
    UpdaterWindowTest::TearDown();
    services_->Shutdown();
  }

  // The update stubs reach the update service, the authentication stubs the authentication
  // service: the window takes them in that order.
  std::shared_ptr<grpc::Channel> Channel() override {
    const std::string target = channelsMade_++ < 2 ? services_->UpdateServer().Target()
                                                   : services_->AuthServer().Target();
    return grpc::CreateCustomChannel(target, MakeChannelCredentials(), MakeChannelArguments());
  }

  void Reopen() {
    CloseWindow();
    channelsMade_ = 0;
    OpenWindow();
  }

  void StartWorker() {
    std::filesystem::create_directories(home_.path() + "/data/Orvix/bin");
    home_.Write("data/Orvix/bin/orvix.exe", kInstalledLauncher);
    window_->StartWorker();
  }

  void Command(std::int32_t code, std::string first = {}, std::string second = {}) {
    ASSERT_TRUE(Access::Commands(W()).enqueue({code, std::move(first), std::move(second)}));
  }

  // Pumps until the page has been told of authentication status `status` (a fresh one since the
  // last call) and returns it.
  AuthState WaitForAuthStatus(int status) {
    AuthState found;
    EXPECT_TRUE(PumpUntil(
        [&] {
          for (; seen_ < calls_.size(); ++seen_) {
            if (calls_[seen_].function != "onAuthenticationStatusChanged") continue;
            AuthState state = ParseAuthState(calls_[seen_].argument);
            if (state.status == status) {
              found = state;
              ++seen_;
              return true;
            }
          }
          return false;
        },
        &calls_))
        << "no authentication status " << status;
    return found;
  }

  // The authentication statuses the page was told of, in order.
  std::vector<int> AuthStatuses() const {
    std::vector<int> statuses;
    for (const auto& call : calls_) {
      if (call.function == "onAuthenticationStatusChanged") {
        statuses.push_back(ParseAuthState(call.argument).status);
      }
    }
    return statuses;
  }

  // Pumps until the update service has answered `count` calls in all.
  void WaitForVersionCalls(std::size_t count) {
    EXPECT_TRUE(PumpUntil([&] { return services_->Update().Calls().size() >= count; }, &calls_));
    // The answer reaches the page one pass later.
    PumpUntil([&] { return Access::UpdateContext(W()) == nullptr; }, &calls_);
  }

  // The "authorization" values of the update service's calls, in order ("" for none).
  std::vector<std::string> Bearers() const {
    std::vector<std::string> bearers;
    for (const services::ReceivedCall& call : services_->Update().Calls()) {
      EXPECT_LE(call.metadata.count("authorization"), 1u);
      auto found = call.metadata.find("authorization");
      bearers.push_back(found == call.metadata.end() ? "" : found->second);
    }
    return bearers;
  }

  // The requests the authentication service received for `method` ("SrpAuth", ...).
  template <class Request>
  std::vector<Request> Requests(const std::string& method) const {
    std::vector<Request> requests;
    for (const services::ReceivedCall& call : services_->Auth().Calls()) {
      if (call.method != "/proto.auth.AuthService/" + method) continue;
      Request request;
      EXPECT_TRUE(request.ParseFromString(call.request));
      requests.push_back(request);
    }
    return requests;
  }

  std::string LoginFile() const { return home_.path() + "/Documents/Orvix/Vantorix/login.cfg"; }

  void PasswordLogin(const std::string& user, const std::string& password) {
    Command(COMMAND_LOGIN_BY_USERNAME, user, password);
  }

  static constexpr char kInstalledLauncher[] = "installed launcher";
  services::TestCertificates certificates_;
  std::unique_ptr<services::LocalServices> services_;
  std::optional<test_support::ScopedEnv> rootEnv_;
  int channelsMade_ = 0;
  std::vector<platform::ui::CapturedPageCall> calls_;
  std::size_t seen_ = 0;
};

TEST_F(AuthFlowTest, PasswordLoginSignsInStoresTheTokenAndSendsTheBearer) {
  StartWorker();
  WaitForVersionCalls(1);  // anonymous: no variants, the login screen

  PasswordLogin(kUser, kPassword);
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  WaitForVersionCalls(2);

  EXPECT_THAT(AuthStatuses(), ElementsAre(AUTHENTICATION_STATUS_SRP_PREAUTH_IN_PROGRESS,
                                          AUTHENTICATION_STATUS_SRP_AUTH_IN_PROGRESS,
                                          AUTHENTICATION_STATUS_AUTHENTICATED));
  const std::vector<std::string> issued = services_->Auth().IssuedAccessTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_THAT(Bearers(), ElementsAre("", "Bearer " + issued[0]));
  EXPECT_TRUE(PumpUntil(
      [&] {
        return std::any_of(calls_.begin(), calls_.end(), [](const auto& call) {
          return call.function == "onBuildVariantListChanged" &&
                 call.argument.find("Vantorix (beta)") != std::string::npos;
        });
      },
      &calls_));

  // What the launcher sent.
  const auto preAuth = Requests<proto::auth::SrpPreAuthRequest>("SrpPreAuth");
  ASSERT_EQ(preAuth.size(), 1u);
  EXPECT_EQ(preAuth[0].username(), kUser);
  EXPECT_EQ(preAuth[0].a().size(), 512u);
  EXPECT_EQ(preAuth[0].a().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(preAuth[0].projects(), ElementsAre("vtx"));
  const auto auth = Requests<proto::auth::SrpAuthRequest>("SrpAuth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].username(), kUser);
  EXPECT_EQ(auth[0].clientproof().size(), 64u);
  EXPECT_EQ(auth[0].clientname(), "Launcher");
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(auth[0].devicename(), std::strlen(host) < 16 ? std::string(host) : std::string());

  // The login file: the token encrypted as 448 digits and the user name.
  const std::string text = ReadText(LoginFile());
  EXPECT_THAT(text, ::testing::MatchesRegex("login_refreshToken [0-9a-f]{448}\nlogin_name player"));
  // No secret in the log.
  const std::string log = log_.Text();
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_THAT(log, Not(HasSubstr(issued[0])));
}

TEST_F(AuthFlowTest, FailedLoginsShowTheFailureAndStoreNothing) {
  struct Case {
    const char* name;
    services::SrpReplyFault fault;
    std::string password;
    int code;
  };
  const std::vector<Case> cases = {
      {"wrong password", services::SrpReplyFault::kNone, "wrong horse", 16},
      {"wrong server proof", services::SrpReplyFault::kWrongServerProof, kPassword, 16},
      {"short server proof", services::SrpReplyFault::kShortServerProof, kPassword, 16},
      {"overlong salt", services::SrpReplyFault::kOverlongSalt, kPassword, 16},
      {"short b", services::SrpReplyFault::kShortB, kPassword, 16},
  };
  StartWorker();
  WaitForVersionCalls(1);
  std::size_t versionCalls = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_->Auth().SetSrpReplyFault(c.fault);
    PasswordLogin(kUser, c.password);
    const AuthState failed = WaitForAuthStatus(AUTHENTICATION_STATUS_AUTH_FAILED);
    EXPECT_EQ(failed.code, c.code);
    EXPECT_FALSE(failed.message.empty());
    // The update check runs again, still anonymous.
    WaitForVersionCalls(++versionCalls);
    EXPECT_EQ(Bearers().back(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(LoginFile()));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("wrong horse")));
}

TEST_F(AuthFlowTest, LongUserNameIsSentWholeAndStoredCutTo32Bytes) {
  const services::TestAccount& account = kBuiltInAccounts[2];
  ASSERT_EQ(account.username.size(), 40u);
  StartWorker();
  PasswordLogin(std::string(account.username), std::string(account.password));
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);

  EXPECT_EQ(Requests<proto::auth::SrpPreAuthRequest>("SrpPreAuth").at(0).username(),
            account.username);
  EXPECT_EQ(Requests<proto::auth::SrpAuthRequest>("SrpAuth").at(0).username(), account.username);
  const std::string text = ReadText(LoginFile());
  EXPECT_EQ(text.substr(text.find("\nlogin_name ") + 12), account.username.substr(0, 32));
}

TEST_F(AuthFlowTest, NextStartSignsInWithTheStoredTokenAndStoresTheRotatedOne) {
  StartWorker();
  PasswordLogin(kUser, kPassword);
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  const std::string firstFile = ReadText(LoginFile());

  Reopen();
  calls_.clear();
  seen_ = 0;
  const std::size_t before = services_->Update().Calls().size();
  StartWorker();
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  WaitForVersionCalls(before + 1);

  EXPECT_THAT(AuthStatuses(), ElementsAre(AUTHENTICATION_STATUS_REFRESH_TOKEN_LOGIN_IN_PROGRESS,
                                          AUTHENTICATION_STATUS_AUTHENTICATED));
  // Signed in before the first check of this run: no anonymous call.
  ASSERT_EQ(services_->Update().Calls().size(), before + 1);
  const std::vector<std::string> issued = services_->Auth().IssuedAccessTokens();
  EXPECT_EQ(Bearers().back(), "Bearer " + issued.back());
  EXPECT_THAT(CallsOf(calls_, "onStatusChanged"),
              ::testing::Contains("onStatusChanged(" +
                                  std::to_string(STATUS_VERIFYING_REFRESH_TOKEN) + ")"));

  const auto refresh = Requests<proto::auth::LoginWithRefreshTokenRequest>("LoginWithRefreshToken");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].refreshtoken().size(), 200u);
  EXPECT_THAT(refresh[0].projects(), ElementsAre("vtx"));
  EXPECT_EQ(refresh[0].clientname(), "Launcher");
  const std::string rotated = ReadText(LoginFile());
  EXPECT_NE(rotated, firstFile);
  EXPECT_THAT(rotated, HasSubstr("\nlogin_name player"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr(refresh[0].refreshtoken())));

  // A third start uses the rotated token (the first one is spent).
  Reopen();
  calls_.clear();
  seen_ = 0;
  StartWorker();
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
}

TEST_F(AuthFlowTest, OneTimePasswordLoginsByEmailAndByPhone) {
  const services::TestAccount& account = kBuiltInAccounts[0];
  struct Case {
    const char* name;
    std::int32_t send;
    std::int32_t confirm;
    std::string address;
    int sent;
  };
  const std::vector<Case> cases = {
      {"e-mail", COMMAND_LOGIN_BY_EMAIL, COMMAND_CONFIRM_EMAIL_OTP, std::string(account.email),
       AUTHENTICATION_STATUS_EMAIL_OTP_SENT},
      {"phone", COMMAND_LOGIN_BY_MOBILE, COMMAND_CONFIRM_MOBILE_OTP, std::string(account.phone),
       AUTHENTICATION_STATUS_MOBILE_OTP_SENT},
  };
  StartWorker();
  WaitForVersionCalls(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command(c.send, c.address);
    WaitForAuthStatus(c.sent);
    const std::optional<std::string> code = services_->Auth().WaitForOtp(c.address, 10s);
    ASSERT_TRUE(code.has_value());

    // A wrong code first: refused, then the right one.
    Command(c.confirm, c.address, "000000" == *code ? "111111" : "000000");
    EXPECT_EQ(WaitForAuthStatus(AUTHENTICATION_STATUS_AUTH_FAILED).code, 16);
    Command(c.confirm, c.address, *code);
    WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
    const std::string bearer = "Bearer " + services_->Auth().IssuedAccessTokens().back();
    EXPECT_TRUE(PumpUntil([&] { return Bearers().back() == bearer; }, &calls_));
    EXPECT_THAT(log_.Text(), Not(HasSubstr(*code)));
    Command(COMMAND_LOGOUT);
    WaitForAuthStatus(AUTHENTICATION_STATUS_NOT_AUTHENTICATED);
  }
  // Neither login named a user: the token is stored without one, so no start signs in from it.
  const std::string text = ReadText(LoginFile());
  EXPECT_THAT(text, ::testing::EndsWith("\nlogin_name "));
  Reopen();
  calls_.clear();
  seen_ = 0;
  const std::size_t before = services_->Update().Calls().size();
  StartWorker();
  WaitForVersionCalls(before + 1);
  EXPECT_TRUE(Requests<proto::auth::LoginWithRefreshTokenRequest>("LoginWithRefreshToken").empty());
  EXPECT_EQ(Bearers().back(), "");
}

// The check that a sign-in or sign-out starts is dropped while an earlier check is in flight; the
// earlier check's answer, for the other account, must not be the last word.
TEST_F(AuthFlowTest, SignInOrOutDuringACheckIsCheckedAgainForTheNewAccount) {
  struct Case {
    const char* name;
    std::function<void()> startCheck;     // starts the check that is held
    std::function<void()> changeAccount;  // while it is held
    bool signedInAtTheEnd;
  };
  const std::vector<Case> cases = {
      {"signed in",
       [&] {
         PasswordLogin(kUser, "wrong password");
         WaitForAuthStatus(AUTHENTICATION_STATUS_AUTH_FAILED);
       },
       [&] {
         PasswordLogin(kUser, kPassword);
         WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
       },
       true},
      {"signed out",
       [&] {
         PasswordLogin(kUser, kPassword);
         WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
       },
       [&] {
         Command(COMMAND_LOGOUT);
         WaitForAuthStatus(AUTHENTICATION_STATUS_NOT_AUTHENTICATED);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LoginFile());
    Reopen();
    calls_.clear();
    seen_ = 0;
    const std::size_t first = services_->Update().Calls().size();
    StartWorker();
    WaitForVersionCalls(first + 1);

    services_->Update().HoldCalls(true);
    c.startCheck();
    ASSERT_TRUE(
        PumpUntil([&] { return services_->Update().Calls().size() == first + 2; }, &calls_));
    const std::string held = Bearers().back();
    c.changeAccount();
    services_->Update().HoldCalls(false);

    const std::string bearer =
        c.signedInAtTheEnd ? "Bearer " + services_->Auth().IssuedAccessTokens().back() : "";
    EXPECT_NE(held, bearer);
    WaitForVersionCalls(first + 3);
    EXPECT_EQ(Bearers().back(), bearer);
    // The page ends with the variants of the account now signed in.
    auto lastVariantList = [&] {
      for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
        if (call->function == "onBuildVariantListChanged") return call->argument;
      }
      return std::string("none");
    };
    EXPECT_TRUE(PumpUntil(
        [&] {
          return (lastVariantList().find("Vantorix (beta)") != std::string::npos) ==
                 c.signedInAtTheEnd;
        },
        &calls_))
        << lastVariantList();
    EXPECT_EQ(services_->Update().Calls().size(), first + 3);
  }
}

TEST_F(AuthFlowTest, LogoutSignsOutKeepsTheFileAndIsIgnoredWhileACallIsInFlight) {
  StartWorker();
  PasswordLogin(kUser, kPassword);
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  // The variants' update information ends (the test's manifest cannot be had); a check asked for
  // while it runs would be dropped.
  ASSERT_TRUE(PumpUntil(
      [&] {
        return std::any_of(calls_.begin(), calls_.end(), [](const auto& call) {
          return call.function == "onStatusChanged" &&
                 call.argument == std::to_string(STATUS_UPDATE_FAILED);
        });
      },
      &calls_));
  const std::string file = ReadText(LoginFile());
  const std::size_t before = services_->Update().Calls().size();

  Command(COMMAND_LOGOUT);
  WaitForAuthStatus(AUTHENTICATION_STATUS_NOT_AUTHENTICATED);
  WaitForVersionCalls(before + 1);
  EXPECT_EQ(Bearers().back(), "");
  EXPECT_EQ(ReadText(LoginFile()), file);

  // Logout queued right behind a login: the login's call is in flight, so it changes nothing.
  const std::size_t statuses = AuthStatuses().size();
  PasswordLogin(kUser, kPassword);
  Command(COMMAND_LOGOUT);
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  const std::vector<int> all = AuthStatuses();
  const std::vector<int> after(all.begin() + static_cast<long>(statuses), all.end());
  EXPECT_THAT(after, ElementsAre(AUTHENTICATION_STATUS_SRP_PREAUTH_IN_PROGRESS,
                                 AUTHENTICATION_STATUS_SRP_AUTH_IN_PROGRESS,
                                 AUTHENTICATION_STATUS_AUTHENTICATED));
}

TEST_F(AuthFlowTest, UnavailablePrimaryIsRepeatedOnceOnTheFallback) {
  StartWorker();
  WaitForVersionCalls(1);

  // Each step of the password login, refused once with UNAVAILABLE: the login still succeeds.
  for (const char* method : {"SrpPreAuth", "SrpAuth"}) {
    SCOPED_TRACE(method);
    services_->Auth().FailNextCalls(method, grpc::StatusCode::UNAVAILABLE, 1);
    PasswordLogin(kUser, kPassword);
    WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  }
  // The repeated proof is the same proof; after a repeated pre-auth the proof went out once.
  const auto auth = Requests<proto::auth::SrpAuthRequest>("SrpAuth");
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(auth[1].clientproof(), auth[2].clientproof());
  EXPECT_EQ(Requests<proto::auth::SrpPreAuthRequest>("SrpPreAuth").size(), 3u);
  EXPECT_EQ(CountOf(log_.Text(), "ERROR: Switching to fallback\n"), 2u);

  // Twice UNAVAILABLE: the failure shows code 14; a failed send of a code checks for nothing.
  services_->Auth().FailNextCalls("SrpPreAuth", grpc::StatusCode::UNAVAILABLE, 2);
  PasswordLogin(kUser, kPassword);
  EXPECT_EQ(WaitForAuthStatus(AUTHENTICATION_STATUS_AUTH_FAILED).code, 14);

  services_->Auth().FailNextCalls("SendEmailOTP", grpc::StatusCode::UNAVAILABLE, 2);
  Command(COMMAND_LOGIN_BY_EMAIL, std::string(kBuiltInAccounts[0].email));
  EXPECT_EQ(WaitForAuthStatus(AUTHENTICATION_STATUS_AUTH_FAILED).code, 14);
  EXPECT_EQ(Requests<proto::auth::SendEmailOTPRequest>("SendEmailOTP").size(), 2u);

  // One e-mail code login and one refresh-token login, each repeated on the fallback.
  Command(COMMAND_LOGIN_BY_EMAIL, std::string(kBuiltInAccounts[0].email));
  WaitForAuthStatus(AUTHENTICATION_STATUS_EMAIL_OTP_SENT);
  const auto code = services_->Auth().WaitForOtp(std::string(kBuiltInAccounts[0].email), 10s);
  ASSERT_TRUE(code.has_value());
  services_->Auth().FailNextCalls("LoginWithEmailOTP", grpc::StatusCode::UNAVAILABLE, 1);
  Command(COMMAND_CONFIRM_EMAIL_OTP, std::string(kBuiltInAccounts[0].email), *code);
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  EXPECT_EQ(Requests<proto::auth::LoginWithEmailOTPRequest>("LoginWithEmailOTP").size(), 2u);

  PasswordLogin(kUser, kPassword);  // stores a token with a user name
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  Reopen();
  calls_.clear();
  seen_ = 0;
  services_->Auth().FailNextCalls("LoginWithRefreshToken", grpc::StatusCode::UNAVAILABLE, 1);
  StartWorker();
  WaitForAuthStatus(AUTHENTICATION_STATUS_AUTHENTICATED);
  const auto refresh = Requests<proto::auth::LoginWithRefreshTokenRequest>("LoginWithRefreshToken");
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[0].refreshtoken(), refresh[1].refreshtoken());
}

}  // namespace
