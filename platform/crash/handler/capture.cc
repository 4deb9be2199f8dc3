// Reading a crashed process: every thread's stack through ptrace with elfutils' libdwfl, or the
// crashing thread's return addresses as the client sent them, named with the process's modules.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crash/database.h"
#include "platform/crash/handler/report.h"

namespace crash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxFrames = 256;

std::string ProcPath(pid_t pid, const std::string& rest) {
  return "/proc/" + std::to_string(pid) + "/" + rest;
}

std::string ThreadName(pid_t pid, pid_t tid) {
  std::string name;
  if (!ReadWholeFile(ProcPath(pid, "task/" + std::to_string(tid) + "/comm"), &name)) return {};
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// /proc/PID/exe and /proc/PID/cmdline; what cannot be read goes to `errors`.
void ReadProcessFacts(pid_t pid, CrashReport* report) {
  std::string exe = ProcPath(pid, "exe");
  std::vector<char> target(4096);
  ssize_t n = readlink(exe.c_str(), target.data(), target.size());
  if (n >= 0 && static_cast<std::size_t>(n) < target.size()) {
    report->executable.assign(target.data(), static_cast<std::size_t>(n));
  } else {
    report->errors.push_back("cannot read " + exe + ": " + std::strerror(errno));
  }
  std::string commandLine;
  if (!ReadWholeFile(ProcPath(pid, "cmdline"), &commandLine)) {
    report->errors.push_back("cannot read " + ProcPath(pid, "cmdline") + ": " +
                             std::strerror(errno));
    return;
  }
  report->commandLine.clear();
  for (std::size_t start = 0; start < commandLine.size();) {
    std::size_t end = commandLine.find('\0', start);
    if (end == std::string::npos) end = commandLine.size();
    report->commandLine.push_back(commandLine.substr(start, end - start));
    start = end + 1;
  }
}

std::string Demangle(const char* name) {
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return name;
  }
  std::string result = demangled;
  std::free(demangled);
  return result;
}

std::string HexBytes(const unsigned char* bytes, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string DwflError() {
  const char* message = dwfl_errmsg(-1);
  return message != nullptr ? message : "unknown libdwfl error";
}

// libdwfl's standard search asks debuginfod servers when DEBUGINFOD_URLS is set, which can mean
// downloads of hundreds of megabytes while the crashed process waits: then only the local
// build-id tree (/usr/lib/debug/.build-id) is searched.
int FindDebuginfo(Dwfl_Module* module, void** userdata, const char* moduleName, Dwarf_Addr base,
                  const char* file, const char* debuglink, GElf_Word crc, char** debugFile) {
  const char* urls = std::getenv("DEBUGINFOD_URLS");
  if (urls != nullptr && urls[0] != '\0') {
    return dwfl_build_id_find_debuginfo(module, userdata, moduleName, base, file, debuglink, crc,
                                        debugFile);
  }
  return dwfl_standard_find_debuginfo(module, userdata, moduleName, base, file, debuglink, crc,
                                      debugFile);
}

const Dwfl_Callbacks kProcessCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = FindDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

struct DwflEnd {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
using DwflPtr = std::unique_ptr<Dwfl, DwflEnd>;

// A session with the modules of /proc/PID/maps reported. Null with `error` when the maps
// cannot be read (the process is gone or not ours to read).
DwflPtr ReportModules(pid_t pid, std::string* error) {
  DwflPtr dwfl(dwfl_begin(&kProcessCallbacks));
  if (dwfl == nullptr) {
    *error = "dwfl_begin: " + DwflError();
    return nullptr;
  }
  dwfl_report_begin(dwfl.get());
  int result = dwfl_linux_proc_report(dwfl.get(), pid);
  if (result != 0) {
    std::string reason = result > 0 ? std::strerror(result) : DwflError();
    *error = "cannot read the modules of process " + std::to_string(pid) + ": " + reason;
    return nullptr;
  }
  if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    *error = "cannot read the modules of process " + std::to_string(pid) + ": " + DwflError();
    return nullptr;
  }
  return dwfl;
}

// A module's symbols by address. libdwfl's own lookup scans the whole symbol table for every
// address, which takes seconds for a few thousand frames in a large module.
class SymbolIndex {
 public:
  explicit SymbolIndex(Dwfl_Module* module) {
    int count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
      GElf_Sym symbol;
      GElf_Addr address = 0;
      GElf_Word section = 0;
      const char* name =
          dwfl_module_getsym_info(module, i, &symbol, &address, &section, nullptr, nullptr);
      if (name == nullptr || name[0] == '\0' || address == 0) continue;
      if (section == SHN_UNDEF || section == static_cast<GElf_Word>(-1)) continue;
      int type = GELF_ST_TYPE(symbol.st_info);
      if (type == STT_SECTION || type == STT_FILE || type == STT_TLS) continue;
      int binding = GELF_ST_BIND(symbol.st_info);
      int rank = (symbol.st_size > 0 ? 4 : 0) +
                 (binding == STB_GLOBAL ? 2 : binding == STB_WEAK ? 1 : 0);
      entries_.push_back({address, symbol.st_size, name, rank});
    }
    // One entry per address: the best of its aliases (sized, then global before weak before
    // local, then the first in the table).
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.start != b.start ? a.start < b.start : a.rank > b.rank;
    });
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return a.start == b.start; }),
                   entries_.end());
  }

  // The symbol holding `address`: the nearest one at or below it when it has no size, else the
  // nearest that covers it. False when none.
  bool Find(std::uint64_t address, const char** name, std::uint64_t* start) const {
    auto after = std::upper_bound(
        entries_.begin(), entries_.end(), address,
        [](std::uint64_t value, const Entry& entry) { return value < entry.start; });
    if (after == entries_.begin()) return false;
    if (std::prev(after)->size == 0) return Found(*std::prev(after), name, start);
    // Symbols may nest (a function holding a smaller one): look a little further back.
    auto it = after;
    for (int steps = 0; it != entries_.begin() && steps < 16; ++steps) {
      --it;
      if (it->size > 0 && address - it->start < it->size) return Found(*it, name, start);
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t start;
    std::uint64_t size;
    const char* name;  // owned by the session
    int rank;
  };

  static bool Found(const Entry& entry, const char** name, std::uint64_t* start) {
    *name = entry.name;
    *start = entry.start;
    return true;
  }

  std::vector<Entry> entries_;
};

// A symbol's name for the report: without its version ("memcpy@@GLIBC_2.14"), demangled.
std::string SymbolName(const char* name) {
  std::string plain = name;
  std::size_t at = plain.find('@');
  if (at != std::string::npos && at > 0) plain.resize(at);
  return Demangle(plain.c_str());
}

// The modules' records and symbols, read once each, and the frames already named.
class ModuleTable {
 public:
  // After `deadline` no more symbol tables are read, except for urgent frames; frames keep
  // their module and offset.
  explicit ModuleTable(Dwfl* dwfl, Clock::time_point deadline = Clock::time_point::max())
      : dwfl_(dwfl), deadline_(deadline) {}

  // One frame named: its module, build-id, offset and symbol. A return address is looked up one
  // byte back, inside the call that returns there (a call may be a function's last instruction).
  Frame Name(std::uint64_t pc, bool exact, bool urgent) {
    auto key = std::make_pair(pc, exact);
    auto known = frames_.find(key);
    if (known != frames_.end()) return known->second;
    Frame frame;
    frame.pc = pc;
    std::uint64_t lookup = exact || pc == 0 ? pc : pc - 1;
    Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, lookup) : nullptr;
    if (module != nullptr) {
      Module& entry = Of(module);
      entry.holdsFrames = true;
      frame.module = entry.record.name;
      frame.buildId = entry.record.buildId;
      frame.offset = pc - entry.record.start;
      if (!entry.symbolsRead && entry.isElf && (urgent || Clock::now() < deadline_)) {
        entry.symbolsRead = true;
        entry.symbols = std::make_unique<SymbolIndex>(module);
      }
      const char* name = nullptr;
      std::uint64_t start = 0;
      if (entry.symbols != nullptr && entry.symbols->Find(lookup, &name, &start)) {
        frame.symbol = SymbolName(name);
        frame.symbolOffset = pc - start;
      }
      // A frame named without symbols is not kept: a later urgent one may read them.
      if (!entry.symbolsRead) return frame;
    }
    frames_.emplace(key, frame);
    return frame;
  }

  // The modules of the session by start address: the ELF files, and whatever else a frame
  // lies in (mapped data files are left out).
  std::vector<ModuleRecord> All() {
    std::vector<Dwfl_Module*> modules;
    if (dwfl_ != nullptr) dwfl_getmodules(dwfl_, Collect, &modules, 0);
    std::vector<ModuleRecord> all;
    for (Dwfl_Module* module : modules) {
      const Module& entry = Of(module);
      if (entry.isElf || entry.holdsFrames) all.push_back(entry.record);
    }
    std::sort(all.begin(), all.end(),
              [](const ModuleRecord& a, const ModuleRecord& b) { return a.start < b.start; });
    return all;
  }

 private:
  struct Module {
    ModuleRecord record;
    bool isElf = false;
    bool holdsFrames = false;
    bool symbolsRead = false;
    std::unique_ptr<SymbolIndex> symbols;
  };

  static int Collect(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void* arg) {
    static_cast<std::vector<Dwfl_Module*>*>(arg)->push_back(module);
    return DWARF_CB_OK;
  }

  Module& Of(Dwfl_Module* module) {
    auto found = modules_.find(module);
    if (found != modules_.end()) return found->second;
    Module& entry = modules_[module];
    Dwarf_Addr start = 0;
    Dwarf_Addr end = 0;
    const char* name =
        dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    entry.record.start = start;
    entry.record.end = end;
    entry.record.path = name != nullptr ? name : "";
    if (entry.record.path.starts_with("[vdso")) {
      // libdwfl names it "[vdso: PID]"; /proc/PID/maps says "[vdso]".
      entry.record.path = entry.record.name = "[vdso]";
    } else {
      std::size_t slash = entry.record.path.rfind('/');
      entry.record.name =
          slash == std::string::npos ? entry.record.path : entry.record.path.substr(slash + 1);
    }
    // The build-id note is read from the file once it is open.
    Dwarf_Addr bias = 0;
    entry.isElf = dwfl_module_getelf(module, &bias) != nullptr;
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int length = entry.isElf ? dwfl_module_build_id(module, &bits, &vaddr) : 0;
    if (length > 0 && bits != nullptr) entry.record.buildId = HexBytes(bits, length);
    return entry;
  }

  Dwfl* dwfl_;
  Clock::time_point deadline_;
  std::unordered_map<Dwfl_Module*, Module> modules_;
  std::map<std::pair<std::uint64_t, bool>, Frame> frames_;
};

struct RawFrame {
  std::uint64_t pc = 0;
  bool exact = false;  // the interrupted instruction itself, not a return address
};

// One thread's walk: frames as the unwinder gives them, named later.
struct ThreadWalk {
  ThreadRecord record;
  std::vector<RawFrame> frames;
  Clock::time_point deadline = Clock::time_point::max();
  bool truncated = false;
  bool outOfTime = false;
};

int OnFrame(Dwfl_Frame* state, void* arg) {
  auto* walk = static_cast<ThreadWalk*>(arg);
  Dwarf_Addr pc = 0;
  bool isActivation = false;
  if (!dwfl_frame_pc(state, &pc, &isActivation)) return DWARF_CB_ABORT;
  // A zero return address ends a stack whose outermost frame has no unwind information.
  if (pc == 0 && !walk->frames.empty()) return DWARF_CB_ABORT;
  walk->frames.push_back({pc, isActivation});
  if (walk->frames.size() >= kMaxFrames) {
    walk->truncated = true;
    return DWARF_CB_ABORT;
  }
  if (Clock::now() >= walk->deadline) {
    walk->outOfTime = true;
    return DWARF_CB_ABORT;
  }
  return DWARF_CB_OK;
}

// The crashing thread stands in the crash client's signal handler: its stack starts with the
// handler's own frames and a signal frame. The report starts it at the interrupted instruction,
// when that is found. The unwinder does not always mark the frame below a signal frame as one
// (it did not in sanitizer builds), so the address alone decides: none of the handler's return
// addresses can be the instruction the signal interrupted.
void DropCrashClientFrames(const CrashInfo& info, std::vector<RawFrame>* frames) {
  if (info.pc == 0) return;
  for (std::size_t i = 1; i < frames->size(); ++i) {
    if ((*frames)[i].pc == info.pc) {
      (*frames)[i].exact = true;
      frames->erase(frames->begin(), frames->begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// The result of dwfl_thread_getframes / dwfl_getthread_frames as the thread's error text.
void NoteWalkEnd(int result, ThreadWalk* walk) {
  if (walk->truncated) {
    walk->record.error = "stack truncated at " + std::to_string(kMaxFrames) + " frames";
  } else if (walk->outOfTime) {
    walk->record.error = "unwinding stopped: time limit reached";
  } else if (result == -1 && walk->frames.empty()) {
    walk->record.error = "cannot read the thread: " + DwflError();
  } else if (result == -1) {
    walk->record.error = "unwinding stopped: " + DwflError();
  }
}

// The state letter of /proc/PID/task/TID/stat ('S', 'D', 'T'...), 0 when unknown.
char ThreadState(pid_t pid, pid_t tid) {
  std::string stat;
  if (!ReadWholeFile(ProcPath(pid, "task/" + std::to_string(tid) + "/stat"), &stat)) return 0;
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

struct ProcessWalk {
  pid_t pid = 0;
  pid_t skip = 0;  // the crashing thread, walked first
  Clock::time_point deadline;
  std::vector<ThreadWalk> threads;
  // Threads in uninterruptible sleep, tried again at the end: a stop request waits until such
  // a thread wakes, which may be never.
  std::vector<std::size_t> sleeping;
};

int OnThread(Dwfl_Thread* thread, void* arg) {
  auto* process = static_cast<ProcessWalk*>(arg);
  pid_t tid = dwfl_thread_tid(thread);
  if (tid == process->skip) return DWARF_CB_OK;
  ThreadWalk walk;
  walk.record.tid = tid;
  walk.record.name = ThreadName(process->pid, tid);
  if (Clock::now() >= process->deadline) {
    walk.record.error = "not unwound: time limit reached";
  } else if (ThreadState(process->pid, tid) == 'D') {
    walk.record.error = "not unwound: in uninterruptible sleep";
    process->sleeping.push_back(process->threads.size());
  } else {
    walk.deadline = process->deadline;
    int result = dwfl_thread_getframes(thread, OnFrame, &walk);
    NoteWalkEnd(result, &walk);
  }
  process->threads.push_back(std::move(walk));
  return DWARF_CB_OK;
}

bool IsThreadOf(pid_t pid, pid_t tid) {
  struct stat st;
  return tid > 0 && stat(ProcPath(pid, "task/" + std::to_string(tid)).c_str(), &st) == 0;
}

}  // namespace

std::string NewReportId() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof bytes) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexBytes(bytes, sizeof bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool CaptureWithPtrace(const CrashInfo& info, CrashReport* report, std::string* error) {
  return CaptureWithPtrace(info, report, error, kPtraceUnwindBudget);
}

bool CaptureWithPtrace(const CrashInfo& info, CrashReport* report, std::string* error,
                       std::chrono::milliseconds budget) {
  Clock::time_point start = Clock::now();
  if (info.pid <= 0) {
    *error = "no process to read";
    return false;
  }
  DwflPtr dwfl = ReportModules(info.pid, error);
  if (dwfl == nullptr) return false;
  int attached = dwfl_linux_proc_attach(dwfl.get(), info.pid, false);
  if (attached != 0) {
    std::string reason = attached > 0 ? std::strerror(attached) : DwflError();
    *error = "cannot attach to process " + std::to_string(info.pid) + ": " + reason;
    return false;
  }
  // Filled aside: on failure the caller's report stays as it was.
  CrashReport result = *report;
  result.info = info;
  result.capture = "ptrace";
  ReadProcessFacts(info.pid, &result);

  ProcessWalk process;
  process.pid = info.pid;
  process.deadline = start + budget;
  // libdwfl takes any thread id for the process's: one of another process must not be read.
  if (IsThreadOf(info.pid, info.tid)) {
    ThreadWalk crashed;
    crashed.record.tid = info.tid;
    crashed.record.name = ThreadName(info.pid, info.tid);
    crashed.record.crashed = true;
    int walked = dwfl_getthread_frames(dwfl.get(), info.tid, OnFrame, &crashed);
    NoteWalkEnd(walked, &crashed);
    DropCrashClientFrames(info, &crashed.frames);
    process.threads.push_back(std::move(crashed));
    process.skip = info.tid;
  } else {
    result.errors.push_back("the crashing thread " + std::to_string(info.tid) +
                            " is not a thread of process " + std::to_string(info.pid));
  }
  if (dwfl_getthreads(dwfl.get(), OnThread, &process) == -1) {
    result.errors.push_back("cannot list the threads: " + DwflError());
  }
  for (std::size_t index : process.sleeping) {
    ThreadWalk& walk = process.threads[index];
    if (Clock::now() >= process.deadline || ThreadState(info.pid, walk.record.tid) == 'D') {
      continue;
    }
    walk.record.error.clear();
    walk.deadline = process.deadline;
    int walked = dwfl_getthread_frames(dwfl.get(), walk.record.tid, OnFrame, &walk);
    NoteWalkEnd(walked, &walk);
  }

  bool anyRead = false;
  for (const ThreadWalk& walk : process.threads) anyRead = anyRead || !walk.frames.empty();
  if (!anyRead) {
    std::string reason = "no thread could be read";
    if (!process.threads.empty() && !process.threads.front().record.error.empty()) {
      reason = process.threads.front().record.error;
    }
    *error = "cannot attach to process " + std::to_string(info.pid) + ": " + reason;
    return false;
  }

  // The threads run again; what is left reads files. The crashing thread's frames are always
  // named, the others' while time is left.
  ModuleTable modules(dwfl.get(), start + budget + budget / 2);
  result.threads.clear();
  for (ThreadWalk& walk : process.threads) {
    for (const RawFrame& raw : walk.frames) {
      walk.record.frames.push_back(modules.Name(raw.pc, raw.exact, walk.record.crashed));
    }
    result.threads.push_back(std::move(walk.record));
  }
  result.modules = modules.All();
  *report = std::move(result);
  return true;
}

void CaptureFromClientFrames(const CrashInfo& info, const std::uint64_t* frames, std::size_t count,
                             CrashReport* report) {
  report->info = info;
  report->capture = "client";
  std::string error;
  DwflPtr dwfl;
  if (info.pid > 0) {
    ReadProcessFacts(info.pid, report);
    dwfl = ReportModules(info.pid, &error);
  } else {
    error = "no process to read";
  }
  if (dwfl == nullptr) report->errors.push_back(error + "; frames are plain addresses");

  ModuleTable modules(dwfl.get());
  ThreadRecord thread;
  thread.tid = info.tid;
  thread.name = info.pid > 0 ? ThreadName(info.pid, info.tid) : "";
  thread.crashed = true;
  count = std::min(count, kMaxFrames);
  std::size_t first = 0;
  for (std::size_t i = 1; i < count && info.pc != 0; ++i) {
    if (frames[i] == info.pc) {
      first = i;
      break;
    }
  }
  for (std::size_t i = first; i < count; ++i) {
    // The interrupted instruction is exact; everything else is a return address.
    bool exact = frames[i] == info.pc;
    thread.frames.push_back(modules.Name(frames[i], exact, true));
  }
  report->threads.clear();
  report->threads.push_back(std::move(thread));
  report->modules = modules.All();
}

}  // namespace crash
