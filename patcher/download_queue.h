// The download queue of one patch: every byte range of the patch chunks to fetch, each with the
// file or archive entry its bytes are destined for, grouped by chunk url.
#pragma once

#include <curl/curl.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/dense_map.h"
#include "patcher/disk_writer.h"
#include "patcher/update_failure.h"
#include "platform/win32/types.h"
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

struct DownloadQueue {
  std::int64_t* bytesCounter = nullptr;
  std::int64_t totalBytes = 0;
  ankerl::unordered_dense::map<std::string, std::vector<DownloadJob>> jobsByUrl;
  std::vector<DownloadHandler*> handlers;  // owned: the transfers in progress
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
  // Queues one archive entry; false means it was queued, not written.
  bool AddVkzArchiveEntry(const std::string& patchChunkUrl, std::int64_t offsetInChunk,
                          std::uint32_t size, std::uint64_t headerHash, HANDLE archive,
                          std::int64_t writeOffset, std::int64_t directoryOffset,
                          ChunkCache& cache);
  // The url's job list, inserted empty when the url is new.
  std::vector<DownloadJob>& GetJobsForUrl(const std::string& url);

  // Sorts the jobs of every chunk by start, merges ranges that touch exactly into one job and
  // starts one transfer per merged job on `multi`, in the chunks' insertion order. Sets
  // totalBytes to the bytes requested and empties jobsByUrl. On failure the transfers started so
  // far stay in handlers and the jobs stay in jobsByUrl, some of them moved from: Clear() must
  // follow before the queue is used again.
  bool MergeAndStartDownloadJobs(UpdateFailure& failure, CURLM* multi, ZSTD_DCtx* dctx,
                                 ChunkCache& cache, int dnsAttempt);

  // Handles the completion message of one patch transfer: a finished handler is finalised and
  // deleted, a failed request is reported as an issue and sent again, unless its handler aborted
  // it. False with `failure` filled when the update cannot go on.
  bool ProcessCompletedRequest(const CURLMsg* message, UpdateFailure& failure, int dnsAttempt);

  // Deletes every handler (ending its transfer) and empties jobsByUrl.
  void Clear();

  DownloadQueue() = default;
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;
};
