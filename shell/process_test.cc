/*
 * Checks the process utilities against real child processes. Spawn starts a program under a chosen
 * argv[0], which is the name the process list shows, and records the child in the fixture. A test
 * then calls KillProcessesByName and reads from the wait status who was ended, while TearDown
 * kills and reaps the rest. To show that the caller spares itself, one test starts this executable
 * again under its own name.
 */
#include "shell/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win32/text.h"

extern char** environ;

namespace {

// Set in the copy of this test executable that checks it does not terminate itself.
constexpr char kSelfNameVariable[] = "ORVIX_TEST_KILL_SELF_NAME";

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `children_` holds the children that Reap has not collected yet, so a test that stops at a failed
// assertion leaves no process behind.
class ProcessKill : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts `program` with the given argv (argv[0] is the name the process list shows).
  pid_t Spawn(const char* program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment = {}) {
    // posix_spawn takes non-const pointers but does not change the strings. They are borrowed from
    // `arguments`, which outlives the call.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const std::string& e : extraEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output away, so the report of a restarted test executable does
    // not mix with this one's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int result = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(result, 0) << program;
    // A failed start is not recorded, because kill with -1 in TearDown would signal every process
    // this user may signal.
    if (result != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // A harmless program under any name; the 60 seconds outlast the test.
  pid_t SpawnSleep(const std::string& name) { return Spawn("/bin/sleep", {name, "60"}); }

  // Waits for the child and returns its wait status.
  int Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Once reaped, the number may be given to another process, so TearDown must no longer signal
    // it.
    std::erase(children_, pid);
    return status;
  }

  // With WNOHANG waitpid returns 0 while the child runs, and its pid once it has ended.
  bool StillRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  // The pid in the name keeps test runs at the same time from ending each other's children.
  std::string Unique(const char* prefix, const char* suffix) {
    return prefix + std::to_string(getpid()) + suffix;
  }

  std::vector<pid_t> children_;
};

// Two names match apart from case, one of them behind a folder; the other two only contain the
// searched name, with an extra character in front or an extra suffix.
TEST_F(ProcessKill, TerminatesEveryProcessOfTheNameWhateverItsCase) {
  pid_t upper = SpawnSleep(Unique("ORVIX-test-", ".EXE"));
  pid_t mixed = SpawnSleep("/some/folder/" + Unique("Orvix-Test-", ".exe"));
  pid_t longer = SpawnSleep(Unique("xorvix-test-", ".exe"));
  pid_t suffixed = SpawnSleep(Unique("orvix-test-", ".exe.old"));
  ASSERT_GT(upper, 0);
  ASSERT_GT(mixed, 0);
  ASSERT_GT(longer, 0);
  ASSERT_GT(suffixed, 0);

  ErrorInfo error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(KillProcessesByName(Wide(Unique("orvix-test-", ".exe")).c_str(), &error));
  double seconds = SecondsSince(start);
  EXPECT_EQ(error.method, nullptr);
  // A little under the full second, to leave room for the clock.
  EXPECT_GE(seconds, 0.9) << "waits a second after terminating";

  for (pid_t pid : {upper, mixed}) {
    int status = Reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << pid;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
  // A name that only contains the searched one is left alone.
  EXPECT_TRUE(StillRunning(longer));
  EXPECT_TRUE(StillRunning(suffixed));
}

TEST_F(ProcessKill, WithoutAMatchReturnsAtOnce) {
  pid_t other = SpawnSleep(Unique("orvix-other-", ".exe"));
  ASSERT_GT(other, 0);
  ErrorInfo error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(KillProcessesByName(Wide(Unique("orvix-none-", ".exe")).c_str(), &error));
  EXPECT_LT(SecondsSince(start), 0.9) << "nothing was terminated, so nothing to wait for";
  EXPECT_EQ(error.method, nullptr);
  EXPECT_TRUE(StillRunning(other));
}

TEST_F(ProcessKill, NeverTerminatesTheCallingProcess) {
  // The test runs in two roles: with the variable set this is the copy, which searches for its own
  // name and must live to return.
  if (const char* selfName = getenv(kSelfNameVariable)) {
    // The copy started below under a name of its own, with "-UNINSTALL" on its command line.
    EXPECT_TRUE(HasUninstallSwitch());
    ErrorInfo error;
    EXPECT_TRUE(KillProcessesByName(Wide(selfName).c_str(), &error));
    return;
  }

  EXPECT_FALSE(HasUninstallSwitch());
  std::string name = Unique("orvix-self-", ".exe");
  // Starts this same executable again; the filter limits it to this test, and the switch is there
  // for the copy's first check.
  pid_t self = Spawn("/proc/self/exe",
                     {name, "--gtest_filter=ProcessKill.NeverTerminatesTheCallingProcess",
                      "-UNINSTALL"},
                     {std::string(kSelfNameVariable) + "=" + name});
  ASSERT_GT(self, 0);
  int status = Reap(self);
  // A copy that ended itself would show up here as ended by a signal instead of a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "the copy was terminated by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the copy";
}

// The first item is the program name and never counts, so "-uninstall orvix.exe" is false. Quotes
// make "-uninstall x" one argument, which is not the switch.
TEST(UninstallSwitch, OnlyAWholeArgumentAfterTheProgramName) {
  struct Case {
    const char16_t* commandLine;
    bool expected;
  };
  const Case cases[] = {
      {u"orvix.exe -uninstall", true},
      {u"orvix.exe -UNINSTALL", true},
      {u"\"Z:\\Program Files\\orvix.exe\" -Uninstall", true},
      {u"orvix.exe first \"-uninstall\"", true},
      {u"orvix.exe a b -uninstall c", true},
      {u"orvix.exe", false},
      {u"-uninstall", false},
      {u"-uninstall orvix.exe", false},
      {u"orvix.exe x-uninstall", false},
      {u"orvix.exe -uninstallx", false},
      {u"orvix.exe \"-uninstall x\"", false},
      {u"orvix.exe /uninstall", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasUninstallSwitchIn(c.commandLine), c.expected)
        << platform::Utf16ToUtf8Lossy(c.commandLine);
  }
}

}  // namespace
