/*
 * Compares the files below "bin" and "vantorix" with what an update wants, walking the two folders
 * in that order with a visitor that judges each file. One walk deletes files that the map does not
 * name or whose content differs, and strikes the matching ones. The other leaves the disk alone
 * and strikes from the needed hashes what plain files and archive entries already provide. The
 * first failure ends the run, and strikes and deletions made before it stay. Visitors put a file's
 * failure into the UpdateFailure record; a folder that cannot be walked is only logged.
 */
#include "patcher/reconcile.h"

#include <cstring>

#include "patcher/visit_directory.h"
#include "patcher/wz_archive.h"
#include "platform/win32/text.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "shell/process.h"

namespace {

// The leading slash makes the whole file name count: "bin/my_crashpad_handler.exe" does not end
// with this.
constexpr std::string_view kCrashHandlerSuffix = "/crashpad_handler.exe";

// Every folder is accepted; nothing is done with it.
template <class... Context>
bool AcceptDirectory(const UNICODE_STRING&, ErrorInfo*, Context...) {
  return true;
}

// The name is copied without folding case or slashes, so a manifest name has to be in the form of
// a local key already. True is also returned for a name that is present, whose value then stays.
bool InsertName(TopLevelFileMap& map, std::string_view filename, std::uint64_t value) {
  // A longer name or a drive-qualified one can never be the key of a local file.
  if (filename.size() > RelativePathKey::kCapacity) return false;
  if (filename.size() >= 2 && filename[1] == ':') return false;
  RelativePathKey key{};
  key.length = static_cast<std::uint32_t>(filename.size());
  std::memcpy(key.text, filename.data(), filename.size());
  map.try_emplace(key, value);
  return true;
}

bool IsCrashHandlerKey(const RelativePathKey& key) {
  return key.View().ends_with(kCrashHandlerSuffix);
}

// The same test on a path whose key could not be formed: its last units, ASCII case ignored.
bool IsCrashHandlerPath(const UNICODE_STRING& path) {
  // Length counts bytes, not characters. The suffix has 21 characters, so a path below 42 bytes
  // cannot match and the tail pointer stays inside the buffer.
  const std::size_t units = path.Length / sizeof(WCHAR);
  const std::size_t suffixUnits = kCrashHandlerSuffix.size();
  if (units < suffixUnits) return false;
  const WCHAR* tail = path.Buffer + units - suffixUnits;
  for (std::size_t i = 0; i < suffixUnits; ++i) {
    WCHAR unit = tail[i];
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<WCHAR>(unit - u'A' + u'a');
    if (unit == u'\\') unit = u'/';
    if (unit != static_cast<WCHAR>(kCrashHandlerSuffix[i])) return false;
  }
  return true;
}

// The running crash handler holds its executable open; it is ended before the file goes.
void EndCrashHandler() {
  // A failure here is not reported: if the file is still held, the deletion that follows fails and
  // gives the error.
  ErrorInfo ignored;
  KillProcessesByName(u"crashpad_handler.exe", &ignored);
}

// The case of the extension matters: a file ending in ".WZ" is hashed as a whole like a plain
// file. The length test comes first, as a shorter path has no third-last unit.
bool IsArchivePath(const UNICODE_STRING& path) {
  const std::size_t units = path.Length / sizeof(WCHAR);
  return units >= 3 && path.Buffer[units - 3] == u'.' && path.Buffer[units - 2] == u'w' &&
         path.Buffer[units - 1] == u'z';
}

bool DeleteUnreferencedFile(const UNICODE_STRING& path, bool crashHandler, ErrorInfo* error,
                            UpdateFailure* failure) {
  if (crashHandler) EndCrashHandler();
  if (!DeleteFileByPath(path, error)) {
    failure->SetFromError(ReorganizeFiles, UnableToReplaceOutdatedGameFile, *error);
    failure->SetSubject(path);
    return false;
  }
  return true;
}

}  // namespace

// A hash of 0 makes the entry behave like an archive: the local file is kept without being read.
bool AddTopLevelFile(TopLevelFileMap& map, std::string_view filename, std::uint64_t dataHash) {
  return InsertName(map, filename, dataHash);
}

bool AddArchiveFile(TopLevelFileMap& map, std::string_view filename) {
  return InsertName(map, filename, 0);
}

bool RemoveUnreferencedTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                     const UNICODE_STRING& installedRunnerPath,
                                     TopLevelFileMap& map) {
  // One more for the separator: with a root of 20 units, the relative name "bin..." starts at unit
  // 21.
  const std::size_t rootLengthPlusOne = installRoot.Length / sizeof(WCHAR) + 1;
  struct Folder {
    const char* name;
    const char* failureLine;
  };
  static constexpr Folder kFolders[] = {
      {"bin",
       "RemoveUnreferencedTopLevelFiles() failed to remove unreferenced files in /bin, %s returned "
       "error code %u / %s"},
      {"vantorix",
       "RemoveUnreferencedTopLevelFiles() failed to remove unreferenced files in /Vantorix, %s "
       "returned error code %u / %s"},
  };
  for (const Folder& folder : kFolders) {
    ErrorInfo error;
    const NtPath directory = JoinNtPath(installRoot, folder.name, std::strlen(folder.name));
    if (directory.Buffer == nullptr ||
        !VisitDirectory<
            TopLevelFileVisitor,
            AcceptDirectory<std::size_t, TopLevelFileMap*, UpdateFailure*, const UNICODE_STRING*>>(
            directory, &error, rootLengthPlusOne, &map, &failure, &installedRunnerPath)) {
      LogError(folder.failureLine, error.method, error.code, error.MessageText());
      return false;
    }
  }
  return true;
}

bool TopLevelFileVisitor(const UNICODE_STRING& path, std::uint64_t, ErrorInfo* error,
                         std::size_t rootLengthPlusOne, TopLevelFileMap* map,
                         UpdateFailure* failure, const UNICODE_STRING* installedRunnerPath) {
  // Tested before the map is consulted, so the running launcher is neither deleted nor struck,
  // even when the manifest lists it with other content.
  if (path.Length == installedRunnerPath->Length &&
      _memicmp(path.Buffer, installedRunnerPath->Buffer, path.Length) == 0) {
    return true;
  }

  RelativePathKey key;
  if (!MakeRelativePathKey(path, rootLengthPlusOne, &key)) {
    // Too long for a key, so no manifest name can match it.
    return DeleteUnreferencedFile(path, IsCrashHandlerPath(path), error, failure);
  }
  const auto found = map->find(key);
  if (found == map->end()) {
    return DeleteUnreferencedFile(path, IsCrashHandlerKey(key), error, failure);
  }
  const std::uint64_t dataHash = found->second;
  // The key stays in the map, unlike that of a file whose content matches.
  if (dataHash == 0) return true;  // an archive, or a file without a hash

  ErrorInfo local;
  // An exclusive handle can later delete the file. If another handle prevents it, a shared read
  // can still show that the content is up to date, and `error` keeps the reason for the case that
  // it is not.
  NtHandle file = OpenFileExclusive(path, error);
  if (!file) {
    file = OpenFileForReading(path, &local);
    if (!file) {
      failure->SetFromError(ReorganizeFiles, UnableToReadRequiredGameFile, *error);
      failure->SetSubject(path);
      return false;
    }
  }

  MappedView view = MapOpenFile(file.get(), &local);
  if (!view) {
    LogError("Failed to map an already open file, %s failed with error code %d / %s", local.method,
             local.code, local.MessageText());
    // A file that cannot be mapped is treated as outdated and deleted below. The reset lets
    // `local` describe only the deletion.
    local.Reset();
  } else if (ankerl::unordered_dense::detail::wyhash::hash(view.data, view.size) == dataHash) {
    map->erase(key);
    // A failed exclusive open may have left its error here although the file is fine.
    error->Reset();
    return true;
  }

  // The view goes first, as Windows refuses to delete a file that is still mapped.
  view.reset();
  // Only after the comparison, so that a handler whose file is up to date keeps running.
  if (IsCrashHandlerKey(key)) EndCrashHandler();
  if (!DeleteOpenFile(file.get(), &local)) {
    // A failed exclusive open explains why the shared handle cannot delete.
    const ErrorInfo& cause = error->code != 0 ? *error : local;
    failure->SetFromError(ReorganizeFiles, UnableToReplaceOutdatedGameFile, cause);
    failure->SetSubject(path);
    return false;
  }
  error->Reset();
  file.reset();
  return true;
}

bool RemoveLocallyPresentHashes(const UNICODE_STRING& installRoot, NeededHashMap& map,
                                UpdateFailure& failure) {
  for (const char* name : {"bin", "vantorix"}) {
    ErrorInfo error;
    const NtPath directory = JoinNtPath(installRoot, name, std::strlen(name));
    if (directory.Buffer == nullptr ||
        !VisitDirectory<LocalHashVisitor, AcceptDirectory<NeededHashMap*, UpdateFailure*>>(
            directory, &error, &map, &failure)) {
      LogError("VisitDirectory() failed, %s returned error code %u / %s", error.method, error.code,
               error.MessageText());
      return false;
    }
  }
  return true;
}

bool LocalHashVisitor(const UNICODE_STRING& path, std::uint64_t, ErrorInfo* error,
                      NeededHashMap* map, UpdateFailure* failure) {
  if (IsArchivePath(path)) return ProcessVKZ(path, *map, *failure);

  NtHandle file = OpenFileForReading(path, error);
  MappedView view;
  if (file) view = MapOpenFile(file.get(), error);
  // Covers a failed open as well as a failed mapping; `error` describes whichever it was.
  if (!view) {
    failure->SetFromError(VerifyGameIntegrity, UnableToReadRequiredGameFile, *error);
    failure->SetSubject(path);
    return false;
  }
  // Erasing a hash that is not in the map does nothing, so unneeded files and several files with
  // equal content are harmless.
  map->erase(ankerl::unordered_dense::detail::wyhash::hash(view.data, view.size));
  return true;
}

bool ProcessVKZ(const UNICODE_STRING& archivePath, NeededHashMap& map, UpdateFailure& failure) {
  ErrorInfo error;
  NtHandle archive = OpenFileForReading(archivePath, &error);
  if (!archive) {
    failure.SetFromError(VerifyGameIntegrity, UnableToReadRequiredGameFile, error);
    LogError("ProcessWz() failed, %s returned error %d / %s", error.method, error.code,
             error.MessageText());
    return false;
  }
  std::uint64_t size = 0;
  if (!QueryFileSize(archive.get(), &size, &error)) {
    failure.SetFromError(VerifyGameIntegrity, UnableToObtainTheSizeOfTheRequiredGameFile, error);
    LogError("ProcessVKZ() failed, %s returned error %d / %s", error.method, error.code,
             error.MessageText());
    return false;
  }
  // The scan reports no failure: entries it does not reach keep their hashes in the map and count
  // as still needed.
  ScanWzLocalHeaders(archive.get(), size, map);
  return true;
}

void ScanWzLocalHeaders(HANDLE archive, std::uint64_t fileSize, NeededHashMap& map) {
  ForEachWzEntry(archive, fileSize, [&map](const WzEntry& entry) {
    // A reservation has a header but not yet its content, so its hash remains needed. Returning
    // true moves on to the next entry.
    if (!entry.reservation) map.erase(entry.headerHash);
    return true;
  });
}
