#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/download_test_fixtures.h"
#include "patcher/http_transfer.h"
#include "patcher/transfer_diagnostics.h"
#include "shell/content_hash.h"
#include "telemetry/log_attribute.h"
#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tests/support/transfer_pump.h"
#include "tests/support/xorshift.h"

namespace {

using download_test::ArchiveTarget;
using download_test::Breadcrumbs;
using download_test::Bytes;
using download_test::DrainEvents;
using download_test::Entry;
using download_test::FilePiece;
using download_test::ReadFile;
using download_test::WriteFile;
using test_support::LogCapture;
using test_support::PatchDownloadEnd;
using test_support::TempDir;
using test_support::TestPath;

// Handed to the pump helpers as their time limit. It has to leave room for the wait before a
// failed request is sent again, not just for reading local files.
constexpr auto kTimeout = std::chrono::seconds(20);
// Passed alike to the start and to the completion calls. No expectation below depends on the
// number.
constexpr int kDnsAttempt = 5;

// The same seed and size give the same bytes on each run. The tests use a different seed per
// piece, so content written to the wrong place shows up in the comparison.
Bytes Random(std::uint64_t seed, std::size_t size) {
  test_support::XorShift rng{seed};
  Bytes bytes(size);
  rng.Fill(bytes);
  return bytes;
}

// Taken over the plain content, the bytes the finished file is compared with, and not over the
// FilePiece form that is stored in the chunk.
std::uint64_t HashOf(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// The window's side of a patch download over file:// chunks in a folder of the test's own.
class CompletedTransfers : public testing::Test {
 protected:
  void SetUp() override {
    // Events left over from an earlier test would break the checks that expect exactly one event,
    // or none.
    DrainEvents();
    // The chunks are read from file:// urls.
    AllowFileUrlsForTesting(true);
    ASSERT_FALSE(temp_.path().empty());
    // The handlers get this pointer when the transfers start, so it has to be set before Start.
    queue_.bytesCounter = &counter_;
  }
  void TearDown() override {
    AllowFileUrlsForTesting(false);
    // The handlers were given dctx_ and the multi handle, so they have to go before the context is
    // freed below and before the members are destroyed.
    queue_.Clear();
    DrainEvents();
    ZSTD_freeDCtx(dctx_);
  }

  std::string ChunkUrl(const std::string& name) const {
    return "file://" + temp_.path() + "/" + name;
  }
  // Reports into the fixture's failure_. The tests pass a failure of their own to the completion
  // calls, so a problem in queueing or starting is not mixed up with one in completing.
  bool Start() {
    return queue_.MergeAndStartDownloadJobs(failure_, multi_.get(), dctx_, cache_, kDnsAttempt);
  }
  // A completion message for `easy` with `result`, as the multi handle gives it.
  static CURLMsg Message(CURL* easy, CURLcode result) {
    // Lets a test choose handle and result freely, so an outcome can be checked without running a
    // transfer.
    CURLMsg message{};
    message.msg = CURLMSG_DONE;
    message.easy_handle = easy;
    message.data.result = result;
    return message;
  }
  // Runs the transfers until the first completes and returns its message's copy.
  CURLMsg NextCompletion() {
    CURLMsg done{};
    EXPECT_TRUE(test_support::PumpTransfers(
        multi_.get(),
        [&](CURLMsg* message) {
          // The struct is copied because libcurl owns the message, and its memory does not outlive
          // the removal of the transfer from the multi handle.
          done = *message;
          return false;
        },
        kTimeout));
    return done;
  }

  // Members are destroyed in reverse order: queue_ goes before the counter, the cache and the
  // multi handle that its handlers point to, and the folder goes last.
  TempDir temp_;
  download_test::Multi multi_;
  ZSTD_DCtx* dctx_ = ZSTD_createDCtx();
  ChunkCache cache_;
  std::int64_t counter_ = 0;
  DownloadQueue queue_;
  UpdateFailure failure_;
  LogCapture log_;
};

// Files and archive entries of two chunks, fetched for real over file:// urls.
TEST_F(CompletedTransfers, EveryPieceArrivesAndEveryHandlerIsDeleted) {
  const Bytes game = Random(1, 20000);
  const Bytes config = Random(2, 10);
  const ArchiveTarget target({Entry("a/first.bin", Random(3, 3000)), Entry("b/empty", {}),
                              Entry("c/third.bin", Random(4, 70000), true)});
  // Chunk 1: game.dll, entry 0, 13 bytes nobody wants, entry 2. Chunk 2: 5 bytes, entry 1,
  // config.ini.
  const Bytes gamePiece = FilePiece(game);
  const Bytes configPiece = FilePiece(config);
  // The fillers of 13 and 5 bytes belong to no queued piece. They must be neither requested nor
  // counted.
  const Bytes chunk1 = download_test::Concat(
      {gamePiece, target.entries[0].bytes, Bytes(13, 0xEE), target.entries[2].bytes});
  const Bytes chunk2 =
      download_test::Concat({Bytes(5, 0xEE), target.entries[1].bytes, configPiece});
  WriteFile(temp_.path() + "/chunk1", chunk1);
  WriteFile(temp_.path() + "/chunk2", chunk2);
  // The archive starts out in its reserved form. It can equal target.bytes at the end only if the
  // entries were written to their places.
  WriteFile(temp_.path() + "/game.wz", target.Reserved());
  ErrorInfo error;
  // This object keeps the handle open during the transfers, as the queued entries carry just the
  // raw value from archive.get().
  NtHandle archive = CreateFileForWriting(TestPath(temp_.path() + "/game.wz"), true, &error);
  ASSERT_TRUE(archive.valid());

  const TestPath root(temp_.path());
  const std::string url1 = ChunkUrl("chunk1");
  const std::string url2 = ChunkUrl("chunk2");
  const auto entryAt = [&](int i, const std::string& url, std::int64_t offset) {
    queue_.AddVkzArchiveEntry(
        url, offset, static_cast<std::uint32_t>(target.entries[i].bytes.size()), 0, archive.get(),
        target.entryOffsets[i], target.directoryOffsets[i], cache_);
  };
  // Entry 2 starts behind game.dll, entry 0 and the 13 filler bytes, so its range does not touch
  // the one before it.
  const auto offset2 =
      static_cast<std::int64_t>(gamePiece.size() + target.entries[0].bytes.size() + 13);
  // The queueing order is entry 2, config.ini, entry 1, game.dll, entry 0. It differs from the
  // order in the chunks, so the queue has to sort the ranges itself.
  entryAt(2, url1, offset2);
  ASSERT_TRUE(queue_.AddTopLevelFile(failure_, root, cache_, dctx_, HashOf(config), url2,
                                     static_cast<std::int64_t>(5 + target.entries[1].bytes.size()),
                                     static_cast<std::uint32_t>(configPiece.size()), "config.ini"));
  entryAt(1, url2, 5);
  ASSERT_TRUE(queue_.AddTopLevelFile(failure_, root, cache_, dctx_, HashOf(game), url1, 0,
                                     static_cast<std::uint32_t>(gamePiece.size()), "game.dll"));
  entryAt(0, url1, static_cast<std::int64_t>(gamePiece.size()));

  ASSERT_TRUE(Start());
  // Chunk 1 needs two requests, game.dll with entry 0 and, after the gap, entry 2. In chunk 2
  // entry 1 and config.ini touch, which makes the third.
  EXPECT_EQ(queue_.handlers.size(), 3u);
  const std::int64_t total = static_cast<std::int64_t>(chunk1.size() - 13 + chunk2.size() - 5);
  EXPECT_EQ(queue_.totalBytes, total);

  UpdateFailure failure;
  EXPECT_EQ(test_support::PumpPatchDownload(queue_, multi_.get(), failure, kDnsAttempt, kTimeout),
            PatchDownloadEnd::Completed);
  EXPECT_TRUE(failure.IsEmpty());
  EXPECT_TRUE(queue_.handlers.empty());
  // The counter the handlers share ends at exactly the announced total, so no piece was counted
  // twice and no filler was fetched.
  EXPECT_EQ(counter_, total);
  EXPECT_EQ(ReadFile(temp_.path() + "/game.dll"), game);
  EXPECT_EQ(ReadFile(temp_.path() + "/config.ini"), config);
  EXPECT_EQ(ReadFile(temp_.path() + "/game.wz"), target.bytes);
  EXPECT_TRUE(DrainEvents().empty());
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(CompletedTransfers, UnknownHandleEndsTheUpdate) {
  // The invalid archive handle does no harm here, because the transfer is never pumped and no byte
  // arrives to be written.
  queue_.AddVkzArchiveEntry(ChunkUrl("none"), 0, 100, 0, INVALID_HANDLE_VALUE, 0, 500, cache_);
  ASSERT_TRUE(Start());
  // A real easy handle that was never given to the queue. The test owns it and cleans it up
  // itself.
  CURL* stranger = curl_easy_init();
  const CURLMsg message = Message(stranger, CURLE_OK);
  UpdateFailure failure;
  EXPECT_FALSE(queue_.ProcessCompletedRequest(&message, failure, kDnsAttempt));
  curl_easy_cleanup(stranger);
  EXPECT_EQ(failure.attemptedAction, DownloadPatch);
  EXPECT_EQ(failure.cannotProceedReason, ErrorDownloadingFile);
  // The result was CURLE_OK, so there is no curl error to pass on. The failure is told by the
  // reason and the text.
  EXPECT_EQ(failure.errorCode, 0);
  EXPECT_EQ(failure.failedMethod, "ProcessCompletedRequest");
  EXPECT_EQ(failure.errorDetails, "Unable to find a DownloadHandler for the given CURL handle.");
  // With no handler matched, the one waiting in the queue is left alone.
  EXPECT_EQ(queue_.handlers.size(), 1u);
  EXPECT_TRUE(DrainEvents().empty());
}

// A transfer that ended well but left pieces undelivered fails the update; the other handlers
// stay in their order.
TEST_F(CompletedTransfers, SuccessWithPiecesMissingIsReportedAndEndsTheUpdate) {
  // Three different urls cannot merge, so they give three handlers in queueing order.
  for (const char* name : {"one", "two", "three"}) {
    queue_.AddVkzArchiveEntry(ChunkUrl(name), 0, 100, 0, INVALID_HANDLE_VALUE, 0, 500, cache_);
  }
  ASSERT_TRUE(Start());
  // A copy of the pointers from before the call. The middle handler leaves the list during it, so
  // afterwards just its two neighbours are compared and the url is built anew.
  const std::vector<DownloadHandler*> before = queue_.handlers;
  // Claims success for a transfer that never ran, so its one piece is still outstanding.
  const CURLMsg message = Message(before[1]->_easy, CURLE_OK);
  UpdateFailure failure;
  EXPECT_FALSE(queue_.ProcessCompletedRequest(&message, failure, kDnsAttempt));

  EXPECT_EQ(queue_.handlers, (std::vector<DownloadHandler*>{before[0], before[2]}));
  EXPECT_EQ(failure.attemptedAction, DownloadPatch);
  EXPECT_EQ(failure.cannotProceedReason, DownloadFinishedBeforeTheJobIsComplete);
  EXPECT_EQ(failure.failedMethod, "DownloadHandler::Finalize");
  // The range 0 to 100 asks for 100 bytes. The content length is -1, libcurl's value for unknown,
  // because no response was ever read.
  EXPECT_EQ(failure.errorDetails,
            "Remaining jobs: 1, bytes requested: 100, contentLength: -1, "
            "file url: " +
                ChunkUrl("two"));
  const auto events = DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& issue = events[0]->issue_event();
  EXPECT_EQ(issue.projectid(), 4);
  EXPECT_EQ(issue.type(), "Error");
  EXPECT_EQ(issue.value(),
            "ProcessCompletedRequest() failed, one of the DownloadHandlers is in an error state.");
  EXPECT_EQ(issue.transaction(), "");
  EXPECT_EQ(Breadcrumbs(*events[0]), std::vector<std::string>{"url=" + ChunkUrl("two")});
  // The attributes set for the issue must be gone from the thread again, or they would turn up in
  // whatever it logs next.
  EXPECT_TRUE(ThreadLogAttributes().empty());
}

TEST_F(CompletedTransfers, ErrorOfATransferThatNeverStartedEndsTheUpdate) {
  // A handler whose easy handle never ran has no effective url to send its request to again.
  std::vector<WriteJob> jobs(1);
  jobs[0].start = 0;
  jobs[0].end = 10;
  jobs[0].directoryOffset = 500;
  auto* handler = new DownloadHandler(curl_easy_init(), multi_.get(), &counter_, dctx_,
                                      std::move(jobs), &cache_);
  // Put straight into the list, past the merging. The test never deletes the handler, so from here
  // on the queue has to.
  queue_.handlers.push_back(handler);
  const CURLMsg message = Message(handler->_easy, CURLE_COULDNT_CONNECT);
  UpdateFailure failure;
  EXPECT_FALSE(queue_.ProcessCompletedRequest(&message, failure, kDnsAttempt));

  EXPECT_TRUE(queue_.handlers.empty());
  EXPECT_EQ(failure.attemptedAction, DownloadPatch);
  EXPECT_EQ(failure.cannotProceedReason, ErrorDownloadingFile);
  EXPECT_EQ(failure.errorCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(failure.failedMethod, "ProcessCompletedRequest");
  EXPECT_EQ(failure.errorDetails,
            std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + " ResponseCode: (null)");
  // 7 is the number of CURLE_COULDNT_CONNECT. No response arrived, so the response code is 0 and
  // its reason text reads (null).
  EXPECT_EQ(log_.Text(), "ERROR: Failed to download : 7 / " +
                             std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) +
                             ", response code: 0 / (null)\n\n");
  // Unlike the failed transfers in the tests below, this one is logged but raises no issue event.
  EXPECT_TRUE(DrainEvents().empty());
}

// The issue of a failed transfer: the five attributes, in order.
std::vector<std::string> ErrorBreadcrumbs(CURLcode result, const std::string& url) {
  return {"errorCode=" + std::to_string(result), "responseCode=0", "url=" + url,
          "message=" + std::string(curl_easy_strerror(result)),
          "reason=" + std::string(HttpStatusReason(0))};
}

void ExpectErrorIssue(const std::vector<std::unique_ptr<proto::logging::Event>>& events,
                      CURLcode result, const std::string& url) {
  // Guards events[0] below. A failed ASSERT leaves just this helper, and the calling test runs on.
  ASSERT_EQ(events.size(), 1u);
  const auto& issue = events[0]->issue_event();
  EXPECT_EQ(issue.projectid(), 4);
  EXPECT_EQ(issue.type(), "Error");
  EXPECT_EQ(issue.value(), "CURL finished with an error code");
  EXPECT_EQ(issue.transaction(), "");
  EXPECT_EQ(Breadcrumbs(*events[0]), ErrorBreadcrumbs(result, url));
  EXPECT_TRUE(ThreadLogAttributes().empty());
}

// A transfer error is reported and the request sent again after a wait, on a new transfer of the
// same handler, until it succeeds.
TEST_F(CompletedTransfers, TransportErrorIsReportedAndTheRequestSentAgain) {
  const Bytes content = Random(5, 5000);
  const Bytes piece = FilePiece(content);
  const std::string url = ChunkUrl("late");
  // The piece is expected from byte 3 of the chunk, which matches the three filler bytes written
  // in front of it later.
  ASSERT_TRUE(queue_.AddTopLevelFile(failure_, TestPath(temp_.path()), cache_, dctx_,
                                     HashOf(content), url, 3,
                                     static_cast<std::uint32_t>(piece.size()), "late.bin"));
  ASSERT_TRUE(Start());
  DownloadHandler* handler = queue_.handlers.at(0);

  // The chunk is not there yet.
  const CURLMsg failed = NextCompletion();
  ASSERT_EQ(failed.data.result, CURLE_FILE_COULDNT_READ_FILE);
  UpdateFailure failure;
  // True means the update goes on: the error is reported as an issue while the caller's failure
  // stays empty.
  EXPECT_TRUE(queue_.ProcessCompletedRequest(&failed, failure, kDnsAttempt));
  EXPECT_TRUE(failure.IsEmpty());
  ExpectErrorIssue(DrainEvents(), CURLE_FILE_COULDNT_READ_FILE, url);
  // The retry keeps the same handler object, and its write job is still there to be fetched.
  EXPECT_EQ(queue_.handlers, std::vector<DownloadHandler*>{handler});
  EXPECT_EQ(handler->_writeJobs.size(), 1u);

  // Written only after the first failure was handled, so the success below has to come from a
  // second request.
  WriteFile(temp_.path() + "/late", download_test::Concat({Bytes(3, 0xEE), piece}));
  EXPECT_EQ(test_support::PumpPatchDownload(queue_, multi_.get(), failure, kDnsAttempt, kTimeout),
            PatchDownloadEnd::Completed);
  EXPECT_EQ(ReadFile(temp_.path() + "/late.bin"), content);
  // The first issue was drained above, so anything found here would come from the retry.
  EXPECT_TRUE(DrainEvents().empty());
}

// A handler that aborted its own transfer is not sent again: its failure ends the update.
TEST_F(CompletedTransfers, HandlerThatAbortedItsTransferEndsTheUpdate) {
  Bytes entry = Entry("bad.bin", Random(6, 100)).bytes;
  // Damages the start of the entry, so the handler refuses the data as it comes in.
  entry[3] = 0;
  WriteFile(temp_.path() + "/chunk", entry);
  // An archive of zeros, so a single byte written from the bad entry would show in the last check.
  WriteFile(temp_.path() + "/archive.wz", Bytes(1000, 0));
  ErrorInfo error;
  NtHandle archive = CreateFileForWriting(TestPath(temp_.path() + "/archive.wz"), true, &error);
  const std::string url = ChunkUrl("chunk");
  queue_.AddVkzArchiveEntry(url, 0, static_cast<std::uint32_t>(entry.size()), 0, archive.get(), 0,
                            500, cache_);
  ASSERT_TRUE(Start());

  UpdateFailure failure;
  EXPECT_EQ(test_support::PumpPatchDownload(queue_, multi_.get(), failure, kDnsAttempt, kTimeout),
            PatchDownloadEnd::Failed);
  EXPECT_TRUE(queue_.handlers.empty());
  EXPECT_EQ(failure.attemptedAction, DownloadPatch);
  // The failure carries the handler's own reason, while the issue carries CURLE_WRITE_ERROR, which
  // is what libcurl reports when the write callback does not accept the data.
  EXPECT_EQ(failure.cannotProceedReason, InvalidHttpResponse);
  EXPECT_EQ(failure.errorCode, 0);
  EXPECT_EQ(failure.failedMethod, "DownloadHandler::onIncomingData");
  EXPECT_EQ(failure.errorDetails, "Invalid t4z entry has been downloaded, signature check failed.");
  ExpectErrorIssue(DrainEvents(), CURLE_WRITE_ERROR, url);
  EXPECT_EQ(ReadFile(temp_.path() + "/archive.wz"), Bytes(1000, 0));
}

// An error after the last piece was written leaves nothing to send again.
TEST_F(CompletedTransfers, ErrorAfterEveryPieceArrivedFinishesTheHandler) {
  const Bytes content = Random(7, 300);
  const Bytes piece = FilePiece(content);
  WriteFile(temp_.path() + "/chunk", piece);
  const std::string url = ChunkUrl("chunk");
  ASSERT_TRUE(queue_.AddTopLevelFile(failure_, TestPath(temp_.path()), cache_, dctx_,
                                     HashOf(content), url, 0,
                                     static_cast<std::uint32_t>(piece.size()), "file.bin"));
  ASSERT_TRUE(Start());
  // Runs the transfer to its real end, so the piece is already in the file before the result is
  // replaced.
  CURLMsg done = NextCompletion();
  ASSERT_EQ(done.data.result, CURLE_OK);
  done.data.result = CURLE_RECV_ERROR;  // as if the connection broke after the last byte

  UpdateFailure failure;
  EXPECT_TRUE(queue_.ProcessCompletedRequest(&done, failure, kDnsAttempt));
  EXPECT_TRUE(failure.IsEmpty());
  // With no write job left the handler is removed as if it had succeeded, but the error is still
  // raised as an issue.
  EXPECT_TRUE(queue_.handlers.empty());
  ExpectErrorIssue(DrainEvents(), CURLE_RECV_ERROR, url);
  EXPECT_EQ(ReadFile(temp_.path() + "/file.bin"), content);
}

}  // namespace
