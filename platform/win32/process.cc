#include "platform/win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/internal.h"
#include "platform/win32/text.h"

extern char** environ;

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat

struct Snapshot : platform::KernelObject {
  std::mutex mutex;
  std::vector<PROCESSENTRY32W> processes;
  std::size_t next = 0;
};

// What the reaper learns about a child of CreateProcessW, shared by the reaper thread and every
// handle of the child, so closing a handle early loses nothing.
struct ChildState {
  std::mutex mutex;
  std::condition_variable changed;
  pid_t pid = 0;       // set once the child runs; -1 when it was never started
  bool ended = false;  // reaped; the handles signal from now on
  bool known = false;  // exitCode holds the child's code
  DWORD exitCode = STILL_ACTIVE;
  std::string exitCodeFile;  // a runner's full exit code, when it writes one
};

// The children not reaped yet, by id. A child is reaped only under this lock, so an id found here
// names that child and not a later process that reuses the id.
struct Children {
  std::mutex mutex;
  std::unordered_map<pid_t, std::shared_ptr<ChildState>> running;
};

Children& LiveChildren() {
  static Children* children = new Children;  // reaper threads may outlive static destructors
  return *children;
}

struct Process : platform::KernelObject {
  Process(int fd, DWORD rights, std::shared_ptr<ChildState> state)
      : pidfd(fd), access(rights), child(std::move(state)) {}
  ~Process() override { close(pidfd); }
  int pidfd;
  DWORD access;
  std::shared_ptr<ChildState> child;  // null for a process that is not our child
};

// Fills `entry` for the process `pid`; false when it is gone, a zombie or a kernel thread.
bool DescribeProcess(pid_t pid, PROCESSENTRY32W* entry) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!platform::ReadWholeFile(dir + "/stat", &stat)) return false;
  // "pid (comm) state ppid pgrp session tty tpgid flags ..." - comm may hold blanks and ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;  // fields[0] is the state
  for (std::size_t i = close + 1; i < stat.size();) {
    std::size_t start = stat.find_first_not_of(' ', i);
    if (start == std::string::npos) break;
    std::size_t end = stat.find(' ', start);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(start, end - start));
    i = end;
  }
  if (fields.size() < 18) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
  if (std::strtoul(fields[6].c_str(), nullptr, 10) & kKernelThreadFlag) return false;

  // The name it was started as: the file name of argv[0]; /proc/PID/comm when argv is empty.
  std::string command;
  if (!platform::ReadWholeFile(dir + "/cmdline", &command)) return false;
  std::string name = command.substr(0, command.find('\0'));
  std::size_t separator = name.find_last_of("/\\");
  if (separator != std::string::npos) name.erase(0, separator + 1);
  if (name.empty()) {
    if (!platform::ReadWholeFile(dir + "/comm", &name)) return false;
    if (!name.empty() && name.back() == '\n') name.pop_back();
  }
  std::u16string wide = platform::Utf8ToUtf16(name);
  if (wide.size() > MAX_PATH - 1) wide.resize(MAX_PATH - 1);

  *entry = {};
  entry->dwSize = sizeof(PROCESSENTRY32W);
  entry->th32ProcessID = static_cast<DWORD>(pid);
  entry->th32ParentProcessID = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
  entry->cntThreads = static_cast<DWORD>(std::strtoul(fields[17].c_str(), nullptr, 10));
  entry->pcPriClassBase = 8;  // normal priority
  std::copy(wide.begin(), wide.end(), entry->szExeFile);
  entry->szExeFile[wide.size()] = 0;
  return true;
}

BOOL NextProcess(HANDLE snapshotHandle, PROCESSENTRY32W* entry, bool first) {
  auto snapshot = platform::LookupHandleAs<Snapshot>(snapshotHandle);
  if (snapshot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  std::lock_guard lock(snapshot->mutex);
  if (first) snapshot->next = 0;
  if (snapshot->next >= snapshot->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  DWORD size = entry->dwSize;
  *entry = snapshot->processes[snapshot->next++];
  entry->dwSize = size;
  return TRUE;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// "3010", "-1073741819" or "3221225477", with blanks or a line end around it: any 32-bit value.
bool ParseExitCode(const std::string& text, DWORD* code) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return false;
  std::string number = text.substr(begin, end - begin + 1);
  bool negative = number[0] == '-';
  std::size_t digits = negative ? 1 : 0;
  if (number.size() == digits || number.size() - digits > 10) return false;
  std::int64_t value = 0;
  for (std::size_t i = digits; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return false;
    value = value * 10 + (number[i] - '0');
  }
  if (negative ? value > std::int64_t{1} << 31 : value > std::int64_t{UINT32_MAX}) return false;
  *code = static_cast<DWORD>(negative ? -value : value);
  return true;
}

// The reaper of one child: waits for its start, then for its end, reaps it and records the code.
void Reap(std::shared_ptr<ChildState> state) {
  pid_t pid = 0;
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->pid != 0; });
    pid = state->pid;
  }
  if (pid < 0) return;

  // Wait for the end without reaping, then reap under the lock of the children list.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  bool reaped = false;
  {
    Children& children = LiveChildren();
    std::lock_guard lock(children.mutex);
    pid_t result;
    while ((result = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = result == pid;  // ECHILD: reaped elsewhere (SIGCHLD ignored), the code is lost
    children.running.erase(pid);
  }

  bool known = reaped && (WIFEXITED(status) || WIFSIGNALED(status));
  DWORD code = !known               ? STILL_ACTIVE
               : WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                   : static_cast<DWORD>(128 + WTERMSIG(status));
  std::string exitCodeFile;
  {
    std::lock_guard lock(state->mutex);
    exitCodeFile = state->exitCodeFile;
  }
  if (!exitCodeFile.empty()) {
    std::string text;
    DWORD full = 0;
    if (known && WIFEXITED(status) && platform::ReadWholeFile(exitCodeFile, &text) &&
        ParseExitCode(text, &full)) {
      code = full;
    }
    unlink(exitCodeFile.c_str());
  }

  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->known = known;
  state->exitCode = code;
  state->changed.notify_all();
}

// The entries ("NAME=value") SetProcessOnlyVariable made, written only while the process has one
// thread. An entry changed since is the environment's again.
std::vector<std::string>& ProcessOnlyEntries() {
  static std::vector<std::string>* entries = new std::vector<std::string>;
  return *entries;
}

bool IsProcessOnly(const char* entry) {
  for (const std::string& ours : ProcessOnlyEntries()) {
    if (ours == entry) return true;
  }
  return false;
}

// The variables a child gets plus `name=value` (replacing an inherited one).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> variables = platform::ChildEnvironment();
  const std::string prefix = name + "=";
  std::erase_if(variables, [&](const std::string& entry) { return entry.starts_with(prefix); });
  variables.push_back(prefix + value);
  return variables;
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
  try {
    auto snapshot = std::make_shared<Snapshot>();
    if (flags & TH32CS_SNAPPROCESS) {
      DIR* proc = opendir("/proc");
      if (proc == nullptr) {
        SetLastError(platform::Win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
      }
      std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, closedir);
      while (dirent* item = readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(item->d_name, &end, 10);
        if (item->d_name[0] < '1' || item->d_name[0] > '9' || *end != 0) continue;
        PROCESSENTRY32W entry;
        if (DescribeProcess(static_cast<pid_t>(pid), &entry)) snapshot->processes.push_back(entry);
      }
    }
    return platform::InsertHandle(std::move(snapshot));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextProcess(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextProcess(snapshot, entry, false);
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Under the children's lock no child is reaped, so a child found in the list is the process
  // the descriptor names.
  std::shared_ptr<ChildState> child;
  int fd = -1;
  int error = 0;
  {
    Children& children = LiveChildren();
    std::lock_guard lock(children.mutex);
    fd = PidfdOpen(static_cast<pid_t>(processId));  // always close-on-exec
    error = errno;
    auto found = children.running.find(static_cast<pid_t>(processId));
    if (fd >= 0 && found != children.running.end()) child = found->second;
  }
  if (fd < 0) {
    // ESRCH: no such process; EINVAL: a thread id rather than a process.
    SetLastError(error == ENOMEM || error == EMFILE || error == ENFILE
                     ? platform::Win32FromErrno(error)
                     : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Signal 0 asks whether this process may signal the other one at all.
  if ((desiredAccess & PROCESS_TERMINATE) && PidfdSendSignal(fd, 0) != 0 && errno == EPERM) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  try {
    return platform::InsertHandle(std::make_shared<Process>(fd, desiredAccess, std::move(child)));
  } catch (...) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Linux has no exit code for a killed process: the process ends by SIGKILL and `exitCode` is not
// passed on (its parent sees the signal; GetExitCodeProcess of a child gives 128 + 9).
BOOL TerminateProcess(HANDLE processHandle, UINT /*exitCode*/) {
  auto process = platform::LookupHandleAs<Process>(processHandle);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(process->access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (PidfdSendSignal(process->pidfd, SIGKILL) != 0) {
    // A process that has already ended cannot be terminated, as on Windows.
    SetLastError(errno == ESRCH || errno == EPERM ? ERROR_ACCESS_DENIED
                                                  : platform::Win32FromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

bool platform::SetProcessOnlyVariable(const char* name, const char* value) {
  if (std::getenv(name) != nullptr || setenv(name, value, 0) != 0) return false;
  ProcessOnlyEntries().push_back(std::string(name) + "=" + value);
  return true;
}

std::vector<std::string> platform::ProcessOnlyVariables() {
  std::vector<std::string> names;
  for (const std::string& entry : ProcessOnlyEntries()) {
    const std::size_t equals = entry.find('=');
    std::string name = entry.substr(0, equals);
    const char* now = std::getenv(name.c_str());
    if (now != nullptr && entry.compare(equals + 1, std::string::npos, now) == 0) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<std::string> platform::ChildEnvironment() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsProcessOnly(*entry)) variables.emplace_back(*entry);
  }
  return variables;
}

int platform::SpawnChildProcess(const std::vector<std::string>& argv, bool runner,
                                PROCESS_INFORMATION* information) {
  *information = {};
  try {
    auto state = std::make_shared<ChildState>();
    // The child's own environment when it differs from this process's.
    std::vector<std::string> environment;
    bool ownEnvironment = !ProcessOnlyEntries().empty();
    char** envp = environ;
    if (ownEnvironment) environment = ChildEnvironment();
    if (runner) {
      // A file of our own where the runner can leave the full exit code.
      std::string folder = AbsoluteFromEnvironment("TMPDIR");
      std::string path = (folder.empty() ? std::string("/tmp") : folder) + "/orvix-exit-XXXXXX";
      int fd = mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        state->exitCodeFile = path;
        environment = EnvironmentWith(kExitCodeFileVariable, path);
        ownEnvironment = true;
      }
    }
    std::vector<char*> rawEnvironment;
    if (ownEnvironment) {
      for (std::string& variable : environment) rawEnvironment.push_back(variable.data());
      rawEnvironment.push_back(nullptr);
      envp = rawEnvironment.data();
    }

    std::vector<std::string> arguments = argv;
    std::vector<char*> rawArgv;
    for (std::string& argument : arguments) rawArgv.push_back(argument.data());
    rawArgv.push_back(nullptr);

    // The reaper runs before the child does, so no child can be left without one. From here on
    // nothing may throw until the reaper has been given the child (or told there is none).
    auto abandon = [&](int failure) {
      if (!state->exitCodeFile.empty()) unlink(state->exitCodeFile.c_str());
      std::lock_guard lock(state->mutex);
      state->pid = -1;
      state->exitCodeFile.clear();
      state->changed.notify_all();
      return failure;
    };
    try {
      std::thread(Reap, state).detach();
    } catch (...) {
      if (!state->exitCodeFile.empty()) unlink(state->exitCodeFile.c_str());
      return ENOMEM;
    }

    pid_t pid = 0;
    int fd = -1;
    int error = 0;
    {
      Children& children = LiveChildren();
      std::lock_guard lock(children.mutex);
      // A new process starts with no signal blocked, whatever the calling thread blocks (the
      // patch transfers' thread blocks SIGPIPE).
      posix_spawnattr_t attributes;
      error = posix_spawnattr_init(&attributes);
      if (error != 0) return abandon(error);
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigmask(&attributes, &none);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
      error = posix_spawn(&pid, rawArgv[0], nullptr, &attributes, rawArgv.data(), envp);
      posix_spawnattr_destroy(&attributes);
      if (error != 0) return abandon(error);
      fd = PidfdOpen(pid);
      error = fd < 0 ? errno : 0;
      try {
        if (fd >= 0) children.running.emplace(pid, state);
      } catch (...) {
        close(fd);
        fd = -1;
        error = ENOMEM;
      }
    }
    HANDLE handle = nullptr;
    if (fd >= 0) {
      try {
        handle = InsertHandle(std::make_shared<Process>(fd, PROCESS_ALL_ACCESS, state));
      } catch (...) {
        close(fd);
        error = ENOMEM;
      }
    }
    if (handle == nullptr) {
      // Started but not held: it must not run on unseen; the reaper collects it.
      kill(pid, SIGKILL);
    }
    {
      std::lock_guard lock(state->mutex);
      state->pid = pid;
      state->changed.notify_all();
    }
    if (handle == nullptr) return error;
    information->hProcess = handle;
    information->dwProcessId = static_cast<DWORD>(pid);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto process = platform::LookupHandleAs<Process>(handle);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (!(process->access & SYNCHRONIZE_PROCESS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  if (const auto& child = process->child) {
    std::unique_lock lock(child->mutex);
    auto ended = [&] { return child->ended; };
    if (milliseconds == INFINITE) {
      child->changed.wait(lock, ended);
    } else if (!child->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
      return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
  }

  // Another process: its descriptor turns readable when it ends.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd watch{process->pidfd, POLLIN, 0};
    int ready = poll(&watch, 1, timeout);
    if (ready > 0) return WAIT_OBJECT_0;
    if (ready == 0) {
      if (milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
    } else if (errno != EINTR) {
      SetLastError(platform::Win32FromErrno(errno));
      return WAIT_FAILED;
    }
  }
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = platform::LookupHandleAs<Process>(handle);
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(process->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const auto& child = process->child) {
    std::lock_guard lock(child->mutex);
    if (child->ended && !child->known) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    *exitCode = child->ended ? child->exitCode : STILL_ACTIVE;
    return TRUE;
  }
  pollfd watch{process->pidfd, POLLIN, 0};
  int ready;
  while ((ready = poll(&watch, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready < 0) {
    SetLastError(platform::Win32FromErrno(errno));
    return FALSE;
  }
  if (ready > 0) {
    // Only a parent learns how a process ended.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *exitCode = STILL_ACTIVE;
  return TRUE;
}
