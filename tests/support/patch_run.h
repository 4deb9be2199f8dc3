// The launcher's patch step on a manifest, run from the calling thread: the top-level files are
// reconciled and queued, the archives rewritten, the merged transfers started on a multi handle of
// 4 connections and pumped until the download ends; then the archives are closed.
#pragma once

#include <curl/curl.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/download_queue.h"
#include "patcher/manifest_file.h"
#include "patcher/reconcile.h"
#include "patcher/reorganize.h"
#include "patcher/update_failure.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "tests/services/local_services.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tests/support/transfer_pump.h"
#include "update.pb.h"

namespace test_support {

// A multi handle limited to 4 connections and one decompression context, as the window has.
struct TransferContext {
  CURLM* multi = curl_multi_init();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();

  TransferContext() {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
  }
  ~TransferContext() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    ZSTD_freeDCtx(dctx);
  }
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;
};

// The step that ended a patch run, or kCompleted.
enum class PatchStep {
  kCompleted,
  kRemoveUnreferencedTopLevelFiles,
  kAddTopLevelFile,
  kPrepareArchivesForPatching,
  kMergeAndStartDownloadJobs,
  kDownload,  // a completion ended the update
  kTimedOut,  // the download did not end in time
};

struct PatchRunResult {
  PatchStep end = PatchStep::kCompleted;
  UpdateFailure failure;
  std::int64_t totalBytes = 0;    // the bytes the merged requests asked for
  std::int64_t bytesCounted = 0;  // what the transfers' byte counter reached
  std::size_t transfersStarted = 0;
  double prepareSeconds = 0;   // reconcile, queue and rewrite the archives
  double downloadSeconds = 0;  // from the first transfer started to the end

  bool completed() const { return end == PatchStep::kCompleted; }
};

struct PatchRunOptions {
  int dnsAttempt = 1;
  std::chrono::milliseconds timeout{20000};
  // Called once the transfers are started, before the first byte is received.
  std::function<void()> beforeDownload;
};

inline PatchRunResult RunPatch(const Manifest& manifest, const std::string& installRoot,
                               const PatchRunOptions& options = {}) {
  using Clock = std::chrono::steady_clock;
  PatchRunResult result;
  const TestPath root(installRoot);
  const TestPath runner(installRoot + "/bin/orvix.exe");
  const auto started = Clock::now();

  TopLevelFileMap map;
  for (const File& file : manifest.file()) AddTopLevelFile(map, file.filename(), file.data_hash());
  for (const VkzArchive& archive : manifest.vkz_archive()) AddArchiveFile(map, archive.filename());

  UpdateFailure& failure = result.failure;
  if (!RemoveUnreferencedTopLevelFiles(failure, root, runner, map)) {
    result.end = PatchStep::kRemoveUnreferencedTopLevelFiles;
    return result;
  }

  TransferContext transfers;
  ChunkCache cache;
  std::int64_t bytesCounter = 0;
  DownloadQueue queue;
  queue.bytesCounter = &bytesCounter;
  std::vector<NtHandle> openArchives;
  // What the window does at the end of a patch, or when it reports a failure.
  auto finish = [&](PatchStep end) {
    result.end = end;
    result.bytesCounted = bytesCounter;
    queue.Clear();
    openArchives.clear();
  };

  // Each file still needed is written from the piece of the first File with its content hash; the
  // name is the map's own, so files that share content each get theirs.
  const FirstFileMap firstFiles = FirstFilesByHash(manifest);
  std::vector<TopLevelFileSource> sources;
  for (const auto& [key, dataHash] : map) {
    if (dataHash == 0) continue;
    const auto found = firstFiles.find(dataHash);
    const File* source = found != firstFiles.end() ? found->second : nullptr;
    if (source == nullptr) {
      LogError("Missing top-level file %.*s is not found in the manifest",
               static_cast<int>(key.length), key.text);
      finish(PatchStep::kAddTopLevelFile);
      return result;
    }
    sources.push_back({std::string(key.View()), dataHash,
                       &manifest.patch_chunk(source->patch_chunk_index()).url(),
                       source->data_offset_inside_patch_chunk(),
                       static_cast<std::uint32_t>(source->data_size_inside_patch_chunk())});
  }
  // The archives are prepared while the files are being created; a file that cannot be created
  // fails the patch first.
  std::size_t failedFile = 0;
  TopLevelFileCreation creation;
  if (!queue.StartTopLevelFiles(failure, root, sources, creation, &failedFile)) {
    finish(PatchStep::kAddTopLevelFile);
    return result;
  }
  UpdateFailure archiveFailure;
  const bool archivesPrepared = PrepareArchivesForPatching(archiveFailure, queue, manifest, root,
                                                           cache, openArchives, [](int) {});
  if (!queue.FinishTopLevelFiles(failure, cache, creation, &failedFile)) {
    finish(PatchStep::kAddTopLevelFile);
    return result;
  }
  if (!archivesPrepared) {
    failure = std::move(archiveFailure);
    finish(PatchStep::kPrepareArchivesForPatching);
    return result;
  }
  const auto prepared = Clock::now();
  result.prepareSeconds = std::chrono::duration<double>(prepared - started).count();

  if (!queue.MergeAndStartDownloadJobs(failure, transfers.multi, transfers.dctx, cache,
                                       options.dnsAttempt)) {
    finish(PatchStep::kMergeAndStartDownloadJobs);
    return result;
  }
  result.totalBytes = queue.totalBytes;
  result.transfersStarted = queue.handlers.size();
  if (options.beforeDownload) options.beforeDownload();

  const PatchDownloadEnd end =
      PumpPatchDownload(queue, transfers.multi, failure, options.dnsAttempt, options.timeout);
  result.downloadSeconds = std::chrono::duration<double>(Clock::now() - prepared).count();
  finish(end == PatchDownloadEnd::Completed ? PatchStep::kCompleted
         : end == PatchDownloadEnd::Failed  ? PatchStep::kDownload
                                            : PatchStep::kTimedOut);
  return result;
}

// The run's end and failure record in one line, for assertion messages.
inline std::string Describe(const PatchRunResult& run) {
  static constexpr const char* kSteps[] = {"completed",
                                           "RemoveUnreferencedTopLevelFiles",
                                           "AddTopLevelFile",
                                           "PrepareArchivesForPatching",
                                           "MergeAndStartDownloadJobs",
                                           "download",
                                           "timed out"};
  const UpdateFailure& f = run.failure;
  return std::string(kSteps[static_cast<int>(run.end)]) + ": action " +
         std::to_string(f.attemptedAction) + ", reason " + std::to_string(f.cannotProceedReason) +
         ", code " + std::to_string(f.errorCode) + ", " + f.failedMethod + ": " + f.errorDetails;
}

// The manifest with its chunk urls moved to `baseUrl` (each keeps its file name).
inline Manifest RebaseChunkUrls(Manifest manifest, const std::string& baseUrl) {
  for (PatchChunk& chunk : *manifest.mutable_patch_chunk()) {
    const std::string& url = chunk.url();
    chunk.set_url(baseUrl + url.substr(url.rfind('/')));
  }
  return manifest;
}

// One piece of a patch chunk as the manifest places it.
struct ChunkPiece {
  std::int64_t offset = 0;
  std::int32_t size = 0;
  bool archiveEntry = false;
  std::string owner;  // the file, or the archive of the entry
};

// The pieces of chunk `chunk`, by offset; a piece that several files share is listed once.
inline std::vector<ChunkPiece> PiecesOfChunk(const Manifest& manifest, int chunk) {
  std::vector<ChunkPiece> pieces;
  for (const File& file : manifest.file()) {
    if (file.patch_chunk_index() != chunk) continue;
    pieces.push_back({file.data_offset_inside_patch_chunk(), file.data_size_inside_patch_chunk(),
                      false, file.filename()});
  }
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    for (const VkzArchiveEntry& entry : archive.entry()) {
      if (entry.patch_chunk_index() != chunk) continue;
      pieces.push_back({entry.data_offset_inside_patch_chunk(),
                        entry.data_size_inside_patch_chunk(), true, archive.filename()});
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const ChunkPiece& a, const ChunkPiece& b) { return a.offset < b.offset; });
  pieces.erase(
      std::unique(pieces.begin(), pieces.end(),
                  [](const ChunkPiece& a, const ChunkPiece& b) { return a.offset == b.offset; }),
      pieces.end());
  return pieces;
}

// A fresh test CA and server certificate, with ORVIX_ROOT_CERTIFICATE naming the CA for the scope
// so that the transfers trust the local servers.
class TrustedTestCertificates {
 public:
  TrustedTestCertificates() {
    ok_ = services::MakeTestCertificates("Orvix Download Test CA", &certificates_) &&
          !dir_.path().empty();
    if (ok_) {
      env_.emplace("ORVIX_ROOT_CERTIFICATE", dir_.Write("ca.pem", certificates_.caCertificatePem));
    }
  }

  bool ok() const { return ok_; }
  const services::TestCertificates& get() const { return certificates_; }
  std::string caPath() const { return dir_.path() + "/ca.pem"; }

 private:
  services::TestCertificates certificates_;
  TempDir dir_{"orvix-ca"};
  std::optional<ScopedEnv> env_;
  bool ok_ = false;
};

}  // namespace test_support
