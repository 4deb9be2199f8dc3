// The window's update flows in process, shared by their tests: the headless UI engine, the real
// worker loop, the local update service and nginx serving a published game. Each test gets fresh
// known folders (the installation root lies below them) and a stand-in for the installed launcher
// that records the arguments it is started with, so that a restart never starts a real launcher.
// Included by test files only; everything but the access struct is local to each of them.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/headless.h"
#include "platform/win32/process.h"
#include "shell/channels.h"
#include "shell/content_hash.h"
#include "shell/win_main.h"
#include "tests/services/http_file_servers.h"
#include "tests/services/local_services.h"
#include "tests/support/game_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"
#include "updater/updater_window.h"

extern char** environ;

struct UpdaterWindowTestAccess {
  // The worker as the launcher starts it, but as if this executable were the installed launcher
  // (the check compares the running executable's path with the installation's).
  static void StartWorkerFromInstalledPath(UpdaterWindow& window) {
    window._workerThread = std::thread([&window] {
      ErrorInfo error;
      EXPECT_TRUE(ResolveInstallRoot(&window._installRoot, &error));
      EXPECT_TRUE(ResolveCacheRoot(&window._cacheRoot, &error));
      window._installRunner();
      window._runningFromInstalledPath = true;
      window._installedRunnerExeHash = window._selfHash;
      window._updateInstallationInfo();
      window._checkForUpdate(false, false);
      window._run();
    });
  }

  static void SetStallTimeout(UpdaterWindow& window, int seconds) {
    window._stallTimeout = window._qpcFrequency * seconds;
  }

  static std::u16string RestartCommandLine(const char16_t* commandLine,
                                           std::u16string_view program) {
    return UpdaterWindow::_restartCommandLine(commandLine, program);
  }

  // A check asked for after the worker has shut the completion queue down, as a transfer that
  // completes while a closed window drains can ask; true when it started a call.
  static bool CheckStartsACallAfterClose(UpdaterWindow& window) {
    window._closing = true;
    window._completionQueue.Shutdown();
    window._checkForUpdate(false, true);
    return window._updateContext != nullptr;
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ui::CapturedPageCall;
using publish::MakePackedEntry;
using publish::PackedEntry;
using test_support::Bytes;
using test_support::GameLikeBytes;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Calls = std::vector<CapturedPageCall>;

// How long a test waits for something the launcher is expected to do; only a guard against a
// hang, never a measure.
constexpr auto kPatience = 90s;

inline std::uint64_t ContentHash(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

inline Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Compress(const Bytes& content) {
  Bytes frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  return frame;
}

inline std::string ReadText(const std::string& path) {
  const Bytes bytes = test_support::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A text as the page's script source quotes it.
inline std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The DOS form of a POSIX path.
inline std::string DosPath(const std::string& posix) {
  std::string dos = "Z:" + posix;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  return dos;
}

inline std::size_t Occurrences(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

inline std::vector<std::string> ArgumentsOf(const Calls& calls, std::string_view function) {
  std::vector<std::string> arguments;
  for (const CapturedPageCall& call : calls) {
    if (call.function == function) arguments.push_back(call.argument);
  }
  return arguments;
}

inline std::vector<int> Statuses(const Calls& calls) {
  std::vector<int> statuses;
  for (const std::string& argument : ArgumentsOf(calls, "onStatusChanged")) {
    statuses.push_back(std::stoi(argument));
  }
  return statuses;
}

// This process's arguments after the program name.
inline std::vector<std::string> OwnArguments() {
  const std::string cmdline = ReadText("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    const std::size_t end = cmdline.find('\0', start);
    arguments.push_back(cmdline.substr(start, end - start));
    start = end == std::string::npos ? cmdline.size() : end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// A script that writes the arguments it is started with to `record` (NUL-separated) and ends.
inline Bytes RecordingLauncher(const std::string& record) {
  return TextBytes("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record +
                   ".tmp' && mv '" + record + ".tmp' '" + record + "'\n");
}

inline void WriteExecutable(const std::string& path, const Bytes& content) {
  ASSERT_TRUE(test_support::WriteWholeFile(path, content)) << path;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The arguments a recording launcher was started with; nullopt when it was not started.
inline std::optional<std::vector<std::string>> RecordedArguments(const std::string& record) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  const std::string text = ReadText(record);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Another process holding a file open (NtOpenFile with the access and share mode given in
// hexadecimal) until destroyed.
class HeldFile {
 public:
  HeldFile(const std::string& path, const char* access, const char* share) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string program = ORVIX_SHARE_PROBE;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                               const_cast<char*>(access),          const_cast<char*>(share),
                               const_cast<char*>("hold"),          nullptr};
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    if (spawned != 0) {
      pid_ = -1;
      close(output[0]);
      return;
    }
    char line[16] = {};
    std::size_t got = 0;
    while (got < 9) {
      const ssize_t n = read(output[0], line + got, 9 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(output[0]);
    status_.assign(line, got);
  }
  ~HeldFile() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return status_ == "00000000\n"; }
  const std::string& status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string status_;
};

// The page's side of a run, on a thread of its own: waits for what the launcher sends and acts
// as the user would.
class Page {
 public:
  Page(HWND window, const std::atomic<bool>& loopEnded) : window_(window), loopEnded_(loopEnded) {}

  Calls Received() const { return platform::ui::CapturedPageCalls(); }

  // Waits until `done` holds for the calls received; false when the loop ended first or the
  // launcher did not get there.
  bool WaitFor(const std::function<bool(const Calls&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (done(Received())) return true;
      if (loopEnded_ || std::chrono::steady_clock::now() > deadline) return done(Received());
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits for `status` among the statuses received from the `from`-th call on.
  bool WaitForStatus(int status, std::size_t from = 0) {
    return WaitFor([&](const Calls& calls) {
      for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i].function == "onStatusChanged" && std::stoi(calls[i].argument) == status) {
          return true;
        }
      }
      return false;
    });
  }
  // Waits until the message loop has ended on its own.
  bool WaitForLoopEnd() {
    return WaitFor([&](const Calls&) { return loopEnded_.load(); });
  }

  void Call(const std::string& method, const std::string& argumentsJson = "[]") {
    EXPECT_TRUE(platform::ui::InvokePageMethod(window_, "UpdaterWindow", method, argumentsJson));
  }
  void Close() { platform::ui::PressCloseButton(window_); }

 private:
  HWND window_;
  const std::atomic<bool>& loopEnded_;
};

struct LauncherRun {
  Calls calls;
  std::int32_t status = -1;
  std::string log;
};

enum class Start {
  kAsInstalled,  // as if running from the installed launcher
  kElsewhere,    // this executable as it is, outside the installation
};

inline std::shared_ptr<grpc::Channel> Channel(const std::string& target) {
  return grpc::CreateCustomChannel(target, MakeChannelCredentials(), MakeChannelArguments());
}

// The launcher's run as wWinMain drives the window, with `page` acting on the page's side. The
// page's function ends the run by closing the window or by waiting for the loop to end.
// A non-zero `stallSeconds` replaces the downloads' stall time-out.
inline LauncherRun RunLauncher(Start start, const std::string& updateTarget,
                               const std::string& authTarget,
                               const std::function<void(Page&)>& page, int stallSeconds = 0) {
  LauncherRun run;
  test_support::LogCapture log;
  platform::ui::UseHeadlessEngine(true);
  platform::ui::TakeCapturedPageCalls();
  EXPECT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);

  auto* window = new UpdaterWindow(Channel(updateTarget), Channel(updateTarget),
                                   Channel(authTarget), Channel(authTarget));
  window->AddRef();
  const HWND hwnd = window->Hwnd();
  if (g_uiArchive == nullptr) g_uiArchive = SciterOpenArchive(g_uiArchiveData, g_uiArchiveSize);
  AttachWindowHandlers(window);
  SciterLoadFile(hwnd, u"this://app/main.htm");
  if (stallSeconds != 0) UpdaterWindowTestAccess::SetStallTimeout(*window, stallSeconds);
  if (start == Start::kAsInstalled) {
    UpdaterWindowTestAccess::StartWorkerFromInstalledPath(*window);
  } else {
    window->StartWorker();
  }
  SetWindowState(hwnd, 1, 0);

  std::atomic<bool> loopEnded{false};
  std::thread pageThread([&] {
    Page driver(hwnd, loopEnded);
    page(driver);
    // A run the page left open is a failure; it is closed so that the test ends.
    if (!driver.WaitForLoopEnd()) {
      ADD_FAILURE() << "the run did not end";
      driver.Close();
    }
  });
  SciterExec(SCITER_APP_LOOP, 0, 0);
  loopEnded = true;
  pageThread.join();

  SetWindowState(hwnd, 0, 1);
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  run.status = window->GetStatus();
  window->Release();

  run.calls = platform::ui::TakeCapturedPageCalls();
  run.log = log.Text();
  return run;
}

// A small game: a library below "bin", a text file and a packed archive of a compressed and a
// stored entry below "vantorix". `seed` makes another version of it.
inline void WriteGame(const std::string& root, std::uint64_t seed) {
  ASSERT_TRUE(test_support::WriteWholeFile(root + "/bin/game.dll", GameLikeBytes(seed, 40000)));
  ASSERT_TRUE(test_support::WriteWholeFile(root + "/vantorix/data/config.txt",
                                           GameLikeBytes(seed + 1, 3000)));
  const std::vector<PackedEntry> entries = {
      MakePackedEntry("maps/a.map", GameLikeBytes(seed + 2, 20000), true),
      MakePackedEntry("sounds/b.ogg", GameLikeBytes(seed + 3, 9000), false)};
  ASSERT_TRUE(
      test_support::WriteWholeFile(root + "/vantorix/pack.wz", publish::BuildArchive(entries)));
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(services::MakeTestCertificates("Orvix Flow Test CA", &certificates_));
    for (const std::string& folder : {Data(), Home(), Config(), Www(), Work()}) {
      fs::create_directories(folder);
    }
    env_.emplace_back("XDG_DATA_HOME", Data());
    env_.emplace_back("HOME", Home());
    env_.emplace_back("XDG_CONFIG_HOME", Config());
    env_.emplace_back("ORVIX_ROOT_CERTIFICATE",
                      dir_.Write("ca.pem", certificates_.caCertificatePem));

    services_ = std::make_unique<services::LocalServices>(certificates_);
    services_->Update().SetSignInRequired(false);
    ASSERT_TRUE(services_->Start());
    env_.emplace_back("ORVIX_UPDATE_HOST", services_->UpdateServer().Target());
    env_.emplace_back("ORVIX_AUTH_HOST", services_->AuthServer().Target());
    env_.emplace_back("ORVIX_LOGGING_HOST", services_->LoggingServer().Target());

    std::string error;
    ASSERT_TRUE(nginx_.Start(Www(), certificates_, Work(), {}, &error)) << error;

    // Every restart lands in this stand-in.
    WriteExecutable(Installed("bin/orvix.exe"), RecordingLauncher(RestartRecord()));
    const Bytes self = test_support::ReadWholeFile("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    selfHash_ = ContentHash(self);
  }

  std::string Data() const { return dir_.path() + "/data"; }
  std::string Home() const { return dir_.path() + "/home"; }
  std::string Config() const { return dir_.path() + "/config"; }
  std::string Www() const { return dir_.path() + "/www"; }
  std::string Work() const { return dir_.path() + "/nginx"; }
  std::string InstallRoot() const { return Data() + "/Orvix"; }
  std::string Installed(const std::string& relative) const {
    return InstallRoot() + "/" + relative;
  }
  std::string CacheRoot() const { return InstallRoot() + "/cache"; }
  std::string RestartRecord() const { return dir_.path() + "/restart-arguments"; }
  std::string Source(const std::string& name) const { return dir_.path() + "/src/" + name; }

  // Writes version `seed` of the game and publishes it below www/`name`, its chunks at
  // `baseUrl`/`name` (nginx's by default).
  publish::Publication PublishGame(const std::string& name, std::uint64_t seed,
                                   const std::string& baseUrl = {}) {
    WriteGame(Source(name), seed);
    publish::PublishOptions options;
    options.gameRoot = Source(name);
    options.outputDir = Www() + "/" + name;
    options.baseUrl = (baseUrl.empty() ? nginx_.BaseUrl() : baseUrl) + "/" + name;
    publish::Publication publication;
    std::string error;
    EXPECT_TRUE(publish::Publish(options, &publication, &error)) << error;
    return publication;
  }

  BuildVariant Variant(const std::string& name, const std::string& version,
                       const publish::Publication& publication, const std::string& folder,
                       bool stable = false, const std::string& baseUrl = {}) const {
    BuildVariant variant;
    variant.set_name(name);
    variant.set_version(version);
    variant.set_manifest_url((baseUrl.empty() ? nginx_.BaseUrl() : baseUrl) + "/" + folder +
                             "/manifest.zst");
    variant.set_manifest_hash(publication.manifestHash);
    variant.set_installation_hash(publication.installationHash);
    variant.set_stable(stable);
    return variant;
  }

  // The answer of the update service; the launcher counts as current unless `launcherHash` says
  // otherwise, and a newer one lies at www/launcher.zst unless `launcherUrl` says otherwise.
  void Answer(const std::vector<BuildVariant>& variants,
              std::optional<std::uint64_t> launcherHash = std::nullopt,
              const std::string& launcherUrl = {}) {
    GetVersionResponse response;
    for (const BuildVariant& variant : variants) *response.add_build_variants() = variant;
    response.set_launcher_url(launcherUrl.empty() ? nginx_.BaseUrl() + "/launcher.zst"
                                                  : launcherUrl);
    response.set_launcher_hash(launcherHash.value_or(selfHash_));
    services_->Update().SetResponse(response);
  }

  LauncherRun Run(Start start, const std::function<void(Page&)>& page, int stallSeconds = 0) {
    return RunLauncher(start, services_->UpdateServer().Target(), services_->AuthServer().Target(),
                       page, stallSeconds);
  }

  std::size_t RequestsFor(const std::string& path) const {
    std::size_t count = 0;
    for (const services::HttpRequestRecord& request : nginx_.Requests()) {
      if (request.path == path) ++count;
    }
    return count;
  }

  // The bytes the chunks of a publication hold: every piece once.
  static std::int64_t ChunkBytes(const std::string& folder) {
    std::int64_t size = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("chunk-")) {
        size += static_cast<std::int64_t>(entry.file_size());
      }
    }
    return size;
  }

  TempDir dir_{"orvix-flow"};
  services::TestCertificates certificates_;
  std::list<ScopedEnv> env_;
  std::unique_ptr<services::LocalServices> services_;
  services::NginxFileServer nginx_;
  std::uint64_t selfHash_ = 0;
};

}  // namespace
