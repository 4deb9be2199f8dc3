// The build variant's manifest as a file: its place in the cache folder, the check of a cached
// copy against the published hash, and the decompression and parsing of the zstd frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/reconcile.h"
#include "patcher/update_failure.h"
#include "shell/error_info.h"
#include "shell/nt_path.h"
#include "update.pb.h"

// The cache path of the manifest published at `manifestUrl`: the cache root joined with the text
// after the url's last "/". An empty path (no buffer) when the url has no "/" or the name is not
// a plain file name.
NtPath CreateManifestFilePath(const std::string& manifestUrl, const UNICODE_STRING& cacheRoot,
                              ErrorInfo* error);

// True when the cached file exists, its hash is `expectedHash` (any hash when 0) and it parses.
bool LoadManifestFromDisk(Manifest& manifest, std::uint64_t expectedHash,
                          const UNICODE_STRING& path);

// Decompresses one zstd frame that declares its content size and parses the Manifest from it. A
// declared size above 2^31 - 1 or above what the frame's blocks can make is refused before
// anything is allocated for it. Failures are logged, and recorded in `failure` when one is given
// (reason UnableToDecompressData).
bool DecompressAndParseManifest(UpdateFailure* failure, Manifest& manifest, const void* data,
                                std::size_t size);

// Each content hash of the manifest's files to the first File that has it.
using FirstFileMap = ankerl::unordered_dense::map<std::uint64_t, const File*, IdentityHash>;
FirstFileMap FirstFilesByHash(const Manifest& manifest);

// "Failed to allocate %zd bytes."
std::string FormatAllocationFailure(std::int64_t size);

// A file name of the manifest may only name a file below the installation root: relative, "/"
// separated, no empty, "." or ".." component, no "\", ":" or control character. It is also no
// longer than a RelativePathKey holds: a longer name never matches a local file, and its folders
// could nest deeper than a tree walk can follow.
bool IsSafeManifestFileName(std::string_view name);

// The names of the manifest's files and archives, checked together before anything is created,
// emptied or deleted: each IsSafeManifestFileName, below "bin/" or "vantorix/" (in any letter
// case) and not the launcher's own "bin/orvix.exe", which only the launcher's update replaces;
// no two that differ only in letter case (they would be one file), no archive named again as a
// file or an archive (a file named twice keeps its first entry, as the map does), and none that is
// also a folder of another. False with the first offence logged and recorded in `failure`
// (AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting).
bool CheckManifestFileNames(const Manifest& manifest, UpdateFailure& failure);

// The url of the manifest's patch chunk `index`; null when there is no such chunk.
const std::string* PatchChunkUrl(const Manifest& manifest, std::int64_t index);
