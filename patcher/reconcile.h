// Bringing the installed tree in line with the manifest's plain files, and sizing an update by
// striking from the map of needed hashes what is already present locally.
#pragma once

#include <cstdint>
#include <string_view>

#include "patcher/dense_map.h"
#include "patcher/update_failure.h"
#include "platform/win32/types.h"
#include "shell/content_hash.h"
#include "shell/error_info.h"
#include "shell/nt_path.h"

struct RelativePathKeyHash {
  using is_avalanching = void;
  std::uint64_t operator()(const RelativePathKey& key) const {
    return ankerl::unordered_dense::detail::wyhash::hash(key.text, key.length);
  }
};
struct RelativePathKeyEqual {
  bool operator()(const RelativePathKey& a, const RelativePathKey& b) const {
    return a.View() == b.View();
  }
};
// A 64-bit hash used as its own hash.
struct IdentityHash {
  using is_avalanching = void;
  std::uint64_t operator()(std::uint64_t key) const { return key; }
};

// Manifest file names to their data hash; 0 marks an archive file.
using TopLevelFileMap = ankerl::unordered_dense::map<RelativePathKey, std::uint64_t,
                                                     RelativePathKeyHash, RelativePathKeyEqual>;
// Content and entry header hashes to their download size.
using NeededHashMap = ankerl::unordered_dense::map<std::uint64_t, std::uint32_t, IdentityHash>;

// The controller's two insertions: a file with its data hash, an archive name with 0. An existing
// key keeps its value. A name longer than a key holds, or with ":" as its second character, is
// not inserted (it could never match a local file); the result is false then.
bool AddTopLevelFile(TopLevelFileMap& map, std::string_view filename, std::uint64_t dataHash);
bool AddArchiveFile(TopLevelFileMap& map, std::string_view filename);

// Deletes the files below "bin" and "vantorix" the map does not name, and those whose content
// differs (their keys stay, to be downloaded); strikes up-to-date files from the map.
bool RemoveUnreferencedTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                     const UNICODE_STRING& installedRunnerPath,
                                     TopLevelFileMap& map);
bool TopLevelFileVisitor(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* error,
                         std::size_t rootLengthPlusOne, TopLevelFileMap* map,
                         UpdateFailure* failure, const UNICODE_STRING* installedRunnerPath);

// Erases from the map the hash of every local file and the header hash of every archive entry
// present below "bin" and "vantorix". Changes nothing on disk.
bool RemoveLocallyPresentHashes(const UNICODE_STRING& installRoot, NeededHashMap& map,
                                UpdateFailure& failure);
bool LocalHashVisitor(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* error,
                      NeededHashMap* map, UpdateFailure* failure);
bool ProcessVKZ(const UNICODE_STRING& archivePath, NeededHashMap& map, UpdateFailure& failure);
void ScanWzLocalHeaders(HANDLE archive, std::uint64_t fileSize, NeededHashMap& map);
