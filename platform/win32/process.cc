#include "platform/win32/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/internal.h"
#include "platform/win32/text.h"

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat

struct Snapshot : platform::KernelObject {
  std::mutex mutex;
  std::vector<PROCESSENTRY32W> processes;
  std::size_t next = 0;
};

struct Process : platform::KernelObject {
  Process(int fd, DWORD rights) : pidfd(fd), access(rights) {}
  ~Process() override { close(pidfd); }
  int pidfd;
  DWORD access;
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
  int fd = PidfdOpen(static_cast<pid_t>(processId));  // always close-on-exec
  if (fd < 0) {
    // ESRCH: no such process; EINVAL: a thread id rather than a process.
    SetLastError(errno == ENOMEM || errno == EMFILE || errno == ENFILE
                     ? platform::Win32FromErrno(errno)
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
    return platform::InsertHandle(std::make_shared<Process>(fd, desiredAccess));
  } catch (...) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Linux has no exit code for a killed process: the process ends by SIGKILL and `exitCode` is not
// passed on (its parent sees the signal).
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
