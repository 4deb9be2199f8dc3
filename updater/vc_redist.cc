// The Visual C++ runtime: the installed build, the installer's download, check and run.
#include "updater/vc_redist.h"

#include <string>
#include <vector>

#include "patcher/transfer_diagnostics.h"
#include "platform/settings.h"
#include "platform/win32/clock.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "platform/win32/version.h"
#include "platform/win32/wintrust.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "updater/updater_window.h"

namespace {

// Reads the installed C++ runtime's build number and, on the worker thread, fetches the runtime's
// installer into memory, saves it to the temporary folder, checks its signer and runs it.
// _updateVcRedist only queues the transfer on the shared multi handle; _onVcRedistDownloadComplete
// does the rest once that transfer ends. A successful install goes back to the patch flow through
// _updateNow(true). A failure in the completion step ends in _notifyUpdateFailed, except an
// unresolved host with DNS attempts left, which queues the download again.
std::int64_t Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The longest installer command line, terminator included.
constexpr std::size_t kMaxCommandLine = 512;

}  // namespace

// Returns the third part of the library's file version, or 0 when the library is not found or its
// version block cannot be read, so a caller cannot tell these cases apart.
std::uint16_t GetInstalledVcRedistBuildNumber() {
  static constexpr char16_t kLibrary[] = u"msvcp140_1.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(kLibrary, &handle);
  if (size == 0) return 0;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(kLibrary, handle, size, block.data())) return 0;
  // Points into `block` after the query, so it is valid only while the vector lives.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return 0;
  }
  // The low version half packs build and revision: for 14.38.33130.0 it is 33130 << 16, and the
  // shift gives 33130.
  return static_cast<std::uint16_t>(info->dwFileVersionLS >> 16);
}

// Passes only when Windows accepts the file's signature and the signer's display name equals the
// configured one exactly, case included. On false, `error` is set for either reason.
bool VerifyInstallerSignature(const WCHAR* path, ErrorInfo* error) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // VERIFY keeps the provider state open in hWVTStateData; the signer is read from it below, and
  // it stays allocated until the CLOSE call.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);

  bool trusted = result == 0;
  if (!trusted) {
    error->SetWin32Error("WinVerifyTrust", static_cast<std::uint32_t>(result));
  } else {
    // The signer's name, from the leaf of the verified chain.
    std::u16string signer;
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signature =
        provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signature != nullptr && signature->csCertChain > 0 && signature->pasCertChain != nullptr) {
      PCCERT_CONTEXT certificate = signature->pasCertChain[0].pCert;
      const DWORD count =
          CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
      // The count includes the terminator: a 5-character name gives 6, is read into 6 units and
      // cut back to 5. A count of 1 means no name, and `signer` stays empty for the comparison.
      if (count > 1) {
        signer.resize(count);
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signer.data(),
                           count);
        signer.resize(count - 1);
      }
    }
    if (signer != platform::Utf8ToUtf16(platform::CodeSignerName())) {
      trusted = false;
      error->SetWin32Error("WinVerifyTrust", static_cast<std::uint32_t>(CERT_E_CN_NO_MATCH));
    }
  }
  // Runs on success and failure alike, and only after the name has been copied, because closing
  // frees the chain that `signature` points into.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return trusted;
}

void UpdaterWindow::_updateVcRedist() {
  CURL* easy = CreateEasyHandle(_dnsAttempt);
  if (easy == nullptr) {
    LogError("UpdaterWindow::_updateVcRedist() error: curl_easy_init() returned nullptr");
    return;
  }
  const CURLMcode added = curl_multi_add_handle(_multi, easy);
  if (added != CURLM_OK) {
    LogError(
        "UpdaterWindow::_updateVcRedist() error: curl_multi_add_handle() returned errorCode %d / "
        "%s",
        static_cast<int>(added), curl_multi_strerror(added));
    // The multi handle did not take the easy handle, so it is still owned here.
    ReleaseEasyHandle(easy);
    return;
  }
  LogDebug("Downloading vc_redist.");
  _vcRedistDownload = new MemoryDownloadHandler(easy, platform::VcRedistDownloadUrl(),
                                                &_bytesCounter);
  // Progress is timed from this start, not from an earlier transfer.
  _lastProgressTime = Now();
  _setStatus(STATUS_DOWNLOADING_VCREDIST);
}

void UpdaterWindow::_onVcRedistDownloadComplete(const CURLMsg* message) {
  LogDebug("Finished downloading vc_redist.");
  _notifyDownloadStatsChanged(Now());

  const CURLcode result = message->data.result;
  if (result != CURLE_OK) {
    // Read before the release below, which ends the life of the easy handle; `result` was copied
    // out of the message for the same reason.
    const TransferEnd end = ReadTransferEnd(_vcRedistDownload->_easy);
    ReleaseMemoryDownload(_vcRedistDownload);

    if (result == CURLE_COULDNT_RESOLVE_HOST) {
      LogDebug("Failed to resolve DNS");
      // Counting from 1, failures on attempts 1 to 4 start the download again with the next
      // number, and the fifth is reported. The old handler is already released, so the new one can
      // take its place.
      if (_dnsAttempt < 5) {
        ++_dnsAttempt;
        _updateVcRedist();
        return;
      }
    }
    LogFailedDownload(end, result);
    UpdateFailure failure;
    failure.Set(UpdateVcRedist, ErrorDownloadingFile, "_onVcRedistDownloadComplete",
                static_cast<std::int32_t>(result),
                std::string(curl_easy_strerror(result)) +
                    " ResponseCode: " + HttpStatusReason(end.responseCode));
    _notifyUpdateFailed(failure);
    return;
  }

  ErrorInfo error;
  NtPath installer;
  NtPath temp;
  if (!ResolveTempRoot(&temp, &error)) {
    LogError("Failed to obtain temporary path, %s returned error code %d / %s", error.method,
             error.code, error.MessageText());
  } else {
    static constexpr char kInstaller[] = "vcredist.exe";
    installer = JoinNtPath(temp, kInstaller, sizeof(kInstaller) - 1);
    if (installer.Buffer == nullptr) {
      error.SetNtStatus("JoinNtPath", STATUS_NAME_TOO_LONG);
    } else {
      const std::u16string_view dos = NtPathToDosView(installer);
      LogDebug("Saving downloaded vc_redist to %.*ls.", static_cast<int>(dos.size()), dos.data());
      const char* data = _vcRedistDownload->_buffer;
      const auto size = static_cast<std::size_t>(_vcRedistDownload->_dataEnd - data);
      // The write takes a 32-bit size; without this check a buffer of 4294967296 + 10 bytes would
      // be saved as 10 bytes.
      if (size > UINT32_MAX) {
        error.SetNtStatus("WriteWholeFile", kFileTooLargeStatus);
      } else {
        WriteWholeFile(installer, data, static_cast<std::uint32_t>(size), &error);
      }
    }
    // A non-null `method` marks a failure from the join, the size check or the write. A failed
    // temporary folder was logged above and joins the others at the check after the release.
    if (error.method != nullptr) {
      LogError("Failed to save the downloaded vcredist, %s returned error code %d / %s",
               error.method, error.code, error.MessageText());
    }
  }
  // The buffer is on disk or given up by now, so its memory is freed before the long wait for the
  // installer.
  ReleaseMemoryDownload(_vcRedistDownload);
  if (error.method != nullptr) {
    UpdateFailure failure;
    failure.SetFromError(UpdateVcRedist, UnableToSaveDataToDisk, error);
    _notifyUpdateFailed(failure);
    return;
  }
  _setStatus(STATUS_INSTALLING_VCREDIST);

  const std::u16string path(NtPathToDosView(installer));
  // The quotes keep a path with spaces together as the program name.
  std::u16string commandLine = u"\"" + path + u"\" /install /norestart";
  // Reads `error` by reference, so it must be filled in before the call.
  const auto failToStart = [&](const char* step) {
    LogError("Failed to run '%ls', %s failed with %d / %s.",
             static_cast<const WCHAR*>(commandLine.c_str()), step, error.code,
             error.MessageText());
    UpdateFailure failure;
    failure.SetFromError(UpdateVcRedist, UnableToStartNewProcess, error);
    _notifyUpdateFailed(failure);
  };
  // Quotes and switches add 22 characters: a 489-character path gives 511 and fits with its
  // terminator, one of 490 gives 512 and is refused.
  if (commandLine.size() >= kMaxCommandLine) {
    // A cut command line would name another program.
    error.SetWin32Error("CreateProcessW", ERROR_FILENAME_EXCED_RANGE);
    failToStart(error.method);
    return;
  }
  LogDebug("Running %ls to install vc_redist.", static_cast<const WCHAR*>(commandLine.c_str()));

  // Checks the saved file rather than the downloaded buffer, and has to come before CreateProcessW
  // so that a refused file is not started.
  if (!VerifyInstallerSignature(path.c_str(), &error)) {
    failToStart(error.method);
    return;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // With no application name, the program is taken from the quoted start of the command line.
  // CreateProcessW may write to that text, hence the mutable data().
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    error.FromLastError("CreateProcessW");
    failToStart(error.method);
    return;
  }
  // The installer shows its own window; the worker waits for it without a time limit.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
    error.FromLastError("GetExitCodeProcess");
    LogError("Failed to obtain the exit code of '%ls', %s failed with %d / %s.",
             static_cast<const WCHAR*>(commandLine.c_str()), error.method, error.code,
             error.MessageText());
    CloseHandle(process.hProcess);
    UpdateFailure failure;
    failure.SetFromError(UpdateVcRedist, UnableToStartNewProcess, error);
    _notifyUpdateFailed(failure);
    return;
  }
  CloseHandle(process.hProcess);

  // Both success codes resume the update. 3010 asks for a restart, which /norestart leaves to the
  // user, so the update does not wait for it.
  if (exitCode == 0) {
    LogError("VcRedist installation was successful.");
    _updateNow(true);
  } else if (exitCode == 3010) {
    LogError("VcRedist installation was successful but restart is recommended.");
    _updateNow(true);
  } else {
    LogError("Command '%ls' exited with a non-successful error code %d.",
             static_cast<const WCHAR*>(commandLine.c_str()), static_cast<int>(exitCode));
    // The installer's exit code travels as the error code, so the failure shown carries the
    // installer's own number.
    error.SetWin32Error("_onVcRedistDownloadComplete", exitCode);
    UpdateFailure failure;
    failure.SetFromError(UpdateVcRedist, ProcessExitedWithUnsuccessfulErrorCode, error);
    _notifyUpdateFailed(failure);
  }
}
