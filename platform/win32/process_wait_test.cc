// Waiting for processes and reading their exit codes.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// `commandLine` is taken by value because CreateProcessW wants a writable buffer, which a literal
// passed by the caller could not provide.
BOOL Start(std::u16string commandLine, PROCESS_INFORMATION* info) {
  STARTUPINFOW startup{};
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, info);
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The state letter of /proc/PID/stat; 0 when the process is gone (reaped).
char StateOf(pid_t pid) {
  // The command name in this line stands in parentheses and may itself hold blanks or ')', so the
  // last ')' marks its end and the state follows one blank later. In "77 (a) b) S" the last ')' is
  // at index 8 and the state 'S' at 10.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return 0;
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Blocks until the process has ended, without reaping it and without the layer.
void AwaitEnd(pid_t pid) {
  // A pidfd becomes readable when its process ends, and polling it does not reap. The end can thus
  // be seen without helping or disturbing the layer's own reaping.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  pollfd watch{fd, POLLIN, 0};
  // A timeout of -1 means no limit, so a negative result is an error such as an interruption by a
  // signal, and the poll is repeated.
  while (poll(&watch, 1, -1) < 0) {
  }
  close(fd);
}

// Programs that run until the test lets them go (a file appears), then exit with a given code.
class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script polls for the release file, which leaves the moment of its end to the test. Its
    // exit code 5 is the value the tests expect to read back.
    held_ = Script("held", "while [ ! -e \"" + release_ + "\" ]; do sleep 0.01; done\nexit 5\n");
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
    // The script is executed directly through its "#!" line, so it needs the execute permission.
    chmod(path.c_str(), 0755);
    return path;
  }

  HANDLE StartScript(const std::string& path, DWORD* pid = nullptr) {
    PROCESS_INFORMATION info{};
    // The quotes keep a path with blanks together as one argument, the program name. The returned
    // handle belongs to the caller, who has to close it.
    EXPECT_TRUE(Start(u"\"" + platform::PosixToDosPath(path) + u"\"", &info)) << GetLastError();
    if (pid != nullptr) *pid = info.dwProcessId;
    return info.hProcess;
  }

  // The file stays once written, so a held script started afterwards ends at once unless the file
  // is removed first.
  void Release() { dir_.Write("release", ""); }

  // Members are initialised in declaration order and `release_` is built from `dir_`, so `dir_`
  // has to come first.
  TempDir dir_{"orvix-wait"};
  std::string release_ = dir_.path() + "/release";
  std::string held_;
};

TEST_F(WaitTest, ARunningChildTimesOutThenSignalsWithItsCode) {
  DWORD pid = 0;
  HANDLE process = StartScript(held_, &pid);
  ASSERT_NE(process, nullptr);
  // 0 only looks, while 1 and 30 really block for a moment. None of them may change what
  // GetExitCodeProcess reports.
  for (DWORD milliseconds : {0u, 1u, 30u}) {
    EXPECT_EQ(WaitForSingleObject(process, milliseconds), WAIT_TIMEOUT) << milliseconds;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
  }
  Release();
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  // StateOf gives 0 only when no state can be read from /proc; a zombie would still show 'Z'. The
  // wait must therefore not return between the child's end and its reaping.
  EXPECT_EQ(StateOf(static_cast<pid_t>(pid)), 0) << "reaped before the wait ends";
  // Signalled for good, and the code is there at once.
  for (DWORD milliseconds : {0u, INFINITE}) {
    EXPECT_EQ(WaitForSingleObject(process, milliseconds), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 5u);
  }
  EXPECT_TRUE(CloseHandle(process));
}

TEST_F(WaitTest, ExitStatusesAndSignals) {
  // Plain exits cover both ends of the 8-bit status, 0 and 255. In the others the shell sends
  // itself ($$) a signal, and the code becomes 128 plus its number: SIGTERM, 15, gives 143 and
  // SIGKILL, 9, gives 137.
  struct Case {
    const char* body;
    DWORD code;
  } cases[] = {
      {"exit 0\n", 0},
      {"exit 1\n", 1},
      {"exit 255\n", 255},
      {"kill -TERM $$\n", 128 + SIGTERM},
      {"kill -KILL $$\n", 128 + SIGKILL},
      {"kill -USR1 $$\n", 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HANDLE process = StartScript(Script("exits", c.body));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    // Starting from STILL_ACTIVE, a call that returned TRUE without storing a code would fail the
    // comparison.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(CloseHandle(process));
  }

  // Terminated by the layer: SIGKILL.
  HANDLE process = StartScript(held_);
  ASSERT_NE(process, nullptr);
  // The exit code 1 asked for here is not what comes back: the child dies from SIGKILL, so 137 is
  // read below.
  EXPECT_TRUE(TerminateProcess(process, 1));
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 128u + SIGKILL);
  EXPECT_TRUE(CloseHandle(process));
}

TEST_F(WaitTest, HandlesThatCannotBeWaitedFor) {
  HANDLE closed = StartScript(Script("quick", "exit 0\n"));
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Several handles are opened after `closed` was closed, and its old value must still be refused
  // below. So none of them may be given that value again.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // These handles refer to the test's own process, which is certain to be running: a permitted
  // wait of 0 times out and a permitted query gives STILL_ACTIVE.
  HANDLE queryOnly = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  HANDLE synchronizeOnly = OpenProcess(SYNCHRONIZE_PROCESS, FALSE, GetCurrentProcessId());
  HANDLE terminateOnly = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
  ASSERT_NE(queryOnly, nullptr);
  ASSERT_NE(synchronizeOnly, nullptr);
  ASSERT_NE(terminateOnly, nullptr);
  // Waiting and reading the code are checked separately, as they need different rights: a query
  // right does not permit a wait, and a synchronize right does not permit reading the code.
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD waitError;  // 0: the wait is allowed (and times out)
    DWORD codeError;  // 0: the code can be read
  } cases[] = {
      {"closed", closed, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {"null", nullptr, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {"never issued", reinterpret_cast<HANDLE>(0x7FFFFFF0), ERROR_INVALID_HANDLE,
       ERROR_INVALID_HANDLE},
      {"snapshot", snapshot, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {"query right only", queryOnly, ERROR_ACCESS_DENIED, 0},
      {"synchronize right only", synchronizeOnly, 0, ERROR_ACCESS_DENIED},
      {"terminate right only", terminateOnly, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    if (c.waitError != 0) {
      // A refused wait has to fail at once even with INFINITE. The permitted one below uses 0,
      // because waiting for ever for its own end would hang the test.
      EXPECT_EQ(WaitForSingleObject(c.handle, INFINITE), WAIT_FAILED);
      EXPECT_EQ(GetLastError(), c.waitError);
    } else {
      EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_TIMEOUT);
    }
    // A recognisable start value shows that a failed call leaves the caller's variable untouched.
    DWORD code = 0xDEADBEEF;
    SetLastError(0);
    if (c.codeError != 0) {
      EXPECT_FALSE(GetExitCodeProcess(c.handle, &code));
      EXPECT_EQ(GetLastError(), c.codeError);
      EXPECT_EQ(code, 0xDEADBEEF);
    } else {
      EXPECT_TRUE(GetExitCodeProcess(c.handle, &code));
      EXPECT_EQ(code, STILL_ACTIVE);
    }
  }
  SetLastError(0);
  // The handle has the query right, so the null pointer is the only reason left for the failure.
  EXPECT_FALSE(GetExitCodeProcess(queryOnly, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE handle : {snapshot, queryOnly, synchronizeOnly, terminateOnly}) CloseHandle(handle);
}

// Nobody waits, or the handle is gone before the end: the child is still reaped, and its
// descriptor released.
TEST_F(WaitTest, ChildrenNobodyWaitsForLeaveNoZombie) {
  enum class Handle { kClosedBeforeTheEnd, kClosedAfterTheEnd, kKept };
  for (Handle kind : {Handle::kClosedBeforeTheEnd, Handle::kClosedAfterTheEnd, Handle::kKept}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The release file of the previous round has to go, or the next held script would end before
    // the test is ready.
    std::remove(release_.c_str());
    std::size_t descriptors = OpenDescriptors();
    DWORD pid = 0;
    HANDLE process = StartScript(held_, &pid);
    ASSERT_NE(process, nullptr);
    if (kind == Handle::kClosedBeforeTheEnd) {
      EXPECT_TRUE(CloseHandle(process));
    }
    Release();
    // WaitForSingleObject is avoided here on purpose, so that nothing but the layer's own reaping
    // can remove the zombie.
    AwaitEnd(static_cast<pid_t>(pid));
    // Reaping happens on another thread shortly after the end, so the state is polled. Both a
    // vanished process (0) and any state other than 'Z' satisfy the condition.
    EXPECT_TRUE(test_support::Eventually([&] { return StateOf(static_cast<pid_t>(pid)) != 'Z'; }))
        << "process " << pid << " stays a zombie";
    if (kind == Handle::kKept) {
      DWORD code = 0;
      EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(GetExitCodeProcess(process, &code));
      EXPECT_EQ(code, 5u);
    }
    if (kind != Handle::kClosedBeforeTheEnd) {
      EXPECT_TRUE(CloseHandle(process));
    }
    // In each of the three cases the handle has been closed by now, so the count has to be back
    // where it was before the start.
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// The code belongs to the child, not to a handle: a second handle, opened by id, still has it
// after the first was closed, and every waiter wakes.
TEST_F(WaitTest, EveryHandleOfAChildSharesItsEnd) {
  DWORD pid = 0;
  HANDLE first = StartScript(held_, &pid);
  ASSERT_NE(first, nullptr);
  // Opened by id while the child is still held. This handle has the full query right and the next
  // one the limited right; either is enough to read the exit code.
  HANDLE second = OpenProcess(SYNCHRONIZE_PROCESS | PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(second, nullptr) << GetLastError();
  HANDLE third = OpenProcess(SYNCHRONIZE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(third, nullptr) << GetLastError();
  EXPECT_TRUE(CloseHandle(first));

  // The thread writes this variable and the test reads it only after join, so no further
  // synchronisation is needed. WAIT_FAILED as start value exposes a wait that never stored a
  // result.
  DWORD otherWait = WAIT_FAILED;
  std::thread waiter([&] { otherWait = WaitForSingleObject(third, INFINITE); });
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  Release();
  EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
  waiter.join();
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
  for (HANDLE handle : {second, third}) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(CloseHandle(handle));
  }
  // Reaped: the id names no process any more.
  SetLastError(0);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE_PROCESS, FALSE, pid), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A process the layer did not start: its end can be waited for, its code cannot be known.
TEST_F(WaitTest, AProcessThatIsNotOurChild) {
  // Started with posix_spawn, the script is this process's child for the kernel, but the layer has
  // no record of it and does not reap it.
  std::vector<char*> argv{const_cast<char*>(held_.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, held_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  HANDLE process = OpenProcess(SYNCHRONIZE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  ASSERT_NE(process, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  for (DWORD milliseconds : {0u, 20u}) {
    EXPECT_EQ(WaitForSingleObject(process, milliseconds), WAIT_TIMEOUT) << milliseconds;
  }
  Release();
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  // Ended but not reaped, then reaped: the code stays unknown to the layer.
  for (bool reaped : {false, true}) {
    if (reaped) {
      ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    }
    code = 0xDEADBEEF;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(process, &code)) << reaped;
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(code, 0xDEADBEEF);
  }
  EXPECT_TRUE(CloseHandle(process));
}

}  // namespace
