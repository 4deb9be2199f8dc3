// The real launcher under Xvfb, driven like a person: it is started from a fresh home against the
// local services and nginx, its window is clicked with xdotool as a person would, and what it did
// is read back from its update log, the installed files, the engine library's record and the
// services. Screenshots of every screen go to test-output/e2e/<test>/ to be looked at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/user_folders_test_support.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/e2e/launcher_test.h"
#include "tests/services/dns_responder.h"
#include "tests/support/game_tree.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::FileHolder;
using e2e::From;
using e2e::kButtons;
using e2e::kCloseButton;
using e2e::kFlowTimeout;
using e2e::kProgress;
using e2e::kSettled;
using e2e::kTray;
using e2e::kUpdateNowButton;
using e2e::LauncherRun;
using e2e::MakeGame;
using e2e::Spot;
using e2e::StatusChange;
using e2e::Text;
using test_support::Bytes;

// The post-login screen's controls (see e2e::Spot).
constexpr Spot kVariantList{From::kCentre, 0, 246};
constexpr Spot kSecondVariant{From::kCentre, 0, 299};  // in the open list below it
constexpr Spot kPlayNowButton{From::kCentre, -174, 385};
constexpr Spot kTryAgainButton{From::kCentre, 0, 386};

// Events on the files of one folder, from the moment it is made: "MOVED_FROM orvix.exe" and the
// like, a run of the same event on the same file kept once.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) {
    fs::create_directories(folder);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
      inotify_add_watch(
          fd_, folder.c_str(),
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE);
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  const std::vector<std::string>& Events() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        const char* kind = (event->mask & IN_CREATE)        ? "CREATE"
                           : (event->mask & IN_DELETE)      ? "DELETE"
                           : (event->mask & IN_MOVED_FROM)  ? "MOVED_FROM"
                           : (event->mask & IN_MOVED_TO)    ? "MOVED_TO"
                           : (event->mask & IN_MODIFY)      ? "MODIFY"
                           : (event->mask & IN_CLOSE_WRITE) ? "CLOSE_WRITE"
                                                            : "OTHER";
        const std::string line = std::string(kind) + " " + name;
        if (events_.empty() || events_.back() != line) events_.push_back(line);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return events_;
  }

  // The events that concern one file name.
  std::vector<std::string> EventsOf(const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& line : Events()) {
      if (line.substr(line.find(' ') + 1) == name) found.push_back(line);
    }
    return found;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> events_;
};

using Crumb = std::pair<std::string, std::string>;

std::vector<Crumb> Crumbs(const proto::logging::IssueEvent& issue) {
  std::vector<Crumb> crumbs;
  for (const auto& crumb : issue.breadcrumb()) {
    crumbs.emplace_back(crumb.category(), crumb.message());
  }
  return crumbs;
}

class LauncherE2eTest : public e2e::LauncherTest {};

// Two variants from a fresh home: the launcher copies itself into the installation and restarts
// into the copy, the page offers both variants, the second is chosen in the drop-down and
// installed with "Update now" (progress shown while it downloads), "Game is up to date!" follows,
// and "Play now" hands the process over to the engine library.
TEST_F(LauncherE2eTest, TwoVariantsChooseUpdateAndPlay) {
  StartWorld({.limitRate = "256k"});
  const e2e::Game stableGame = MakeGame(1);
  const e2e::Game previewGame = MakeGame(2, 1 << 20);
  const e2e::PublishedGame stable = Publish(stableGame, "stable");
  const e2e::PublishedGame preview = Publish(previewGame, "preview");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", stable, true),
              LauncherRun::Variant("Kyvern Preview", "2.0.0", preview)}));

  const pid_t first = Launch(ORVIX_LAUNCHER_EXE);
  // The first variant in name order is the default choice; its size is worked out from its
  // manifest.
  ASSERT_TRUE(
      LogSays("because we are NOT up to date and _displayUpdateInformation() was called Kyvern."));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  const std::vector<pid_t> pids = run_->LauncherPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], first) << "the launcher did not restart into its copy";
  EXPECT_TRUE(test_support::ReadWholeFile(run_->InstalledLauncher()) == launcherBytes_);
  Screenshot(window, "update-available", kButtons);

  // The drop-down's second entry.
  ASSERT_TRUE(Click(window, kVariantList));
  // The open list is a window of its own, named after the program.
  ASSERT_FALSE(display_.FindWindow("^orvix\\.exe$", 0, 10s).empty()) << "the list did not open";
  Screenshot(window, "variant-list-open", kSettled);
  ASSERT_TRUE(Click(window, kSecondVariant));
  ASSERT_TRUE(LogSays(
      "because we are NOT up to date and _displayUpdateInformation() was called Kyvern Preview."));
  Screenshot(window, "preview-chosen", kButtons);

  ASSERT_TRUE(Click(window, kUpdateNowButton));
  ASSERT_TRUE(LogSays("Calling _updateNow() because the user requested it."));
  ASSERT_TRUE(StatusReached(13));
  Screenshot(window, "downloading", kProgress);
  EXPECT_TRUE(
      run_->LogHas("Transitioning to STATUS_DOWNLOADING_PATCH because _performUpdateStepTwo() was "
                   "called for the build variant Kyvern Preview."));

  ASSERT_TRUE(LogSays("Changing Status from 13 to 8."));
  Screenshot(window, "up-to-date", kButtons);
  ExpectInstalled(preview, previewGame);

  ASSERT_TRUE(Click(window, kPlayNowButton));
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout));
  ExpectPlayed();
  EXPECT_TRUE(
      run_->LogHas("Transitioning to STATUS_PLAYING because _playNowIfUpToDate() was "
                   "requested and we are up-to-date."));
  EXPECT_TRUE(run_->LogHas("Changing Status from 8 to 16."));
  EXPECT_TRUE(LoggingServiceGotLog("Launching orvix"));
}

// One variant: the update starts without a click and the game starts as soon as it is installed.
TEST_F(LauncherE2eTest, OneVariantUpdatesAndPlaysWithoutAClick) {
  StartWorld();
  const e2e::Game game = MakeGame(3);
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the launcher did not hand over";
  ExpectPlayed();
  ExpectInstalled(published, game);
  EXPECT_TRUE(
      run_->LogHas("Calling _updateNow() because _handleGetVersionResponseStep2() returned "
                   "exactly one build variant."));
  EXPECT_FALSE(run_->LogHas("because the user requested it"));
  const std::vector<StatusChange> changes = run_->StatusChanges();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), (StatusChange{13, 16}));
}

// Every file of the run stays in its own home. While the page shows, neither the launcher nor
// the UI engine's processes below it map or hold open anything below the account's own cache,
// data or configuration folders (the graphics driver's shader cache goes there unless
// XDG_CACHE_HOME says otherwise: it asks the password database for the home, not HOME), and
// nothing changes in the account's folders named after the launcher. The engine keeps no website
// data (HSTS store, media keys, web cache) in "orvix.exe" folders of the run's home either.
TEST_F(LauncherE2eTest, EveryFileOfTheRunStaysInItsOwnHome) {
  const std::string account = user_folders::AccountHome();
  ASSERT_FALSE(account.empty());
  const std::vector<std::string> named = {account + "/.cache/orvix.exe",
                                          account + "/.local/share/orvix.exe"};
  const user_folders::Listing before = user_folders::ListFolders(named);
  StartWorld();
  const e2e::PublishedGame stable = Publish(MakeGame(4), "stable");
  const e2e::PublishedGame preview = Publish(MakeGame(5), "preview");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", stable, true),
              LauncherRun::Variant("Kyvern Preview", "2.0.0", preview)}));

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(
      LogSays("because we are NOT up to date and _displayUpdateInformation() was called Kyvern."));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "update-available", kButtons);

  std::size_t processes = 0;
  std::vector<std::string> held;
  for (const pid_t launcher : run_->LauncherPids()) {
    for (const pid_t pid : user_folders::ProcessTree(launcher)) {
      ++processes;
      for (std::string& path : user_folders::HeldBelow(pid, user_folders::AccountFolders())) {
        held.push_back(std::move(path));
      }
    }
  }
  EXPECT_GT(processes, 1u) << "no UI engine process was found below the launcher";
  EXPECT_EQ(held, std::vector<std::string>{});

  ASSERT_TRUE(Click(window, kCloseButton));
  ASSERT_TRUE(run_->WaitForNoLauncher(15s));
  EXPECT_EQ(user_folders::FoldersNamed(run_->Home(), "orvix.exe"), std::vector<std::string>{});
  EXPECT_EQ(user_folders::FoldersNamed(run_->Tmp(), "orvix.exe"), std::vector<std::string>{});
  EXPECT_EQ(user_folders::Changes(before, user_folders::ListFolders(named)),
            std::vector<std::string>{});
}

// The file server's name is known only to the DNS servers of set 2. The system's resolver does not
// know it and set 1's servers do not answer: the manifest is asked for again with set 2, and the
// patch downloads with that set too.
TEST_F(LauncherE2eTest, FilesHostKnownOnlyToTheSecondDnsSetIsFoundAndPatched) {
  StartWorld();
  services::DnsResponder silentPrimary, silentSecondary, primary, secondary;
  std::string error;
  for (services::DnsResponder* responder : {&silentPrimary, &silentSecondary, &primary, &secondary}) {
    ASSERT_TRUE(responder->Start(&error)) << error;
  }
  silentPrimary.SetMode(services::DnsResponder::Mode::kSilent);
  silentSecondary.SetMode(services::DnsResponder::Mode::kSilent);
  const std::string host = "files.orvix.test";
  primary.Add(host, "127.0.0.1");
  secondary.Add(host, "127.0.0.1");
  const std::string setA = silentPrimary.Address() + "," + silentSecondary.Address();
  const std::string setB = primary.Address() + "," + secondary.Address();
  run_->AddEnvironment("ORVIX_DNS_RESOLVER_A=" + setA);
  run_->AddEnvironment("ORVIX_DNS_RESOLVER_B=" + setB);
  run_->NameFilesHost(host);
  const e2e::Game game = MakeGame(3);
  const e2e::PublishedGame published = Publish(game, "live");
  ASSERT_TRUE(published.manifestUrl.starts_with("https://" + host + ":"));
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the launcher did not hand over";
  ExpectPlayed();
  ExpectInstalled(published, game);

  EXPECT_GE(silentPrimary.QueriesFor(host), 1u);
  EXPECT_GE(silentSecondary.QueriesFor(host), 1u);
  EXPECT_GE(primary.QueriesFor(host), 1u);
  const std::string log = run_->LogText();
  EXPECT_EQ(test_support::CountOf(log, "Failed to resolve DNS"), 1u);
  EXPECT_EQ(test_support::CountOf(log, "Cannot resolve " + host + " with the DNS servers " + setA),
            1u);
  EXPECT_EQ(test_support::CountOf(log, "Resolved " + host + " with the DNS servers " + setB +
                                           ": 127.0.0.1"),
            1u);
}

// A newer launcher is published: it is downloaded, written over the running installed launcher
// (which is moved aside first) and started with the same arguments.
class SelfUpdateTest : public LauncherE2eTest {
 protected:
  // The new launcher: this build's bytes with a trailer, still a valid program. Served as one zstd
  // frame; returns its URL.
  std::string ServeNewLauncher() {
    newLauncher_ = launcherBytes_;
    const std::string trailer = "\nnew launcher for " + run_->Marker() + "\n";
    newLauncher_.insert(newLauncher_.end(), trailer.begin(), trailer.end());
    Bytes frame(ZSTD_compressBound(newLauncher_.size()));
    const std::size_t size =
        ZSTD_compress(frame.data(), frame.size(), newLauncher_.data(), newLauncher_.size(), 1);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return run_->Serve("launcher/orvix.exe.zst", frame);
  }

  Bytes newLauncher_;
};

TEST_F(SelfUpdateTest, NewLauncherReplacesTheRunningOneAndRestartsWithTheSameArguments) {
  StartWorld();
  GetVersionResponse answer;  // no variants: the page ends on the sign-in screen
  answer.set_launcher_url(ServeNewLauncher());
  answer.set_launcher_hash(e2e::ContentHash(newLauncher_));
  run_->Services().Update().SetResponse(answer);
  ASSERT_TRUE(run_->InstallLauncher(ORVIX_LAUNCHER_EXE));
  FolderWatch bin(run_->Root() + "/bin");
  ASSERT_TRUE(bin.ok());

  const pid_t first = Launch(run_->InstalledLauncher(), {"two words"});
  ASSERT_TRUE(LogSays("Restarting after self-update is complete."));
  ASSERT_TRUE(StatusReached(5));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  const std::vector<pid_t> pids = run_->LauncherPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(pids[0], first);
  EXPECT_EQ(LauncherRun::CommandLine(pids[0]),
            (std::vector<std::string>{run_->InstalledLauncher(), run_->Marker(), "two words"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe"),
            fs::path(run_->InstalledLauncher()));
  EXPECT_TRUE(test_support::ReadWholeFile(run_->InstalledLauncher()) == newLauncher_)
      << "bin/orvix.exe does not hold the new launcher";
  Screenshot(window, "after-restart", kButtons);

  // The running file was moved aside before the new one took its name; the next installation
  // walk removes the ".old" file.
  const std::vector<std::string> events = bin.Events();
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  ASSERT_LT(at("MOVED_TO orvix.exe.old"), static_cast<std::ptrdiff_t>(events.size()))
      << testing::PrintToString(events);
  EXPECT_EQ(at("MOVED_FROM orvix.exe") + 1, at("MOVED_TO orvix.exe.old"));
  EXPECT_LT(at("MOVED_TO orvix.exe.old"), at("CREATE orvix.exe"));
  if (fs::exists(run_->InstalledLauncher() + ".old")) {
    EXPECT_TRUE(test_support::ReadWholeFile(run_->InstalledLauncher() + ".old") == launcherBytes_);
  }

  // The page's close button ends the restarted launcher.
  ASSERT_TRUE(Click(window, kCloseButton));
  EXPECT_TRUE(run_->WaitForNoLauncher(15s));
  EXPECT_TRUE(run_->LogHas("Closing the updater gracefully."));
}

TEST_F(SelfUpdateTest, LauncherWithTheWrongHashIsNeverWritten) {
  StartWorld();
  GetVersionResponse answer;
  answer.set_launcher_url(ServeNewLauncher());
  answer.set_launcher_hash(e2e::ContentHash(newLauncher_) ^ 1);
  run_->Services().Update().SetResponse(answer);
  ASSERT_TRUE(run_->InstallLauncher(ORVIX_LAUNCHER_EXE));
  FolderWatch bin(run_->Root() + "/bin");
  ASSERT_TRUE(bin.ok());

  const pid_t first = Launch(run_->InstalledLauncher());
  ASSERT_TRUE(LogSays("Changing SelfUpdateError from 0 to 2."));
  ASSERT_TRUE(StatusReached(5));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "self-update-failed-notice", kTray);
  EXPECT_EQ(run_->LauncherPids(), std::vector<pid_t>{first});
  EXPECT_TRUE(test_support::ReadWholeFile(run_->InstalledLauncher()) == launcherBytes_);
  EXPECT_EQ(bin.EventsOf("orvix.exe"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(run_->InstalledLauncher() + ".old"));
  EXPECT_FALSE(run_->LogHas("Restarting after self-update is complete."));
}

// The update service does not answer on either channel: the update fails with the service's
// text, the logging service receives the failure, and the window still closes cleanly.
TEST_F(LauncherE2eTest, UpdateServiceDownOnBothChannels) {
  StartWorld();
  run_->Services().UpdateServer().Shutdown();

  Launch(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(StatusReached(7));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "update-service-down", kButtons);
  EXPECT_TRUE(run_->LogHas("ERROR: Switching to fallback"));
  EXPECT_TRUE(
      run_->LogHas("Update failed, attemptedAction: 0, cannotProceedReason: 0, "
                   "failedMethod: AsyncGetVersion, errorCode: 14, errorDetails: "));

  std::optional<proto::logging::IssueEvent> issue;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return (issue = LoggingServiceIssue("Update Failed")).has_value(); }, 15s))
      << "no \"Update Failed\" issue reached the logging service";
  EXPECT_EQ(issue->value(), "UnableToConnectToTheUpdateService");
  const std::vector<Crumb> crumbs = Crumbs(*issue);
  EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), Crumb{"failedMethod", "AsyncGetVersion"}),
            crumbs.end())
      << testing::PrintToString(crumbs);
  EXPECT_TRUE(LoggingServiceGotLog("Launching orvix"));

  ASSERT_TRUE(Click(window, kCloseButton));
  EXPECT_TRUE(run_->WaitForNoLauncher(15s));
  EXPECT_TRUE(run_->LogHas("Closing the updater gracefully."));
}

// Another process holds a game file open without sharing: the update fails with the sharing
// violation's text naming the file; once the file is free, "Try again now" finishes the update.
TEST_F(LauncherE2eTest, FileHeldByAnotherProcessFailsTheUpdateUntilReleased) {
  StartWorld();
  const e2e::Game game = MakeGame(4);
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));
  ASSERT_TRUE(run_->InstallLauncher(ORVIX_LAUNCHER_EXE));
  const std::string held = run_->Root() + "/vantorix/data/deep/level.bin";
  ASSERT_TRUE(test_support::WriteWholeFile(held, Text("an older level")));

  FileHolder holder(held);
  ASSERT_EQ(holder.status(), "00000000");

  Launch(run_->InstalledLauncher());
  ASSERT_TRUE(StatusReached(7));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "sharing-violation", kButtons);
  std::string dosHeld = "Z:" + held;
  std::replace(dosHeld.begin(), dosHeld.end(), '/', '\\');
  // STATUS_SHARING_VIOLATION, as the log prints it (unsigned) and as the issue carries it (signed).
  EXPECT_TRUE(run_->LogHas("errorCode: 3221225539, errorDetails: "));
  EXPECT_TRUE(run_->LogHas(", subject: \\??\\" + dosHeld + "\n"));
  std::optional<proto::logging::IssueEvent> issue;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return (issue = LoggingServiceIssue("Update Failed")).has_value(); }, 15s));
  const std::vector<Crumb> crumbs = Crumbs(*issue);
  EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), Crumb{"errorCode", "-1073741757"}),
            crumbs.end())
      << testing::PrintToString(crumbs);
  EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), Crumb{"subject", dosHeld}), crumbs.end())
      << testing::PrintToString(crumbs);
  EXPECT_TRUE(test_support::ReadWholeFile(held) == Text("an older level"));

  ASSERT_TRUE(holder.Release());
  ASSERT_TRUE(Click(window, kTryAgainButton));
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the retried update did not hand over";
  ExpectPlayed();
  ExpectInstalled(published, game);
}

// Closing the window while the patch downloads ends the process within seconds and leaves every
// file whole or empty and every archive readable; the next start finishes the update and plays.
TEST_F(LauncherE2eTest, ClosingDuringThePatchLeavesNothingBrokenAndTheNextStartFinishes) {
  StartWorld({.limitRate = "256k"});
  const e2e::Game game = MakeGame(5, 3 << 20);
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));
  ASSERT_TRUE(run_->InstallLauncher(ORVIX_LAUNCHER_EXE));

  Launch(run_->InstalledLauncher());
  ASSERT_TRUE(StatusReached(13));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  // Close once some file has arrived whole, so that the interrupted state has both kinds.
  e2e::WaitUntil(
      [&] {
        for (const auto& [name, content] : game.files) {
          if (!content.empty() &&
              test_support::ReadWholeFile(run_->Root() + "/" + name) == content) {
            return true;
          }
        }
        return false;
      },
      10s);
  Screenshot(window, "downloading", kProgress);
  ASSERT_TRUE(Click(window, kCloseButton));
  ASSERT_TRUE(run_->WaitForNoLauncher(15s)) << "the launcher did not end after its window closed";
  EXPECT_TRUE(run_->LogHas("Closing the updater gracefully."));
  EXPECT_FALSE(run_->LogHas("Changing Status from 13 to 16."));
  EXPECT_TRUE(run_->EngineRecord().empty());

  std::size_t whole = 0;
  for (const auto& [name, content] : game.files) {
    const std::string path = run_->Root() + "/" + name;
    if (!fs::exists(path)) continue;
    const Bytes installed = test_support::ReadWholeFile(path);
    EXPECT_TRUE(installed.empty() || installed == content)
        << name << " holds " << installed.size() << " of " << content.size() << " bytes";
    whole += !content.empty() && installed == content;
  }
  EXPECT_LT(whole, std::count_if(game.files.begin(), game.files.end(),
                                 [](const auto& file) { return !file.second.empty(); }))
      << "the patch had already finished";
  for (const auto& [name, entries] : game.archives) {
    const std::string path = run_->Root() + "/" + name;
    if (!fs::exists(path)) continue;
    std::string output;
    EXPECT_EQ(test_support::ZipCheck(ORVIX_SOURCE_DIR, path, &output), 0) << name << ": " << output;
  }

  const std::size_t downloadsBefore = CountOf(13);
  std::string error;
  ASSERT_TRUE(run_->RestartFiles({}, &error)) << error;
  Launch(run_->InstalledLauncher());
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the second start did not hand over";
  EXPECT_EQ(CountOf(13), downloadsBefore + 1);
  ExpectPlayed();
  ExpectInstalled(published, game);
}

}  // namespace
