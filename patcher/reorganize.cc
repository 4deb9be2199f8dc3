#include "patcher/reorganize.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "patcher/manifest_file.h"
#include "shell/log.h"

// Write order. An entry placed at w from memory or by a move goes out as: a reservation header of
// its name length and span at w, then the bytes after its header, then its real header. Until the
// last write has landed, a walk meets a reservation at w and skips the span, so it never finds a
// header whose data is only partly there, nor an old header inside the span whose data has been
// written over. Old headers that reach into the directory zone are replaced by reservations
// before the zone is first written (wanted or not: a later patch from this file may want them),
// and when the file is to grow, so is a header cut off by the old end, which the zeros of the
// extension could complete. (A whole reservation, not a cleared signature: a header written there
// later and cut short restores the signature.)

namespace {

constexpr std::int32_t kReorganize = ReorganizeFiles;
constexpr std::int32_t kConstruct = UnableToConstructT4zArchive;

void Report(const ProgressCallback& progress, std::int64_t numerator, std::int64_t denominator) {
  if (progress) progress(static_cast<int>(numerator * 100 / denominator));
}

// The 32-bit size field holds the span unsigned: every span below 4 GiB is stated as it is.
std::uint32_t EntrySpan(const VkzArchiveEntry& entry) {
  return static_cast<std::uint32_t>(entry.data_size_inside_patch_chunk());
}

// The problem with a manifest entry that the rewrite cannot use, or empty.
std::string CheckEntry(const Manifest& manifest, const VkzArchiveEntry& entry) {
  if (PatchChunkUrl(manifest, entry.patch_chunk_index()) == nullptr) {
    return "patch chunk index " + std::to_string(entry.patch_chunk_index()) +
           " names no patch chunk";
  }
  if (entry.filename_length() < 0 ||
      entry.filename_length() > static_cast<std::int32_t>(kMaxEntryNameLength)) {
    return "file name length " + std::to_string(entry.filename_length()) + " is outside 0.." +
           std::to_string(kMaxEntryNameLength);
  }
  const std::uint32_t span = EntrySpan(entry);
  if (span < LocalHeaderSize(static_cast<std::uint32_t>(entry.filename_length()))) {
    return "span " + std::to_string(span) + " is shorter than its local header";
  }
  if (entry.data_offset_inside_patch_chunk() < 0) {
    return "offset " + std::to_string(entry.data_offset_inside_patch_chunk()) +
           " in the patch chunk is negative";
  }
  // Its end must stay a 64-bit offset.
  if (entry.data_offset_inside_patch_chunk() > INT64_MAX - std::int64_t{span}) {
    return "offset " + std::to_string(entry.data_offset_inside_patch_chunk()) +
           " in the patch chunk leaves no room for span " + std::to_string(span);
  }
  return {};
}

// Writes `span` bytes of an entry at `offset`: reservation header, the bytes after the header,
// the real header.
bool WriteEntryInOrder(HANDLE archive, std::int64_t offset, const std::uint8_t* bytes,
                       std::uint32_t span, ErrorInfo* error) {
  const std::uint32_t nameLength = LoadU16(bytes + 26);
  const std::uint32_t headerSize = LocalHeaderSize(nameLength);
  std::uint8_t reservation[kMaxLocalHeaderSize];
  MakeReservationHeader(nameLength, span, reservation);
  if (!WriteFileAt(archive, offset, reservation, headerSize, error)) return false;
  if (span > headerSize &&
      !WriteFileAt(archive, offset + headerSize, bytes + headerSize, span - headerSize, error)) {
    return false;
  }
  return WriteFileAt(archive, offset, bytes, headerSize, error);
}

void LogIoFailure(const ErrorInfo& error) {
  LogError("ReserveSpaceForEntry() failed, %s returned %d / %s", error.method, error.code,
           error.MessageText());
}

// Reads the entry at `from` into the move buffer (grown to `span` when smaller) and writes it at
// `to`.
bool MoveEntry(HANDLE archive, std::int64_t from, std::int64_t to, std::uint32_t span,
               std::uint8_t*& moveBuffer, std::size_t& moveBufferCapacity, ErrorInfo* error) {
  if (moveBufferCapacity < span) {
    std::free(moveBuffer);
    moveBuffer = static_cast<std::uint8_t*>(std::malloc(span));
    if (moveBuffer == nullptr) {
      moveBufferCapacity = 0;
      error->SetMallocFailure(span, errno);
      return false;
    }
    moveBufferCapacity = span;
  }
  if (!ReadFileAt(archive, from, moveBuffer, span, error) ||
      !WriteEntryInOrder(archive, to, moveBuffer, span, error)) {
    LogIoFailure(*error);
    return false;
  }
  return true;
}

void FreeBuffer(DesiredEntry& entry, std::int64_t& bytesBuffered) {
  if (entry.buffer == nullptr) return;
  std::free(entry.buffer);
  entry.buffer = nullptr;
  bytesBuffered -= entry.span;
}

// An old header to be replaced by a reservation before anything else is written.
struct StaleHeader {
  std::int64_t offset;
  std::uint32_t nameLength;
  std::uint64_t span;
};

// Owns what one rewrite holds in memory.
struct RewriteState {
  DesiredEntryMap desiredEntries;
  PendingEntries pendingEntries;
  std::int64_t bytesBuffered = 0;
  std::uint8_t* moveBuffer = nullptr;
  std::size_t moveBufferCapacity = 0;

  RewriteState() = default;
  RewriteState(const RewriteState&) = delete;
  RewriteState& operator=(const RewriteState&) = delete;
  ~RewriteState() {
    FreeAll();
    std::free(moveBuffer);
  }
  void FreeAll() {
    for (auto& [hash, entry] : desiredEntries) FreeBuffer(entry, bytesBuffered);
  }
};

}  // namespace

bool PrepareArchivesForPatching(UpdateFailure& failure, DownloadQueue& queue,
                                const Manifest& manifest, const UNICODE_STRING& installRoot,
                                ChunkCache& cache, std::vector<NtHandle>& openArchives,
                                const ProgressCallback& progress) {
  for (const VkzArchive& vkzArchive : manifest.vkz_archive()) {
    const std::string& name = vkzArchive.filename();
    NtPath path;
    if (IsSafeManifestFileName(name)) path = JoinNtPath(installRoot, name.data(), name.size());
    if (path.Buffer == nullptr) {
      LogError("PrepareArchivesForPatching() failed, invalid archive file name %s in the manifest",
               name.c_str());
      failure.Set(kReorganize, kConstruct, "PrepareArchivesForPatching", 0,
                  "Invalid archive file name in the manifest: " + name);
      return false;
    }

    ErrorInfo error;
    NtHandle archive = CreateFileForWriting(path, true, &error);
    if (!archive) {
      failure.SetFromError(kReorganize, kConstruct, error);
      LogError(
          "PrepareArchivesForPatching() failed to open the archive file for reading and writing, "
          "%s returned error %d / %s for file %s",
          error.method, error.code, error.MessageText(), name.c_str());
      return false;
    }
    std::uint64_t size = 0;
    if (!QueryFileSize(archive.get(), &size, &error)) {
      failure.SetFromError(kReorganize, kConstruct, error);
      LogError("PrepareArchivesForPatching() failed, %s returned error %d / %s for file %s",
               error.method, error.code, error.MessageText(), name.c_str());
      return false;
    }
    if (!ReorganizeArchive(failure, archive.get(), queue, manifest, vkzArchive, size, cache,
                           progress)) {
      LogError(
          "PrepareArchivesForPatching() failed to reorganize the archive, ReorganizeArchive() "
          "failed for file %s.",
          name.c_str());
      return false;
    }
    openArchives.push_back(std::move(archive));
  }
  return true;
}

bool ReorganizeArchive(UpdateFailure& failure, HANDLE archive, DownloadQueue& queue,
                       const Manifest& manifest, const VkzArchive& vkzArchive,
                       std::uint64_t currentFileSize, ChunkCache& cache,
                       const ProgressCallback& progress) {
  const std::string& name = vkzArchive.filename();
  RewriteState state;
  DesiredEntryMap& desiredEntries = state.desiredEntries;
  PendingEntries& pendingEntries = state.pendingEntries;

  // The wanted entries and the sizes, every entry checked before anything is written.
  std::int64_t sizeOfArchiveEntries = 0;
  std::int64_t directorySize = 0;
  desiredEntries.reserve(static_cast<std::size_t>(vkzArchive.entry_size()));
  for (int i = 0; i < vkzArchive.entry_size(); ++i) {
    const VkzArchiveEntry& entry = vkzArchive.entry(i);
    if (const std::string problem = CheckEntry(manifest, entry); !problem.empty()) {
      LogError("ReorganizeArchive() failed, invalid entry %d of %s: %s", i, name.c_str(),
               problem.c_str());
      failure.Set(kReorganize, kConstruct, "ReorganizeArchive", 0,
                  "Invalid archive entry in the manifest: " + problem + ".");
      return false;
    }
    const auto nameLength = static_cast<std::uint32_t>(entry.filename_length());
    const std::uint32_t span = EntrySpan(entry);
    DesiredEntry desired;
    desired.patchChunkUrl = PatchChunkUrl(manifest, entry.patch_chunk_index());
    desired.offsetInChunk = entry.data_offset_inside_patch_chunk();
    desired.span = span;
    desired.nameLength = nameLength;
    desiredEntries.try_emplace(entry.header_hash(), desired);
    directorySize += static_cast<std::int64_t>(
        DirectoryRecordSize(nameLength, static_cast<std::uint64_t>(sizeOfArchiveEntries)));
    sizeOfArchiveEntries += span;
  }

  // The sizes must add up to the manifest's.
  const std::int64_t expectedSize = sizeOfArchiveEntries + directorySize + kZip64FooterSize;
  if (expectedSize != vkzArchive.size()) {
    LogError(
        "ReorganizeArchive() failed with an internal error, estimated archive size %lld did not "
        "match archive size %lld provided by the manifest",
        static_cast<long long>(expectedSize), static_cast<long long>(vkzArchive.size()));
    failure.Set(kReorganize, kConstruct, "ReorganizeArchive", 0,
                "Estimated archive size did not match archive size provided by the manifest.");
    return false;
  }

  // The walk of the old file, before it grows. Entries cut off by its end are not found.
  const auto oldSize = static_cast<std::int64_t>(currentFileSize);
  const bool grows = oldSize < vkzArchive.size();
  std::vector<StaleHeader> staleHeaders;
  std::int64_t walkEnd = 0;  // where the walk stopped
  bool walkEndVisited = false;
  ForEachWzEntry(archive, currentFileSize, [&](const WzEntry& entry) {
    const auto offset = static_cast<std::int64_t>(entry.offset);
    const std::uint32_t nameLength = LoadU16(entry.header + 26);
    if (entry.span > currentFileSize - entry.offset) {
      // Cut off by the end: the zeros of a growing file would complete it.
      walkEnd = offset;
      walkEndVisited = true;
      if (grows && !entry.reservation) staleHeaders.push_back({offset, nameLength, entry.span});
      return false;
    }
    walkEnd = offset + static_cast<std::int64_t>(entry.span);
    if (entry.reservation) return true;
    ProcessWzEntry(entry.header, entry.span, entry.headerHash, offset, archive, expectedSize,
                   failure, desiredEntries, pendingEntries, sizeOfArchiveEntries,
                   state.bytesBuffered, progress);
    // Any entry reaching into the directory zone, wanted or not: a later patch may want it.
    if (offset < sizeOfArchiveEntries &&
        offset + static_cast<std::int64_t>(entry.span) > sizeOfArchiveEntries) {
      staleHeaders.push_back({offset, nameLength, entry.span});
    }
    return true;
  });
  // The lowest offset at the back.
  std::reverse(pendingEntries.begin(), pendingEntries.end());

  // A header that the end of the old file cuts off, where the walk stopped.
  if (grows && !walkEndVisited && oldSize - walkEnd >= 4) {
    std::uint8_t signature[4];
    ErrorInfo ignored;
    if (ReadFileAt(archive, static_cast<std::uint64_t>(walkEnd), signature, sizeof signature,
                   &ignored) &&
        LoadU32(signature) == kLocalHeaderSignature) {
      staleHeaders.push_back({walkEnd, 0, LocalHeaderSize(0)});
    }
  }

  // Reservations over the stale headers, before the file grows and before the zone is written.
  ErrorInfo error;
  for (const StaleHeader& stale : staleHeaders) {
    std::uint8_t reservation[kMaxLocalHeaderSize];
    MakeReservationHeader(stale.nameLength, stale.span, reservation);
    if (!WriteFileAt(archive, static_cast<std::uint64_t>(stale.offset), reservation,
                     LocalHeaderSize(stale.nameLength), &error)) {
      LogError("ReorganizeArchive() failed, %s returned error %d / %s for file %s", error.method,
               error.code, error.MessageText(), name.c_str());
      failure.SetFromError(kReorganize, kConstruct, error);
      return false;
    }
  }

  // A shorter file grows to the new size; a longer one is cut at the end.
  if (grows && !SetFileSize(archive, static_cast<std::uint64_t>(vkzArchive.size()), &error)) {
    LogError("ReorganizeArchive() failed, %s returned error %d / %s for file %s", error.method,
             error.code, error.MessageText(), name.c_str());
    failure.SetFromError(kReorganize, kConstruct, error);
    return false;
  }

  // Every entry in manifest order.
  std::int64_t writeOffset = 0;
  std::int64_t directoryOffset = sizeOfArchiveEntries;
  const std::int64_t progressBase = oldSize + expectedSize;
  for (auto& [headerHash, entry] : desiredEntries) {
    Report(progress, oldSize + writeOffset, progressBase);
    if (!ReserveSpaceForEntry(archive, queue, headerHash, entry, pendingEntries, writeOffset,
                              directoryOffset, state.bytesBuffered, &error, state.moveBuffer,
                              state.moveBufferCapacity, cache)) {
      LogError("ReorganizeArchive() failed, ReserveSpaceForEntry() returned false");
      failure.SetFromError(kReorganize, UnableToReserveSpaceForT4zEntry, error);
      state.FreeAll();
      if (state.bytesBuffered != 0) {
        LogError(
            "ReorganizeArchive() detected a memory leak after ReserveSpaceForEntry() returned "
            "false, bytes leaked: %lld",
            static_cast<long long>(state.bytesBuffered));
      }
      return false;
    }
    directoryOffset += static_cast<std::int64_t>(
        DirectoryRecordSize(entry.nameLength, static_cast<std::uint64_t>(writeOffset)));
    writeOffset += entry.span;
  }

  // Every offset where it was meant to end.
  if (writeOffset != sizeOfArchiveEntries) {
    LogError("ReorganizeArchive() internal error, writeOffset %lld != sizeOfArchiveEntries %lld",
             static_cast<long long>(writeOffset), static_cast<long long>(sizeOfArchiveEntries));
    failure.Set(kReorganize, kConstruct, "ReorganizeArchive", 0,
                "Final write entry offset did not match the estimated value.");
    return false;
  }
  if (state.bytesBuffered != 0) {
    LogError(
        "ReorganizeArchive() detected a memory leak after iterating through all desiredEntries, "
        "bytes leaked: %lld",
        static_cast<long long>(state.bytesBuffered));
  }
  if (directoryOffset != sizeOfArchiveEntries + directorySize) {
    LogError(
        "ReorganizeArchive() failed, final directory offset %lld didn't match expected directory "
        "offset %lld",
        static_cast<long long>(directoryOffset),
        static_cast<long long>(sizeOfArchiveEntries + directorySize));
    failure.Set(kReorganize, kConstruct, "ReorganizeArchive", 0,
                "Final write directory offset did not match the estimated value.");
    return false;
  }

  // The footer, then the final length, which cuts off what a longer file held beyond it.
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(static_cast<std::uint64_t>(vkzArchive.entry_size()),
                  static_cast<std::uint32_t>(directorySize),
                  static_cast<std::uint64_t>(sizeOfArchiveEntries),
                  static_cast<std::uint64_t>(directoryOffset), footer);
  if (!WriteFileAt(archive, static_cast<std::uint64_t>(directoryOffset), footer, sizeof footer,
                   &error)) {
    std::uint64_t length = 0;
    ErrorInfo ignored;
    if (!QueryFileSize(archive, &length, &ignored)) {
      length = static_cast<std::uint64_t>(std::max<std::int64_t>(oldSize, vkzArchive.size()));
    }
    LogError(
        "ReorganizeArchive() failed, final archive size %lld didn't match expected archive size "
        "%lld",
        static_cast<long long>(length), static_cast<long long>(expectedSize));
    failure.Set(kReorganize, kConstruct, "ReorganizeArchive", 0,
                "Final archive size did not match the estimated value.");
    return false;
  }

  if (!SetFileSize(archive, static_cast<std::uint64_t>(directoryOffset) + kZip64FooterSize,
                   &error)) {
    LogError("ReorganizeArchive() failed, %s returned error code %d / %s", error.method, error.code,
             error.MessageText());
    failure.SetFromError(kReorganize, kConstruct, error);
    return false;
  }
  return true;
}

void ProcessWzEntry(const std::uint8_t* header, std::uint64_t span, std::uint64_t headerHash,
                    std::int64_t offset, HANDLE archive, std::int64_t expectedSize,
                    UpdateFailure& /*failure*/, DesiredEntryMap& desiredEntries,
                    PendingEntries& pendingEntries, std::int64_t sizeOfArchiveEntries,
                    std::int64_t& bytesBuffered, const ProgressCallback& progress) {
  Report(progress, offset, expectedSize + sizeOfArchiveEntries);
  const auto it = desiredEntries.find(headerHash);
  if (it == desiredEntries.end() || it->second.span != span) return;
  DesiredEntry& entry = it->second;
  // A second copy of an entry already found stays where it is.
  if (entry.foundOffset != kNotFound) return;

  // Reaching into the directory zone: read it now, before the zone is written.
  if (offset + static_cast<std::int64_t>(span) > sizeOfArchiveEntries && offset < expectedSize) {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(span));
    if (buffer == nullptr) {
      LogError(
          "ProcessWzEntry() failed, malloc() failed to allocate %u bytes for desired entry with "
          "hash 0x%016llx",
          static_cast<std::uint32_t>(span), static_cast<unsigned long long>(headerHash));
      return;  // not found: it will be downloaded
    }
    ErrorInfo error;
    if (!ReadFileAt(archive, static_cast<std::uint64_t>(offset), buffer,
                    static_cast<std::uint32_t>(span), &error)) {
      LogError(
          "ProcessWzEntry() failed, %s returned error code %d / %s for desired entry with hash "
          "0x%016llx",
          error.method, error.code, error.MessageText(),
          static_cast<unsigned long long>(headerHash));
      std::free(buffer);
      return;
    }
    entry.buffer = buffer;
    bytesBuffered += static_cast<std::int64_t>(span);
  }

  entry.foundOffset = offset;
  entry.fields = ReadDirectoryRecordFields(header);
  std::memcpy(entry.name, header + kLocalHeaderFixedSize, entry.fields.nameLength);
  pendingEntries.push_back(&entry);
}

bool ReserveSpaceForEntry(HANDLE archive, DownloadQueue& queue, std::uint64_t headerHash,
                          DesiredEntry& entry, PendingEntries& pendingEntries,
                          std::int64_t writeOffset, std::int64_t directoryOffset,
                          std::int64_t& bytesBuffered, ErrorInfo* error, std::uint8_t*& moveBuffer,
                          std::size_t& moveBufferCapacity, ChunkCache& cache) {
  const std::int64_t w = writeOffset;
  const std::uint32_t s = entry.span;

  // Read every pending entry that starts below w + s into memory; drop the placed ones.
  while (!pendingEntries.empty() && pendingEntries.back() != &entry) {
    DesiredEntry* pending = pendingEntries.back();
    if (pending->placed) {
      pendingEntries.pop_back();
      continue;
    }
    if (w + s <= pending->foundOffset) break;
    if (pending->buffer == nullptr) {
      auto* buffer = static_cast<std::uint8_t*>(std::malloc(pending->span));
      if (buffer == nullptr) {
        error->SetMallocFailure(pending->span, errno);
        LogError("ReserveSpaceForEntry() failed, malloc() failed to allocate %u bytes",
                 pending->span);
        return false;
      }
      if (!ReadFileAt(archive, static_cast<std::uint64_t>(pending->foundOffset), buffer,
                      pending->span, error)) {
        std::free(buffer);
        LogIoFailure(*error);
        return false;
      }
      pending->buffer = buffer;
      bytesBuffered += pending->span;
    }
    pendingEntries.pop_back();
  }

  const bool atBack = !pendingEntries.empty() && pendingEntries.back() == &entry;
  // Found with nothing unread below it, or held in memory.
  if (atBack || entry.buffer != nullptr) {
    if (!UpdateDirectory(archive, entry.fields, entry.name, static_cast<std::uint64_t>(w),
                         static_cast<std::uint64_t>(directoryOffset), error)) {
      LogError("ReserveSpaceForEntry() failed, UpdateDirectory() returned false");
      return false;
    }
    if (entry.buffer != nullptr) {
      if (!WriteEntryInOrder(archive, w, entry.buffer, s, error)) {
        LogIoFailure(*error);
        return false;
      }
      FreeBuffer(entry, bytesBuffered);
    } else if (entry.foundOffset != w && !MoveEntry(archive, entry.foundOffset, w, s, moveBuffer,
                                                    moveBufferCapacity, error)) {
      return false;
    }
    if (atBack) {
      pendingEntries.pop_back();
    } else {
      entry.placed = true;  // dropped from the list when it reaches the back, if still there
    }
    return true;
  }

  // Found further on: what lies below it is placed or in memory.
  if (entry.foundOffset != kNotFound) {
    if (!MoveEntry(archive, entry.foundOffset, w, s, moveBuffer, moveBufferCapacity, error)) {
      return false;
    }
    if (!UpdateDirectoryFromLocalHeader(archive, moveBuffer, static_cast<std::uint64_t>(w),
                                        static_cast<std::uint64_t>(directoryOffset), error)) {
      LogError("ReserveSpaceForEntry() failed, UpdateDirectory returned false");
      return false;
    }
    entry.placed = true;
    return true;
  }

  // Missing: queued for download, its span reserved.
  if (queue.AddVkzArchiveEntry(*entry.patchChunkUrl, entry.offsetInChunk, s, headerHash, archive, w,
                               directoryOffset, cache)) {
    return true;
  }
  std::uint8_t reservation[kMaxLocalHeaderSize];
  MakeReservationHeader(entry.nameLength, s, reservation);
  if (!WriteFileAt(archive, static_cast<std::uint64_t>(w), reservation,
                   LocalHeaderSize(entry.nameLength), error)) {
    LogIoFailure(*error);
    return false;
  }
  const DirectoryRecordFields fields{0, static_cast<std::uint16_t>(entry.nameLength), 0, 0, 0};
  std::uint8_t zeros[kMaxEntryNameLength];
  std::memset(zeros, '0', sizeof zeros);
  if (!UpdateDirectory(archive, fields, zeros, static_cast<std::uint64_t>(w),
                       static_cast<std::uint64_t>(directoryOffset), error)) {
    LogError("ReserveSpaceForEntry() failed, UpdateDirectory returned false");
    return false;
  }
  return true;
}
