// Patch downloads against a server that misbehaves: error answers are retried after a wait that
// grows, cut or trickling connections resume from the first piece not delivered, wrong bodies and
// redirects away from https end the update without leaving anything that looks complete, and
// memory downloads arrive whole over TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/http_transfer.h"
#include "patcher/installation_hash.h"
#include "patcher/transfer_diagnostics.h"
#include "shell/nt_file_testing.h"
#include "telemetry/remote_logger.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/game_tree.h"
#include "tests/support/patch_run.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publish::MakePackedEntry;
using publish::PackedEntry;
using services::HttpRequestRecord;
using services::HttpResponsePlan;
using test_support::Bytes;
using test_support::ChunkPiece;
using test_support::GameLikeBytes;
using test_support::PatchRunResult;
using test_support::RunPatch;
using test_support::TestPath;
using Crumbs = std::vector<std::pair<std::string, std::string>>;

// Every issue queued since the last call, in order, as its value and its breadcrumbs without the
// closing "session"; every other queued event is dropped.
std::vector<std::pair<std::string, Crumbs>> TakeAllIssues() {
  std::vector<std::pair<std::string, Crumbs>> issues;
  proto::logging::Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) {
    std::unique_ptr<proto::logging::Event> owned(event);
    if (event == nullptr || !event->has_issue_event()) continue;
    Crumbs crumbs;
    for (const auto& crumb : event->issue_event().breadcrumb()) {
      if (crumb.category() != "session") crumbs.emplace_back(crumb.category(), crumb.message());
    }
    issues.emplace_back(event->issue_event().value(), std::move(crumbs));
  }
  return issues;
}

// The issues queued since the last call whose value is `value`; the others are dropped.
std::vector<Crumbs> TakeIssues(const std::string& value) {
  std::vector<Crumbs> issues;
  for (auto& [issueValue, crumbs] : TakeAllIssues()) {
    if (issueValue == value) issues.push_back(std::move(crumbs));
  }
  return issues;
}

// The start of a "bytes=a-b" range.
std::int64_t RangeStart(const std::string& range) {
  std::int64_t start = -1;
  if (range.starts_with("bytes=")) {
    std::from_chars(range.data() + 6, range.data() + range.size(), start);
  }
  return start;
}

// Five files, one of them empty, and an archive of stored and compressed entries, all in one chunk,
// so that an empty install fetches it in one request.
const std::map<std::string, Bytes>& GameFiles() {
  static const auto* files = new std::map<std::string, Bytes>{
      {"bin/a.dll", GameLikeBytes(1, 40000)},           {"bin/b.dat", GameLikeBytes(2, 5000)},
      {"vantorix/c.bin", GameLikeBytes(3, 60000)},      {"vantorix/empty", {}},
      {"vantorix/zz/last.txt", GameLikeBytes(4, 3000)},
  };
  return *files;
}

std::vector<PackedEntry> GameArchive() {
  return {MakePackedEntry("stored.bin", GameLikeBytes(10, 3000), false),
          MakePackedEntry("packed.bin", GameLikeBytes(11, 10000), true),
          MakePackedEntry("empty", Bytes{}, false),
          MakePackedEntry(std::string(124, 'n'), GameLikeBytes(12, 500), false)};
}

class FaultPatchTest : public testing::Test {
 protected:
  void SetUp() override {
    TakeIssues("");
    ASSERT_TRUE(certificates_.ok());
    ASSERT_FALSE(dir_.path().empty());
    std::string error;
    ASSERT_TRUE(server_.Start(Published(), certificates_.get(), &error)) << error;
  }
  void TearDown() override { TakeIssues(""); }

  std::string Source() const { return dir_.path() + "/game"; }
  std::string Published() const { return dir_.path() + "/published"; }
  std::string Install(const std::string& name = "install") const {
    const std::string path = dir_.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  std::string ChunkUrl() const { return server_.BaseUrl() + "/chunk-0000.bin"; }

  // Writes and publishes the game; its pieces end up in `pieces_`.
  void PublishGame() {
    for (const auto& [name, content] : GameFiles()) {
      ASSERT_TRUE(test_support::WriteWholeFile(fs::path(Source()) / name, content));
    }
    ASSERT_TRUE(test_support::WriteWholeFile(fs::path(Source()) / "vantorix/pack.wz",
                                             publish::BuildArchive(GameArchive())));
    publish::PublishOptions options;
    options.gameRoot = Source();
    options.outputDir = Published();
    options.baseUrl = server_.BaseUrl();
    std::string error;
    ASSERT_TRUE(publish::Publish(options, &publication_, &error)) << error;
    ASSERT_EQ(publication_.manifest.patch_chunk_size(), 1);
    pieces_ = test_support::PiecesOfChunk(publication_.manifest, 0);
    chunkSize_ = static_cast<std::int64_t>(fs::file_size(Published() + "/chunk-0000.bin"));
  }

  std::uint64_t InstalledHash(const std::string& root) const {
    const TestPath installRoot(root);
    const TestPath runner(root + "/bin/orvix.exe");
    testing::internal::CaptureStdout();
    const std::uint64_t hash = CalculateInstallationHash(installRoot, runner);
    testing::internal::GetCapturedStdout();
    return hash;
  }

  void ExpectInstalledAsPublished(const std::string& root) {
    EXPECT_EQ(test_support::TreeDifferences(Source(), root), std::vector<std::string>{});
    EXPECT_EQ(InstalledHash(root), publication_.installationHash);
  }

  // The first archive entry piece at least `size` bytes long.
  const ChunkPiece& EntryPiece(std::int32_t size) const {
    for (const ChunkPiece& piece : pieces_) {
      if (piece.archiveEntry && piece.size >= size) return piece;
    }
    ADD_FAILURE() << "no entry piece of " << size << " bytes";
    return pieces_.front();
  }

  test_support::TrustedTestCertificates certificates_;
  test_support::TempDir dir_{"orvix-fault"};
  services::FaultHttpServer server_;
  publish::Publication publication_;
  std::vector<ChunkPiece> pieces_;
  std::int64_t chunkSize_ = 0;
};

TEST_F(FaultPatchTest, ErrorAnswersAreReportedAndTheRequestSentAgain) {
  PublishGame();
  server_.SetPlanner([](const HttpRequestRecord&, std::size_t index) {
    HttpResponsePlan plan;
    if (index == 0) plan.status = 404;
    if (index == 1) plan.status = 503;
    return plan;
  });

  const PatchRunResult run = RunPatch(publication_.manifest, Install());
  ASSERT_TRUE(run.completed()) << Describe(run);
  ExpectInstalledAsPublished(Install());

  const std::vector<HttpRequestRecord> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string whole = "bytes=0-" + std::to_string(chunkSize_ - 1);
  for (const HttpRequestRecord& request : requests) EXPECT_EQ(request.range, whole);
  EXPECT_EQ(requests[2].status, 206);

  const std::string message = curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR);
  const std::vector<Crumbs> issues = TakeIssues("CURL finished with an error code");
  EXPECT_EQ(issues, (std::vector<Crumbs>{{{"errorCode", "22"},
                                          {"responseCode", "404"},
                                          {"url", ChunkUrl()},
                                          {"message", message},
                                          {"reason", "Not Found"}},
                                         {{"errorCode", "22"},
                                          {"responseCode", "503"},
                                          {"url", ChunkUrl()},
                                          {"message", message},
                                          {"reason", "Service Unavailable"}}}));
}

// The connection is cut inside one piece: the request is sent again from that piece's start, and
// what is written again lands where it belongs.
TEST_F(FaultPatchTest, CutConnectionResumesFromTheFirstPieceNotDelivered) {
  PublishGame();
  struct Case {
    const char* name;
    bool entry;
    std::int64_t into;  // bytes of the piece sent before the cut
  };
  const std::vector<Case> cases = {{"inside a file piece", false, 1000},
                                   {"inside an entry's fixed header", true, 10},
                                   {"inside an entry's name", true, 33},
                                   {"inside an entry's data", true, 600}};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const ChunkPiece* piece = nullptr;
    if (testCase.entry) {
      piece = &EntryPiece(1000);
    } else {
      for (std::size_t i = 1; i < pieces_.size() && piece == nullptr; ++i) {
        if (!pieces_[i].archiveEntry && pieces_[i].size > 2000) piece = &pieces_[i];
      }
    }
    ASSERT_NE(piece, nullptr);
    ASSERT_GT(piece->offset, 0);

    const std::size_t seen = server_.Requests().size();
    const std::int64_t cutAt = piece->offset + testCase.into;
    server_.SetPlanner([seen, cutAt](const HttpRequestRecord& request, std::size_t index) {
      HttpResponsePlan plan;
      if (index == seen) plan.cutAfter = cutAt - RangeStart(request.range);
      return plan;
    });
    const std::string root = Install(std::string("cut-") + std::to_string(seen));
    const PatchRunResult run = RunPatch(publication_.manifest, root);
    ASSERT_TRUE(run.completed()) << Describe(run);
    ExpectInstalledAsPublished(root);

    const std::vector<HttpRequestRecord> requests = server_.Requests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen].range, "bytes=0-" + std::to_string(chunkSize_ - 1));
    EXPECT_EQ(requests[seen + 1].range,
              "bytes=" + std::to_string(piece->offset) + "-" + std::to_string(chunkSize_ - 1));
    EXPECT_EQ(run.bytesCounted, run.totalBytes + testCase.into);

    // The body stops short of its length: a partial transfer, reported and sent again.
    EXPECT_EQ(TakeIssues("CURL finished with an error code"),
              (std::vector<Crumbs>{{{"errorCode", "18"},
                                    {"responseCode", "206"},
                                    {"url", ChunkUrl()},
                                    {"message", curl_easy_strerror(CURLE_PARTIAL_FILE)},
                                    {"reason", "Partial Content"}}}));
  }
}

// A body the handler refuses ends the update; the request is not sent again, no file is left
// looking complete that is not, and a later patch from a sound server completes exactly.
TEST_F(FaultPatchTest, RefusedBodyEndsTheUpdateAndLeavesNothingThatLooksComplete) {
  PublishGame();
  // The first piece is present already, so the one request leaves the chunk's start out.
  ASSERT_FALSE(pieces_.front().archiveEntry);
  const std::string firstFile = pieces_.front().owner;
  const std::int64_t rangeStart = pieces_[1].offset;
  const std::string range =
      "bytes=" + std::to_string(rangeStart) + "-" + std::to_string(chunkSize_ - 1);
  const std::int64_t entryInBody = EntryPiece(1).offset - rangeStart;

  struct Case {
    const char* name;
    std::function<void(HttpResponsePlan&)> fault;
    CannotProceedReason reason;
    const char* method;
    std::string details;
    const char* issue;
  };
  const std::vector<Case> cases = {
      {"bad local header signature",
       [entryInBody](HttpResponsePlan& plan) {
         plan.mutateBody = [entryInBody](std::string& body) { body[entryInBody] ^= 0x40; };
       },
       InvalidHttpResponse, "DownloadHandler::onIncomingData",
       "Invalid t4z entry has been downloaded, signature check failed.",
       "CURL finished with an error code"},
      {"entry header other than the manifest's",
       [entryInBody](HttpResponsePlan& plan) {
         plan.mutateBody = [entryInBody](std::string& body) { body[entryInBody + 30] ^= 0x01; };
       },
       InvalidHttpResponse, "DownloadHandler::onIncomingData",
       "Invalid t4z entry has been downloaded, its header differs from the manifest.",
       "CURL finished with an error code"},
      {"empty body", [](HttpResponsePlan& plan) { plan.emptyBody = true; },
       DownloadFinishedBeforeTheJobIsComplete, "DownloadHandler::Finalize",
       "Remaining jobs: " + std::to_string(pieces_.size() - 1) + ", bytes requested: " +
           std::to_string(chunkSize_ - rangeStart) + ", contentLength: 0, file url: " + ChunkUrl(),
       "ProcessCompletedRequest() failed, one of the DownloadHandlers is in an error state."},
      {"range ignored", [](HttpResponsePlan& plan) { plan.ignoreRange = true; },
       InvalidHttpResponse, "DownloadHandler::onIncomingData",
       "Content-Length doesn't match the requested by range.", "CURL finished with an error code"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string root =
        Install(std::string("refused-") + std::to_string(&testCase - &cases[0]));
    ASSERT_TRUE(
        test_support::WriteWholeFile(fs::path(root) / firstFile, GameFiles().at(firstFile)));

    const std::size_t seen = server_.Requests().size();
    server_.SetPlanner([seen, &testCase](const HttpRequestRecord&, std::size_t index) {
      HttpResponsePlan plan;
      if (index == seen) testCase.fault(plan);
      return plan;
    });
    const PatchRunResult run = RunPatch(publication_.manifest, root);
    ASSERT_EQ(run.end, test_support::PatchStep::kDownload) << Describe(run);
    EXPECT_EQ(run.failure.attemptedAction, DownloadPatch);
    EXPECT_EQ(run.failure.cannotProceedReason, testCase.reason);
    EXPECT_EQ(run.failure.failedMethod, testCase.method);
    EXPECT_EQ(run.failure.errorCode, 0);
    EXPECT_EQ(run.failure.errorDetails, testCase.details);

    const std::vector<HttpRequestRecord> requests = server_.Requests();
    ASSERT_EQ(requests.size(), seen + 1) << "the refused request was sent again";
    EXPECT_EQ(requests[seen].range, range);
    const std::vector<Crumbs> issues = TakeIssues(testCase.issue);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(std::find(issues[0].begin(), issues[0].end(),
                        std::pair<std::string, std::string>{"url", ChunkUrl()}),
              issues[0].end());

    // Every file is whole or empty, and one that should not be empty is.
    std::size_t emptied = 0;
    for (const auto& [name, content] : GameFiles()) {
      const Bytes installed = test_support::ReadWholeFile(fs::path(root) / name);
      if (installed.empty() && !content.empty()) {
        ++emptied;
      } else {
        EXPECT_TRUE(installed == content) << name << " holds " << installed.size() << " bytes";
      }
    }
    EXPECT_GT(emptied, 0u);

    server_.SetPlanner(nullptr);
    const PatchRunResult healthy = RunPatch(publication_.manifest, root);
    ASSERT_TRUE(healthy.completed()) << Describe(healthy);
    ExpectInstalledAsPublished(root);
  }
}

// The disk fills at chosen bytes while the pieces arrive: the update ends with the failed write,
// and whatever was cut short is fetched again by the next run, so nothing damaged passes as
// present.
TEST_F(FaultPatchTest, DiskFullDuringTheDownloadEndsTheUpdateAndTheNextRunRepairs) {
  PublishGame();
  const std::int64_t total = chunkSize_;
  for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{1}, total / 3, total / 2,
                                    total - 100}) {
    SCOPED_TRACE("write budget " + std::to_string(budget));
    const std::string root = Install("full-" + std::to_string(budget));
    test_support::PatchRunOptions options;
    options.beforeDownload = [budget] { SetWriteBudgetForTesting(budget); };
    const PatchRunResult run = RunPatch(publication_.manifest, root, options);
    SetWriteBudgetForTesting(-1);
    TakeIssues("");
    if (run.completed()) {
      // The pieces took fewer bytes than the budget.
      ExpectInstalledAsPublished(root);
      continue;
    }
    ASSERT_EQ(run.end, test_support::PatchStep::kDownload) << Describe(run);
    EXPECT_EQ(run.failure.attemptedAction, DownloadPatch);
    EXPECT_EQ(run.failure.cannotProceedReason, UnableToSaveDataToDisk);
    EXPECT_EQ(run.failure.failedMethod, "NtWriteFile");

    const PatchRunResult again = RunPatch(publication_.manifest, root);
    ASSERT_TRUE(again.completed()) << Describe(again);
    ExpectInstalledAsPublished(root);
  }
}

// A memory download over TLS: with and without an announced length, empty, and redirected.
TEST_F(FaultPatchTest, MemoryDownloadsArriveWholeOverTls) {
  const Bytes blob = GameLikeBytes(30, 300 * 1024 + 3);
  ASSERT_TRUE(test_support::WriteWholeFile(fs::path(Published()) / "blob.bin", blob));
  const std::string base = server_.BaseUrl();
  server_.SetPlanner([base](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path == "/blob.bin?unannounced") plan.omitContentLength = true;
    if (request.path == "/blob.bin?empty") plan.emptyBody = true;
    if (request.path == "/moved") plan.redirectTo = base + "/blob.bin?final";
    return plan;
  });

  struct Case {
    const char* path;
    bool empty;
    const char* effectivePath;
  };
  const std::vector<Case> cases = {{"/blob.bin?announced", false, "/blob.bin?announced"},
                                   {"/blob.bin?unannounced", false, "/blob.bin?unannounced"},
                                   {"/blob.bin?empty", true, "/blob.bin?empty"},
                                   {"/moved", false, "/blob.bin?final"}};
  test_support::TransferContext transfers;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.path);
    std::int64_t counted = 0;
    CURL* easy = CreateEasyHandle(1);
    ASSERT_NE(easy, nullptr);
    curl_multi_add_handle(transfers.multi, easy);
    auto* download = new MemoryDownloadHandler(easy, base + testCase.path, &counted);
    CURLcode result = CURL_LAST;
    EXPECT_TRUE(test_support::PumpTransfers(
        transfers.multi,
        [&](CURLMsg* message) {
          result = message->data.result;
          return false;
        },
        10s));
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(std::string(effective != nullptr ? effective : ""), base + testCase.effectivePath);
    const Bytes want = testCase.empty ? Bytes{} : blob;
    const std::size_t received = static_cast<std::size_t>(download->_dataEnd - download->_buffer);
    EXPECT_TRUE(
        received == want.size() &&
        std::equal(want.begin(), want.end(), reinterpret_cast<std::uint8_t*>(download->_buffer)))
        << received << " bytes received";
    EXPECT_EQ(counted, static_cast<std::int64_t>(want.size()));
    if (testCase.empty) {
      EXPECT_EQ(download->_buffer, nullptr);
    }
    ReleaseMemoryDownload(download);
  }
}

// A redirect to plain http, or a chunk url that is not https, is refused before anything is sent
// there and ends the update at once: asking again would be refused the same way.
TEST_F(FaultPatchTest, UrlThatIsNotHttpsEndsTheUpdateWithoutRetry) {
  PublishGame();
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(server_.Port());
  struct Case {
    const char* name;
    bool redirect;  // the chunk is redirected to plain http; otherwise its url is plain http
    long responseCode;
  };
  const std::vector<Case> cases = {{"redirect to http", true, 302}, {"http chunk url", false, 0}};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::size_t seen = server_.Requests().size();
    server_.SetPlanner([&](const HttpRequestRecord& request, std::size_t) {
      HttpResponsePlan plan;
      if (testCase.redirect) plan.redirectTo = plainBase + request.path;
      return plan;
    });
    const Manifest manifest = testCase.redirect
                                  ? publication_.manifest
                                  : test_support::RebaseChunkUrls(publication_.manifest, plainBase);
    const std::string root = Install(std::string("plain-") + std::to_string(seen));
    const PatchRunResult run = RunPatch(manifest, root);
    ASSERT_EQ(run.end, test_support::PatchStep::kDownload) << Describe(run);
    const std::string reason = HttpStatusReason(testCase.responseCode);
    EXPECT_EQ(run.failure.attemptedAction, DownloadPatch);
    EXPECT_EQ(run.failure.cannotProceedReason, ErrorDownloadingFile);
    EXPECT_EQ(run.failure.failedMethod, "ProcessCompletedRequest");
    EXPECT_EQ(run.failure.errorCode, CURLE_UNSUPPORTED_PROTOCOL);
    const std::string message = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(run.failure.errorDetails, message + " ResponseCode: " + reason);
    EXPECT_EQ(run.bytesCounted, 0);

    // Only the redirecting answer reached the server, once.
    EXPECT_EQ(server_.Requests().size(), seen + (testCase.redirect ? 1u : 0u));
    const Crumbs crumbs = {{"errorCode", std::to_string(CURLE_UNSUPPORTED_PROTOCOL)},
                           {"responseCode", std::to_string(testCase.responseCode)},
                           {"url", plainBase + "/chunk-0000.bin"},
                           {"message", message},
                           {"reason", reason}};
    EXPECT_EQ(TakeAllIssues(), (std::vector<std::pair<std::string, Crumbs>>{
                                   {"CURL finished with an error code", crumbs}}));
  }

  // A memory download is held to https the same way.
  server_.SetPlanner([&](const HttpRequestRecord&, std::size_t) {
    HttpResponsePlan plan;
    plan.redirectTo = plainBase + "/chunk-0000.bin";
    return plan;
  });
  const std::size_t seen = server_.Requests().size();
  test_support::TransferContext transfers;
  std::int64_t counted = 0;
  CURL* easy = CreateEasyHandle(1);
  ASSERT_NE(easy, nullptr);
  curl_multi_add_handle(transfers.multi, easy);
  auto* download = new MemoryDownloadHandler(easy, ChunkUrl(), &counted);
  CURLcode result = CURL_LAST;
  EXPECT_TRUE(test_support::PumpTransfers(
      transfers.multi,
      [&](CURLMsg* message) {
        result = message->data.result;
        return false;
      },
      10s));
  EXPECT_EQ(result, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(download->_buffer, nullptr);
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(server_.Requests().size(), seen + 1);
  ReleaseMemoryDownload(download);
}

// A range the server refuses for a while is asked for again after waits that grow, not hundreds of
// times; the first three refusals are reported one by one, the rest in one issue once the request
// is done, and the update then completes.
TEST_F(FaultPatchTest, RefusedRangeIsAskedAgainAfterGrowingWaitsAndReportedInSummary) {
  PublishGame();
  // Refused at least 5 times, and for 5 s after the first refusal.
  static constexpr std::size_t kLeastRefusals = 5;
  static constexpr auto kRefusedFor = 5s;
  struct Window {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> first;
  };
  auto window = std::make_shared<Window>();
  server_.SetPlanner([window](const HttpRequestRecord&, std::size_t index) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(window->mutex);
    if (!window->first) window->first = now;
    HttpResponsePlan plan;
    if (index < kLeastRefusals || now - *window->first < kRefusedFor) plan.status = 416;
    return plan;
  });

  test_support::PatchRunOptions options;
  options.timeout = 60s;  // a hang guard only
  const PatchRunResult run = RunPatch(publication_.manifest, Install(), options);
  ASSERT_TRUE(run.completed()) << Describe(run);
  ExpectInstalledAsPublished(Install());

  const std::vector<HttpRequestRecord> requests = server_.Requests();
  ASSERT_GE(requests.size(), kLeastRefusals + 1);
  const std::size_t refusals = requests.size() - 1;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].status, i < refusals ? 416 : 206) << "request " << i;
  }
  // The waits are at least 125, 250, 500, 1000 and 2000 ms: no more than 6 refusals fit in 5 s.
  EXPECT_LE(refusals, 6u);

  const std::string message = curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR);
  const Crumbs refused = {{"errorCode", "22"},
                          {"responseCode", "416"},
                          {"url", ChunkUrl()},
                          {"message", message},
                          {"reason", "Range Not Satisfiable"}};
  EXPECT_EQ(TakeAllIssues(),
            (std::vector<std::pair<std::string, Crumbs>>{
                {"CURL finished with an error code", refused},
                {"CURL finished with an error code", refused},
                {"CURL finished with an error code", refused},
                {"CURL finished with an error code " + std::to_string(refusals - 3) + " more times",
                 {{"url", ChunkUrl()}}}}));
}

// A transfer that trickles below the speed floor is ended as timed out and asked for again from
// the first piece it had not delivered whole.
TEST_F(FaultPatchTest, TransferBelowTheSpeedFloorIsEndedAndResumed) {
  PublishGame();
  test_support::ScopedEnv limit("ORVIX_LOW_SPEED_LIMIT", "1000");
  test_support::ScopedEnv floorTime("ORVIX_LOW_SPEED_TIME", "1");
  ASSERT_FALSE(pieces_.front().archiveEntry);
  const std::int64_t firstPiece = pieces_[1].offset;
  const std::size_t seen = server_.Requests().size();
  server_.SetPlanner([seen, firstPiece](const HttpRequestRecord&, std::size_t index) {
    HttpResponsePlan plan;
    if (index == seen) {
      // The first piece and a little more, then 10 bytes every 250 ms for long enough.
      plan.segments.push_back(static_cast<std::size_t>(firstPiece) + 10);
      plan.segments.insert(plan.segments.end(), 120, 10);
      plan.segmentPause = 250ms;
    }
    return plan;
  });

  test_support::PatchRunOptions options;
  options.timeout = 60s;  // a hang guard only
  const PatchRunResult run = RunPatch(publication_.manifest, Install(), options);
  ASSERT_TRUE(run.completed()) << Describe(run);
  ExpectInstalledAsPublished(Install());

  const std::vector<HttpRequestRecord> requests = server_.Requests();
  ASSERT_EQ(requests.size(), seen + 2);
  EXPECT_EQ(requests[seen].range, "bytes=0-" + std::to_string(chunkSize_ - 1));
  EXPECT_LT(requests[seen].bodyBytesSent, static_cast<std::uint64_t>(chunkSize_))
      << "the trickle ran out before the floor ended it";
  EXPECT_EQ(requests[seen + 1].range,
            "bytes=" + std::to_string(firstPiece) + "-" + std::to_string(chunkSize_ - 1));
  EXPECT_EQ(TakeIssues("CURL finished with an error code"),
            (std::vector<Crumbs>{{{"errorCode", std::to_string(CURLE_OPERATION_TIMEDOUT)},
                                  {"responseCode", "206"},
                                  {"url", ChunkUrl()},
                                  {"message", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
                                  {"reason", "Partial Content"}}}));
}

TEST(RestartDelayBoundTest, DoublesFrom250MsUpTo4s) {
  const std::vector<std::pair<int, std::chrono::milliseconds>> steps = {
      {0, 250ms},  {1, 250ms},  {2, 500ms},   {3, 1000ms},        {4, 2000ms},
      {5, 4000ms}, {6, 4000ms}, {40, 4000ms}, {INT32_MAX, 4000ms}};
  for (const auto& [step, bound] : steps) {
    EXPECT_EQ(RestartDelayBound(step), bound) << "step " << step;
  }
}

// The queue's side of the waits, driven step by step: a failed request leaves the multi handle and
// waits for its time, each failure without a byte delivered doubles the wait, one that delivered
// bytes starts over, and Clear() deletes a waiting handler and sends the summary of its failures.
TEST_F(FaultPatchTest, FailedRequestWaitsItsTurnOffTheMultiHandle) {
  PublishGame();
  const File* file = nullptr;
  for (const File& candidate : publication_.manifest.file()) {
    if (candidate.data_size_inside_patch_chunk() > 1000) file = &candidate;
  }
  ASSERT_NE(file, nullptr);
  auto answer = std::make_shared<std::function<void(HttpResponsePlan&)>>(
      [](HttpResponsePlan& plan) { plan.status = 503; });
  server_.SetPlanner([answer](const HttpRequestRecord&, std::size_t) {
    HttpResponsePlan plan;
    (*answer)(plan);
    return plan;
  });

  const std::string root = Install("queue");
  test_support::TransferContext transfers;
  ChunkCache cache;
  std::int64_t counter = 0;
  DownloadQueue queue;
  queue.bytesCounter = &counter;
  UpdateFailure failure;
  ASSERT_TRUE(queue.AddTopLevelFile(
      failure, TestPath(root), cache, transfers.dctx, file->data_hash(), ChunkUrl(),
      file->data_offset_inside_patch_chunk(), file->data_size_inside_patch_chunk(), "piece.bin"));
  ASSERT_TRUE(queue.MergeAndStartDownloadJobs(failure, transfers.multi, transfers.dctx, cache, 1));
  ASSERT_EQ(queue.handlers.size(), 1u);
  DownloadHandler* const handler = queue.handlers[0];

  // When a completion was handed to the queue: between these two times.
  struct FailedAt {
    std::chrono::steady_clock::time_point before;
    std::chrono::steady_clock::time_point after;
  };
  // Runs the transfer to its end and hands the completion to the queue.
  auto fail = [&](CURLcode expected) {
    CURLMsg done{};
    EXPECT_TRUE(test_support::PumpTransfers(
        transfers.multi,
        [&](CURLMsg* message) {
          done = *message;
          return false;
        },
        20s));
    EXPECT_EQ(done.data.result, expected);
    const auto before = std::chrono::steady_clock::now();
    UpdateFailure record;
    EXPECT_TRUE(queue.ProcessCompletedRequest(&done, record, 1));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(record.IsEmpty());
    EXPECT_EQ(queue.handlers, std::vector<DownloadHandler*>{handler});
    return FailedAt{before, after};
  };
  auto expectWaiting = [&](int failures, int step, FailedAt failedAt) {
    ASSERT_EQ(queue.retries.count(handler), 1u);
    const RequestRetry& retry = queue.retries.at(handler);
    EXPECT_EQ(retry.failures, failures);
    EXPECT_EQ(retry.step, step);
    EXPECT_TRUE(retry.waiting);
    EXPECT_EQ(queue.nextRestart, retry.due);
    // Drawn from [bound / 2, bound] after the failure.
    using std::chrono::microseconds;
    const microseconds bound = RestartDelayBound(step);
    EXPECT_GE(std::chrono::duration_cast<microseconds>(retry.due - failedAt.before).count(),
              (bound / 2).count());
    EXPECT_LE(std::chrono::duration_cast<microseconds>(retry.due - failedAt.after).count(),
              bound.count());
    // Off the multi handle: nothing runs there, and it is not sent before its time.
    int running = -1;
    curl_multi_perform(transfers.multi, &running);
    EXPECT_EQ(running, 0);
    const std::size_t requests = server_.Requests().size();
    queue.StartDueRestarts(retry.due - 1ms);
    EXPECT_TRUE(retry.waiting);
    curl_multi_perform(transfers.multi, &running);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(server_.Requests().size(), requests);
  };

  const auto first = fail(CURLE_HTTP_RETURNED_ERROR);
  expectWaiting(1, 1, first);
  queue.StartDueRestarts(queue.retries.at(handler).due);
  EXPECT_FALSE(queue.retries.at(handler).waiting);
  EXPECT_EQ(queue.nextRestart, std::chrono::steady_clock::time_point::max());

  expectWaiting(2, 2, fail(CURLE_HTTP_RETURNED_ERROR));
  queue.StartDueRestarts(queue.retries.at(handler).due + 1h);
  expectWaiting(3, 3, fail(CURLE_HTTP_RETURNED_ERROR));

  // Bytes delivered before the cut: the next wait is the first step's again.
  *answer = [](HttpResponsePlan& plan) { plan.cutAfter = 100; };
  queue.StartDueRestarts(queue.retries.at(handler).due);
  expectWaiting(4, 1, fail(CURLE_PARTIAL_FILE));
  EXPECT_EQ(counter, 100);

  const std::vector<std::pair<std::string, Crumbs>> issues = TakeAllIssues();
  ASSERT_EQ(issues.size(), 3u) << "the fourth failure is not reported on its own";
  for (const auto& issue : issues) EXPECT_EQ(issue.first, "CURL finished with an error code");

  queue.Clear();
  EXPECT_TRUE(queue.handlers.empty());
  EXPECT_TRUE(queue.retries.empty());
  EXPECT_EQ(TakeAllIssues(),
            (std::vector<std::pair<std::string, Crumbs>>{
                {"CURL finished with an error code 1 more times", {{"url", ChunkUrl()}}}}));
  EXPECT_EQ(server_.Requests().size(), 4u);
}

}  // namespace
