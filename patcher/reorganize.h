// Rewriting every packed archive of a patch in place: entries found anywhere in the old file are
// moved to their new offsets, missing ones get a reservation header and a queued download, then
// the central directory and the footer are written and the file is cut to its final size. An entry
// still waiting for its place when a placement reaches it is held in memory within a small limit,
// else parked in a scratch region past the final end, which the walk of a later run reaches.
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
  std::int64_t foundOffset = kNotFound;   // where it lies in the old file
  std::int64_t parkedOffset = kNotFound;  // its copy in the scratch region
  std::uint8_t* buffer = nullptr;         // malloc'd copy when held in memory
  bool placed = false;
  DirectoryRecordFields fields{};
  std::uint8_t name[128]{};
};

using DesiredEntryMap = ankerl::unordered_dense::map<std::uint64_t, DesiredEntry, IdentityHash>;
// The found entries, in the order the walk met them.
using PendingEntries = std::vector<DesiredEntry*>;

// One stretch of the old file as the walk met it: an entry, wanted or not, or a reservation. It
// ends where the next one starts.
struct OldStretch {
  std::int64_t offset;
  DesiredEntry* entry;  // the wanted entry first found here, else null
};

// The old file as the placements reach it, and the scratch region.
struct RewriteLayout {
  // The walk's stretches in offset order; then, when the walk ended below scratchStart, one from
  // there to scratchStart; last a stretch of its own at scratchStart that is never reached.
  std::vector<OldStretch> stretches;
  std::size_t nextStretch = 0;  // the first stretch no placement has reached
  std::size_t walkEndStretch = SIZE_MAX;  // the one from where the walk ended, if any
  std::int64_t scratchStart = 0;
  std::int64_t scratchEnd = 0;
  std::int64_t fileSize = 0;  // the file's length: only copies to the scratch region extend it
  bool scratchLinked = false;  // the walk reaches the scratch region
  // The name length of the entry placed next: the reservation that leads on from the end of a
  // placement takes it, so that the next placement changes only its span.
  std::uint32_t nextNameLength = 0;
  // The entries held in memory and the move buffer together stay within this many bytes, as
  // long as the move buffer alone does; beyond it held entries go to the scratch region.
  std::int64_t memoryLimit = 0;
  std::vector<DesiredEntry*> held;  // may still list entries whose buffer is gone
  std::vector<std::uint8_t> joined;  // a small entry's data and the reservation after it
  std::int64_t peakBytesBuffered = 0;
  std::int64_t peakMemory = 0;  // held entries and move buffer
  std::int64_t bytesParked = 0;
};

// What the last ReorganizeArchive call of this thread did beyond its result.
struct ReorganizeFigures {
  std::int64_t peakBytesBuffered = 0;  // entries held in memory at once
  std::int64_t peakMemory = 0;         // the same and the move buffer
  std::int64_t memoryLimit = 0;
  std::int64_t bytesParked = 0;        // entries copied to the scratch region
  std::int64_t scratchStart = 0;
  std::int64_t largestFileSize = 0;    // the file's length at its largest
};
ReorganizeFigures LastReorganizeFigures();

// Sets the memory limit of the rewrites that follow on this thread; -1, the default, is twice the
// largest span of the archive's entries.
void SetMemoryLimitForTesting(std::int64_t bytes);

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

// Places one entry at `writeOffset`, its download queued with its record at `directoryOffset` when
// it was not found. The directory itself is written once every entry is placed.
bool ReserveSpaceForEntry(HANDLE archive, DownloadQueue& queue, std::uint64_t headerHash,
                          DesiredEntry& entry, RewriteLayout& layout,
                          std::int64_t writeOffset, std::int64_t directoryOffset,
                          std::int64_t& bytesBuffered, ErrorInfo* error,
                          std::uint8_t*& moveBuffer, std::size_t& moveBufferCapacity,
                          ChunkCache& cache);
