// Build variants, update information and play.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "patcher/installation_hash.h"
#include "patcher/manifest_file.h"
#include "patcher/reconcile.h"
#include "platform/win32/text.h"
#include "shell/crash_reporter.h"
#include "shell/log.h"
#include "updater/updater_window.h"

namespace {

// The length passed on counts UTF-16 units, not UTF-8 bytes: "é" is two bytes in `utf8` but goes
// out with length 1. `value` must already be initialised, as SetTextKey does before calling.
void SetText(VALUE* value, std::string_view utf8) {
  const std::u16string text = platform::Utf8ToUtf16(utf8);
  ValueStringDataSet(value, text.data(), static_cast<UINT>(text.size()), UT_STRING_STRING);
}

// Sets map[key] to a copy of `item`.
void SetKey(VALUE* map, std::u16string_view key, const VALUE& item) {
  // The key has to be a VALUE as well, so a temporary string VALUE is built for it and cleared
  // once the pair is set. `item` stays the caller's to clear.
  VALUE name;
  ValueInit(&name);
  ValueStringDataSet(&name, key.data(), static_cast<UINT>(key.size()), UT_STRING_STRING);
  ValueSetValueToKey(map, &name, &item);
  ValueClear(&name);
}

void SetTextKey(VALUE* map, std::u16string_view key, std::string_view utf8) {
  VALUE item;
  ValueInit(&item);
  SetText(&item, utf8);
  SetKey(map, key, item);
  ValueClear(&item);
}

// {"version": version, "downloadSizeBytes": 64-bit size}; -1 = not known yet, 0 = up to date.
VALUE UpdateInfoValue(const std::string& version, std::int64_t downloadSizeBytes) {
  // The map is returned without ValueClear because it carries the result; only the temporary
  // `size` is cleared here.
  VALUE map;
  ValueInit(&map);
  SetTextKey(&map, u"version", version);
  VALUE size;
  ValueInit(&size);
  ValueInt64DataSet(&size, downloadSizeBytes, T_BIG_INT, 0);
  SetKey(&map, u"downloadSizeBytes", size);
  ValueClear(&size);
  return map;
}

// The page's list: {"name", "version"} per entry, in map order.
VALUE BuildVariantListValue(const BuildVariantMap& variants) {
  VALUE list;
  ValueInit(&list);
  // An empty list is still an array.
  ValueIntDataSet(&list, 0, T_ARRAY, 0);
  // Numbering the entries from 0 in map order makes the page's list sorted by display name,
  // whatever order the service answered in.
  INT index = 0;
  for (const auto& [displayName, variant] : variants) {
    VALUE entry;
    ValueInit(&entry);
    SetTextKey(&entry, u"name", displayName);
    SetTextKey(&entry, u"version", variant.version());
    ValueNthElementValueSet(&list, index++, &entry);
    ValueClear(&entry);
  }
  return list;
}

}  // namespace

// Turns the last version answer into the page's list and then takes one of three ways: no variant
// ends in a status, a single one goes straight to _updateNow(), and several lead to a check of the
// chosen one.
void UpdaterWindow::_handleGetVersionResponseStep2() {
  const auto& answer = _getVersionResponse.build_variants();

  // Names are counted in a pass of their own because the first of two equal names must already get
  // its suffix. Stable A, non-stable A and a lone B become "A (stable)", "A (latest)" and "B".
  std::map<std::string, int> occurrences;
  for (const BuildVariant& variant : answer) ++occurrences[variant.name()];

  // A shared name is told apart by its channel; the later of two same display names wins.
  _buildVariants.clear();
  for (const BuildVariant& variant : answer) {
    std::string displayName = variant.name();
    if (occurrences[variant.name()] > 1)
      displayName += variant.stable() ? " (stable)" : " (latest)";
    _buildVariants[displayName] = variant;
  }

  // Posted before the branches below, so the page also gets an empty list when the answer has no
  // variants and does not keep showing earlier ones.
  _postBuildVariantList();

  if (answer.empty()) {
    LogDebug(
        "Transitioning to STATUS_NO_BUILD_VARIANTS_AVAILABLE because "
        "_handleGetVersionResponseStep2() returned no build variants.");
    _setStatus(STATUS_NO_BUILD_VARIANTS_AVAILABLE);
    return;
  }
  if (answer.size() == 1) {
    // A lone variant has a count of 1 and so no suffix, which makes its plain name equal to its
    // key in _buildVariants.
    _desiredBuildVariantName = answer[0].name();
    LogDebug(
        "Calling _updateNow() because _handleGetVersionResponseStep2() returned exactly one build "
        "variant.");
    _updateNow(true);
    return;
  }

  // The answer holds at least two variants here, so the map is not empty and begin() can be
  // dereferenced. An earlier choice survives a new answer if its display name is still present;
  // otherwise the first name in sort order becomes the choice.
  auto entry = _buildVariants.find(_desiredBuildVariantName);
  if (entry == _buildVariants.end()) {
    entry = _buildVariants.begin();
    _desiredBuildVariantName = entry->first;
  }
  _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(entry->second);
}

void UpdaterWindow::_postBuildVariantList() {
  _postEvent("onBuildVariantListChanged", BuildVariantListValue(_buildVariants));
}

void UpdaterWindow::_setBuildVariantName(std::string name) {
  if (name == _desiredBuildVariantName) return;
  // Stored before the checks below, so a choice made during an update is still the one that
  // _playNow() and the next version answer look up.
  _desiredBuildVariantName = std::move(name);
  if (_updateIsInProgress()) {
    LogDebug("_setBuildVariantName() is ignored because _updateIsInProgress() with status %d",
             static_cast<int>(_status.load()));
    return;
  }
  const auto entry = _buildVariants.find(_desiredBuildVariantName);
  if (entry == _buildVariants.end()) {
    LogError("_setBuildVariantName() failed, build variant %s is not known",
             _desiredBuildVariantName.c_str());
    return;
  }
  _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(entry->second);
}

void UpdaterWindow::_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(
    const BuildVariant& variant) {
  // 0 stands for "not calculated yet". The hash is kept between calls, so switching between
  // variants compares against the stored value instead of calculating it each time.
  if (_installationHash == 0) {
    _installationHash = CalculateInstallationHash(_installRoot, _installedRunnerPath);
  }
  // When _onBuildVariantUpToDate() returns false, which happens if its restart does, control goes
  // on below as for a variant that needs an update.
  if (_installationHash == variant.installation_hash() && _onBuildVariantUpToDate(variant)) return;

  // The size is not known until a manifest has been read, so the page first gets the version with
  // -1.
  _postEvent("onUpdateInfoChanged", UpdateInfoValue(variant.version(), -1));
  _setStatus(STATUS_UPDATE_IS_AVAILABLE);

  ErrorInfo error;
  _manifestPath = CreateManifestFilePath(variant.manifest_url(), _cacheRoot, &error);
  if (_manifestPath.Buffer == nullptr) {
    LogDebug(
        "Transitioning to STATUS_CHECK_FOR_UPDATE_NEEDED because CreateManifestFilePath() "
        "failed.");
    _setStatus(STATUS_CHECK_FOR_UPDATE_NEEDED);
    return;
  }

  Manifest manifest;
  if (LoadManifestFromDisk(manifest, variant.manifest_hash(), _manifestPath)) {
    LogDebug("Calling _displayUpdateInformation() because the build variant is not up-to-date.");
    // No placeholder is asked for, since the -1 was already posted above.
    _displayUpdateInformation(variant, manifest, false);
  } else {
    LogDebug(
        "Calling _downloadManifest() because _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant "
        "was requested but the manifest was not found locally.");
    // `variant` can refer to an entry of _buildVariants, which the next version answer clears, so
    // the member keeps its own value for the download.
    _manifestVariant = variant;
    _downloadManifest(variant.manifest_url(), STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY,
                      true);
  }
}

bool UpdaterWindow::_onBuildVariantUpToDate(const BuildVariant& variant) {
  StartCrashReporter(_installRoot);
  _postEvent("onUpdateInfoChanged", UpdateInfoValue(variant.version(), 0));

  // With fewer than two variants there is nothing to choose, so play starts without a click,
  // directly or through a restart into the installed path. With more, the window stops at
  // STATUS_UP_TO_DATE and waits for the player.
  if (_getVersionResponse.build_variants_size() < 2) {
    if (!_runningFromInstalledPath) {
      LogDebug(
          "Restarting because _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant() was called, "
          "we are up-to-date but not running out of installed path.");
      ErrorInfo error;
      return _restart(error);
    }
    LogDebug(
        "Transitioning to STATUS_PLAYING because "
        "_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant() was requested and we are "
        "up-to-date.");
    _setStatus(STATUS_PLAYING);
    return true;
  }

  LogDebug(
      "Transitioning to STATUS_UP_TO_DATE_BUT_MORE_THAN_ONE_BUILD_VARIANT_IS_AVAILABLE because "
      "_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant() was requested and we are up-to-date "
      "BUT there is more than one build variant available.");
  _setStatus(STATUS_UP_TO_DATE);
  return true;
}

// Works out the download size as the sum of the manifest's chunk sizes whose hashes are not yet in
// the installation.
void UpdaterWindow::_displayUpdateInformation(const BuildVariant& variant, const Manifest& manifest,
                                              bool postPlaceholderFirst) {
  if (postPlaceholderFirst) {
    _postEvent("onUpdateInfoChanged", UpdateInfoValue(variant.version(), -1));
  }

  // A repeated hash keeps its first size.
  NeededHashMap needed;
  // Keying by hash counts shared content once: two files with the same hash and size 100 plus
  // another of size 50 give 150, not 250. Archive entries go into the same map, so content shared
  // between a file and an archive is also counted once.
  for (const File& file : manifest.file()) {
    needed.try_emplace(file.data_hash(),
                       static_cast<std::uint32_t>(file.data_size_inside_patch_chunk()));
  }
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    for (const VkzArchiveEntry& entry : archive.entry()) {
      needed.try_emplace(entry.header_hash(),
                         static_cast<std::uint32_t>(entry.data_size_inside_patch_chunk()));
    }
  }

  UpdateFailure failure;
  if (!RemoveLocallyPresentHashes(_installRoot, needed, failure)) {
    _notifyUpdateFailed(failure);
    return;
  }

  // Each size is held in 32 bits, but the total is 64 bits wide, so an install of more than 4 GiB
  // does not wrap.
  std::uint64_t sum = 0;
  for (const auto& [hash, size] : needed) sum += size;

  // Nothing left to fetch is not enough to be up to date. The hash is calculated afresh, replacing
  // the stored one, and must also match the variant's.
  if (sum == 0) {
    _installationHash = CalculateInstallationHash(_installRoot, _installedRunnerPath);
    if (_installationHash == variant.installation_hash()) {
      LogDebug(
          "Transitioning to STATUS_UP_TO_DATE_BUT_MORE_THAN_ONE_BUILD_VARIANT_IS_AVAILABLE because "
          "we are up to date and _displayUpdateInformation() was called %s.",
          variant.name().c_str());
      _setStatus(STATUS_UP_TO_DATE);
      return;
    }
  }

  _postEvent("onUpdateInfoChanged",
             UpdateInfoValue(variant.version(), static_cast<std::int64_t>(sum)));
  LogDebug(
      "Transitioning to STATUS_UPDATE_IS_AVAILABLE because we are NOT up to date and "
      "_displayUpdateInformation() was called %s.",
      variant.name().c_str());
  _setStatus(STATUS_UPDATE_IS_AVAILABLE);
}

void UpdaterWindow::_playNow() {
  if (_updateIsInProgress()) {
    LogDebug("_playNow() is ignored because _updateIsInProgress() with status %d",
             static_cast<int>(_status.load()));
    return;
  }
  // A click is never dropped: a choice that cannot be played asks for a fresh check.
  const auto entry = _buildVariants.find(_desiredBuildVariantName);
  if (entry == _buildVariants.end()) {
    LogError("_playNow() failed, _desiredBuildVariantName %s is not found",
             _desiredBuildVariantName.c_str());
    LogDebug(
        "Transitioning to STATUS_CHECK_FOR_UPDATE_NEEDED because _playNow() was called for an "
        "unknown build variant.");
    _setStatus(STATUS_CHECK_FOR_UPDATE_NEEDED);
    return;
  }

  const auto& answer = _getVersionResponse.build_variants();
  // Compared by the variant's own name and version, because the map key may carry a suffix: the
  // choice "A (stable)" is found in the answer as "A".
  for (const BuildVariant& variant : answer) {
    if (variant.name() == entry->second.name() && variant.version() == entry->second.version()) {
      LogDebug("Calling _playNowIfUpToDate() because _playNow() was called for build variant %s.",
               _desiredBuildVariantName.c_str());
      _playNowIfUpToDate(variant);
      return;
    }
  }
  if (answer.size() == 1) {
    LogDebug(
        "Calling _playNowIfUpToDate() because _playNow() was called for a single build variant "
        "%s.",
        answer[0].name().c_str());
    _playNowIfUpToDate(answer[0]);
    return;
  }
  LogError("_playNow() failed, build variant %s version %s is not in the last answer",
           entry->second.name().c_str(), entry->second.version().c_str());
  LogDebug(
      "Transitioning to STATUS_CHECK_FOR_UPDATE_NEEDED because _playNow() was called for a build "
      "variant that is not in the last answer.");
  _setStatus(STATUS_CHECK_FOR_UPDATE_NEEDED);
}

bool UpdaterWindow::_playNowIfUpToDate(const BuildVariant& variant) {
  // Calculated anew instead of using the stored value, so the decision to play rests on the
  // installation as it is at this moment.
  _installationHash = CalculateInstallationHash(_installRoot, _installedRunnerPath);
  if (_installationHash != variant.installation_hash()) return false;

  if (_runningFromInstalledPath) {
    LogDebug(
        "Transitioning to STATUS_PLAYING because _playNowIfUpToDate() was requested and we are "
        "up-to-date.");
    _setStatus(STATUS_PLAYING);
  } else {
    LogDebug(
        "Restarting because _playNowIfUpToDate() was called, we are up-to-date but not running "
        "out of installed path.");
    ErrorInfo error;
    // A failed restart leaves this window open, so it returns to the up-to-date state, from which
    // play can be asked for again.
    if (!_restart(error)) _setStatus(STATUS_UP_TO_DATE);
  }
  return true;
}
