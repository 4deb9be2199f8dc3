// The update check and the launcher's copy of itself in the installation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "patcher/installation_hash.h"
#include "platform/win32/folders.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "updater/updater_window.h"

namespace {

// Decides which launcher copy should run and asks the update service for the current version.
// _installRunner hashes the running and the installed executable; _updateInstallationInfo needs
// the path it set and reports sizes to the page. _checkForUpdate starts an asynchronous call whose
// answer arrives through the completion queue, and _handleGetVersionResponse compares the
// published launcher hash with the two stored ones. It then restarts, downloads a launcher or goes
// on to _handleGetVersionResponseStep2, while its retries go back through _checkForUpdate with
// force set.
constexpr char kInstalledRunner[] = "bin\\orvix.exe";

// The same length and the same text, ASCII letters compared without case.
bool SamePathIgnoringCase(const UNICODE_STRING& a, const UNICODE_STRING& b) {
  if (a.Length != b.Length) return false;
  // Length counts bytes, so a 26-byte string has 13 units; the buffer need not end in a null.
  const std::size_t units = a.Length / sizeof(WCHAR);
  for (std::size_t i = 0; i < units; ++i) {
    WCHAR x = a.Buffer[i];
    WCHAR y = b.Buffer[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<WCHAR>(x + (u'a' - u'A'));
    if (y >= u'A' && y <= u'Z') y = static_cast<WCHAR>(y + (u'a' - u'A'));
    if (x != y) return false;
  }
  return true;
}

// {"path": DOS form of `path`, "size": 64-bit size}.
VALUE PathAndSizeValue(const UNICODE_STRING& path, std::uint64_t size) {
  VALUE map;
  ValueInit(&map);
  VALUE key;
  VALUE item;
  ValueInit(&key);
  ValueInit(&item);

  const std::u16string_view dos = NtPathToDosView(path);
  ValueStringDataSet(&key, u"path", 4, UT_STRING_STRING);
  ValueStringDataSet(&item, dos.data(), static_cast<UINT>(dos.size()), UT_STRING_STRING);
  ValueSetValueToKey(&map, &key, &item);

  ValueStringDataSet(&key, u"size", 4, UT_STRING_STRING);
  // Sent as a big integer, which the page receives as 0n for an empty folder, so large sizes stay
  // exact.
  ValueInt64DataSet(&item, static_cast<LONGLONG>(size), T_BIG_INT, 0);
  ValueSetValueToKey(&map, &key, &item);

  ValueClear(&key);
  ValueClear(&item);
  return map;
}

}  // namespace

void UpdaterWindow::_installRunner() {
  ErrorInfo error;
  WCHAR self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A path that does not fit makes the call return the buffer size, so 259 characters is the
  // longest accepted.
  if (length == 0 || length >= MAX_PATH) {
    // A cut path names another file.
    error.FromLastError("GetModuleFileNameW");
    LogError("Failed to obtain path to self, %s returned error code %d / %s", error.method,
             error.code, error.MessageText());
    return;
  }
  if (!_selfPath.AssignDosPath(self, &error)) {
    LogError("Failed to obtain path to self, %s returned error code %d / %s", error.method,
             error.code, error.MessageText());
    return;
  }

  {
    MappedView image = MapFileByPath(_selfPath, &error);
    if (!image) {
      LogError("Failed to open own executable for reading, %s returned error code %d / %s",
               error.method, error.code, error.MessageText());
      return;
    }
    _selfHash = ankerl::unordered_dense::detail::wyhash::hash(image.data, image.size);
  }

  // The size less one drops the literal's terminator: 14 bytes become the 13 characters of the
  // relative path.
  _installedRunnerPath = JoinNtPath(_installRoot, kInstalledRunner, sizeof(kInstalledRunner) - 1);

  if (SamePathIgnoringCase(_installedRunnerPath, _selfPath)) {
    _runningFromInstalledPath = true;
    _installedRunnerExeHash = _selfHash;
  } else {
    _runningFromInstalledPath = false;
    // An installed copy that can be read is kept even when it differs from this one, since only
    // the published hash tells which is current. If it cannot be mapped, for whatever reason, this
    // executable is copied there.
    MappedView installed = MapFileByPath(_installedRunnerPath, &error);
    if (installed) {
      _installedRunnerExeHash =
          ankerl::unordered_dense::detail::wyhash::hash(installed.data, installed.size);
    } else {
      // Clears the failed mapping's details, so that a message below describes the copy alone.
      error.Reset();
      if (CopyFileMapped(_selfPath, _installedRunnerPath, &error)) {
        _installedRunnerExeHash = _selfHash;
      } else {
        WCHAR* dos = NtPathToDosString(_installedRunnerPath);
        LogError("Failed to copy runner to the desired location %ls failed, %s returned %d / %s",
                 static_cast<const WCHAR*>(dos), error.method, error.code, error.MessageText());
        std::free(dos);
        // Zero stands for an installed copy of unknown content, so a non-zero published hash does
        // not match it.
        _installedRunnerExeHash = 0;
      }
    }
  }

  _createShortcuts();
}

void UpdaterWindow::_updateInstallationInfo() {
  {
    ErrorInfo error;
    std::uint64_t size = 0;
    if (!GetDirectorySize(_installRoot, &size, &error)) {
      LogError("Failed to resolve installation size, %s returned %d / %s", error.method, error.code,
               error.MessageText());
    }
    // Posted even after a failed measurement, which is only logged.
    _postEvent("onInstallationChanged", PathAndSizeValue(_installRoot, size));
  }
  {
    ErrorInfo error;
    std::uint64_t size = 0;
    if (!GetDirectorySize(_cacheRoot, &size, &error)) {
      LogError("Failed to resolve installation size, %s returned %d / %s", error.method, error.code,
               error.MessageText());
    }
    _postEvent("onCacheChanged", PathAndSizeValue(_cacheRoot, size));
  }
  _installationHash = CalculateInstallationHash(_installRoot, _installedRunnerPath);
}

// `force` skips the two checks for work in progress, but not those for a closing window or a call
// still in flight. A caller that retries must therefore have _updateContext cleared first.
void UpdaterWindow::_checkForUpdate(bool useFallback, bool force) {
  // Once the window closes the worker shuts the completion queue down, and a call started on it
  // aborts the process; a transfer completing while the queue drains can still lead here.
  if (_closing) return;
  if (!force && _updateIsInProgress()) {
    LogDebug("_checkForUpdate() is ignored because _updateIsInProgress() with status %d",
             static_cast<int>(_status.load()));
    return;
  }
  // The answer of a second check could start a second launcher download over the first.
  if (!force && _selfUpdateDownload != nullptr) {
    LogDebug("_checkForUpdate() is ignored because the launcher update is downloading");
    return;
  }
  if (_updateContext != nullptr) {
    LogError("Update is not in progress but _updateContext is not nullptr.");
    return;
  }

  GetVersionRequest request;
  request.set_architecture(ARCHITECTURE_WINDOWS_CLIENT);

  // A gRPC client context serves a single call and must outlive it, hence a new one for each
  // check.
  _updateContext = new grpc::ClientContext();
  if (!_bearer.empty()) _updateContext->AddMetadata("authorization", _bearer);
  // Kept to compare with _bearer when the answer arrives, as the sign-in can change meanwhile.
  _getVersionBearer = _bearer;
  _useFallback = useFallback;

  // The reader lives in the call's arena; the finish lands in the completion queue.
  std::unique_ptr<grpc::ClientAsyncResponseReader<GetVersionResponse>> reader =
      _updateStub[useFallback ? 1 : 0]->AsyncGetVersion(_updateContext, request, &_completionQueue);
  // gRPC writes the response and status until the tag comes out of the queue, so neither may be
  // read before. The tag is a plain number in pointer form and is not dereferenced.
  reader->Finish(&_getVersionResponse, &_getVersionStatus,
                 reinterpret_cast<void*>(static_cast<std::intptr_t>(TAG_GET_VERSION)));

  LogDebug("Transitioning to STATUS_CHECKING_FOR_UPDATES because _checkForUpdate() was called.");
  _setStatus(STATUS_CHECKING_FOR_UPDATES);
}

void UpdaterWindow::_handleGetVersionResponse() {
  if (_status != STATUS_CHECKING_FOR_UPDATES) {
    LogError("UpdaterWindow::_handleGetVersionResponse() error: Unexpected status %d",
             static_cast<int>(_status.load()));
  }
  if (_updateContext != nullptr) {
    LogError("UpdaterWindow::_handleGetVersionResponse() error: _context is not nullptr");
  }

  // A sign-in or sign-out while the call was in flight had its own check dropped: this answer is
  // for the other account, so ask again for the current one.
  if (_getVersionBearer != _bearer) {
    LogDebug("Checking again because the sign-in changed while _checkForUpdate() was in flight.");
    // Starts over on the primary stub, even if the dropped answer came from the fallback.
    _checkForUpdate(false, true);
    return;
  }

  if (!_getVersionStatus.ok()) {
    const std::string& message = _getVersionStatus.error_message();
    const std::string& details = _getVersionStatus.error_details();
    LogError("GetVersionResponse returned error: %s %s", message.c_str(), details.c_str());
    // Only UNAVAILABLE from the primary stub leads to the fallback. If that is unavailable too,
    // _useFallback is already true and the failure is reported, so there is no endless switching.
    // Other errors are reported at once.
    if (_getVersionStatus.error_code() == grpc::StatusCode::UNAVAILABLE && !_useFallback) {
      LogError("Switching to fallback");
      _checkForUpdate(true, true);
      return;
    }
    UpdateFailure failure;
    failure.Set(CheckForUpdate, UnableToConnectToTheUpdateService, "AsyncGetVersion",
                static_cast<std::int32_t>(_getVersionStatus.error_code()), message + details);
    _notifyUpdateFailed(failure);
    return;
  }

  // With 7 published, an installed 7 needs at most a restart into it; an installed 5 and a running
  // 7 lead to a copy and a restart; 5 and 6 lead to a download.
  const std::uint64_t current = _getVersionResponse.launcher_hash();
  if (_installedRunnerExeHash == current) {
    if (!_runningFromInstalledPath) {
      LogDebug(
          "Restarting because not running out of an installed path AND the installed path is "
          "up-to-date.");
      ErrorInfo error;
      // After a successful restart this process must not touch the game; after a failed one it
      // carries on itself.
      if (_restart(error)) return;
    }
    _handleGetVersionResponseStep2();
    return;
  }

  // Reached only when the installed hash differs. _installRunner stores equal hashes when running
  // from the installed path, so a match here means this copy was started from elsewhere.
  if (_selfHash == current) {
    // The copy's result does not matter: a failed restart goes on with this copy.
    ErrorInfo ignored;
    CopyFileMapped(_selfPath, _installedRunnerPath, &ignored);
    LogDebug(
        "Restarting after copying ourselves to the desired location because self exe is "
        "up-to-date but installed one is not.");
    ErrorInfo error;
    if (!_restart(error)) _handleGetVersionResponseStep2();
    return;
  }

  // A false result goes on at once with the running launcher; otherwise the next step is left to
  // the download.
  if (!_downloadSelfUpdate()) _handleGetVersionResponseStep2();
}
