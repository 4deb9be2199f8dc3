// A client process for the crash tests: starts a handler, then follows commands on standard
// input and answers on standard output.
//
//   crash_probe HANDLER DATABASE URL [--restartable] [--run-id=TEXT] [--threads=N]
//               [HANDLER ARGUMENTS...]
//
// --threads=N parks N threads (1 without it) in CrashProbeParkedThread.
//
//   "start"        starts the handler again (as a second start in one run does)
//   "handler"      prints the current handler's process id ("handler PID", or "none")
//   "null"         writes through a null pointer
//   "abort"        calls abort()
//   "overflow"     recurses until the stack is gone
// Each answer is one line; the first is the start's: "handler PID" or "failed".

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/crashpad.h"
#include "platform/win32/text.h"

namespace {

std::vector<std::string> g_handlerArguments;
base::FilePath g_handler;
base::FilePath g_database;
std::string g_url;
bool g_restartable = false;

bool Start() {
  crashpad::CrashpadClient client;
  return client.StartHandler(g_handler, g_database, g_database, g_url, {{"probe", "yes"}},
                             g_handlerArguments, g_restartable, false);
}

void Answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

extern "C" {

// The null store is on purpose: the sanitizers must let it fault.
__attribute__((noinline, no_sanitize("undefined"))) void CrashProbeWriteNull() {
  // The pointer itself is volatile: the compiler cannot see it is null and drop the crash.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 42;
}

__attribute__((noinline)) void CrashProbeAbort() {
  std::abort();
}

// Deep enough to overflow any stack; the limit only keeps the compiler from calling it endless.
__attribute__((noinline)) int CrashProbeRecurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return frame[0];
  return CrashProbeRecurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void CrashProbeParkedThread() {
  for (;;) pause();
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: crash_probe HANDLER DATABASE URL [OPTIONS]\n");
    return 2;
  }
  g_handler = base::FilePath(platform::PosixToDosPath(argv[1]));
  // The database as an NT path, as the launcher gives it.
  g_database = base::FilePath(u"\\??\\" + platform::PosixToDosPath(argv[2]));
  g_url = argv[3];
  int threads = 1;
  for (int i = 4; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      threads = std::atoi(argv[i] + 10);
    } else if (std::strcmp(argv[i], "--restartable") == 0) {
      g_restartable = true;
    } else if (std::strncmp(argv[i], "--run-id=", 9) == 0) {
      platform::SetCrashRunIdentifier(argv[i] + 9, std::strlen(argv[i] + 9));
    } else {
      g_handlerArguments.push_back(argv[i]);
    }
  }
  for (int i = 0; i < threads; ++i) std::thread(CrashProbeParkedThread).detach();

  auto report = [](bool started) {
    int pid = platform::CrashHandlerProcessId();
    Answer(started && pid > 0 ? "handler " + std::to_string(pid) : "failed");
  };
  crashpad::CrashReportDatabase::Initialize(g_database);
  report(Start());
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "start") {
      report(Start());
    } else if (command == "handler") {
      int pid = platform::CrashHandlerProcessId();
      Answer(pid > 0 ? "handler " + std::to_string(pid) : "none");
    } else if (command == "null") {
      CrashProbeWriteNull();
    } else if (command == "abort") {
      CrashProbeAbort();
    } else if (command == "overflow") {
      CrashProbeRecurse(0);
    } else {
      Answer("unknown");
    }
  }
  return 0;
}
