// A crash report: what the handler reads of a crashed process, and its JSON form on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace crash {

struct CrashInfo {
  pid_t pid = 0;
  pid_t tid = 0;          // the crashing thread
  int signo = 0;
  int code = 0;           // si_code
  std::uint64_t address = 0;  // si_addr (the faulting address for SIGSEGV/SIGBUS)
  std::uint64_t pc = 0;       // interrupted context's instruction pointer
  std::uint64_t sp = 0;
  pid_t senderPid = 0;        // for a signal sent by another process (si_code <= 0)
  std::int64_t timeNs = 0;    // CLOCK_REALTIME
  std::string runId;          // empty when not known
};

struct Frame {
  std::uint64_t pc = 0;        // the frame's address (return address for frames above the first)
  std::string module;          // file name of the module holding it, empty when none
  std::string buildId;         // the module's ELF build-id in lower-case hexadecimal, may be empty
  std::uint64_t offset = 0;    // pc - the module's load address
  std::string symbol;          // empty when not known
  std::uint64_t symbolOffset = 0;
};

struct ThreadRecord {
  pid_t tid = 0;
  std::string name;  // /proc/PID/task/TID/comm
  bool crashed = false;
  std::vector<Frame> frames;  // innermost first
  std::string error;          // why the thread could not be unwound (or not fully), else empty
};

struct ModuleRecord {
  std::string name;  // file name
  std::string path;
  std::string buildId;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct CrashReport {
  std::string id;       // 36-character UUID text (version 4)
  CrashInfo info;
  std::string capture;  // "ptrace" or "client"
  std::string executable;                // /proc/PID/exe
  std::vector<std::string> commandLine;  // /proc/PID/cmdline
  std::vector<std::pair<std::string, std::string>> annotations;
  std::vector<ThreadRecord> threads;  // the crashing thread first
  std::vector<ModuleRecord> modules;  // by start address
  std::vector<std::string> errors;    // what could not be read
};

// A new report identifier (UUID version 4 from getrandom).
std::string NewReportId();

// Reads the stopped process through ptrace (elfutils' libdw): every thread's frames, the modules
// with build-ids, symbols. False with `error` when the process cannot be attached (the caller
// then asks the client for its own frames).
bool CaptureWithPtrace(const CrashInfo& info, CrashReport* report, std::string* error);

// The same with its own time budget. The crashing thread is always unwound (up to 256 frames)
// and named; other threads not reached within the budget, or in uninterruptible sleep (a stop
// request would wait for them), are listed with an error and no frames, and their frames are
// named only while half the budget more is left (else module and offset only). On failure
// `report` is left as it was. The three-argument form uses kPtraceUnwindBudget.
inline constexpr std::chrono::milliseconds kPtraceUnwindBudget{1000};
bool CaptureWithPtrace(const CrashInfo& info, CrashReport* report, std::string* error,
                       std::chrono::milliseconds budget);

// The road without ptrace: the crashing thread's return addresses as the client captured them,
// named with the modules of /proc/PID/maps when that can be read. An address equal to
// `info.pc` is taken as the interrupted instruction, the others as return addresses. Replaces
// the report's threads and modules; what could not be read is added to its errors.
void CaptureFromClientFrames(const CrashInfo& info, const std::uint64_t* frames, std::size_t count,
                             CrashReport* report);

// A signal's name ("SIGSEGV"), null when unknown.
const char* SignalName(int signo);
// The name of si_code `code` of signal `signo` ("SEGV_MAPERR", "SI_USER"...), null when unknown.
const char* SignalCodeName(int signo, int code);

// The report's JSON text (one object, UTF-8, ending in a newline).
std::string ReportToJson(const CrashReport& report);

}  // namespace crash
