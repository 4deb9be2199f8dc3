/*
 * Checks how queued pieces become HTTP requests: sorted by offset within a chunk, joined where one
 * range ends exactly where the next begins, and started as one handler per joined range. The tests
 * queue pieces with made-up urls, call MergeAndStartDownloadJobs and read the resulting handlers
 * back, without driving the transfers to completion. They also cover the byte total, the choice of
 * HTTP version, SIGPIPE on the starting thread, a malformed job, and what Clear releases. The
 * multi handle and the shared state are declared before the queue, since its handlers point to
 * them.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/download_test_fixtures.h"
#include "shell/nt_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"

namespace {

using download_test::Multi;
using test_support::LogCapture;
using test_support::TempDir;

// Nothing has to exist at these urls. They serve to group the pieces and to recognise the
// requests.
constexpr char kChunkA[] = "file:///nowhere/chunk-a";
constexpr char kChunkB[] = "file:///nowhere/chunk-b";
// Never written through: the transfers are never run.
const HANDLE kArchive = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x5151));

// A half-open range: end is the first byte after the piece, so 100 to 250 is 150 bytes and touches
// a piece that starts at 250.
struct Piece {
  const char* url;
  std::int64_t start;
  std::int64_t end;
};

// What one started handler asks for: its url and its pieces (by queueing order), lowest first.
struct Request {
  std::string url;
  std::vector<int> pieces;
  std::int64_t bytesRequested;

  // Compares url, piece order and byte count together, so a wrong order fails even when the sizes
  // agree.
  bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Request& r) {
  out << r.url << " [";
  for (int piece : r.pieces) out << " " << piece;
  return out << " ] " << r.bytesRequested;
}

// Queues the pieces as archive entries whose write offset is their queueing number.
void Queue(DownloadQueue& queue, ChunkCache& cache, const std::vector<Piece>& pieces,
           int first = 0) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The write offset serves as a label that survives sorting and merging: with first = 2 the
    // second piece is number 3. Tests that queue in several calls pass first to keep the numbers
    // unique.
    queue.AddVkzArchiveEntry(pieces[i].url, pieces[i].start,
                             static_cast<std::uint32_t>(pieces[i].end - pieces[i].start), 0,
                             kArchive, first + static_cast<std::int64_t>(i), 1000, cache);
  }
}

// Describes the handlers in list order, so a comparison also checks the order in which the
// requests were started.
std::vector<Request> Requests(const DownloadQueue& queue) {
  std::vector<Request> requests;
  for (const DownloadHandler* handler : queue.handlers) {
    Request request;
    char* url = nullptr;
    // libcurl gives back the url that was set even though nothing has been transferred. The string
    // belongs to the easy handle, so it is copied, and a null pointer becomes an empty string.
    curl_easy_getinfo(handler->_easy, CURLINFO_EFFECTIVE_URL, &url);
    request.url = url != nullptr ? url : "";
    // The back is the range that arrives first.
    for (auto job = handler->_writeJobs.rbegin(); job != handler->_writeJobs.rend(); ++job) {
      request.pieces.push_back(static_cast<int>(job->writeOffset));
    }
    request.bytesRequested = handler->_bytesRequested;
    requests.push_back(request);
  }
  return requests;
}

// The handlers keep pointers to the context, the cache and the counter. Each test therefore
// declares this before its queue, so that it is destroyed after it.
struct Shared {
  ~Shared() { ZSTD_freeDCtx(dctx); }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ChunkCache cache;
  std::int64_t counter = 0;
};

TEST(MergeAndStartDownloadJobs, RangesThatTouchBecomeOneRequestPerChunk) {
  struct Case {
    std::string label;
    std::vector<Piece> pieces;
    std::vector<Request> requests;
    std::int64_t totalBytes;
  };
  // Ranges merge only when the end of one equals the start of the next. 0-100 and 100-250 give one
  // request of 250 bytes, while 101 after 100 leaves a gap and 50 after 100 overlaps. The
  // overlapping pair stays two requests of 100, so its total of 200 counts the shared 50 bytes
  // twice.
  const std::vector<Case> cases = {
      {"three pieces, two requests",
       {{kChunkA, 0, 100}, {kChunkA, 100, 250}, {kChunkA, 400, 500}},
       {{kChunkA, {0, 1}, 250}, {kChunkA, {2}, 100}},
       350},
      {"queued out of order",
       {{kChunkA, 100, 250}, {kChunkA, 400, 500}, {kChunkA, 0, 100}},
       {{kChunkA, {2, 0}, 250}, {kChunkA, {1}, 100}},
       350},
      {"overlapping ranges stay apart",
       {{kChunkA, 0, 100}, {kChunkA, 50, 150}},
       {{kChunkA, {0}, 100}, {kChunkA, {1}, 100}},
       200},
      {"a gap of one byte",
       {{kChunkA, 0, 100}, {kChunkA, 101, 200}},
       {{kChunkA, {0}, 100}, {kChunkA, {1}, 99}},
       199},
      {"chunks never merge, in the order they were first queued",
       {{kChunkB, 100, 200}, {kChunkA, 0, 100}, {kChunkB, 0, 100}, {kChunkA, 100, 300}},
       {{kChunkB, {2, 0}, 200}, {kChunkA, {1, 3}, 300}},
       500},
      {"offsets above 4 GiB",
       {{kChunkA, 0x100000000LL, 0x100000010LL}, {kChunkA, 0x100000010LL, 0x100000020LL}},
       {{kChunkA, {0, 1}, 32}},
       32},
  };
  // Each case gets its own multi handle, queue and counter, so handlers from one case cannot be
  // counted in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Multi multi;
    Shared shared;
    DownloadQueue queue;
    queue.bytesCounter = &shared.counter;
    Queue(queue, shared.cache, c.pieces);
    UpdateFailure failure;
    ASSERT_TRUE(
        queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
    EXPECT_TRUE(failure.IsEmpty());
    EXPECT_EQ(Requests(queue), c.requests);
    EXPECT_EQ(queue.totalBytes, c.totalBytes);
    // A successful start empties the waiting jobs, so a later call does not request them again.
    EXPECT_TRUE(queue.jobsByUrl.empty());
    for (const DownloadHandler* handler : queue.handlers) {
      // The handlers must use the caller's objects and not copies, as the counter and the cache
      // are shared by all transfers.
      EXPECT_EQ(handler->_multi, multi.get());
      EXPECT_EQ(handler->_bytesCounter, &shared.counter);
      EXPECT_EQ(handler->_dctx, shared.dctx);
      EXPECT_EQ(handler->_cache, &shared.cache);
      EXPECT_EQ(handler->_bytesDownloaded, 0);
      EXPECT_TRUE(handler->_failure.IsEmpty());
    }
  }
}

TEST(MergeAndStartDownloadJobs, TotalBytesHoldsTheLastCallOnly) {
  Multi multi;
  Shared shared;
  DownloadQueue queue;
  queue.bytesCounter = &shared.counter;
  UpdateFailure failure;
  Queue(queue, shared.cache, {{kChunkA, 0, 100}, {kChunkB, 0, 300}});
  ASSERT_TRUE(queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
  // 100 bytes of chunk A and 300 of chunk B.
  EXPECT_EQ(queue.totalBytes, 400);

  // Numbering goes on at 2, as pieces 0 and 1 are already held by running handlers.
  Queue(queue, shared.cache, {{kChunkA, 500, 520}}, 2);
  ASSERT_TRUE(queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
  // The total is set anew and not added up, 20 instead of 420, while the handlers of the first
  // call stay in the list next to the new one.
  EXPECT_EQ(queue.totalBytes, 20);
  EXPECT_EQ(Requests(queue),
            (std::vector<Request>{{kChunkA, {0}, 100}, {kChunkB, {1}, 300}, {kChunkA, {2}, 20}}));
}

// The HTTP version of a patch follows the average size of its merged requests, and every
// transfer of the patch gets the same one.
TEST(MergeAndStartDownloadJobs, RequestsAveragingTheBulkSizeGoOverHttp1) {
  constexpr std::int64_t kBulk = kBulkRequestBytes;
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    long version;
  };
  // The average has to reach kBulk, and exactly kBulk is enough. Two halves that touch are one
  // request of kBulk, but apart they average kBulk / 2. In the last case three requests add up to
  // 3 * kBulk - 2 + 1 + 1 = 3 * kBulk, which is an average of exactly kBulk even though two of
  // them hold one byte.
  const std::vector<Case> cases = {
      {"one request of the bulk size", {{kChunkA, 0, kBulk}}, CURL_HTTP_VERSION_1_1},
      {"one request a byte short", {{kChunkA, 0, kBulk - 1}}, CURL_HTTP_VERSION_2TLS},
      {"two halves that merge", {{kChunkA, 0, kBulk / 2}, {kChunkA, kBulk / 2, kBulk}},
       CURL_HTTP_VERSION_1_1},
      {"two halves apart", {{kChunkA, 0, kBulk / 2}, {kChunkA, kBulk, kBulk * 3 / 2}},
       CURL_HTTP_VERSION_2TLS},
      {"a large request and two small ones",
       {{kChunkA, 0, kBulk * 3 - 2}, {kChunkB, 0, 1}, {kChunkB, 5, 6}}, CURL_HTTP_VERSION_1_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Multi multi;
    Shared shared;
    DownloadQueue queue;
    queue.bytesCounter = &shared.counter;
    UpdateFailure failure;
    Queue(queue, shared.cache, c.pieces);
    ASSERT_TRUE(
        queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
    // Without a handler the loop below would check nothing and the case would pass.
    ASSERT_FALSE(queue.handlers.empty());
    for (const DownloadHandler* handler : queue.handlers) {
      EXPECT_EQ(handler->_httpVersion, c.version);
    }
  }
}

// The transfers run without libcurl's own SIGPIPE handling: on the thread that started them, a
// write to a closed connection fails with EPIPE instead of ending the process.
TEST(MergeAndStartDownloadJobs, TheTransfersThreadSurvivesAWriteToAClosedPeer) {
  std::string outcome;
  // Runs on a thread of its own, so whatever the start changes about signals there does not stay
  // behind on the test runner's thread. The outcome is read after join, so it needs no lock.
  std::thread transfers([&] {
    Multi multi;
    Shared shared;
    DownloadQueue queue;
    queue.bytesCounter = &shared.counter;
    UpdateFailure failure;
    Queue(queue, shared.cache, {{kChunkA, 0, 100}});
    if (!queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5)) {
      outcome = "not started";
      return;
    }
    int ends[2];
    if (pipe(ends) != 0) {
      outcome = "no pipe";
      return;
    }
    // With the read end closed, the write below has no reader and would raise SIGPIPE, whose
    // default action ends the whole process.
    close(ends[0]);
    const ssize_t written = write(ends[1], "x", 1);
    // errno is looked at before the next close, which could overwrite it.
    outcome = written < 0 && errno == EPIPE ? "EPIPE" : "written";
    close(ends[1]);
  });
  transfers.join();
  EXPECT_EQ(outcome, "EPIPE");
}

TEST(MergeAndStartDownloadJobs, JobOfTwoWriteJobsStopsTheStartAndKeepsTheRest) {
  Multi multi;
  Shared shared;
  DownloadQueue queue;
  queue.bytesCounter = &shared.counter;
  // A marker value: it must still be 77 after the failed start, so the total is written only on
  // success.
  queue.totalBytes = 77;
  Queue(queue, shared.cache, {{kChunkA, 0, 100}, {kChunkB, 0, 50}});
  // A job of chunk B that already holds two WriteJobs.
  Queue(queue, shared.cache, {{kChunkB, 60, 70}}, 2);
  Queue(queue, shared.cache, {{kChunkB, 70, 80}}, 3);
  std::vector<DownloadJob>& jobsB = queue.jobsByUrl.find(kChunkB)->second;
  // Moves the write job for 70-80 into the job for 60-70 and drops the emptied last job. Chunk B
  // is left with two jobs, the second holding two write jobs.
  jobsB[1].push_back(std::move(jobsB[2][0]));
  jobsB.pop_back();

  LogCapture log;
  UpdateFailure failure;
  EXPECT_FALSE(queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
  EXPECT_EQ(failure.attemptedAction, MergeDownloadJobs);
  EXPECT_EQ(failure.cannotProceedReason, DownloadJobWithMoreThanOneWriteJob);
  EXPECT_EQ(failure.errorCode, 0);
  EXPECT_EQ(failure.failedMethod, "MergeAndStartDownloadJobs");
  EXPECT_EQ(failure.errorDetails, "A DownloadJob doesn't have exactly one WriteJob.");
  EXPECT_EQ(
      log.Text(),
      "ERROR: MergeAndStartDownloadJobs() failed, one of the DownloadJobs had 2 WriteJobs.\n");
  // Chunk A's transfer runs; chunk B's jobs wait for the failure to be reported.
  EXPECT_EQ(Requests(queue), (std::vector<Request>{{kChunkA, {0}, 100}}));
  EXPECT_EQ(queue.totalBytes, 77);
  // Both urls are still listed after the failure, though the job of chunk A has already become a
  // handler.
  ASSERT_EQ(queue.jobsByUrl.size(), 2u);
  EXPECT_FALSE(queue.jobsByUrl.find(kChunkB)->second.empty());

  // Clearing has to cope with the half-started state, where one handler runs and other jobs still
  // wait.
  queue.Clear();
  EXPECT_TRUE(queue.handlers.empty());
  EXPECT_TRUE(queue.jobsByUrl.empty());
}

// Clearing ends the transfers and closes the files still waiting for their pieces.
TEST(DownloadQueueClear, EndsTransfersAndReleasesFiles) {
  TempDir temp;
  Multi multi;
  Shared shared;
  const test_support::TestPath root(temp.path());
  DownloadQueue queue;
  queue.bytesCounter = &shared.counter;
  UpdateFailure failure;
  ASSERT_TRUE(queue.AddTopLevelFile(failure, root, shared.cache, shared.dctx, 1, kChunkA, 0, 10,
                                    "started.bin"));
  // Turns the first file into a running handler. The file added after it stays a waiting job, so
  // Clear meets both kinds.
  ASSERT_TRUE(queue.MergeAndStartDownloadJobs(failure, multi.get(), shared.dctx, shared.cache, 5));
  ASSERT_TRUE(queue.AddTopLevelFile(failure, root, shared.cache, shared.dctx, 1, kChunkA, 0, 10,
                                    "queued.bin"));
  ErrorInfo error;
  // Shows that the queue really holds the file before clearing. Otherwise the successful opens
  // below would prove nothing.
  ASSERT_FALSE(
      OpenFileForReading(test_support::TestPath(temp.path() + "/queued.bin"), &error).valid());

  queue.Clear();
  EXPECT_TRUE(queue.handlers.empty());
  EXPECT_TRUE(queue.jobsByUrl.empty());
  for (const char* name : {"/started.bin", "/queued.bin"}) {
    EXPECT_TRUE(OpenFileForReading(test_support::TestPath(temp.path() + name), &error).valid())
        << name;
  }
  // The multi handle holds no transfer any more.
  int running = -1;
  // running starts at -1, so a 0 can only have been written by libcurl.
  curl_multi_perform(multi.get(), &running);
  EXPECT_EQ(running, 0);
}

}  // namespace
