// The installation hash of a 2 GiB tree (1.5 GiB of plain files of mixed sizes, 0.5 GiB of packed
// archives) beside `cat` of the same files to /dev/null, with the page cache warm and, when the
// caches can be dropped here, cold. Run by hand:
//   installation_hash_bench [--keep] [folder]
// Without a folder the tree is built in a new folder under /tmp and removed at the end (unless
// --keep); a folder that already holds a tree from an earlier run is measured as it is.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "patcher/installation_hash.h"
#include "platform/win32/text.h"
#include "tests/support/xorshift.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using Random = test_support::XorShift;

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// the next one is made; a file already there is replaced.
void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Plain files and archives are counted apart because the hash reads a plain file in full but of an
// archive only its directory and footer, so the rates need different byte counts.
struct TreeSize {
  std::uint64_t plainFiles = 0;
  std::uint64_t plainBytes = 0;
  std::uint64_t archives = 0;
  std::uint64_t archiveBytes = 0;
};

// Plain files: 4000 of 0.5-32 KiB, 250 of 1-5 MiB, 2 of 300 MiB; archives: 4 of 128 MiB, each of
// about 2000 stored entries of 64 KiB.
TreeSize BuildTree(const fs::path& root) {
  Random random;
  TreeSize size;
  std::vector<std::uint8_t> bytes;
  auto plain = [&](const fs::path& relative, std::uint64_t length) {
    bytes.resize(length);
    random.Fill(bytes);
    WriteFile(root / relative, bytes);
    ++size.plainFiles;
    size.plainBytes += length;
  };
  for (int i = 0; i < 4000; ++i) {
    // A third of the small files go to bin: i = 0, 3, ... 3999 makes 1334 there and 2666 in
    // vantorix, spread over 40 folders in each.
    const char* top = i % 3 == 0 ? "bin" : "vantorix";
    plain(fs::path(top) / ("d" + std::to_string(i % 40)) / ("small" + std::to_string(i) + ".dat"),
          512 + random.Below(32 * 1024 - 512));
  }
  for (int i = 0; i < 250; ++i) {
    plain(fs::path("vantorix/media") / ("m" + std::to_string(i % 10)) /
              ("medium" + std::to_string(i) + ".bin"),
          kMiB + random.Below(4 * kMiB));
  }
  for (int i = 0; i < 2; ++i) plain("vantorix/large" + std::to_string(i) + ".pak", 300 * kMiB);

  for (int a = 0; a < 4; ++a) {
    std::vector<publish::PackedEntry> entries;
    std::uint64_t total = 0;
    // The check stops 64 KiB short of 128 MiB because the last entry still adds its own 64 KiB and
    // header; 2047 entries reach the limit by their data alone.
    for (int e = 0; total < 128 * kMiB - 64 * 1024; ++e) {
      bytes.resize(64 * 1024);
      random.Fill(bytes);
      entries.push_back(publish::MakePackedEntry("entry/" + std::to_string(e), bytes, false));
      total += entries.back().bytes.size();
    }
    const std::vector<std::uint8_t> archive = publish::BuildArchive(entries);
    WriteFile(root / "vantorix/archives" / ("pack" + std::to_string(a) + ".wz"), archive);
    ++size.archives;
    size.archiveBytes += archive.size();
  }
  return size;
}

// The sizes of a tree built by an earlier run.
TreeSize MeasureTree(const fs::path& root) {
  TreeSize size;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".wz") {
      ++size.archives;
      size.archiveBytes += entry.file_size();
    } else {
      ++size.plainFiles;
      size.plainBytes += entry.file_size();
    }
  }
  return size;
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

bool DropCaches() {
  // Only clean pages can be dropped, so the files just written must reach the disk first.
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // 3 frees the page cache and also the cached directory entries and inodes, so that the next run
  // pays for the folder walk as well.
  const bool dropped = write(fd, "3", 1) == 1;
  close(fd);
  return dropped;
}

// CalculateInstallationHash with its per-file lines sent to /dev/null.
double TimeHash(const fs::path& root, std::uint64_t* hash) {
  const std::u16string rootText = u"\\??\\" + platform::PosixToDosPath(root.string());
  const std::u16string runnerText = rootText + u"\\bin\\orvix.exe";
  // The lengths of a UNICODE_STRING count bytes, two per UTF-16 unit, and its buffer is only
  // borrowed, so both texts must live until the hash returns.
  const UNICODE_STRING rootPath{static_cast<USHORT>(rootText.size() * 2),
                                static_cast<USHORT>(rootText.size() * 2),
                                const_cast<WCHAR*>(rootText.data())};
  const UNICODE_STRING runnerPath{static_cast<USHORT>(runnerText.size() * 2),
                                  static_cast<USHORT>(runnerText.size() * 2),
                                  const_cast<WCHAR*>(runnerText.data())};
  // Text still in the stdio buffer would otherwise be written after the switch and vanish into
  // /dev/null.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  close(null);
  const auto start = std::chrono::steady_clock::now();
  *hash = CalculateInstallationHash(rootPath, runnerPath);
  // Inside the measured time, and before standard output is restored: the last buffered lines
  // belong to the hash's cost and must not reach the terminal.
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return Seconds(end - start);
}

// The time includes starting the shell and its tools. A failing command is only reported on
// stderr, and its time is returned all the same.
double TimeCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(std::chrono::steady_clock::now() - start);
}

// MB means 10^6 bytes here, unlike the MiB of the tree sizes: 1 GiB in one second prints as 1074
// MB/s.
void Report(const char* what, double seconds, std::uint64_t bytes) {
  std::printf("  %-44s %7.3f s  %8.0f MB/s\n", what, seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      folder = argv[i];
    }
  }
  bool made = false;
  if (folder.empty()) {
    char pattern[] = "/tmp/orvix-hash-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable array. Only a folder made
    // here is marked for removal at the end.
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
    made = true;
  }
  const fs::path root = folder;

  // A folder given by the user without vantorix in it is filled with a new tree, which stays there
  // after the run.
  const bool reuse = fs::exists(root / "vantorix");
  std::printf("%s the tree in %s\n", reuse ? "reusing" : "building", folder.c_str());
  const TreeSize size = reuse ? MeasureTree(root) : BuildTree(root);
  const std::uint64_t totalBytes = size.plainBytes + size.archiveBytes;
  std::printf("  %llu plain files, %.0f MiB; %llu archives, %.0f MiB\n",
              static_cast<unsigned long long>(size.plainFiles),
              static_cast<double>(size.plainBytes) / kMiB,
              static_cast<unsigned long long>(size.archives),
              static_cast<double>(size.archiveBytes) / kMiB);

  const std::string quoted = "'" + folder + "'";
  const std::string catAll =
      "find " + quoted + "/bin " + quoted + "/vantorix -type f -print0 | xargs -0 cat > /dev/null";
  const std::string catPlain =
      "find " + quoted + "/bin " + quoted +
      "/vantorix -type f ! -name '*.wz' -print0 | xargs -0 cat > /dev/null";

  // Warm: everything read once, then the best of five runs each.
  TimeCommand(catAll);
  std::uint64_t hash = 0;
  double hashWarm = 1e9, catPlainWarm = 1e9, catAllWarm = 1e9;
  for (int run = 0; run < 5; ++run) {
    // The three are timed in turn within each round, so a slow spell of the machine touches all of
    // them rather than one.
    hashWarm = std::min(hashWarm, TimeHash(root, &hash));
    catPlainWarm = std::min(catPlainWarm, TimeCommand(catPlain));
    catAllWarm = std::min(catAllWarm, TimeCommand(catAll));
  }
  std::printf("page cache warm (best of 5), installation hash %016llx\n",
              static_cast<unsigned long long>(hash));
  Report("CalculateInstallationHash (plain bytes)", hashWarm, size.plainBytes);
  Report("cat of the plain files", catPlainWarm, size.plainBytes);
  Report("cat of every file", catAllWarm, totalBytes);
  std::printf("  ratio hash / cat of the plain files: %.2f; hash / cat of every file: %.2f\n",
              hashWarm / catPlainWarm, hashWarm / catAllWarm);

  // This call both tests whether dropping works and empties the cache for the hash; each later
  // measurement needs its own drop, since the one before it has filled the cache again.
  if (DropCaches()) {
    std::uint64_t coldHash = 0;
    const double hashCold = TimeHash(root, &coldHash);
    DropCaches();
    const double catPlainCold = TimeCommand(catPlain);
    DropCaches();
    const double catAllCold = TimeCommand(catAll);
    std::printf("page cache cold\n");
    Report("CalculateInstallationHash (plain bytes)", hashCold, size.plainBytes);
    Report("cat of the plain files", catPlainCold, size.plainBytes);
    Report("cat of every file", catAllCold, totalBytes);
    std::printf("  ratio hash / cat of the plain files: %.2f; hash / cat of every file: %.2f\n",
                hashCold / catPlainCold, hashCold / catAllCold);
    // The per-file and log lines went to /dev/null, so a file left out in one of the runs would
    // show only as a different hash.
    if (coldHash != hash)
      std::printf("  cold hash differs: %016llx\n", static_cast<unsigned long long>(coldHash));
  } else {
    std::printf("page cache cold: not measured (/proc/sys/vm/drop_caches cannot be written)\n");
  }

  if (made && !keep) {
    // With an error code remove_all does not throw, so a failed removal leaves the exit code at 0.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return 0;
}
