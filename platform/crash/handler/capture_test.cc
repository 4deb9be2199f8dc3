// Reading a crashed process: a forked child waiting inside its crash handler, read through
// ptrace; the client's own frames named from /proc/PID/maps; the report's JSON form.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/handler/report.h"

namespace crash {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// The crashing child: a thread writes through a null pointer; its SIGSEGV handler (on its own
// alternate stack) lets any process trace it, tells the parent and blocks until released.

struct CrashNote {
  // The struct crosses the pipe as raw bytes. Both ends run the same program image, forked without
  // exec, so the layouts agree; it must stay trivially copyable and small enough for one atomic
  // pipe write.
  pid_t tid = 0;
  int code = 0;
  std::uint64_t address = 0;
  std::uint64_t pc = 0;
  std::uint64_t sp = 0;
};

// A signal handler takes no argument of ours, so the descriptors travel in globals. They are set
// in the child right after the fork, before it starts a thread.
int gNoteFd = -1;     // child -> parent: the CrashNote
int gReleaseFd = -1;  // parent -> child: one byte lets the handler return
// Volatile twice: the inner one keeps the store itself, the outer one makes the compiler read the
// pointer at run time, so it cannot see the null and drop or replace the write.
volatile int* volatile gNullTarget = nullptr;

// Runs on the crashing thread. Tracing is allowed first and the note sent second, because the
// parent may start its capture as soon as the note arrives.
void OnCrashSignal(int, siginfo_t* info, void* context) {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // These are the registers saved at the interruption, not the handler's own. A fault leaves RIP
  // at the faulting instruction, so the pc is that of the store itself. The register names tie
  // this to x86-64.
  const auto* registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  CrashNote note;
  note.tid = gettid();
  note.code = info->si_code;
  note.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  note.pc = static_cast<std::uint64_t>(registers[REG_RIP]);
  note.sp = static_cast<std::uint64_t>(registers[REG_RSP]);
  // If this exits, the pipe's last write end closes and the parent's Start returns false instead
  // of waiting out its timeout.
  if (write(gNoteFd, &note, sizeof note) != sizeof note) _exit(4);
  char byte;
  // A signal that interrupts the read must not release the handler early. End of file does release
  // it, which happens when the parent closes its end of the pipe.
  while (read(gReleaseFd, &byte, 1) < 0 && errno == EINTR) {
  }
  // SA_RESETHAND put the default action back: the write faults again and the process dies.
  asm volatile("" ::: "memory");
}

// A null store on purpose: the sanitizers must let it fault.
__attribute__((noinline, no_sanitize("undefined"))) void CrashingWriteInCaptureTest(
    volatile int* target) {
  *target = 42;
  asm volatile("" ::: "memory");
}

// Tells `announceFd` it is here, then blocks reading `waitFd` (which nobody writes).
__attribute__((noinline)) void ParkedThreadWaitsHere(int announceFd, int waitFd) {
  // Shared by the extra threads and the main thread. The byte is sent before blocking, so a reader
  // of the announcement knows the thread is inside this function, though perhaps not yet asleep in
  // the read.
  char byte = 1;
  if (write(announceFd, &byte, 1) != 1) _exit(5);
  while (read(waitFd, &byte, 1) < 0 && errno == EINTR) {
  }
  // Code after the wait keeps this function's frame on the stack; the tests look for it by name in
  // every parked thread.
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CrashingThreadMain(int announceFd) {
  // The main thread parks before the crash.
  char byte;
  // RunCrashingChild has already consumed one byte for each extra thread before starting this one,
  // so the byte read here can only be the main thread's.
  if (read(announceFd, &byte, 1) != 1) _exit(6);
  // An alternate stack belongs to one thread, so it is installed here and not where the handler is
  // registered. Static storage suffices because a child process has a single crashing thread.
  static char alternateStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  if (sigaltstack(&stack, nullptr) != 0) _exit(7);
  pthread_setname_np(pthread_self(), "crasher");
  // This call does not come back: when the handler returns, the store runs again under the default
  // action and ends the process.
  CrashingWriteInCaptureTest(gNullTarget);
  // With a statement after the call, the compiler cannot turn it into a tail jump, which would
  // remove this frame; the test expects to find it as the caller.
  asm volatile("" ::: "memory");
}

// Waits for a vfork child that blocks reading `fd`: until that child ends, this thread sleeps
// uninterruptibly and no stop request reaches it.
[[noreturn]] __attribute__((noinline)) void ThreadInVfork(int fd) {
  // Only the calling thread is suspended, so the crashing thread still runs. The vfork child
  // borrows this thread's memory and stack, and so may do little more than read and _exit.
  pid_t child = vfork();
  if (child == 0) {
    char byte;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    // _exit rather than exit: exit would run handlers and flush buffers in the memory shared with
    // the parent process.
    _exit(0);
  }
  // Reaping removes the child from this thread's children list in /proc, which the test polls. The
  // pause loop then keeps the thread alive until the whole process dies.
  if (child > 0) waitpid(child, nullptr, 0);
  for (;;) pause();
}

// Runs in the forked child and never returns. The order matters: handler and pipes first, then the
// extra threads and their announcements, then the vfork and crashing threads, and last the main
// thread parks itself.
[[noreturn]] __attribute__((noinline)) void RunCrashingChild(int extraThreads, int vforkFd) {
  // The child dies of SIGSEGV on purpose, so core files are turned off.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  // SA_SIGINFO passes the fault address and registers, SA_ONSTACK selects the alternate stack, and
  // SA_RESETHAND makes the second fault fatal instead of entering the handler again.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // The write end of this pipe stays open and unused, so readers neither get data nor see end of
  // file and block for the life of the process.
  int never[2];
  int announce[2];
  if (sigaction(SIGSEGV, &action, nullptr) != 0 || pipe(never) != 0 || pipe(announce) != 0) {
    _exit(3);
  }
  for (int i = 0; i < extraThreads; ++i) {
    std::thread(ParkedThreadWaitsHere, announce[1], never[0]).detach();
  }
  // One byte per extra thread, so with 300 threads exactly 300 reads. Leaving a byte behind would
  // let the crashing thread go ahead before the main thread has parked.
  for (int i = 0; i < extraThreads; ++i) {
    char byte;
    if (read(announce[0], &byte, 1) != 1) _exit(3);
  }
  // This thread announces nothing, so it may not be asleep yet when the crash is reported; a test
  // that needs it must poll its state.
  if (vforkFd >= 0) std::thread(ThreadInVfork, vforkFd).detach();
  // Started before the main thread parks, but it blocks on the announcement pipe until that has
  // happened.
  std::thread(CrashingThreadMain, announce[0]).detach();
  pthread_setname_np(pthread_self(), "parked");
  // Called directly on the main thread, so its stack holds this function beneath the parked one,
  // and the capture test checks for both.
  ParkedThreadWaitsHere(announce[1], never[0]);
  _exit(0);
}

// Owns one forked child and the write end of its release pipe. The order of use is Start, then
// Info and captures while the child blocks in its handler, then ReleaseAndWait.
class CrashingChild {
 public:
  CrashingChild() = default;
  // A copy would kill and reap the same process and close the same descriptor a second time.
  CrashingChild(const CrashingChild&) = delete;
  CrashingChild& operator=(const CrashingChild&) = delete;
  // Cleans up when a failed assertion leaves a test early. Both conditions matter: kill with pid
  // -1 would signal every process the user may signal, and the pid of a reaped child may already
  // belong to another process.
  ~CrashingChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (release_ >= 0) close(release_);
  }

  // Forks the child (its main thread parked, `extraThreads` more parked, one crashing, and with
  // `vforkFd`, one waiting for a vfork child that reads it) and waits until the crashing thread
  // is inside the handler.
  bool Start(int extraThreads, int vforkFd = -1) {
    int note[2];
    int release[2];
    if (pipe(note) != 0 || pipe(release) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Without closing its copy of the release pipe's write end, the child would keep its own
      // handler from ever seeing end of file.
      close(note[0]);
      close(release[1]);
      gNoteFd = note[1];
      gReleaseFd = release[0];
      RunCrashingChild(extraThreads, vforkFd);
    }
    // The child must hold the only write end of the note pipe, so that its early death shows up
    // here as a hangup.
    close(note[1]);
    close(release[0]);
    // Stored before the fork result is checked, so the destructor closes it on failure too.
    release_ = release[1];
    if (pid_ < 0) {
      close(note[0]);
      return false;
    }
    // Waits up to 60 seconds. If the child dies first, poll also returns 1 for the hangup, but the
    // read then yields 0 bytes instead of a whole note, so the result is false.
    pollfd ready{note[0], POLLIN, 0};
    bool noted = poll(&ready, 1, 60000) == 1 && read(note[0], &note_, sizeof note_) == sizeof note_;
    close(note[0]);
    return noted;
  }

  pid_t pid() const { return pid_; }

  // Builds what a crash client would report, with pc, sp and address taken from the note. The run
  // id is a fixed value that the JSON checks expect back.
  CrashInfo Info() const {
    CrashInfo info;
    info.pid = pid_;
    info.tid = note_.tid;
    info.signo = SIGSEGV;
    info.code = note_.code;
    info.address = note_.address;
    info.pc = note_.pc;
    info.sp = note_.sp;
    info.timeNs = 1781706160123000000;
    info.runId = "run-7";
    return info;
  }

  // Lets the handler return; the wait status of the child's end.
  int ReleaseAndWait() {
    char byte = 1;
    // A failure returns -1, for which glibc's WIFSIGNALED is false, so the callers' final check
    // fails as well.
    if (write(release_, &byte, 1) != 1) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Set only after a successful wait; until then the destructor remains responsible for the
    // child.
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool reaped_ = false;
  CrashNote note_;
};

// ---------------------------------------------------------------------------------------------
// Helpers

std::string ReadText(const std::string& path) {
  // Reads to the end of the stream instead of asking for a size, since files under /proc report a
  // size of 0. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OwnExecutable() {
  char path[4096];
  // readlink does not terminate the path with a null byte, so the string is built from the
  // returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Threads of `pid` that are traced or stopped (after a capture there must be none).
std::vector<std::string> HeldThreads(pid_t pid) {
  std::vector<std::string> held;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  // The failure is returned as an entry, so a caller expecting an empty list fails and prints it
  // instead of passing unchecked.
  if (dir == nullptr) return {"cannot list " + folder};
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = ReadText(folder + "/" + entry->d_name + "/status");
    // The leading newlines tie each match to the start of a status line. T is a stopped thread and
    // t one in a tracing stop. A thread whose status cannot be read counts as held, because the
    // TracerPid line is then not found.
    if (status.find("\nTracerPid:\t0\n") == std::string::npos ||
        status.find("\nState:\tT") != std::string::npos ||
        status.find("\nState:\tt") != std::string::npos) {
      held.push_back(entry->d_name);
    }
  }
  closedir(dir);
  return held;
}

std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  // An unreadable folder gives an empty list, the same as no threads.
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return tids;
}

char ThreadStateOf(pid_t pid, pid_t tid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                              "/stat");
  // The thread name stands in parentheses and may itself contain some, so the last one is the
  // anchor. In "41 (parked) S 1" it is at index 10 and the state at index 12. The result is 0 if
  // the file could not be read.
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// Gives the first matching frame, the one nearest the top of the stack, or -1. The tests compare
// these indices to check call order.
int IndexOfSymbol(const ThreadRecord& thread, const std::string& part) {
  for (std::size_t i = 0; i < thread.frames.size(); ++i) {
    if (thread.frames[i].symbol.find(part) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers into the report's own vector, so it is valid only while the report lives and
// its modules are unchanged.
const ModuleRecord* ModuleAt(const CrashReport& report, const std::string& path) {
  for (const ModuleRecord& module : report.modules) {
    if (module.path == path) return &module;
  }
  return nullptr;
}

// Whether `text` has the shape of `pattern`, where 'h' stands for a lower-case hexadecimal
// digit, 'd' for a decimal digit, '*' for one or more 'h', and any other character for itself.
// (std::regex is not used: GCC 12 warns in its code under the sanitizers.)
bool Shaped(std::string_view text, std::string_view pattern) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::size_t t = 0;
  for (char p : pattern) {
    // The star takes every digit it can and gives none back, so a pattern must not put a
    // hexadecimal digit right after it. For "0x*", the text "0x10ff" matches with t ending at 6,
    // while "0x" fails for want of a digit.
    if (p == '*') {
      if (t >= text.size() || !hex(text[t])) return false;
      while (t < text.size() && hex(text[t])) ++t;
      continue;
    }
    if (t >= text.size()) return false;
    char c = text[t++];
    if (p == 'h' ? !hex(c) : p == 'd' ? !(c >= '0' && c <= '9') : c != p) return false;
  }
  // Text left over after the pattern is a mismatch, so the whole string must fit.
  return t == text.size();
}

// A pattern for Shaped, not an id: 40 lower-case hexadecimal digits, that is a build id of 20
// bytes.
const std::string kBuildId(40, 'h');

bool IsHexAddress(const nlohmann::json& value) {
  // The type is tested first because get<std::string> throws on any other type. A plain JSON
  // number is not accepted as an address.
  return value.is_string() && Shaped(value.get<std::string>(), "0x*");
}
bool IsTextOrNull(const nlohmann::json& value) { return value.is_string() || value.is_null(); }

// Every member of the report's JSON form, with its type.
void ExpectReportShape(const nlohmann::json& json) {
  // A failed ASSERT returns from this function only; the calling test goes on with its own checks.
  ASSERT_TRUE(json.is_object());
  std::set<std::string> keys;
  for (const auto& item : json.items()) keys.insert(item.key());
  // Compares the exact set, so an added member fails here just as a missing one does.
  EXPECT_EQ(keys, (std::set<std::string>{"format", "format_version", "id", "time", "run_id",
                                          "capture", "process", "signal", "crashed_thread", "pc",
                                          "sp", "annotations", "threads", "modules", "errors"}));
  EXPECT_EQ(json["format"], "orvix-crash-report");
  EXPECT_EQ(json["format_version"], 1);
  EXPECT_TRUE(json["id"].is_string());
  EXPECT_TRUE(Shaped(json["time"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.dddZ"));
  EXPECT_TRUE(IsTextOrNull(json["run_id"]));
  EXPECT_TRUE(json["capture"] == "ptrace" || json["capture"] == "client");
  const auto& process = json["process"];
  EXPECT_TRUE(process["pid"].is_number_integer());
  EXPECT_TRUE(process["executable"].is_string());
  EXPECT_TRUE(process["command_line"].is_array());
  const auto& signal = json["signal"];
  // The count catches members that are not among the six checked below; threads, frames and
  // modules are counted in the same way.
  EXPECT_EQ(signal.size(), 6u);
  EXPECT_TRUE(signal["number"].is_number_integer());
  EXPECT_TRUE(IsTextOrNull(signal["name"]));
  EXPECT_TRUE(signal["code"].is_number_integer());
  EXPECT_TRUE(IsTextOrNull(signal["code_name"]));
  // An address for a fault, a sender for a signal a process sent.
  if (signal["code"].get<int>() > 0) {
    // Positive codes come from the kernel, such as SEGV_MAPERR (1) and SI_KERNEL (128). SI_USER
    // (0) and SI_TKILL (-6) take the other branch.
    EXPECT_TRUE(IsHexAddress(signal["address"]));
    EXPECT_TRUE(signal["sender_pid"].is_null());
  } else {
    EXPECT_TRUE(signal["address"].is_null());
    EXPECT_TRUE(signal["sender_pid"].is_number_integer());
  }
  EXPECT_TRUE(json["crashed_thread"].is_number_integer());
  EXPECT_TRUE(IsHexAddress(json["pc"]));
  EXPECT_TRUE(IsHexAddress(json["sp"]));
  EXPECT_TRUE(json["annotations"].is_object());
  ASSERT_TRUE(json["threads"].is_array());
  for (const auto& thread : json["threads"]) {
    EXPECT_EQ(thread.size(), 5u);
    EXPECT_TRUE(thread["tid"].is_number_integer());
    EXPECT_TRUE(thread["name"].is_string());
    EXPECT_TRUE(thread["crashed"].is_boolean());
    EXPECT_TRUE(IsTextOrNull(thread["error"]));
    ASSERT_TRUE(thread["frames"].is_array());
    for (const auto& frame : thread["frames"]) {
      EXPECT_EQ(frame.size(), 6u);
      EXPECT_TRUE(IsHexAddress(frame["pc"]));
      EXPECT_TRUE(IsTextOrNull(frame["module"]));
      EXPECT_TRUE(IsTextOrNull(frame["build_id"]));
      EXPECT_TRUE(IsHexAddress(frame["offset"]) || frame["offset"].is_null());
      EXPECT_TRUE(IsTextOrNull(frame["symbol"]));
      EXPECT_TRUE(frame["symbol_offset"].is_number_unsigned() || frame["symbol_offset"].is_null());
      // An offset has no meaning without its module, nor a symbol offset without its symbol, so
      // each pair is null together. The build id may be null on its own, for a module that has
      // none.
      EXPECT_EQ(frame["module"].is_null(), frame["offset"].is_null());
      EXPECT_EQ(frame["symbol"].is_null(), frame["symbol_offset"].is_null());
    }
  }
  ASSERT_TRUE(json["modules"].is_array());
  for (const auto& module : json["modules"]) {
    EXPECT_EQ(module.size(), 5u);
    EXPECT_TRUE(module["name"].is_string());
    EXPECT_TRUE(module["path"].is_string());
    EXPECT_TRUE(IsTextOrNull(module["build_id"]));
    EXPECT_TRUE(IsHexAddress(module["start"]));
    EXPECT_TRUE(IsHexAddress(module["end"]));
  }
  ASSERT_TRUE(json["errors"].is_array());
  for (const auto& error : json["errors"]) EXPECT_TRUE(error.is_string());
}

nlohmann::json ParseReport(const std::string& text) {
  EXPECT_FALSE(text.empty());
  // The report ends with a newline, which the parser skips as white space.
  EXPECT_EQ(text.back(), '\n');
  return nlohmann::json::parse(text);  // throws on invalid UTF-8 or JSON
}

pid_t UnusedPid() {
  // The kernel hands out pids below pid_max, so one above it names no process. If the file cannot
  // be read, strtol gives 0 and the fallback is used: 4194304 (2^22), the highest limit on 64-bit
  // Linux, plus 1.
  long max = std::strtol(ReadText("/proc/sys/kernel/pid_max").c_str(), nullptr, 10);
  return static_cast<pid_t>(max > 0 ? max + 1 : 4194305);
}

// ---------------------------------------------------------------------------------------------
// Through ptrace

TEST(CaptureWithPtraceTest, ReadsEveryThreadOfAProcessWaitingInItsCrashHandler) {
  CrashingChild child;
  ASSERT_TRUE(child.Start(0));
  CrashInfo info = child.Info();
  ASSERT_NE(info.tid, child.pid());  // the crashing thread is not the first one listed
  ASSERT_EQ(info.code, SEGV_MAPERR);

  CrashReport report;
  report.id = NewReportId();
  report.annotations = {{"product", "orvix"}};
  std::string error;
  ASSERT_TRUE(CaptureWithPtrace(info, &report, &error)) << error;
  // Checked while the child still blocks in its handler, so a thread the capture failed to let go
  // would show up here.
  EXPECT_THAT(HeldThreads(child.pid()), IsEmpty());

  // The child was forked without exec, so its executable and command line are those of this test.
  std::string executable = OwnExecutable();
  EXPECT_EQ(report.capture, "ptrace");
  EXPECT_EQ(report.executable, executable);
  ASSERT_FALSE(report.commandLine.empty());
  // Arguments in cmdline are separated by null bytes, so c_str() cuts the text down to the first
  // one.
  EXPECT_EQ(report.commandLine[0], ReadText("/proc/self/cmdline").c_str());
  ASSERT_EQ(report.threads.size(), 2u);

  // The crashing thread starts at the interrupted instruction in the faulting function, then its
  // callers: the signal handler's own frames and the signal frame are left out.
  const ThreadRecord& crashed = report.threads[0];
  EXPECT_EQ(crashed.tid, info.tid);
  EXPECT_EQ(crashed.name, "crasher");
  EXPECT_TRUE(crashed.crashed);
  int faulting = IndexOfSymbol(crashed, "CrashingWriteInCaptureTest(int volatile*)");
  int caller = IndexOfSymbol(crashed, "CrashingThreadMain(int)");
  // An ASSERT, because the value is used as an index below and -1 would be out of range.
  ASSERT_EQ(faulting, 0);
  EXPECT_EQ(IndexOfSymbol(crashed, "OnCrashSignal"), -1);
  EXPECT_GT(caller, faulting);
  const Frame& fault = crashed.frames[faulting];
  // This frame holds the address of the faulting store itself, not a return address, so it must
  // equal the pc from the note exactly.
  EXPECT_EQ(fault.pc, info.pc);
  EXPECT_EQ(fault.module, FileName(executable));

  const ThreadRecord& parked = report.threads[1];
  // The main thread's id is the process id.
  EXPECT_EQ(parked.tid, child.pid());
  EXPECT_EQ(parked.name, "parked");
  EXPECT_FALSE(parked.crashed);
  EXPECT_EQ(parked.error, "");
  EXPECT_GE(IndexOfSymbol(parked, "ParkedThreadWaitsHere(int, int)"), 0);
  EXPECT_GE(IndexOfSymbol(parked, "RunCrashingChild(int, int)"), 0);

  const ModuleRecord* module = ModuleAt(report, executable);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name, FileName(executable));
  EXPECT_TRUE(Shaped(module->buildId, kBuildId)) << module->buildId;
  // A module covers its start up to but not including its end, and a frame's offset counts from
  // that start.
  EXPECT_LE(module->start, fault.pc);
  EXPECT_GT(module->end, fault.pc);
  EXPECT_EQ(fault.buildId, module->buildId);
  EXPECT_EQ(fault.offset, fault.pc - module->start);
  // Needs a dynamically linked C library at this Debian-style path.
  EXPECT_NE(ModuleAt(report, "/usr/lib/x86_64-linux-gnu/libc.so.6"), nullptr);

  nlohmann::json json = ParseReport(ReportToJson(report));
  ExpectReportShape(json);
  EXPECT_EQ(json["id"], report.id);
  EXPECT_EQ(json["capture"], "ptrace");
  EXPECT_EQ(json["run_id"], "run-7");
  EXPECT_EQ(json["process"]["pid"], child.pid());
  EXPECT_EQ(json["signal"]["name"], "SIGSEGV");
  EXPECT_EQ(json["signal"]["code_name"], "SEGV_MAPERR");
  // The null address is a real value and is written as "0x0"; JSON null would mean that there is
  // no address.
  EXPECT_EQ(json["signal"]["address"], "0x0");
  EXPECT_EQ(json["signal"]["sender_pid"], nullptr);
  EXPECT_EQ(json["crashed_thread"], info.tid);
  EXPECT_EQ(json["annotations"], nlohmann::json({{"product", "orvix"}}));
  const auto& faultJson = json["threads"][0]["frames"][faulting];
  EXPECT_EQ(faultJson["pc"], json["pc"]);
  EXPECT_THAT(faultJson["symbol"].get<std::string>(), HasSubstr("CrashingWriteInCaptureTest"));
  EXPECT_EQ(faultJson["build_id"], module->buildId);

  int status = child.ReleaseAndWait();
  // The child has to die of its own second fault, which shows that the capture left it able to run
  // on as before.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
}

TEST(CaptureWithPtraceTest, ReadsHundredsOfThreadsOrListsThoseBeyondTheTimeBudget) {
  constexpr int kExtraThreads = 300;
  CrashingChild child;
  ASSERT_TRUE(child.Start(kExtraThreads));
  CrashInfo info = child.Info();

  // With time enough, every thread is unwound down to where it waits.
  CrashReport full;
  std::string error;
  ASSERT_TRUE(CaptureWithPtrace(info, &full, &error, std::chrono::minutes(5))) << error;
  // The 300 extra threads plus the main and the crashing one make 302.
  ASSERT_EQ(full.threads.size(), kExtraThreads + 2u);
  EXPECT_EQ(full.threads[0].tid, info.tid);
  EXPECT_GE(IndexOfSymbol(full.threads[0], "CrashingWriteInCaptureTest"), 0);
  std::set<pid_t> tids;
  for (std::size_t i = 1; i < full.threads.size(); ++i) {
    const ThreadRecord& thread = full.threads[i];
    tids.insert(thread.tid);
    EXPECT_FALSE(thread.crashed);
    EXPECT_EQ(thread.error, "") << thread.tid;
    EXPECT_GE(IndexOfSymbol(thread, "ParkedThreadWaitsHere"), 0) << thread.tid;
  }
  // 301 different ids in 301 entries: no thread is listed twice, and the next check rules out the
  // crashing one.
  EXPECT_EQ(tids.size(), kExtraThreads + 1u);
  EXPECT_EQ(tids.count(info.tid), 0u);

  // With none, the crashing thread is still unwound and the others are listed without frames.
  CrashReport hurried;
  // A second capture of the same process, which works only if the first one detached from all of
  // its threads.
  ASSERT_TRUE(CaptureWithPtrace(info, &hurried, &error, std::chrono::milliseconds(0))) << error;
  ASSERT_EQ(hurried.threads.size(), kExtraThreads + 2u);
  EXPECT_GE(IndexOfSymbol(hurried.threads[0], "CrashingWriteInCaptureTest"), 0);
  for (std::size_t i = 1; i < hurried.threads.size(); ++i) {
    EXPECT_THAT(hurried.threads[i].frames, IsEmpty());
    EXPECT_THAT(hurried.threads[i].error, HasSubstr("time limit"));
  }
  EXPECT_THAT(HeldThreads(child.pid()), IsEmpty());

  int status = child.ReleaseAndWait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
}

// A thread in uninterruptible sleep (here: waiting for its vfork child) would hold up the
// capture until it wakes: it is listed with an error instead.
TEST(CaptureWithPtraceTest, LeavesAThreadInUninterruptibleSleepAlone) {
  int vfork[2];
  ASSERT_EQ(pipe2(vfork, O_CLOEXEC), 0);
  CrashingChild child;
  bool started = child.Start(0, vfork[0]);
  close(vfork[0]);
  // The assertion below leaves the test on failure, so the write end has to be closed before it.
  if (!started) close(vfork[1]);
  ASSERT_TRUE(started);
  pid_t sleeper = 0;
  // Start waits only for the crashing thread, so this polls until the vfork thread is seen in
  // state D.
  while (sleeper == 0) {
    for (pid_t tid : Threads(child.pid())) {
      if (ThreadStateOf(child.pid(), tid) == 'D') sleeper = tid;
    }
    if (sleeper == 0) usleep(1000);
  }

  CrashReport report;
  std::string error;
  // The result is kept and asserted later, so that the vfork child gets its byte even when the
  // capture fails.
  bool captured = CaptureWithPtrace(child.Info(), &report, &error);
  // The vfork child ends; its parent thread reaps it before the process is let die.
  char byte = 1;
  // A byte, not just a close: the forked process inherited its own copy of this write end, so
  // closing ours would give the reader no end of file.
  EXPECT_EQ(write(vfork[1], &byte, 1), 1);
  close(vfork[1]);
  std::string children = "/proc/" + std::to_string(child.pid()) + "/task/" +
                         std::to_string(sleeper) + "/children";
  while (!ReadText(children).empty()) usleep(1000);
  ASSERT_TRUE(captured) << error;
  // The main thread, the crashing thread and the sleeping one.
  ASSERT_EQ(report.threads.size(), 3u);
  EXPECT_GE(IndexOfSymbol(report.threads[0], "CrashingWriteInCaptureTest"), 0);
  // Without this flag, a report that left the sleeping thread out would pass the loop unchecked.
  bool listed = false;
  for (const ThreadRecord& thread : report.threads) {
    if (thread.tid != sleeper) continue;
    listed = true;
    EXPECT_THAT(thread.error, HasSubstr("uninterruptible"));
    EXPECT_THAT(thread.frames, IsEmpty());
  }
  EXPECT_TRUE(listed);
  EXPECT_THAT(HeldThreads(child.pid()), IsEmpty());

  int status = child.ReleaseAndWait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
}

TEST(CaptureWithPtraceTest, FailsForAMissingProcessAndNeverReadsAThreadOfAnother) {
  CrashInfo missing;
  missing.pid = UnusedPid();
  missing.tid = missing.pid;
  missing.signo = SIGSEGV;
  CrashReport report;
  std::string error;
  EXPECT_FALSE(CaptureWithPtrace(missing, &report, &error));
  EXPECT_THAT(error, HasSubstr(std::to_string(missing.pid)));

  // A crashing thread id that belongs to this test process, not to the child.
  pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    // No prctl is needed here as in the crash handler, since even where tracing is restricted to
    // descendants this is a direct child of the tracer.
    pause();
    _exit(0);
  }
  CrashInfo wrongThread = missing;
  wrongThread.pid = sleeper;
  // This thread exists, but in another process, so a capture that looked up the id alone would
  // find it and read the wrong stack.
  wrongThread.tid = gettid();
  CrashReport partial;
  error.clear();
  bool captured = CaptureWithPtrace(wrongThread, &partial, &error);
  // The child is killed and reaped before the assertions, which could leave the test early.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(captured) << error;
  // The wrong id does not fail the capture: the child's only thread is listed, not marked as
  // crashed, and the mismatch goes into the errors.
  ASSERT_EQ(partial.threads.size(), 1u);
  EXPECT_EQ(partial.threads[0].tid, sleeper);
  EXPECT_FALSE(partial.threads[0].crashed);
  EXPECT_THAT(partial.errors, Not(IsEmpty()));
}

// ---------------------------------------------------------------------------------------------
// From the client's frames

__attribute__((noinline)) int KnownClientFrame(int n) {
  // The volatile sum keeps the loop from being folded away. The test takes addresses up to 8 bytes
  // into this function, so its code must stay longer than that.
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * 3;
  return sum;
}

__attribute__((noinline)) int OtherKnownClientFrame() {
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += KnownClientFrame(i) * i;
  return sum;
}

TEST(CaptureFromClientFramesTest, NamesTheAddressesWithTheModulesOfTheProcess) {
  CrashInfo info;
  info.pid = getpid();
  info.tid = gettid();
  info.signo = SIGABRT;
  info.code = SI_TKILL;
  info.senderPid = getpid();
  // An address inside the function stands for the interrupted pc; 8 is also the symbol offset
  // expected for it below.
  info.pc = reinterpret_cast<std::uintptr_t>(&KnownClientFrame) + 8;
  std::uint64_t frames[] = {
      // The client's own frames in its signal handler, left out of the report.
      reinterpret_cast<std::uintptr_t>(&OtherKnownClientFrame) + 11,
      reinterpret_cast<std::uintptr_t>(&KnownClientFrame) + 2,
      info.pc,                                                        // the interrupted pc
      reinterpret_cast<std::uintptr_t>(&OtherKnownClientFrame) + 5,  // return addresses
      reinterpret_cast<std::uintptr_t>(&::abort) + 3,
      0x10,  // in no module
  };
  CrashReport report;
  CaptureFromClientFrames(info, frames, std::size(frames), &report);

  std::string executable = OwnExecutable();
  EXPECT_EQ(report.capture, "client");
  EXPECT_EQ(report.executable, executable);
  EXPECT_THAT(report.errors, IsEmpty());
  ASSERT_EQ(report.threads.size(), 1u);
  const ThreadRecord& thread = report.threads[0];
  EXPECT_EQ(thread.tid, info.tid);
  EXPECT_TRUE(thread.crashed);
  // Six addresses go in, and the two before the interrupted pc are dropped.
  ASSERT_EQ(thread.frames.size(), 4u);

  const ModuleRecord* module = ModuleAt(report, executable);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(Shaped(module->buildId, kBuildId)) << module->buildId;
  struct Expected {
    std::string module;
    std::string symbol;
    std::uint64_t symbolOffset;
  };
  const Expected expected[] = {
      {FileName(executable), "KnownClientFrame(int)", 8},
      {FileName(executable), "OtherKnownClientFrame()", 5},
      {"libc.so.6", "abort", 3},
      {"", "", 0},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Frame& frame = thread.frames[i];
    // Frame i of the report is entry i + 2 of the input because of the two dropped frames.
    EXPECT_EQ(frame.pc, frames[i + 2]);
    EXPECT_EQ(frame.module, expected[i].module);
    // A substring, since the full name also carries the namespaces. An empty expectation matches
    // any text, so the next line checks separately that the unknown address got no symbol.
    EXPECT_THAT(frame.symbol, HasSubstr(expected[i].symbol));
    EXPECT_EQ(frame.symbol.empty(), expected[i].symbol.empty());
    // Counted from the address as given: the return address at + 5 must report 5, even if the
    // lookup steps back into the call.
    EXPECT_EQ(frame.symbolOffset, expected[i].symbolOffset);
  }
  EXPECT_EQ(thread.frames[0].buildId, module->buildId);
  EXPECT_EQ(thread.frames[0].offset, info.pc - module->start);

  nlohmann::json json = ParseReport(ReportToJson(report));
  ExpectReportShape(json);
  EXPECT_EQ(json["capture"], "client");
  EXPECT_EQ(json["signal"]["code_name"], "SI_TKILL");
  EXPECT_EQ(json["signal"]["sender_pid"], getpid());
  EXPECT_EQ(json["threads"][0]["frames"][3]["module"], nullptr);
  EXPECT_EQ(json["threads"][0]["frames"][3]["offset"], nullptr);
}

TEST(CaptureFromClientFramesTest, KeepsPlainAddressesWhenTheProcessIsGone) {
  CrashInfo info;
  info.pid = UnusedPid();
  info.tid = info.pid;
  info.signo = SIGSEGV;
  std::uint64_t frames[] = {0x7f0000001000, 0x7f0000002000};
  CrashReport report;
  CaptureFromClientFrames(info, frames, std::size(frames), &report);

  EXPECT_EQ(report.capture, "client");
  // Failing to read the process is noted as an error and does not discard the frames; both
  // addresses come back in order, without a module.
  EXPECT_THAT(report.errors, Not(IsEmpty()));
  ASSERT_EQ(report.threads.size(), 1u);
  ASSERT_EQ(report.threads[0].frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(report.threads[0].frames[i].pc, frames[i]);
    EXPECT_EQ(report.threads[0].frames[i].module, "");
  }
  ExpectReportShape(ParseReport(ReportToJson(report)));
}

// ---------------------------------------------------------------------------------------------
// The JSON form

TEST(ReportToJsonTest, KeepsFullAddressesAndStaysValidWithBytesThatAreNotUtf8) {
  CrashReport report;
  report.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  report.capture = "ptrace";
  report.info.pid = 1234;
  report.info.tid = 1240;
  report.info.signo = SIGBUS;
  report.info.code = BUS_ADRERR;
  // This and the stack pointer have the top bit set, so treating them as signed or passing them
  // through a double would change them.
  report.info.address = 0xffffffffffffff00;
  report.info.pc = 0x7fffffffffffabcd;
  report.info.sp = 0x8000000000000000;
  report.info.senderPid = 99;  // meaningless for a kernel-sent signal
  report.info.timeNs = 1797517360123456789;  // 2026-12-17T14:22:40.123456789Z
  // The byte e4 opens a three-byte UTF-8 sequence, but an "m" follows. Other strings here use
  // bytes that never occur in UTF-8, sequences cut short and, in the error text, an overlong form.
  report.executable = "/opt/g\xe4me/orvix.exe";
  report.commandLine = {"orvix.exe", "-x\xff"};
  report.annotations = {{"k\xc3", "v\xe2\x82"}};
  ThreadRecord thread;
  thread.tid = 1240;
  thread.name = "w\xfforker";
  thread.crashed = true;
  thread.error = "unwinding stopped";
  // In order: pc, module, build id, offset, symbol, symbol offset. The offset fits the module
  // below: 0x7f00000010ff - 0x7f0000000000 = 0x10ff.
  Frame named{0x7f00000010ff, "lib\xfe.so", "", 0x10ff, "Draw\xff\xfeScene", 0x1f};
  Frame bare;
  bare.pc = 0x10;
  thread.frames = {named, bare};
  report.threads = {thread};
  report.modules = {{"lib\xfe.so", "/usr/lib/lib\xfe.so", "", 0x7f0000000000, 0x7f0000004000}};
  report.errors = {"cannot read /proc/1234/exe: bad \xc0\xaf"};

  std::string text = ReportToJson(report);
  // The first newline is also the last character, so the report is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  nlohmann::json json;
  ASSERT_NO_THROW(json = ParseReport(text));
  ExpectReportShape(json);
  // The time is given in nanoseconds and written to the millisecond: 123456789 ns becomes .123.
  EXPECT_EQ(json["time"], "2026-12-17T14:22:40.123Z");
  EXPECT_EQ(json["run_id"], nullptr);
  EXPECT_EQ(json["signal"]["address"], "0xffffffffffffff00");
  EXPECT_EQ(json["signal"]["sender_pid"], nullptr);
  EXPECT_EQ(json["pc"], "0x7fffffffffffabcd");
  EXPECT_EQ(json["sp"], "0x8000000000000000");
  // The UTF-8 bytes of U+FFFD, the replacement character; the one bad byte in the path becomes one
  // of these.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(json["process"]["executable"], "/opt/g" + replacement + "me/orvix.exe");
  const auto& frame = json["threads"][0]["frames"][0];
  EXPECT_EQ(frame["symbol"].get<std::string>().substr(0, 4), "Draw");
  EXPECT_THAT(frame["symbol"].get<std::string>(), HasSubstr(replacement));
  EXPECT_EQ(frame["offset"], "0x10ff");
  // The offset within a symbol is a JSON number, so 0x1f reads 31, while the offset within a
  // module is a hexadecimal string.
  EXPECT_EQ(frame["symbol_offset"], 31);
  EXPECT_EQ(frame["build_id"], nullptr);
  const auto& bareJson = json["threads"][0]["frames"][1];
  // Compares the whole object: a frame with only a pc still has all its members, with null for
  // what is unknown.
  EXPECT_EQ(bareJson, nlohmann::json({{"pc", "0x10"}, {"module", nullptr}, {"build_id", nullptr},
                                      {"offset", nullptr}, {"symbol", nullptr},
                                      {"symbol_offset", nullptr}}));
  EXPECT_EQ(json["threads"][0]["error"], "unwinding stopped");
  EXPECT_EQ(json["modules"][0]["build_id"], nullptr);
  EXPECT_EQ(json["modules"][0]["end"], "0x7f0000004000");
}

TEST(ReportToJsonTest, NamesEachSignalsOwnCodes) {
  struct Case {
    int signo;
    int code;
    const char* name;
    const char* codeName;
  };
  // Codes are numbered anew for each signal: 1 is SEGV_MAPERR, FPE_INTDIV or SYS_SECCOMP depending
  // on the signal, and has no name for SIGABRT. The SI_ codes apply to any signal. A null pointer
  // means the report should hold JSON null.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"},
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGBUS, BUS_ADRALN, "SIGBUS", "BUS_ADRALN"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {SIGILL, ILL_ILLOPC, "SIGILL", "ILL_ILLOPC"},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGTRAP, TRAP_BRKPT, "SIGTRAP", "TRAP_BRKPT"},
      {SIGSYS, 1, "SIGSYS", "SYS_SECCOMP"},
      {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL"},
      {SIGABRT, SI_USER, "SIGABRT", "SI_USER"},
      {SIGSEGV, SI_QUEUE, "SIGSEGV", "SI_QUEUE"},
      {SIGSEGV, SI_KERNEL, "SIGSEGV", "SI_KERNEL"},
      {SIGABRT, 1, "SIGABRT", nullptr},
      {SIGSEGV, 77, "SIGSEGV", nullptr},
      {200, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signo << "/" << c.code);
    CrashReport report;
    report.info.signo = c.signo;
    report.info.code = c.code;
    nlohmann::json signal = ParseReport(ReportToJson(report))["signal"];
    EXPECT_EQ(signal["number"], c.signo);
    EXPECT_EQ(signal["code"], c.code);
    // A default-made json value is null, which is what an unknown name must be.
    EXPECT_EQ(signal["name"], c.name != nullptr ? nlohmann::json(c.name) : nlohmann::json());
    EXPECT_EQ(signal["code_name"],
              c.codeName != nullptr ? nlohmann::json(c.codeName) : nlohmann::json());
  }
}

TEST(NewReportIdTest, IsARandomVersionFourUuid) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewReportId();
    EXPECT_TRUE(Shaped(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
    // Index 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1). Its top two bits
    // are fixed to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ids.insert(id);
  }
  // A repeated id would make the set smaller than the number of calls.
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace crash
