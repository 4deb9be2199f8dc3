// The window's tests: access to its members, and a fixture that runs one window in the headless
// engine on the test's thread (the UI thread), with its home folders in a temporary folder.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging.pb.h"
#include "platform/ui/headless.h"
#include "platform/win32/clock.h"
#include "shell/win_main.h"
#include "telemetry/remote_logger.h"
#include "tests/services/dns_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "updater/updater_window.h"

struct UpdaterWindowTestAccess {
  using W = UpdaterWindow;

  static std::atomic<std::int32_t>& Status(W& w) { return w._status; }
  static std::int32_t& SelfUpdateError(W& w) { return w._selfUpdateError; }
  static AuthenticationState& Authentication(W& w) { return w._authenticationStatus; }
  static std::int32_t& DnsAttempt(W& w) { return w._dnsAttempt; }
  static MemoryDownloadHandler*& SelfUpdateDownload(W& w) { return w._selfUpdateDownload; }
  static MemoryDownloadHandler*& ManifestDownload(W& w) { return w._manifestDownload; }
  static MemoryDownloadHandler*& VcRedistDownload(W& w) { return w._vcRedistDownload; }
  static grpc::ClientContext*& UpdateContext(W& w) { return w._updateContext; }
  static grpc::ClientContext*& AuthContext(W& w) { return w._authContext; }
  static CommandQueue& Commands(W& w) { return w._commandQueue; }
  static BuildVariantMap& BuildVariants(W& w) { return w._buildVariants; }
  static std::string& DesiredBuildVariantName(W& w) { return w._desiredBuildVariantName; }
  static DownloadQueue& Downloads(W& w) { return w._downloadQueue; }
  static std::vector<NtHandle>& OpenArchives(W& w) { return w._openArchives; }
  static std::int64_t& QpcFrequency(W& w) { return w._qpcFrequency; }
  static std::int64_t& StatsInterval(W& w) { return w._statsInterval; }
  static std::int64_t& SpeedWindow(W& w) { return w._speedWindow; }
  static std::int64_t& StallTimeout(W& w) { return w._stallTimeout; }
  static std::int64_t& LastStatsTime(W& w) { return w._lastStatsTime; }
  static std::int64_t& LastProgressTime(W& w) { return w._lastProgressTime; }
  static std::int64_t& BytesCounter(W& w) { return w._bytesCounter; }
  static std::int32_t& LastReserveDiskSpacePercent(W& w) { return w._lastReserveDiskSpacePercent; }
  static std::deque<DownloadSample>& Samples(W& w) { return w._downloadSamples; }
  static bool& DiagnosticsDumped(W& w) { return w._diagnosticsDumped; }
  static std::string* LoginInput(W& w) { return w._loginInput; }
  static GetVersionResponse& VersionResponse(W& w) { return w._getVersionResponse; }
  static grpc::Status& VersionStatus(W& w) { return w._getVersionStatus; }
  static std::unique_ptr<UpdateService::Stub>* UpdateStubs(W& w) { return w._updateStub; }
  static std::unique_ptr<proto::auth::AuthService::Stub>* AuthStubs(W& w) { return w._authStub; }
  static grpc::CompletionQueue& Completions(W& w) { return w._completionQueue; }
  static CURLM* Multi(W& w) { return w._multi; }
  static ZSTD_DCtx* Dctx(W& w) { return w._dctx; }
  static ChunkCache& Cache(W& w) { return w._chunkCache; }
  static std::thread& Worker(W& w) { return w._workerThread; }
  static long References(W& w) { return w._refCount; }
  static NtPath& InstallRoot(W& w) { return w._installRoot; }
  static NtPath& InstalledRunnerPath(W& w) { return w._installedRunnerPath; }
  static bool CreateShortcuts(W& w) { return w._createShortcuts(); }
  static void Uninstall(W& w) { w._uninstall(); }
  // The worker on an update asked for with force: _updateNow, then the loop until the window
  // closes.
  static void StartUpdateNowWorker(W& w) {
    w._workerThread = std::thread([&w] {
      w._updateNow(true);
      w._run();
    });
  }

  static void SetCounterFrequency(W& w, std::int64_t f) { w._setCounterFrequency(f); }
  static bool RunPass(W& w, UpdaterCommand& command) { return w._runPass(command); }
  static bool UpdateIsInProgress(W& w) { return w._updateIsInProgress(); }
  static void SetStatus(W& w, std::int32_t status) { w._setStatus(status); }
  static void SetSelfUpdateError(W& w, std::int32_t error) { w._setSelfUpdateError(error); }
  static void SetAuthenticationStatus(W& w, std::int32_t status, std::int32_t code,
                                      std::string_view message) {
    w._setAuthenticationStatus(status, code, message);
  }
  static void NotifyReserve(W& w, std::int32_t percent) {
    w._notifyReserveDiskSpacePercentDone(percent);
  }
  static void NotifyUpdateFailed(W& w, UpdateFailure& failure) { w._notifyUpdateFailed(failure); }
  static void Reload(W& w) { w._reload(); }
  static void PlayNow(W& w) { w._playNow(); }
  static void SetBuildVariantName(W& w, std::string name) {
    w._setBuildVariantName(std::move(name));
  }
  static void NotifyDownloadStats(W& w, std::int64_t now) { w._notifyDownloadStatsChanged(now); }
  static void ProcessCurl(W& w) { w._processCURL(); }
  static SBOOL RunScriptMethod(SOM_VALUE* result, const std::function<void()>& body) {
    return W::_runScriptMethod(result, body);
  }
};

namespace window_test {

using Access = UpdaterWindowTestAccess;
using namespace std::chrono_literals;

inline std::int64_t CounterNow() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// Sets `value` to a string.
inline void SetText(ScriptValue& value, std::u16string_view text) {
  ValueStringDataSet(&value.value, text.data(), static_cast<UINT>(text.size()), UT_STRING_STRING);
}

// Issues queued since the last call, as {value, breadcrumbs without "session"}; every other
// queued event is dropped.
struct Issue {
  std::string type;
  std::string value;
  std::int32_t projectId = 0;
  std::vector<std::pair<std::string, std::string>> crumbs;
};

inline std::vector<Issue> TakeIssues() {
  std::vector<Issue> issues;
  proto::logging::Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) {
    std::unique_ptr<proto::logging::Event> owned(event);
    if (event == nullptr || !event->has_issue_event()) continue;
    Issue issue;
    issue.type = event->issue_event().type();
    issue.value = event->issue_event().value();
    issue.projectId = event->issue_event().projectid();
    for (const auto& crumb : event->issue_event().breadcrumb()) {
      if (crumb.category() != "session")
        issue.crumbs.emplace_back(crumb.category(), crumb.message());
    }
    issues.push_back(std::move(issue));
  }
  return issues;
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// One window in the headless engine, as wWinMain sets it up (without starting the worker):
// created with four channels to `target_`, one reference held by the test, the host
// callbacks attached and the page loaded. The log goes to `log`.
// Both DNS server sets point at a DNS server of the test's own that knows no name, so that the sets
// answer at once that a name does not exist, whatever network the machine has.
struct NoNamesDns {
  NoNamesDns() {
    std::string error;
    if (!responder.Start(&error)) return;
    const std::string set = responder.Address() + "," + responder.Address();
    setA.emplace("ORVIX_DNS_RESOLVER_A", set);
    setB.emplace("ORVIX_DNS_RESOLVER_B", set);
  }
  services::DnsResponder responder;
  std::optional<test_support::ScopedEnv> setA, setB;
};

class UpdaterWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    TakeIssues();
    ASSERT_FALSE(home_.path().empty());
    for (const char* folder : {"/data", "/config", "/tmp", "/Documents"}) {
      std::filesystem::create_directories(home_.path() + folder);
    }
    OpenWindow();
  }

  void TearDown() override {
    CloseWindow();
    TakeIssues();
  }

  // The channel each of the window's four stubs is made on.
  virtual std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }

  // Makes the window as wWinMain does, without starting its worker.
  void OpenWindow() {
    platform::ui::UseHeadlessEngine(true);
    ASSERT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);
    platform::ui::TakeCapturedPageCalls();
    if (g_uiArchive == nullptr) g_uiArchive = SciterOpenArchive(g_uiArchiveData, g_uiArchiveSize);

    // Made in the constructor's order: update primary and fallback, then authentication.
    std::shared_ptr<grpc::Channel> channels[4];
    for (auto& channel : channels) channel = Channel();
    window_ = new UpdaterWindow(channels[0], channels[1], channels[2], channels[3]);
    window_->AddRef();
    hwnd_ = window_->Hwnd();
    ASSERT_NE(hwnd_, nullptr);
    AttachWindowHandlers(window_);
    SciterLoadFile(hwnd_, u"this://app/main.htm");
  }

  // Destroys the window and releases the test's reference: the worker ends and is joined.
  void CloseWindow() {
    if (window_ != nullptr) {
      if (window_->Hwnd() != nullptr)
        SciterWindowExec(window_->Hwnd(), SCITER_WINDOW_SET_STATE, 0, 1);
      SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
      window_->Release();
      window_ = nullptr;
    }
    platform::ui::TakeCapturedPageCalls();
  }

  UpdaterWindow& W() { return *window_; }

  // Runs the UI loop over everything posted so far and returns the page calls it made.
  std::vector<platform::ui::CapturedPageCall> Pump() {
    PostMessageW(nullptr, WM_QUIT, 0, 0);
    SciterExec(SCITER_APP_LOOP, 0, 0);
    return platform::ui::TakeCapturedPageCalls();
  }

  // The page calls of one function, as "name(argument)", from `calls`.
  static std::vector<std::string> CallsOf(const std::vector<platform::ui::CapturedPageCall>& calls,
                                          const std::string& function = "") {
    std::vector<std::string> texts;
    for (const auto& call : calls) {
      if (function.empty() || call.function == function) {
        texts.push_back(call.function + "(" + call.argument + ")");
      }
    }
    return texts;
  }

  // Pumps until `condition` holds, keeping the page calls made meanwhile in `calls`; false when
  // it does not hold within a generous limit.
  template <class Condition>
  bool PumpUntil(Condition condition,
                 std::vector<platform::ui::CapturedPageCall>* calls = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& call : Pump()) {
        if (calls != nullptr) calls->push_back(std::move(call));
      }
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Starts the worker as wWinMain does. A small stand-in of the installed launcher keeps the
  // worker from copying the test executable into the installation.
  void StartWorker() {
    std::filesystem::create_directories(home_.path() + "/data/Orvix/bin");
    home_.Write("data/Orvix/bin/orvix.exe", "installed launcher");
    window_->StartWorker();
  }

  // The home folders of a run: local application data, configuration, Documents, temporary.
  const std::string& Home() const { return home_.path(); }

  test_support::TempDir home_{"orvix-window"};
  test_support::ScopedEnv homeEnv_{"HOME", home_.path()};
  test_support::ScopedEnv dataEnv_{"XDG_DATA_HOME", home_.path() + "/data"};
  test_support::ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_.path() + "/config"};
  test_support::ScopedEnv tmpEnv_{"TMPDIR", home_.path() + "/tmp"};
  NoNamesDns dns_;
  test_support::LogCapture log_;
  // Where the window's four channels go; nothing listens there unless a test changes it first.
  std::string target_ = "127.0.0.1:1";
  UpdaterWindow* window_ = nullptr;
  HWND hwnd_ = nullptr;
};

}  // namespace window_test
