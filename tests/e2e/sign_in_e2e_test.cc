// Sign-in through the launcher's real window under Xvfb: the player clicks the login form's fields
// and types into them with xdotool, and the tests read back what the services received, the login
// file and the logs. The update service gives the build variants only to a GetVersion that carries
// a bearer token of the local authentication service, so a signed-out launcher stays on the login
// screen and a signed-in one shows the variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/e2e/launcher_test.h"
#include "tests/services/local_services.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::From;
using e2e::kButtons;
using e2e::kCloseButton;
using e2e::kSettled;
using e2e::kTray;
using e2e::kUpdateNowButton;
using e2e::LauncherRun;
using e2e::MakeGame;
using e2e::Spot;
using services::ReceivedCall;

// The login screen's controls (see e2e::Spot).
constexpr Spot kEmailTab{From::kCentre, -55, 293};
constexpr Spot kUserNameField{From::kCentre, 0, 339};
constexpr Spot kPasswordField{From::kCentre, 0, 379};
constexpr Spot kLoginButton{From::kCentre, 0, 424};
constexpr Spot kEmailField{From::kCentre, 0, 339};
constexpr Spot kSendCodeButton{From::kCentre, 0, 385};
constexpr Spot kFirstCodeField{From::kCentre, -120, 391};
constexpr Spot kCodeLoginButton{From::kCentre, 0, 447};
constexpr Spot kLogoutButton{From::kRight, -161, 16};  // left of settings, minimise and close

constexpr int kNoBuildVariants = 5;  // the login screen while signed out
constexpr int kAuthFailed = 1;
constexpr int kEmailCodeSent = 6;
constexpr int kAuthenticated = 10;

constexpr char kDisplayedUpdate[] =
    "because we are NOT up to date and _displayUpdateInformation() was called Kyvern.";

const services::TestAccount& kPlayer = services::kBuiltInAccounts[0];

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Whether `text` holds `digits` as a whole number (not inside a longer run of digits).
bool HasNumber(const std::string& text, const std::string& digits) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(digits); at != std::string::npos;
       at = text.find(digits, at + 1)) {
    const std::size_t end = at + digits.size();
    if ((at == 0 || !isDigit(text[at - 1])) && (end == text.size() || !isDigit(text[end]))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Authorizations(const ReceivedCall& call) {
  std::vector<std::string> values;
  const auto [begin, end] = call.metadata.equal_range("authorization");
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

std::size_t CallsOf(const std::vector<ReceivedCall>& calls, const std::string& rpc) {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(),
      [&](const ReceivedCall& call) { return call.method == "/proto.auth.AuthService/" + rpc; }));
}

class SignInTest : public e2e::LauncherTest {
 protected:
  // Counts taken before an action, to tell what the action brought.
  struct Mark {
    std::size_t getVersions = 0;       // GetVersion calls received
    std::size_t loginForms = 0;        // changes to the signed-out status
    std::size_t signIns = 0;           // changes to signed in
    std::size_t updatesDisplayed = 0;  // signed-in screens with the variants' update shown
  };

  void TearDown() override {
    if (worldStarted_) ExpectNoSecretsLeaked();
    LauncherTest::TearDown();
  }

  // The services with the sign-in gate on, two variants behind it (so that the signed-in screen
  // waits for the player's choice) and the launcher installed, so that it does not restart.
  void StartSignInWorld() {
    StartWorld();
    if (HasFatalFailure()) return;
    worldStarted_ = true;
    run_->Services().Update().SetSignInRequired(true);
    const e2e::PublishedGame stable = Publish(MakeGame(1), "stable");
    const e2e::PublishedGame preview = Publish(MakeGame(2), "preview");
    run_->Services().Update().SetResponse(
        Answer({LauncherRun::Variant("Kyvern", "1.0.0", stable, true),
                LauncherRun::Variant("Kyvern Preview", "2.0.0", preview)}));
    ASSERT_TRUE(run_->InstallLauncher(ORVIX_LAUNCHER_EXE));
  }

  // Starts the installed launcher and waits for its login form; the window.
  std::string StartAtLoginForm() {
    const std::size_t loginForms = CountOf(kNoBuildVariants);
    Launch(run_->InstalledLauncher());
    if (!Eventually([&] { return CountOf(kNoBuildVariants) > loginForms; },
                    "the login screen's status was not reached")) {
      ADD_FAILURE() << "the launcher did not come to its login screen";
      return {};
    }
    const std::string window = Window();
    if (window.empty()) return {};
    EXPECT_TRUE(Painted(window, kLoginButton, "the login form"));
    Screenshot(window, "login-form", kButtons);
    return window;
  }

  Mark Marked() const {
    return {run_->Services().Update().Calls().size(), CountOf(kNoBuildVariants),
            AuthenticationChangesTo(kAuthenticated),
            Occurrences(run_->LogText(), kDisplayedUpdate)};
  }

  std::size_t AuthenticationChangesTo(int status) const {
    static constexpr char kChange[] = "Changing AuthenticationStatus from ";
    const std::string text = run_->LogText();
    std::size_t count = 0;
    for (std::size_t at = text.find(kChange); at != std::string::npos;
         at = text.find(kChange, at + 1)) {
      int from = 0;
      int to = 0;
      if (std::sscanf(text.c_str() + at + sizeof(kChange) - 1, "%d to %d.", &from, &to) == 2 &&
          to == status) {
        ++count;
      }
    }
    return count;
  }

  testing::AssertionResult AuthenticationReached(int status, std::size_t count = 1) {
    return Eventually([&] { return AuthenticationChangesTo(status) >= count; },
                      "the authentication status did not become " + std::to_string(status));
  }

  // Clicks into a field and types `text` as keystrokes.
  testing::AssertionResult TypeInto(const std::string& window, Spot field,
                                    const std::string& text) {
    if (testing::AssertionResult clicked = Click(window, field); !clicked) return clicked;
    if (display_.Run({"xdotool", "type", "--delay", "40", "--", text}).exitCode != 0) {
      return testing::AssertionFailure() << "xdotool type failed";
    }
    return testing::AssertionSuccess();
  }

  testing::AssertionResult TypePassword(const std::string& window, const std::string& password) {
    typedPasswords_.push_back(password);
    return TypeInto(window, kPasswordField, password);
  }

  testing::AssertionResult PressEnter() {
    if (display_.Run({"xdotool", "key", "Return"}).exitCode != 0) {
      return testing::AssertionFailure() << "xdotool key failed";
    }
    return testing::AssertionSuccess();
  }

  // Waits (10 s at most) until the window's pixels satisfy `test`, given the window's place.
  bool WaitForPixels(
      const std::string& window,
      const std::function<bool(const e2e::Image&, const e2e::WindowGeometry&)>& test) {
    return e2e::WaitUntil(
        [&] {
          const std::optional<e2e::WindowGeometry> area = display_.Geometry(window);
          const std::optional<e2e::Image> image = display_.Capture();
          return area && image && test(*image, *area);
        },
        10s);
  }

  // The control at `spot` is drawn in the buttons' green (a row of 41 pixels across it is at least
  // partly green, around its dark text): the screen it belongs to is painted.
  testing::AssertionResult Painted(const std::string& window, Spot spot, const std::string& what) {
    const bool painted =
        WaitForPixels(window, [&](const e2e::Image& image, const e2e::WindowGeometry& area) {
          const int x =
              area.x + (spot.from == From::kCentre ? area.width / 2 : area.width) + spot.x;
          const e2e::WindowGeometry row{x - 20, area.y + spot.y, 41, 1};
          return image.CountNear(row, kButtons.colour, kButtons.tolerance) >= 12;
        });
    if (painted) return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << " was not painted";
  }

  testing::AssertionResult TrayShown(const std::string& window) {
    if (WaitForPixels(window, [](const e2e::Image& image, const e2e::WindowGeometry& area) {
          return image.CountNear(area, kTray.colour, kTray.tolerance) >= kTray.pixels;
        })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no message tray";
  }

  // After an action taken at `before`: signed in, the next GetVersion carries exactly the latest
  // access token the service issued, and the page shows the variants' update.
  void ExpectSignedIn(const std::string& window, const Mark& before, const std::string& screen) {
    ASSERT_TRUE(AuthenticationReached(kAuthenticated, before.signIns + 1));
    ASSERT_TRUE(Eventually(
        [&] { return Occurrences(run_->LogText(), kDisplayedUpdate) > before.updatesDisplayed; },
        "the signed-in screen did not show the update"));
    EXPECT_TRUE(Painted(window, kUpdateNowButton, "the update's screen"));
    Screenshot(window, screen, kButtons);
    const std::vector<ReceivedCall> calls = run_->Services().Update().Calls();
    ASSERT_GT(calls.size(), before.getVersions);
    const std::vector<std::string> tokens = run_->Services().Auth().IssuedAccessTokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(Authorizations(calls[before.getVersions]),
              std::vector<std::string>{"Bearer " + tokens.back()});
  }

  // The next GetVersion after `before` arrived and carried no token.
  void ExpectSignedOutCheck(const Mark& before) {
    ASSERT_TRUE(
        Eventually([&] { return run_->Services().Update().Calls().size() > before.getVersions; },
                   "no GetVersion followed"));
    EXPECT_EQ(Authorizations(run_->Services().Update().Calls()[before.getVersions]),
              std::vector<std::string>{});
  }

  std::string LoginConfigPath() const {
    return run_->Home() + "/Documents/Orvix/Vantorix/login.cfg";
  }

  // The login file's text: the encrypted token as 448 lower-case hexadecimal digits, then the name.
  static testing::AssertionResult IsLoginFile(const std::string& text, const std::string& name) {
    const std::string prefix = "login_refreshToken ";
    const std::string middle = "\nlogin_name ";
    const std::size_t digits = 448;
    const bool shaped =
        text.size() == prefix.size() + digits + middle.size() + name.size() &&
        text.compare(0, prefix.size(), prefix) == 0 &&
        text.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + digits &&
        text.compare(prefix.size() + digits, middle.size(), middle) == 0 &&
        text.compare(prefix.size() + digits + middle.size(), std::string::npos, name) == 0;
    if (!shaped) {
      return testing::AssertionFailure() << "login.cfg holds:\n" << text;
    }
    return testing::AssertionSuccess();
  }

  // Neither a password typed, nor an access token the service issued, nor a refresh token the
  // launcher sent, nor a one-time code is in the launcher's logs, its output, the events the
  // logging service received, or (in clear) the login file.
  void ExpectNoSecretsLeaked() {
    services::LocalAuthService& auth = run_->Services().Auth();
    std::vector<std::pair<std::string, std::string>> secrets;
    for (const std::string& password : typedPasswords_) {
      secrets.emplace_back("a password", password);
    }
    for (const std::string& token : auth.IssuedAccessTokens()) {
      secrets.emplace_back("an access token", token);
    }
    for (const std::string& token : auth.IssuedRefreshTokens()) {
      secrets.emplace_back("a refresh token", token);
    }
    std::string events;
    for (const auto& request : run_->Services().Logging().Requests()) {
      events += request.SerializeAsString();
    }
    std::vector<std::pair<std::string, std::string>> places = {
        {"the launcher's output", e2e::ReadText(run_->OutputDir() + "/launcher-output.txt")},
        {"the logging service's events", events},
        {"login.cfg", e2e::ReadText(LoginConfigPath())},
    };
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(run_->Root() + "/logs", error)) {
      if (entry.is_regular_file()) {
        places.emplace_back(entry.path().filename().string(), e2e::ReadText(entry.path()));
      }
    }
    for (const auto& [place, text] : places) {
      for (const auto& [what, secret] : secrets) {
        EXPECT_TRUE(text.find(secret) == std::string::npos) << what << " is in " << place;
      }
      for (const services::OtpDelivery& delivery : auth.Outbox()) {
        EXPECT_FALSE(HasNumber(text, delivery.code)) << "a one-time code is in " << place;
      }
    }
  }

  bool worldStarted_ = false;
  std::vector<std::string> typedPasswords_;
};

// A player's day: a password login shows the variants and stores the token; the next start signs
// in from the login file without a keystroke and stores the rotated token; logout returns to the
// login form, and the update check that follows carries no token.
TEST_F(SignInTest, PasswordLoginThenTheStoredTokenOnTheNextStartThenLogout) {
  ASSERT_NO_FATAL_FAILURE(StartSignInWorld());
  const std::string window = StartAtLoginForm();
  ASSERT_FALSE(window.empty());
  for (const ReceivedCall& call : run_->Services().Update().Calls()) {
    EXPECT_EQ(Authorizations(call), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(LoginConfigPath()));

  ASSERT_TRUE(TypeInto(window, kUserNameField, std::string(kPlayer.username)));
  ASSERT_TRUE(TypePassword(window, std::string(kPlayer.password)));
  Screenshot(window, "password-typed", kSettled);
  const Mark beforeLogin = Marked();
  ASSERT_TRUE(Click(window, kLoginButton));
  ASSERT_NO_FATAL_FAILURE(ExpectSignedIn(window, beforeLogin, "signed-in-by-password"));
  const std::vector<ReceivedCall> authCalls = run_->Services().Auth().Calls();
  EXPECT_EQ(CallsOf(authCalls, "SrpPreAuth"), 1u);
  EXPECT_EQ(CallsOf(authCalls, "SrpAuth"), 1u);
  const std::string firstLogin = e2e::ReadText(LoginConfigPath());
  EXPECT_TRUE(IsLoginFile(firstLogin, "player"));
  EXPECT_TRUE(fs::exists(fs::path(LoginConfigPath()).parent_path() / "login.key"));

  ASSERT_TRUE(Click(window, kCloseButton));
  ASSERT_TRUE(run_->WaitForNoLauncher(15s));

  // The second start: no form, no typing.
  const Mark beforeRestart = Marked();
  Launch(run_->InstalledLauncher());
  const std::string second = Window();
  ASSERT_FALSE(second.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectSignedIn(second, beforeRestart, "signed-in-from-login-file"));
  EXPECT_EQ(CountOf(kNoBuildVariants), beforeRestart.loginForms) << "the login form was shown";
  const std::vector<ReceivedCall> laterCalls = run_->Services().Auth().Calls();
  EXPECT_EQ(CallsOf(laterCalls, "SrpPreAuth"), 1u);
  ASSERT_EQ(CallsOf(laterCalls, "LoginWithRefreshToken"), 1u);
  const std::string rotated = e2e::ReadText(LoginConfigPath());
  EXPECT_NE(rotated, firstLogin);
  EXPECT_TRUE(IsLoginFile(rotated, "player"));

  // Logout from the title bar.
  const Mark beforeLogout = Marked();
  ASSERT_TRUE(Click(second, kLogoutButton));
  ASSERT_TRUE(LogSays("Changing AuthenticationStatus from 10 to 0."));
  ASSERT_TRUE(Eventually([&] { return CountOf(kNoBuildVariants) > beforeLogout.loginForms; },
                         "the login screen's status did not come back"));
  EXPECT_TRUE(Painted(second, kLoginButton, "the login form"));
  Screenshot(second, "logged-out", kButtons);
  ASSERT_NO_FATAL_FAILURE(ExpectSignedOutCheck(beforeLogout));
  EXPECT_EQ(e2e::ReadText(LoginConfigPath()), rotated);

  ASSERT_TRUE(Click(second, kCloseButton));
  EXPECT_TRUE(run_->WaitForNoLauncher(15s));
}

// A wrong password: the service's refusal shows in the tray, nothing is stored, and no update
// check carries a token.
TEST_F(SignInTest, WrongPasswordShowsTheFailureAndSignsNothingIn) {
  ASSERT_NO_FATAL_FAILURE(StartSignInWorld());
  const std::string window = StartAtLoginForm();
  ASSERT_FALSE(window.empty());

  ASSERT_TRUE(TypeInto(window, kUserNameField, std::string(kPlayer.username)));
  ASSERT_TRUE(TypePassword(window, "not the right password"));
  const Mark before = Marked();
  ASSERT_TRUE(PressEnter());  // in the password field
  ASSERT_TRUE(AuthenticationReached(kAuthFailed));
  ASSERT_TRUE(Eventually([&] { return CountOf(kNoBuildVariants) > before.loginForms; },
                         "the login screen's status did not come back"));
  EXPECT_TRUE(TrayShown(window));
  EXPECT_TRUE(Painted(window, kLoginButton, "the login form"));
  Screenshot(window, "wrong-password", kTray);
  EXPECT_TRUE(run_->LogHas("AuthResponse returned error: wrong user name or password"));

  ASSERT_NO_FATAL_FAILURE(ExpectSignedOutCheck(before));
  for (const ReceivedCall& call : run_->Services().Update().Calls()) {
    EXPECT_EQ(Authorizations(call), std::vector<std::string>{});
  }
  EXPECT_EQ(run_->Services().Auth().IssuedAccessTokens(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(LoginConfigPath()));
  EXPECT_EQ(AuthenticationChangesTo(kAuthenticated), 0u);
}

// The e-mail tab: the address (typed with capitals, sent in lower case) receives a code, which is
// typed into the first of the six fields (each digit moves on to the next); the player is signed
// in.
TEST_F(SignInTest, EmailOneTimePassword) {
  ASSERT_NO_FATAL_FAILURE(StartSignInWorld());
  const std::string window = StartAtLoginForm();
  ASSERT_FALSE(window.empty());

  ASSERT_TRUE(Click(window, kEmailTab));
  ASSERT_TRUE(Painted(window, kEmailTab, "the chosen e-mail tab"));
  Screenshot(window, "email-form", kSettled);
  ASSERT_TRUE(TypeInto(window, kEmailField, "Player@Example.ORG"));
  ASSERT_TRUE(Click(window, kSendCodeButton));
  const std::optional<std::string> code =
      run_->Services().Auth().WaitForOtp(std::string(kPlayer.email), 30s);
  ASSERT_TRUE(code) << "no code was sent to " << kPlayer.email;
  ASSERT_TRUE(AuthenticationReached(kEmailCodeSent));
  ASSERT_TRUE(Painted(window, kCodeLoginButton, "the code entry"));
  Screenshot(window, "code-sent", kSettled);

  ASSERT_TRUE(TypeInto(window, kFirstCodeField, *code));
  Screenshot(window, "code-typed", kSettled);
  const Mark before = Marked();
  ASSERT_TRUE(Click(window, kCodeLoginButton));
  ASSERT_NO_FATAL_FAILURE(ExpectSignedIn(window, before, "signed-in-by-email-code"));

  std::vector<proto::auth::LoginWithEmailOTPRequest> logins;
  for (const ReceivedCall& call : run_->Services().Auth().Calls()) {
    proto::auth::LoginWithEmailOTPRequest request;
    if (call.method == "/proto.auth.AuthService/LoginWithEmailOTP" &&
        request.ParseFromString(call.request)) {
      logins.push_back(request);
    }
  }
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].email(), kPlayer.email);
  EXPECT_EQ(logins[0].otp(), *code);
  EXPECT_EQ(CallsOf(run_->Services().Auth().Calls(), "SrpPreAuth"), 0u);
  // The token is stored after every login; only a password login names the player.
  EXPECT_TRUE(IsLoginFile(e2e::ReadText(LoginConfigPath()), ""));
}

// The authentication service's primary channel refuses the first call as unavailable: the login
// is repeated on the fallback channel and succeeds.
TEST_F(SignInTest, UnavailablePrimaryAuthServiceFallsBack) {
  ASSERT_NO_FATAL_FAILURE(StartSignInWorld());
  run_->Services().Auth().FailNextCalls("SrpPreAuth", grpc::StatusCode::UNAVAILABLE, 1);
  const std::string window = StartAtLoginForm();
  ASSERT_FALSE(window.empty());

  ASSERT_TRUE(TypeInto(window, kUserNameField, std::string(kPlayer.username)));
  ASSERT_TRUE(TypePassword(window, std::string(kPlayer.password)));
  const Mark before = Marked();
  ASSERT_TRUE(Click(window, kLoginButton));
  ASSERT_NO_FATAL_FAILURE(ExpectSignedIn(window, before, "signed-in-through-fallback"));
  EXPECT_TRUE(run_->LogHas("Switching to fallback"));
  EXPECT_EQ(CallsOf(run_->Services().Auth().Calls(), "SrpPreAuth"), 2u);
  EXPECT_TRUE(IsLoginFile(e2e::ReadText(LoginConfigPath()), "player"));
}

}  // namespace
