// The fixture the end-to-end tests share: a virtual desktop, one LauncherRun per test, where the
// page's controls are and how its screens look in pixels, a small game to publish, and the checks
// of what the launcher did (the installed game, the hand-over to the engine, the logging service).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/support/game_tree.h"
#include "tests/support/xorshift.h"
#include "tools/publish.h"

namespace e2e {

// Where the page's controls are, read off the screenshots: y from the window's top, x from its
// centre line (the page centres its content) or, for the title bar's buttons, from its right edge.
enum class From { kCentre, kRight };
struct Spot {
  From from;
  int x;
  int y;
};
constexpr Spot kCloseButton{From::kRight, -23, 16};
constexpr Spot kUpdateNowButton{From::kCentre, 95, 397};  // "A new update is available!"

// How a screen is recognised in the window's pixels before its picture is taken or it is clicked.
constexpr Look kButtons{0x1cd991, 40, 400, true};   // the page's green buttons
constexpr Look kProgress{0x1f80ef, 48, 40, false};  // the progress bar's fill, moving
constexpr Look kTray{0x1f80ef, 48, 400, true};      // the blue message tray at the bottom
constexpr Look kSettled{};                          // anything, once it stands still

constexpr std::chrono::seconds kStartTimeout{30};  // a launcher up with its window
constexpr std::chrono::seconds kFlowTimeout{60};   // an update run to its end

inline test_support::Bytes Noise(std::uint64_t seed, std::size_t size) {
  test_support::Bytes bytes(size);
  test_support::XorShift random{seed * 0x2545F4914F6CDD1DULL + 1};
  random.Fill(bytes);
  return bytes;
}

inline test_support::Bytes Text(std::string_view text) {
  return test_support::Bytes(text.begin(), text.end());
}

// A small game with the engine library the launcher hands over to: plain files (one empty, one in a
// deep folder) and an archive of stored and compressed entries. `slowBytes` of noise that does not
// compress make the patch last a few seconds behind nginx's rate limit.
inline Game MakeGame(std::uint64_t seed, std::size_t slowBytes = 0) {
  Game game;
  game.files["bin/qv.dll"] = test_support::ReadWholeFile(ORVIX_ENGINE_LIBRARY);
  game.files["bin/game.dll"] = test_support::GameLikeBytes(seed, 200 * 1024 + 3);
  game.files["bin/empty.dat"] = {};
  game.files["vantorix/data/deep/level.bin"] = Noise(seed + 1, 30000);
  game.files["vantorix/readme.txt"] = Text("seed " + std::to_string(seed));
  if (slowBytes > 0) game.files["vantorix/movie.bik"] = Noise(seed + 2, slowBytes);
  std::vector<publish::PackedEntry>& pack = game.archives["vantorix/pack0.wz"];
  pack.push_back(publish::MakePackedEntry("empty", test_support::Bytes{}, false));
  for (int i = 0; i < 6; ++i) {
    pack.push_back(publish::MakePackedEntry(
        "textures/t" + std::to_string(i),
        test_support::GameLikeBytes(seed * 10 + i, 4000 + i * 9000), i % 2 == 1));
  }
  return game;
}

// Another process that holds a file open without sharing (the platform's share_probe, asked for
// read access and share mode 0) until it is released.
class FileHolder {
 public:
  explicit FileHolder(const std::string& path) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    SpawnOptions options;
    options.stdinFd = input[0];
    options.stdoutFd = output[1];
    pid_ = Spawn({ORVIX_SHARE_PROBE, path, "1", "0", "hold"}, options);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    char status[9] = {};
    if (pid_ > 0 && read(output[0], status, 8) == 8) status_ = status;
    close(output[0]);
  }
  ~FileHolder() { Release(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // The status of its open, "00000000" when it holds the file.
  const std::string& status() const { return status_; }

  // Closes its input, on which it lets the file go and ends; true once it has ended.
  bool Release() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    const bool ended = pid_ <= 0 || WaitForChild(pid_, 10s).has_value();
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string status_;
};

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingDesktopTools();
    if (!missing.empty()) GTEST_SKIP() << "the virtual desktop needs " << missing;
    if (!services::NginxFileServer::Available()) GTEST_SKIP() << "nginx is not installed";
    std::string error;
    ASSERT_TRUE(display_.Start(&error)) << error;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    run_ = std::make_unique<LauncherRun>(std::string(ORVIX_E2E_OUTPUT_DIR) + "/" + test->name());
    launcherBytes_ = test_support::ReadWholeFile(ORVIX_LAUNCHER_EXE);
    ASSERT_FALSE(launcherBytes_.empty());
  }

  void TearDown() override {
    if (HasFailure() && run_) {
      std::printf("output folder: %s\n%s", run_->OutputDir().c_str(), run_->Exits().c_str());
      const std::string log = run_->LogText();
      std::printf("update log (last lines):\n%s\n",
                  log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
  }

  void StartWorld(const services::NginxOptions& options = {}) {
    std::string error;
    ASSERT_TRUE(run_->Start(options, &error)) << error;
  }

  PublishedGame Publish(const Game& game, const std::string& name) {
    std::string error;
    std::optional<PublishedGame> published = run_->Publish(game, name, 1 << 20, &error);
    EXPECT_TRUE(published) << error;
    return published.value_or(PublishedGame{});
  }

  // An answer whose launcher is the one under test, so that no self-update starts.
  GetVersionResponse Answer(const std::vector<BuildVariant>& variants) const {
    GetVersionResponse response;
    for (const BuildVariant& variant : variants) *response.add_build_variants() = variant;
    response.set_launcher_hash(ContentHash(launcherBytes_));
    return response;
  }

  pid_t Launch(const std::string& exe, const std::vector<std::string>& arguments = {}) {
    const pid_t pid = run_->StartLauncher(exe, display_.Name(), arguments);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // The window of the one launcher running now (after any restart).
  std::string Window() {
    const pid_t pid = run_->WaitForOneLauncher(kStartTimeout);
    if (pid <= 0) {
      ADD_FAILURE() << "no launcher is running";
      return {};
    }
    const std::string window =
        display_.FindWindow(kWindowName, pid, std::chrono::seconds(kStartTimeout));
    EXPECT_FALSE(window.empty()) << "no window \"" << kWindowName << "\" for pid " << pid;
    return window;
  }

  testing::AssertionResult Click(const std::string& window, Spot spot) {
    const std::optional<WindowGeometry> geometry = display_.Geometry(window);
    if (!geometry) return testing::AssertionFailure() << "the window is gone\n" << run_->Exits();
    const int x =
        spot.from == From::kCentre ? geometry->width / 2 + spot.x : geometry->width + spot.x;
    if (!display_.Click(window, x, spot.y)) return testing::AssertionFailure() << "xdotool failed";
    return testing::AssertionSuccess();
  }

  std::string Screenshot(const std::string& window, const std::string& screen, const Look& look) {
    return run_->Screenshot(display_, window, screen, look);
  }

  // Waits until `condition` holds; fails at once when no launcher is left to make it hold.
  testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                      const std::string& what) {
    bool gone = false;
    const bool held = WaitUntil(
        [&] {
          if (condition()) return true;
          gone = run_->LauncherPids().empty() && !condition();
          return gone;
        },
        kFlowTimeout);
    if (held && !gone) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << what << (gone ? " (no launcher is left)\n" : "\n") << run_->Exits();
  }

  testing::AssertionResult LogSays(const std::string& line) {
    return Eventually([&] { return run_->LogHas(line); }, "the update log never said: " + line);
  }

  testing::AssertionResult StatusReached(int status) {
    return Eventually([&] { return CountOf(status) > 0; },
                      "status " + std::to_string(status) + " was not reached");
  }

  // The installed game is the published one: the same files with the same bytes, the installation
  // hash the service publishes, and archives that Python's zipfile reads.
  void ExpectInstalled(const PublishedGame& game, const Game& files) {
    EXPECT_EQ(test_support::TreeDifferences(game.sourceRoot, run_->Root()),
              std::vector<std::string>{});
    std::string error;
    EXPECT_EQ(publish::InstallationHashOfTree(run_->Root(), &error),
              game.publication.installationHash)
        << error;
    for (const auto& [name, entries] : files.archives) {
      std::string output;
      EXPECT_EQ(test_support::ZipCheck(ORVIX_SOURCE_DIR, run_->Root() + "/" + name, &output), 0)
          << name << ": " << output;
    }
  }

  // The launcher handed its process over to the engine library, whose entry point ran once.
  void ExpectPlayed() {
    const std::vector<std::string> record = run_->EngineRecord();
    EXPECT_EQ(
        std::count_if(record.begin(), record.end(),
                      [](const std::string& line) { return line.starts_with("EntryPoint ran"); }),
        1)
        << testing::PrintToString(record);
    EXPECT_TRUE(run_->LogHas("Delegating to the entry point."));
  }

  std::size_t CountOf(int status) const {
    const std::vector<StatusChange> changes = run_->StatusChanges();
    return static_cast<std::size_t>(
        std::count_if(changes.begin(), changes.end(),
                      [&](const StatusChange& change) { return change.to == status; }));
  }

  bool LoggingServiceGotLog(const std::string& body) {
    for (const auto& request : run_->Services().Logging().Requests()) {
      for (const auto& event : request.events()) {
        if (event.has_log_event() && event.log_event().body() == body) return true;
      }
    }
    return false;
  }

  // The first issue of `type` the logging service received.
  std::optional<proto::logging::IssueEvent> LoggingServiceIssue(const std::string& type) {
    for (const auto& request : run_->Services().Logging().Requests()) {
      for (const auto& event : request.events()) {
        if (event.has_issue_event() && event.issue_event().type() == type) {
          return event.issue_event();
        }
      }
    }
    return std::nullopt;
  }

  VirtualDisplay display_;
  std::unique_ptr<LauncherRun> run_;
  test_support::Bytes launcherBytes_;
};

}  // namespace e2e
