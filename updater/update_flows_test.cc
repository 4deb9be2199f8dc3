// The window's update flows in process: the headless UI engine, the real worker loop, the local
// update service and nginx serving a published game. Each test gets fresh known folders (the
// installation root lies below them) and a stand-in for the installed launcher that records the
// arguments it is started with, so that a restart never starts a real launcher.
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

std::uint64_t ContentHash(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Compress(const Bytes& content) {
  Bytes frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  return frame;
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = test_support::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A text as the page's script source quotes it.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The DOS form of a POSIX path.
std::string DosPath(const std::string& posix) {
  std::string dos = "Z:" + posix;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  return dos;
}

std::size_t Occurrences(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> ArgumentsOf(const Calls& calls, std::string_view function) {
  std::vector<std::string> arguments;
  for (const CapturedPageCall& call : calls) {
    if (call.function == function) arguments.push_back(call.argument);
  }
  return arguments;
}

std::vector<int> Statuses(const Calls& calls) {
  std::vector<int> statuses;
  for (const std::string& argument : ArgumentsOf(calls, "onStatusChanged")) {
    statuses.push_back(std::stoi(argument));
  }
  return statuses;
}

// This process's arguments after the program name.
std::vector<std::string> OwnArguments() {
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
Bytes RecordingLauncher(const std::string& record) {
  return TextBytes("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record +
                   ".tmp' && mv '" + record + ".tmp' '" + record + "'\n");
}

void WriteExecutable(const std::string& path, const Bytes& content) {
  ASSERT_TRUE(test_support::WriteWholeFile(path, content)) << path;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The arguments a recording launcher was started with; nullopt when it was not started.
std::optional<std::vector<std::string>> RecordedArguments(const std::string& record) {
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

std::shared_ptr<grpc::Channel> Channel(const std::string& target) {
  return grpc::CreateCustomChannel(target, MakeChannelCredentials(), MakeChannelArguments());
}

// The launcher's run as wWinMain drives the window, with `page` acting on the page's side. The
// page's function ends the run by closing the window or by waiting for the loop to end.
LauncherRun RunLauncher(Start start, const std::string& updateTarget, const std::string& authTarget,
                        const std::function<void(Page&)>& page) {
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
void WriteGame(const std::string& root, std::uint64_t seed) {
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

  // Writes version `seed` of the game and publishes it below www/`name`.
  publish::Publication PublishGame(const std::string& name, std::uint64_t seed) {
    WriteGame(Source(name), seed);
    publish::PublishOptions options;
    options.gameRoot = Source(name);
    options.outputDir = Www() + "/" + name;
    options.baseUrl = nginx_.BaseUrl() + "/" + name;
    publish::Publication publication;
    std::string error;
    EXPECT_TRUE(publish::Publish(options, &publication, &error)) << error;
    return publication;
  }

  BuildVariant Variant(const std::string& name, const std::string& version,
                       const publish::Publication& publication, const std::string& folder,
                       bool stable = false) const {
    BuildVariant variant;
    variant.set_name(name);
    variant.set_version(version);
    variant.set_manifest_url(nginx_.BaseUrl() + "/" + folder + "/manifest.zst");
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

  LauncherRun Run(Start start, const std::function<void(Page&)>& page) {
    return RunLauncher(start, services_->UpdateServer().Target(), services_->AuthServer().Target(),
                       page);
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

// ---- one variant

enum class Cache { kNone, kValid, kWrongHash, kInstalled };

struct SingleVariantCase {
  const char* name;
  Cache cache;
  std::vector<int> statuses;
  std::size_t manifestRequests;
};
void PrintTo(const SingleVariantCase& c, std::ostream* out) { *out << c.name; }

class SingleVariantTest : public UpdateFlowTest,
                          public ::testing::WithParamInterface<SingleVariantCase> {};

// The answer alone updates a single variant and starts the game; a cached manifest is used when
// its hash matches, and fetched again otherwise.
TEST_P(SingleVariantTest, UpdatesWithoutACommandAndPlays) {
  const SingleVariantCase& c = GetParam();
  const publish::Publication game = PublishGame("g1", 1);
  Answer({Variant("live", "1.0", game, "g1")});
  const std::string cachedManifest = CacheRoot() + "/manifest.zst";
  switch (c.cache) {
    case Cache::kNone:
      break;
    case Cache::kValid:
      fs::create_directories(CacheRoot());
      fs::copy_file(game.manifestPath, cachedManifest);
      break;
    case Cache::kWrongHash:
      ASSERT_TRUE(test_support::WriteWholeFile(cachedManifest, TextBytes("stale manifest")));
      break;
    case Cache::kInstalled:
      WriteGame(InstallRoot(), 1);
      break;
  }

  const LauncherRun run = Run(Start::kAsInstalled, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  EXPECT_EQ(Statuses(run.calls), c.statuses);
  EXPECT_THAT(ArgumentsOf(run.calls, "onBuildVariantListChanged"),
              ElementsAre(R"([{"name":"live","version":"1.0"}])"));
  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateInfoChanged"),
              ElementsAre(R"({"version":"1.0","downloadSizeBytes":0n})"));
  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateFailure"), IsEmpty());
  EXPECT_THAT(test_support::TreeDifferences(Source("g1"), InstallRoot()), IsEmpty());
  EXPECT_EQ(RequestsFor("/g1/manifest.zst"), c.manifestRequests);
  if (c.cache != Cache::kInstalled) {
    EXPECT_EQ(test_support::ReadWholeFile(cachedManifest),
              test_support::ReadWholeFile(game.manifestPath));
  }
  EXPECT_THAT(run.log, HasSubstr("Transitioning to STATUS_PLAYING because "
                                 "_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant() was "
                                 "requested and we are up-to-date."));
  EXPECT_FALSE(fs::exists(RestartRecord()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleVariantTest,
    ::testing::Values(
        SingleVariantCase{
            "NothingCached",
            Cache::kNone,
            {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
             STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_DOWNLOADING_PATCH, STATUS_PLAYING},
            1},
        SingleVariantCase{"CachedManifest",
                          Cache::kValid,
                          {STATUS_CHECKING_FOR_UPDATES, STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING,
                           STATUS_DOWNLOADING_PATCH, STATUS_PLAYING},
                          0},
        SingleVariantCase{
            "CachedManifestWithAnotherHash",
            Cache::kWrongHash,
            {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
             STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_DOWNLOADING_PATCH, STATUS_PLAYING},
            1},
        SingleVariantCase{"AlreadyInstalled",
                          Cache::kInstalled,
                          {STATUS_CHECKING_FOR_UPDATES, STATUS_PLAYING},
                          0}),
    [](const ::testing::TestParamInfo<SingleVariantCase>& p) { return p.param.name; });

// ---- two variants

// Two variants of one name are listed as latest and stable; the size of an update comes from the
// manifest; updateNow patches to the chosen one, deleteCache empties only the cache, playNow plays.
TEST_F(UpdateFlowTest, TwoVariantsAreListedSizedUpdatedAndPlayed) {
  const publish::Publication stable = PublishGame("stable", 1);
  const publish::Publication latest = PublishGame("latest", 2);
  Answer({Variant("live", "1.0", stable, "stable", true),
          Variant("live", "2.0", latest, "latest", false)});
  // Something of the cache's own, in a folder of its own.
  ASSERT_TRUE(test_support::WriteWholeFile(CacheRoot() + "/old/piece.bin", TextBytes("piece")));
  const std::string sized = R"({"version":"2.0","downloadSizeBytes":)" +
                            std::to_string(ChunkBytes(Www() + "/latest")) + "n}";

  std::vector<std::string> cacheAfterDelete = {"not looked at"};
  std::vector<std::string> treeAfterDelete = {"not looked at"};
  const LauncherRun run = Run(Start::kAsInstalled, [&](Page& page) {
    // The size, then the status that offers the update.
    ASSERT_TRUE(page.WaitFor([&](const Calls& calls) {
      bool sizeSeen = false;
      for (const CapturedPageCall& call : calls) {
        if (call.function == "onUpdateInfoChanged" && call.argument == sized) sizeSeen = true;
        if (sizeSeen && call.function == "onStatusChanged" &&
            call.argument == std::to_string(STATUS_UPDATE_IS_AVAILABLE)) {
          return true;
        }
      }
      return false;
    }));

    std::size_t mark = page.Received().size();
    page.Call("updateNow");
    ASSERT_TRUE(page.WaitForStatus(STATUS_UP_TO_DATE, mark));

    mark = page.Received().size();
    page.Call("deleteCache");
    ASSERT_TRUE(page.WaitFor([&](const Calls& calls) {
      for (std::size_t i = mark; i < calls.size(); ++i) {
        if (calls[i].function == "onCacheChanged") return true;
      }
      return false;
    }));
    cacheAfterDelete.clear();
    for (const auto& entry : fs::recursive_directory_iterator(CacheRoot())) {
      cacheAfterDelete.push_back(entry.path().string());
    }
    treeAfterDelete = test_support::TreeDifferences(Source("latest"), InstallRoot());

    page.Call("playNow");
    page.WaitForLoopEnd();
  });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  EXPECT_THAT(ArgumentsOf(run.calls, "onBuildVariantListChanged"),
              ElementsAre(R"js([{"name":"live (latest)","version":"2.0"},)js"
                          R"js({"name":"live (stable)","version":"1.0"}])js"));
  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateInfoChanged"),
              ElementsAre(R"({"version":"2.0","downloadSizeBytes":-1n})",
                          R"({"version":"2.0","downloadSizeBytes":-1n})", sized,
                          R"({"version":"2.0","downloadSizeBytes":0n})"));
  EXPECT_THAT(Statuses(run.calls),
              ElementsAre(STATUS_CHECKING_FOR_UPDATES, STATUS_UPDATE_IS_AVAILABLE,
                          STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY,
                          STATUS_UPDATE_IS_AVAILABLE, STATUS_UPDATE_IS_AVAILABLE,
                          // updateNow: the manifest fetched for the size is used from the cache
                          STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_DOWNLOADING_PATCH,
                          STATUS_UP_TO_DATE, STATUS_PLAYING));
  EXPECT_EQ(RequestsFor("/latest/manifest.zst"), 1u);
  EXPECT_EQ(RequestsFor("/stable/manifest.zst"), 0u);

  EXPECT_THAT(cacheAfterDelete, IsEmpty());
  EXPECT_TRUE(fs::is_directory(CacheRoot()));
  EXPECT_THAT(treeAfterDelete, IsEmpty());
  const std::vector<std::string> cacheEvents = ArgumentsOf(run.calls, "onCacheChanged");
  ASSERT_FALSE(cacheEvents.empty());
  EXPECT_EQ(cacheEvents.back(), "{\"path\":" + Quoted(DosPath(CacheRoot())) + ",\"size\":0n}");
  EXPECT_THAT(ArgumentsOf(run.calls, "onInstallationChanged").front(),
              HasSubstr("{\"path\":" + Quoted(DosPath(InstallRoot())) + ",\"size\":"));
  EXPECT_THAT(run.log, HasSubstr("Calling _playNowIfUpToDate() because _playNow() was called for "
                                 "build variant live (latest)."));
}

// ---- failures

enum class Fault {
  kServiceDown,
  kManifestNotFound,
  kManifestHostNotFound,
  kGameFileHeld,
  kFileNameNoLocalFileCanHave,
};

struct FailureCase {
  const char* name;
  Fault fault;
  std::vector<int> statuses;
  // Pieces of the page's failure record and of the log.
  std::vector<std::string> failure;
  std::vector<std::string> log;
  std::size_t dnsFailures = 0;  // name resolutions that failed
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class UpdateFailureTest : public UpdateFlowTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailureTest, EndsTheUpdateWithTheFailure) {
  const FailureCase& c = GetParam();
  const publish::Publication game = PublishGame("g1", 1);
  BuildVariant variant = Variant("live", "1.0", game, "g1");
  std::string updateTarget = services_->UpdateServer().Target();
  std::optional<HeldFile> held;
  std::string subject;
  switch (c.fault) {
    case Fault::kServiceDown:
      // Both channels lead to a port nobody listens on.
      services_->UpdateServer().Shutdown();
      break;
    case Fault::kManifestNotFound:
      variant.set_manifest_url(nginx_.BaseUrl() + "/missing/manifest.zst");
      break;
    case Fault::kManifestHostNotFound:
      variant.set_manifest_url("https://orvix-test.invalid/g1/manifest.zst");
      break;
    case Fault::kGameFileHeld: {
      const std::string file = Installed("vantorix/data/config.txt");
      ASSERT_TRUE(test_support::WriteWholeFile(file, TextBytes("an older version")));
      held.emplace(file, "1", "0");
      ASSERT_TRUE(held->held()) << held->status();
      subject = DosPath(file);
      break;
    }
    case Fault::kFileNameNoLocalFileCanHave: {
      // A drive-qualified name among the files; a local file the manifest does not list.
      Manifest manifest = game.manifest;
      ASSERT_GT(manifest.file_size(), 0);
      manifest.mutable_file(0)->set_filename("C:bin/game.dll");
      std::string serialized;
      ASSERT_TRUE(manifest.SerializeToString(&serialized));
      ASSERT_TRUE(
          test_support::WriteWholeFile(game.manifestPath, Compress(TextBytes(serialized))));
      ASSERT_TRUE(test_support::WriteWholeFile(Installed("bin/unlisted.dll"), TextBytes("old")));
      break;
    }
  }
  Answer({variant});

  const LauncherRun run = RunLauncher(Start::kAsInstalled, updateTarget,
                                      services_->AuthServer().Target(), [](Page& page) {
                                        EXPECT_TRUE(page.WaitForStatus(STATUS_UPDATE_FAILED));
                                        page.Close();
                                      });

  EXPECT_EQ(run.status, STATUS_UPDATE_FAILED);
  EXPECT_EQ(Statuses(run.calls), c.statuses);
  const std::vector<std::string> failures = ArgumentsOf(run.calls, "onUpdateFailure");
  ASSERT_EQ(failures.size(), 1u);
  for (const std::string& piece : c.failure) EXPECT_THAT(failures[0], HasSubstr(piece));
  EXPECT_THAT(failures[0], HasSubstr("\"subject\":" + Quoted(subject) + "}"));
  for (const std::string& line : c.log) EXPECT_THAT(run.log, HasSubstr(line));
  EXPECT_EQ(Occurrences(run.log, "Switching to fallback"),
            c.fault == Fault::kServiceDown ? 1u : 0u);
  EXPECT_EQ(Occurrences(run.log, "DEBUG: Failed to resolve DNS"), c.dnsFailures);
  if (c.fault == Fault::kFileNameNoLocalFileCanHave) {
    // Refused before anything was deleted or written.
    EXPECT_THAT(test_support::GameFiles(InstallRoot()), ElementsAre("bin/unlisted.dll"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailureTest,
    ::testing::Values(
        // The fallback channel is tried once, then the check fails.
        FailureCase{
            "ServiceDownOnBothChannels",
            Fault::kServiceDown,
            {STATUS_CHECKING_FOR_UPDATES, STATUS_CHECKING_FOR_UPDATES, STATUS_UPDATE_FAILED},
            {R"({"attemptedAction":0,"cannotProceedReason":0,)"
             R"("failedMethod":"AsyncGetVersion","errorCode":14,)"},
            {"ERROR: Switching to fallback"}},
        FailureCase{"ManifestNotFound",
                    Fault::kManifestNotFound,
                    {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                     STATUS_UPDATE_FAILED},
                    {R"({"attemptedAction":5,"cannotProceedReason":12,)"
                     R"("failedMethod":"_onManifestDownloadComplete","errorCode":22,)",
                     R"( ResponseCode: Not Found","subject")"},
                    {"/missing/manifest.zst: 22 / ", ", response code: 404 / Not Found"}},
        // Every DNS server set is tried, then the system's resolver; then the update fails.
        FailureCase{
            "ManifestHostNotFound",
            Fault::kManifestHostNotFound,
            {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
             STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
             STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
             STATUS_UPDATE_FAILED},
            {R"({"attemptedAction":5,"cannotProceedReason":12,)"
             R"("failedMethod":"_onManifestDownloadComplete","errorCode":6,)",
             R"js( ResponseCode: (null)","subject")js"},
            {"Failed to download https://orvix-test.invalid/g1/manifest.zst: 6 / "},
            5},
        // Another process holds a game file that must be replaced.
        FailureCase{"GameFileHeldByAnotherProcess",
                    Fault::kGameFileHeld,
                    {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                     STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_UPDATE_FAILED},
                    {R"("errorCode":-1073741757,)"},
                    {"Update failed, RemoveUnreferencedTopLevelFiles() returned false"}},
        // A file name no local file can have refuses the manifest; left out, the file would
        // never be written and every update would end short of it.
        FailureCase{"FileNameNoLocalFileCanHave",
                    Fault::kFileNameNoLocalFileCanHave,
                    {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                     STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_UPDATE_FAILED},
                    {R"({"attemptedAction":10,"cannotProceedReason":20,)"
                     R"("failedMethod":"AddTopLevelFile","errorCode":0,)",
                     "Invalid file name in the manifest: C:bin/game.dll"},
                    {"ERROR: Update failed, invalid file name C:bin/game.dll in the manifest"}}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// ---- self-update and restart

struct SelfUpdateCase {
  const char* name;
  bool installedLauncherHeld;  // as a running executable: read and delete shared, write not
};
void PrintTo(const SelfUpdateCase& c, std::ostream* out) { *out << c.name; }

class SelfUpdateTest : public UpdateFlowTest,
                       public ::testing::WithParamInterface<SelfUpdateCase> {};

// A newer launcher is downloaded, checked, written over the installed one (moved aside when it is
// in use) and started with this process's arguments.
TEST_P(SelfUpdateTest, WritesTheNewLauncherAndRestartsIntoIt) {
  const publish::Publication game = PublishGame("g1", 1);
  const std::string newRecord = dir_.path() + "/new-launcher-arguments";
  const Bytes newLauncher = RecordingLauncher(newRecord);
  ASSERT_TRUE(test_support::WriteWholeFile(Www() + "/launcher.zst", Compress(newLauncher)));
  Answer({Variant("live", "1.0", game, "g1")}, ContentHash(newLauncher));
  const Bytes oldLauncher = test_support::ReadWholeFile(Installed("bin/orvix.exe"));
  std::optional<HeldFile> held;
  if (GetParam().installedLauncherHeld) {
    held.emplace(Installed("bin/orvix.exe"), "1", "5");
    ASSERT_TRUE(held->held()) << held->status();
  }

  const LauncherRun run = Run(Start::kAsInstalled, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_RESTARTING);
  EXPECT_THAT(Statuses(run.calls), ElementsAre(STATUS_CHECKING_FOR_UPDATES,
                                               STATUS_DOWNLOADING_SELF_UPDATE, STATUS_RESTARTING));
  EXPECT_THAT(ArgumentsOf(run.calls, "onSelfUpdateErrorChanged"), ElementsAre("0", "0"));
  EXPECT_EQ(test_support::ReadWholeFile(Installed("bin/orvix.exe")), newLauncher);
  if (GetParam().installedLauncherHeld) {
    EXPECT_EQ(test_support::ReadWholeFile(Installed("bin/orvix.exe.old")), oldLauncher);
  } else {
    EXPECT_FALSE(fs::exists(Installed("bin/orvix.exe.old")));
  }
  EXPECT_THAT(run.log, HasSubstr("Restarting after self-update is complete."));
  EXPECT_EQ(RecordedArguments(newRecord), OwnArguments());
  EXPECT_FALSE(fs::exists(RestartRecord()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfUpdateTest,
                         ::testing::Values(SelfUpdateCase{"InstalledLauncherFree", false},
                                           SelfUpdateCase{"InstalledLauncherInUse", true}),
                         [](const ::testing::TestParamInfo<SelfUpdateCase>& p) {
                           return p.param.name;
                         });

// A launcher whose content does not have the published hash is never written; the game is updated
// by the running launcher, which then hands over to the installed one.
TEST_F(UpdateFlowTest, SelfUpdateWithAnotherHashIsDroppedAndTheVariantsGoOn) {
  const publish::Publication game = PublishGame("g1", 1);
  const std::string newRecord = dir_.path() + "/new-launcher-arguments";
  const Bytes published = RecordingLauncher(newRecord);
  ASSERT_TRUE(test_support::WriteWholeFile(Www() + "/launcher.zst", Compress(published)));
  Answer({Variant("live", "1.0", game, "g1")}, ContentHash(published) ^ 1);
  const Bytes installed = test_support::ReadWholeFile(Installed("bin/orvix.exe"));

  const LauncherRun run = Run(Start::kElsewhere, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_RESTARTING);
  EXPECT_THAT(Statuses(run.calls),
              ElementsAre(STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_SELF_UPDATE,
                          STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                          STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_DOWNLOADING_PATCH,
                          STATUS_RESTARTING));
  EXPECT_THAT(ArgumentsOf(run.calls, "onSelfUpdateErrorChanged"),
              ElementsAre("0", std::to_string(SELF_UPDATE_ERROR_DOWNLOAD_FAILED)));
  EXPECT_EQ(test_support::ReadWholeFile(Installed("bin/orvix.exe")), installed);
  EXPECT_FALSE(fs::exists(Installed("bin/orvix.exe.old")));
  EXPECT_THAT(test_support::TreeDifferences(Source("g1"), InstallRoot()), IsEmpty());
  EXPECT_THAT(run.log, HasSubstr("Restarting because "
                                 "_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant() was "
                                 "called, we are up-to-date but not running out of installed "
                                 "path."));
  EXPECT_EQ(RecordedArguments(RestartRecord()), OwnArguments());
  EXPECT_FALSE(fs::exists(newRecord));
}

// A launcher host that cannot be resolved is tried with every DNS server set and then the
// system's resolver, silently back at the check each time; then the variants go on.
TEST_F(UpdateFlowTest, SelfUpdateHostNotFoundIsTriedFiveTimesThenTheVariantsGoOn) {
  const publish::Publication game = PublishGame("g1", 1);
  Answer({Variant("live", "1.0", game, "g1")}, selfHash_ ^ 1,
         "https://orvix-test.invalid/launcher.zst");

  const LauncherRun run = Run(Start::kAsInstalled, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  EXPECT_THAT(Statuses(run.calls),
              ElementsAre(STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_SELF_UPDATE,
                          STATUS_DOWNLOADING_SELF_UPDATE, STATUS_DOWNLOADING_SELF_UPDATE,
                          STATUS_DOWNLOADING_SELF_UPDATE, STATUS_DOWNLOADING_SELF_UPDATE,
                          STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                          STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_DOWNLOADING_PATCH,
                          STATUS_PLAYING));
  EXPECT_THAT(
      ArgumentsOf(run.calls, "onSelfUpdateErrorChanged"),
      ElementsAre("0", "0", "0", "0", "0", std::to_string(SELF_UPDATE_ERROR_DOWNLOAD_FAILED)));
  EXPECT_EQ(Occurrences(run.log, "DEBUG: Failed to resolve DNS"), 5u);
  EXPECT_EQ(Occurrences(run.log, "Unexpected status"), 0u);
  EXPECT_THAT(run.log,
              HasSubstr("Failed to download https://orvix-test.invalid/launcher.zst: 6 / "));
  EXPECT_THAT(test_support::TreeDifferences(Source("g1"), InstallRoot()), IsEmpty());
}

// Started from elsewhere while the installed launcher is current: straight over to it.
TEST_F(UpdateFlowTest, RestartsIntoACurrentInstalledLauncher) {
  const publish::Publication game = PublishGame("g1", 1);
  Answer({Variant("live", "1.0", game, "g1")},
         ContentHash(test_support::ReadWholeFile(Installed("bin/orvix.exe"))));

  const LauncherRun run = Run(Start::kElsewhere, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_RESTARTING);
  EXPECT_THAT(Statuses(run.calls), ElementsAre(STATUS_CHECKING_FOR_UPDATES, STATUS_RESTARTING));
  EXPECT_THAT(run.log, HasSubstr("Transitioning to STATUS_RESTARTING after running \"" +
                                 DosPath(Installed("bin/orvix.exe")) + "\""));
  EXPECT_EQ(RecordedArguments(RestartRecord()), OwnArguments());
  EXPECT_THAT(test_support::GameFiles(InstallRoot()), IsEmpty());
}

// Once the window closes its completion queue is shut down; a check asked for then (a transfer
// that completes while the queue drains can lead to one) starts no call, which would abort.
TEST(ClosingWindowTest, StartsNoCheckOnTheShutDownQueue) {
  platform::ui::UseHeadlessEngine(true);
  ASSERT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);
  auto* window = new UpdaterWindow(Channel("127.0.0.1:1"), Channel("127.0.0.1:1"),
                                   Channel("127.0.0.1:1"), Channel("127.0.0.1:1"));
  window->AddRef();
  AttachWindowHandlers(window);  // the engine's end releases the window's own reference

  EXPECT_FALSE(UpdaterWindowTestAccess::CheckStartsACallAfterClose(*window));
  EXPECT_EQ(window->GetStatus(), STATUS_INITIALIZING);

  SetWindowState(window->Hwnd(), 0, 1);
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  window->Release();
  platform::ui::TakeCapturedPageCalls();
}

struct CommandLineCase {
  const char* name;
  const char16_t* commandLine;
  const char16_t* restart;
};
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class RestartCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// The installed launcher is started quoted, with the arguments exactly as they follow the
// program name.
TEST_P(RestartCommandLineTest, KeepsTheArgumentsAfterTheProgramName) {
  const std::u16string restart = UpdaterWindowTestAccess::RestartCommandLine(
      GetParam().commandLine, u"Z:\\data\\Orvix\\bin\\orvix.exe");
  EXPECT_EQ(restart, std::u16string(GetParam().restart));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartCommandLineTest,
    ::testing::Values(CommandLineCase{"Quoted", u"\"Z:\\old place\\orvix.exe\" -uninstall",
                                      u"\"Z:\\data\\Orvix\\bin\\orvix.exe\" -uninstall"},
                      CommandLineCase{"Unquoted", u"Z:\\old\\orvix.exe -uninstall",
                                      u"\"Z:\\data\\Orvix\\bin\\orvix.exe\" -uninstall"},
                      CommandLineCase{"QuotedWithoutArguments", u"\"Z:\\old place\\orvix.exe\"",
                                      u"\"Z:\\data\\Orvix\\bin\\orvix.exe\""},
                      CommandLineCase{"UnquotedWithoutArguments", u"Z:\\old\\orvix.exe",
                                      u"\"Z:\\data\\Orvix\\bin\\orvix.exe\""},
                      // Everything after the closing quote, as it stands.
                      CommandLineCase{"QuotedArgumentsKept", u"\"Z:\\a b\\orvix.exe\"  \"x y\" z",
                                      u"\"Z:\\data\\Orvix\\bin\\orvix.exe\"  \"x y\" z"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& p) { return p.param.name; });

}  // namespace
