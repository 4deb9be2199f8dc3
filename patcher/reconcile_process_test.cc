/*
 * Checks with a real process that a running crash handler is killed when its executable has to be
 * deleted, and left alone otherwise. Each case builds a fresh tree holding one file, starts a
 * sleeping child under the handler's name, reconciles the tree, and then looks at both the child
 * and the file. The child has to be running before the reconciliation, and its end is learned
 * through waitpid.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patcher/reconcile.h"
#include "shell/content_hash.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::TestPath;

std::uint64_t HashOf(std::string_view bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// A sleeping process that the process list shows as "crashpad_handler.exe".
class CrashHandlerProcess {
 public:
  CrashHandlerProcess() {
    char name[] = "crashpad_handler.exe";
    char seconds[] = "60";
    char* argv[] = {name, seconds, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output. Inherited, it could keep a pipe that reads the
    // test's output open while the child sleeps.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, "/bin/sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Right after exec the process list may not show the new arguments yet.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    // Waits at most 500 times 10 ms, about 5 s, and is skipped when the start failed.
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      std::string shown;
      // Arguments in this file end with a zero byte, so this reads just the first one, the name.
      std::getline(std::ifstream(cmdline), shown, '\0');
      if (shown == name) break;
      usleep(10000);
    }
  }
  ~CrashHandlerProcess() {
    // A reaped process ID may belong to another process by now, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CrashHandlerProcess(const CrashHandlerProcess&) = delete;
  CrashHandlerProcess& operator=(const CrashHandlerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // True when the process has been ended with SIGKILL (it is reaped then).
  bool WasKilled() {
    int status = 0;
    // WNOHANG gives 0 while the child still runs, which counts as not killed.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

enum class Listed { No, SameContent, OtherContent };

TEST(ReconcileCrashHandler, RunningHandlerIsEndedBeforeItsFileIsDeleted) {
  struct Case {
    std::string file;
    Listed listed;
    bool killed;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"bin/crashpad_handler.exe", Listed::No, true, false},
      {"bin/crashpad_handler.exe", Listed::OtherContent, true, false},
      {"bin/crashpad_handler.exe", Listed::SameContent, false, true},
      {"vantorix/tools/Crashpad_Handler.EXE", Listed::No, true, false},
      {"bin/my_crashpad_handler.exe", Listed::No, false, false},
      // Too long for a key: still recognised by its name.
      {"bin/" + std::string(150, 'd') + "/crashpad_handler.exe", Listed::No, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir temp;
    const std::string root = temp.path() + "/Orvix";
    const fs::path file = root + "/" + c.file;
    fs::create_directories(file.parent_path());
    // Both folders are walked in each case, whichever of them holds the file.
    fs::create_directories(root + "/vantorix");
    std::ofstream(file) << "handler";
    TopLevelFileMap map;
    if (c.listed != Listed::No) {
      // The file always contains "handler", so the hash of "newer" makes it outdated.
      ASSERT_TRUE(AddTopLevelFile(map, c.file,
                                  HashOf(c.listed == Listed::SameContent ? "handler" : "newer")));
    }

    CrashHandlerProcess process;
    ASSERT_TRUE(process.started());
    UpdateFailure failure;
    ASSERT_TRUE(RemoveUnreferencedTopLevelFiles(failure, TestPath(root),
                                                TestPath(root + "/bin/orvix.exe"), map));
    EXPECT_EQ(process.WasKilled(), c.killed);
    EXPECT_EQ(fs::exists(file), c.kept);
  }
}

}  // namespace
