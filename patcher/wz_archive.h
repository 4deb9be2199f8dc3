// The packed archive ("*.wz"): a ZIP64 file of a fixed shape. Its entries lie one after the other
// in manifest order, each a local header of 30 + n + 12 bytes (n <= 124) followed by its data;
// then one central-directory record per entry; then the 98-byte footer. An entry still to be
// downloaded is held by a reservation header that records the entry's span.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"
#include "shell/content_hash.h"
#include "shell/error_info.h"

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndOfDirectorySignature = 0x06054b50;

constexpr std::uint32_t kLocalHeaderFixedSize = 30;
constexpr std::uint32_t kLocalExtraFieldSize = 12;
constexpr std::uint32_t kMaxEntryNameLength = 124;
// The longest local header: 30 + 124 + 12.
constexpr std::uint32_t kMaxLocalHeaderSize =
    kLocalHeaderFixedSize + kMaxEntryNameLength + kLocalExtraFieldSize;
constexpr std::uint32_t kCentralHeaderFixedSize = 46;
constexpr std::uint32_t kCentralExtraFieldSize = 12;
constexpr std::uint32_t kZip64FooterSize = 98;
constexpr std::uint16_t kZstdMethod = 93;
// Local header offsets from this value on go into the directory record's extra field.
constexpr std::uint64_t kZip64OffsetThreshold = 0xFFFFFFFF;

// The length of the local header of an entry whose name has `nameLength` bytes.
constexpr std::uint32_t LocalHeaderSize(std::uint32_t nameLength) {
  return kLocalHeaderFixedSize + nameLength + kLocalExtraFieldSize;
}
// The length of the directory record of an entry whose local header starts at `offset`.
constexpr std::uint64_t DirectoryRecordSize(std::uint32_t nameLength, std::uint64_t offset) {
  return kCentralHeaderFixedSize + nameLength +
         (offset >= kZip64OffsetThreshold ? kCentralExtraFieldSize : 0);
}

// The fields of a local header that its directory record repeats.
struct DirectoryRecordFields {
  std::uint16_t compressionMethod;
  std::uint16_t nameLength;
  std::uint32_t crc32;
  std::uint32_t compressedSize;
  std::uint32_t uncompressedSize;
};

// Little-endian field access.
inline std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadU64(const std::uint8_t* p) {
  return LoadU32(p) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads the fields at local header offsets 8, 26, 14, 18 and 22.
DirectoryRecordFields ReadDirectoryRecordFields(const std::uint8_t* localHeader);

// A header (at least its 30 fixed bytes and its extra field) is a reservation when its CRC-32 is
// 0, its extra field length 12 and its extra field id 3.
bool IsReservationHeader(const std::uint8_t* localHeader);

// The reservation header of an entry with a name of `nameLength` bytes (<= 124) and `span`:
// fills the first LocalHeaderSize(nameLength) bytes of `header`.
void MakeReservationHeader(std::uint32_t nameLength, std::uint64_t span, std::uint8_t* header);

// The 98-byte footer of an archive with `entryCount` entries whose directory of `directorySize`
// bytes starts at `sizeOfArchiveEntries`.
void MakeZip64Footer(std::uint64_t entryCount, std::uint32_t directorySize,
                     std::uint64_t sizeOfArchiveEntries, std::uint8_t (&footer)[kZip64FooterSize]);
// The same offsets, as the patch writes them: the end record at `endRecordOffset`.
void MakeZip64Footer(std::uint64_t entryCount, std::uint32_t directorySize,
                     std::uint64_t startOfCentralDirectory, std::uint64_t endRecordOffset,
                     std::uint8_t (&footer)[kZip64FooterSize]);

// Fills one directory record (46 bytes, the name, the 12-byte extra field when `localOffset` is
// 0xFFFFFFFF or more) into `record`, which has room for DirectoryRecordSize bytes. Returns its
// length.
std::size_t MakeDirectoryRecord(const DirectoryRecordFields& fields, const std::uint8_t* name,
                                std::uint64_t localOffset, std::uint8_t* record);

// Writes one directory record at `directoryOffset`; logs and returns false when a write fails.
bool UpdateDirectory(HANDLE archive, const DirectoryRecordFields& fields, const std::uint8_t* name,
                     std::uint64_t localOffset, std::uint64_t directoryOffset, ErrorInfo* error);
// The same, with the fields and the name (at offset 30) of the local header in memory.
bool UpdateDirectoryFromLocalHeader(HANDLE archive, const std::uint8_t* localHeader,
                                    std::uint64_t localOffset, std::uint64_t directoryOffset,
                                    ErrorInfo* error);

// One entry met by the walk. `header` holds the `headerSize` bytes of its local header.
struct WzEntry {
  std::uint64_t offset;
  std::uint64_t span;
  const std::uint8_t* header;
  std::uint32_t headerSize;
  bool reservation;
  std::uint64_t headerHash;  // 0 for a reservation
};

// Reads the header at `offset` of a file of `fileSize` bytes into `buffer` (room for 166 bytes).
// Returns false when the walk ends there: a failed read, another signature, a name above 124 bytes
// or a header cut off by the end of the file.
bool ReadWzEntry(HANDLE archive, std::uint64_t offset, std::uint64_t fileSize,
                 std::uint8_t (&buffer)[kMaxLocalHeaderSize], WzEntry* entry);

// Walks the entries of an archive of `fileSize` bytes from offset 0, calling visit(const WzEntry&)
// for every entry, reservations included, until the walk ends or visit returns false.
template <class Visitor>
void ForEachWzEntry(HANDLE archive, std::uint64_t fileSize, Visitor&& visit) {
  if (fileSize <= kLocalHeaderFixedSize) return;
  std::uint8_t buffer[kMaxLocalHeaderSize];
  std::uint64_t offset = 0;
  for (;;) {
    WzEntry entry;
    if (!ReadWzEntry(archive, offset, fileSize, buffer, &entry)) return;
    if (!visit(static_cast<const WzEntry&>(entry))) return;
    // A span that wraps or reaches the end leaves nothing more to walk.
    if (entry.span > fileSize - offset || fileSize - offset - entry.span <= kLocalHeaderFixedSize) {
      return;
    }
    offset += entry.span;
  }
}
