// Patch downloads against a server that misbehaves: error answers are retried, cut connections
// resume from the first piece not delivered, wrong bodies end the update without leaving anything
// that looks complete, and memory downloads arrive whole over TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patcher/http_transfer.h"
#include "patcher/installation_hash.h"
#include "shell/nt_file_testing.h"
#include "telemetry/remote_logger.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/game_tree.h"
#include "tests/support/patch_run.h"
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

// The issues queued since the last call whose value is `value`, as their breadcrumbs without the
// closing "session"; every other queued event is dropped.
std::vector<Crumbs> TakeIssues(const std::string& value) {
  std::vector<Crumbs> issues;
  proto::logging::Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) {
    std::unique_ptr<proto::logging::Event> owned(event);
    if (event == nullptr || !event->has_issue_event() || event->issue_event().value() != value) {
      continue;
    }
    Crumbs crumbs;
    for (const auto& crumb : event->issue_event().breadcrumb()) {
      if (crumb.category() != "session") crumbs.emplace_back(crumb.category(), crumb.message());
    }
    issues.push_back(std::move(crumbs));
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

}  // namespace
