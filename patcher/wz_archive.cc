/*
 * Turns archive structures into bytes and back at fixed offsets, holding no state between calls.
 * On the writing side a local header's fields pass through ReadDirectoryRecordFields and
 * MakeDirectoryRecord into one positioned write. On the reading side ReadWzEntry checks one header
 * and yields the span by which the walk advances, so it must reject a span that would not move
 * forward. The Make functions do not check name lengths, so their callers must.
 */
#include "patcher/wz_archive.h"

#include <cstring>

#include "shell/log.h"
#include "shell/nt_file.h"

DirectoryRecordFields ReadDirectoryRecordFields(const std::uint8_t* localHeader) {
  return DirectoryRecordFields{LoadU16(localHeader + 8), LoadU16(localHeader + 26),
                               LoadU32(localHeader + 14), LoadU32(localHeader + 18),
                               LoadU32(localHeader + 22)};
}

// The extra field is found through the stored name length, so 30 + n + 2 bytes must be readable;
// ReadWzEntry checks this first. An empty file also has CRC-32 0, which leaves the extra field id
// to tell it apart.
bool IsReservationHeader(const std::uint8_t* localHeader) {
  const std::uint32_t nameLength = LoadU16(localHeader + 26);
  return LoadU32(localHeader + 14) == 0 && LoadU16(localHeader + 28) == kLocalExtraFieldSize &&
         LoadU16(localHeader + kLocalHeaderFixedSize + nameLength) == 3;
}

void MakeReservationHeader(std::uint32_t nameLength, std::uint64_t span, std::uint8_t* header) {
  std::memset(header, 0, kLocalHeaderFixedSize);
  StoreU32(header, kLocalHeaderSignature);
  StoreU16(header + 26, static_cast<std::uint16_t>(nameLength));
  StoreU16(header + 28, kLocalExtraFieldSize);
  // The name is filled with the character '0', as the real one is not passed in; its length alone
  // fixes where the extra field starts.
  std::memset(header + kLocalHeaderFixedSize, '0', nameLength);
  std::uint8_t* extra = header + kLocalHeaderFixedSize + nameLength;
  StoreU16(extra, 3);
  StoreU16(extra + 2, 8);
  // The span counts from the start of this header: a 51-byte header before 200 bytes of room
  // stores 251.
  StoreU64(extra + 4, span);
}

void MakeZip64Footer(std::uint64_t entryCount, std::uint32_t directorySize,
                     std::uint64_t sizeOfArchiveEntries, std::uint8_t (&footer)[kZip64FooterSize]) {
  MakeZip64Footer(entryCount, directorySize, sizeOfArchiveEntries,
                  sizeOfArchiveEntries + directorySize, footer);
}

void MakeZip64Footer(std::uint64_t entryCount, std::uint32_t directorySize,
                     std::uint64_t startOfCentralDirectory, std::uint64_t endRecordOffset,
                     std::uint8_t (&footer)[kZip64FooterSize]) {
  std::memset(footer, 0, sizeof footer);
  StoreU32(footer + 0, kZip64EndSignature);
  // The record's size field leaves out its own first 12 bytes: 56 - 12 = 44.
  StoreU64(footer + 4, 44);
  StoreU16(footer + 12, 0x031E);
  StoreU16(footer + 14, 45);
  StoreU64(footer + 24, entryCount);
  StoreU64(footer + 32, entryCount);
  StoreU64(footer + 40, directorySize);
  StoreU64(footer + 48, startOfCentralDirectory);
  StoreU32(footer + 56, kZip64LocatorSignature);
  StoreU64(footer + 64, endRecordOffset);
  StoreU32(footer + 72, 1);
  StoreU32(footer + 76, kEndOfDirectorySignature);
  // The 16-bit counts saturate, so 70000 entries store 0xFFFF here while offsets 24 and 32 keep
  // the full number.
  const auto shortCount = static_cast<std::uint16_t>(entryCount > 0xFFFF ? 0xFFFF : entryCount);
  StoreU16(footer + 84, shortCount);
  StoreU16(footer + 86, shortCount);
  StoreU32(footer + 88, directorySize);
  StoreU32(footer + 92, startOfCentralDirectory > 0xFFFFFFFF
                            ? 0xFFFFFFFFu
                            : static_cast<std::uint32_t>(startOfCentralDirectory));
}

std::size_t MakeDirectoryRecord(const DirectoryRecordFields& fields, const std::uint8_t* name,
                                std::uint64_t localOffset, std::uint8_t* record) {
  // An offset of exactly 0xFFFFFFFF needs the extra field too, because that value in the 32-bit
  // field means the real offset is elsewhere.
  const bool extra = localOffset >= kZip64OffsetThreshold;
  std::memset(record, 0, kCentralHeaderFixedSize);
  StoreU32(record + 0, kCentralHeaderSignature);
  StoreU16(record + 6, fields.compressionMethod == kZstdMethod ? 20 : 0);
  StoreU16(record + 10, fields.compressionMethod);
  StoreU32(record + 16, fields.crc32);
  StoreU32(record + 20, fields.compressedSize);
  StoreU32(record + 24, fields.uncompressedSize);
  StoreU16(record + 28, fields.nameLength);
  StoreU16(record + 30, extra ? kCentralExtraFieldSize : 0);
  StoreU32(record + 42, extra ? 0xFFFFFFFFu : static_cast<std::uint32_t>(localOffset));
  std::memcpy(record + kCentralHeaderFixedSize, name, fields.nameLength);
  if (!extra) return kCentralHeaderFixedSize + fields.nameLength;
  std::uint8_t* field = record + kCentralHeaderFixedSize + fields.nameLength;
  StoreU16(field, 0x0001);
  StoreU16(field + 2, 8);
  StoreU64(field + 4, localOffset);
  return kCentralHeaderFixedSize + fields.nameLength + kCentralExtraFieldSize;
}

bool UpdateDirectory(HANDLE archive, const DirectoryRecordFields& fields, const std::uint8_t* name,
                     std::uint64_t localOffset, std::uint64_t directoryOffset, ErrorInfo* error) {
  // The three parts go out as one write, in file order.
  std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
  bool written = false;
  // The check must come before the record is built: the stack buffer has room for 46 + 124 + 12 =
  // 182 bytes and MakeDirectoryRecord copies the name unchecked.
  if (fields.nameLength > kMaxEntryNameLength) {
    error->SetNtStatus("UpdateDirectory", STATUS_INVALID_PARAMETER);
  } else {
    const std::size_t size = MakeDirectoryRecord(fields, name, localOffset, record);
    written =
        WriteFileAt(archive, directoryOffset, record, static_cast<std::uint32_t>(size), error);
  }
  if (!written) {
    LogError("UpdateDirectory() failed, %s returned error code %d / %s", error->method,
             error->code, error->MessageText());
    return false;
  }
  return true;
}

bool UpdateDirectoryFromLocalHeader(HANDLE archive, const std::uint8_t* localHeader,
                                    std::uint64_t localOffset, std::uint64_t directoryOffset,
                                    ErrorInfo* error) {
  return UpdateDirectory(archive, ReadDirectoryRecordFields(localHeader),
                         localHeader + kLocalHeaderFixedSize, localOffset, directoryOffset, error);
}

bool ReadWzEntry(HANDLE archive, std::uint64_t offset, std::uint64_t fileSize,
                 std::uint8_t (&buffer)[kMaxLocalHeaderSize], WzEntry* entry) {
  // This keeps the subtraction below from wrapping.
  if (offset >= fileSize) return false;
  const std::uint64_t left = fileSize - offset;
  const auto want = static_cast<std::uint32_t>(left < kMaxLocalHeaderSize ? left : kMaxLocalHeaderSize);
  ErrorInfo error;
  if (!ReadFileAt(archive, offset, buffer, want, &error)) return false;
  // The length is tested first, since bytes past a short read may be left from the previous entry.
  if (want < kLocalHeaderFixedSize || LoadU32(buffer) != kLocalHeaderSignature) return false;
  const std::uint32_t nameLength = LoadU16(buffer + 26);
  const std::uint32_t headerSize = LocalHeaderSize(nameLength);
  // A name above 124 bytes, or a header cut off by the end of the file.
  if (headerSize > kMaxLocalHeaderSize || headerSize > want) return false;

  entry->offset = offset;
  // This points into the caller's buffer, which the next read overwrites, so a visitor must copy
  // what it keeps.
  entry->header = buffer;
  entry->headerSize = headerSize;
  entry->reservation = IsReservationHeader(buffer);
  if (entry->reservation) {
    entry->span = LoadU64(buffer + kLocalHeaderFixedSize + nameLength + 4);
    entry->headerHash = 0;
    // A reservation must at least cover its own header, or the walk would not advance.
    return entry->span >= headerSize;
  }
  // Widening before the sum keeps a compressed size near 4 GiB from wrapping in 32 bits.
  entry->span = static_cast<std::uint64_t>(LoadU32(buffer + 18)) + headerSize;
  entry->headerHash = ankerl::unordered_dense::detail::wyhash::hash(buffer, headerSize);
  return true;
}
