// Crash reports of the real launcher under Xvfb: the handler program ships in the installation's
// "bin" folder, the launcher starts it, and a crash of the launcher (or of the game it handed its
// process to) ends the process by its signal, leaves one report in the database below Documents
// and reaches the local receiver, after which the handler ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/e2e/launcher_test.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::LauncherRun;
using e2e::MakeGame;
using e2e::WaitUntil;
using Json = nlohmann::json;

constexpr char kStarted[] = "Crashpad handler started successfully.";
constexpr char kNotStarted[] = "ERROR: Crashpad handler failed to start. Crash reporting disabled.";

// A report file of the database.
struct StoredReport {
  std::string folder;  // "pending" or "completed"
  std::string id;
  std::string text;
  Json json;
};

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::set<pid_t> ThreadsOf(pid_t pid) {
  std::set<pid_t> tids;
  for (const std::string& name : FilesIn("/proc/" + std::to_string(pid) + "/task")) {
    tids.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return tids;
}

class CrashE2eTest : public e2e::LauncherTest {
 protected:
  std::vector<StoredReport> StoredReports() const {
    std::vector<StoredReport> reports;
    for (const char* folder : {"pending", "completed"}) {
      const std::string path = run_->CrashDatabase() + "/" + folder;
      for (const std::string& name : FilesIn(path)) {
        StoredReport report{folder, name, e2e::ReadText(path + "/" + name), {}};
        if (name.ends_with(".json")) report.id = name.substr(0, name.size() - 5);
        report.json = Json::parse(report.text, nullptr, false);
        reports.push_back(std::move(report));
      }
    }
    return reports;
  }

  // Once the launcher has ended: its handler ends too, after it has uploaded the one report of
  // the crash, which the receiver got byte for byte and the database keeps under completed/.
  StoredReport OneUploadedReport() {
    EXPECT_TRUE(WaitUntil([&] { return run_->CrashHandlerPids().empty(); }, 30s))
        << "a crash handler of the run still runs: "
        << testing::PrintToString(run_->CrashHandlerPids());
    const std::vector<StoredReport> reports = StoredReports();
    const std::vector<services::ReceivedCrashReport> received = run_->CrashReports().Received();
    if (reports.size() != 1) {
      ADD_FAILURE() << reports.size() << " reports in the database\n" << run_->LauncherOutput();
      return {};
    }
    const StoredReport& report = reports[0];
    test_support::WriteWholeFile(fs::path(run_->OutputDir()) / "crash-report.json",
                                 e2e::Text(report.text));
    EXPECT_EQ(report.folder, "completed") << "the report was not uploaded\n"
                                          << run_->LauncherOutput();
    EXPECT_TRUE(IsReportId(report.id)) << report.id;
    EXPECT_EQ(FilesIn(run_->CrashDatabase() + "/new"), std::vector<std::string>{});
    if (received.size() != 1) {
      ADD_FAILURE() << "the receiver got " << received.size() << " reports, "
                    << run_->CrashReports().Rejected().size() << " requests refused";
    } else {
      EXPECT_EQ(received[0].reportId, report.id);
      EXPECT_EQ(received[0].reportFileName, report.id + ".json");
      EXPECT_TRUE(received[0].report == report.text) << "the upload differs from the file";
    }
    EXPECT_FALSE(report.json.is_discarded()) << report.text;
    if (report.json.is_discarded()) return {};
    EXPECT_EQ(report.json.value("format", ""), "orvix-crash-report");
    EXPECT_EQ(report.json.value("id", ""), report.id);
    EXPECT_EQ(report.json.value("capture", ""), "ptrace")
        << report.json.value("errors", Json()).dump();
    ExpectRunIdOfTheRun(report.json);
    ExpectCrashedThreadFirst(report.json);
    return report;
  }

  // A lower-case UUID text.
  static bool IsReportId(const std::string& id) {
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
             return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }

  // The run identifier is 32 characters and is one a launcher of the run sent to the logging
  // service as its session.
  void ExpectRunIdOfTheRun(Json report) {
    const Json& runId = report["run_id"];
    ASSERT_TRUE(runId.is_string()) << runId.dump();
    const std::string text = runId.get<std::string>();
    EXPECT_EQ(text.size(), 32u) << text;
    EXPECT_TRUE(WaitUntil([&] { return Sessions().count(text) > 0; }, 10s))
        << text << " is none of the sessions " << testing::PrintToString(Sessions());
  }

  std::set<std::string> Sessions() {
    std::set<std::string> sessions;
    for (const auto& request : run_->Services().Logging().Requests()) {
      for (const auto& event : request.events()) {
        if (!event.has_log_event()) continue;
        for (const auto& attribute : event.log_event().attributes()) {
          if (attribute.key() == "session") sessions.insert(attribute.string_value());
        }
      }
    }
    return sessions;
  }

  // threads[0] is the crashed thread, the one the report names, and the only one marked.
  static void ExpectCrashedThreadFirst(Json report) {
    Json& threads = report["threads"];
    ASSERT_TRUE(threads.is_array() && !threads.empty()) << report.dump(1);
    EXPECT_EQ(threads[0].value("crashed", false), true);
    EXPECT_EQ(threads[0]["tid"], report["crashed_thread"]);
    EXPECT_FALSE(threads[0]["frames"].empty()) << threads[0].dump(1);
    EXPECT_EQ(std::count_if(threads.begin(), threads.end(),
                            [](const Json& thread) { return thread.value("crashed", false); }),
              1);
  }

  // The pids of the launchers of the run that the signal ended. A launcher counts as gone while
  // its other threads still end, before it can be reaped: this waits (bounded) for one.
  std::vector<pid_t> EndedBy(int signo) const {
    std::vector<pid_t> pids;
    WaitUntil(
        [&] {
          pids.clear();
          for (const auto& [pid, status] : run_->ExitStatuses()) {
            if (WIFSIGNALED(status) && WTERMSIG(status) == signo) pids.push_back(pid);
          }
          return !pids.empty();
        },
        10s);
    return pids;
  }
};

// How the game's engine library crashes in its entry point.
struct GameCrash {
  const char* name;
  const char* mode;  // ORVIX_TEST_ENGINE_CRASH, "" for none
  const char* record;  // what the entry point notes before it crashes
  int signo;
  const char* signalName;
  const char* address;  // "" when si_addr means nothing for it
  bool selfSent;        // raised by the process itself: its own pid is the sender
};

void PrintTo(const GameCrash& crash, std::ostream* out) { *out << crash.name; }

class GameCrashTest : public CrashE2eTest, public testing::WithParamInterface<GameCrash> {};

// One variant whose game ships the handler and a crashing engine library: the launcher starts
// without a handler (there is none yet), installs the game, starts the installed handler just
// before it plays, and hands its process over; the crash in EntryPoint is reported and uploaded.
TEST_P(GameCrashTest, CrashAfterTheHandOffIsReportedAndUploaded) {
  const GameCrash& crash = GetParam();
  StartWorld();
  if (crash.mode[0] != 0) {
    run_->AddEnvironment(std::string("ORVIX_TEST_ENGINE_CRASH=") + crash.mode);
  }
  e2e::Game game = MakeGame(7);
  game.files["bin/qv.dll"] = test_support::ReadWholeFile(ORVIX_CRASH_ENGINE);
  game.files["bin/crashpad_handler.exe"] = test_support::ReadWholeFile(ORVIX_CRASH_HANDLER);
  ASSERT_FALSE(game.files["bin/qv.dll"].empty());
  ASSERT_FALSE(game.files["bin/crashpad_handler.exe"].empty());
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(run_->WaitForNoLauncher(e2e::kFlowTimeout)) << "the launcher did not hand over";
  ExpectPlayed();
  const std::vector<std::string> record = run_->EngineRecord();
  EXPECT_NE(std::find(record.begin(), record.end(), crash.record), record.end())
      << testing::PrintToString(record);
  const std::vector<pid_t> crashed = EndedBy(crash.signo);
  ASSERT_EQ(crashed.size(), 1u) << run_->Exits();

  const std::string output = run_->LauncherOutput();
  EXPECT_NE(output.find(kNotStarted), std::string::npos) << output;
  EXPECT_NE(output.find(kStarted), std::string::npos) << output;

  const StoredReport report = OneUploadedReport();
  if (report.json.is_discarded() || report.json.is_null()) return;
  Json json = report.json;
  EXPECT_EQ(json["process"]["pid"], crashed[0]);
  EXPECT_EQ(json["signal"]["number"], crash.signo);
  EXPECT_EQ(json["signal"]["name"], crash.signalName);
  if (crash.address[0] != 0) {
    EXPECT_EQ(json["signal"]["address"], crash.address);
  }
  EXPECT_EQ(json["signal"]["sender_pid"], crash.selfSent ? Json(crashed[0]) : Json(nullptr));
  const Json frames = json["threads"][0]["frames"];
  const auto entry = std::find_if(frames.begin(), frames.end(), [](const Json& frame) {
    return frame.contains("symbol") && frame["symbol"] == "EntryPoint";
  });
  ASSERT_NE(entry, frames.end()) << frames.dump(1);
  EXPECT_EQ((*entry)["module"], "qv.dll");
}

INSTANTIATE_TEST_SUITE_P(
    Engine, GameCrashTest,
    testing::Values(GameCrash{"NullWrite", "", "EntryPoint ran: crash by null write", SIGSEGV,
                              "SIGSEGV", "0x0", false},
                    GameCrash{"Abort", "abort", "EntryPoint ran: crash by abort", SIGABRT,
                              "SIGABRT", "", true}),
    [](const testing::TestParamInfo<GameCrash>& param) { return std::string(param.param.name); });

// A launcher idle on its page with two variants, the handler already installed by an earlier
// run: SIGSEGV from this process ends it, and the report names this process as the sender and
// holds every thread of the launcher.
TEST_F(CrashE2eTest, FatalSignalFromAnotherProcessIsReportedWithEveryThread) {
  StartWorld();
  std::error_code error;
  fs::create_directories(run_->Root() + "/bin", error);
  const std::string handler = run_->Root() + "/bin/crashpad_handler.exe";
  ASSERT_TRUE(fs::copy_file(ORVIX_CRASH_HANDLER, handler, error)) << error.message();
  const e2e::Game game = MakeGame(8);
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published, true),
              LauncherRun::Variant("Kyvern Preview", "2.0.0", published)}));

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(
      LogSays("because we are NOT up to date and _displayUpdateInformation() was called Kyvern."));
  ASSERT_FALSE(Window().empty());
  const pid_t pid = run_->WaitForOneLauncher(e2e::kStartTimeout);
  ASSERT_GT(pid, 0);
  // The handler of the first start ends with it; the restarted launcher's own remains.
  ASSERT_TRUE(WaitUntil([&] { return run_->CrashHandlerPids().size() == 1; }, 15s))
      << testing::PrintToString(run_->CrashHandlerPids());
  // Threads that outlive half a second, so that a short-lived worker does not count.
  std::set<pid_t> threads = ThreadsOf(pid);
  std::this_thread::sleep_for(500ms);
  std::set<pid_t> stable;
  for (const pid_t tid : ThreadsOf(pid)) {
    if (threads.count(tid) > 0) stable.insert(tid);
  }

  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  ASSERT_TRUE(run_->WaitForNoLauncher(e2e::kFlowTimeout));
  EXPECT_EQ(EndedBy(SIGSEGV), std::vector<pid_t>{pid}) << run_->Exits();
  const std::string output = run_->LauncherOutput();
  EXPECT_NE(output.find(kStarted), std::string::npos) << output;
  EXPECT_EQ(output.find(kNotStarted), std::string::npos) << output;

  const StoredReport report = OneUploadedReport();
  if (report.json.is_discarded() || report.json.is_null()) return;
  Json json = report.json;
  EXPECT_EQ(json["process"]["pid"], pid);
  EXPECT_EQ(json["signal"]["number"], SIGSEGV);
  EXPECT_EQ(json["signal"]["name"], "SIGSEGV");
  EXPECT_EQ(json["signal"]["code_name"], "SI_USER");
  EXPECT_EQ(json["signal"]["sender_pid"], getpid());
  std::set<pid_t> reported;
  for (const Json& thread : json["threads"]) reported.insert(thread.value("tid", pid_t{0}));
  EXPECT_GT(reported.size(), 3u);
  for (const pid_t tid : stable) EXPECT_EQ(reported.count(tid), 1u) << "thread " << tid;
}

}  // namespace
