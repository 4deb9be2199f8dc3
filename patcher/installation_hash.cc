/*
 * Folds the files of an installation into one 64-bit hash. The walks over bin and vantorix sort
 * paths into plain files and .wz archives; plain files are then hashed by their whole content,
 * archives by the tail that starts at their zip central directory. One running value is carried
 * from file to file, so the order of the steps is part of the result. A file that cannot be opened
 * or read is logged and leaves that value as it was, so a hash is returned even then.
 */
#include "patcher/installation_hash.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "patcher/wz_archive.h"
#include "platform/win32/text.h"
#include "shell/content_hash.h"
#include "shell/directory_walk.h"
#include "shell/log.h"
#include "shell/nt_file.h"

namespace {

// Length counts bytes, not characters: a Length of 20 is 10 units.
std::size_t Units(const UNICODE_STRING& path) { return path.Length / sizeof(WCHAR); }

// The length test comes first because a path shorter than the suffix would make the subtraction
// wrap. The match is case-sensitive, so a name ending in ".WZ" counts as a plain file.
bool EndsWith(const UNICODE_STRING& path, std::u16string_view suffix) {
  const std::size_t units = Units(path);
  return units >= suffix.size() &&
         std::u16string_view(path.Buffer + units - suffix.size(), suffix.size()) == suffix;
}

bool AcceptDirectory(const UNICODE_STRING&, ErrorInfo*, InstallationFileSet*,
                     InstallationFileSet*) {
  return true;
}

// Walks root\<folder> into the two sets; a failed walk is logged and what was collected kept.
void CollectFolder(const UNICODE_STRING& root, const char* folder, InstallationFileSet* plainFiles,
                   InstallationFileSet* archives) {
  ErrorInfo error;
  NtPath directory = JoinNtPath(root, folder, std::strlen(folder));
  bool walked = false;
  if (directory.Buffer == nullptr) {
    error.SetMallocFailure(std::size_t{root.Length} + std::strlen(folder) * sizeof(WCHAR) + 2,
                           ENOMEM);
  } else {
    walked = VisitDirectory<InstallationHashVisitor, AcceptDirectory>(directory, &error, plainFiles,
                                                                      archives);
  }
  if (!walked) {
    LogError("VisitDirectory() failed, %s returned error code %u / %s", error.method, error.code,
             error.MessageText());
    error.Reset();
  }
}

// Drops the first plain file that equals the runner's path under ASCII case folding per byte.
void RemoveRunner(InstallationFileSet* plainFiles, const UNICODE_STRING& runnerPath) {
  for (auto it = plainFiles->begin(); it != plainFiles->end(); ++it) {
    // Equal lengths are required first, which keeps the comparison inside both buffers. The erase
    // invalidates the iterator, hence the immediate return.
    if (it->Length == runnerPath.Length &&
        _memicmp(it->Buffer, runnerPath.Buffer, runnerPath.Length) == 0) {
      plainFiles->erase(it);
      return;
    }
  }
}

// The "fileHash" line: the path below the root in key form, cut to a key's capacity with "...".
void PrintFileHash(const UNICODE_STRING& path, std::size_t rootUnits, std::uint64_t fileHash,
                   std::uint64_t hash) {
  // Copies only the descriptor; the characters stay shared, so shortening Length below leaves the
  // caller's path as it was.
  UNICODE_STRING shown = path;
  const std::size_t units = Units(path);
  const bool cut = units >= rootUnits && units - rootUnits > RelativePathKey::kCapacity;
  if (cut) shown.Length = static_cast<USHORT>((rootUnits + RelativePathKey::kCapacity) * 2);
  RelativePathKey key;
  MakeRelativePathKey(shown, rootUnits, &key);
  std::printf("%.*s%s fileHash: %016llx, installation hash: %016llx\n",
              static_cast<int>(key.length), key.text, cut ? "..." : "",
              static_cast<unsigned long long>(fileHash), static_cast<unsigned long long>(hash));
}

}  // namespace

std::uint64_t MixInstallationHash(std::uint64_t hash, std::uint64_t value) {
  return ankerl::unordered_dense::detail::wyhash::mix(hash, value);
}

// Orders by raw bytes, a prefix before the longer path. With the low byte of each unit first,
// U+0100 (00 01) sorts before "A" (41 00), so this is not alphabetical order; changing it would
// change the order in which files are mixed.
bool NtPathByteOrder::operator()(const NtPath& a, const NtPath& b) const {
  const std::size_t common = a.Length < b.Length ? a.Length : b.Length;
  // With nothing in common to compare, memcmp is skipped, since an empty path may have a null
  // Buffer.
  const int order = common == 0 ? 0 : std::memcmp(a.Buffer, b.Buffer, common);
  return order != 0 ? order < 0 : a.Length < b.Length;
}

// Returns true in every case, so no single file ends the walk. Files ending in .old are deleted on
// the way and stay out of both sets even when the deletion fails.
bool InstallationHashVisitor(const UNICODE_STRING& path, std::uint64_t, ErrorInfo*,
                             InstallationFileSet* plainFiles, InstallationFileSet* archives) {
  InstallationFileSet* target = plainFiles;
  if (EndsWith(path, u".wz")) {
    target = archives;
  } else if (EndsWith(path, u".old")) {
    ErrorInfo ignored;
    DeleteFileByPath(path, &ignored);
    return true;
  }
  // The set needs a path that outlives this call; if the copy gets no buffer, the file is left
  // out.
  NtPath copy;
  copy.CopyFrom(path);
  if (copy.Buffer != nullptr) target->insert(std::move(copy));
  return true;
}

std::uint64_t CalculateInstallationHash(const UNICODE_STRING& installRoot,
                                        const UNICODE_STRING& installedRunnerPath) {
  InstallationFileSet plainFiles;
  InstallationFileSet archives;
  CollectFolder(installRoot, "bin", &plainFiles, &archives);
  // Runs between the two walks, so only files collected from bin can be dropped. The runner's own
  // content therefore does not affect the hash.
  RemoveRunner(&plainFiles, installedRunnerPath);
  CollectFolder(installRoot, "vantorix", &plainFiles, &archives);

  // Printed names start with the "/" before bin or vantorix.
  std::size_t rootUnits = Units(installRoot);
  if (rootUnits != 0 && installRoot.Buffer[rootUnits - 1] == u'\\') --rootUnits;

  std::uint64_t hash = kInstallationHashSeed;
  for (const NtPath& file : plainFiles) {
    ErrorInfo error;
    MappedView view = MapFileByPath(file, &error);
    if (!view) {
      LogError("CalculateInstallationHash() failed, method %s returned error code %d / %s",
               error.method, error.code, error.MessageText());
      continue;
    }
    const std::uint64_t fileHash = ankerl::unordered_dense::detail::wyhash::hash(
        view.data, static_cast<std::size_t>(view.size));
    hash = MixInstallationHash(hash, fileHash);
    PrintFileHash(file, rootUnits, fileHash, hash);
  }
  // The result can be ignored because a refused archive leaves the hash untouched.
  for (const NtPath& archive : archives) ProcessWZ(archive, hash);
  return hash;
}

// Changes `hash` only after every check and read has succeeded. Reading just the tail spares going
// through the whole archive.
bool ProcessWZ(const UNICODE_STRING& archivePath, std::uint64_t& hash) {
  ErrorInfo error;
  NtHandle file = OpenFileForReading(archivePath, &error);
  std::uint64_t size = 0;
  if (!file || !QueryFileSize(file.get(), &size, &error)) {
    LogError("ProcessWZ() failed, %s returned error %d / %s", error.method, error.code,
             error.MessageText());
    return false;
  }
  // Keeps the unsigned subtraction for the footer's offset from wrapping.
  if (size < kZip64FooterSize) {
    LogError("ProcessWZ() failed, file size %lld is too small\n", static_cast<long long>(size));
    return false;
  }

  std::uint8_t footer[kZip64FooterSize];
  if (!ReadFileAt(file.get(), size - kZip64FooterSize, footer, kZip64FooterSize, &error)) {
    LogError("ProcessWZ() failed to read the zip footer, %s returned error %d / %s", error.method,
             error.code, error.MessageText());
    return false;
  }
  // The record must begin exactly kZip64FooterSize bytes before the end, so an archive with bytes
  // appended is refused here.
  if (LoadU32(footer) != kZip64EndSignature) {
    LogError("ProcessWZ() failed, wz archive doesn't have the right footer signature");
    return false;
  }

  // In the zip64 end record, offset 48 holds the start of the central directory. With a size of
  // 1000 and a start of 700, the last 300 bytes are hashed, footer included.
  const std::uint64_t start = LoadU64(footer + 48);
  const std::uint64_t count = size - start;
  // A start beyond the end is refused even when the difference wraps to a small count.
  if (start > size || count > 0xFFFFFFFFu) {
    LogError(
        "ProcessWZ() failed, invalid startOfCentralDirectory %lld relative to the file size %lld",
        static_cast<long long>(start), static_cast<long long>(size));
    return false;
  }

  // malloc(0) may return null, which would look like a failed allocation, so an empty range still
  // asks for one byte.
  auto* directory = static_cast<std::uint8_t*>(std::malloc(count != 0 ? count : 1));
  if (directory == nullptr) {
    LogError("ProcessWZ() failed, malloc() failed to allocate %zd bytes",
             static_cast<std::ptrdiff_t>(count));
    return false;
  }
  // The cast loses nothing, as counts above 0xFFFFFFFF were refused above.
  if (!ReadFileAt(file.get(), start, directory, static_cast<std::uint32_t>(count), &error)) {
    LogError("ProcessWZ() failed to read the central directory, %s returned error %d / %s",
             error.method, error.code, error.MessageText());
    std::free(directory);
    return false;
  }
  const std::uint64_t directoryHash =
      ankerl::unordered_dense::detail::wyhash::hash(directory, static_cast<std::size_t>(count));
  std::free(directory);
  hash = MixInstallationHash(hash, directoryHash);
  return true;
}
