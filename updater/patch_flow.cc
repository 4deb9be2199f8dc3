// The patch flow: manifest, local files, archives, transfers; the cache.
#include <cstdint>
#include <cstdio>
#include <string>

#include "patcher/installation_hash.h"
#include "patcher/manifest_file.h"
#include "patcher/reconcile.h"
#include "patcher/reorganize.h"
#include "patcher/transfer_diagnostics.h"
#include "platform/win32/clock.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "updater/updater_window.h"
#include "updater/vc_redist.h"

namespace {

// Returns raw performance counter ticks, not seconds. A difference between two values becomes a
// time only after division by the counter's frequency.
std::int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

// Runs the checks that can end an update early, then leads into patching. A manifest already on
// disk goes straight to _performUpdateStepTwo(). Otherwise _downloadManifest() starts a transfer
// and returns, and _onManifestDownloadComplete() carries on from there. With `force` the
// in-progress test is skipped here and in the calls it is passed on to.
void UpdaterWindow::_updateNow(bool force) {
  if (!force && _updateIsInProgress()) {
    LogDebug("_updateNow() is ignored because _updateIsInProgress() with status %d",
             static_cast<int>(_status.load()));
    return;
  }

  const std::uint16_t vcRedistBuild = GetInstalledVcRedistBuildNumber();
  LogError("installed vcredist build number: %d", static_cast<int>(vcRedistBuild));
  if (vcRedistBuild <= kNewestVcRedistBuildToInstall) {
    _updateVcRedist();
    return;
  }

  // The lookup goes by the name chosen at this moment. An unknown name ends this call and hands
  // over to _checkForUpdate(), with `force` passed along.
  const auto entry = _buildVariants.find(_desiredBuildVariantName);
  if (entry == _buildVariants.end()) {
    LogDebug("Caling _checkForUpdate() because desired build variant has not been found.");
    _checkForUpdate(false, force);
    return;
  }
  const BuildVariant& variant = entry->second;

  // Zero stands for "not calculated yet". _performUpdateStepTwo() sets the member back to zero
  // before it touches files, so the next call here hashes the installation again instead of
  // comparing a stale value.
  if (_installationHash == 0) {
    _installationHash = CalculateInstallationHash(_installRoot, _installedRunnerPath);
  }
  if (_installationHash == variant.installation_hash()) {
    // A true return from _onBuildVariantUpToDate() means the status is not to be overwritten here.
    if (!_onBuildVariantUpToDate(variant)) _setStatus(STATUS_UP_TO_DATE);
    return;
  }

  ErrorInfo error;
  // The path is kept in a member because _onManifestDownloadComplete() later saves the downloaded
  // bytes under it. It therefore has to be set before _downloadManifest() is called.
  _manifestPath = CreateManifestFilePath(variant.manifest_url(), _cacheRoot, &error);
  if (_manifestPath.Buffer == nullptr) {
    _checkForUpdate(false, force);
    return;
  }

  Manifest manifest;
  if (LoadManifestFromDisk(manifest, variant.manifest_hash(), _manifestPath)) {
    _performUpdateStepTwo(variant, manifest);
  } else {
    LogDebug(
        "Calling _downloadManifest() because _updateNow was requested but the manifest was not "
        "found locally.");
    // Copied into a member because the transfer finishes after this function has returned. The
    // completion handler takes the expected hash and the variant to patch to from this copy.
    _manifestVariant = variant;
    // The status passed here doubles as the purpose of the transfer. When it is not the size-only
    // status, _onManifestDownloadComplete() goes on to patch.
    _downloadManifest(variant.manifest_url(), STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING, force);
  }
}

// Starts the transfer and returns without waiting for it; the outcome reaches
// _onManifestDownloadComplete(). The status is set last, so a failed start reports its failure
// without ever having announced a download.
void UpdaterWindow::_downloadManifest(const std::string& url, std::int32_t status, bool force) {
  if (!force && _updateIsInProgress()) {
    LogDebug("_downloadManifest() is ignored because _updateIsInProgress() with status %d",
             static_cast<int>(_status.load()));
    return;
  }

  CURL* easy = CreateEasyHandle(_dnsAttempt);
  if (easy == nullptr) {
    LogError("UpdaterWindow::_downloadManifest() error: curl_easy_init() returned nullptr");
    UpdateFailure failure;
    failure.Set(DownloadManifest, UnableToInitializeNetworkLibrary, "curl_easy_init", 0, {});
    _notifyUpdateFailed(failure);
    return;
  }
  // Adding the handle moves no data by itself. curl transfers when the multi handle is driven, so
  // the handler that receives the bytes can still be created further down.
  const CURLMcode added = curl_multi_add_handle(_multi, easy);
  if (added != CURLM_OK) {
    LogError(
        "UpdaterWindow::_downloadManifest() error: curl_multi_add_handle() returned "
        "errorCode %d / %s",
        static_cast<int>(added), curl_multi_strerror(added));
    // No MemoryDownloadHandler has taken the handle yet, so it has to be released directly here.
    ReleaseEasyHandle(easy);
    UpdateFailure failure;
    failure.Set(DownloadManifest, UnableToInitializeNetworkLibrary, "curl_multi_add_handle",
                static_cast<std::int32_t>(added), curl_multi_strerror(added));
    _notifyUpdateFailed(failure);
    return;
  }

  // From here on the handle is given up through ReleaseMemoryDownload(), which each way out of
  // _onManifestDownloadComplete() calls once.
  _manifestDownload = new MemoryDownloadHandler(easy, url, &_bytesCounter);
  _lastProgressTime = Now();
  _setStatus(status);
}

// Takes a finished manifest transfer through a fixed order: transfer result, chosen variant, hash,
// save, parse. The received bytes belong to _manifestDownload, so it is released only when a path
// no longer needs them. Failures while patching go to _notifyUpdateFailed(); once a size-only
// transfer has succeeded, later problems just return the status to STATUS_UPDATE_IS_AVAILABLE.
void UpdaterWindow::_onManifestDownloadComplete(const CURLMsg* message) {
  _notifyDownloadStatsChanged(Now());

  const CURLcode result = message->data.result;
  if (result != CURLE_OK) {
    // Read while the download still exists, because the URL for a retry and the response code for
    // the message are used after ReleaseMemoryDownload().
    const TransferEnd end = ReadTransferEnd(_manifestDownload->_easy);

    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      LogDebug("Failed to resolve DNS");
      // Counting from 0, the retries run with attempt numbers 1, 2, 3, 4 and 5. A resolve failure
      // at 5 falls through to the error report below.
      if (_dnsAttempt < 5) {
        ++_dnsAttempt;
        ReleaseMemoryDownload(_manifestDownload);
        // The status still describes the download that just failed, so the retry is forced;
        // otherwise the in-progress test could ignore it. Passing the same status on keeps the
        // purpose of the transfer, patching or size only.
        _downloadManifest(end.url, _status.load(), true);
        return;
      }
    }

    LogFailedDownload(end, result);

    ReleaseMemoryDownload(_manifestDownload);
    UpdateFailure failure;
    failure.Set(DownloadManifest, ErrorDownloadingFile, "_onManifestDownloadComplete",
                static_cast<std::int32_t>(result),
                std::string(curl_easy_strerror(result)) +
                    " ResponseCode: " + HttpStatusReason(end.responseCode));
    _notifyUpdateFailed(failure);
    return;
  }

  const char* data = _manifestDownload->_buffer;
  const auto size = static_cast<std::size_t>(_manifestDownload->_dataEnd - data);
  // Taken once at this point, because the status is changed further down while the purpose of
  // these bytes stays the same.
  const bool sizeOnly = _status == STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY;

  // The variant the bytes were fetched for (a copy: sizing another variant replaces the member).
  const BuildVariant variant = _manifestVariant;

  // A size is shown only with the variant it was computed for: when another one was chosen
  // meanwhile, these bytes size nothing and the chosen variant is sized instead.
  const BuildVariant* chosen = nullptr;
  // URL and hash are compared, not the name. An entry that kept its name but now points to another
  // manifest therefore counts as a different choice.
  if (sizeOnly) {
    const auto entry = _buildVariants.find(_desiredBuildVariantName);
    if (entry != _buildVariants.end() &&
        entry->second.manifest_url() == variant.manifest_url() &&
        entry->second.manifest_hash() == variant.manifest_hash()) {
      chosen = &entry->second;
    } else {
      LogDebug("Dropping the manifest %s because the build variant %s was chosen",
               variant.manifest_url().c_str(), _desiredBuildVariantName.c_str());
      ReleaseMemoryDownload(_manifestDownload);
      if (entry == _buildVariants.end()) {
        _setStatus(STATUS_UPDATE_IS_AVAILABLE);
      } else {
        _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(entry->second);
      }
      return;
    }
  }

  UpdateFailure failure;
  // Set in advance because the parser receives this object and its failure is reported from it.
  failure.attemptedAction = DownloadManifest;

  // Only the bytes the update service published are the manifest; anything else a server sends
  // is neither saved nor parsed.
  const std::uint64_t expectedHash = variant.manifest_hash();
  if (expectedHash != 0) {
    // The hash covers the bytes as received, before decompression, and is checked before they are
    // saved or parsed.
    const std::uint64_t hash = ankerl::unordered_dense::detail::wyhash::hash(data, size);
    if (hash != expectedHash) {
      LogError(
          "_onManifestDownloadComplete() failed, downloaded manifest hash 0x%016llx didn't match "
          "expected hash 0x%016llx.",
          static_cast<unsigned long long>(hash), static_cast<unsigned long long>(expectedHash));
      ReleaseMemoryDownload(_manifestDownload);
      if (sizeOnly) {
        // The page keeps the size it was sent (not known).
        _setStatus(STATUS_UPDATE_IS_AVAILABLE);
        return;
      }
      // The size is exact: 63 fixed characters, two hashes of 16 digits and the terminator make 63
      // + 32 + 1 = 96. Any longer wording needs a larger buffer, or snprintf() cuts the end off.
      char details[96];
      std::snprintf(details, sizeof(details),
                    "Downloaded manifest hash 0x%016llx didn't match the published hash 0x%016llx.",
                    static_cast<unsigned long long>(hash),
                    static_cast<unsigned long long>(expectedHash));
      failure.Set(DownloadManifest, InvalidHttpResponse, "_onManifestDownloadComplete", 0, details);
      _notifyUpdateFailed(failure);
      return;
    }
  }

  {
    ErrorInfo error;
    // The writer takes a 32-bit size. Without this test 4294967296 bytes would be cast to 0 and an
    // empty file written. Setting the error gives error.method a value, which makes the condition
    // below skip the write.
    if (size > UINT32_MAX) {
      error.SetNtStatus("WriteWholeFile", kFileTooLargeStatus);
    }
    if (error.method != nullptr ||
        !WriteWholeFile(_manifestPath, data, static_cast<std::uint32_t>(size), &error)) {
      // A failed save is logged and does not end the update, since parsing works on the bytes in
      // memory.
      LogError("Failed to save the downloaded manifest, %s returned error code %d / %s",
               error.method, error.code, error.MessageText());
    }
  }

  Manifest manifest;
  // Must come before the release on the next line, because `data` points into the buffer of
  // _manifestDownload.
  const bool parsed = DecompressAndParseManifest(&failure, manifest, data, size);
  ReleaseMemoryDownload(_manifestDownload);

  if (parsed) {
    if (sizeOnly) {
      LogDebug(
          "Calling _displayUpdateInformation() because the manifest was downloaded but patching "
          "was not requested.");
      _setStatus(STATUS_UPDATE_IS_AVAILABLE);
      _displayUpdateInformation(*chosen, manifest, true);
    } else {
      _performUpdateStepTwo(variant, manifest);
    }
    return;
  }

  if (sizeOnly) {
    // The page keeps the size it was sent (not known).
    _setStatus(STATUS_UPDATE_IS_AVAILABLE);
    return;
  }
  _notifyUpdateFailed(failure);
}

// Turns a parsed manifest into running downloads. All names are checked first, then unreferenced
// files are removed, then the sources of the missing files are resolved, and only then are files
// created and archives prepared. Keeping that order lets a bad manifest name be refused while the
// installation is still untouched.
void UpdaterWindow::_performUpdateStepTwo(const BuildVariant& variant, const Manifest& manifest) {
  LogDebug(
      "Transitioning to STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING because _performUpdateStepTwo() "
      "was called for the build variant %s.",
      variant.name().c_str());
  _setStatus(STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING);

  // The files are about to change, so the stored hash no longer describes them. Zero makes the
  // next _updateNow() calculate it again.
  _installationHash = 0;
  _notifyReserveDiskSpacePercentDone(0);

  UpdateFailure failure;

  // A manifest may only name files the installation is made of, each once.
  if (!CheckManifestFileNames(manifest, failure)) {
    LogError("Update failed, CheckManifestFileNames() returned false");
    _notifyUpdateFailed(failure);
    return;
  }

  // A name that can be no local file's (drive-qualified, too long) refuses the manifest before
  // anything is deleted: left out of the map, its file would silently never be written.
  TopLevelFileMap topLevelFiles;
  for (const File& file : manifest.file()) {
    if (!AddTopLevelFile(topLevelFiles, file.filename(), file.data_hash())) {
      LogError("Update failed, invalid file name %s in the manifest", file.filename().c_str());
      failure.Set(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting,
                  "AddTopLevelFile", 0, "Invalid file name in the manifest: " + file.filename());
      _notifyUpdateFailed(failure);
      return;
    }
  }
  // Archive names are checked where their files are opened.
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    // Archives have to be in the map before RemoveUnreferencedTopLevelFiles() gets it, or they
    // would count as unreferenced.
    AddArchiveFile(topLevelFiles, archive.filename());
  }

  if (!RemoveUnreferencedTopLevelFiles(failure, _installRoot, _installedRunnerPath,
                                       topLevelFiles)) {
    LogError("Update failed, RemoveUnreferencedTopLevelFiles() returned false");
    _notifyUpdateFailed(failure);
    return;
  }

  // Each file still needed is written from the piece of the first File with its content, under
  // its own name, so that files sharing content each get theirs. Every file is checked before
  // any is created.
  const FirstFileMap firstFiles = FirstFilesByHash(manifest);
  std::vector<TopLevelFileSource> sources;
  for (const auto& [key, dataHash] : topLevelFiles) {
    // A zero hash marks an entry that has no content to be fetched as a top-level file.
    if (dataHash == 0) continue;
    const std::string name(key.View());
    // If a.dll and b.dll share one hash, both lookups return the same File. Both entries then read
    // the same chunk, offset and size, while `name` keeps them apart as two output files.
    const auto found = firstFiles.find(dataHash);
    const File* source = found != firstFiles.end() ? found->second : nullptr;
    if (source == nullptr) {
      LogError("Missing top-level file %s is not found in the manifest", name.c_str());
      LogError("Update failed, AddInitialTopLevelFilesToDownloadQueue() returned false");
      failure.Set(AddTopLevelFileToDownloadQueue, InvalidDownloadJob,
                  "AddInitialTopLevelFilesToDownloadQueue", 0,
                  "Missing top-level file " + name + " is not found in the manifest");
      _notifyUpdateFailed(failure);
      return;
    }
    const std::string* chunkUrl = PatchChunkUrl(manifest, source->patch_chunk_index());
    if (chunkUrl == nullptr) {
      LogError(
          "AddInitialTopLevelFilesToDownloadQueue() failed, patch chunk index %d of file %s names "
          "no patch chunk",
          static_cast<int>(source->patch_chunk_index()), name.c_str());
      LogError("Update failed, AddInitialTopLevelFilesToDownloadQueue() returned false");
      failure.Set(AddTopLevelFileToDownloadQueue, InvalidDownloadJob,
                  "AddInitialTopLevelFilesToDownloadQueue", 0,
                  "Patch chunk index " + std::to_string(source->patch_chunk_index()) + " of file " +
                      name + " names no patch chunk");
      _notifyUpdateFailed(failure);
      return;
    }
    // The chunk URL is held as a pointer, so the string it points to has to outlive `sources`.
    sources.push_back({name, dataHash, chunkUrl, source->data_offset_inside_patch_chunk(),
                       static_cast<std::uint32_t>(source->data_size_inside_patch_chunk())});
  }
  // Shared by the start and the finish of file creation. `failed` is an index into `sources`, so
  // the vector must keep its order until both calls are done.
  const auto filesFailed = [&](std::size_t failed) {
    LogError(
        "AddInitialTopLevelFilesToDownloadQueue() failed, DownloadQueue::AddTopLevelFile() "
        "returned false for file %s",
        sources[failed].filename.c_str());
    LogError("Update failed, AddInitialTopLevelFilesToDownloadQueue() returned false");
    _notifyUpdateFailed(failure);
  };
  std::size_t failed = 0;
  TopLevelFileCreation creation;
  // Creation is split in two: `creation` carries the state from this call to
  // FinishTopLevelFiles(), and the archives are prepared in between.
  if (!_downloadQueue.StartTopLevelFiles(failure, _installRoot, sources, creation, &failed)) {
    filesFailed(failed);
    return;
  }

  // The archives are prepared while the files are being created. A file that cannot be created
  // fails the update as if it had failed first.
  UpdateFailure archiveFailure;
  // Has its own failure object so that an archive error cannot mix with one from the files. Both
  // may fail, and the file error is the one reported.
  const bool archivesPrepared = PrepareArchivesForPatching(
      archiveFailure, _downloadQueue, manifest, _installRoot, _chunkCache, _openArchives,
      [this](int percent) { _notifyReserveDiskSpacePercentDone(percent); });
  // Called even when the archives failed, so that the creation begun above is completed before the
  // function returns.
  if (!_downloadQueue.FinishTopLevelFiles(failure, _chunkCache, creation, &failed)) {
    filesFailed(failed);
    return;
  }
  if (!archivesPrepared) {
    LogError("Update failed, PrepareArchivesForPatching() returned false");
    _notifyUpdateFailed(archiveFailure);
    return;
  }

  _notifyReserveDiskSpacePercentDone(100);
  _diagnosticsDumped = false;

  if (!_downloadQueue.MergeAndStartDownloadJobs(failure, _multi, _dctx, _chunkCache, _dnsAttempt)) {
    LogError("Update failed, MergeAndStartDownloadJobs() returned false");
    _notifyUpdateFailed(failure);
    return;
  }

  // No handlers means no transfer will finish later and continue the flow, so the closing steps
  // have to run right here.
  if (!_downloadQueue.handlers.empty()) {
    _lastProgressTime = Now();
    LogDebug(
        "Transitioning to STATUS_DOWNLOADING_PATCH because _performUpdateStepTwo() was called for "
        "the build variant %s.",
        variant.name().c_str());
    _setStatus(STATUS_DOWNLOADING_PATCH);
    return;
  }

  // Nothing to download: the patch ends here, decided by the same key as a downloaded one.
  _closeOpenArchives();
  _createShortcuts();
  // Looked up again by the desired name instead of using `variant`, because the choice may have
  // changed since this update began.
  const auto entry = _buildVariants.find(_desiredBuildVariantName);
  if (entry != _buildVariants.end()) {
    _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(entry->second);
  } else {
    LogDebug(
        "Transitioning to STATUS_CHECK_FOR_UPDATE_NEEDED because _performUpdateStepTwo() was "
        "called for the build variant %s but it's unknown.",
        variant.name().c_str());
    _setStatus(STATUS_CHECK_FOR_UPDATE_NEEDED);
  }
}

// Empties the cache folder and then refreshes the installation info. The refresh also runs when
// the walk failed or was skipped, since part of the cache may be gone by then.
void UpdaterWindow::_deleteCache() {
  // An unresolved cache root names no folder; never walk from an empty path.
  if (_cacheRoot.Length != 0) {
    ErrorInfo error;
    const bool emptied = WalkDirectoryTree(
        _cacheRoot,
        [](const UNICODE_STRING& path, std::uint64_t, ErrorInfo* walkError) {
          return DeleteFileByPath(path, walkError);
        },
        DeletePathCallback, &error);
    if (!emptied) {
      LogError("DeleteEverythingInside failed, %s returned %d / %s", error.method, error.code,
               error.MessageText());
    }
  }
  _updateInstallationInfo();
}
