// The crash client: the database's settings, the handler's start and the crash path.
//
// The crash path runs in a signal handler on the crashing thread and uses async-signal-safe calls
// only: it reads the handler's socket from an atomic, sends the crash, waits (bounded) for the
// handler's answer and then lets the signal take its course.

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/crashpad.h"
#include "platform/crash/database.h"
#include "platform/crash/protocol.h"
#include "platform/win32/text.h"

extern char** environ;

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// How long the start waits for the handler to say it runs, and the crash path for the report.
constexpr int kReadyTimeoutMs = 5000;
constexpr int kReportTimeoutMs = 10000;
// A restarted handler that ends sooner than this is not started again.
constexpr auto kMinimumHandlerLife = std::chrono::seconds(1);
constexpr auto kRestartDelay = std::chrono::milliseconds(200);

// Read by the crash path.
std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_handlerPid{0};
std::atomic<pid_t> g_crashingThread{0};
char g_runId[crash::kRunIdCapacity];
struct sigaction g_previous[65];
std::atomic<bool> g_installed{false};

// Starts and restarts, under g_startMutex.
std::mutex g_startMutex;
std::vector<std::string> g_handlerArguments;  // argv of the handler without the socket
bool g_restartable = false;
std::chrono::steady_clock::time_point g_handlerStarted;
int g_wakeFds[2] = {-1, -1};  // wakes the monitor when the socket is replaced
std::thread* g_monitor = nullptr;

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Receives one whole message within the time left until `deadlineMs`; false on time-out, a
// closed socket or a message of another shape.
bool ReceiveMessage(int fd, crash::Message* message, std::int64_t deadlineMs) {
  for (;;) {
    std::int64_t left = deadlineMs - MonotonicMs();
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(fd, message, sizeof *message, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == static_cast<ssize_t>(sizeof *message) && message->magic == crash::kMessageMagic;
  }
}

bool SendMessage(int fd, const crash::Message& message) {
  for (;;) {
    ssize_t n = send(fd, &message, sizeof message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof message);
  }
}

void SleepMs(long ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Gives the signal back to what was there before: a previous handler, else the default action.
// A fault that a previous handler takes is delivered again by re-running the instruction, with
// its own details; anything else is raised again and arrives once this handler returns.
void RestoreAndReraise(int signo, const siginfo_t* info) {
  const struct sigaction& previous = g_previous[signo];
  bool previousHandles = (previous.sa_flags & SA_SIGINFO) != 0
                             ? previous.sa_sigaction != nullptr
                             : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (previousHandles) {
    sigaction(signo, &previous, nullptr);
    bool fault = info->si_code > 0 && signo != SIGABRT && signo != SIGTRAP && signo != SIGSYS;
    if (fault) return;
  } else {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
  }
  syscall(SYS_tgkill, getpid(), CurrentThreadId(), signo);
}

void HandleCrash(int signo, siginfo_t* info, void* context) {
  int savedErrno = errno;
  pid_t self = CurrentThreadId();
  pid_t expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is being reported; the process ends with it. Should it not, give up the
      // wait after the report's bound.
      for (int waited = 0; waited < kReportTimeoutMs + 1000; waited += 50) SleepMs(50);
    }
    RestoreAndReraise(signo, info);
    errno = savedErrno;
    return;
  }

  int fd = g_socket.load();
  if (fd >= 0) {
    pid_t handler = g_handlerPid.load();
    if (handler > 0) prctl(PR_SET_PTRACER, static_cast<unsigned long>(handler), 0, 0, 0);
    crash::Message message;
    message.type = crash::MessageType::kCrash;
    message.pid = getpid();
    message.tid = self;
    message.signo = signo;
    message.code = info->si_code;
    message.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code <= 0) message.senderPid = info->si_pid;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    message.pc = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    message.sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#else
    (void)context;
#endif
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    message.timeNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::memcpy(message.runId, g_runId, sizeof message.runId);
    message.runId[sizeof message.runId - 1] = '\0';

    std::int64_t deadline = MonotonicMs() + kReportTimeoutMs;
    if (SendMessage(fd, message)) {
      crash::Message answer;
      while (ReceiveMessage(fd, &answer, deadline)) {
        if (answer.type == crash::MessageType::kDone) break;
        if (answer.type != crash::MessageType::kNeedFrames) continue;
        // The handler could not read this process: it gets this thread's stack from here.
        crash::Message frames;
        frames.type = crash::MessageType::kFrames;
        void* addresses[crash::kMaxClientFrames];
        int count = backtrace(addresses, crash::kMaxClientFrames);
        for (int i = 0; i < count; ++i) {
          frames.frames[i] = reinterpret_cast<std::uintptr_t>(addresses[i]);
        }
        frames.frameCount = static_cast<std::uint32_t>(count < 0 ? 0 : count);
        if (!SendMessage(fd, frames)) break;
      }
    }
  }
  RestoreAndReraise(signo, info);
  errno = savedErrno;
}

// The calling thread gets an alternate signal stack unless it has one, so that a stack overflow
// can still be reported.
void EnsureAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t size = 64 * 1024;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack = {};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, size);
}

void InstallSignalHandlers() {
  if (g_installed.exchange(true)) return;
  // backtrace() loads its unwinder on first use; the crash path must not be the first.
  void* warm[2];
  backtrace(warm, 2);
  for (int signo : kCrashSignals) {
    struct sigaction action = {};
    action.sa_sigaction = HandleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, &g_previous[signo]);
  }
}

// Starts the handler detached (it is nobody's child here, so never our zombie) with the child
// end of a new socket pair as its descriptor 3 and waits for it to say it runs. Returns the
// client end, or -1.
int LaunchHandler(const std::vector<std::string>& arguments, pid_t* handlerPid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) {
    close(pair[0]);
    close(pair[1]);
    return -1;
  }
  std::vector<std::string> argvText = arguments;
  argvText.push_back("--client-fd=3");
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec: the parent has other threads.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // Out of the way first, so that neither lands on the other's number.
    int socketCopy = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    int failureCopy = fcntl(failure[1], F_DUPFD_CLOEXEC, 10);
    if (socketCopy < 0 || failureCopy < 0 || dup2(socketCopy, 3) != 3 ||
        dup2(failureCopy, 4) != 4 || fcntl(4, F_SETFD, FD_CLOEXEC) != 0) {
      _exit(127);
    }
    syscall(SYS_close_range, 5U, ~0U, 0U);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), environ);
    int error = errno;
    ssize_t ignored = write(4, &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(pair[1]);
  close(failure[1]);
  if (child < 0) {
    close(pair[0]);
    close(failure[0]);
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0;

  // Either the exec fails (the pipe gets its error), or the handler says it runs.
  crash::Message ready;
  std::int64_t deadline = MonotonicMs() + kReadyTimeoutMs;
  bool ok = false;
  if (started) {
    int execError = 0;
    ssize_t n;
    do {
      n = read(failure[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    // End of file without data: the exec went through.
    ok = n == 0 && ReceiveMessage(pair[0], &ready, deadline) &&
         ready.type == crash::MessageType::kReady && ready.handlerPid > 0;
  }
  close(failure[0]);
  if (!ok) {
    close(pair[0]);
    return -1;
  }
  *handlerPid = ready.handlerPid;
  return pair[0];
}

// Puts a new handler connection in place of the old one.
void InstallConnection(int fd, pid_t handlerPid) {
  g_handlerPid.store(handlerPid);
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(handlerPid), 0, 0, 0);
  int old = g_socket.exchange(fd);
  g_handlerStarted = std::chrono::steady_clock::now();
  // Closing the old connection tells its handler (if it still runs) to finish and end.
  if (old >= 0) close(old);
  if (g_wakeFds[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_wakeFds[1], &byte, 1);
    (void)ignored;
  }
}

// Watches the connection: a handler that ends while the process runs is started again when
// the last start asked for that.
void MonitorConnection() {
  for (;;) {
    int fd = g_socket.load();
    pollfd polls[2] = {{g_wakeFds[0], POLLIN, 0}, {fd, 0, 0}};
    int count = fd >= 0 ? 2 : 1;
    if (poll(polls, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polls[0].revents & POLLIN) {
      char buffer[64];
      ssize_t ignored = read(g_wakeFds[0], buffer, sizeof buffer);
      (void)ignored;
      continue;
    }
    if (count < 2 || (polls[1].revents & (POLLHUP | POLLERR)) == 0) continue;

    std::this_thread::sleep_for(kRestartDelay);
    std::lock_guard lock(g_startMutex);
    if (g_socket.load() != fd) continue;  // replaced meanwhile
    bool again = g_restartable &&
                 std::chrono::steady_clock::now() - g_handlerStarted >= kMinimumHandlerLife;
    pid_t handlerPid = 0;
    int replacement = again ? LaunchHandler(g_handlerArguments, &handlerPid) : -1;
    if (replacement >= 0) {
      InstallConnection(replacement, handlerPid);
    } else {
      g_handlerPid.store(0);
      close(g_socket.exchange(-1));
    }
  }
}

// "\??\Z:\a\b", "Z:\a\b" -> "/a/b".
bool ToPosixPath(const base::FilePath& path, std::string* posix) {
  std::u16string_view text = path.value();
  if (text.substr(0, 4) == u"\\??\\") text.remove_prefix(4);
  return platform::DosPathToPosix(text, posix);
}

}  // namespace

namespace platform {

void SetCrashRunIdentifier(const char* runId, std::size_t size) {
  std::size_t count = std::min(size, sizeof g_runId - 1);
  // A crash while this runs may report a mixed identifier; never one without its end.
  g_runId[count] = '\0';
  for (std::size_t i = 0; i < count; ++i) g_runId[i] = runId[i];
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

int CrashHandlerProcessId() { return g_socket.load() >= 0 ? g_handlerPid.load() : 0; }

}  // namespace platform

namespace crashpad {

bool Settings::SetUploadsEnabled(bool enabled) {
  return crash::WriteFileAtomically(
      file_, enabled ? "{\"uploads_enabled\":true}\n" : "{\"uploads_enabled\":false}\n", nullptr);
}

bool Settings::GetUploadsEnabled(bool* enabled) const {
  std::string folder = file_.substr(0, file_.rfind('/'));
  *enabled = crash::ReportDatabase(folder).UploadsEnabled();
  return true;
}

CrashReportDatabase::CrashReportDatabase(std::string folder)
    : folder_(std::move(folder)), settings_(folder_ + "/settings.json") {}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FilePath& path) {
  std::string folder;
  if (!ToPosixPath(path, &folder)) return nullptr;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!crash::ReportDatabase(folder).Create(nullptr)) return nullptr;
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(folder));
}

CrashpadClient::CrashpadClient() = default;
CrashpadClient::~CrashpadClient() = default;

bool CrashpadClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& /*metrics_dir*/, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool restartable,
                                  bool /*asynchronous_start*/,
                                  const std::vector<base::FilePath>& /*attachments*/) {
  std::string handlerPath;
  std::string databasePath;
  if (!ToPosixPath(handler, &handlerPath) || !ToPosixPath(database, &databasePath)) return false;
  std::vector<std::string> argv = {handlerPath, "--database=" + databasePath, "--url=" + url};
  for (const auto& [key, value] : annotations) argv.push_back("--annotation=" + key + "=" + value);
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  std::lock_guard lock(g_startMutex);
  pid_t handlerPid = 0;
  int fd = LaunchHandler(argv, &handlerPid);
  if (fd < 0) return false;
  g_handlerArguments = argv;
  g_restartable = restartable;
  if (g_monitor == nullptr && pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_monitor = new std::thread(MonitorConnection);
    g_monitor->detach();
  }
  InstallConnection(fd, handlerPid);
  EnsureAlternateStack();
  InstallSignalHandlers();
  return true;
}

}  // namespace crashpad
