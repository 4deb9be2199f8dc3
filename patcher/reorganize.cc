#include "patcher/reorganize.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "patcher/manifest_file.h"
#include "shell/log.h"

// Write order. Until the placements are done, nothing is written in the directory zone, and a walk
// from offset 0 passes the entries placed so far, then the old file's stretches that no placement
// has reached, then the scratch region, where an entry in the way of a placement is parked (a
// complete entry) before its old place is written over. Wherever a placement ends inside a
// stretch, a reservation leads on to the next stretch; one from where the old walk ended leads to
// the scratch region. A placement first turns the header at its offset into a reservation up to
// where the old file's chain goes on, writes the entry's data and the reservation after it, and
// last turns the header into the entry's own. A header on the walk's way changes through steps
// after each of which the walk reads either its old span or its new one (a reservation and a
// header with a CRC-32 of 0 and another extra field id, whose span is its size field, are told
// apart by one byte), so a write cut anywhere neither sends the walk astray nor shows a header
// whose data is only partly there. The directory is written last, from its first byte on: once
// that is written, nothing past it is walked. When the file is to grow, a header cut off by the
// old end, which the zeros of the extension could complete, is replaced by a reservation first.

namespace {

constexpr std::int32_t kReorganize = ReorganizeFiles;
constexpr std::int32_t kConstruct = UnableToConstructT4zArchive;
// The shortest reservation: a header without a name.
constexpr std::int64_t kBridgeSize = LocalHeaderSize(0);
// The directory goes out in pieces of this size.
constexpr std::size_t kDirectoryChunk = 64 * 1024;
// An entry's data up to this size goes out in one write with the reservation after it.
constexpr std::uint32_t kJoinedWrite = 16 * 1024;

thread_local std::int64_t t_memoryLimitForTesting = -1;
thread_local ReorganizeFigures t_lastFigures;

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

void LogIoFailure(const ErrorInfo& error) {
  LogError("ReserveSpaceForEntry() failed, %s returned %d / %s", error.method, error.code,
           error.MessageText());
}

bool WriteReservation(HANDLE archive, std::int64_t offset, std::uint32_t nameLength,
                      std::uint64_t span, ErrorInfo* error) {
  std::uint8_t header[kMaxLocalHeaderSize];
  MakeReservationHeader(nameLength, span, header);
  if (!WriteFileAt(archive, static_cast<std::uint64_t>(offset), header,
                   LocalHeaderSize(nameLength), error)) {
    LogIoFailure(*error);
    return false;
  }
  return true;
}

// The header at one offset of the walk's chain, rewritten so that after every write the walk reads
// either the span it read before or the span it is to read.
class ChainHeader {
 public:
  ChainHeader(HANDLE archive, std::int64_t offset, ErrorInfo* error)
      : archive_(archive), offset_(offset), error_(error) {}

  // The bytes there now in a file of `fileSize` bytes; zeros past its end.
  bool Load(std::int64_t fileSize) {
    std::memset(bytes_, 0, sizeof bytes_);
    present_ = fileSize <= offset_ ? 0
                                   : static_cast<std::uint32_t>(std::min<std::int64_t>(
                                         fileSize - offset_, sizeof bytes_));
    if (present_ > 0 &&
        !ReadFileAt(archive_, static_cast<std::uint64_t>(offset_), bytes_, present_, error_)) {
      LogIoFailure(*error_);
      return false;
    }
    return true;
  }

  // Into a reservation of `nameLength` and `span`; with `tidy` false, fields that the walk does
  // not read may keep other values, as the header is to become an entry's next.
  bool ToReservation(std::uint32_t nameLength, std::uint64_t span, bool tidy = true) {
    std::uint8_t target[kMaxLocalHeaderSize];
    MakeReservationHeader(nameLength, span, target);
    const std::uint32_t headerSize = LocalHeaderSize(nameLength);
    if (LoadU32(bytes_) != kLocalHeaderSignature || NameLength() > kMaxEntryNameLength) {
      // Nothing is walked past here: the fields, the name length, the signature last.
      return Put(28, target + 28, headerSize - 28) && Put(4, target + 4, 24) &&
             Put(0, target, 4);
    }
    if (!IsReservationHeader(bytes_)) {
      // A reservation of the same span: its span field, the extra field's length and id, then the
      // CRC-32 cleared.
      const std::uint32_t n = NameLength();
      const std::uint64_t span0 = std::uint64_t{LoadU32(bytes_ + 18)} + LocalHeaderSize(n);
      std::uint8_t field[12];
      StoreU16(field, 3);
      StoreU16(field + 2, 8);
      StoreU64(field + 4, span0);
      std::uint8_t length[2];
      StoreU16(length, kLocalExtraFieldSize);
      static constexpr std::uint8_t kZeros[4] = {};
      if (!Put(34 + n, field + 4, 8) || !Put(28, length, 2) || !Put(30 + n, field, 4) ||
          !Put(14, kZeros, 4)) {
        return false;
      }
    }
    // Renamed while its span still covers the new header, else respanned first.
    if (NameLength() != nameLength) {
      const bool renamed = ReservedSpan() >= headerSize
                               ? Rename(nameLength) && Respan(span)
                               : Respan(span) && Rename(nameLength);
      if (!renamed) return false;
    }
    return Respan(span) && (!tidy || Put(0, target, headerSize));
  }

  // Hides `span` bytes for an entry of `nameLength` whose own span is `entrySpan`: from a
  // reservation of that name length, its size field then one write from the id byte on turn it
  // into a header of CRC-32 0 and id 0 whose size gives `span`, the span field already
  // `entrySpan` for ToEntry; from anything else, a reservation of `span`.
  bool Hide(std::uint32_t nameLength, std::uint64_t span, std::uint32_t entrySpan) {
    const std::uint32_t headerSize = LocalHeaderSize(nameLength);
    if (LoadU32(bytes_) != kLocalHeaderSignature || NameLength() != nameLength ||
        !IsReservationHeader(bytes_) || span - headerSize > UINT32_MAX) {
      return ToReservation(nameLength, span, false);
    }
    if (ReservedSpan() == span) return true;
    std::uint8_t size[4];
    StoreU32(size, static_cast<std::uint32_t>(span - headerSize));
    std::uint8_t field[12];
    StoreU16(field, 0);
    StoreU16(field + 2, 8);
    StoreU64(field + 4, entrySpan);
    return Put(18, size, 4) && Put(kLocalHeaderFixedSize + nameLength, field, sizeof field);
  }

  // Into the entry's real header, from a reservation of the same name length or from what Hide
  // left: back to a reservation of the entry's span by the id byte, then the fields the walk reads
  // only in a real header, then from the CRC-32 on, whose first byte not 0 or the extra field's id
  // makes it one.
  bool ToEntry(const std::uint8_t* header) {
    const std::uint32_t n = LoadU16(header + 26);
    return (LoadU16(bytes_ + kLocalHeaderFixedSize + n) != 0 ||
            PutByte(kLocalHeaderFixedSize + n, 3)) &&
           Put(18, header + 18, 12 + n) && Put(4, header + 4, LocalHeaderSize(n) - 4);
  }

 private:
  std::uint32_t NameLength() const { return LoadU16(bytes_ + 26); }
  std::uint64_t ReservedSpan() const { return LoadU64(bytes_ + 34 + NameLength()); }

  // A reservation's span, through a header that the id byte makes a real one of the new span.
  bool Respan(std::uint64_t span) {
    const std::uint32_t n = NameLength();
    if (ReservedSpan() == span) return true;
    std::uint8_t field[8];
    StoreU64(field, span);
    const std::uint64_t headerSize = LocalHeaderSize(n);
    if (span < headerSize || span - headerSize > UINT32_MAX) return Put(34 + n, field, 8);
    std::uint8_t size[4];
    StoreU32(size, static_cast<std::uint32_t>(span - headerSize));
    return Put(18, size, 4) && PutByte(30 + n, 0) && Put(34 + n, field, 8) &&
           PutByte(30 + n, 3);
  }

  // A reservation's name length, its span kept: the new extra field first, clear of the old one,
  // then the one byte of the length.
  bool Rename(std::uint32_t nameLength) {
    const std::uint32_t n = NameLength();
    const std::uint64_t span = ReservedSpan();
    auto apart = [](std::uint32_t a, std::uint32_t b) {
      return (a > b ? a - b : b - a) >= kLocalExtraFieldSize;
    };
    if (!apart(n, nameLength)) {
      for (const std::uint32_t between : {0u, 24u, 48u, 72u, 96u, 120u}) {
        if (apart(n, between) && apart(nameLength, between) && span >= LocalHeaderSize(between)) {
          return Rename(between) && Rename(nameLength);
        }
      }
      std::uint8_t target[kMaxLocalHeaderSize];
      MakeReservationHeader(nameLength, span, target);
      return Put(0, target, LocalHeaderSize(nameLength));
    }
    std::uint8_t field[12];
    StoreU16(field, 3);
    StoreU16(field + 2, 8);
    StoreU64(field + 4, span);
    return Put(kLocalHeaderFixedSize + nameLength, field, sizeof field) &&
           PutByte(26, static_cast<std::uint8_t>(nameLength));
  }

  bool PutByte(std::uint32_t at, std::uint8_t value) { return Put(at, &value, 1); }

  // Writes the bytes of [at, at + length) that differ, and those past the end of the file.
  bool Put(std::uint32_t at, const std::uint8_t* source, std::uint32_t length) {
    std::uint32_t first = 0;
    while (first < length && at + first < present_ && bytes_[at + first] == source[first]) ++first;
    std::uint32_t end = length;
    if (at + length <= present_) {
      while (end > first && bytes_[at + end - 1] == source[end - 1]) --end;
    }
    if (first == end) return true;
    if (!WriteFileAt(archive_, static_cast<std::uint64_t>(offset_) + at + first, source + first,
                     end - first, error_)) {
      LogIoFailure(*error_);
      return false;
    }
    std::memcpy(bytes_ + at + first, source + first, end - first);
    present_ = std::max(present_, at + end);
    return true;
  }

  HANDLE archive_;
  std::int64_t offset_;
  ErrorInfo* error_;
  std::uint32_t present_ = 0;  // bytes of the file from the offset on, up to the header's room
  std::uint8_t bytes_[kMaxLocalHeaderSize];
};

// The bytes after the header of an entry.
bool WriteData(HANDLE archive, std::int64_t offset, const std::uint8_t* bytes, std::uint32_t span,
               ErrorInfo* error) {
  const std::uint32_t headerSize = LocalHeaderSize(LoadU16(bytes + 26));
  if (span > headerSize && !WriteFileAt(archive, static_cast<std::uint64_t>(offset) + headerSize,
                                        bytes + headerSize, span - headerSize, error)) {
    LogIoFailure(*error);
    return false;
  }
  return true;
}

// Writes `span` bytes of an entry at `offset` of a file of `fileSize` bytes. Over bytes of the
// file: a reservation of its span, the bytes after the header, the real header. Past its end,
// where nothing follows: the bytes after the header, then the header.
bool WriteEntryInOrder(HANDLE archive, std::int64_t offset, std::int64_t fileSize,
                       const std::uint8_t* bytes, std::uint32_t span, ErrorInfo* error) {
  if (offset >= fileSize) {
    if (!WriteData(archive, offset, bytes, span, error)) return false;
    if (!WriteFileAt(archive, static_cast<std::uint64_t>(offset), bytes,
                     LocalHeaderSize(LoadU16(bytes + 26)), error)) {
      LogIoFailure(*error);
      return false;
    }
    return true;
  }
  ChainHeader header(archive, offset, error);
  return header.Load(fileSize) && header.ToReservation(LoadU16(bytes + 26), span, false) &&
         WriteData(archive, offset, bytes, span, error) && header.ToEntry(bytes);
}

void FreeBuffer(DesiredEntry& entry, std::int64_t& bytesBuffered) {
  if (entry.buffer == nullptr) return;
  std::free(entry.buffer);
  entry.buffer = nullptr;
  bytesBuffered -= entry.span;
}

void NotePeak(RewriteLayout& layout, std::int64_t bytesBuffered, std::size_t moveBufferCapacity) {
  layout.peakBytesBuffered = std::max(layout.peakBytesBuffered, bytesBuffered);
  layout.peakMemory = std::max(layout.peakMemory,
                               bytesBuffered + static_cast<std::int64_t>(moveBufferCapacity));
}

// Writes a complete copy of an entry at the end of the scratch region. The first copy first links
// the region to where the walk ended, unless a placement has reached there and leads on itself.
bool WriteToScratch(HANDLE archive, DesiredEntry& entry, const std::uint8_t* bytes,
                    RewriteLayout& layout, ErrorInfo* error) {
  if (!layout.scratchLinked) {
    if (layout.walkEndStretch != SIZE_MAX && layout.nextStretch <= layout.walkEndStretch) {
      const std::int64_t walkEnd = layout.stretches[layout.walkEndStretch].offset;
      ChainHeader link(archive, walkEnd, error);
      if (!link.Load(layout.fileSize) ||
          !link.ToReservation(0, static_cast<std::uint64_t>(layout.scratchStart - walkEnd))) {
        return false;
      }
    }
    layout.scratchLinked = true;
  }
  if (!WriteEntryInOrder(archive, layout.scratchEnd, layout.fileSize, bytes, entry.span, error)) {
    return false;
  }
  entry.parkedOffset = layout.scratchEnd;
  layout.scratchEnd += entry.span;
  layout.fileSize = std::max(layout.fileSize, layout.scratchEnd);
  layout.bytesParked += entry.span;
  return true;
}

// Reads `span` bytes at `from` into the move buffer. When it must grow beyond what the memory
// limit leaves, held entries go to the scratch region first.
bool ReadIntoMoveBuffer(HANDLE archive, std::int64_t from, std::uint32_t span,
                        RewriteLayout& layout, std::int64_t& bytesBuffered,
                        std::uint8_t*& moveBuffer, std::size_t& moveBufferCapacity,
                        ErrorInfo* error) {
  if (moveBufferCapacity < span) {
    while (!layout.held.empty() && bytesBuffered + span > layout.memoryLimit) {
      DesiredEntry* entry = layout.held.back();
      layout.held.pop_back();
      if (entry->buffer == nullptr) continue;
      if (!WriteToScratch(archive, *entry, entry->buffer, layout, error)) return false;
      FreeBuffer(*entry, bytesBuffered);
    }
    std::free(moveBuffer);
    moveBuffer = static_cast<std::uint8_t*>(std::malloc(span));
    if (moveBuffer == nullptr) {
      moveBufferCapacity = 0;
      error->SetMallocFailure(span, errno);
      return false;
    }
    moveBufferCapacity = span;
    NotePeak(layout, bytesBuffered, moveBufferCapacity);
  }
  if (!ReadFileAt(archive, static_cast<std::uint64_t>(from), moveBuffer, span, error)) {
    LogIoFailure(*error);
    return false;
  }
  return true;
}

// Saves the bytes of a found entry whose place in the old file is about to be written over: in
// memory within the limit, else in the scratch region.
bool Displace(HANDLE archive, DesiredEntry& entry, RewriteLayout& layout,
              std::int64_t& bytesBuffered, std::uint8_t*& moveBuffer,
              std::size_t& moveBufferCapacity, ErrorInfo* error) {
  if (bytesBuffered + entry.span + static_cast<std::int64_t>(moveBufferCapacity) >
      layout.memoryLimit) {
    return ReadIntoMoveBuffer(archive, entry.foundOffset, entry.span, layout, bytesBuffered,
                              moveBuffer, moveBufferCapacity, error) &&
           WriteToScratch(archive, entry, moveBuffer, layout, error);
  }
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(entry.span));
  if (buffer == nullptr) {
    error->SetMallocFailure(entry.span, errno);
    LogError("ReserveSpaceForEntry() failed, malloc() failed to allocate %u bytes", entry.span);
    return false;
  }
  if (!ReadFileAt(archive, static_cast<std::uint64_t>(entry.foundOffset), buffer, entry.span,
                  error)) {
    std::free(buffer);
    LogIoFailure(*error);
    return false;
  }
  entry.buffer = buffer;
  bytesBuffered += entry.span;
  layout.held.push_back(&entry);
  NotePeak(layout, bytesBuffered, moveBufferCapacity);
  return true;
}

// Makes way for a placement of `placing` that ends at `end`: the pending entries of every stretch
// it reaches are held or parked. `resume` receives where the old file's chain goes on: `end`
// itself, or a stretch with room before it for the reservation of the next entry's name length.
bool ClearTheWay(HANDLE archive, const DesiredEntry& placing, RewriteLayout& layout,
                 std::int64_t end, std::int64_t& bytesBuffered, std::uint8_t*& moveBuffer,
                 std::size_t& moveBufferCapacity, ErrorInfo* error, std::int64_t& resume) {
  const std::size_t last = layout.stretches.size() - 1;
  const std::int64_t gap = LocalHeaderSize(layout.nextNameLength);
  for (std::size_t& i = layout.nextStretch;; ++i) {
    const std::int64_t boundary = layout.stretches[i].offset;
    if (i == last || boundary == end || boundary - end >= gap) {
      resume = boundary;
      return true;
    }
    DesiredEntry* pending = layout.stretches[i].entry;
    if (pending != nullptr && pending != &placing && !pending->placed &&
        pending->buffer == nullptr && pending->parkedOffset == kNotFound &&
        !Displace(archive, *pending, layout, bytesBuffered, moveBuffer, moveBufferCapacity,
                  error)) {
      return false;
    }
  }
}

// A stretch whose header lies at or past `from` and whose bytes reach past `offset`, where a
// placement is about to write over them, loses its signature first, so that no walk takes its
// damaged data (a header left half-written where its span cannot be kept, past 4 GiB, could send
// one there).
bool InvalidateHeaderAcross(HANDLE archive, const RewriteLayout& layout, std::int64_t offset,
                            std::int64_t from, ErrorInfo* error) {
  const auto& stretches = layout.stretches;
  const auto next = std::upper_bound(
      stretches.begin(), stretches.end(), offset,
      [](std::int64_t value, const OldStretch& stretch) { return value < stretch.offset; });
  if (next == stretches.begin() || next == stretches.end()) return true;
  const std::int64_t start = std::prev(next)->offset;
  if (start < from || start == offset) return true;
  static constexpr std::uint8_t kZeros[4] = {};
  if (!WriteFileAt(archive, static_cast<std::uint64_t>(start), kZeros, sizeof kZeros, error)) {
    LogIoFailure(*error);
    return false;
  }
  return true;
}

// Owns what one rewrite holds in memory.
struct RewriteState {
  DesiredEntryMap desiredEntries;
  PendingEntries pendingEntries;
  RewriteLayout layout;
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

// Writes the directory records of all entries from `directoryOffset` on, in pieces.
bool WriteDirectory(HANDLE archive, const DesiredEntryMap& desiredEntries,
                    std::int64_t directoryOffset, ErrorInfo* error) {
  std::vector<std::uint8_t> chunk(kDirectoryChunk);
  std::size_t used = 0;
  std::uint64_t writeOffset = 0;
  auto offset = static_cast<std::uint64_t>(directoryOffset);
  std::uint8_t zeros[kMaxEntryNameLength];
  std::memset(zeros, '0', sizeof zeros);
  for (const auto& [hash, entry] : desiredEntries) {
    constexpr std::size_t kLargestRecord =
        kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize;
    if (chunk.size() - used < kLargestRecord) {
      if (!WriteFileAt(archive, offset, chunk.data(), static_cast<std::uint32_t>(used), error)) {
        return false;
      }
      offset += used;
      used = 0;
    }
    if (entry.foundOffset != kNotFound) {
      used += MakeDirectoryRecord(entry.fields, entry.name, writeOffset, chunk.data() + used);
    } else {
      const DirectoryRecordFields fields{0, static_cast<std::uint16_t>(entry.nameLength), 0, 0, 0};
      used += MakeDirectoryRecord(fields, zeros, writeOffset, chunk.data() + used);
    }
    writeOffset += entry.span;
  }
  return used == 0 ||
         WriteFileAt(archive, offset, chunk.data(), static_cast<std::uint32_t>(used), error);
}

}  // namespace

ReorganizeFigures LastReorganizeFigures() { return t_lastFigures; }

void SetMemoryLimitForTesting(std::int64_t bytes) { t_memoryLimitForTesting = bytes; }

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
  t_lastFigures = {};
  RewriteState state;
  DesiredEntryMap& desiredEntries = state.desiredEntries;
  PendingEntries& pendingEntries = state.pendingEntries;
  RewriteLayout& layout = state.layout;

  // The wanted entries and the sizes, every entry checked before anything is written.
  std::int64_t sizeOfArchiveEntries = 0;
  std::int64_t directorySize = 0;
  std::int64_t largestSpan = 0;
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
    largestSpan = std::max<std::int64_t>(largestSpan, span);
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
  std::vector<OldStretch>& stretches = layout.stretches;
  bool cutHeader = false;  // a header cut off by the end of the file where the walk stopped
  std::uint32_t cutNameLength = 0;
  std::uint64_t cutSpan = LocalHeaderSize(0);
  std::int64_t walkEnd = 0;  // where the walk stopped
  bool walkEndVisited = false;
  ForEachWzEntry(archive, currentFileSize, [&](const WzEntry& entry) {
    const auto offset = static_cast<std::int64_t>(entry.offset);
    if (entry.span > currentFileSize - entry.offset) {
      // Cut off by the end: the zeros of a growing file would complete it.
      walkEnd = offset;
      walkEndVisited = true;
      if (!entry.reservation) {
        cutHeader = true;
        cutNameLength = LoadU16(entry.header + 26);
        cutSpan = entry.span;
      }
      return false;
    }
    walkEnd = offset + static_cast<std::int64_t>(entry.span);
    stretches.push_back({offset, nullptr});
    if (entry.reservation) return true;
    const std::size_t found = pendingEntries.size();
    ProcessWzEntry(entry.header, entry.span, entry.headerHash, offset, archive, expectedSize,
                   failure, desiredEntries, pendingEntries, sizeOfArchiveEntries,
                   state.bytesBuffered, progress);
    if (pendingEntries.size() > found) stretches.back().entry = pendingEntries.back();
    return true;
  });
  if (!walkEndVisited && oldSize - walkEnd >= 4) {
    std::uint8_t signature[4];
    ErrorInfo ignored;
    cutHeader = ReadFileAt(archive, static_cast<std::uint64_t>(walkEnd), signature,
                           sizeof signature, &ignored) &&
                LoadU32(signature) == kLocalHeaderSignature;
  }

  // The scratch region starts where the walk ended, or past the entries' zone with room for the
  // reservation that leads there.
  layout.scratchStart = walkEnd >= sizeOfArchiveEntries + kBridgeSize
                            ? walkEnd
                            : std::max(walkEnd, sizeOfArchiveEntries) + kBridgeSize;
  layout.scratchEnd = layout.scratchStart;
  if (walkEnd < layout.scratchStart) {
    layout.walkEndStretch = stretches.size();
    stretches.push_back({walkEnd, nullptr});
  }
  stretches.push_back({layout.scratchStart, nullptr});
  layout.fileSize = grows ? vkzArchive.size() : oldSize;
  layout.memoryLimit = t_memoryLimitForTesting >= 0 ? t_memoryLimitForTesting : 2 * largestSpan;

  // A header cut off by the old end gets a reservation before the file grows.
  ErrorInfo error;
  if (grows && cutHeader && !WriteReservation(archive, walkEnd, cutNameLength, cutSpan, &error)) {
    LogError("ReorganizeArchive() failed, %s returned error %d / %s for file %s", error.method,
             error.code, error.MessageText(), name.c_str());
    failure.SetFromError(kReorganize, kConstruct, error);
    return false;
  }

  // A shorter file grows to the new size; a longer one is cut at the end.
  if (grows && !SetFileSize(archive, static_cast<std::uint64_t>(vkzArchive.size()), &error)) {
    LogError("ReorganizeArchive() failed, %s returned error %d / %s for file %s", error.method,
             error.code, error.MessageText(), name.c_str());
    failure.SetFromError(kReorganize, kConstruct, error);
    return false;
  }

  // Every entry in manifest order.
  auto recordFigures = [&] {
    t_lastFigures.peakBytesBuffered = layout.peakBytesBuffered;
    t_lastFigures.peakMemory = layout.peakMemory;
    t_lastFigures.memoryLimit = layout.memoryLimit;
    t_lastFigures.bytesParked = layout.bytesParked;
    t_lastFigures.scratchStart = layout.scratchStart;
    t_lastFigures.largestFileSize =
        std::max({oldSize, vkzArchive.size(),
                  layout.bytesParked > 0 ? layout.scratchEnd : std::int64_t{0}});
  };
  std::int64_t writeOffset = 0;
  std::int64_t directoryOffset = sizeOfArchiveEntries;
  const std::int64_t progressBase = oldSize + expectedSize;
  const auto& ordered = desiredEntries.values();
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const std::uint64_t headerHash = ordered[i].first;
    DesiredEntry& entry = desiredEntries.find(headerHash)->second;
    layout.nextNameLength = i + 1 < ordered.size() ? ordered[i + 1].second.nameLength : 0;
    Report(progress, oldSize + writeOffset, progressBase);
    if (!ReserveSpaceForEntry(archive, queue, headerHash, entry, layout, writeOffset,
                              directoryOffset, state.bytesBuffered, &error, state.moveBuffer,
                              state.moveBufferCapacity, cache)) {
      recordFigures();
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
  recordFigures();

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

  // The scratch region is no longer needed.
  if (layout.scratchLinked &&
      !SetFileSize(archive, static_cast<std::uint64_t>(expectedSize), &error)) {
    LogError("ReorganizeArchive() failed, %s returned error code %d / %s", error.method, error.code,
             error.MessageText());
    failure.SetFromError(kReorganize, kConstruct, error);
    return false;
  }

  // The directory, from its first byte on: from then on no walk goes past the entries.
  if (!WriteDirectory(archive, desiredEntries, sizeOfArchiveEntries, &error)) {
    LogError("ReorganizeArchive() failed to write the directory, %s returned error %d / %s for "
             "file %s",
             error.method, error.code, error.MessageText(), name.c_str());
    failure.SetFromError(kReorganize, UnableToReserveSpaceForT4zEntry, error);
    return false;
  }

  // The footer, then the final length, which cuts off what a longer file held beyond it and the
  // scratch region.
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
                    std::int64_t offset, HANDLE /*archive*/, std::int64_t expectedSize,
                    UpdateFailure& /*failure*/, DesiredEntryMap& desiredEntries,
                    PendingEntries& pendingEntries, std::int64_t sizeOfArchiveEntries,
                    std::int64_t& /*bytesBuffered*/, const ProgressCallback& progress) {
  Report(progress, offset, expectedSize + sizeOfArchiveEntries);
  const auto it = desiredEntries.find(headerHash);
  if (it == desiredEntries.end() || it->second.span != span) return;
  DesiredEntry& entry = it->second;
  // A second copy of an entry already found stays where it is.
  if (entry.foundOffset != kNotFound) return;
  entry.foundOffset = offset;
  entry.fields = ReadDirectoryRecordFields(header);
  std::memcpy(entry.name, header + kLocalHeaderFixedSize, entry.fields.nameLength);
  pendingEntries.push_back(&entry);
}

bool ReserveSpaceForEntry(HANDLE archive, DownloadQueue& queue, std::uint64_t headerHash,
                          DesiredEntry& entry, RewriteLayout& layout, std::int64_t writeOffset,
                          std::int64_t directoryOffset, std::int64_t& bytesBuffered,
                          ErrorInfo* error, std::uint8_t*& moveBuffer,
                          std::size_t& moveBufferCapacity, ChunkCache& cache) {
  const std::int64_t w = writeOffset;
  const std::uint32_t s = entry.span;
  std::int64_t resume = 0;
  if (!ClearTheWay(archive, entry, layout, w + s, bytesBuffered, moveBuffer, moveBufferCapacity,
                   error, resume)) {
    return false;
  }
  entry.placed = true;

  // Its bytes: in memory, parked, in the old file, or still where they belong.
  const std::uint8_t* bytes = entry.buffer;
  if (bytes == nullptr && entry.parkedOffset != kNotFound) {
    if (!ReadIntoMoveBuffer(archive, entry.parkedOffset, s, layout, bytesBuffered, moveBuffer,
                            moveBufferCapacity, error)) {
      return false;
    }
    bytes = moveBuffer;
  } else if (bytes == nullptr && entry.foundOffset != kNotFound) {
    if (entry.foundOffset == w) return true;
    if (!ReadIntoMoveBuffer(archive, entry.foundOffset, s, layout, bytesBuffered, moveBuffer,
                            moveBufferCapacity, error)) {
      return false;
    }
    bytes = moveBuffer;
  }

  // Where the old file goes on past the entry, all up to there is hidden first; the reservation
  // that leads on from the entry's end goes out after its data, the entry's header last.
  const std::uint32_t nameLength = bytes != nullptr ? LoadU16(bytes + 26) : entry.nameLength;
  ChainHeader header(archive, w, error);
  const auto hidden = static_cast<std::uint64_t>(resume - w);
  if (!header.Load(layout.fileSize) ||
      !(bytes != nullptr ? header.Hide(nameLength, hidden, s)
                         : header.ToReservation(nameLength, hidden))) {
    return false;
  }
  if (resume > w + s &&
      !InvalidateHeaderAcross(archive, layout,
                              bytes != nullptr ? w + LocalHeaderSize(nameLength) : w + s,
                              w + LocalHeaderSize(nameLength), error)) {
    return false;
  }
  if (bytes != nullptr) {
    const std::uint32_t headerSize = LocalHeaderSize(nameLength);
    const std::uint32_t nextHeaderSize = LocalHeaderSize(layout.nextNameLength);
    if (resume > w + s && s - headerSize + nextHeaderSize <= kJoinedWrite) {
      // A small entry's data and the reservation after it in one write.
      layout.joined.resize(s - headerSize + nextHeaderSize);
      std::memcpy(layout.joined.data(), bytes + headerSize, s - headerSize);
      MakeReservationHeader(layout.nextNameLength, static_cast<std::uint64_t>(resume - w - s),
                            layout.joined.data() + s - headerSize);
      if (!WriteFileAt(archive, static_cast<std::uint64_t>(w) + headerSize, layout.joined.data(),
                       static_cast<std::uint32_t>(layout.joined.size()), error)) {
        LogIoFailure(*error);
        return false;
      }
    } else if (!WriteData(archive, w, bytes, s, error) ||
               (resume > w + s &&
                !WriteReservation(archive, w + s, layout.nextNameLength,
                                  static_cast<std::uint64_t>(resume - w - s), error))) {
      return false;
    }
    if (!header.ToEntry(bytes)) return false;
    FreeBuffer(entry, bytesBuffered);
    return true;
  }
  if (resume > w + s &&
      !WriteReservation(archive, w + s, layout.nextNameLength,
                        static_cast<std::uint64_t>(resume - w - s), error)) {
    return false;
  }

  // Missing: queued for download, its span reserved.
  if (queue.AddVkzArchiveEntry(*entry.patchChunkUrl, entry.offsetInChunk, s, headerHash, archive, w,
                               directoryOffset, cache)) {
    // Written from the cache: its record comes from the header written.
    std::uint8_t written[kMaxLocalHeaderSize];
    if (!ReadFileAt(archive, static_cast<std::uint64_t>(w), written,
                    LocalHeaderSize(entry.nameLength), error)) {
      LogIoFailure(*error);
      return false;
    }
    entry.foundOffset = w;
    entry.fields = ReadDirectoryRecordFields(written);
    std::memcpy(entry.name, written + kLocalHeaderFixedSize, entry.nameLength);
    return true;
  }
  return header.ToReservation(entry.nameLength, s);
}
