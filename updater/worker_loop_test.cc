// The worker's loop: commands one per pass, the in-progress gate, how the loop ends, the patch
// download's watchdog and the download figures posted to the page.
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "patcher/download_handler.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/patch_run.h"
#include "tests/support/xorshift.h"
#include "tools/publish.h"
#include "updater/window_test_support.h"

namespace {

using namespace window_test;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST_F(UpdaterWindowTest, CommandsComeOutInOrderOnePerPass) {
  UpdaterWindow& w = W();
  // Sixteen commands, more than the queue's first block holds, all queued before the worker
  // takes any. Each leaves its arguments in the sign-in input slots: {slot, text} per command.
  std::vector<std::vector<std::pair<int, std::string>>> effects;
  for (int i = 0; i < 16; ++i) {
    const std::string a = "a" + std::to_string(i);
    const std::string b = "b" + std::to_string(i);
    ScriptValue first;
    ScriptValue second;
    SetText(first, Wide(a));
    SetText(second, Wide(b));
    switch (i % 5) {
      case 0:
        w.loginByUsername(first.value, second.value);
        effects.push_back({{0, a}, {1, b}});
        break;
      case 1:
        w.loginByEmail(first.value);
        effects.push_back({{2, a}});
        break;
      case 2:
        w.loginByMobile(first.value);
        effects.push_back({{3, a}});
        break;
      case 3:
        w.confirmEmailOtp(first.value, second.value);
        effects.push_back({{2, a}, {4, b}});
        break;
      case 4:
        w.confirmMobileOtp(first.value, second.value);
        effects.push_back({{3, a}, {4, b}});
        break;
    }
  }
  // An empty argument travels as an empty text.
  ScriptValue empty;
  SetText(empty, u"");
  w.loginByEmail(empty.value);
  effects.push_back({{2, ""}});

  const std::string* input = Access::LoginInput(w);
  UpdaterCommand command;
  for (std::size_t pass = 0; pass < effects.size(); ++pass) {
    ASSERT_TRUE(Access::RunPass(w, command));
    for (const auto& [slot, text] : effects[pass]) {
      EXPECT_EQ(input[slot], text) << "after pass " << pass;
    }
    if (pass + 1 < effects.size()) {
      for (const auto& [slot, text] : effects[pass + 1]) {
        EXPECT_NE(input[slot], text) << "the next command ran in pass " << pass;
      }
    }
  }
  EXPECT_EQ(Access::Commands(w).peek(), nullptr);
}

TEST_F(UpdaterWindowTest, ClosedWindowCarriesOutNoMoreCommands) {
  UpdaterWindow& w = W();
  w.checkForUpdate();
  SBOOL handled = FALSE;
  EXPECT_EQ(w._onWindowMessage(hwnd_, WM_CLOSE, 0, 0, &handled), 0);
  EXPECT_FALSE(handled);  // the engine goes on and destroys the window
  UpdaterCommand command;
  EXPECT_FALSE(Access::RunPass(w, command));  // the completion queue is shut down
  // The check would start a call on the closed queue; it stays queued until the window goes.
  EXPECT_EQ(w.GetStatus(), STATUS_INITIALIZING);
  EXPECT_NE(Access::Commands(w).peek(), nullptr);
}

TEST_F(UpdaterWindowTest, UpdateIsInProgressByStatus) {
  UpdaterWindow& w = W();
  const std::map<std::int32_t, bool> inProgress = {
      {0, false}, {1, false}, {2, true},  {3, false}, {4, true},   {5, false},
      {6, false}, {7, false}, {8, false}, {9, false}, {10, true},  {11, true},
      {12, true}, {13, true}, {14, true}, {15, true}, {16, false}, {17, true},
      {18, true}, {19, true}, {20, true}, {-1, true}};
  for (const auto& [status, expected] : inProgress) {
    Access::Status(w) = status;
    EXPECT_EQ(Access::UpdateIsInProgress(w), expected) << "status " << status;
  }
  const std::string log = log_.Text();
  for (std::int32_t status : {4, 17, 18, 19, 20, -1}) {
    EXPECT_EQ(CountOf(log, "ERROR: Unknown status " + std::to_string(status) + "\n"), 1u) << log;
  }
  EXPECT_EQ(CountOf(log, "Unknown status"), 6u) << log;
}

TEST_F(UpdaterWindowTest, RestartingEndsTheLoopWithQuit) {
  StartWorker();
  // The start-up update check fails (nothing listens), after which the loop idles.
  ASSERT_TRUE(PumpUntil([&] { return W().GetStatus() == STATUS_UPDATE_FAILED; }));

  Access::Status(W()) = STATUS_RESTARTING;
  Access::Worker(W()).join();  // the loop ends by itself

  // Its quit message was posted before this event, so the UI loop ends before delivering it.
  Access::SetStatus(W(), STATUS_UP_TO_DATE);
  PostMessageW(nullptr, WM_QUIT, 0, 0);
  SciterExec(SCITER_APP_LOOP, 0, 0);
  EXPECT_EQ(CallsOf(platform::ui::TakeCapturedPageCalls(), "onStatusChanged"),
            std::vector<std::string>{});
  EXPECT_EQ(CallsOf(Pump(), "onStatusChanged"), std::vector<std::string>{"onStatusChanged(8)"});
  EXPECT_NE(W().Hwnd(), nullptr);
}

TEST_F(UpdaterWindowTest, StalledPatchDownloadDumpsDiagnosticsOnceThenFails) {
  UpdaterWindow& w = W();
  test_support::TrustedTestCertificates certificates;
  ASSERT_TRUE(certificates.ok());
  test_support::TempDir served("orvix-stall");
  std::vector<std::uint8_t> content(20000);
  test_support::XorShift().Fill(content);  // does not compress: the piece is large
  const std::vector<std::uint8_t> piece = publish::MakeFilePiece(content);
  served.Write("chunk.bin", std::string(piece.begin(), piece.end()));
  services::FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(served.path(), certificates.get(), &error)) << error;
  // The first 100 bytes arrive, then nothing.
  server.SetPlanner([](const services::HttpRequestRecord&, std::size_t) {
    services::HttpResponsePlan plan;
    plan.stallAfter = 100;
    return plan;
  });

  std::filesystem::create_directories(Home() + "/install");
  const test_support::TestPath root(Home() + "/install");
  DownloadQueue& queue = Access::Downloads(w);
  UpdateFailure failure;
  ASSERT_TRUE(queue.AddTopLevelFile(failure, root, Access::Cache(w), Access::Dctx(w), 0x5eed,
                                    server.BaseUrl() + "/chunk.bin", 0,
                                    static_cast<std::uint32_t>(piece.size()), "game.bin"));
  ASSERT_TRUE(queue.MergeAndStartDownloadJobs(failure, Access::Multi(w), Access::Dctx(w),
                                              Access::Cache(w), Access::DnsAttempt(w)));
  // As a patch starts: a short limit instead of two minutes.
  Access::StallTimeout(w) = Access::QpcFrequency(w);  // 1 s
  const std::int64_t started = CounterNow();
  Access::LastProgressTime(w) = started;

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!queue.handlers.empty() && std::chrono::steady_clock::now() < deadline) {
    Access::ProcessCurl(w);
  }
  ASSERT_TRUE(queue.handlers.empty());

  EXPECT_GT(Access::LastProgressTime(w), started);  // the bytes that came reset the timer
  EXPECT_TRUE(Access::DiagnosticsDumped(w));
  const std::string log = log_.Text();
  EXPECT_EQ(CountOf(log, "=== CURL HANDLE DIAGNOSTIC DUMP ==="), 1u) << log;
  EXPECT_EQ(CountOf(log,
                    "ERROR: Update failed, attemptedAction: 9, cannotProceedReason: 12, "
                    "failedMethod: _processCURL, errorCode: 28, errorDetails: Timeout was "
                    "reached, subject: \n"),
            1u)
      << log;
  EXPECT_EQ(w.GetStatus(), STATUS_UPDATE_FAILED);
  const std::vector<Issue> issues = TakeIssues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].value, "ErrorDownloadingFile");
  server.Stop();
}

// What onDownloadStatsChanged carries, as the page receives it.
std::string StatsPayload(std::int64_t jobs, std::int64_t size, std::int64_t downloaded,
                         std::int64_t speed) {
  return "onDownloadStatsChanged({\"numberOfDownloadJobs\":" + std::to_string(jobs) +
         "n,\"currentDownloadSizeBytes\":" + std::to_string(size) +
         "n,\"bytesDownloaded\":" + std::to_string(downloaded) +
         "n,\"downloadSpeedBytesPerSecond\":" + std::to_string(speed) + "n})";
}

TEST_F(UpdaterWindowTest, DownloadStatsOfMemoryDownloads) {
  UpdaterWindow& w = W();
  const std::int64_t f = Access::QpcFrequency(w);
  const std::int64_t t0 = 1000 * f;
  auto* manifest = new MemoryDownloadHandler(curl_easy_init(), "https://127.0.0.1:1/m",
                                             &Access::BytesCounter(w));
  Access::ManifestDownload(w) = manifest;

  // Nothing received yet: no buffer, and one sample gives no speed.
  Access::Samples(w) = {{t0, 500}};
  Access::NotifyDownloadStats(w, t0 + f);
  // 250 of 1000 bytes; 400 bytes in the samples over one second.
  manifest->_buffer = static_cast<char*>(std::malloc(1000));
  manifest->_dataEnd = manifest->_buffer + 250;
  manifest->_capacityEnd = manifest->_buffer + 1000;
  Access::Samples(w) = {{t0, 100}, {t0 + f / 2, 300}};
  Access::NotifyDownloadStats(w, t0 + f);
  // A pending launcher download comes first.
  auto* self = new MemoryDownloadHandler(curl_easy_init(), "https://127.0.0.1:1/s",
                                         &Access::BytesCounter(w));
  self->_buffer = static_cast<char*>(std::malloc(64));
  self->_dataEnd = self->_buffer + 64;
  self->_capacityEnd = self->_buffer + 64;
  Access::SelfUpdateDownload(w) = self;
  Access::NotifyDownloadStats(w, t0 + 2 * f);

  EXPECT_EQ(CallsOf(Pump(), "onDownloadStatsChanged"),
            (std::vector<std::string>{StatsPayload(1, 0, 0, 0), StatsPayload(1, 1000, 250, 400),
                                      StatsPayload(1, 64, 64, 200)}));
  // The frequent event is not written to the log.
  EXPECT_EQ(CountOf(log_.Text(), "invoking onDownloadStatsChanged"), 0u);
}

TEST_F(UpdaterWindowTest, DownloadStatsOfAPatch) {
  UpdaterWindow& w = W();
  const std::int64_t f = Access::QpcFrequency(w);
  const std::int64_t t0 = 1000 * f;
  DownloadQueue& queue = Access::Downloads(w);
  queue.totalBytes = 1000;
  auto handler = [&](std::vector<std::pair<std::int64_t, std::int64_t>> spans,
                     std::int64_t received) {
    std::vector<WriteJob> jobs;
    for (auto [start, end] : spans) {
      WriteJob job;
      job.start = start;
      job.end = end;
      jobs.push_back(std::move(job));
    }
    auto* created =
        new DownloadHandler(curl_easy_init(), Access::Multi(w), &Access::BytesCounter(w),
                            Access::Dctx(w), std::move(jobs), &Access::Cache(w));
    created->_bytesDownloaded = received;
    queue.handlers.push_back(created);
  };
  // 300 bytes left of which 40 came, and 100 bytes not begun: 640 of 1000 downloaded.
  handler({{100, 300}, {0, 100}}, 40);
  handler({{500, 600}}, 0);
  Access::Samples(w) = {{t0, 3000}, {t0 + f, 1000}};
  Access::NotifyDownloadStats(w, t0 + 2 * f);
  // One sample gives no speed.
  Access::Samples(w) = {{t0, 3000}};
  Access::NotifyDownloadStats(w, t0 + 2 * f);
  // Without transfers the speed is 0 whatever the samples say.
  queue.Clear();
  Access::Samples(w) = {{t0, 3000}, {t0 + f, 1000}};
  Access::NotifyDownloadStats(w, t0 + 2 * f);

  EXPECT_EQ(
      CallsOf(Pump(), "onDownloadStatsChanged"),
      (std::vector<std::string>{StatsPayload(2, 1000, 640, 2000), StatsPayload(2, 1000, 640, 0),
                                StatsPayload(0, 1000, 1000, 0)}));
}

TEST_F(UpdaterWindowTest, EachPassSamplesTheBytesAndForgetsOldSamples) {
  UpdaterWindow& w = W();
  const std::int64_t f = Access::QpcFrequency(w);
  const std::int64_t now = CounterNow();
  Access::Samples(w) = {{now - 6 * f, 500}, {now - f, 700}};
  Access::BytesCounter(w) = 300;
  Access::LastStatsTime(w) = now + 3600 * f;  // no statistics in this pass
  UpdaterCommand command;
  ASSERT_TRUE(Access::RunPass(w, command));
  const std::deque<DownloadSample>& samples = Access::Samples(w);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].bytes, 700);
  EXPECT_EQ(samples[1].bytes, 300);
  EXPECT_GE(samples[1].time, now);
  EXPECT_EQ(Access::BytesCounter(w), 0);
  EXPECT_EQ(CallsOf(Pump(), "onDownloadStatsChanged"), std::vector<std::string>{});

  // A pass without bytes adds no sample; once the interval has passed it posts the figures.
  Access::LastStatsTime(w) = 0;
  ASSERT_TRUE(Access::RunPass(w, command));
  EXPECT_EQ(Access::Samples(w).size(), 2u);
  EXPECT_EQ(CallsOf(Pump(), "onDownloadStatsChanged").size(), 1u);
  EXPECT_GE(Access::LastStatsTime(w), now);
}

}  // namespace
