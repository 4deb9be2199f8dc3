// The window's update flows in process: the headless UI engine, the real worker loop, the local
// update service and nginx serving a published game. Each test gets fresh known folders (the
// installation root lies below them) and a stand-in for the installed launcher that records the
// arguments it is started with, so that a restart never starts a real launcher.
#include <condition_variable>
#include <mutex>

#include "updater/update_flow_fixture.h"

namespace {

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

// The first name of a variant list as the page receives it; the page chooses it when its own
// choice is not in the list (a freshly loaded page has none).
std::string FirstListedName(const std::string& list) {
  const std::string key = "\"name\":\"";
  const std::size_t start = list.find(key);
  if (start == std::string::npos) return {};
  const std::size_t from = start + key.size();
  return list.substr(from, list.find('"', from) - from);
}

// After a reload the page lists the variants anew and sends its choice; that choice plays.
TEST_F(UpdateFlowTest, AReloadedPageChoosesAVariantThatPlays) {
  const publish::Publication stable = PublishGame("stable", 1);
  const publish::Publication latest = PublishGame("latest", 2);
  Answer({Variant("live", "1.0", stable, "stable", true),
          Variant("live", "2.0", latest, "latest", false)});
  WriteGame(InstallRoot(), 2);

  std::string reloadedList;
  const LauncherRun run = Run(Start::kAsInstalled, [&](Page& page) {
    ASSERT_TRUE(page.WaitForStatus(STATUS_UP_TO_DATE));
    const std::size_t mark = page.Received().size();
    page.Call("reload");
    ASSERT_TRUE(page.WaitFor([&](const Calls& calls) {
      for (std::size_t i = mark; i < calls.size(); ++i) {
        if (calls[i].function == "onBuildVariantListChanged") {
          reloadedList = calls[i].argument;
          return true;
        }
      }
      return false;
    }));
    // As the fresh page does: its first entry, then the click.
    page.Call("setBuildVariantName", "[" + Quoted(FirstListedName(reloadedList)) + "]");
    page.Call("playNow");
    page.WaitForLoopEnd();
  });

  EXPECT_EQ(run.status, STATUS_PLAYING);
  const std::vector<std::string> lists = ArgumentsOf(run.calls, "onBuildVariantListChanged");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], R"js([{"name":"live (latest)","version":"2.0"},)js"
                      R"js({"name":"live (stable)","version":"1.0"}])js");
  EXPECT_EQ(lists[1], lists[0]) << "a reload lists what the check listed";
  EXPECT_THAT(run.log, HasSubstr("Calling _playNowIfUpToDate() because _playNow() was called for "
                                 "build variant live (latest)."));
}

// Holds the requests a file server's planner waits in until the test lets them go.
class RequestGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Variant "alpha" (the first, chosen at start) has its manifest on a file server that holds the
// `heldRequest`-th request for it (from 0) until the gate opens; "beta" is served by nginx.
class HeldManifestTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(held_.Start(Www(), certificates_, &error)) << error;
  }
  void TearDown() override {
    gate_.Open();
    held_.Stop();
  }

  void HoldManifestRequest(std::size_t heldRequest) {
    held_.SetPlanner([this, heldRequest](const services::HttpRequestRecord& request,
                                         std::size_t) {
      if (request.path == "/alpha/manifest.zst" && alphaRequests_++ == heldRequest) gate_.Wait();
      return services::HttpResponsePlan{};
    });
  }

  // After `method` the page waits for the event of a later command, so that the worker has taken
  // it, and then lets the held request go.
  void CallThenOpen(Page& page, const std::string& method, const std::string& arguments) {
    page.Call(method, arguments);
    const std::size_t mark = page.Received().size();
    page.Call("deleteCache");
    ASSERT_TRUE(page.WaitFor([&](const Calls& calls) {
      for (std::size_t i = mark; i < calls.size(); ++i) {
        if (calls[i].function == "onCacheChanged") return true;
      }
      return false;
    }));
    gate_.Open();
  }

  // Waits for a size that is not the placeholder, with version `version`, and the status after
  // it; true when one came.
  static bool WaitForSizeOf(Page& page, const std::string& version) {
    return page.WaitFor([&](const Calls& calls) {
      bool sized = false;
      for (const CapturedPageCall& call : calls) {
        if (call.function == "onUpdateInfoChanged" &&
            call.argument.starts_with(R"({"version":")" + version + "\"") &&
            !call.argument.ends_with(":-1n}")) {
          sized = true;
        }
        if (sized && call.function == "onStatusChanged") return true;
        if (call.function == "onUpdateFailure") return true;
      }
      return false;
    });
  }

  std::string Sized(const std::string& version, const std::string& folder) {
    return R"({"version":")" + version + R"(","downloadSizeBytes":)" +
           std::to_string(ChunkBytes(Www() + "/" + folder)) + "n}";
  }

  RequestGate gate_;
  services::FaultHttpServer held_;
  std::atomic<std::size_t> alphaRequests_{0};
};

struct SizingCase {
  const char* name;
  bool betaManifestHashPublished;
};
void PrintTo(const SizingCase& c, std::ostream* out) { *out << c.name; }

class SizingTest : public HeldManifestTest, public ::testing::WithParamInterface<SizingCase> {};

// Choosing "beta" while alpha's manifest is fetched for its size: alpha's manifest sizes nothing,
// beta's size follows from beta's own manifest.
TEST_P(SizingTest, ASizeIsShownOnlyWithTheVariantItWasComputedFor) {
  const publish::Publication alpha = PublishGame("alpha", 1);
  const publish::Publication beta = PublishGame("beta", 2);
  ASSERT_NE(ChunkBytes(Www() + "/alpha"), ChunkBytes(Www() + "/beta"));
  BuildVariant betaVariant = Variant("beta", "2.0", beta, "beta");
  if (!GetParam().betaManifestHashPublished) betaVariant.set_manifest_hash(0);
  Answer({Variant("alpha", "1.0", alpha, "alpha", false, held_.BaseUrl()), betaVariant});
  HoldManifestRequest(0);

  const LauncherRun run = Run(Start::kAsInstalled, [&](Page& page) {
    ASSERT_TRUE(page.WaitForStatus(STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY));
    CallThenOpen(page, "setBuildVariantName", R"(["beta"])");
    EXPECT_TRUE(WaitForSizeOf(page, "2.0"));
    page.Close();
  });

  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateFailure"), IsEmpty());
  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateInfoChanged"),
              ElementsAre(R"({"version":"1.0","downloadSizeBytes":-1n})",
                          R"({"version":"2.0","downloadSizeBytes":-1n})",
                          R"({"version":"2.0","downloadSizeBytes":-1n})", Sized("2.0", "beta")));
  EXPECT_THAT(Statuses(run.calls),
              ElementsAre(STATUS_CHECKING_FOR_UPDATES, STATUS_UPDATE_IS_AVAILABLE,
                          STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY,
                          STATUS_UPDATE_IS_AVAILABLE,
                          STATUS_DOWNLOADING_MANIFEST_FOR_DOWNLOAD_SIZE_ONLY,
                          STATUS_UPDATE_IS_AVAILABLE, STATUS_UPDATE_IS_AVAILABLE));
  EXPECT_EQ(alphaRequests_.load(), 1u);
  EXPECT_EQ(RequestsFor("/beta/manifest.zst"), 1u);
  EXPECT_THAT(run.log, HasSubstr("Dropping the manifest " + held_.BaseUrl() +
                                 "/alpha/manifest.zst because the build variant beta was chosen"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SizingTest,
                         ::testing::Values(SizingCase{"BetaManifestHashPublished", true},
                                           SizingCase{"BetaManifestHashNotPublished", false}),
                         [](const ::testing::TestParamInfo<SizingCase>& p) {
                           return p.param.name;
                         });

// Choosing "beta" while alpha's manifest is fetched for alpha's update: the update goes on with
// alpha's manifest, and the decision after it is beta's.
TEST_F(HeldManifestTest, AnUpdateGoesOnWithItsVariantWhenAnotherIsChosen) {
  const publish::Publication alpha = PublishGame("alpha", 1);
  const publish::Publication beta = PublishGame("beta", 2);
  Answer({Variant("alpha", "1.0", alpha, "alpha", false, held_.BaseUrl()),
          Variant("beta", "2.0", beta, "beta")});
  // The first request sizes alpha; the second, after the cache was emptied, is the update's.
  HoldManifestRequest(1);

  const LauncherRun run = Run(Start::kAsInstalled, [&](Page& page) {
    ASSERT_TRUE(WaitForSizeOf(page, "1.0"));
    std::size_t mark = page.Received().size();
    page.Call("deleteCache");
    page.Call("updateNow");
    ASSERT_TRUE(page.WaitForStatus(STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING, mark));
    CallThenOpen(page, "setBuildVariantName", R"(["beta"])");
    EXPECT_TRUE(WaitForSizeOf(page, "2.0"));
    page.Close();
  });

  EXPECT_THAT(ArgumentsOf(run.calls, "onUpdateFailure"), IsEmpty());
  EXPECT_THAT(test_support::TreeDifferences(Source("alpha"), InstallRoot()), IsEmpty());
  EXPECT_THAT(run.log, HasSubstr("_performUpdateStepTwo() was called for the build variant alpha."));
  const std::vector<std::string> sizes = ArgumentsOf(run.calls, "onUpdateInfoChanged");
  ASSERT_FALSE(sizes.empty());
  EXPECT_THAT(sizes.back(), HasSubstr(R"({"version":"2.0","downloadSizeBytes":)"));
  EXPECT_EQ(alphaRequests_.load(), 2u);
}

// ---- failures

enum class Fault {
  kServiceDown,
  kManifestNotFound,
  kManifestHostNotFound,
  kGameFileHeld,
  kFileNameNoLocalFileCanHave,
  kArchiveHeldForReading,  // by a reader that shares reading only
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
    case Fault::kArchiveHeldForReading: {
      const std::string archive = Installed("vantorix/pack.wz");
      ASSERT_TRUE(test_support::WriteWholeFile(archive, TextBytes("an older archive")));
      held.emplace(archive, "1", "1");
      ASSERT_TRUE(held->held()) << held->status();
      break;
    }
    case Fault::kFileNameNoLocalFileCanHave: {
      // A drive-qualified name among the files; a local file the manifest does not list.
      Manifest manifest = game.manifest;
      ASSERT_GT(manifest.file_size(), 0);
      manifest.mutable_file(0)->set_filename("C:bin/game.dll");
      std::string serialized;
      ASSERT_TRUE(manifest.SerializeToString(&serialized));
      const Bytes forged = Compress(TextBytes(serialized));
      ASSERT_TRUE(test_support::WriteWholeFile(game.manifestPath, forged));
      variant.set_manifest_hash(ContentHash(forged));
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
  // One reason is given, once.
  EXPECT_LE(Occurrences(run.log, "ERROR: Update failed, ") -
                Occurrences(run.log, "ERROR: Update failed, attemptedAction"),
            1u)
      << run.log;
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
                     R"("failedMethod":"CheckManifestFileNames","errorCode":0,)",
                     "Invalid file name in the manifest: C:bin/game.dll"},
                    {"ERROR: CheckManifestFileNames() failed, Invalid file name in the manifest: "
                     "C:bin/game.dll"}},
        // The archives are prepared while the files are being created, into a record of
        // their own.
        FailureCase{"ArchiveHeldForReading",
                    Fault::kArchiveHeldForReading,
                    {STATUS_CHECKING_FOR_UPDATES, STATUS_DOWNLOADING_MANIFEST_FOR_PATCHING,
                     STATUS_PREPARING_LOCAL_FILES_FOR_PATCHING, STATUS_UPDATE_FAILED},
                    {R"({"attemptedAction":8,"cannotProceedReason":4,)"
                     R"("failedMethod":"NtCreateFile","errorCode":-1073741757,)"},
                    {"Update failed, PrepareArchivesForPatching() returned false"}}),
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
