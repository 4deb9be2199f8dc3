// The crash client and the handler program together: the database, the handler's start, and
// real crashes of a probe process, each of which must leave exactly one complete report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/crash/crashpad.h"
#include "platform/crash/database.h"
#include "platform/win32/text.h"
#include "tests/services/crash_report_receiver.h"
#include "tests/support/test_support.h"

// Runs a report database directly, and also through a spawned probe process that starts a handler
// and then dies on command. A Probe owns one such child: commands go in on its standard input,
// answers come back a line at a time, and its wait status tells how it died. CrashClientTest gives
// each test its own folder, handler copy and database path, which become the probe's arguments. A
// crash test reads the start's answer first, then causes the crash, waits for the exit, and only
// then looks for reports on disk.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::ScopedEnv;
using test_support::TempDir;

// Lower case matters: the listing test writes the same identifier in upper case and expects it to
// be left out.
constexpr char kReportId[] = "0f1e2d3c-4b5a-4697-8877-665544332211";

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted because directory order is unspecified and callers compare with exact lists. With the
// error code overload a folder that cannot be opened gives an empty list, not an exception.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::FilePath DosPath(const std::string& posix) {
  return base::FilePath(platform::PosixToDosPath(posix));
}

// True once `pid` has ended (gone, or a zombie nobody reaps here).
bool ProcessEnded(int pid) {
  // The file vanishes with the process, so a failed read means it is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The process name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (handler) Z 1" the last ')' is at 11 and the state letter at 13.
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(CrashDatabaseTest, InitializeCreatesTheLastFolderOnly) {
  TempDir dir;
  const std::string folder = dir.path() + "/crash";
  struct Case {
    const char* what;
    base::FilePath path;
    bool opens;
  };
  // The order of the last two cases counts: the DOS path creates the folder, then the NT path must
  // open the same one again.
  const std::vector<Case> cases = {
      {"parent missing", DosPath(dir.path() + "/missing/crash"), false},
      {"another drive", base::FilePath(u"C:\\crash"), false},
      {"relative", base::FilePath(u"crash"), false},
      {"a file in the way", DosPath(dir.Write("file", "x")), false},
      {"DOS path", DosPath(folder), true},
      {"NT path, again", base::FilePath(u"\\??\\" + platform::PosixToDosPath(folder)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<crashpad::CrashReportDatabase> database =
        crashpad::CrashReportDatabase::Initialize(c.path);
    EXPECT_EQ(database != nullptr, c.opens);
  }
  // A refused path must leave nothing behind, not even the parent it lacked.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
  // Opening the folder twice gives the same four entries as opening it once.
  EXPECT_EQ(FilesIn(folder),
            (std::vector<std::string>{"completed", "new", "pending", "settings.json"}));

  // Uploads start disabled; the setting survives a new opening.
  auto database = crashpad::CrashReportDatabase::Initialize(DosPath(folder));
  ASSERT_NE(database, nullptr);
  // Starts as the opposite of the expected value, so a getter that succeeds without writing its
  // result is caught.
  bool enabled = true;
  ASSERT_TRUE(database->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(database->GetSettings()->SetUploadsEnabled(true));
  // `enabled` is still false here, so the true expected below can only come from what the first
  // database stored on disk.
  database = crashpad::CrashReportDatabase::Initialize(DosPath(folder));
  ASSERT_TRUE(database->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(FilesIn(folder),
            (std::vector<std::string>{"completed", "new", "pending", "settings.json"}));

  // A damaged settings file reads as disabled.
  std::ofstream(folder + "/settings.json") << "{\"uploads_enabled\": tru";
  // The JSON above breaks off inside its value. The temporary stream closed at the end of its
  // statement, so the text is on disk before this read.
  EXPECT_FALSE(crash::ReportDatabase(folder).UploadsEnabled());
}

TEST(CrashDatabaseTest, ReportsAppearWholeAndMoveOnceUploaded) {
  TempDir dir;
  crash::ReportDatabase database(dir.path() + "/crash");
  std::string error;
  ASSERT_TRUE(database.Create(&error)) << error;

  ASSERT_TRUE(database.WriteReport(kReportId, "{\"report\":1}\n", &error)) << error;
  EXPECT_EQ(ReadFile(database.PendingPath(kReportId)), "{\"report\":1}\n");
  // A finished write leaves nothing in "new"; the refused duplicate below has to clean up just the
  // same.
  EXPECT_TRUE(FilesIn(database.Folder() + "/new").empty());
  // A second report of the same identifier never replaces the first.
  EXPECT_FALSE(database.WriteReport(kReportId, "{\"report\":2}\n", &error));
  EXPECT_EQ(ReadFile(database.PendingPath(kReportId)), "{\"report\":1}\n");
  EXPECT_TRUE(FilesIn(database.Folder() + "/new").empty());
  // The identifier becomes part of a file name, so one that is really a path has to be refused.
  EXPECT_FALSE(database.WriteReport("../../escape", "{}", &error));

  // Only well-named reports are listed.
  for (const char* junk : {"notes.json", "0F1E2D3C-4B5A-4697-8877-665544332211.json",
                           "0f1e2d3c-4b5a-4697-8877-665544332211.json.tmp"}) {
    std::ofstream(database.Folder() + "/pending/" + junk) << "{}";
  }
  // A folder with a well-formed report name: the name alone does not make it a report.
  std::filesystem::create_directory(database.Folder() +
                                    "/pending/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.json");
  EXPECT_EQ(database.PendingReports(), std::vector<std::string>{kReportId});

  EXPECT_TRUE(database.MarkUploaded(kReportId));
  // The first call already took the report out of pending, so a second finds nothing to move and
  // reports false.
  EXPECT_FALSE(database.MarkUploaded(kReportId));
  EXPECT_TRUE(database.PendingReports().empty());
  EXPECT_EQ(ReadFile(database.CompletedPath(kReportId)), "{\"report\":1}\n");
}

// A crash_probe process with its standard streams on pipes.
class Probe {
 public:
  Probe(const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the pipe's original descriptors out of the child; the copies made by
    // dup2 lose the flag and stay open. If the child also held the write end of its own input,
    // closing `input_` would never give it end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {ORVIX_CRASH_PROBE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, so the vector must be complete before this
    // loop and stay unchanged until the spawn. The same holds for `environment` and `envp`.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Sanitizer runtimes keep out of the way, so the probe dies by the signal as a player's would.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited setting is dropped, not just followed by ours, as it is not defined which of
      // two entries with one name wins.
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*e);
    }
    environment.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:detect_leaks=0:use_sigaltstack=0");
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The process id is unspecified after a failed spawn, so it is set back to -1, which keeps the
    // destructor from killing or waiting for anything.
    if (posix_spawn(&pid_, ORVIX_CRASH_PROBE, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. While it held `out[1]` itself, reading would never
    // reach end of file after the child's death, and ReadLine would sit out its whole limit.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Probe() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    // Once WaitForExit has reaped the child, its process id may belong to another process, so it
    // must not be signalled any more.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }

  // The next line of output; nullopt when none comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, so output that arrives in small pieces cannot stretch the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines: after
      // "handler 12\nnone\n" the first call returns "handler 12" and the next returns "none"
      // without touching the pipe.
      std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // This check must come before poll, which takes a negative timeout as no limit at all. Less
      // than a millisecond rounds down to zero and counts as expired.
      if (left.count() <= 0) return std::nullopt;
      pollfd p = {output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      ssize_t n = read(output_, chunk, sizeof chunk);
      // Zero means the output was closed; an unfinished last line stays in the buffer and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The handler's process id from a "handler PID" line, 0 for anything else.
  int ReadHandlerPid() {
    std::optional<std::string> line = ReadLine();
    // Searching backwards from position 0 can match only at the start of the line. "failed",
    // "none" and a timeout all give 0, while "handler 4711" gives 4711, read from just after the
    // eight-character prefix.
    if (!line || line->rfind("handler ", 0) != 0) return 0;
    return std::atoi(line->c_str() + 8);
  }

  // Answers carry no tag and are matched by order alone, so every earlier answer, the start's
  // included, must have been read before this call.
  int AskHandlerPid() {
    Send("handler");
    return ReadHandlerPid();
  }

  void Send(const std::string& command) {
    // The probe reads whole lines, so a command takes effect only with its newline.
    std::string line = command + "\n";
    ssize_t ignored = write(input_, line.data(), line.size());
    (void)ignored;
  }

  // The wait status once the probe has ended; nullopt when it has not in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the probe still runs, which makes a time limit possible. A status
      // can be collected only once: a second call after success finds no child and runs to its
      // limit.
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  // Bytes already read from the pipe but not yet returned as a line; they carry over from one
  // ReadLine to the next.
  std::string buffer_;
};

class CrashClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Under a name of its own: tests elsewhere end every "crashpad_handler.exe".
    handler_ = dir_.path() + "/handler-under-test";
    std::filesystem::copy_file(ORVIX_CRASH_HANDLER, handler_);
    std::filesystem::permissions(handler_, std::filesystem::perms::owner_all);
    // Only the path is set here. The folder is made later, by the probe at its start or by a test
    // that needs reports in it beforehand.
    database_ = dir_.path() + "/crash";
  }

  std::vector<std::string> ProbeArguments(const std::vector<std::string>& extra = {}) const {
    // The first three are positional for the probe and must stay in front. Extras it does not
    // know, such as --no-ptrace, are passed on to the handler. `url_` is read at this moment, so a
    // test that changes it must do so before the call.
    std::vector<std::string> arguments = {handler_, database_, url_, "--run-id=run-1234"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  std::vector<std::string> Pending() const { return FilesIn(database_ + "/pending"); }

  nlohmann::json OnlyReport() const {
    std::vector<std::string> pending = Pending();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. With any other
    // count the result is a JSON null, which the callers' checks turn into a failure.
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_TRUE(FilesIn(database_ + "/new").empty());
    if (pending.size() != 1) return nullptr;
    // With exceptions off, broken JSON gives a discarded value, for which is_object() is false.
    return nlohmann::json::parse(ReadFile(database_ + "/pending/" + pending[0]), nullptr, false);
  }

  TempDir dir_{"orvix-crash"};
  std::string handler_;
  std::string database_;
  // A loopback address; a new database has uploads disabled, so most tests never need a server
  // behind it.
  std::string url_ = "https://127.0.0.1:9/crashreports";
};

// Every symbol in the crashing thread's frames.
std::vector<std::string> CrashedThreadSymbols(const nlohmann::json& report) {
  std::vector<std::string> symbols;
  if (!report.is_object() || report["threads"].empty()) return symbols;
  // The crashed thread is expected at the front of the list, not just somewhere in it.
  const nlohmann::json& thread = report["threads"][0];
  EXPECT_EQ(thread["crashed"], true);
  for (const nlohmann::json& frame : thread["frames"]) {
    // A frame without a resolved name has no string here and is skipped, so the result may be
    // shorter than the stack.
    if (frame["symbol"].is_string()) symbols.push_back(frame["symbol"]);
  }
  return symbols;
}

bool Contains(const std::vector<std::string>& symbols, const std::string& name) {
  // Whole names are compared, which works because the probe declares its crash functions extern
  // "C" and their symbols are not mangled.
  return std::find(symbols.begin(), symbols.end(), name) != symbols.end();
}

TEST_F(CrashClientTest, AHandlerThatIsMissingOrDoesNotAnswerIsNotStarted) {
  const std::string notExecutable = dir_.Write("not-executable", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string handler;
  };
  const std::vector<Case> cases = {
      {"missing", dir_.path() + "/bin/crashpad_handler.exe"},
      {"not executable", notExecutable},
      {"a folder", dir_.path()},
      {"ends without answering", "/bin/true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Probe probe({c.handler, database_, url_});
    EXPECT_EQ(probe.ReadLine(), "failed");
    // A failed start must leave the probe running and able to take commands, and its later crash
    // must still end it by the plain signal.
    probe.Send("null");
    std::optional<int> status = probe.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
  }
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CrashClientTest, EachCrashLeavesOneCompleteReport) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const char* command;  // empty: the signal is sent from here
    int signal;
    const char* function;
    const char* capture;
  };
  const std::vector<Case> cases = {
      {"null pointer", {}, "null", SIGSEGV, "CrashProbeWriteNull", "ptrace"},
      {"abort", {}, "abort", SIGABRT, "CrashProbeAbort", "ptrace"},
      {"stack overflow", {}, "overflow", SIGSEGV, "CrashProbeRecurse", "ptrace"},
      {"signal from outside", {}, "", SIGSEGV, "", "ptrace"},
      {"without ptrace", {"--no-ptrace"}, "null", SIGSEGV, "CrashProbeWriteNull", "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a database, so the single report found below belongs to this crash
    // and not to an earlier case.
    std::filesystem::remove_all(database_);
    Probe probe(ProbeArguments(c.extra));
    int handler = probe.ReadHandlerPid();
    ASSERT_GT(handler, 0);
    if (*c.command != '\0') {
      probe.Send(c.command);
    } else {
      ASSERT_EQ(kill(probe.pid(), c.signal), 0);
    }
    std::optional<int> status = probe.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), c.signal);
    // The handler ends with its client.
    EXPECT_TRUE(Eventually([&] { return ProcessEnded(handler); }));

    nlohmann::json report = OnlyReport();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["format"], "orvix-crash-report");
    EXPECT_EQ(report["capture"], c.capture);
    EXPECT_EQ(report["run_id"], "run-1234");
    EXPECT_EQ(report["process"]["pid"], probe.pid());
    EXPECT_EQ(report["signal"]["number"], c.signal);
    EXPECT_EQ(report["annotations"]["probe"], "yes");
    std::vector<std::string> symbols = CrashedThreadSymbols(report);
    if (*c.function != '\0') {
      EXPECT_TRUE(Contains(symbols, c.function)) << report["threads"][0].dump(1);
    } else {
      // No probe function caused this signal, so the sender is checked instead: it is this test
      // process, which called kill above.
      EXPECT_EQ(report["signal"]["sender_pid"], getpid());
    }
    if (std::string(c.what) == "null pointer") {
      // The probe stores through a null pointer, so the fault address is 0, and MAPERR says that
      // no page is mapped there.
      EXPECT_EQ(report["signal"]["address"], "0x0");
      EXPECT_EQ(report["signal"]["code_name"], "SEGV_MAPERR");
    }
    if (std::string(c.capture) == "ptrace") {
      // Every thread: the probe's parked thread too.
      bool parked = false;
      for (const nlohmann::json& thread : report["threads"]) {
        for (const nlohmann::json& frame : thread["frames"]) {
          // A frame without a name compares unequal, so it does no harm; one matching frame in any
          // thread is enough.
          parked |= frame["symbol"] == "CrashProbeParkedThread";
        }
      }
      EXPECT_TRUE(parked);
    }
    bool probeModule = false;
    for (const nlohmann::json& module : report["modules"]) {
      // A build id of 20 bytes, as linkers commonly make it from SHA-1, is written as 40
      // hexadecimal digits.
      probeModule |= module["name"] == "crash_probe" && module["build_id"].is_string() &&
                     module["build_id"].get<std::string>().size() == 40;
    }
    EXPECT_TRUE(probeModule);
  }
}

TEST_F(CrashClientTest, AHandlerKilledBeforeTheCrash) {
  // Not restartable: the process still dies by its signal, without a report.
  {
    Probe probe(ProbeArguments());
    int handler = probe.ReadHandlerPid();
    ASSERT_GT(handler, 0);
    ASSERT_EQ(kill(handler, SIGKILL), 0);
    // The client may learn of the handler's death a little later, so the question is repeated
    // until no handler is named. Crashing earlier would test a different situation.
    ASSERT_TRUE(Eventually([&] { return probe.AskHandlerPid() == 0; }));
    probe.Send("null");
    std::optional<int> status = probe.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
    EXPECT_TRUE(Pending().empty());
  }
  // Restartable: a new handler takes the next crash.
  {
    // Uses the same database as the block above, which left no report, so OnlyReport still counts
    // just this crash.
    Probe probe(ProbeArguments({"--restartable"}));
    int first = probe.ReadHandlerPid();
    ASSERT_GT(first, 0);
    // A handler is restarted only after it has run a while, so one that dies at once cannot
    // make the client start handlers in a loop.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int second = 0;
    ASSERT_TRUE(Eventually([&] {
      second = probe.AskHandlerPid();
      // 0 means that no handler runs yet, and the first id that its death has not been noticed;
      // only a third outcome proves a restart.
      return second != 0 && second != first;
    }));
    probe.Send("null");
    std::optional<int> status = probe.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
    nlohmann::json report = OnlyReport();
    EXPECT_TRUE(Contains(CrashedThreadSymbols(report), "CrashProbeWriteNull"));
    EXPECT_TRUE(Eventually([&] { return ProcessEnded(second); }));
  }
}

TEST_F(CrashClientTest, ASecondStartReplacesTheFirstHandler) {
  Probe probe(ProbeArguments());
  int first = probe.ReadHandlerPid();
  ASSERT_GT(first, 0);
  probe.Send("start");
  // The answer to "start" has the same form as the first one, so the same reader takes it.
  int second = probe.ReadHandlerPid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  // The first handler's connection is closed: it ends by itself.
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(first); }));
  probe.Send("null");
  std::optional<int> status = probe.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
  EXPECT_TRUE(Contains(CrashedThreadSymbols(OnlyReport()), "CrashProbeWriteNull"));
}

// The handler uploads what an earlier handler left pending; a crash while that upload is held
// by the server is written whole and ends the process at once; then both reports go up, as
// written.
TEST_F(CrashClientTest, ACrashWhileAnEarlierReportIsUploading) {
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix Crash Test CA", &certificates));
  // Must be set before the Probe is built, since its constructor copies this process's environment
  // for the child.
  ScopedEnv roots("ORVIX_ROOT_CERTIFICATE", dir_.Write("ca.pem", certificates.caCertificatePem));
  services::CrashReportReceiver receiver;
  std::string error;
  ASSERT_TRUE(receiver.Start(certificates, &error)) << error;
  // Held before any handler starts; otherwise the earlier report could be answered and gone before
  // the crash.
  receiver.HoldAnswers(true);
  url_ = receiver.Url();

  crash::ReportDatabase database(database_);
  ASSERT_TRUE(database.Create(&error)) << error;
  // Set before the probe starts, because a new database has uploads disabled and nothing would be
  // sent.
  ASSERT_TRUE(crashpad::Settings(database.SettingsFile()).SetUploadsEnabled(true));
  const std::string earlier = "{\"earlier\":true}\n";
  ASSERT_TRUE(database.WriteReport(kReportId, earlier, &error)) << error;

  Probe probe(ProbeArguments());
  const int handler = probe.ReadHandlerPid();
  ASSERT_GT(handler, 0);
  // One held answer shows that the upload has reached the server and is still open when the crash
  // is sent.
  ASSERT_TRUE(Eventually([&] { return receiver.HeldAnswers() == 1; }));

  probe.Send("null");
  // Answers are still held here, so an exit within the limit shows that the crash does not wait
  // for the upload.
  std::optional<int> status = probe.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
  std::vector<std::string> pending = database.PendingReports();
  // The earlier report still counts as pending, because it moves only after the server has
  // answered.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], kReportId);
  // Read now, while the file is still in pending; after its upload it lies under the completed
  // path.
  const std::string crashReport = ReadFile(database.PendingPath(pending[1]));
  ASSERT_TRUE(nlohmann::json::accept(crashReport));

  receiver.HoldAnswers(false);
  ASSERT_TRUE(receiver.WaitForReports(2, 30s));
  // The server can have a report before the handler has moved its file, so the folders are checked
  // only after the handler's end.
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(handler); }));
  std::vector<services::ReceivedCrashReport> received = receiver.Received();
  ASSERT_EQ(received.size(), 2u);
  // The earlier report comes first because its upload was already open when the crash happened.
  EXPECT_EQ(received[0].reportId, kReportId);
  EXPECT_EQ(received[0].report, earlier);
  EXPECT_EQ(received[1].reportId, pending[1]);
  EXPECT_EQ(received[1].report, crashReport);
  EXPECT_TRUE(database.PendingReports().empty());
  // The completed file must match the text read while it was pending, byte for byte: uploading
  // moves a report and does not rewrite it.
  EXPECT_EQ(ReadFile(database.CompletedPath(pending[1])), crashReport);
  EXPECT_EQ(ReadFile(database.CompletedPath(kReportId)), earlier);
}

}  // namespace
