#include "tools/publish.h"

#include <zstd.h>

#include <array>
#include <cstring>

#include "patcher/wz_archive.h"
#include "shell/content_hash.h"

namespace publish {

namespace {

constexpr int kZstdLevel = 3;

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

std::vector<std::uint8_t> CompressFrame(std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  // ZSTD_compress records the content size in the frame header.
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), kZstdLevel);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

PackedEntry MakePackedEntry(std::string_view name, std::span<const std::uint8_t> content,
                            bool compress) {
  std::vector<std::uint8_t> compressed;
  std::span<const std::uint8_t> data = content;
  if (compress) {
    compressed = CompressFrame(content);
    data = compressed;
  }
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  const std::uint32_t headerSize = LocalHeaderSize(nameLength);

  PackedEntry entry;
  entry.nameLength = nameLength;
  entry.bytes.assign(headerSize + data.size(), 0);
  std::uint8_t* header = entry.bytes.data();
  StoreU32(header, kLocalHeaderSignature);
  StoreU16(header + 4, compress ? 63 : 10);
  StoreU16(header + 8, compress ? kZstdMethod : 0);
  StoreU16(header + 10, 0x6000);  // 12:00:00
  StoreU16(header + 12, 0x5A21);  // 2025-01-01
  StoreU32(header + 14, Crc32(content));
  StoreU32(header + 18, static_cast<std::uint32_t>(data.size()));
  StoreU32(header + 22, static_cast<std::uint32_t>(content.size()));
  StoreU16(header + 26, static_cast<std::uint16_t>(nameLength));
  StoreU16(header + 28, kLocalExtraFieldSize);
  std::memcpy(header + kLocalHeaderFixedSize, name.data(), nameLength);
  // An unknown extra field (id 0xCAFE) of 8 zero bytes: never the reservation's id 3.
  std::uint8_t* extra = header + kLocalHeaderFixedSize + nameLength;
  StoreU16(extra, 0xCAFE);
  StoreU16(extra + 2, 8);
  if (!data.empty()) std::memcpy(header + headerSize, data.data(), data.size());
  entry.headerHash = ankerl::unordered_dense::detail::wyhash::hash(header, headerSize);
  return entry;
}

std::vector<std::uint8_t> BuildArchive(const std::vector<PackedEntry>& entries) {
  std::vector<std::uint8_t> archive;
  std::vector<std::uint64_t> offsets;
  for (const PackedEntry& entry : entries) {
    offsets.push_back(archive.size());
    archive.insert(archive.end(), entry.bytes.begin(), entry.bytes.end());
  }
  const std::uint64_t sizeOfArchiveEntries = archive.size();
  std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* header = entries[i].bytes.data();
    const std::size_t size = MakeDirectoryRecord(ReadDirectoryRecordFields(header),
                                                 header + kLocalHeaderFixedSize, offsets[i], record);
    archive.insert(archive.end(), record, record + size);
  }
  const auto directorySize = static_cast<std::uint32_t>(archive.size() - sizeOfArchiveEntries);
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(entries.size(), directorySize, sizeOfArchiveEntries, footer);
  archive.insert(archive.end(), footer, footer + sizeof footer);
  return archive;
}

void AddArchiveToManifest(Manifest& manifest, std::string_view filename,
                          const std::vector<PackedEntry>& entries, std::int32_t chunkIndex,
                          const std::vector<std::int64_t>& chunkOffsets) {
  VkzArchive* archive = manifest.add_vkz_archive();
  archive->set_filename(std::string(filename));
  std::uint64_t entriesSize = 0;
  std::uint64_t directorySize = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackedEntry& entry = entries[i];
    VkzArchiveEntry* out = archive->add_entry();
    out->set_filename_length(static_cast<std::int32_t>(entry.nameLength));
    out->set_header_hash(entry.headerHash);
    out->set_patch_chunk_index(chunkIndex);
    out->set_data_offset_inside_patch_chunk(i < chunkOffsets.size() ? chunkOffsets[i] : 0);
    out->set_data_size_inside_patch_chunk(static_cast<std::int32_t>(entry.bytes.size()));
    directorySize += DirectoryRecordSize(entry.nameLength, entriesSize);
    entriesSize += entry.bytes.size();
  }
  archive->set_size(static_cast<std::int64_t>(entriesSize + directorySize + kZip64FooterSize));
}

std::vector<std::uint8_t> MakeFilePiece(std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> piece(4, 0);
  const std::vector<std::uint8_t> frame = CompressFrame(content);
  piece.insert(piece.end(), frame.begin(), frame.end());
  return piece;
}

}  // namespace publish
