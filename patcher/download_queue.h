// The download queue of one patch: every byte range of the patch chunks to fetch, each with the
// file or archive entry its bytes are destined for, grouped by chunk url.
#pragma once

#include <curl/curl.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/dense_map.h"
#include "patcher/disk_writer.h"
#include "patcher/update_failure.h"
#include "platform/win32/types.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"

// One destination of one downloaded range [start, end) of a chunk. Moved, never copied.
struct WriteJob {
  std::int64_t start = 0;
  std::int64_t end = 0;
  NtHandle file;  // the top-level file that receives the range; empty for an archive entry
  HANDLE archiveFile = INVALID_HANDLE_VALUE;  // borrowed; invalid for a top-level file
  std::int64_t writeOffset = 0;      // archive: the entry's local header; file: always 0
  std::int64_t directoryOffset = 0;  // archive: the entry's directory record; file: 0
  std::int64_t cacheOffset = -1;
  // Archive: the manifest's hash of the entry's local header, which the downloaded header must
  // have; 0 checks nothing.
  std::uint64_t headerHash = 0;
  // Top-level file: the manifest's content hash of the whole file, which the decompressed piece
  // must have before anything of it is written; 0 checks nothing.
  std::uint64_t dataHash = 0;

  WriteJob() = default;
  WriteJob(WriteJob&&) noexcept = default;
  WriteJob& operator=(WriteJob&&) noexcept = default;
  WriteJob(const WriteJob&) = delete;
  WriteJob& operator=(const WriteJob&) = delete;

  bool IsArchiveEntry() const { return directoryOffset != 0; }
};

// WriteJobs whose ranges follow each other in one chunk without a gap.
using DownloadJob = std::vector<WriteJob>;

class DownloadHandler;

// What the queue keeps of a request that has failed at least once.
struct RequestRetry {
  int failures = 0;  // every failure of the request so far
  // Picks the delay: 1 after a failed transfer that had delivered bytes, one more after each
  // failed transfer that had not.
  int step = 0;
  // Waiting: the failed transfer is off the multi handle until `due`, when it is sent again with
  // the DNS attempt number of its failure.
  bool waiting = false;
  std::chrono::steady_clock::time_point due;
  int dnsAttempt = 0;
  std::string url;  // the effective url of the last failure
};

// The longest wait before a request that failed `step` times in a row without delivering a byte
// is sent again: 250 ms doubled per step, at most 4 s. The wait is drawn from [bound / 2, bound].
std::chrono::milliseconds RestartDelayBound(int step);

// A top-level file to queue: its name and the piece of its content in a patch chunk.
struct TopLevelFileSource {
  std::string filename;
  std::uint64_t dataHash = 0;
  const std::string* patchChunkUrl = nullptr;  // borrowed
  std::int64_t dataOffset = 0;
  std::uint32_t dataSize = 0;
};

// The most threads that create a patch's files at once, besides the one that waits for them.
// Creating a file is a dozen system calls, most of them on the file alone; more threads than this
// wait on the folders' locks instead.
constexpr unsigned kFileCreationThreads = 4;

// A patch's top-level files being created on other threads (DownloadQueue::StartTopLevelFiles)
// while the caller goes on; DownloadQueue::FinishTopLevelFiles waits for them and queues them.
// Destroying it waits for the threads; files created and not queued are closed.
class TopLevelFileCreation {
 public:
  TopLevelFileCreation() = default;
  ~TopLevelFileCreation();
  TopLevelFileCreation(const TopLevelFileCreation&) = delete;
  TopLevelFileCreation& operator=(const TopLevelFileCreation&) = delete;

 private:
  friend struct DownloadQueue;
  struct Created {
    NtHandle file;
    ErrorInfo error;
  };
  // Creates the files of the batches not taken yet; any thread.
  void CreateBatches();
  // Creates what is left on this thread, then joins the others.
  void Wait();

  const std::vector<TopLevelFileSource>* files_ = nullptr;  // borrowed
  std::vector<NtPath> targets_;
  std::vector<Created> created_;
  // Indexes of the files left to the threads, batch after batch; a batch is [first, second) of
  // order_.
  std::vector<std::size_t> order_;
  std::vector<std::pair<std::size_t, std::size_t>> batches_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// The transfers one HTTP/2 connection carries at once; the others wait in the multi handle. Every
// transfer is a stream of the connection with a small receive buffer, and a frame for a stream
// whose buffer is full holds up the whole connection until that transfer has taken its bytes:
// with dozens of streams at once it stalls every few frames.
constexpr long kMaxStreamsPerConnection = 4;

// A patch whose requests average at least this many bytes is fetched over HTTP/1.1, one request
// per connection at a time: libcurl's HTTP/2 copies every received byte once more, and the round
// trip a connection then waits between two requests is small beside the time a request of this
// size takes (below a tenth at 1 Gbit/s and 50 ms shared by four connections). Smaller requests
// go over HTTP/2 where the server offers it, several to a connection. One patch never mixes the
// two: libcurl 7.88 can give a transfer the Content-Length of another when both run on one multi
// handle.
constexpr std::int64_t kBulkRequestBytes = std::int64_t{16} << 20;

// Failures of one request reported one by one; the rest are counted in one issue when the request
// leaves the queue.
constexpr int kReportedFailuresPerRequest = 3;

struct DownloadQueue {
  std::int64_t* bytesCounter = nullptr;
  std::int64_t totalBytes = 0;
  ankerl::unordered_dense::map<std::string, std::vector<DownloadJob>> jobsByUrl;
  // Owned: the transfers in progress, and the failed ones waiting to be sent again (those have
  // no transfer on the multi handle).
  std::vector<DownloadHandler*> handlers;
  // The handlers of `handlers` that have failed at least once.
  std::unordered_map<const DownloadHandler*, RequestRetry> retries;
  // The earliest `due` of a waiting handler; max() while none waits.
  std::chrono::steady_clock::time_point nextRestart = std::chrono::steady_clock::time_point::max();
  // Runs the handlers' writes behind the transfers; outlives every handler.
  DiskWriter writer;

  // Queues the whole content of a top-level file. The file is created (an existing one is
  // emptied) now and its handle kept until its piece is written. A name that IsSafeManifestFileName
  // refuses is refused, and so is a range that starts below 0 or ends beyond the largest 64-bit
  // offset.
  bool AddTopLevelFile(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                       ChunkCache& cache, void* decompressionContext, std::uint64_t dataHash,
                       const std::string& patchChunkUrl, std::int64_t dataOffset,
                       std::uint32_t dataSize, const std::string& filename);
  // AddTopLevelFile for each file in order, with its checks, logs and failures, except that every
  // name and range is checked before any file is created, and the files are created on up to
  // kFileCreationThreads threads and this one, the first file of each folder before the others of
  // it (so that no two threads make one folder). On failure `*failed` is the index of the file
  // that failed, the lowest one; files after it may have been created, and no file is queued.
  bool AddTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                        ChunkCache& cache, const std::vector<TopLevelFileSource>& files,
                        std::size_t* failed);
  // AddTopLevelFiles in two halves, so that the caller can work while the files are created.
  // Start checks every name and range (false with `*failed` and `failure` set: nothing created),
  // gives the files' chunks their place in the queue's order, creates the first file of each
  // folder and leaves the others to up to kFileCreationThreads threads; `files` must outlive
  // `creation`. Finish creates what is left, waits for the threads and queues every file, or fails
  // for the lowest file that could not be created. Entries queued in between come after the
  // files' chunks.
  bool StartTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                          const std::vector<TopLevelFileSource>& files,
                          TopLevelFileCreation& creation, std::size_t* failed);
  bool FinishTopLevelFiles(UpdateFailure& failure, ChunkCache& cache,
                           TopLevelFileCreation& creation, std::size_t* failed);
  // Queues the whole content of a top-level file whose checks passed, into `file`.
  void QueueTopLevelFile(ChunkCache& cache, std::uint64_t dataHash,
                         const std::string& patchChunkUrl, std::int64_t dataOffset,
                         std::uint32_t dataSize, NtHandle file);
  // Queues one archive entry; false means it was queued, not written.
  bool AddVkzArchiveEntry(const std::string& patchChunkUrl, std::int64_t offsetInChunk,
                          std::uint32_t size, std::uint64_t headerHash, HANDLE archive,
                          std::int64_t writeOffset, std::int64_t directoryOffset,
                          ChunkCache& cache);
  // The url's job list, inserted empty when the url is new.
  std::vector<DownloadJob>& GetJobsForUrl(const std::string& url);

  // Sorts the jobs of every chunk by start, merges ranges that touch exactly into one job and
  // starts one transfer per merged job on `multi`, in the chunks' insertion order, over
  // HTTP/1.1 when the requests average kBulkRequestBytes or more, else over HTTP/2 where offered,
  // at most kMaxStreamsPerConnection of them on one connection at once. The transfers must run on
  // this thread, where SIGPIPE is blocked from now on. Sets
  // totalBytes to the bytes requested and empties jobsByUrl. On failure the transfers started so
  // far stay in handlers and the jobs stay in jobsByUrl, some of them moved from: Clear() must
  // follow before the queue is used again.
  bool MergeAndStartDownloadJobs(UpdateFailure& failure, CURLM* multi, ZSTD_DCtx* dctx,
                                 ChunkCache& cache, int dnsAttempt);

  // Handles the completion message of one patch transfer: a finished handler is finalised and
  // deleted; a failed request is reported as an issue (its first few failures only) and waits to
  // be sent again (StartDueRestarts), unless its handler aborted it or it was sent to a url that
  // is not https. False with `failure` filled when the update cannot go on.
  bool ProcessCompletedRequest(const CURLMsg* message, UpdateFailure& failure, int dnsAttempt);

  // Sends again every waiting request whose time has come by `now`. Called from the worker loop
  // at every turn; cheap while nothing waits.
  void StartDueRestarts(std::chrono::steady_clock::time_point now);

  // Deletes every handler (ending its transfer, waiting ones included) and empties jobsByUrl.
  void Clear();

  DownloadQueue() = default;
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;
};
