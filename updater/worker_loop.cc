// The worker thread: start-up, the polling loop, transfers, download figures.
#include <chrono>
#include <cstdint>
#include <utility>

#include "patcher/download_handler.h"
#include "patcher/transfer_diagnostics.h"
#include "platform/win32/clock.h"
#include "platform/win32/shell_link.h"
#include "shell/log.h"
#include "shell/process.h"
#include "updater/login_store.h"
#include "updater/updater_window.h"

namespace {

// Counter readings are ticks, not a unit of time. The window, interval and timeout they are
// compared with must be in ticks too; dividing by `_qpcFrequency` gives seconds.
std::int64_t CounterNow() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// The key length is counted without the terminator, and the number goes in as a 64-bit value so
// that byte counts above 2 GB keep their size.
void SetInt64Key(VALUE* map, const char16_t* key, std::int64_t number) {
  ScriptValue keyValue;
  ScriptValue item;
  ValueStringDataSet(&keyValue.value, key,
                     static_cast<UINT>(std::char_traits<char16_t>::length(key)), UT_STRING_STRING);
  ValueInt64DataSet(&item.value, number, T_BIG_INT, 0);
  ValueSetValueToKey(map, &keyValue.value, &item.value);
}

}  // namespace

// Start-up runs in order: saved login or update check, the two root folders, the runner, then the
// loop. A service call begun early is answered only when `_runPass` polls the completion queue, so
// its handler runs after the attempts to resolve both roots.
void UpdaterWindow::_threadMain() {
  // Links are made through COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // CoUninitialize must balance each successful CoInitializeEx, S_FALSE included, and must not
  // follow a failed one. Being declared first, the scope is destroyed after the other locals, so
  // COM is still up while they are released.
  struct ComScope {
    bool initialised;
    ~ComScope() {
      if (initialised) CoUninitialize();
    }
  } comScope{SUCCEEDED(com)};

  // The uninstall run does not enter the loop.
  if (HasUninstallSwitch()) {
    _uninstall();
    return;
  }

  ErrorInfo error;
  bool refreshLoginStarted = false;
  // No failure on the way to the saved login ends the thread. It leaves `refreshLoginStarted`
  // false, and the start goes on with an update check instead.
  CoTaskMemString documents = GetDocumentsFolder(&error);
  if (!documents) {
    LogError("Failed to resolve documents path, %s returned %d / %s", error.method, error.code,
             error.MessageText());
  } else {
    NtPath documentsPath;
    if (!documentsPath.AssignDosPath(documents.get(), &error)) {
      LogError("Failed to initialize documents path, %s returned %d / %s", error.method, error.code,
               error.MessageText());
    } else {
      static constexpr char kLoginConfig[] = "Orvix\\Vantorix\\login.cfg";
      // The length passed leaves out the terminator. JoinNtPath reports failure only through a
      // null Buffer, so the error text for the log is filled in by hand.
      NtPath loginConfigPath = JoinNtPath(documentsPath, kLoginConfig, sizeof(kLoginConfig) - 1);
      if (loginConfigPath.Buffer == nullptr) {
        error.SetNtStatus("JoinNtPath", STATUS_NAME_TOO_LONG);
        LogError("Failed to read login.cfg, %s returned %d / %s", error.method, error.code,
                 error.MessageText());
      } else {
        if (ReadLoginConfig(loginConfigPath, &error, &_loginConfig)) {
          refreshLoginStarted = _loginWithRefreshToken(false);
        }
        // The path is kept even when the file could not be read, so the member is set whenever the
        // path itself could be built.
        _loginConfigPath = std::move(loginConfigPath);
      }
    }
  }
  // The same `error` object serves the steps below, so what a failed login step left in it is
  // cleared first.
  error.Reset();
  if (!refreshLoginStarted) _checkForUpdate(false, false);

  // An unresolved installation or cache root is logged and start-up continues, so later code can
  // meet either path unset.
  if (!ResolveInstallRoot(&_installRoot, &error)) {
    LogError("Failed to resolve installation path, %s returned %d / %s", error.method, error.code,
             error.MessageText());
    error.Reset();
  }
  if (!ResolveCacheRoot(&_cacheRoot, &error)) {
    LogError("Failed to resolve cache path, %s returned %d / %s", error.method, error.code,
             error.MessageText());
    error.Reset();
  }

  _installRunner();
  _updateInstallationInfo();
  _run();
}

// There are two ways out. A restarting or playing status ends the loop and posts WM_QUIT to the
// window; a false result from `_runPass` means the window is already closing, so nothing is
// posted.
void UpdaterWindow::_run() {
  UpdaterCommand command;
  while (_status != STATUS_RESTARTING && _status != STATUS_PLAYING) {
    if (!_runPass(command)) return;
  }
  PostMessageW(_hwnd, WM_QUIT, 0, 1);
}

// One turn of the loop: download figures, at most one command, at most one service event, then the
// transfers. False comes back only when the completion queue has been shut down and drained.
bool UpdaterWindow::_runPass(UpdaterCommand& command) {
  const std::int64_t now = CounterNow();
  // Bytes counted since the last turn become one sample and the counter restarts at 0. A turn
  // without data adds no sample.
  if (_bytesCounter != 0) {
    _downloadSamples.push_back({now, _bytesCounter});
    _bytesCounter = 0;
  }
  // Samples are appended in time order, so the expired ones are all at the front. With a window of
  // 5000 ticks and `now` at 12000, a sample at 6999 is dropped and one at 7000 stays.
  while (!_downloadSamples.empty() && _downloadSamples.front().time < now - _speedWindow) {
    _downloadSamples.pop_front();
  }
  if (now - _lastStatsTime > _statsInterval) {
    _notifyDownloadStatsChanged(now);
    _lastStatsTime = now;
  }

  // A closing window carries out no more commands (they could start calls on the closed queue).
  if (!_closing && _commandQueue.try_dequeue(command)) _carryOutCommand(command);

  // Closing: the calls in flight are cancelled and the queue is shut down here, on the thread
  // that starts calls, so none can start on it afterwards; the loop ends once it has drained.
  if (_closing) {
    // Cancelling does not remove a call: its event still arrives through the queue, and only then
    // is its context deleted. That is why the loop keeps turning after the shutdown.
    if (_updateContext != nullptr) _updateContext->TryCancel();
    if (_authContext != nullptr) _authContext->TryCancel();
    _completionQueue.Shutdown();
  }
  // Only a call in flight, or the shutdown, puts an event in the queue. The queue is not polled
  // otherwise: even an immediate deadline is rounded up to the next millisecond, which the poll
  // sleeps through on every turn, transfers or not.
  if (_closing || _updateContext != nullptr || _authContext != nullptr) {
    // A zero time span as deadline makes AsyncNext return at once, so waiting for a service never
    // holds up the transfers.
    void* tag = nullptr;
    bool ok = false;
    switch (_completionQueue.AsyncNext(&tag, &ok, gpr_time_0(GPR_TIMESPAN))) {
      // Reported only after the remaining events have been taken, so no tag or context is left
      // behind.
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
      case grpc::CompletionQueue::TIMEOUT:
        break;
      case grpc::CompletionQueue::GOT_EVENT:
        _handleCompletionQueueEvent(tag);
        break;
    }
  }

  // This call also paces the loop: its poll waits for network activity for a few milliseconds,
  // which keeps an idle worker from spinning.
  _processCURL();
  return true;
}

// Arguments are moved out of `command`, which the loop reuses for the next one, so each can be
// read only once. An unknown code is ignored.
void UpdaterWindow::_carryOutCommand(UpdaterCommand& command) {
  switch (command.code) {
    case COMMAND_CHECK_FOR_UPDATE:
      _checkForUpdate(false, false);
      break;
    case COMMAND_UPDATE_NOW:
      LogDebug("Calling _updateNow() because the user requested it.");
      _updateNow(false);
      break;
    case COMMAND_DELETE_CACHE:
      _deleteCache();
      break;
    case COMMAND_SET_BUILD_VARIANT_NAME:
      _setBuildVariantName(std::move(command.firstArgument));
      break;
    case COMMAND_LOGIN_BY_USERNAME:
      // Login input is stored in the members before the call, because the login methods are given
      // only a flag and no credentials.
      _loginInput[kUserName] = std::move(command.firstArgument);
      _loginInput[kPassword] = std::move(command.secondArgument);
      _srpPreAuth(false);
      break;
    case COMMAND_LOGIN_BY_EMAIL:
      _loginInput[kEmail] = std::move(command.firstArgument);
      _sendEmailOtp(false);
      break;
    case COMMAND_LOGIN_BY_MOBILE:
      _loginInput[kPhone] = std::move(command.firstArgument);
      _sendPhoneOtp(false);
      break;
    case COMMAND_CONFIRM_EMAIL_OTP:
      _loginInput[kEmail] = std::move(command.firstArgument);
      // The address comes again with the code and replaces the one stored when the code was
      // requested.
      _loginInput[kOneTimePassword] = std::move(command.secondArgument);
      _loginWithEmailOtp(false);
      break;
    case COMMAND_CONFIRM_MOBILE_OTP:
      _loginInput[kPhone] = std::move(command.firstArgument);
      _loginInput[kOneTimePassword] = std::move(command.secondArgument);
      _loginWithPhoneOtp(false);
      break;
    case COMMAND_LOGOUT:
      _logout();
      break;
    case COMMAND_RELOAD:
      _reload();
      break;
    case COMMAND_PLAY_NOW:
      _playNow();
      break;
    default:
      break;
  }
}

// Tags are small integers cast to pointers and must not be dereferenced. In each case the context
// is deleted and cleared before the handler runs: the handler may start a new call and set the
// same member, which a later delete would destroy. A null context also tells the loop that no call
// is in flight.
void UpdaterWindow::_handleCompletionQueueEvent(void* tag) {
  switch (reinterpret_cast<std::intptr_t>(tag)) {
    case TAG_GET_VERSION:
      delete _updateContext;
      _updateContext = nullptr;
      // Once the queue is shut down no new call may start on it, and a handler might start one.
      if (!_closing) _handleGetVersionResponse();
      break;
    case TAG_SRP_PRE_AUTH:
      delete _authContext;
      _authContext = nullptr;
      if (!_closing) _handleSrpPreAuthResponse();
      break;
    case TAG_AUTH_RESPONSE:
      delete _authContext;
      _authContext = nullptr;
      if (!_closing) _handleAuthResponse();
      break;
    case TAG_SEND_EMAIL_OTP:
    // Both kinds of one-time code share a handler; its argument is true for the phone and false
    // for e-mail.
    case TAG_SEND_PHONE_OTP:
      delete _authContext;
      _authContext = nullptr;
      if (!_closing) {
        _handleSendOtpResponse(reinterpret_cast<std::intptr_t>(tag) == TAG_SEND_PHONE_OTP);
      }
      break;
    default:
      LogError("grpc::CompletionQueue::GOT_EVENT with an unknown tag 0x%016llu",
               static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(tag)));
      break;
  }
}

// Due restarts are sent first, then transfers advance, finished ones are handled, and last a
// watchdog looks for a stall. Several branches return early, which leaves the remaining messages
// and the watchdog to the next turn.
void UpdaterWindow::_processCURL() {
  // `_runPass` clears the counter only before this call, so a difference from this value later on
  // means that data arrived in this turn.
  const std::int64_t before = _bytesCounter;
  // Failed patch requests whose wait is over are sent again.
  _downloadQueue.StartDueRestarts(std::chrono::steady_clock::now());

  // A service call advances (its connection's handshake included) and completes only when this
  // loop polls the completion queue, so while one is in flight the loop turns every millisecond.
  const int pollMilliseconds = _updateContext != nullptr || _authContext != nullptr ? 1 : 20;
  int running = 0;
  if (curl_multi_perform(_multi, &running) == CURLM_OK) {
    const CURLMcode pollResult = curl_multi_poll(_multi, nullptr, 0, pollMilliseconds, nullptr);
    if (pollResult != CURLM_OK) {
      LogError("_processCURL() failed, curl_multi_poll() returned error %d / %s",
               static_cast<int>(pollResult), curl_multi_strerror(pollResult));
    }
  }

  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
    if (message->msg != CURLMSG_DONE) {
      LogError("_processCURL() failed, curl_multi_info_read() returned invalid value: %d",
               static_cast<int>(message->msg));
      continue;
    }
    // The message's owner is told by which download pointer is set, not by its easy handle. This
    // relies on one kind of download running at a time; patch requests are what remains when all
    // three are null.
    if (_selfUpdateDownload != nullptr) {
      _onSelfUpdateDownloadComplete(message);
      continue;
    }
    if (_manifestDownload != nullptr) {
      _onManifestDownloadComplete(message);
      continue;
    }
    if (_vcRedistDownload != nullptr) {
      _onVcRedistDownloadComplete(message);
      continue;
    }

    UpdateFailure failure;
    if (!_downloadQueue.ProcessCompletedRequest(message, failure, _dnsAttempt)) {
      _notifyUpdateFailed(failure);
      return;
    }
    // No handlers left means the last patch request is done. The archives are closed before the
    // next status is chosen. If the desired variant is no longer in the map, a new update check is
    // asked for.
    if (_downloadQueue.handlers.empty()) {
      LogDebug("The patch download has ended: %lld bytes written.",
               static_cast<long long>(_downloadQueue.totalBytes));
      _closeOpenArchives();
      auto variant = _buildVariants.find(_desiredBuildVariantName);
      if (variant != _buildVariants.end()) {
        _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(variant->second);
        return;
      }
      _setStatus(STATUS_CHECK_FOR_UPDATE_NEEDED);
    }
  }

  // Watchdog of a download taken into memory: a server that holds the request open ends it as
  // a time-out, through the download's own completion.
  MemoryDownloadHandler* memory = _selfUpdateDownload != nullptr ? _selfUpdateDownload
                                  : _manifestDownload != nullptr  ? _manifestDownload
                                                                  : _vcRedistDownload;
  // While a memory download exists, this branch always returns, so the patch watchdog below does
  // not run.
  if (memory != nullptr) {
    const std::int64_t now = CounterNow();
    if (_bytesCounter != before) {
      _lastProgressTime = now;
      return;
    }
    if (now - _lastProgressTime <= _stallTimeout) return;
    LogError("_processCURL() failed, no data received for %lld s",
             static_cast<long long>((now - _lastProgressTime) / _qpcFrequency));
    // The made-up message has the form curl gives a finished transfer, so a stall takes the same
    // completion path as a real error. `memory` is not used after that call.
    CURLMsg timedOut{};
    timedOut.msg = CURLMSG_DONE;
    timedOut.easy_handle = memory->_easy;
    timedOut.data.result = CURLE_OPERATION_TIMEDOUT;
    if (memory == _selfUpdateDownload) {
      _onSelfUpdateDownloadComplete(&timedOut);
    } else if (memory == _manifestDownload) {
      _onManifestDownloadComplete(&timedOut);
    } else {
      _onVcRedistDownloadComplete(&timedOut);
    }
    return;
  }

  if (_downloadQueue.handlers.empty()) return;

  // Watchdog of the patch download.
  const std::int64_t now = CounterNow();
  if (_bytesCounter != before) {
    _lastProgressTime = now;
    return;
  }
  const std::int64_t elapsed = now - _lastProgressTime;
  // The dump comes at half the timeout, while the stalled handles still exist: with a timeout of
  // 60 s, after 30 s. The flag keeps it from being repeated on every following turn.
  if (elapsed > _stallTimeout / 2 && !_diagnosticsDumped) {
    for (DownloadHandler* handler : _downloadQueue.handlers) DumpCurlDiagnostics(handler->_easy);
    _diagnosticsDumped = true;
  }
  // Curl has reported nothing here, so the failure is built with its time-out code and text.
  if (elapsed > _stallTimeout) {
    UpdateFailure failure;
    failure.Set(DownloadPatch, ErrorDownloadingFile, "_processCURL", CURLE_OPERATION_TIMEDOUT,
                curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    _notifyUpdateFailed(failure);
  }
}

// Works out the progress of the current download, in memory or as a patch, and posts it to the
// page as one map.
void UpdaterWindow::_notifyDownloadStatsChanged(std::int64_t now) {
  std::int64_t jobs = 0;
  std::int64_t size = 0;
  std::int64_t downloaded = 0;
  bool patch = false;

  MemoryDownloadHandler* memory = _selfUpdateDownload != nullptr ? _selfUpdateDownload
                                  : _manifestDownload != nullptr ? _manifestDownload
                                                                 : _vcRedistDownload;
  if (memory != nullptr) {
    jobs = 1;
    // Before a buffer exists both figures stay 0. Afterwards its capacity stands for the full size
    // and the filled part for the bytes received.
    if (memory->_buffer != nullptr) {
      downloaded = memory->_dataEnd - memory->_buffer;
      size = memory->_capacityEnd - memory->_buffer;
    }
  } else {
    patch = true;
    jobs = static_cast<std::int64_t>(_downloadQueue.handlers.size());
    size = _downloadQueue.totalBytes;
    // What is left is the sum of the handlers' write jobs less what each has received. With 1000
    // bytes in total and two handlers with jobs of 300 and 200 bytes, 100 and 50 of them received,
    // 350 remain and 650 count as downloaded.
    std::int64_t remaining = 0;
    for (const DownloadHandler* handler : _downloadQueue.handlers) {
      for (const WriteJob& job : handler->_writeJobs) remaining += job.end - job.start;
      remaining -= handler->_bytesDownloaded;
    }
    downloaded = size - remaining;
  }

  std::uint64_t speed = 0;
  // Speed stays 0 with fewer than two samples, or when no patch request is left although old
  // samples remain.
  if (!(patch && jobs == 0) && _downloadSamples.size() >= 2) {
    std::uint64_t bytes = 0;
    for (const DownloadSample& sample : _downloadSamples) {
      bytes += static_cast<std::uint64_t>(sample.bytes);
    }
    // The span runs from the oldest sample to now, so the speed sinks during a stall. At
    // 10,000,000 ticks a second, 3,000,000 bytes over 15,000,000 ticks give 2,000,000 bytes a
    // second. Multiplying before dividing keeps the precision.
    const std::uint64_t span = static_cast<std::uint64_t>(now - _downloadSamples.front().time);
    if (span != 0) speed = bytes * static_cast<std::uint64_t>(_qpcFrequency) / span;
  }

  ScriptValue stats;
  SetInt64Key(&stats.value, u"numberOfDownloadJobs", jobs);
  SetInt64Key(&stats.value, u"currentDownloadSizeBytes", size);
  SetInt64Key(&stats.value, u"bytesDownloaded", downloaded);
  SetInt64Key(&stats.value, u"downloadSpeedBytesPerSecond", static_cast<std::int64_t>(speed));
  _postEvent("onDownloadStatsChanged", std::move(stats.value));
}

// Tells whether an update step is under way. Checking the saved login and downloading a
// self-update do not count as one.
bool UpdaterWindow::_updateIsInProgress() {
  // The status is atomic and is read once, so the value tested and the value logged are the same.
  const std::int32_t status = _status;
  switch (status) {
    case STATUS_CHECKING_FOR_UPDATES:
    case STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY:
    case STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING:
    case STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING:
    case STATUS_DOWNLOADING_PATCH:
    case STATUS_DOWNLOADING_VCREDIST:
    case STATUS_INSTALLING_VCREDIST:
      return true;
    case STATUS_INITIALIZING:
    case STATUS_VERIFYING_REFRESH_TOKEN:
    case STATUS_DOWNLOADING_SELF_UPDATE:
    case STATUS_NO_BUILD_VARIANTS_AVAILABLE:
    case STATUS_CHECK_FOR_UPDATE_NEEDED:
    case STATUS_UPDATE_FAILED:
    case STATUS_UP_TO_DATE:
    case STATUS_UPDATE_IS_AVAILABLE:
    case STATUS_PLAYING:
      return false;
    // A status without a case counts as in progress, the cautious answer, and is logged.
    default:
      LogError("Unknown status %d", status);
      return true;
  }
}
