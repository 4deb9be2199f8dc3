// A crash report's JSON form. Addresses are "0x..." texts (JSON numbers lose 64-bit precision);
// texts taken from the process may hold any bytes, so invalid UTF-8 is replaced on output.
#include <signal.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/crash/handler/report.h"

namespace crash {
namespace {

using Json = nlohmann::ordered_json;

// No padding: 4096 gives "0x1000" and 0 gives "0x0". The longest text, "0x" with 16 digits and the
// closing zero, takes 19 of the 24 bytes.
std::string HexAddress(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// For fields where empty means not known, so that a reader of the JSON sees null instead of an
// empty text.
Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// "2026-12-17T14:22:40.123Z" (UTC, milliseconds).
std::string FormatTime(std::int64_t timeNs) {
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns the
  // parts are 0 and -1, corrected below to -1 and 999999999, which prints as
  // 1969-12-31T23:59:59.999Z.
  std::int64_t seconds = timeNs / 1000000000;
  std::int64_t remainder = timeNs % 1000000000;
  if (remainder < 0) {
    seconds -= 1;
    remainder += 1000000000;
  }
  time_t whole = static_cast<time_t>(seconds);
  struct tm utc;
  // 64-bit nanoseconds reach about 292 years either side of 1970, well within what gmtime_r can
  // express; the fixed text is only a guard.
  if (gmtime_r(&whole, &utc) == nullptr) return "1970-01-01T00:00:00.000Z";
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char text[64];
  // Milliseconds are cut, not rounded: 123999999 ns gives .123, so the fraction never carries into
  // the seconds already formatted.
  std::snprintf(text, sizeof text, "%s.%03dZ", date, static_cast<int>(remainder / 1000000));
  return text;
}

// A row of the lookup tables below. The names are string literals, so pointers to them stay valid
// for the whole run.
struct CodeName {
  int code;
  const char* name;
};

// Codes shared by every signal (sent by a process or by the kernel).
constexpr CodeName kGenericCodes[] = {
    {SI_USER, "SI_USER"},       {SI_KERNEL, "SI_KERNEL"}, {SI_QUEUE, "SI_QUEUE"},
    {SI_TIMER, "SI_TIMER"},     {SI_MESGQ, "SI_MESGQ"},   {SI_ASYNCIO, "SI_ASYNCIO"},
    {SI_SIGIO, "SI_SIGIO"},     {SI_TKILL, "SI_TKILL"},
};
// Each signal has a table of its own because the numbers repeat: code 1 is SEGV_MAPERR here, but
// BUS_ADRALN for SIGBUS and FPE_INTDIV for SIGFPE.
constexpr CodeName kSegvCodes[] = {
    {SEGV_MAPERR, "SEGV_MAPERR"}, {SEGV_ACCERR, "SEGV_ACCERR"},
    {SEGV_BNDERR, "SEGV_BNDERR"}, {SEGV_PKUERR, "SEGV_PKUERR"},
};
constexpr CodeName kBusCodes[] = {
    {BUS_ADRALN, "BUS_ADRALN"},       {BUS_ADRERR, "BUS_ADRERR"},
    {BUS_OBJERR, "BUS_OBJERR"},       {BUS_MCEERR_AR, "BUS_MCEERR_AR"},
    {BUS_MCEERR_AO, "BUS_MCEERR_AO"},
};
constexpr CodeName kIllCodes[] = {
    {ILL_ILLOPC, "ILL_ILLOPC"}, {ILL_ILLOPN, "ILL_ILLOPN"}, {ILL_ILLADR, "ILL_ILLADR"},
    {ILL_ILLTRP, "ILL_ILLTRP"}, {ILL_PRVOPC, "ILL_PRVOPC"}, {ILL_PRVREG, "ILL_PRVREG"},
    {ILL_COPROC, "ILL_COPROC"}, {ILL_BADSTK, "ILL_BADSTK"},
};
constexpr CodeName kFpeCodes[] = {
    {FPE_INTDIV, "FPE_INTDIV"}, {FPE_INTOVF, "FPE_INTOVF"}, {FPE_FLTDIV, "FPE_FLTDIV"},
    {FPE_FLTOVF, "FPE_FLTOVF"}, {FPE_FLTUND, "FPE_FLTUND"}, {FPE_FLTRES, "FPE_FLTRES"},
    {FPE_FLTINV, "FPE_FLTINV"}, {FPE_FLTSUB, "FPE_FLTSUB"},
};
constexpr CodeName kTrapCodes[] = {
    {TRAP_BRKPT, "TRAP_BRKPT"},
    {TRAP_TRACE, "TRAP_TRACE"},
    {TRAP_BRANCH, "TRAP_BRANCH"},
    {TRAP_HWBKPT, "TRAP_HWBKPT"},
};
// glibc does not define these; <asm-generic/siginfo.h> clashes with <signal.h>.
constexpr CodeName kSysCodes[] = {
    {1, "SYS_SECCOMP"},
    {2, "SYS_USER_DISPATCH"},
};

// The table's length is deduced from the array, so a new row needs no count changed. Null when no
// row matches.
template <std::size_t N>
const char* Find(const CodeName (&table)[N], int code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// An offset of 0 is a real value, so whether offsets mean anything is decided by the module and
// symbol texts. The offset in the module is an address text, the offset in the symbol a plain
// number.
Json FrameJson(const Frame& frame) {
  bool inModule = !frame.module.empty();
  bool named = !frame.symbol.empty();
  Json json;
  json["pc"] = HexAddress(frame.pc);
  json["module"] = TextOrNull(frame.module);
  json["build_id"] = TextOrNull(frame.buildId);
  json["offset"] = inModule ? Json(HexAddress(frame.offset)) : Json(nullptr);
  json["symbol"] = TextOrNull(frame.symbol);
  json["symbol_offset"] = named ? Json(frame.symbolOffset) : Json(nullptr);
  return json;
}

}  // namespace

const char* SignalName(int signo) {
  static constexpr CodeName kSignals[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
      {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},   {SIGKILL, "SIGKILL"},
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},
  };
  return Find(kSignals, signo);
}

// The shared codes can be tried first without hiding a signal's own: they are zero, negative or
// SI_KERNEL (128), while the codes in the signal tables are small positive numbers. SIGSEGV with 2
// gives SEGV_ACCERR, with -6 SI_TKILL.
const char* SignalCodeName(int signo, int code) {
  if (const char* name = Find(kGenericCodes, code)) return name;
  switch (signo) {
    case SIGSEGV: return Find(kSegvCodes, code);
    case SIGBUS: return Find(kBusCodes, code);
    case SIGILL: return Find(kIllCodes, code);
    case SIGFPE: return Find(kFpeCodes, code);
    case SIGTRAP: return Find(kTrapCodes, code);
    case SIGSYS: return Find(kSysCodes, code);
    default: return nullptr;
  }
}

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order of the fields on disk.
std::string ReportToJson(const CrashReport& report) {
  const CrashInfo& info = report.info;
  Json json;
  json["format"] = "orvix-crash-report";
  json["format_version"] = 1;
  json["id"] = report.id;
  json["time"] = FormatTime(info.timeNs);
  json["run_id"] = TextOrNull(info.runId);
  json["capture"] = report.capture;

  // Json::array() makes an empty list come out as []; a plain Json that nothing was pushed to
  // would be null. The same holds for the other lists and for Json::object().
  Json commandLine = Json::array();
  for (const std::string& argument : report.commandLine) commandLine.push_back(argument);
  // The library reads this list as an object because each entry is a pair that begins with a
  // string; an entry of another form would turn the whole into an array.
  json["process"] = {
      {"pid", info.pid}, {"executable", report.executable}, {"command_line", commandLine}};

  const char* name = SignalName(info.signo);
  const char* codeName = SignalCodeName(info.signo, info.code);
  Json signal;
  signal["number"] = info.signo;
  // A null pointer must not reach the library's string conversion, hence the test; the number
  // above still identifies an unnamed signal.
  signal["name"] = name != nullptr ? Json(name) : Json(nullptr);
  signal["code"] = info.code;
  signal["code_name"] = codeName != nullptr ? Json(codeName) : Json(nullptr);
  // A signal a process sent (si_code <= 0) has a sender instead of an address.
  signal["address"] = info.code > 0 ? Json(HexAddress(info.address)) : Json(nullptr);
  // An abort() arrives with SI_TKILL (-6), so it gets a sender and a null address. A SIGSEGV with
  // SEGV_MAPERR (1) gets the address and a null sender.
  signal["sender_pid"] = info.code <= 0 ? Json(info.senderPid) : Json(nullptr);
  json["signal"] = signal;

  json["crashed_thread"] = info.tid;
  json["pc"] = HexAddress(info.pc);
  json["sp"] = HexAddress(info.sp);

  Json annotations = Json::object();
  // A key given twice keeps its first place and takes the last value: a=1 then a=2 gives
  // {"a":"2"}.
  for (const auto& [key, value] : report.annotations) annotations[key] = value;
  json["annotations"] = annotations;

  Json threads = Json::array();
  // The order is the report's own, so the crashing thread stays first. A thread without frames is
  // still listed, with its error saying why.
  for (const ThreadRecord& thread : report.threads) {
    Json frames = Json::array();
    for (const Frame& frame : thread.frames) frames.push_back(FrameJson(frame));
    Json entry;
    entry["tid"] = thread.tid;
    entry["name"] = thread.name;
    entry["crashed"] = thread.crashed;
    entry["error"] = TextOrNull(thread.error);
    entry["frames"] = frames;
    threads.push_back(entry);
  }
  json["threads"] = threads;

  Json modules = Json::array();
  for (const ModuleRecord& module : report.modules) {
    Json entry;
    entry["name"] = module.name;
    entry["path"] = module.path;
    entry["build_id"] = TextOrNull(module.buildId);
    entry["start"] = HexAddress(module.start);
    entry["end"] = HexAddress(module.end);
    modules.push_back(entry);
  }
  json["modules"] = modules;

  Json errors = Json::array();
  for (const std::string& error : report.errors) errors.push_back(error);
  json["errors"] = errors;

  // -1 puts the whole object on one line. The replace handler matters: by default the library
  // throws on invalid UTF-8, and one odd byte in a command line or thread name would cost the
  // whole report.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace crash
