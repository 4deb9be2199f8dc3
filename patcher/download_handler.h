// One HTTP range request of the patch download: it receives the bytes of one merged download job,
// cuts them along the job's WriteJobs and delivers every piece as soon as it is complete. A file
// piece is decompressed and written as the whole file; an archive entry is written byte for byte,
// its data first, then its local header, then its central-directory record.
#pragma once

#include <curl/curl.h>
#include <zstd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/disk_writer.h"
#include "patcher/download_queue.h"
#include "patcher/update_failure.h"

// Room for the largest local header of an archive entry (42 + 124 bytes).
constexpr std::size_t kLocalHeaderRoom = 168;

class DownloadHandler {
 public:
  // A heap buffer that is replaced, never grown in place, when a piece needs more room.
  using Buffer = DiskWriter::Buffer;

  // Takes the easy handle and the WriteJobs, in descending order of start (the range that
  // arrives next at the back). With a writer, the writes and the decompression of complete pieces
  // run on the writer's threads, behind the transfer, the pieces held in the writer's buffers and
  // decompressed into a lane's scratch buffer; without, inside the write callback. With a writer,
  // `dctx` is used on the thread of the lane that takes the file pieces only.
  DownloadHandler(CURL* easy, CURLM* multi, std::int64_t* bytesCounter, ZSTD_DCtx* dctx,
                  std::vector<WriteJob> writeJobs, ChunkCache* cache,
                  DiskWriter* writer = nullptr);
  // Waits for the writes it handed over, takes the easy handle off the multi handle and cleans it
  // up, frees both buffers and closes the files of the WriteJobs still held.
  ~DownloadHandler();
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Sets the url, the callback, the range of the WriteJobs still held and _httpVersion, and adds
  // the transfer to the multi handle.
  void Start(const std::string& url);
  // Sends the request again, from the first WriteJob not completed, on a new easy handle for
  // `dnsAttempt`, to the transfer's effective url.
  void Restart(int dnsAttempt);
  // libcurl's write callback; `user` is the handler. Returns size * count when every byte was
  // taken, 0 after recording a failure.
  static std::size_t onIncomingData(char* data, std::size_t size, std::size_t count, void* user);
  // After a transfer that ended without a libcurl error: true when everything was delivered and
  // written, otherwise false with `failure` filled as a DownloadPatch failure.
  bool Finalize(UpdateFailure& failure);
  // Waits until the writes handed over so far are done; a write that failed becomes the handler's
  // failure unless it already holds one.
  void SettleWrites();

  CURL* _easy = nullptr;
  CURLM* _multi = nullptr;
  std::int64_t* _bytesCounter = nullptr;
  ZSTD_DCtx* _dctx = nullptr;
  std::vector<WriteJob> _writeJobs;
  ChunkCache* _cache = nullptr;
  Buffer _frameBuffer;
  Buffer _outputBuffer;  // without a writer
  std::int64_t _bytesRequested = 0;
  std::int64_t _bytesDownloaded = 0;  // of the back WriteJob
  // CURLOPT_HTTP_VERSION of every request of the transfer, restarts included; libcurl's default
  // until the queue chooses (kBulkRequestBytes).
  long _httpVersion = CURL_HTTP_VERSION_2TLS;
  std::uint8_t _localHeader[kLocalHeaderRoom] = {};
  UpdateFailure _failure;

  // Behind the transfer (with a writer only).
  DiskWriter* _writer = nullptr;
  int _pendingWrites = 0;  // guarded by the writer
  // Entry data of the back WriteJob not handed over yet: one run of consecutive bytes, the first
  // _stagedSize bytes of _staged.
  Buffer _staged;
  std::size_t _stagedSize = 0;
  HANDLE _stagedFile = INVALID_HANDLE_VALUE;
  std::uint64_t _stagedOffset = 0;
  // Set by a writer's thread once, after _writeFailure is filled; later writes are skipped.
  std::atomic<bool> _writeFailed{false};
  std::atomic<bool> _writeFailureTaken{false};  // by the thread that fills _writeFailure
  UpdateFailure _writeFailure;
};
