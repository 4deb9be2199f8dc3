#include "patcher/zstd_frame.h"
#include "patcher/download_handler.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <sys/types.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "patcher/dense_map.h"
#include "patcher/http_transfer.h"
#include "patcher/wz_archive.h"
#include "shell/content_hash.h"
#include "shell/error_info.h"
#include "shell/log.h"
#include "shell/nt_file.h"

namespace {

constexpr char kOnIncomingData[] = "DownloadHandler::onIncomingData";
// The bytes before the zstd frame of a file piece.
constexpr std::int64_t kFilePiecePrefix = 4;
// WriteFileAt takes a 32-bit size.
constexpr unsigned long long kMaxFileContent = 0xFFFFFFFFull;
// A frame whose declared content is larger than both is a possible decompression bomb (RLE blocks
// make any size from a few bytes): when its content hash is known, the frame is first
// decompressed through a fixed window and hashed, and its content is allocated only when the hash
// matches.
constexpr unsigned long long kBombCheckMinSize = 1ull << 20;
constexpr unsigned long long kMaxTrustedRatio = 32;
// zstd's default limit: the streaming pass keeps at most 128 MiB of history inside the context (a
// single-segment frame needs its whole content as history). A frame that asks for a larger window
// is refused, as zstd's own streaming decoder refuses it.
constexpr int kStreamWindowLogMax = 27;

// Frees the buffer and allocates exactly `size` bytes when it holds fewer. False when the
// allocation fails (the buffer is empty then).
bool EnsureCapacity(DownloadHandler::Buffer& buffer, std::size_t size) {
  if (buffer.capacity >= size) return true;
  std::free(buffer.data);
  buffer.data = static_cast<std::uint8_t*>(std::malloc(size));
  buffer.capacity = buffer.data != nullptr ? size : 0;
  return buffer.data != nullptr;
}

// The bytes of one callback not taken yet.
struct Incoming {
  const std::uint8_t* data;
  std::size_t left;

  // Takes up to `wanted` bytes; returns how many.
  std::size_t Take(std::uint64_t wanted) {
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(left, wanted));
    data += taken;
    left -= taken;
    return taken;
  }
};

// What one callback did to the back WriteJob.
enum class Step { kFailed, kNeedMore, kComplete };

void FailedWrite(UpdateFailure& failure, const ErrorInfo& error) {
  LogError("DownloadHandler::onIncomingData() failed, %s returned error code %d / %s", error.method,
           error.code, error.MessageText());
  failure.SetFromError(kAttemptedActionCount, UnableToSaveDataToDisk, error);
}

void FailedAllocation(UpdateFailure& failure, std::int32_t reason, std::size_t size) {
  failure.Set(kAttemptedActionCount, reason, "malloc", 0,
              platform::Format("Failed to allocate %zd bytes.", static_cast<ssize_t>(size)));
}

// One write of downloaded bytes; false with `failure` filled when it fails.
bool WriteAt(HANDLE file, std::uint64_t offset, const void* data, std::size_t size,
             UpdateFailure& failure) {
  ErrorInfo error;
  if (WriteFileAt(file, offset, data, static_cast<std::uint32_t>(size), &error)) return true;
  FailedWrite(failure, error);
  return false;
}

// `produced` is the decompressor's result: a zstd error or a size other than the declared one.
void DecompressedSizeDiffers(UpdateFailure& failure, const char* method, std::size_t declared,
                             std::size_t produced) {
  LogError(
      "DownloadHandler::onIncomingData() failed, uncompressedSize %zu != uncompressedSize2 %zu",
      declared, produced);
  if (ZSTD_isError(produced)) {
    failure.Set(kAttemptedActionCount, UnableToDecompressData, method,
                static_cast<std::int32_t>(produced), ZSTD_getErrorName(produced));
  } else {
    failure.Set(kAttemptedActionCount, UnableToDecompressData, method, 0,
                "Mismatch between uncompressedSize and uncompressedSize2.");
  }
}

void ContentHashDiffers(UpdateFailure& failure, std::uint64_t actual, std::uint64_t expected) {
  const auto a = static_cast<unsigned long long>(actual);
  const auto e = static_cast<unsigned long long>(expected);
  LogError(
      "DownloadHandler::onIncomingData() failed, content hash 0x%016llx of the decompressed file "
      "didn't match the manifest's 0x%016llx",
      a, e);
  failure.Set(kAttemptedActionCount, InvalidHttpResponse, kOnIncomingData, 0,
              platform::Format("Content hash mismatch: 0x%016llx != 0x%016llx (manifest)", a, e));
}

// Decompresses the frame through an output window of ZSTD_DStreamOutSize() bytes and hashes what
// comes out; the context's history is bounded by kStreamWindowLogMax. True when it makes exactly `contentSize` bytes whose hash is
// `dataHash`; false with `failure` filled otherwise. Leaves `dctx` ready for the next frame.
bool StreamedContentMatches(ZSTD_DCtx* dctx, const std::uint8_t* frame, std::size_t frameSize,
                            std::size_t contentSize, std::uint64_t dataHash,
                            UpdateFailure& failure) {
  const std::size_t windowSize = ZSTD_DStreamOutSize();
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> window(
      static_cast<std::uint8_t*>(std::malloc(windowSize)), &std::free);
  if (window == nullptr) {
    LogError("DownloadHandler::onIncomingData() failed, malloc() failed to allocate %zu bytes",
             windowSize);
    FailedAllocation(failure, UnableToDecompressData, windowSize);
    return false;
  }

  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kStreamWindowLogMax);
  ContentHasher hasher(contentSize);
  ZSTD_inBuffer in{frame, frameSize, 0};
  std::size_t produced = 0;
  std::size_t result = 0;
  // Like ZSTD_decompressDCtx, frames that follow the first one add to its content.
  for (;;) {
    ZSTD_outBuffer out{window.get(), windowSize, 0};
    const std::size_t consumed = in.pos;
    result = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(result)) break;
    produced += out.pos;
    if (produced > contentSize) break;
    hasher.Update(window.get(), out.pos);
    if (result == 0 && in.pos == in.size) break;
    // The input ends inside a frame.
    if (out.pos == 0 && in.pos == consumed) {
      result = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);
      break;
    }
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  if (ZSTD_isError(result) || produced != contentSize) {
    DecompressedSizeDiffers(failure, "ZSTD_decompressStream", contentSize,
                            ZSTD_isError(result) ? result : produced);
    return false;
  }
  const std::uint64_t actual = hasher.Finish();
  if (actual != dataHash) {
    ContentHashDiffers(failure, actual, dataHash);
    return false;
  }
  return true;
}

// Decompresses the frame of a whole file piece into `output` and writes it as the whole file,
// unless `dataHash` is not 0 and differs from the content's hash. False with `failure` filled when
// it cannot.
bool DecompressAndWrite(ZSTD_DCtx* dctx, DownloadHandler::Buffer& output, HANDLE file,
                        std::int64_t writeOffset, const std::uint8_t* frame, std::size_t frameSize,
                        std::uint64_t dataHash, UpdateFailure& failure) {
  const unsigned long long contentSize = CheckedContentSize(frame, frameSize, kMaxFileContent);
  if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR) {
    const auto value = static_cast<std::size_t>(contentSize);
    LogError(
        "DownloadHandler::onIncomingData() failed, ZSTD_getFrameContentSize returned error %zu / "
        "%s",
        value, ZSTD_getErrorName(value));
    failure.Set(kAttemptedActionCount, UnableToDecompressData, "ZSTD_getFrameContentSize",
                static_cast<std::int32_t>(value), ZSTD_getErrorName(value));
    return false;
  }

  const auto uncompressedSize = static_cast<std::size_t>(contentSize);
  const bool hashFirst = dataHash != 0 && contentSize > kBombCheckMinSize &&
                         contentSize > kMaxTrustedRatio * frameSize;
  if (hashFirst &&
      !StreamedContentMatches(dctx, frame, frameSize, uncompressedSize, dataHash, failure)) {
    return false;
  }
  if (!EnsureCapacity(output, uncompressedSize)) {
    LogError("DownloadHandler::onIncomingData() failed, malloc() failed to allocate %zu bytes",
             uncompressedSize);
    FailedAllocation(failure, UnableToDecompressData, uncompressedSize);
    return false;
  }
  const std::size_t uncompressedSize2 =
      ZSTD_decompressDCtx(dctx, output.data, output.capacity, frame, frameSize);
  if (uncompressedSize2 != uncompressedSize) {
    DecompressedSizeDiffers(failure, "ZSTD_decompressDCtx", uncompressedSize, uncompressedSize2);
    return false;
  }
  if (dataHash != 0 && !hashFirst) {
    const std::uint64_t actual =
        ankerl::unordered_dense::detail::wyhash::hash(output.data, uncompressedSize);
    if (actual != dataHash) {
      ContentHashDiffers(failure, actual, dataHash);
      return false;
    }
  }

  return WriteAt(file, static_cast<std::uint64_t>(writeOffset), output.data, uncompressedSize,
                 failure);
}

// Writes the collected local header of a complete entry, then its directory record.
bool WriteEntryHeader(HANDLE archive, const std::uint8_t* localHeader, std::int64_t headerSize,
                      std::int64_t writeOffset, std::int64_t directoryOffset,
                      UpdateFailure& failure) {
  if (!WriteAt(archive, static_cast<std::uint64_t>(writeOffset), localHeader,
               static_cast<std::size_t>(headerSize), failure)) {
    return false;
  }
  ErrorInfo error;
  if (!UpdateDirectoryFromLocalHeader(archive, localHeader, static_cast<std::uint64_t>(writeOffset),
                                      static_cast<std::uint64_t>(directoryOffset), &error)) {
    FailedWrite(failure, error);
    return false;
  }
  return true;
}

// The writer's lanes: an archive's writes stay in order on one, and file pieces, each written
// whole by one work, are decompressed and written beside them on the other.
constexpr int kArchiveLane = 0;
constexpr int kFileLane = 1;
static_assert(kFileLane < DiskWriter::kLanes);

// Runs `work` on the writer's `lane`, unless a write of this handler failed before; the first
// failure recorded becomes the handler's write failure.
void PostWrite(DownloadHandler& self, int lane, std::function<bool(UpdateFailure&)> work,
               std::size_t bytes) {
  DownloadHandler* handler = &self;
  self._writer->Post(
      [handler, work = std::move(work)] {
        if (handler->_writeFailed.load(std::memory_order_relaxed)) return;
        UpdateFailure failure;
        if (work(failure)) return;
        // The other lane may fail at the same time: one record is kept.
        if (!handler->_writeFailureTaken.exchange(true, std::memory_order_acq_rel)) {
          handler->_writeFailure = std::move(failure);
          handler->_writeFailed.store(true, std::memory_order_release);
        }
      },
      bytes, &self._pendingWrites, lane);
}

// A buffer of the writer's held by a posted write, and given back once the write is released.
struct HeldBuffer {
  HeldBuffer(DiskWriter* owner, DownloadHandler::Buffer held) : writer(owner), buffer(held) {}
  ~HeldBuffer() { writer->ReturnBuffer(buffer); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

  DiskWriter* writer;
  DownloadHandler::Buffer buffer;
};

// Hands the staged entry data over to the writer.
void FlushStaged(DownloadHandler& self) {
  if (self._stagedSize == 0) return;
  auto run = std::make_shared<HeldBuffer>(self._writer, std::exchange(self._staged, {}));
  const std::size_t size = std::exchange(self._stagedSize, 0);
  const HANDLE archive = self._stagedFile;
  const std::uint64_t offset = self._stagedOffset;
  PostWrite(
      self, kArchiveLane,
      [run, archive, offset, size](UpdateFailure& failure) {
        return WriteAt(archive, offset, run->buffer.data, size, failure);
      },
      run->buffer.capacity);
}

// Larger runs of entry data go to the writer in pieces of this size: one huge page each.
constexpr std::size_t kStagedRun = DiskWriter::kHugeStep;

// Writes entry data now, or stages it for the writer. False with the handler's failure filled
// when a write now fails.
bool WriteEntryData(DownloadHandler& self, HANDLE archive, std::uint64_t offset,
                    const std::uint8_t* data, std::size_t size) {
  if (self._writer == nullptr) return WriteAt(archive, offset, data, size, self._failure);
  if (self._stagedSize != 0 &&
      (archive != self._stagedFile || offset != self._stagedOffset + self._stagedSize)) {
    FlushStaged(self);
  }
  while (size > 0) {
    if (self._staged.data == nullptr) {
      self._staged = self._writer->TakeBuffer(kStagedRun);
      if (self._staged.data == nullptr) {
        LogError("DownloadHandler::onIncomingData() failed, malloc() failed to allocate %zu bytes",
                 kStagedRun);
        FailedAllocation(self._failure, ErrorDownloadingFile, kStagedRun);
        return false;
      }
    }
    if (self._stagedSize == 0) {
      self._stagedFile = archive;
      self._stagedOffset = offset;
    }
    const std::size_t taken = std::min(size, self._staged.capacity - self._stagedSize);
    std::memcpy(self._staged.data + self._stagedSize, data, taken);
    self._stagedSize += taken;
    data += taken;
    offset += taken;
    size -= taken;
    if (self._stagedSize == self._staged.capacity) FlushStaged(self);
  }
  return true;
}

// A whole file piece in the frame buffer: decompressed and written now, or handed over to the
// writer together with the buffer and the file.
bool CompleteFilePiece(DownloadHandler& self, WriteJob& job, std::int64_t downloadSize) {
  // A piece too short for its prefix holds no frame.
  std::size_t frameOffset = 0;
  std::size_t frameSize = 0;
  if (downloadSize > kFilePiecePrefix) {
    frameOffset = kFilePiecePrefix;
    frameSize = static_cast<std::size_t>(downloadSize - kFilePiecePrefix);
  }
  if (self._writer == nullptr) {
    if (!DecompressAndWrite(self._dctx, self._outputBuffer, job.file.get(), job.writeOffset,
                            self._frameBuffer.data + frameOffset, frameSize, job.dataHash,
                            self._failure)) {
      return false;
    }
    job.file.reset();
    return true;
  }

  struct Piece {
    Piece(DiskWriter* writer, DownloadHandler::Buffer buffer, NtHandle handle)
        : frame(writer, buffer), file(std::move(handle)) {}
    HeldBuffer frame;
    NtHandle file;
  };
  auto piece = std::make_shared<Piece>(self._writer, std::exchange(self._frameBuffer, {}),
                                       std::move(job.file));
  DownloadHandler* handler = &self;
  const std::int64_t writeOffset = job.writeOffset;
  const std::uint64_t dataHash = job.dataHash;
  PostWrite(
      self, kFileLane,
      [handler, piece, writeOffset, frameOffset, frameSize, dataHash](UpdateFailure& failure) {
        const bool written = DecompressAndWrite(
            handler->_dctx, handler->_writer->Scratch(kFileLane), piece->file.get(), writeOffset,
            piece->frame.buffer.data + frameOffset, frameSize, dataHash, failure);
        piece->file.reset();
        return written;
      },
      piece->frame.buffer.capacity);
  return true;
}

// Collects the piece; once it is whole, it is decompressed and written as the whole file.
Step ReceiveFilePiece(DownloadHandler& self, WriteJob& job, Incoming& incoming) {
  const std::int64_t downloadSize = job.end - job.start;
  if (self._writer != nullptr &&
      self._frameBuffer.capacity < static_cast<std::size_t>(downloadSize)) {
    self._writer->ReturnBuffer(std::exchange(self._frameBuffer, {}));
    self._frameBuffer = self._writer->TakeBuffer(static_cast<std::size_t>(downloadSize));
  }
  if (!EnsureCapacity(self._frameBuffer, static_cast<std::size_t>(downloadSize))) {
    LogError("DownloadHandler::onIncomingData() failed, malloc() failed to allocate %lld bytes",
             static_cast<long long>(downloadSize));
    FailedAllocation(self._failure, ErrorDownloadingFile, static_cast<std::size_t>(downloadSize));
    return Step::kFailed;
  }
  const std::uint8_t* from = incoming.data;
  const std::size_t taken =
      incoming.Take(static_cast<std::uint64_t>(downloadSize - self._bytesDownloaded));
  std::memcpy(self._frameBuffer.data + self._bytesDownloaded, from, taken);
  self._bytesDownloaded += static_cast<std::int64_t>(taken);
  if (self._bytesDownloaded < downloadSize) return Step::kNeedMore;
  return CompleteFilePiece(self, job, downloadSize) ? Step::kComplete : Step::kFailed;
}

// The range must still hold the header bytes that are missing.
bool HeaderFitsRange(DownloadHandler& self, std::int64_t downloadSize, std::int64_t headerBytes) {
  if (downloadSize >= headerBytes) return true;
  LogError(
      "DownloadHandler::onIncomingData() failed, job size %zd is smaller than the size of "
      "Zip64LocalDirectoryHeader.",
      static_cast<ssize_t>(downloadSize));
  self._failure.Set(kAttemptedActionCount, InvalidDownloadJob, kOnIncomingData, 0,
                    "Job size is smaller than the size of Zip64LocalDirectoryHeader");
  return false;
}

// Moves header bytes into _localHeader up to `headerBytes`; false while some are still missing.
bool CollectHeader(DownloadHandler& self, Incoming& incoming, std::int64_t headerBytes) {
  const std::uint8_t* from = incoming.data;
  const std::size_t taken =
      incoming.Take(static_cast<std::uint64_t>(headerBytes - self._bytesDownloaded));
  std::memcpy(self._localHeader + self._bytesDownloaded, from, taken);
  self._bytesDownloaded += static_cast<std::int64_t>(taken);
  return self._bytesDownloaded == headerBytes;
}

// Collects the local header and writes the data as it arrives, at its offset in the archive; the
// header and the directory record follow the last data byte.
Step ReceiveArchiveEntry(DownloadHandler& self, WriteJob& job, Incoming& incoming) {
  const std::int64_t downloadSize = job.end - job.start;
  if (self._bytesDownloaded < kLocalHeaderFixedSize) {
    if (!HeaderFitsRange(self, downloadSize, kLocalHeaderFixedSize)) return Step::kFailed;
    if (!CollectHeader(self, incoming, kLocalHeaderFixedSize)) return Step::kNeedMore;
    if (LoadU32(self._localHeader) != kLocalHeaderSignature) {
      self._failure.Set(kAttemptedActionCount, InvalidHttpResponse, kOnIncomingData, 0,
                        "Invalid t4z entry has been downloaded, signature check failed.");
      return Step::kFailed;
    }
    if (LoadU16(self._localHeader + 26) > kMaxEntryNameLength) {
      self._failure.Set(kAttemptedActionCount, InvalidDownloadJob, kOnIncomingData, 0,
                        "Invalid t4z entry has been downloaded, file name too long.");
      return Step::kFailed;
    }
  }

  // 42 + name length: the extra field's stored length is not read.
  const std::int64_t headerSize = LocalHeaderSize(LoadU16(self._localHeader + 26));
  if (self._bytesDownloaded < headerSize) {
    if (!HeaderFitsRange(self, downloadSize, headerSize)) return Step::kFailed;
    if (!CollectHeader(self, incoming, headerSize)) return Step::kNeedMore;
    // The header decides where the directory record goes and how long it is: it must be the one
    // the archive's space was laid out for.
    if (job.headerHash != 0 &&
        ankerl::unordered_dense::detail::wyhash::hash(self._localHeader,
                                                       static_cast<std::size_t>(headerSize)) !=
            job.headerHash) {
      self._failure.Set(kAttemptedActionCount, InvalidHttpResponse, kOnIncomingData, 0,
                        "Invalid t4z entry has been downloaded, its header differs from the "
                        "manifest.");
      return Step::kFailed;
    }
  }

  // Entry data goes straight from libcurl's buffer to the archive.
  const std::uint8_t* from = incoming.data;
  const std::size_t taken =
      incoming.Take(static_cast<std::uint64_t>(downloadSize - self._bytesDownloaded));
  if (taken > 0) {
    if (!WriteEntryData(self, job.archiveFile,
                        static_cast<std::uint64_t>(job.writeOffset + self._bytesDownloaded), from,
                        taken)) {
      return Step::kFailed;
    }
    self._bytesDownloaded += static_cast<std::int64_t>(taken);
  }
  if (self._bytesDownloaded < downloadSize) return Step::kNeedMore;

  if (self._writer == nullptr) {
    return WriteEntryHeader(job.archiveFile, self._localHeader, headerSize, job.writeOffset,
                            job.directoryOffset, self._failure)
               ? Step::kComplete
               : Step::kFailed;
  }
  // The data is handed over first, so the header and the record follow it on disk.
  FlushStaged(self);
  auto header = std::make_shared<std::array<std::uint8_t, kLocalHeaderRoom>>();
  std::memcpy(header->data(), self._localHeader, kLocalHeaderRoom);
  PostWrite(
      self, kArchiveLane,
      [header, archive = job.archiveFile, headerSize, writeOffset = job.writeOffset,
       directoryOffset = job.directoryOffset](UpdateFailure& failure) {
        return WriteEntryHeader(archive, header->data(), headerSize, writeOffset, directoryOffset,
                                failure);
      },
      kLocalHeaderRoom);
  return Step::kComplete;
}

}  // namespace

DownloadHandler::DownloadHandler(CURL* easy, CURLM* multi, std::int64_t* bytesCounter,
                                 ZSTD_DCtx* dctx, std::vector<WriteJob> writeJobs,
                                 ChunkCache* cache, DiskWriter* writer)
    : _easy(easy),
      _multi(multi),
      _bytesCounter(bytesCounter),
      _dctx(dctx),
      _writeJobs(std::move(writeJobs)),
      _cache(cache),
      _writer(writer) {}

DownloadHandler::~DownloadHandler() {
  // The writes handed over still use this handler and the archives.
  if (_writer != nullptr) _writer->WaitForAll(&_pendingWrites);
  if (_easy != nullptr) {
    curl_multi_remove_handle(_multi, _easy);
    ReleaseEasyHandle(_easy);
  }
  if (_writer != nullptr) {
    _writer->ReturnBuffer(_frameBuffer);
    _writer->ReturnBuffer(_staged);
  } else {
    std::free(_frameBuffer.data);
  }
  std::free(_outputBuffer.data);
}

void DownloadHandler::Start(const std::string& url) {
  if (_easy != nullptr) {
    SetTransferUrl(_easy, url);
    curl_easy_setopt(_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(_easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &DownloadHandler::onIncomingData);
    curl_easy_setopt(_easy, CURLOPT_HTTP_VERSION, _httpVersion);
    // libcurl would otherwise set SIGPIPE aside and back around every step of the transfer, two
    // system calls each time; the transfers' thread blocks it instead (DownloadQueue).
    curl_easy_setopt(_easy, CURLOPT_NOSIGNAL, 1L);
    curl_multi_add_handle(_multi, _easy);
  }

  const WriteJob& first = _writeJobs.back();
  const WriteJob& last = _writeJobs.front();
  _bytesRequested = last.end - first.start;
  _bytesDownloaded = 0;
  // Staged data belongs to the back WriteJob, which is received again from its start.
  _stagedSize = 0;

  char range[42];
  std::snprintf(range, sizeof(range), "%zd-%zd", static_cast<ssize_t>(first.start),
                static_cast<ssize_t>(last.end - 1));
  if (_easy != nullptr) curl_easy_setopt(_easy, CURLOPT_RANGE, range);
}

void DownloadHandler::Restart(int dnsAttempt) {
  char* effectiveUrl = nullptr;
  curl_easy_getinfo(_easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
  const std::string url = effectiveUrl != nullptr ? effectiveUrl : "";

  curl_multi_remove_handle(_multi, _easy);
  ReleaseEasyHandle(_easy);
  _easy = CreateEasyHandle(dnsAttempt);
  Start(url);
}

std::size_t DownloadHandler::onIncomingData(char* data, std::size_t size, std::size_t count,
                                            void* user) {
  auto* self = static_cast<DownloadHandler*>(user);

  // A write behind the transfer failed: the transfer ends.
  if (self->_writer != nullptr && self->_writeFailed.load(std::memory_order_acquire)) {
    if (self->_failure.IsEmpty()) self->_failure = std::move(self->_writeFailure);
    return 0;
  }

  // Also refuses a response without a length and a server that ignored the range.
  curl_off_t contentLength = -1;
  if (curl_easy_getinfo(self->_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength) ==
          CURLE_OK &&
      contentLength != self->_bytesRequested) {
    LogError(
        "DownloadHandler::onIncomingData() failed, Content-Length doesn't match the requested by "
        "range.");
    self->_failure.Set(kAttemptedActionCount, InvalidHttpResponse, kOnIncomingData, 0,
                       "Content-Length doesn't match the requested by range.");
    return 0;
  }

  const std::size_t n = size * count;
  *self->_bytesCounter += static_cast<std::int64_t>(n);

  Incoming incoming{reinterpret_cast<const std::uint8_t*>(data), n};
  while (incoming.left > 0) {
    if (self->_writeJobs.empty()) {
      LogError("DownloadHandler::onIncomingData() failed, _writeJobs is empty");
      self->_failure.Set(kAttemptedActionCount, DownloadedTooMuchData, kOnIncomingData, 0,
                         "Don't have any WriteJobs left to perform.");
      return 0;
    }
    WriteJob& job = self->_writeJobs.back();
    const std::int64_t downloadSize = job.end - job.start;
    if (self->_bytesDownloaded >= downloadSize) {
      char details[72];
      std::snprintf(details, sizeof(details), "bytesDownloaded %llu >= downloadSize %llu",
                    static_cast<unsigned long long>(self->_bytesDownloaded),
                    static_cast<unsigned long long>(downloadSize));
      LogError(
          "DownloadHandler::onIncomingData() failed, bytesDownloaded %llu >= downloadSize %llu",
          static_cast<unsigned long long>(self->_bytesDownloaded),
          static_cast<unsigned long long>(downloadSize));
      self->_failure.Set(kAttemptedActionCount, DownloadedTooMuchData, kOnIncomingData, 0, details);
      return 0;
    }

    const Step step = job.IsArchiveEntry() ? ReceiveArchiveEntry(*self, job, incoming)
                                           : ReceiveFilePiece(*self, job, incoming);
    if (step == Step::kFailed) return 0;
    if (step == Step::kNeedMore) return n;
    // The rest of the bytes, if any, belong to the next WriteJob.
    self->_writeJobs.pop_back();
    self->_bytesDownloaded = 0;
  }
  return n;
}

void DownloadHandler::SettleWrites() {
  if (_writer == nullptr) return;
  _writer->WaitForAll(&_pendingWrites);
  if (_writeFailed.load(std::memory_order_acquire) && _failure.IsEmpty()) {
    _failure = std::move(_writeFailure);
  }
}

bool DownloadHandler::Finalize(UpdateFailure& failure) {
  SettleWrites();
  if (_failure.IsEmpty()) {
    if (_writeJobs.empty()) return true;
    curl_off_t contentLength = -1;
    curl_easy_getinfo(_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    char* url = nullptr;
    curl_easy_getinfo(_easy, CURLINFO_EFFECTIVE_URL, &url);
    char details[512];
    std::snprintf(details, sizeof(details),
                  "Remaining jobs: %zu, bytes requested: %lld, contentLength: %lld, file url: %s",
                  _writeJobs.size(), static_cast<long long>(_bytesRequested),
                  static_cast<long long>(contentLength), url != nullptr ? url : "(null)");
    failure.Set(DownloadPatch, DownloadFinishedBeforeTheJobIsComplete, "DownloadHandler::Finalize",
                0, details);
    return false;
  }

  failure.attemptedAction = DownloadPatch;
  failure.cannotProceedReason = _failure.cannotProceedReason;
  failure.errorCode = _failure.errorCode;
  failure.failedMethod = std::move(_failure.failedMethod);
  failure.errorDetails = std::move(_failure.errorDetails);
  return false;
}
