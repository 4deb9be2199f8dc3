// The page's side of the window: the script class's methods as the page calls them, their text
// arguments, the methods that start the shell, and the answers to the engine's data requests.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/engine_internal.h"
#include "updater/window_test_support.h"

namespace {

using namespace window_test;
using Strings = std::vector<std::string>;

// Takes the next command from the queue, as the worker would.
bool TakeCommand(UpdaterWindow& w, UpdaterCommand* command) {
  return Access::Commands(w).try_dequeue(*command);
}

TEST_F(UpdaterWindowTest, PageMethodsQueueTheirCommands) {
  struct Case {
    const char* method;
    const char* arguments;  // JSON, as the page passes them
    std::int32_t code;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"checkForUpdate", "[]", COMMAND_CHECK_FOR_UPDATE, "", ""},
      {"updateNow", "[]", COMMAND_UPDATE_NOW, "", ""},
      {"playNow", "[]", COMMAND_PLAY_NOW, "", ""},
      {"deleteCache", "[]", COMMAND_DELETE_CACHE, "", ""},
      {"setBuildVariantName", R"js(["Vantorix (beta)"])js", COMMAND_SET_BUILD_VARIANT_NAME,
       "Vantorix (beta)", ""},
      {"setBuildVariantName", R"([""])", COMMAND_SET_BUILD_VARIANT_NAME, "", ""},
      {"loginByUsername", "[42, true]", COMMAND_LOGIN_BY_USERNAME, "42", "true"},
      {"loginByEmail", R"(["ana@example.org"])", COMMAND_LOGIN_BY_EMAIL, "ana@example.org", ""},
      {"loginByMobile", R"(["+15550100"])", COMMAND_LOGIN_BY_MOBILE, "+15550100", ""},
      {"confirmEmailOtp", R"(["ana@example.org", "123456"])", COMMAND_CONFIRM_EMAIL_OTP,
       "ana@example.org", "123456"},
      {"confirmMobileOtp", R"([null, 2.5])", COMMAND_CONFIRM_MOBILE_OTP, "null", "2.5"},
      {"logout", "[]", COMMAND_LOGOUT, "", ""},
      {"reload", "[]", COMMAND_RELOAD, "", ""},
  };
  UpdaterWindow& w = W();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.arguments);
    ASSERT_TRUE(platform::ui::InvokePageMethod(hwnd_, "UpdaterWindow", c.method, c.arguments));
    EXPECT_TRUE(Pump().empty());
    UpdaterCommand command;
    ASSERT_TRUE(TakeCommand(w, &command));
    EXPECT_EQ(command.code, c.code);
    EXPECT_EQ(command.firstArgument, c.first);
    EXPECT_EQ(command.secondArgument, c.second);
    EXPECT_FALSE(TakeCommand(w, &command));
  }
  // The reload loaded the page file beside the executable, whether or not it is there.
  EXPECT_EQ(platform::ui::LoadedUrls(hwnd_).back(), "home://../updater/main.htm");
}

TEST_F(UpdaterWindowTest, TextArgumentsArriveAsUtf8) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"\xD83D\xDE00x", "\xF0\x9F\x98\x80x"},  // a surrogate pair is one character
      {u"ab\xD83D", "ab"},                      // a high surrogate at the end ends the text
      {u"a\xD83Dz", "a\xEF\xBF\xBDz"},          // an unpaired one inside is replaced
      {u"\xDC00", "\xED\xB0\x80"},
      {u"d\u00EDa \u20AC", "d\xC3\xAD\x61 \xE2\x82\xAC"},
  };
  UpdaterWindow& w = W();
  for (const auto& [text, utf8] : cases) {
    ScriptValue value;
    SetText(value, text);
    w.setBuildVariantName(value.value);
    UpdaterCommand command;
    ASSERT_TRUE(TakeCommand(w, &command));
    EXPECT_EQ(command.firstArgument, utf8);
  }
}

TEST_F(UpdaterWindowTest, ScriptMethodFailuresBecomeErrorStrings) {
  ScriptValue result;
  EXPECT_EQ(Access::RunScriptMethod(&result.value, [] { throw std::runtime_error("disk full"); }),
            TRUE);
  UINT type = 0;
  UINT units = 0;
  ValueType(&result.value, &type, &units);
  EXPECT_EQ(type, T_STRING);
  EXPECT_EQ(units, UT_STRING_ERROR);
  EXPECT_EQ(platform::ui::ValueToJavaScript(result.value), "\"disk full\"");

  ScriptValue untouched;
  EXPECT_EQ(Access::RunScriptMethod(&untouched.value, [] {}), TRUE);
  EXPECT_EQ(untouched.value.t, T_UNDEFINED);

  // Only runtime errors are turned into results.
  EXPECT_THROW(Access::RunScriptMethod(&untouched.value, [] { throw std::logic_error("bug"); }),
               std::logic_error);
}

TEST_F(UpdaterWindowTest, PassportListsTheSixteenMethods) {
  const som_passport_t* passport = UpdaterWindow::GetScriptPassport();
  ASSERT_NE(passport, nullptr);
  EXPECT_EQ(passport, UpdaterWindow::GetScriptPassport());
  EXPECT_STREQ(SciterAtomNameCB(passport->name), "UpdaterWindow");
  std::vector<std::pair<std::string, std::size_t>> methods;
  for (std::size_t i = 0; i < passport->n_methods; ++i) {
    methods.emplace_back(SciterAtomNameCB(passport->methods[i].name), passport->methods[i].params);
  }
  EXPECT_EQ(methods, (std::vector<std::pair<std::string, std::size_t>>{
                         {"checkForUpdate", 0},
                         {"updateNow", 0},
                         {"playNow", 0},
                         {"deleteCache", 0},
                         {"setBuildVariantName", 1},
                         {"loginByUsername", 2},
                         {"loginByEmail", 1},
                         {"loginByMobile", 1},
                         {"confirmEmailOtp", 2},
                         {"confirmMobileOtp", 2},
                         {"logout", 0},
                         {"reload", 0},
                         {"openInExplorer", 1},
                         {"promptRestart", 0},
                         {"promptCleanUpStorage", 0},
                         {"promptUninstallApps", 0},
                     }));
}

// The shell's file manager is started through xdg-open: a stand-in on PATH records what it was
// asked to open, one line per start.
class ShellMethodTest : public UpdaterWindowTest {
 protected:
  void InstallOpener() {
    const std::string opener = bin_.Write(
        "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + bin_.path() + "/opened'\n");
    chmod(opener.c_str(), 0755);
  }

  Strings Opened(std::size_t count) {
    Strings lines;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      lines.clear();
      std::ifstream in(bin_.path() + "/opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  test_support::TempDir bin_{"orvix-bin"};
  test_support::ScopedEnv path_{"PATH", bin_.path()};
};

TEST_F(ShellMethodTest, ShellMethodsStartTheFileManager) {
  InstallOpener();
  UpdaterWindow& w = W();
  ScriptValue file;
  SetText(file, u"Z:" + platform::Utf8ToUtf16(Home()) + u"\\data\\Orvix\\logs\\update.log");
  w.openInExplorer(file.value);
  // The longest path that fits the command line.
  ScriptValue longest;
  SetText(longest, u"Z:\\" + std::u16string(231, u'a'));
  w.openInExplorer(longest.value);
  w.promptCleanUpStorage();
  w.promptUninstallApps();
  w.promptRestart();  // asks on standard error in the headless engine and takes no for an answer

  EXPECT_EQ(Opened(4), (Strings{"/", Home() + "/data/Orvix/logs", "ms-settings:appsfeatures",
                                "ms-settings:storagesense"}));
  EXPECT_EQ(CountOf(log_.Text(), "ERROR: "), 0u) << log_.Text();
  UpdaterCommand command;
  EXPECT_FALSE(TakeCommand(w, &command));
  EXPECT_TRUE(Pump().empty());
}

TEST_F(ShellMethodTest, ExplorerFailuresAreLoggedOnly) {
  UpdaterWindow& w = W();  // no opener on PATH
  ScriptValue file;
  SetText(file, u"Z:\\games\\pack.wz");
  w.openInExplorer(file.value);
  // One character more than fits: not started cut short.
  ScriptValue tooLong;
  SetText(tooLong, u"Z:\\" + std::u16string(232, u'a'));
  w.openInExplorer(tooLong.value);
  w.promptCleanUpStorage();
  w.promptUninstallApps();

  const std::string log = log_.Text();
  EXPECT_EQ(CountOf(log, "ERROR: "), 2u) << log;
  EXPECT_EQ(CountOf(log,
                    "ERROR: Failed to open explorer for file Z:\\games\\pack.wz, "
                    "CreateProcessW returned 2 / "),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, "ERROR: Failed to open explorer for file Z:\\" + std::string(232, 'a') +
                             ", swprintf returned 122 / "),
            1u)
      << log;
  UpdaterCommand command;
  EXPECT_FALSE(TakeCommand(w, &command));
  EXPECT_TRUE(Pump().empty());
}

// Whatever the path holds, it reaches the file manager as one argument: quotes, backslashes
// before a quote or at the end, and text that looks like further arguments.
TEST_F(ShellMethodTest, ExplorerPathIsOneArgument) {
  InstallOpener();
  UpdaterWindow& w = W();
  const std::u16string home = u"Z:" + platform::Utf8ToUtf16(Home());

  // A NUL would cut the command line short, naming another file: nothing is started.
  ScriptValue withNul;
  SetText(withNul, home + std::u16string(u"\\a\0b\\file", 9));
  w.openInExplorer(withNul.value);
  const std::string log = log_.Text();
  EXPECT_EQ(CountOf(log, "ERROR: "), 1u) << log;
  EXPECT_EQ(CountOf(log, "CreateProcessW returned 87 / "), 1u) << log;

  struct Case {
    std::u16string path;
    std::string opened;  // the folder the file manager is asked to open
  };
  const Case cases[] = {
      {home + u"\\with \"quotes\" inside\\file", Home() + "/with \"quotes\" inside"},
      {home + u"\\ends in a slash\\", Home() + "/ends in a slash"},
      {home + u"\\a\\\\\"b\\c", Home() + "/a/\"b"},
      {home + u"\\x\" /select,\"Z:\\other\\y", Home() + "/x\" /select,\"Z:/other"},
  };
  Strings expected;
  for (const Case& c : cases) {
    ScriptValue path;
    SetText(path, c.path);
    w.openInExplorer(path.value);
    expected.push_back(c.opened);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Opened(expected.size()), expected);
  EXPECT_EQ(CountOf(log_.Text(), "ERROR: "), 1u) << log_.Text();
}

TEST_F(UpdaterWindowTest, DataRequestsOfThePage) {
  LPCBYTE data = nullptr;
  UINT length = 0;
  ASSERT_TRUE(GetUiArchiveItem(u"main.htm", &data, &length));
  const std::string page(reinterpret_cast<const char*>(data), length);

  struct Case {
    const char* uri;
    UINT answer;
    bool answered;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"this://app/main.htm", LOAD_OK, true, page},
      {"this://app//main.htm", LOAD_OK, true, page},
      {"this://app/MAIN.HTM", LOAD_OK, true, page},
      {"this://app/missing.htm", LOAD_DISCARD, false, ""},
      {"this://app/", LOAD_DISCARD, false, ""},
      {"res:main.htm", LOAD_DISCARD, false, ""},
      {"res://main.htm", LOAD_DISCARD, false, ""},
      {"home://../updater/main.htm", LOAD_OK, false, ""},
      {"https://orvix.games/", LOAD_OK, false, ""},
  };
  auto window = platform::ui::detail::FindWindow(hwnd_);
  ASSERT_NE(window, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string delivered;
    bool answered = false;
    EXPECT_EQ(platform::ui::detail::RequestLoadData(*window, c.uri, &delivered, &answered),
              c.answer);
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(delivered, c.data);
  }
}

}  // namespace
