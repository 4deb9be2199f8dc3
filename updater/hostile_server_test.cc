// The update flows against file servers that lie: forged manifests, names the game does not own,
// redirects to plain http, a piece that declares far more than it holds, a held request. In each
// the launcher ends in a clear failure or recovers, writes nothing it should not and starts
// nothing it was not meant to.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "telemetry/remote_logger.h"
#include "updater/update_flow_fixture.h"

namespace {

using services::FaultHttpServer;
using services::HttpRequestRecord;
using services::HttpResponsePlan;

// Every file below the installation root but the cache, with its bytes.
std::map<std::string, Bytes> InstalledTree(const std::string& root) {
  std::map<std::string, Bytes> tree;
  if (!fs::is_directory(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (relative.starts_with("cache/") || !entry.is_regular_file()) continue;
    tree[relative] = test_support::ReadWholeFile(entry.path());
  }
  return tree;
}

// A plain TCP listener on loopback that no one should ever reach.
class UnusedListener {
 public:
  UnusedListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << errno;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~UnusedListener() {
    if (fd_ >= 0) close(fd_);
  }
  UnusedListener(const UnusedListener&) = delete;
  UnusedListener& operator=(const UnusedListener&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // True when a connection has arrived.
  bool Reached() const {
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The start of a "bytes=A-B" range; 0 without one.
std::int64_t RangeStart(const std::string& range) {
  const std::size_t equals = range.find('=');
  return equals == std::string::npos ? 0 : std::stoll(range.substr(equals + 1));
}

// A zstd frame of exactly `size` bytes (at least 17) that decompresses without error to what its
// header declares: RLE blocks of 128 KiB (4 bytes each) up to `rleBlocks` of them, then one raw
// block with the bytes left. Returns the frame and sets `declared`.
Bytes InflatingFrame(std::size_t size, std::size_t rleBlocks, std::uint64_t* declared) {
  constexpr std::size_t kHeader = 14;  // magic, descriptor, window, 8-byte content size
  constexpr std::uint32_t kBlock = 128 * 1024;
  const std::size_t blocks = std::min(rleBlocks, (size - kHeader - 3) / 4);
  const std::size_t raw = size - kHeader - 4 * blocks - 3;
  *declared = static_cast<std::uint64_t>(blocks) * kBlock + raw;

  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 7 << 3};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(*declared >> (8 * i)));
  const auto header = [&frame](std::uint32_t value) {
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    header(kBlock << 3 | 1 << 1);  // RLE
    frame.push_back(0);
  }
  header(static_cast<std::uint32_t>(raw) << 3 | 1);  // raw, last
  frame.insert(frame.end(), raw, 0x55);
  return frame;
}

// The peak resident memory of this process so far, in KiB.
long PeakResidentKiB() {
  const std::string status = ReadText("/proc/self/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

class HostileServerTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(fault_.Start(Www(), certificates_, &error)) << error;
  }

  // The manifest of `game` with `change` applied, written over the published one; returns its
  // content hash.
  std::uint64_t Forge(const publish::Publication& game,
                      const std::function<void(Manifest&)>& change) {
    Manifest manifest = game.manifest;
    change(manifest);
    std::string serialized;
    EXPECT_TRUE(manifest.SerializeToString(&serialized));
    const Bytes forged = Compress(TextBytes(serialized));
    EXPECT_TRUE(test_support::WriteWholeFile(game.manifestPath, forged));
    return ContentHash(forged);
  }

  // Runs until the update fails; returns the run with its one failure record.
  LauncherRun RunToFailure(std::string* failure, int stallSeconds = 0) {
    LauncherRun run = Run(
        Start::kAsInstalled,
        [](Page& page) {
          EXPECT_TRUE(page.WaitForStatus(STATUS_UPDATE_FAILED));
          page.Close();
        },
        stallSeconds);
    EXPECT_EQ(run.status, STATUS_UPDATE_FAILED);
    const std::vector<std::string> failures = ArgumentsOf(run.calls, "onUpdateFailure");
    EXPECT_EQ(failures.size(), 1u);
    *failure = failures.empty() ? "" : failures.front();
    return run;
  }

  FaultHttpServer fault_;
};

// A manifest whose bytes are not the published ones is neither saved, nor parsed, nor used: the
// cached copy stays as it was and the forged file is never installed or started.
TEST_F(HostileServerTest, DownloadedManifestWithoutThePublishedHashIsNeitherSavedNorUsed) {
  const publish::Publication game = PublishGame("g1", 1);
  const BuildVariant variant = Variant("live", "1.0", game, "g1");
  Forge(game, [](Manifest& manifest) {
    File* launcher = manifest.add_file();
    *launcher = manifest.file(0);
    launcher->set_filename("bin/orvix.exe");
  });
  Answer({variant});
  const Bytes stale = TextBytes("a manifest of an older version");
  ASSERT_TRUE(test_support::WriteWholeFile(CacheRoot() + "/manifest.zst", stale));
  const auto before = InstalledTree(InstallRoot());

  std::string failure;
  const LauncherRun run = RunToFailure(&failure);

  EXPECT_THAT(failure, HasSubstr(R"({"attemptedAction":5,"cannotProceedReason":18,)"
                                 R"("failedMethod":"_onManifestDownloadComplete","errorCode":0,)"));
  EXPECT_THAT(failure, HasSubstr("didn't match the published hash"));
  EXPECT_THAT(run.log, HasSubstr("downloaded manifest hash 0x"));
  EXPECT_EQ(test_support::ReadWholeFile(CacheRoot() + "/manifest.zst"), stale);
  EXPECT_EQ(InstalledTree(InstallRoot()), before);
  EXPECT_EQ(RequestsFor("/g1/chunk-0000"), 0u);
  EXPECT_FALSE(fs::exists(RestartRecord()));
}

struct ForeignNameCase {
  const char* name;
  std::vector<std::string> added;  // names given to copies of the first file
  const char* refusal;
};
void PrintTo(const ForeignNameCase& c, std::ostream* out) { *out << c.name; }

class ForeignNameTest : public HostileServerTest,
                        public ::testing::WithParamInterface<ForeignNameCase> {};

// A manifest the update service did publish may still name only the game's own files: anything
// else refuses it before any file is created, emptied or deleted.
TEST_P(ForeignNameTest, RefusesTheManifestBeforeAnythingIsWritten) {
  const ForeignNameCase& c = GetParam();
  const publish::Publication game = PublishGame("g1", 1);
  BuildVariant variant = Variant("live", "1.0", game, "g1");
  variant.set_manifest_hash(Forge(game, [&](Manifest& manifest) {
    for (const std::string& name : c.added) {
      File* copy = manifest.add_file();
      *copy = manifest.file(0);
      copy->set_filename(name);
    }
  }));
  Answer({variant});
  // An older version, and a file the manifest does not list.
  WriteGame(InstallRoot(), 7);
  ASSERT_TRUE(test_support::WriteWholeFile(Installed("bin/unlisted.dll"), TextBytes("old")));
  const auto before = InstalledTree(InstallRoot());

  std::string failure;
  const LauncherRun run = RunToFailure(&failure);

  EXPECT_THAT(failure, HasSubstr(R"({"attemptedAction":10,"cannotProceedReason":20,)"
                                 R"("failedMethod":"CheckManifestFileNames","errorCode":0,)"));
  EXPECT_THAT(failure, HasSubstr(c.refusal));
  EXPECT_EQ(InstalledTree(InstallRoot()), before);
  EXPECT_FALSE(fs::exists(Installed("updater/main.htm")));
  EXPECT_EQ(RequestsFor("/g1/chunk-0000"), 0u);
  EXPECT_FALSE(fs::exists(RestartRecord()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignNameTest,
    ::testing::Values(
        ForeignNameCase{"TheLaunchersExecutable", {"bin/orvix.exe"}, "launcher's own executable"},
        ForeignNameCase{"TheLaunchersExecutableInCapitals",
                        {"BIN/Orvix.EXE"},
                        "launcher's own executable"},
        ForeignNameCase{"ThePage", {"updater/main.htm"}, "outside bin/ and vantorix/"},
        ForeignNameCase{"TheCache", {"cache/manifest.zst"}, "outside bin/ and vantorix/"},
        ForeignNameCase{"ALetterCaseVariant",
                        {"bin/Game.dll"},
                        "differ only in letter case in the manifest: bin/game.dll and "
                        "bin/Game.dll"}),
    [](const ::testing::TestParamInfo<ForeignNameCase>& p) { return p.param.name; });

enum class Redirected { kManifest, kChunk };

struct RedirectCase {
  const char* name;
  Redirected what;
  const char* failure;
};
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class RedirectTest : public HostileServerTest,
                     public ::testing::WithParamInterface<RedirectCase> {};

// A redirect to plain http is not followed: the transfer fails with its record and nothing ever
// connects to the http location.
TEST_P(RedirectTest, ToPlainHttpFailsTheTransfer) {
  const RedirectCase& c = GetParam();
  const publish::Publication game = PublishGame("g1", 1, fault_.BaseUrl());
  Answer({Variant("live", "1.0", game, "g1", false, fault_.BaseUrl())});
  UnusedListener plain;
  const std::string target = c.what == Redirected::kManifest ? "/g1/manifest.zst" : "/g1/chunk-";
  fault_.SetPlanner([&](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path.starts_with(target)) plan.redirectTo = plain.Url(request.path);
    return plan;
  });

  std::string failure;
  RunToFailure(&failure);

  EXPECT_THAT(failure, HasSubstr(c.failure));
  EXPECT_THAT(failure, HasSubstr("Unsupported protocol"));
  EXPECT_FALSE(plain.Reached());
  if (c.what == Redirected::kManifest) {
    EXPECT_THAT(test_support::GameFiles(InstallRoot()), IsEmpty());
  } else {
    // Queued files stay empty until their piece arrives.
    EXPECT_EQ(fs::file_size(Installed("bin/game.dll")), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(RedirectCase{"Manifest", Redirected::kManifest,
                                   R"({"attemptedAction":5,"cannotProceedReason":12,)"
                                   R"("failedMethod":"_onManifestDownloadComplete",)"
                                   R"("errorCode":1,)"},
                      RedirectCase{"Chunk", Redirected::kChunk,
                                   R"({"attemptedAction":9,"cannotProceedReason":12,)"
                                   R"("failedMethod":"ProcessCompletedRequest",)"
                                   R"("errorCode":1,)"}),
    [](const ::testing::TestParamInfo<RedirectCase>& p) { return p.param.name; });

// A file piece whose frame declares hundreds of MiB (each 4 bytes of RLE block making 128 KiB) is
// refused before that size is allocated or anything of it is written.
TEST_F(HostileServerTest, PieceThatInflatesFarBeyondItsFileIsRefusedBeforeItIsWritten) {
  const publish::Publication game = PublishGame("g1", 1, fault_.BaseUrl());
  Answer({Variant("live", "1.0", game, "g1", false, fault_.BaseUrl())});
  const File* dll = nullptr;
  for (const File& file : game.manifest.file()) {
    if (file.filename() == "bin/game.dll") dll = &file;
  }
  ASSERT_NE(dll, nullptr);
  const std::string chunk =
      "/g1/" + fs::path(game.manifest.patch_chunk(dll->patch_chunk_index()).url()).filename().string();
  std::uint64_t declared = 0;
  const Bytes frame = InflatingFrame(
      static_cast<std::size_t>(dll->data_size_inside_patch_chunk()) - 4, 6000, &declared);
  ASSERT_GT(declared, 512u << 20);
  fault_.SetPlanner([&](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path != chunk) return plan;
    const std::int64_t at = dll->data_offset_inside_patch_chunk() + 4 - RangeStart(request.range);
    plan.mutateBody = [at, &frame](std::string& body) {
      if (at >= 0 && static_cast<std::size_t>(at) + frame.size() <= body.size()) {
        std::copy(frame.begin(), frame.end(), body.begin() + at);
      }
    };
    return plan;
  });
  const long peakBefore = PeakResidentKiB();

  std::string failure;
  RunToFailure(&failure);

  EXPECT_THAT(failure, HasSubstr(R"({"attemptedAction":9,"cannotProceedReason":18,)"));
  EXPECT_TRUE(!fs::exists(Installed("bin/game.dll")) || fs::file_size(Installed("bin/game.dll")) == 0);
  // Far less than the declared size was ever resident.
  EXPECT_LT(PeakResidentKiB() - peakBefore, static_cast<long>(declared / 1024 / 4));
  EXPECT_FALSE(fs::exists(RestartRecord()));
}

// A server that takes the manifest request and then sends nothing ends the download as a time-out
// once nothing has arrived for the stall time.
TEST_F(HostileServerTest, HeldManifestRequestEndsAsATimeOut) {
  const publish::Publication game = PublishGame("g1", 1, fault_.BaseUrl());
  Answer({Variant("live", "1.0", game, "g1", false, fault_.BaseUrl())});
  fault_.SetPlanner([](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path == "/g1/manifest.zst") plan.silent = true;
    return plan;
  });

  std::string failure;
  const LauncherRun run = RunToFailure(&failure, 2);

  EXPECT_THAT(failure, HasSubstr(R"({"attemptedAction":5,"cannotProceedReason":12,)"
                                 R"("failedMethod":"_onManifestDownloadComplete",)"
                                 R"("errorCode":28,)"));
  EXPECT_THAT(run.log, HasSubstr("_processCURL() failed, no data received for"));
  EXPECT_FALSE(fs::exists(CacheRoot() + "/manifest.zst"));
}

// Issues queued since the last call whose value starts with `prefix`; the others are dropped.
std::vector<std::string> TakeIssues(std::string_view prefix) {
  std::vector<std::string> values;
  proto::logging::Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) {
    if (event != nullptr && event->has_issue_event() &&
        event->issue_event().value().starts_with(prefix)) {
      values.push_back(event->issue_event().value());
    }
    delete event;
  }
  return values;
}

// A range the server refuses is asked for again after growing waits, not in a tight loop; its
// failures are reported one by one only at first, then counted in one issue; once the server
// serves it the update finishes.
TEST_F(HostileServerTest, RefusedRangeIsAskedForAgainWithGrowingWaitsUntilServed) {
  const publish::Publication game = PublishGame("g1", 1, fault_.BaseUrl());
  Answer({Variant("live", "1.0", game, "g1", false, fault_.BaseUrl())});
  constexpr auto kRefusedFor = 30s;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first;
  std::map<std::string, int> refused;  // by path and range
  fault_.SetPlanner([&](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (!request.path.starts_with("/g1/chunk-")) return plan;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    if (now - *first < kRefusedFor) {
      plan.status = 416;
      ++refused[request.path + " " + request.range];
    }
    return plan;
  });
  TakeIssues("");

  const LauncherRun run = Run(Start::kAsInstalled, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  EXPECT_THAT(test_support::TreeDifferences(Source("g1"), InstallRoot()), IsEmpty());
  ASSERT_FALSE(refused.empty());
  // Waits of 250 ms doubling to 4 s: about a dozen requests in 30 s, where an immediate retry
  // made hundreds.
  for (const auto& [request, count] : refused) {
    EXPECT_GE(count, 5) << request;
    EXPECT_LE(count, 20) << request;
  }
  const std::vector<std::string> issues = TakeIssues("CURL finished with an error code");
  std::size_t each = 0;
  std::size_t summaries = 0;
  for (const std::string& issue : issues) {
    if (issue == "CURL finished with an error code") {
      ++each;
    } else {
      ++summaries;
      EXPECT_THAT(issue, ::testing::MatchesRegex("CURL finished with an error code [0-9]+ more "
                                                 "times"));
    }
  }
  EXPECT_EQ(each, 3 * refused.size());
  EXPECT_EQ(summaries, refused.size());
}

// A transfer that trickles below the speed floor is ended and sent again from the first piece not
// delivered, and the update finishes.
TEST_F(HostileServerTest, TricklingChunkIsSentAgainAndTheUpdateFinishes) {
  env_.emplace_back("ORVIX_LOW_SPEED_LIMIT", "1000");
  env_.emplace_back("ORVIX_LOW_SPEED_TIME", "2");
  const publish::Publication game = PublishGame("g1", 1, fault_.BaseUrl());
  Answer({Variant("live", "1.0", game, "g1", false, fault_.BaseUrl())});
  std::atomic<int> chunkRequests{0};
  fault_.SetPlanner([&](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path.starts_with("/g1/chunk-") && chunkRequests++ == 0) {
      // One byte a second, far below the floor.
      plan.segments.assign(30, 1);
      plan.segmentPause = 1s;
    }
    return plan;
  });
  TakeIssues("");

  const LauncherRun run = Run(Start::kAsInstalled, [](Page& page) { page.WaitForLoopEnd(); });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  EXPECT_THAT(test_support::TreeDifferences(Source("g1"), InstallRoot()), IsEmpty());
  EXPECT_GE(chunkRequests.load(), 2);
  EXPECT_EQ(TakeIssues("CURL finished with an error code").size(), 1u);
}

}  // namespace
