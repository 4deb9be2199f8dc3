// The window object: construction, teardown, reference counting.
#include "updater/updater_window.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/win32/clock.h"

namespace {

LRESULT ForwardWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LPVOID param,
                             SBOOL* handled) {
  return static_cast<UpdaterWindow*>(param)->_onWindowMessage(window, message, wParam, lParam,
                                                              handled);
}

long AssetAddRef(som_asset_t* thing) { return static_cast<UpdaterWindow*>(thing)->AddRef(); }

long AssetRelease(som_asset_t* thing) { return static_cast<UpdaterWindow*>(thing)->Release(); }

long AssetGetInterface(som_asset_t* thing, const char* name, void** out) {
  if (name == nullptr ||
      (std::strcmp(name, "som_asset_t") != 0 && std::strcmp(name, "UpdaterWindow") != 0)) {
    return 0;
  }
  if (out != nullptr) {
    static_cast<UpdaterWindow*>(thing)->AddRef();
    *out = thing;
  }
  return 1;
}

som_passport_t* AssetGetPassport(som_asset_t*) { return UpdaterWindow::GetScriptPassport(); }

som_asset_class_t g_updaterWindowAssetClass = {AssetAddRef, AssetRelease, AssetGetInterface,
                                               AssetGetPassport};

}  // namespace

UpdaterWindow::UpdaterWindow(std::shared_ptr<grpc::Channel> updatePrimary,
                             std::shared_ptr<grpc::Channel> updateFallback,
                             std::shared_ptr<grpc::Channel> authPrimary,
                             std::shared_ptr<grpc::Channel> authFallback) {
  // The asset's count starts at 1: the window's reference on itself, given back by
  // on_engine_destroyed.
  isa = &g_updaterWindowAssetClass;
  _hwnd = SciterCreateWindow(SW_MAIN, nullptr, ForwardWindowMessage, this, nullptr);

  _multi = curl_multi_init();
  _dctx = ZSTD_createDCtx();

  _downloadQueue.bytesCounter = &_bytesCounter;  // its map keeps a load factor of 0.8

  _authStub[0] = proto::auth::AuthService::NewStub(authPrimary);
  _authStub[1] = proto::auth::AuthService::NewStub(authFallback);
  _updateStub[0] = UpdateService::NewStub(updatePrimary);
  _updateStub[1] = UpdateService::NewStub(updateFallback);

  _dnsAttempt = 1;

  curl_multi_setopt(_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  _setCounterFrequency(frequency.QuadPart);
}

UpdaterWindow::~UpdaterWindow() {
  // A running worker shuts the completion queue down itself at its next pass and ends.
  _closing = true;
  if (_workerThread.joinable()) _workerThread.join();
  _completionQueue.Shutdown();

  // Without a worker to take them (never started, or ended on its own), calls still in flight are
  // cancelled and their events taken here: the queue must be empty when it is destroyed.
  if (_updateContext != nullptr) _updateContext->TryCancel();
  if (_authContext != nullptr) _authContext->TryCancel();
  void* tag = nullptr;
  bool ok = false;
  while (_completionQueue.Next(&tag, &ok)) {
  }
  delete _updateContext;
  _updateContext = nullptr;
  delete _authContext;
  _authContext = nullptr;

  // The transfers leave the multi handle before it goes.
  ReleaseMemoryDownload(_selfUpdateDownload);
  ReleaseMemoryDownload(_manifestDownload);
  ReleaseMemoryDownload(_vcRedistDownload);
  _downloadQueue.Clear();
  curl_multi_cleanup(_multi);
  _multi = nullptr;

  ZSTD_freeDCtx(_dctx);
  _dctx = nullptr;

  DestroySrpClient(_srpClient);
  _srpClient = nullptr;
  OPENSSL_cleanse(&_loginConfig, sizeof(_loginConfig));
  for (std::string& input : _loginInput) OPENSSL_cleanse(input.data(), input.size());
}

void UpdaterWindow::_setCounterFrequency(std::int64_t frequency) {
  _qpcFrequency = frequency;
  _statsInterval = frequency / 4;   // 250 ms
  _speedWindow = frequency * 5;     // 5 s
  _stallTimeout = frequency * 120;  // 120 s
}

long UpdaterWindow::AddRef() { return ++_refCount; }

long UpdaterWindow::Release() {
  const long count = --_refCount;
  if (count == 0) delete this;
  return count;
}

void UpdaterWindow::StartWorker() {
  _workerThread = std::thread(&UpdaterWindow::_threadMain, this);
}

void UpdaterWindow::_closeOpenArchives() {
  for (NtHandle& archive : _openArchives) archive.reset();
  _openArchives.clear();
}
