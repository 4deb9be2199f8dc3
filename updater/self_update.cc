// The launcher's own update and the restart into the installed launcher.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "patcher/zstd_frame.h"
#include "patcher/transfer_diagnostics.h"
#include "platform/win32/clock.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "updater/updater_window.h"

namespace {

// The new executable is written in one 32-bit transfer.
constexpr unsigned long long kMaxLauncherSize = 0xFFFFFFFFull;

// The result is in raw performance counter ticks, not milliseconds; a difference between two
// values becomes time only after division by the counter's frequency.
std::int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

// Only starts the transfer: the handle is added to the shared multi handle and the result arrives
// later in _onSelfUpdateDownloadComplete(). The status must be STATUS_CHECKING_FOR_UPDATES, so a
// second call during a running download is refused. False means that nothing was started, and the
// caller then has to carry on by itself.
bool UpdaterWindow::_downloadSelfUpdate() {
  if (_status != STATUS_CHECKING_FOR_UPDATES) {
    LogError("UpdaterWindow::_downloadSelfUpdate() error: Unexpected status %d",
             static_cast<int>(_status.load()));
    return false;
  }

  CURL* easy = CreateEasyHandle(_dnsAttempt);
  if (easy == nullptr) {
    LogError("UpdaterWindow::_downloadSelfUpdate() error: curl_easy_init() returned nullptr");
    _setSelfUpdateError(SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
    return false;
  }
  const CURLMcode added = curl_multi_add_handle(_multi, easy);
  if (added != CURLM_OK) {
    LogError(
        "UpdaterWindow::_downloadSelfUpdate() error: curl_multi_add_handle() returned "
        "errorCode %d / %s",
        static_cast<int>(added), curl_multi_strerror(added));
    // The handle did not join the multi handle and no download handler holds it yet, so it is
    // released here directly.
    ReleaseEasyHandle(easy);
    _setSelfUpdateError(SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
    return false;
  }

  // From here on the easy handle is reached through the handler, whose _easy, _buffer and _dataEnd
  // are read when the transfer ends.
  _selfUpdateDownload =
      new MemoryDownloadHandler(easy, _getVersionResponse.launcher_url(), &_bytesCounter);
  _lastProgressTime = Now();
  LogDebug(
      "Transitioning to STATUS_DOWNLOADING_SELF_UPDATE because _downloadSelfUpdate() was called.");
  _setStatus(STATUS_DOWNLOADING_SELF_UPDATE);
  _setSelfUpdateError(SELF_UPDATE_NO_ERROR);
  return true;
}

// Checks, saves and starts the downloaded launcher. Every failure exit goes through
// _handleGetVersionResponseStep2(), so a broken self-update does not stall the version check. Two
// paths leave without that call: a DNS retry that was started, and a successful restart.
void UpdaterWindow::_onSelfUpdateDownloadComplete(const CURLMsg* message) {
  _notifyDownloadStatsChanged(Now());

  const CURLcode result = message->data.result;
  if (result != CURLE_OK) {
    // Read before the release below, because the details come from the easy handle;
    // LogFailedDownload() needs them once the handler is gone.
    const TransferEnd end = ReadTransferEnd(_selfUpdateDownload->_easy);
    ReleaseMemoryDownload(_selfUpdateDownload);

    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      LogDebug("Failed to resolve DNS");
      // The counter is raised before the retry because _downloadSelfUpdate() hands it to
      // CreateEasyHandle(). At 4 one more attempt is made with 5; if that also fails to resolve,
      // the failure is logged and reported like any other. Other transfer errors are not retried.
      if (_dnsAttempt < 5) {
        ++_dnsAttempt;
        // Back to the check's status without an event, so that the download is accepted again.
        _status = STATUS_CHECKING_FOR_UPDATES;
        // A retry that cannot start must not leave the window checking for ever.
        if (!_downloadSelfUpdate()) _handleGetVersionResponseStep2();
        return;
      }
    }

    LogFailedDownload(end, result);
    _setSelfUpdateError(SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
    _handleGetVersionResponseStep2();
    return;
  }

  // Both values point into the download's buffer, so the download must stay alive until
  // decompression has finished.
  const auto* frame = reinterpret_cast<const std::uint8_t*>(_selfUpdateDownload->_buffer);
  const auto frameSize =
      static_cast<std::size_t>(_selfUpdateDownload->_dataEnd - _selfUpdateDownload->_buffer);

  // The new launcher, decompressed and checked; null after any failure.
  void* launcher = nullptr;
  std::size_t launcherSize = 0;
  const unsigned long long contentSize = CheckedContentSize(frame, frameSize, kMaxLauncherSize);
  if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR) {
    // zstd defines these two results as the unsigned forms of -1 (unknown) and -2 (error), so the
    // cast keeps the value and %zd prints it as a small negative number.
    const auto value = static_cast<std::size_t>(contentSize);
    LogError(
        "Failed to decompress downloaded self-update, ZSTD_getFrameContentSize() returned error "
        "%zd / %s",
        value, ZSTD_getErrorName(value));
  } else {
    launcherSize = static_cast<std::size_t>(contentSize);
    // One byte at least, so that an empty launcher is not taken for a failed allocation.
    launcher = std::malloc(launcherSize != 0 ? launcherSize : 1);
    if (launcher == nullptr) {
      LogError(
          "Failed to decompress downloaded self-update, malloc() was unable to allocate %zd "
          "bytes",
          launcherSize);
    } else {
      const std::size_t decompressed =
          ZSTD_decompressDCtx(_dctx, launcher, launcherSize, frame, frameSize);
      // The compressed copy is no longer needed, and dropping it now means that it does not stay
      // in memory during hashing and saving.
      ReleaseMemoryDownload(_selfUpdateDownload);
      // zstd reports errors as values close to the top of std::size_t, so this one comparison
      // catches a decoding error as well as output shorter than the frame announced.
      if (decompressed != launcherSize) {
        LogError(
            "Failed to decompress downloaded self-update, uncompressedDataSize %zd != "
            "uncompressedBufferCapacity %zd",
            decompressed, launcherSize);
        std::free(launcher);
        launcher = nullptr;
      } else {
        // The hash is taken over the decompressed bytes, so launcher_hash has to describe the
        // executable itself and not the compressed download.
        const std::uint64_t hash =
            ankerl::unordered_dense::detail::wyhash::hash(launcher, launcherSize);
        if (hash != _getVersionResponse.launcher_hash()) {
          LogError(
              "Failed to verify downloaded self-update, content hash 0x%016llx != launcher_hash "
              "0x%016llx",
              static_cast<unsigned long long>(hash),
              static_cast<unsigned long long>(_getVersionResponse.launcher_hash()));
          std::free(launcher);
          launcher = nullptr;
        }
      }
    }
  }
  // Covers the branches that ended before decompression; after a decompression the download has
  // already been released above.
  ReleaseMemoryDownload(_selfUpdateDownload);

  if (launcher == nullptr) {
    _setSelfUpdateError(SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
    _handleGetVersionResponseStep2();
    return;
  }

  // The cast to 32 bits loses nothing as long as the content size was held to kMaxLauncherSize,
  // which is the largest 32-bit value.
  const bool saved = _saveSelfUpdate(launcher, static_cast<std::uint32_t>(launcherSize));
  std::free(launcher);
  if (!saved) {
    _setSelfUpdateError(SELF_UPDATE_ERROR_SAVE_FAILED);
    _handleGetVersionResponseStep2();
    return;
  }

  LogDebug("Restarting after self-update is complete.");
  ErrorInfo error;
  // Must follow the save, since _restart() starts whatever file lies at _installedRunnerPath. On
  // success it has already set STATUS_RESTARTING; on failure this process keeps running and goes
  // on with the check.
  if (_restart(error)) {
    _setSelfUpdateError(SELF_UPDATE_NO_ERROR);
  } else {
    _setSelfUpdateError(SELF_UPDATE_ERROR_RESTART_FAILED);
    _handleGetVersionResponseStep2();
  }
}

// Writes the launcher under its installed name, replacing the file in place if it can be opened
// and otherwise renaming it first. The handle is closed by the time this returns, because Windows
// refuses to start an executable that is still open for writing.
bool UpdaterWindow::_saveSelfUpdate(const void* data, std::uint32_t size) {
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(_installedRunnerPath, false, &error);
  if (!file) {
    // In use (the running launcher): moved aside, and a new file takes its name.
    error.Reset();
    static constexpr char kOld[] = ".old";
    const NtPath aside = AppendToNtPath(_installedRunnerPath, kOld, sizeof(kOld) - 1);
    if (aside.Buffer == nullptr) {
      error.SetNtStatus("AppendToNtPath", STATUS_NAME_TOO_LONG);
    }
    // A set error.method means the new name could not be built, and then the rename is not tried.
    // Both failures share one log line because each leaves its step and code in error.
    if (error.method != nullptr || !RenameFile(_installedRunnerPath, aside, &error)) {
      LogError("Failed to rename orvix.exe that's in use, %s returned error code %d / %s",
               error.method, error.code, error.MessageText());
      return false;
    }
    file = CreateFileForWriting(_installedRunnerPath, false, &error);
    if (!file) {
      LogError("Failed to open orvix.exe for writing, %s returned error code %d / %s", error.method,
               error.code, error.MessageText());
      return false;
    }
  }
  if (!WriteToFile(file.get(), data, size, &error)) {
    LogError("Failed to write downloaded self-update data to disk, %s returned error code %d / %s",
             error.method, error.code, error.MessageText());
    return false;
  }
  file.reset();
  return true;
}

// Swaps the program name and keeps the arguments, including the space before them. With the
// program C:\b.exe, both "C:\my a.exe" -x (quoted) and a.exe -x give "C:\b.exe" -x. A null line, a
// quoted name without its closing quote or an unquoted name without a space gives the quoted
// program alone.
std::u16string UpdaterWindow::_restartCommandLine(const WCHAR* commandLine,
                                                  std::u16string_view program) {
  // The arguments: after the closing quote of a quoted program name, else from the first space.
  std::u16string_view arguments;
  if (commandLine != nullptr) {
    const std::u16string_view line(commandLine);
    if (!line.empty() && line.front() == u'"') {
      const std::size_t close = line.find(u'"', 1);
      if (close != std::u16string_view::npos) arguments = line.substr(close + 1);
    } else {
      const std::size_t space = line.find(u' ');
      if (space != std::u16string_view::npos) arguments = line.substr(space);
    }
  }
  std::u16string restart;
  restart.reserve(program.size() + arguments.size() + 2);
  restart += u'"';
  restart += program;
  restart += u'"';
  restart += arguments;
  return restart;
}

// Starts _installedRunnerPath with this process's own arguments. A caller that wants another
// executable started sets that member first, as _uninstall() does. This process is not ended here;
// only its status changes.
bool UpdaterWindow::_restart(ErrorInfo& error) {
  std::u16string commandLine =
      _restartCommandLine(GetCommandLineW(), NtPathToDosView(_installedRunnerPath));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // With no application name given, Windows takes the program from the command line, so the quotes
  // keep a path with spaces whole. The function may write to that text, hence the modifiable
  // buffer.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    // Taken before the log call, which could overwrite the thread's last error.
    error.FromLastError("CreateProcessW");
    LogError("Failed to restart %ls, %s returned %d / %s",
             static_cast<const WCHAR*>(commandLine.c_str()), error.method, error.code,
             error.MessageText());
    return false;
  }

  LogDebug(
      "Transitioning to STATUS_RESTARTING after running %ls because _restart() was "
      "requested.",
      static_cast<const WCHAR*>(commandLine.c_str()));
  CloseHandle(process.hProcess);
  _setStatus(STATUS_RESTARTING);
  return true;
}
