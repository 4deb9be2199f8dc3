// The end-to-end harness's own bookkeeping of the launchers of a run.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/e2e/launcher_run.h"

namespace {

namespace fs = std::filesystem;
using e2e::LauncherRun;
using namespace std::chrono_literals;

// A program forked by a launcher shows the launcher's command line until it runs its own: the
// sanitizers' symbolizer, which ends by SIGABRT when its launcher is killed, is not a launcher.
TEST(LauncherRunTest, AForkedChildThatRunsAnotherProgramIsNotCountedAsALauncher) {
  LauncherRun run(std::string(ORVIX_E2E_OUTPUT_DIR) + "/LauncherRunTest");
  std::string error;
  ASSERT_TRUE(run.Start(services::NginxOptions{}, &error)) << error;
  const std::string launcher = run.Dir() + "/orvix.exe";
  fs::copy_file(ORVIX_FORKING_PROGRAM, launcher);
  run.AddEnvironment("ORVIX_FORK_DELAY_MS=1000");
  const pid_t started = run.StartLauncher(launcher, ":0");
  ASSERT_GT(started, 0);

  // The child is taken for a launcher while it carries the command line.
  pid_t child = 0;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        for (const pid_t pid : run.LauncherPids()) {
          if (pid != started) child = pid;
        }
        return child != 0;
      },
      10s));

  // Once it runs the shell it is not: no launcher is left, and its end by SIGABRT is not one.
  EXPECT_TRUE(run.WaitForNoLauncher(20s)) << run.Exits();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const char state = LauncherRun::ProcessState(child);
        return state == 'Z' || state == '?';
      },
      20s));
  EXPECT_EQ(run.Exits(), "launcher " + std::to_string(started) + " exited with 0\n");
}

}  // namespace
