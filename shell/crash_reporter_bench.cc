// What crash reporting costs: the handler's start as the launcher makes it, at start-up and while
// a handler runs, and the time from a crash to its report on disk, with the report's size. It
// ends every "crashpad_handler.exe" on the machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/crashpad.h"
#include "platform/win32/text.h"
#include "shell/crash_reporter.h"
#include "shell/nt_path.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string MakeFolder() {
  char pattern[] = "/tmp/orvix-crash-bench-XXXXXX";
  return mkdtemp(pattern) != nullptr ? pattern : "";
}

// The installation root with the handler, and the environment that puts Documents below `dir`.
NtPath PrepareRoot(const std::string& dir) {
  fs::create_directories(dir + "/root/bin");
  fs::copy_file(ORVIX_CRASH_HANDLER, dir + "/root/bin/crashpad_handler.exe");
  setenv("HOME", dir.c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
  setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  setenv("ORVIX_CRASH_REPORT_HOST", "127.0.0.1:9", 1);
  NtPath root;
  ErrorInfo error;
  const std::u16string dos = platform::PosixToDosPath(dir + "/root");
  root.AssignDosPath(dos.c_str(), &error);
  return root;
}

bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The start as the launcher's start-up makes it: a new process, no handler running yet. Each
// start is made in a child process that reports its time and the handler's id, and ends; its
// handler then ends by itself before the next start.
void BM_FirstStartCrashReporter(benchmark::State& state) {
  const std::string dir = MakeFolder();
  NtPath root = PrepareRoot(dir);
  std::fflush(stdout);
  for (auto _ : state) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      auto start = std::chrono::steady_clock::now();
      bool started = StartCrashReporter(root);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                           .count();
      int handler = started ? platform::CrashHandlerProcessId() : 0;
      ssize_t ignored = write(report[1], &seconds, sizeof seconds);
      ignored = write(report[1], &handler, sizeof handler);
      (void)ignored;
      _exit(0);
    }
    close(report[1]);
    double seconds = 0;
    int handler = 0;
    bool read = ::read(report[0], &seconds, sizeof seconds) == sizeof seconds &&
                ::read(report[0], &handler, sizeof handler) == sizeof handler;
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (!read || handler <= 0) {
      state.SkipWithError("the handler did not start");
      break;
    }
    state.SetIterationTime(seconds);
    while (!Ended(handler)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FirstStartCrashReporter)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// A start while a handler runs (the second start of a run, before play): it ends that handler
// and waits the second that ending processes by name waits.
void BM_ReplacingStartCrashReporter(benchmark::State& state) {
  const std::string dir = MakeFolder();
  NtPath root = PrepareRoot(dir);
  // The texts go to /dev/null: only the time counts.
  std::fflush(stdout);
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, 1);
  if (!StartCrashReporter(root)) state.SkipWithError("the handler did not start");
  for (auto _ : state) {
    if (!StartCrashReporter(root)) state.SkipWithError("the handler did not start");
  }
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  close(devNull);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplacingStartCrashReporter)->Unit(benchmark::kMillisecond)->Iterations(5);

// A probe with `range(0)` parked threads crashes through a null pointer; the time runs from the crash (the report's own clock
// reading, taken in the signal handler) to the moment the report's file was complete.
void BM_CrashToReport(benchmark::State& state) {
  const std::string dir = MakeFolder();
  const std::string handler = dir + "/handler-under-bench";
  fs::copy_file(ORVIX_CRASH_HANDLER, handler);
  double bytes = 0;
  double threads = 0;
  for (auto _ : state) {
    const std::string database = dir + "/crash";
    fs::remove_all(database);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {ORVIX_CRASH_PROBE, handler, database,
                                     "https://127.0.0.1:9/crashreports",
                                     "--threads=" + std::to_string(state.range(0))};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, ORVIX_CRASH_PROBE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    char line[64] = {};
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0 || read(out[0], line, sizeof line - 1) <= 0 ||
        std::string(line).rfind("handler ", 0) != 0) {
      state.SkipWithError("the probe's handler did not start");
      break;
    }
    ssize_t ignored = write(in[1], "null\n", 5);
    (void)ignored;
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    close(out[0]);

    std::string report;
    struct statx file = {};
    for (const auto& entry : fs::directory_iterator(database + "/pending")) {
      report = entry.path();
      statx(AT_FDCWD, report.c_str(), 0, STATX_MTIME, &file);
    }
    if (report.empty()) {
      state.SkipWithError("no report");
      break;
    }
    std::ifstream in_file(report);
    std::stringstream text;
    text << in_file.rdbuf();
    nlohmann::json json = nlohmann::json::parse(text.str());
    // "time" is the crash in milliseconds: "YYYY-MM-DDTHH:MM:SS.mmmZ".
    std::tm parts = {};
    int milliseconds = 0;
    std::sscanf(json["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year,
                &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                &milliseconds);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const double crash = static_cast<double>(timegm(&parts)) + milliseconds / 1000.0;
    const double written = static_cast<double>(file.stx_mtime.tv_sec) +
                           file.stx_mtime.tv_nsec / 1e9;
    state.SetIterationTime(written - crash);
    bytes += static_cast<double>(text.str().size());
    threads += static_cast<double>(json["threads"].size());
  }
  state.counters["report_bytes"] = bytes / static_cast<double>(state.iterations());
  state.counters["threads"] = threads / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_CrashToReport)
    ->Arg(1)
    ->Arg(40)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
