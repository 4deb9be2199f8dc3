// Rewriting every packed archive of a patch in place: entries found anywhere in the old file are
// moved to their new offsets, missing ones get a reservation header and a queued download, then
// the central directory and the footer are written and the file is cut to its final size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/dense_map.h"
#include "patcher/download_queue.h"
#include "patcher/reconcile.h"
#include "patcher/update_failure.h"
#include "patcher/wz_archive.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"
#include "update.pb.h"

using ProgressCallback = std::function<void(int)>;

constexpr std::int64_t kNotFound = INT64_MAX;

// What the rewrite knows of one manifest entry.
struct DesiredEntry {
  const std::string* patchChunkUrl = nullptr;
  std::int64_t offsetInChunk = 0;
  std::uint32_t span = 0;        // header and data
  std::uint32_t nameLength = 0;
  std::int64_t foundOffset = kNotFound;  // where it lies in the old file
  std::uint8_t* buffer = nullptr;        // malloc'd copy when read ahead
  bool placed = false;  // may stay in the pending entries until it reaches their back
  DirectoryRecordFields fields{};
  std::uint8_t name[128]{};
};

using DesiredEntryMap = ankerl::unordered_dense::map<std::uint64_t, DesiredEntry, IdentityHash>;
// Found entries not placed yet; the one at the lowest offset at the back. An entry placed while
// not at the back is only marked placed and dropped when it gets there, so no removal shifts the
// list.
using PendingEntries = std::vector<DesiredEntry*>;

// Opens and rewrites every archive of the manifest; the open handles go to `openArchives`.
bool PrepareArchivesForPatching(UpdateFailure& failure, DownloadQueue& queue,
                                const Manifest& manifest, const UNICODE_STRING& installRoot,
                                ChunkCache& cache, std::vector<NtHandle>& openArchives,
                                const ProgressCallback& progress);

bool ReorganizeArchive(UpdateFailure& failure, HANDLE archive, DownloadQueue& queue,
                       const Manifest& manifest, const VkzArchive& vkzArchive,
                       std::uint64_t currentFileSize, ChunkCache& cache,
                       const ProgressCallback& progress);

void ProcessWzEntry(const std::uint8_t* header, std::uint64_t span, std::uint64_t headerHash,
                    std::int64_t offset, HANDLE archive, std::int64_t expectedSize,
                    UpdateFailure& failure, DesiredEntryMap& desiredEntries,
                    PendingEntries& pendingEntries, std::int64_t sizeOfArchiveEntries,
                    std::int64_t& bytesBuffered, const ProgressCallback& progress);

bool ReserveSpaceForEntry(HANDLE archive, DownloadQueue& queue, std::uint64_t headerHash,
                          DesiredEntry& entry, PendingEntries& pendingEntries,
                          std::int64_t writeOffset, std::int64_t directoryOffset,
                          std::int64_t& bytesBuffered, ErrorInfo* error,
                          std::uint8_t*& moveBuffer, std::size_t& moveBufferCapacity,
                          ChunkCache& cache);
