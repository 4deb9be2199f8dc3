// ReorganizeArchive over a shuffled archive (1 GiB; 256 MiB for a quick run) of stored entries of
// mixed sizes, from 1 KiB to 4 MiB, none missing; and over shuffled archives of 7,000 and 70,000
// small entries (64 B to 1 KiB of data), where the user-mode time per entry must stay flat as the
// count grows. The old file is written, synced and dropped from the page cache before each run, so
// the entries are read from the disk. Reported beside the wall time of the call: the wall and
// user-mode time per entry, the bytes read and written through the system calls (/proc/self/io)
// per byte moved, the peak of the heap in use during the call (the read-ahead and move buffers,
// counted by the allocation wrappers below) against 2 x the largest entry plus the entries that
// lay in the directory zone, the process's peak resident size (getrusage), the bytes of the entries
// parked in the scratch region and how far the file grew past its old and final sizes meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "patcher/reorganize.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tests/support/xorshift.h"
#include "tools/publish.h"

// Heap accounting: every allocation of the process goes through these wrappers of glibc's
// allocator, which keep the bytes in use and their peak.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::int64_t> g_heapInUse{0};
std::atomic<std::int64_t> g_heapPeak{0};

void* Counted(void* pointer) {
  if (pointer != nullptr) {
    const std::int64_t now = g_heapInUse += static_cast<std::int64_t>(malloc_usable_size(pointer));
    std::int64_t peak = g_heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
  }
  return pointer;
}

void Uncount(void* pointer) {
  if (pointer != nullptr) g_heapInUse -= static_cast<std::int64_t>(malloc_usable_size(pointer));
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* pointer, std::size_t size) {
  Uncount(pointer);
  void* moved = __libc_realloc(pointer, size);
  if (moved == nullptr && size != 0) return Counted(pointer);  // the old block stays
  return Counted(moved);
}
void free(void* pointer) {
  Uncount(pointer);
  __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = Counted(__libc_memalign(alignment, size));
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
}

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

using Random = test_support::XorShift;

// The manifest of the archive and its old file, entries shuffled.
struct Fixture {
  Manifest manifest;
  std::vector<std::uint64_t> spans;       // manifest order
  std::vector<std::uint64_t> oldOffsets;  // manifest order
  std::uint64_t largestSpan = 0;
  std::uint64_t movedBytes = 0;  // spans of the entries not already at their offset
  std::uint64_t zoneBytes = 0;   // spans of the entries reaching into the directory zone
  std::int64_t oldSize = 0;
};

// The old file: entries with log-uniform data sizes from 2^minLog2 to 2^maxLog2 bytes, until the
// total reaches `totalSize` bytes or there are `entryCount` entries.
struct Shape {
  std::uint64_t totalSize;
  std::uint64_t entryCount;
  double minLog2;
  double maxLog2;
};

// Writes the old file to `path` and returns what the run needs; entries are made one at a time.
Fixture MakeFixture(const std::string& path, const Shape& shape) {
  Random random{0x9E3779B97F4A7C15ULL ^
                (shape.totalSize != UINT64_MAX ? shape.totalSize : shape.entryCount)};
  Fixture fixture;
  std::vector<std::uint64_t> dataSizes;
  std::vector<std::string> names;
  std::uint64_t sum = 0;
  while (sum < shape.totalSize && names.size() < shape.entryCount) {
    const double exponent = shape.minLog2 + (shape.maxLog2 - shape.minLog2) *
                                                static_cast<double>(random.Next() >> 11) /
                                                9007199254740992.0;
    const auto dataSize = static_cast<std::uint64_t>(std::exp2(exponent));
    std::string name =
        "data/" + std::to_string(names.size()) + "/" + std::string(10 + random.Next() % 50, 'x');
    sum += dataSize + LocalHeaderSize(static_cast<std::uint32_t>(name.size()));
    dataSizes.push_back(dataSize);
    names.push_back(std::move(name));
  }
  const std::size_t count = dataSizes.size();
  std::vector<std::size_t> oldOrder(count);
  std::iota(oldOrder.begin(), oldOrder.end(), 0);
  for (std::size_t i = count - 1; i > 0; --i)
    std::swap(oldOrder[i], oldOrder[random.Next() % (i + 1)]);

  fixture.spans.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    fixture.spans[i] = dataSizes[i] + LocalHeaderSize(static_cast<std::uint32_t>(names[i].size()));
    fixture.largestSpan = std::max(fixture.largestSpan, fixture.spans[i]);
  }
  fixture.oldOffsets.resize(count);
  std::uint64_t offset = 0;
  for (std::size_t index : oldOrder) {
    fixture.oldOffsets[index] = offset;
    offset += fixture.spans[index];
  }

  fixture.manifest.add_patch_chunk()->set_url("https://cdn.test/chunk");
  VkzArchive* archive = fixture.manifest.add_vkz_archive();
  archive->set_filename("a.wz");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::uint64_t newOffset = 0;
  std::uint64_t directorySize = 0;
  std::vector<std::uint8_t> content;
  for (std::size_t i = 0; i < count; ++i) {
    content.resize(dataSizes[i]);
    random.Fill(content);
    const publish::PackedEntry entry = publish::MakePackedEntry(names[i], content, false);
    if (pwrite(fd, entry.bytes.data(), entry.bytes.size(),
               static_cast<off_t>(fixture.oldOffsets[i])) !=
        static_cast<ssize_t>(entry.bytes.size())) {
      std::perror("pwrite");
    }
    VkzArchiveEntry* out = archive->add_entry();
    out->set_filename_length(static_cast<std::int32_t>(entry.nameLength));
    out->set_header_hash(entry.headerHash);
    out->set_patch_chunk_index(0);
    out->set_data_offset_inside_patch_chunk(static_cast<std::int64_t>(newOffset));
    out->set_data_size_inside_patch_chunk(static_cast<std::int32_t>(entry.bytes.size()));
    directorySize += DirectoryRecordSize(entry.nameLength, newOffset);
    if (fixture.oldOffsets[i] != newOffset) fixture.movedBytes += fixture.spans[i];
    newOffset += fixture.spans[i];
  }
  archive->set_size(static_cast<std::int64_t>(newOffset + directorySize + kZip64FooterSize));
  for (std::size_t i = 0; i < count; ++i) {
    if (fixture.oldOffsets[i] + fixture.spans[i] > newOffset &&
        fixture.oldOffsets[i] < static_cast<std::uint64_t>(archive->size())) {
      fixture.zoneBytes += fixture.spans[i];
    }
  }
  fixture.oldSize = static_cast<std::int64_t>(offset);
  // From the disk, not the page cache.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return fixture;
}

// The process's CPU time in user mode so far: the rewrite's own work, without the kernel's.
double UserSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

struct IoCounters {
  std::int64_t read = 0;
  std::int64_t written = 0;
};

// Bytes passed to read and write calls by this process so far.
IoCounters ReadIoCounters() {
  IoCounters counters;
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t value;
  while (in >> key >> value) {
    if (key == "rchar:") counters.read = value;
    if (key == "wchar:") counters.written = value;
  }
  return counters;
}

void RunShuffledArchive(benchmark::State& state, const Shape& shape) {
  test_support::TempDir dir("orvix-reorganize-bench");
  const std::string path = dir.path() + "/a.wz";
  const test_support::TestPath root(dir.path());
  for (auto _ : state) {
    const Fixture fixture = MakeFixture(path, shape);

    std::vector<NtHandle> archives;
    UpdateFailure failure;
    DownloadQueue queue;
    ChunkCache cache;
    const std::int64_t heapBefore = g_heapInUse.load();
    g_heapPeak.store(heapBefore);
    const IoCounters before = ReadIoCounters();
    const double userBefore = UserSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = PrepareArchivesForPatching(failure, queue, fixture.manifest, root, cache,
                                               archives, ProgressCallback());
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const IoCounters after = ReadIoCounters();
    const double userSeconds = UserSeconds() - userBefore;
    const std::int64_t heapPeak = g_heapPeak.load() - heapBefore;
    state.SetIterationTime(seconds);
    if (!ok || !queue.jobsByUrl.empty()) {
      state.SkipWithError("the rewrite failed or queued downloads");
      break;
    }

    const auto moved = static_cast<double>(fixture.movedBytes);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["entries"] = static_cast<double>(fixture.spans.size());
    state.counters["moved_MiB"] = moved / kMiB;
    state.counters["read_per_moved"] = static_cast<double>(after.read - before.read) / moved;
    state.counters["written_per_moved"] =
        static_cast<double>(after.written - before.written) / moved;
    state.counters["peak_buffers_MiB"] = static_cast<double>(heapPeak) / kMiB;
    state.counters["goal_MiB"] =
        static_cast<double>(2 * fixture.largestSpan + fixture.zoneBytes) / kMiB;
    state.counters["largest_entry_MiB"] = static_cast<double>(fixture.largestSpan) / kMiB;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const ReorganizeFigures figures = LastReorganizeFigures();
    state.counters["parked_MiB"] = static_cast<double>(figures.bytesParked) / kMiB;
    state.counters["growth_MiB"] =
        static_cast<double>(figures.largestFileSize -
                            std::max<std::int64_t>(fixture.oldSize,
                                                   fixture.manifest.vkz_archive(0).size())) /
        kMiB;
    state.counters["MiB_per_s"] = moved / kMiB / seconds;
    state.counters["us_per_entry"] = seconds * 1e6 / static_cast<double>(fixture.spans.size());
    state.counters["user_us_per_entry"] =
        userSeconds * 1e6 / static_cast<double>(fixture.spans.size());
  }
}

// Mixed sizes from 1 KiB to 4 MiB; the argument is the archive's size in MiB.
void BM_ReorganizeShuffledArchive(benchmark::State& state) {
  RunShuffledArchive(state,
                     {static_cast<std::uint64_t>(state.range(0)) * kMiB, UINT64_MAX, 10, 22});
}

// Small entries; the argument is their count.
void BM_ReorganizeManySmallEntries(benchmark::State& state) {
  RunShuffledArchive(state, {UINT64_MAX, static_cast<std::uint64_t>(state.range(0)), 6, 10});
}

BENCHMARK(BM_ReorganizeManySmallEntries)
    ->Arg(7000)
    ->Arg(70000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReorganizeShuffledArchive)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
