// Patch download throughput: a game of about 1 GiB (thousands of small files, some larger ones and
// large packed archives) is published under /tmp and served by nginx over HTTP/2 on loopback, then
// patched into an empty install with the launcher's patch step, beside the curl tool fetching the
// same chunks to /dev/null four transfers at a time. Run by hand:
//   download_bench [--runs N] [--keep] [--reuse FOLDER] [--perf FILE]
// The folder is removed at the end unless --keep is given; --reuse takes the game of a kept folder
// instead of building it again. --perf records the first patch run alone with `perf record
// --call-graph dwarf` into FILE.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "patcher/installation_hash.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/game_tree.h"
#include "tests/support/patch_run.h"
#include "tools/publish.h"

// Measures the launcher's patch step against curl on the same chunks from the same local server.
// The server starts before publishing, because the chunk URLs are built from its base URL. In
// every run the patch works inside this process and curl runs as a child, so getrusage can tell
// their CPU time apart. A failed patch or curl run ends the loop and skips the closing summary.
// Otherwise the last install is hashed against the published hash, and a mismatch also makes the
// exit code 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Bytes;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// User plus system time, accumulated since the process or thread began, so callers subtract two
// readings. `who` picks the whole process, the calling thread or the children; a child counts only
// once it has been waited for.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 3000 files of 1-64 KiB, 40 of 1-8 MiB and 6 archives of 165 MiB of content in entries of
// 16 KiB-1 MiB that alternate stored and compressed (about 120 MiB on disk each). Returns the bytes
// written.
std::uint64_t BuildGame(const fs::path& root) {
  // A fixed start value gives the same sequence of sizes on each build, which keeps separately
  // built games comparable.
  test_support::XorShift random{0x5DEECE66DULL};
  std::uint64_t total = 0;
  std::uint64_t seed = 1;
  for (int i = 0; i < 3000; ++i) {
    // Every fifth file goes to bin, the others spread over data0 to data6: file 10 lands in bin,
    // file 11 in vantorix/data4 because 11 % 7 is 4.
    const std::string folder = i % 5 == 0 ? "bin" : "vantorix/data" + std::to_string(i % 7);
    const Bytes content = test_support::GameLikeBytes(seed++, 1024 + random.Below(63 * 1024));
    test_support::WriteWholeFile(root / folder / ("file" + std::to_string(i) + ".bin"), content);
    total += content.size();
  }
  for (int i = 0; i < 40; ++i) {
    const Bytes content = test_support::GameLikeBytes(seed++, (1 << 20) + random.Below(7 << 20));
    test_support::WriteWholeFile(root / "vantorix/media" / ("movie" + std::to_string(i) + ".bik"),
                                 content);
    total += content.size();
  }
  for (int a = 0; a < 6; ++a) {
    std::vector<publish::PackedEntry> entries;
    std::uint64_t size = 0;
    // The limit applies to content before packing, and the entry that crosses it is still added,
    // so an archive holds slightly more than 165 MiB of content. The returned total counts the
    // packed archive instead.
    for (int e = 0; size < (std::uint64_t{165} << 20); ++e) {
      const Bytes content =
          test_support::GameLikeBytes(seed++, (16 << 10) + random.Below(1008 << 10));
      size += content.size();
      entries.push_back(
          publish::MakePackedEntry("assets/e" + std::to_string(e) + ".dat", content, e % 2 == 1));
    }
    const Bytes archive = publish::BuildArchive(entries);
    test_support::WriteWholeFile(root / "vantorix" / ("pack" + std::to_string(a) + ".wz"), archive);
    total += archive.size();
  }
  return total;
}

// The curl tool fetching every chunk to /dev/null, four at a time. False when it fails.
bool RunCurl(const publish::Publication& publication, const std::string& caPath) {
  // --fail turns an HTTP error status into a failing exit code; without it an error page would
  // pass as a fetched chunk.
  std::vector<std::string> arguments = {"curl",   "--silent", "--show-error", "--no-progress-meter",
                                        "--fail", "--http2",  "--parallel",   "--parallel-max",
                                        "4",      "--cacert", caPath};
  for (const PatchChunk& chunk : publication.manifest.patch_chunk()) {
    // curl pairs outputs with URLs, so each URL brings its own --output; one without it would be
    // written to standard output.
    arguments.insert(arguments.end(), {"--output", "/dev/null", chunk.url()});
  }
  // argv points into the strings of `arguments`, so that vector must stay alive and unchanged
  // until the spawn. The closing null ends the list.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Waiting also adds curl's CPU time to RUSAGE_CHILDREN, which main reads right after this
  // returns.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Records this process with perf into `file` until StopPerf; 0 when perf cannot start.
pid_t StartPerf(const std::string& file) {
  // perf attaches to the running process by its id, which is why it can cover a single patch run
  // and leave out the building and publishing.
  const std::string self = std::to_string(getpid());
  std::vector<std::string> arguments = {
      "perf", "record", "-F", "999", "--call-graph", "dwarf", "-q", "-p", self, "-o", file};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "perf", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until it is attached
  return pid;
}

void StopPerf(pid_t pid) {
  // Zero means no recording was started. The check matters because kill with pid 0 would signal
  // the whole process group, this program included.
  if (pid == 0) return;
  // perf record ends on SIGINT by completing its output file; the wait holds until that is done.
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
}

// What decompressing every file piece costs on one thread, from the chunk files.
double DecompressionSeconds(const publish::Publication& publication, const std::string& published) {
  // All chunks are loaded before the clock starts, so disk reads stay out of the result. Their
  // position in the vector must match patch_chunk_index, hence the loading in number order.
  std::vector<Bytes> chunks;
  for (int i = 0; i < publication.manifest.patch_chunk_size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "chunk-%04d.bin", i);
    chunks.push_back(test_support::ReadWholeFile(fs::path(published) / name));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Bytes output;
  const auto start = Clock::now();
  for (const File& file : publication.manifest.file()) {
    const Bytes& chunk = chunks[static_cast<std::size_t>(file.patch_chunk_index())];
    // Each piece has 4 bytes in front of its zstd frame. A piece at offset 1000 with size 504 has
    // its frame at 1004, 500 bytes long. The size must therefore be at least 4.
    const std::uint8_t* frame = chunk.data() + file.data_offset_inside_patch_chunk() + 4;
    const std::size_t frameSize =
        std::size_t{static_cast<std::uint32_t>(file.data_size_inside_patch_chunk())} - 4;
    // The output size comes from the frame header, so the frames must record their content size.
    // The buffer is reused from piece to piece, which saves most of the allocations.
    output.resize(ZSTD_getFrameContentSize(frame, frameSize));
    ZSTD_decompressDCtx(dctx, output.data(), output.size(), frame, frameSize);
  }
  const double seconds = Seconds(start);
  ZSTD_freeDCtx(dctx);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool keep = false;
  std::string reuse;
  std::string perfFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so "--runs abc" means one run. The median
      // below needs at least one ratio.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--reuse") == 0 && i + 1 < argc) {
      reuse = argv[++i];
    } else if (std::strcmp(argv[i], "--perf") == 0 && i + 1 < argc) {
      perfFile = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: download_bench [--runs N] [--keep] [--reuse "
                   "FOLDER] [--perf FILE]\n");
      return 2;
    }
  }

  test_support::TrustedTestCertificates certificates;
  if (!certificates.ok()) {
    std::fprintf(stderr, "cannot make the test certificates\n");
    return 1;
  }
  // mkdtemp replaces the X characters in place, so this must be a writable array, and it holds the
  // real path afterwards. With --reuse the call is skipped.
  char pattern[] = "/tmp/orvix-download-bench-XXXXXX";
  if (reuse.empty() && mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = reuse.empty() ? fs::path(pattern) : fs::path(reuse);
  const fs::path game = folder / "game";
  const fs::path published = folder / "published";
  const fs::path work = folder / "nginx";
  const fs::path install = folder / "install";
  // Cleared for a reused folder too: old chunk files would otherwise be added to chunkBytes and
  // distort curl's rate.
  fs::remove_all(published);
  fs::create_directories(published);
  fs::create_directories(work);

  auto start = Clock::now();
  if (reuse.empty()) {
    const std::uint64_t gameBytes = BuildGame(game);
    std::printf("game of %.0f MiB built in %.1f s under %s\n", gameBytes / kMiB, Seconds(start),
                folder.c_str());
  } else {
    std::printf("reusing the game under %s\n", folder.c_str());
  }

  services::NginxFileServer nginx;
  std::string error;
  if (!nginx.Start(published, certificates.get(), work, {}, &error)) {
    std::fprintf(stderr, "nginx: %s\n", error.c_str());
    return 1;
  }
  publish::PublishOptions options;
  options.gameRoot = game;
  options.outputDir = published;
  options.baseUrl = nginx.BaseUrl();
  publish::Publication publication;
  start = Clock::now();
  if (!publish::Publish(options, &publication, &error)) {
    std::fprintf(stderr, "publish: %s\n", error.c_str());
    return 1;
  }
  std::uint64_t chunkBytes = 0;
  for (const auto& entry : fs::directory_iterator(published)) {
    if (entry.path().filename().string().starts_with("chunk-")) chunkBytes += entry.file_size();
  }
  std::printf("published in %.1f s: %d chunks, %.0f MiB; %d files, %d archives\n\n", Seconds(start),
              publication.manifest.patch_chunk_size(), chunkBytes / kMiB,
              publication.manifest.file_size(), publication.manifest.vkz_archive_size());

  std::printf("%-4s %-6s %9s %9s %10s %12s\n", "run", "tool", "wall s", "MiB/s", "CPU s",
              "CPU s/GiB");
  bool failed = false;
  std::vector<double> ratios;
  double lastPrepare = 0;
  double lastDownload = 0;
  double lastOurCpu = 0;
  double lastCurlCpu = 0;
  for (int run = 1; run <= runs && !failed; ++run) {
    fs::remove_all(install);
    fs::create_directories(install);
    // Each timed run starts without dirty pages of the one before writing back beside it.
    sync();
    test_support::PatchRunOptions patchOptions;
    patchOptions.timeout = std::chrono::minutes(10);
    // Started before the clock and CPU readings, so the half second spent attaching is not charged
    // to the patch.
    const pid_t perf = run == 1 && !perfFile.empty() ? StartPerf(perfFile) : 0;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const double threadCpuBefore = CpuSeconds(RUSAGE_THREAD);
    start = Clock::now();
    const test_support::PatchRunResult result =
        test_support::RunPatch(publication.manifest, install.string(), patchOptions);
    const double ourWall = Seconds(start);
    const double ourCpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    // The transfers run on this thread; the rest is the writer's.
    const double transferCpu = CpuSeconds(RUSAGE_THREAD) - threadCpuBefore;
    // Comes after the readings, so perf's finishing work is not timed, and before the result
    // check, so a failed patch still ends the recording. Being reaped here also keeps perf's CPU
    // time out of curl's figure, whose baseline is read later.
    StopPerf(perf);
    if (!result.completed()) {
      std::fprintf(stderr, "patch failed: %s\n", test_support::Describe(result).c_str());
      failed = true;
      break;
    }
    const double fetched = static_cast<double>(result.totalBytes);
    // 1 GiB fetched in 2 s gives 1024 / 2 = 512 MiB/s. Preparation counts in this wall time.
    const double ourRate = fetched / kMiB / ourWall;
    std::printf("%-4d %-6s %9.2f %9.0f %10.2f %12.2f\n", run, "ours", ourWall, ourRate, ourCpu,
                ourCpu / (fetched / kGiB));

    sync();
    const double childBefore = CpuSeconds(RUSAGE_CHILDREN);
    start = Clock::now();
    if (!RunCurl(publication, certificates.caPath())) {
      std::fprintf(stderr, "curl failed\n");
      failed = true;
      break;
    }
    const double curlWall = Seconds(start);
    const double curlCpu = CpuSeconds(RUSAGE_CHILDREN) - childBefore;
    const double curlRate = static_cast<double>(chunkBytes) / kMiB / curlWall;
    std::printf("%-4d %-6s %9.2f %9.0f %10.2f %12.2f\n", run, "curl", curlWall, curlRate, curlCpu,
                curlCpu / (static_cast<double>(chunkBytes) / kGiB));
    ratios.push_back(ourRate / curlRate);
    // The second ratio leaves preparation out. With 1024 MiB fetched in 2.5 s, 2.0 s of it
    // downloading, and curl at 512 MiB/s, the first is 0.80 and the second 1.00.
    std::printf(
        "     ours/curl throughput %.2f, download phase alone %.2f "
        "(patch step: %.2f s "
        "preparing, %.2f s downloading; CPU %.2f s on the transfers' thread, %.2f s on the "
        "others)\n",
        ourRate / curlRate, fetched / kMiB / result.downloadSeconds / curlRate,
        result.prepareSeconds, result.downloadSeconds, transferCpu, ourCpu - transferCpu);
    lastPrepare = result.prepareSeconds;
    lastDownload = result.downloadSeconds;
    lastOurCpu = ourCpu;
    lastCurlCpu = curlCpu;
  }

  if (!failed) {
    const test_support::TestPath root(install.string());
    const test_support::TestPath runner((install / "bin/orvix.exe").string());
    // Text still buffered must reach the real output before descriptor 1 is redirected. The
    // duplicate keeps that output reachable for the dup2 below.
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);  // the hash prints a line per file
    const std::uint64_t hash = CalculateInstallationHash(root, runner);
    // Pushes the remaining hash lines into /dev/null; flushed after dup2 they would appear in the
    // report.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::printf("\ninstallation hash %s the published one\n",
                hash == publication.installationHash ? "equals" : "DIFFERS FROM");
    failed = hash != publication.installationHash;

    std::sort(ratios.begin(), ratios.end());
    const double decompress = DecompressionSeconds(publication, published.string());
    // Ratios 0.95, 0.88 and 1.02 sort to a median of 0.95. An even count takes the upper of the
    // middle two. The goal is only printed and does not affect the exit code.
    std::printf("median ours/curl throughput %.2f (goal >= 0.9)\n", ratios[ratios.size() / 2]);
    std::printf(
        "last run: preparing %.2f s, downloading %.2f s; CPU ours %.2f "
        "s, curl %.2f s; "
        "decompressing every file piece on one thread takes %.2f s\n",
        lastPrepare, lastDownload, lastOurCpu, lastCurlCpu, decompress);
  }

  // The server is stopped first because its document and work folders lie inside the folder
  // removed next.
  nginx.Stop();
  // A reused folder stays even without --keep, so its game can serve again.
  if (keep || !reuse.empty()) {
    std::printf("kept %s\n", folder.c_str());
  } else {
    fs::remove_all(folder);
  }
  return failed ? 1 : 0;
}
