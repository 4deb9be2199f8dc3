// The update service's side of the patch formats: packed archives built from plain files, and
// the publication of a game tree as patch chunks, a zstd-compressed manifest and the hashes a
// pristine installation of it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update.pb.h"

namespace publish {

// One archive entry as it is stored: its local header (30 + n + 12 bytes) and its data.
struct PackedEntry {
  std::vector<std::uint8_t> bytes;
  std::uint32_t nameLength = 0;
  std::uint64_t headerHash = 0;  // content hash of the local header
};

// The largest piece a manifest entry can name: its 32-bit size field is read unsigned.
constexpr std::uint64_t kMaxPieceSize = 0xFFFFFFFF;

std::uint32_t Crc32(std::span<const std::uint8_t> data);

// An entry of `content` named `name` (at most 124 bytes): stored (method 0) or compressed as one
// zstd frame (method 93), with the content's CRC-32 and sizes.
PackedEntry MakePackedEntry(std::string_view name, std::span<const std::uint8_t> content,
                            bool compress);

// The bytes of the archive of `entries` in this order: the entries, the central directory, the
// 98-byte footer.
std::vector<std::uint8_t> BuildArchive(const std::vector<PackedEntry>& entries);

// Appends to `manifest` a VkzArchive named `filename` for an archive of `entries` whose pieces lie
// in patch chunk `chunkIndex`, entry i at chunkOffsets[i].
void AddArchiveToManifest(Manifest& manifest, std::string_view filename,
                          const std::vector<PackedEntry>& entries, std::int32_t chunkIndex,
                          const std::vector<std::int64_t>& chunkOffsets);

// The piece of a top-level file in a patch chunk: 4 bytes not interpreted, then one zstd frame
// that records the content size.
std::vector<std::uint8_t> MakeFilePiece(std::span<const std::uint8_t> content);
// Why a file piece of `size` bytes cannot be published (no frame, or more than a manifest entry
// can state); empty when it can.
std::string FilePieceProblem(std::uint64_t size);

// An entry of a packed archive as a manifest names it.
struct ArchiveEntry {
  std::uint64_t offset = 0;  // of its local header in the archive
  std::uint32_t span = 0;    // its local header and data
  std::uint32_t nameLength = 0;
  std::uint64_t headerHash = 0;
};

// The entries of the packed archive `bytes`, checked to be exactly those entries from offset 0,
// their directory records and the footer, as the launcher rebuilds it; reads only the headers
// and what follows the entries. False with `error` (naming `source`) when it cannot be published.
bool ReadArchiveEntries(std::string_view source, std::span<const std::uint8_t> bytes,
                        std::vector<ArchiveEntry>* entries, std::string* error);

struct PublishOptions {
  std::string gameRoot;    // the folder that holds "bin" and "vantorix"
  std::string outputDir;   // receives the chunks and the manifest
  std::string baseUrl;     // the chunks' url is baseUrl + "/" + their file name
  std::uint64_t chunkSize = std::uint64_t{64} << 20;  // a chunk is closed once it reaches this
  std::string manifestName = "manifest.zst";
};

struct Publication {
  Manifest manifest;
  std::string manifestPath;            // the compressed manifest written
  std::uint64_t manifestHash = 0;      // content hash of that file
  std::uint64_t installationHash = 0;  // of a pristine installation of the tree
};

// Publishes the tree: plain files become file pieces, packed archives ("*.wz") entry pieces,
// identical pieces are stored once. Names in the manifest are the paths below the root in lower
// case with "/" separators. ".old" files are not published, and neither is the launcher's
// "bin/orvix.exe" (it updates itself); both are left out of the installation hash as the launcher
// leaves them out.
bool Publish(const PublishOptions& options, Publication* publication, std::string* error);

// The installation hash of a tree whose files carry the given names, computed on the service's
// side from the files under `gameRoot`. 0 with `error` set when the tree cannot be read or holds a
// name that cannot be published; `error` is left empty on success.
std::uint64_t InstallationHashOfTree(const std::string& gameRoot, std::string* error);

}  // namespace publish
