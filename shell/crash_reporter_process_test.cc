// The crash handler's start for an installation: its texts, the database folders below Documents
// and the replacement of a running handler. It ends every "crashpad_handler.exe" on the machine.

#include "shell/crash_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/crash/crashpad.h"
#include "platform/win32/text.h"
#include "shell/nt_path.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

// A failed conversion marks the test as failed but does not stop it, and the root is still
// returned.
NtPath RootAt(const std::string& posix) {
  NtPath root;
  ErrorInfo error;
  std::u16string dos = platform::PosixToDosPath(posix);
  EXPECT_TRUE(root.AssignDosPath(dos.c_str(), &error));
  return root;
}

// The process's arguments, or nothing once it has ended (gone or a zombie).
std::vector<std::string> Arguments(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string state;
  if (!std::getline(stat, state)) return {};
  // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one that ends it. In "12 (a) b) Z 1" the state letter is two characters after that one.
  std::size_t close = state.rfind(')');
  // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
  // that the process still runs.
  if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') return {};
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

// Polls for about ten seconds at most (2000 times 5 ms); the last look decides the result.
bool WaitUntilEnded(int pid) {
  for (int i = 0; i < 2000 && !Arguments(pid).empty(); ++i) std::this_thread::sleep_for(5ms);
  return Arguments(pid).empty();
}

// Gives each test its own home and installation root in a temporary folder, with the environment
// pointing there. The handler is not installed by default: a test that needs it calls
// InstallHandler().
class CrashReporterStart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_.path() + "/home");
    std::filesystem::create_directories(dir_.path() + "/root");
  }
  std::string Documents() const { return dir_.path() + "/home/Documents"; }
  void InstallHandler() {
    std::filesystem::create_directories(dir_.path() + "/root/bin");
    std::filesystem::copy_file(ORVIX_CRASH_HANDLER,
                               dir_.path() + "/root/bin/crashpad_handler.exe");
  }

  // Must stay the first member, because the initialisers below use its path and members are
  // initialised in order of declaration.
  TempDir dir_{"orvix-crash-start"};
  ScopedEnv home_{"HOME", dir_.path() + "/home"};
  ScopedEnv documents_{"XDG_DOCUMENTS_DIR", std::nullopt};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/home/.config"};
  // Directs reports to the local machine; the second test finds this host again in the handler's
  // --url argument.
  ScopedEnv host_{"ORVIX_CRASH_REPORT_HOST", "127.0.0.1:9"};
};

TEST_F(CrashReporterStart, WithoutAHandlerItSaysSoAndStillPreparesTheDatabase) {
  // The root has no "bin" folder, so everything before the launch succeeds and only the launch
  // fails.
  NtPath root = RootAt(dir_.path() + "/root");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(StartCrashReporter(root));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Crashpad handler failed to start. Crash reporting disabled.\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Documents\Orvix\Vantorix by the start, "crash" and its contents by the database.
  const std::string database = Documents() + "/Orvix/Vantorix/crash";
  // The empty name stands for the database folder itself.
  for (const char* folder : {"", "/new", "/pending", "/completed"}) {
    EXPECT_TRUE(std::filesystem::is_directory(database + folder)) << folder;
  }
  std::ifstream settings(database + "/settings.json");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  // Uploads are switched on before the launch, so the setting is on disk even though the start
  // failed.
  EXPECT_EQ(text, "{\"uploads_enabled\":true}\n");
}

TEST_F(CrashReporterStart, ASecondStartEndsTheFirstHandler) {
  InstallHandler();
  // The root as the temporary folder gives it, with its separator at the end.
  NtPath root = RootAt(dir_.path() + "/root/");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartCrashReporter(root));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Crashpad handler started successfully.\n");
  const int first = platform::CrashHandlerProcessId();
  ASSERT_GT(first, 0);
  std::vector<std::string> arguments = Arguments(first);
  // Stops the test here if there are fewer than three arguments, since the lines below index them.
  ASSERT_GE(arguments.size(), 3u);
  EXPECT_EQ(arguments[0], dir_.path() + "/root/bin/crashpad_handler.exe");
  EXPECT_EQ(arguments[1], "--database=" + Documents() + "/Orvix/Vantorix/crash");
  EXPECT_EQ(arguments[2], "--url=https://127.0.0.1:9/crashreports");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartCrashReporter(root));
  // Called to end the capture; the text was already checked for the first start.
  testing::internal::GetCapturedStdout();
  const int second = platform::CrashHandlerProcessId();
  EXPECT_NE(second, first);
  // No waiting is needed: the first handler must be gone by the time the second start returns.
  EXPECT_TRUE(Arguments(first).empty());
  EXPECT_FALSE(Arguments(second).empty());

  // Without the program the start fails, and the running handler was ended all the same.
  std::filesystem::remove(dir_.path() + "/root/bin/crashpad_handler.exe");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(StartCrashReporter(root));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Crashpad handler failed to start. Crash reporting disabled.\n");
  // Ending old handlers comes before the launch, so the second one goes although nothing replaces
  // it.
  EXPECT_TRUE(WaitUntilEnded(second));
}

}  // namespace
