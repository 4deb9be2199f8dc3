// The launcher's controller and only window: the UI engine's window with its page, the script
// object "UpdaterWindow" the page calls, the host of the engine's callbacks, and the owner of
// everything an update needs (worker thread, command queue, service calls, transfers, patch state).
//
// Threads: construction, destruction, the window messages, the host callbacks and the script
// methods run on the UI thread; every other member function runs on the worker thread.
#pragma once

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth.grpc.pb.h"
#include "patcher/chunk_cache.h"
#include "patcher/download_queue.h"
#include "patcher/http_transfer.h"
#include "patcher/update_failure.h"
#include "platform/ui/sciter.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"
#include "update.grpc.pb.h"
#include "update.pb.h"
#include "updater/command_queue.h"
#include "updater/login_store.h"
#include "updater/srp_client.h"
#include "updater/status.h"

// Build variants by display name, in byte order of the names (a proper prefix first).
using BuildVariantMap = std::map<std::string, BuildVariant>;

struct DownloadSample {
  std::int64_t time = 0;   // counter time
  std::int64_t bytes = 0;
};

struct AuthenticationState {
  std::int32_t statusCode = AUTHENTICATION_STATUS_NOT_AUTHENTICATED;
  std::int32_t errorCode = 0;
  std::string errorMessage;
};

// A heap script value owned by a posted WM_USER message.
struct ScriptValue {
  VALUE value{};
  ScriptValue() { ValueInit(&value); }
  ~ScriptValue() { ValueClear(&value); }
  ScriptValue(const ScriptValue&) = delete;
  ScriptValue& operator=(const ScriptValue&) = delete;
};

// Grants the tests access to the window's members (defined by the tests only).
struct UpdaterWindowTestAccess;

class UpdaterWindow : public som_asset_t {
 public:
  // Creates the UI window (SW_MAIN, default frame) and everything the worker needs; the window
  // holds one reference on itself until the engine destroys the window. Allocated with `new`
  // (64-byte aligned: the command queue is cache-line aligned).
  UpdaterWindow(std::shared_ptr<grpc::Channel> updatePrimary,
                std::shared_ptr<grpc::Channel> updateFallback,
                std::shared_ptr<grpc::Channel> authPrimary,
                std::shared_ptr<grpc::Channel> authFallback);
  // Ends the worker (which shuts the completion queue down), drains the queue, cleans the multi
  // handle up; then the members. Reached through the release of the last reference, on the UI
  // thread.
  virtual ~UpdaterWindow();

  UpdaterWindow(const UpdaterWindow&) = delete;
  UpdaterWindow& operator=(const UpdaterWindow&) = delete;

  // Script-asset reference counting.
  long AddRef();
  long Release();

  HWND Hwnd() const { return _hwnd.load(); }
  std::int32_t GetStatus() const { return _status.load(); }
  // Whether AttachWindowHandlers has already run for this window.
  bool handlersAttached = false;

  // Starts the worker running _threadMain; wWinMain calls it once the page is loading.
  void StartWorker();

  // The window delegate's target: every message of the window (UI thread). Always 0.
  virtual LRESULT _onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                   SBOOL* handled);

  // The window's element event handler for one event group (UI thread): answers the engine's
  // request for the script asset; every other group is left to the engine (false).
  virtual bool handleElementEvent(HELEMENT element, UINT eventGroup, LPVOID params);

  // Host callbacks (UI thread).
  virtual UINT on_load_data(SCN_LOAD_DATA* notification);
  virtual UINT on_data_loaded(SCITER_CALLBACK_NOTIFICATION* notification);
  virtual UINT on_attach_behavior(SCN_ATTACH_BEHAVIOR* notification);
  virtual UINT on_engine_destroyed(SCITER_CALLBACK_NOTIFICATION* notification);
  virtual UINT on_posted_notification(SCITER_CALLBACK_NOTIFICATION* notification);
  virtual void on_graphics_critical_failure(SCITER_CALLBACK_NOTIFICATION* notification);

  // The passport of the script class "UpdaterWindow": sixteen methods, built once per process.
  static som_passport_t* GetScriptPassport();

  // Script methods (UI thread). Each returns true (handled); `result` stays undefined or, when a
  // std::runtime_error was thrown, becomes an error string with its text.
  bool checkForUpdate();
  bool updateNow();
  bool playNow();
  bool deleteCache();
  bool setBuildVariantName(const VALUE& name);
  bool loginByUsername(const VALUE& username, const VALUE& password);
  bool loginByEmail(const VALUE& email);
  bool loginByMobile(const VALUE& phone);
  bool confirmEmailOtp(const VALUE& email, const VALUE& otp);
  bool confirmMobileOtp(const VALUE& phone, const VALUE& otp);
  bool logout();
  bool reload();
  bool openInExplorer(const VALUE& path);
  bool promptRestart();
  bool promptCleanUpStorage();
  bool promptUninstallApps();

 private:
  friend struct UpdaterWindowTestAccess;

  // The counter frequency and the intervals measured in its counts.
  void _setCounterFrequency(std::int64_t frequency);
  // A script method's native entry: runs `body`; a std::runtime_error becomes an error-string
  // `result`. Always TRUE (handled).
  static SBOOL _runScriptMethod(SOM_VALUE* result, const std::function<void()>& body);

  // ---- worker thread and main loop
  void _threadMain();
  void _run();
  void _processCURL();
  void _notifyDownloadStatsChanged(std::int64_t now);
  bool _updateIsInProgress();
  // One pass of the loop with `command` as the record the command is taken into; false when the
  // completion queue has been shut down.
  bool _runPass(UpdaterCommand& command);
  void _carryOutCommand(UpdaterCommand& command);
  void _handleCompletionQueueEvent(void* tag);

  // ---- status, events, failures
  void _setStatus(std::int32_t status);
  void _setSelfUpdateError(std::int32_t error);
  void _setAuthenticationStatus(std::int32_t status, std::int32_t errorCode,
                                std::string_view errorMessage);
  void _notifyReserveDiskSpacePercentDone(std::int32_t percent);
  // `name` must be a static string; the value is moved into a heap value the message owns.
  void _postEvent(const char* name, VALUE&& value);
  void _notifyUpdateFailed(UpdateFailure& failure);
  void _reload();

  // ---- update check and launcher copy
  void _installRunner();
  // Links and the uninstall entry once the installed launcher is in place; false when it is not.
  bool _createShortcuts();
  // The whole work of an "-uninstall" run.
  void _uninstall();
  void _updateInstallationInfo();
  void _checkForUpdate(bool useFallback, bool force);
  void _handleGetVersionResponse();

  // ---- patch flow
  void _updateNow(bool force);
  void _downloadManifest(const std::string& url, std::int32_t status, bool force);
  void _onManifestDownloadComplete(const CURLMsg* message);
  void _performUpdateStepTwo(const BuildVariant& variant, const Manifest& manifest);
  void _deleteCache();
  // The C++ runtime's installer: its download, then its check and run.
  void _updateVcRedist();
  void _onVcRedistDownloadComplete(const CURLMsg* message);

  // ---- build variants, update information and play
  void _handleGetVersionResponseStep2();
  // "onBuildVariantListChanged" with the entries of _buildVariants in map order: the names the
  // page lists and sends back are the map's keys.
  void _postBuildVariantList();
  void _setBuildVariantName(std::string name);
  void _updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(const BuildVariant& variant);
  bool _onBuildVariantUpToDate(const BuildVariant& variant);
  void _displayUpdateInformation(const BuildVariant& variant, const Manifest& manifest,
                                 bool postPlaceholderFirst);
  void _playNow();
  bool _playNowIfUpToDate(const BuildVariant& variant);

  // ---- sign-in
  bool _loginWithRefreshToken(bool useFallback);
  void _srpPreAuth(bool useFallback);
  void _srpAuth(bool useFallback);
  void _sendEmailOtp(bool useFallback);
  void _sendPhoneOtp(bool useFallback);
  void _loginWithEmailOtp(bool useFallback);
  void _loginWithPhoneOtp(bool useFallback);
  void _handleSrpPreAuthResponse();
  void _handleAuthResponse();
  // Tags 4 and 5: a one-time password sent, by e-mail (`byPhone` false) or text message.
  void _handleSendOtpResponse(bool byPhone);
  void _logout();
  // A fresh context for the next authentication call on the chosen channel; returns its stub.
  proto::auth::AuthService::Stub* _beginAuthCall(bool useFallback);
  // Ends a login that starts no further call: releases the SRP client, sets
  // AUTHENTICATION_STATUS_AUTH_FAILED with `code` and `message`, and checks for updates again.
  void _failLogin(std::int32_t code, std::string_view message);

  // ---- self-update and restart
  bool _downloadSelfUpdate();
  void _onSelfUpdateDownloadComplete(const CURLMsg* message);
  bool _saveSelfUpdate(const void* data, std::uint32_t size);
  bool _restart(ErrorInfo& error);
  // The command line that starts `program` (quoted) with the arguments of `commandLine`, the text
  // after its program name.
  static std::u16string _restartCommandLine(const WCHAR* commandLine,
                                            std::u16string_view program);

  // Closes every open archive handle and empties the list.
  void _closeOpenArchives();

  std::atomic<long> _refCount{1};
  // Set on the UI thread when the window is closed or destroyed: the worker cancels the calls
  // still in flight, shuts the completion queue down and no longer handles their answers.
  std::atomic<bool> _closing{false};

  // Members, in the order of the window's data model.
  std::atomic<HWND> _hwnd{nullptr};
  std::atomic<std::int32_t> _status{STATUS_INITIALIZING};
  std::int32_t _selfUpdateError = SELF_UPDATE_NO_ERROR;
  NtPath _installRoot;
  NtPath _cacheRoot;
  std::thread _workerThread;
  grpc::CompletionQueue _completionQueue;
  CURLM* _multi = nullptr;
  ZSTD_DCtx* _dctx = nullptr;
  MemoryDownloadHandler* _selfUpdateDownload = nullptr;
  MemoryDownloadHandler* _manifestDownload = nullptr;
  MemoryDownloadHandler* _vcRedistDownload = nullptr;
  NtPath _manifestPath;
  // The variant whose manifest _manifestDownload fetches: its hash checks the bytes, and a size
  // is shown only while the chosen variant has that manifest.
  BuildVariant _manifestVariant;
  CommandQueue _commandQueue{kCommandQueueInitialCapacity};
  std::string _desiredBuildVariantName;
  BuildVariantMap _buildVariants;
  DownloadQueue _downloadQueue;
  std::vector<NtHandle> _openArchives;
  std::int64_t _qpcFrequency = 0;
  std::int64_t _statsInterval = 0;
  std::int64_t _stallTimeout = 0;
  std::int64_t _speedWindow = 0;
  std::int64_t _lastStatsTime = 0;
  std::int64_t _lastProgressTime = 0;
  std::int64_t _bytesCounter = 0;
  std::int32_t _lastReserveDiskSpacePercent = 0;
  std::deque<DownloadSample> _downloadSamples;
  std::uint64_t _installationHash = 0;
  std::uint64_t _selfHash = 0;
  std::uint64_t _installedRunnerExeHash = 0;
  bool _runningFromInstalledPath = false;
  bool _diagnosticsDumped = false;
  NtPath _selfPath;
  NtPath _installedRunnerPath;
  NtPath _loginConfigPath;
  ChunkCache _chunkCache;
  grpc::Status _authStatus;
  grpc::ClientContext* _authContext = nullptr;
  std::unique_ptr<proto::auth::AuthService::Stub> _authStub[2];
  proto::auth::SrpPreAuthResponse _srpPreAuthResponse;
  proto::auth::AuthResponse _authResponse;
  AuthenticationState _authenticationStatus;
  google::protobuf::Empty _sendOtpResponse;
  std::string _bearer;
  bool _useFallback = false;
  enum LoginInput { kUserName, kPassword, kEmail, kPhone, kOneTimePassword };
  std::string _loginInput[5];  // by LoginInput
  SrpClient* _srpClient = nullptr;
  LoginConfig _loginConfig{};
  // Which one-time-password login is in flight, for its repeat on the fallback channel.
  bool _otpLoginByPhone = false;
  grpc::Status _getVersionStatus;
  grpc::ClientContext* _updateContext = nullptr;
  // The authorization the GetVersion call in flight was sent with.
  std::string _getVersionBearer;
  std::unique_ptr<UpdateService::Stub> _updateStub[2];
  GetVersionResponse _getVersionResponse;
  std::int32_t _dnsAttempt = 1;
};

// The names of the page's global functions the worker calls, one value each (UI thread). Throws
// std::runtime_error with the script's text when the page answers with an error.
VALUE CallGlobalScriptFunction(HWND window, const char* name, const VALUE& argument);

// The application archive of the page, opened by wWinMain from the built-in bytes.
extern HSARCHIVE g_uiArchive;
// The built-in archive (updater/ui packed at build time).
extern const BYTE g_uiArchiveData[];
extern const UINT g_uiArchiveSize;
// The item at `path` of the application archive; false (length 0) when missing.
bool GetUiArchiveItem(LPCWSTR path, LPCBYTE* data, UINT* length);
// The executable's own HTML resources; the launcher carries none, so always false.
bool LoadHtmlResource(LPCWSTR name, LPCBYTE* data, UINT* length);
// The instance handle wWinMain was started with.
extern HINSTANCE g_instance;
