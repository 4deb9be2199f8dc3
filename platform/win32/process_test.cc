/*
 * Checks process snapshots, OpenProcess and TerminateProcess against real child processes. The
 * children are started with posix_spawn or fork instead of through the layer, so each test has to
 * reap its own with waitpid. Helpers give a child a recognisable name, copy a whole snapshot into
 * a vector and count open descriptors to reveal leaks. Expected values come from /proc, getppid
 * and wait statuses, so the layer is compared with what the kernel reports.
 */
#include "platform/win32/process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts `program` with the argument list `argv` (argv[0] being the name it is started as).
pid_t Spawn(const char* program, const std::vector<std::string>& argv) {
  // posix_spawn takes a null-terminated array of mutable char pointers. These point into the
  // strings of `argv`, which must therefore outlive the call.
  std::vector<char*> pointers;
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, pointers.data(), environ), 0);
  return pid;
}

// A name of this test's own, longer than the 15 bytes of /proc/PID/comm.
std::string ProbeName(const char* kind) {
  // The pid keeps test processes running at the same time from finding each other's children. For
  // kind "Kill" and pid 4321 the result is "Orvix-Kill-Probe-4321.EXE", 25 characters.
  return "Orvix-" + std::string(kind) + "-Probe-" + std::to_string(getpid()) + ".EXE";
}

std::string ToLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<PROCESSENTRY32W> TakeSnapshot() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry;
  // Process32FirstW checks dwSize and refuses a wrong one with ERROR_BAD_LENGTH, so it is set
  // before the walk.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    processes.push_back(entry);
  // The loop stops on any failure; only this error shows that it reached the end. It is read
  // before CloseHandle, which could change the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(snapshot));
  return processes;
}

std::size_t OpenDescriptors() {
  // The iterator holds a descriptor of its own while it counts, so the result is one too high each
  // time. Only the difference between two counts means anything.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Waits until the child has ended, without reaping it: it stays a zombie.
void WaitUntilZombie(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child in a waitable state, so a later waitpid can still collect it.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Processes, FindByStartNameAndTerminate) {
  const std::string name = ProbeName("Kill");
  pid_t child = Spawn("/bin/sleep", {name, "120"});
  ASSERT_GT(child, 0);
  // posix_spawn returns while the kernel still sets up the new program: its argument list shows
  // in /proc a moment later.
  ASSERT_TRUE(test_support::Eventually([&] {
    std::ifstream file("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
    std::string argv0;
    // Arguments in cmdline are separated by NUL bytes, so reading up to the first one yields
    // argv[0].
    return std::getline(file, argv0, '\0') && argv0 == name;
  }));

  // Found case-insensitively by its full start name, although its file is "sleep".
  std::u16string wanted = platform::Utf8ToUtf16(ToLower(name));
  std::vector<DWORD> found;
  for (const PROCESSENTRY32W& p : TakeSnapshot()) {
    if (_wcsicmp(p.szExeFile, wanted.c_str()) == 0) {
      found.push_back(p.th32ProcessID);
      EXPECT_EQ(p.th32ParentProcessID, GetCurrentProcessId());
      EXPECT_GE(p.cntThreads, 1u);
    }
  }
  // Comparing whole vectors fails for a missing entry as well as for a process listed twice.
  EXPECT_EQ(found, std::vector<DWORD>{static_cast<DWORD>(child)});

  std::size_t descriptors = OpenDescriptors();
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_TRUE(TerminateProcess(process, 9));
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(OpenDescriptors(), descriptors) << "closing the handle releases its descriptor";

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Processes, OwnProcessIsListedByItsStartName) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(file, argv0, '\0');
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // string. "./out/process_test" becomes "process_test".
  std::string expected = argv0.substr(argv0.find_last_of('/') + 1);

  // Counting, instead of stopping at the first match, also catches a duplicate entry.
  int own = 0;
  for (const PROCESSENTRY32W& p : TakeSnapshot()) {
    if (p.th32ProcessID != GetCurrentProcessId()) continue;
    ++own;
    EXPECT_EQ(std::u16string(p.szExeFile), platform::Utf8ToUtf16(expected));
    EXPECT_EQ(p.th32ParentProcessID, static_cast<DWORD>(getppid()));
  }
  EXPECT_EQ(own, 1);
}

TEST(Processes, ZombiesAreNotListed) {
  pid_t child = Spawn("/bin/true", {ProbeName("Zombie")});
  ASSERT_GT(child, 0);
  // The snapshot has to be taken while the child is a zombie: earlier it might still be running,
  // and after waitpid it would be gone in any case.
  WaitUntilZombie(child);
  for (const PROCESSENTRY32W& p : TakeSnapshot())
    EXPECT_NE(p.th32ProcessID, static_cast<DWORD>(child));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

TEST(Processes, KernelThreadsAreNotListed) {
  std::ifstream kthreadd("/proc/2/comm");
  std::string name;
  // In a container pid 2 may be an ordinary process, so the name is checked before its absence is
  // demanded.
  if (!std::getline(kthreadd, name) || name != "kthreadd")
    GTEST_SKIP() << "no kernel threads visible here";
  for (const PROCESSENTRY32W& p : TakeSnapshot()) EXPECT_NE(p.th32ProcessID, 2u);
}

TEST(Processes, SnapshotWalkErrors) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;

  // One byte too small is already refused; the size has to match before the entry is filled in.
  entry.dwSize = sizeof entry - 1;
  SetLastError(0);
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

  // The walk ends with ERROR_NO_MORE_FILES and First starts it again.
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  DWORD first = entry.th32ProcessID;
  while (Process32NextW(snapshot, &entry)) {
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // Asking again past the end keeps failing and does not wrap round to the first process.
  EXPECT_FALSE(Process32NextW(snapshot, &entry));
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(entry.th32ProcessID, first);
  EXPECT_EQ(entry.dwSize, sizeof entry);
  EXPECT_TRUE(CloseHandle(snapshot));

  // Clearing the last error makes sure the value checked below was set by this call and is not
  // left over from an earlier one.
  SetLastError(0);
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Processes, OpenAndTerminateErrors) {
  // A process that has ended and been reaped no longer exists.
  pid_t gone = Spawn("/bin/true", {ProbeName("Gone")});
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  for (DWORD pid : {static_cast<DWORD>(gone), DWORD{0}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, pid), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }

  // Opened while it still existed: terminating it after it has been reaped fails.
  pid_t ended = Spawn("/bin/true", {ProbeName("Ended")});
  // A zombie still occupies its pid, so OpenProcess succeeds. The waitpid after it then leaves the
  // handle referring to a process that no longer exists.
  WaitUntilZombie(ended);
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(ended));
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(process, 9));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(process));

  // A handle without the terminate right, and a handle of another kind.
  HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(query, nullptr);
  EXPECT_FALSE(TerminateProcess(query, 9));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(query));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_FALSE(TerminateProcess(snapshot, 9));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(snapshot));
}

// A process of another user may not be signalled: an unprivileged child asks for this one.
TEST(Processes, OpenWithoutPermissionIsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // Read before fork, because in the child the same call would give the child's own id.
  DWORD target = GetCurrentProcessId();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group ids change first, since giving up the root user id also gives up the right to
    // change groups. Status 2 tells the parent to skip instead of fail.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, target);
    // The outcome travels as an exit status because a failed expectation in the forked copy would
    // not reach the parent's test result. _exit leaves without running the exit handlers and
    // stream flushes inherited from the parent.
    _exit(process == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot change the user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
