#include "patcher/reorganize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "shell/nt_file_testing.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using publish::PackedEntry;

constexpr char kArchiveName[] = "data/a.wz";
constexpr char kChunkUrl[] = "https://cdn.test/chunks/1";

Bytes RandomBytes(std::mt19937_64& rng, std::size_t size) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::size_t Uniform(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// A stored entry named `name` with `dataSize` random bytes.
PackedEntry RandomEntry(std::mt19937_64& rng, const std::string& name, std::size_t dataSize) {
  return publish::MakePackedEntry(name, RandomBytes(rng, dataSize), false);
}

// The archive a manifest asks for: its entries in order and the manifest (entries in chunk 1).
struct Target {
  std::vector<PackedEntry> entries;
  Manifest manifest;

  const VkzArchive& archive() const { return manifest.vkz_archive(0); }
  std::uint32_t Span(std::size_t i) const {
    return static_cast<std::uint32_t>(
        archive().entry(static_cast<int>(i)).data_size_inside_patch_chunk());
  }
  std::uint32_t NameLength(std::size_t i) const {
    return static_cast<std::uint32_t>(archive().entry(static_cast<int>(i)).filename_length());
  }
  std::int64_t SizeOfEntries() const {
    std::int64_t size = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) size += Span(i);
    return size;
  }
};

Target MakeTarget(std::vector<PackedEntry> entries) {
  Target target;
  target.entries = std::move(entries);
  target.manifest.add_patch_chunk()->set_url("https://cdn.test/chunks/0");
  target.manifest.add_patch_chunk()->set_url(kChunkUrl);
  std::vector<std::int64_t> offsets;
  std::int64_t offset = 5;
  for (const PackedEntry& entry : target.entries) {
    offsets.push_back(offset);
    offset += static_cast<std::int64_t>(entry.bytes.size()) + 3;
  }
  publish::AddArchiveToManifest(target.manifest, kArchiveName, target.entries, 1, offsets);
  return target;
}

// `count` entries with names of 5 to 40 bytes and 0 to `maxData` bytes of data.
Target RandomTarget(std::uint64_t seed, std::size_t count, std::size_t maxData) {
  std::mt19937_64 rng(seed);
  std::vector<PackedEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i) + "-" + std::string(Uniform(rng, 2, 36), 'n');
    entries.push_back(RandomEntry(rng, name.substr(0, 40), Uniform(rng, 0, maxData)));
  }
  return MakeTarget(std::move(entries));
}

PackedEntry Reservation(std::uint32_t nameLength, std::uint32_t span) {
  PackedEntry entry;
  entry.nameLength = nameLength;
  entry.bytes.assign(span, 0);
  MakeReservationHeader(nameLength, span, entry.bytes.data());
  return entry;
}

// The archive the rewrite must leave: reservations in place of the missing entries.
Bytes ExpectedArchive(const Target& target, const std::vector<bool>& missing) {
  std::vector<PackedEntry> laid;
  for (std::size_t i = 0; i < target.entries.size(); ++i) {
    laid.push_back(missing[i] ? Reservation(target.NameLength(i), target.Span(i))
                              : target.entries[i]);
  }
  return publish::BuildArchive(laid);
}

// Every byte of the present entries, the headers of the reservations (the rest of their span is
// stale), the directory and the footer.
void ExpectLayout(const Bytes& actual, const Target& target, const std::vector<bool>& missing) {
  const Bytes expected = ExpectedArchive(target, missing);
  ASSERT_EQ(actual.size(), expected.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < target.entries.size(); ++i) {
    const std::size_t compared =
        missing[i] ? LocalHeaderSize(target.NameLength(i)) : target.Span(i);
    EXPECT_TRUE(std::equal(actual.begin() + offset, actual.begin() + offset + compared,
                           expected.begin() + offset))
        << "entry " << i << (missing[i] ? " (reservation)" : "") << " at " << offset;
    offset += target.Span(i);
  }
  EXPECT_TRUE(std::equal(actual.begin() + offset, actual.end(), expected.begin() + offset))
      << "the directory or the footer differs";
}

struct Job {
  std::string url;
  std::int64_t start, end, writeOffset, directoryOffset;
  bool operator==(const Job&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Job& job) {
  return out << "{" << job.url << " [" << job.start << ", " << job.end << ") at " << job.writeOffset
             << ", record at " << job.directoryOffset << "}";
}

std::vector<Job> ExpectedJobs(const Target& target, const std::vector<bool>& missing) {
  std::vector<Job> jobs;
  std::int64_t writeOffset = 0;
  std::int64_t directoryOffset = target.SizeOfEntries();
  for (std::size_t i = 0; i < target.entries.size(); ++i) {
    const auto& entry = target.archive().entry(static_cast<int>(i));
    if (missing[i]) {
      jobs.push_back({kChunkUrl, entry.data_offset_inside_patch_chunk(),
                      entry.data_offset_inside_patch_chunk() + target.Span(i), writeOffset,
                      directoryOffset});
    }
    directoryOffset += static_cast<std::int64_t>(
        DirectoryRecordSize(target.NameLength(i), static_cast<std::uint64_t>(writeOffset)));
    writeOffset += target.Span(i);
  }
  return jobs;
}

std::vector<Job> QueuedJobs(const DownloadQueue& queue, HANDLE archive) {
  std::vector<Job> jobs;
  for (const auto& [url, list] : queue.jobsByUrl) {
    for (const DownloadJob& job : list) {
      EXPECT_EQ(job.size(), 1u);
      for (const WriteJob& write : job) {
        EXPECT_EQ(write.archiveFile, archive);
        EXPECT_FALSE(write.file.valid());
        jobs.push_back({url, write.start, write.end, write.writeOffset, write.directoryOffset});
      }
    }
  }
  return jobs;
}

// Sets the process-wide write budget for its lifetime; unlimited again at its end, also when an
// assertion leaves the test early.
class ScopedWriteBudget {
 public:
  explicit ScopedWriteBudget(std::int64_t bytes) { SetWriteBudgetForTesting(bytes); }
  ~ScopedWriteBudget() { SetWriteBudgetForTesting(-1); }
  ScopedWriteBudget(const ScopedWriteBudget&) = delete;
  ScopedWriteBudget& operator=(const ScopedWriteBudget&) = delete;
};

// Sets the memory limit of the rewrites for its lifetime; the default again at its end.
class ScopedMemoryLimit {
 public:
  explicit ScopedMemoryLimit(std::int64_t bytes) { SetMemoryLimitForTesting(bytes); }
  ~ScopedMemoryLimit() { SetMemoryLimitForTesting(-1); }
  ScopedMemoryLimit(const ScopedMemoryLimit&) = delete;
  ScopedMemoryLimit& operator=(const ScopedMemoryLimit&) = delete;
};

// The entries whose whole bytes lie in `file` from `from` on.
std::vector<bool> CopiesFrom(const Bytes& file, std::int64_t from,
                             const std::vector<PackedEntry>& entries) {
  std::vector<bool> copies(entries.size());
  if (from >= static_cast<std::int64_t>(file.size())) return copies;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    copies[i] = std::search(file.begin() + from, file.end(), entries[i].bytes.begin(),
                            entries[i].bytes.end()) != file.end();
  }
  return copies;
}

// One call of PrepareArchivesForPatching with everything it fills.
struct RunResult {
  bool ok = false;
  UpdateFailure failure;
  DownloadQueue queue;
  ChunkCache cache;
  std::vector<NtHandle> archives;
  std::vector<int> progress;
  std::string log;  // the log lines the run wrote
};

class ReorganizeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Root() const { return dir_.path() + "/root"; }
  std::string ArchivePath() const { return Root() + "/" + kArchiveName; }

  void WriteOld(const Bytes& bytes) const {
    fs::create_directories(fs::path(ArchivePath()).parent_path());
    std::ofstream(ArchivePath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  Bytes ReadArchive() const {
    std::ifstream in(ArchivePath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<RunResult> Prepare(const Manifest& manifest) const {
    auto run = std::make_unique<RunResult>();
    const test_support::TestPath root(Root());
    RunResult* r = run.get();
    testing::internal::CaptureStdout();
    run->ok =
        PrepareArchivesForPatching(run->failure, run->queue, manifest, root, run->cache,
                                   run->archives, [r](int value) { r->progress.push_back(value); });
    run->log = testing::internal::GetCapturedStdout();
    return run;
  }

  // The bytes a complete run of `manifest` writes over `old`.
  std::int64_t BytesWrittenByCompleteRun(const Manifest& manifest, const Bytes& old) {
    WriteOld(old);
    constexpr std::int64_t kPlenty = std::int64_t{1} << 40;
    ScopedWriteBudget budget(kPlenty);
    EXPECT_TRUE(Prepare(manifest)->ok);
    return kPlenty - WriteBudgetForTesting();
  }
  std::int64_t BytesWrittenByCompleteRun(const Target& target, const Bytes& old) {
    return BytesWrittenByCompleteRun(target.manifest, old);
  }

  // A run stopped by a failed write after `budget` bytes, then a complete run: every entry of the
  // result is intact or a reservation with its download queued, and every entry of which the cut
  // run left a whole copy in the scratch region is found. The cut run reports the full disk.
  void CrashThenComplete(const Target& target, const Bytes& old, std::int64_t budget,
                         std::int64_t completeRunWrites) {
    WriteOld(old);
    std::unique_ptr<RunResult> cut;
    {
      ScopedWriteBudget budgetLeft(budget);
      cut = Prepare(target.manifest);
    }
    const std::string history = "a run cut at byte " + std::to_string(budget);
    EXPECT_EQ(cut->ok, budget >= completeRunWrites) << history;
    if (!cut->ok) ExpectFullDiskReported(*cut, history);
    cut.reset();
    const ReorganizeFigures figures = LastReorganizeFigures();
    const Bytes afterCut = ReadArchive();
    largestFileAfterACut_ = std::max(largestFileAfterACut_, afterCut.size());
    const std::vector<bool> parked = CopiesFrom(afterCut, figures.scratchStart, target.entries);
    ExpectCompleteRunLeavesNoDamagedEntry(target, history, &parked);
  }

  static void ExpectFullDiskReported(const RunResult& run, const std::string& history) {
    EXPECT_EQ(run.failure.attemptedAction, ReorganizeFiles) << history;
    if (run.failure.failedMethod == "ReorganizeArchive") {  // the footer
      EXPECT_EQ(run.failure.errorDetails, "Final archive size did not match the estimated value.")
          << history;
    } else {
      EXPECT_EQ(run.failure.failedMethod, "NtWriteFile") << history;
      EXPECT_EQ(run.failure.errorCode, static_cast<std::int32_t>(STATUS_DISK_FULL)) << history;
    }
    EXPECT_EQ(run.log.find("memory leak"), std::string::npos) << run.log;
  }

  // Runs of the given manifests, each stopped by a failed write after its budget, in order over
  // `old`, then a complete run of `target`, as CrashThenComplete.
  struct Cut {
    const Manifest* manifest;
    std::int64_t budget;
  };
  void CutsThenComplete(const Target& target, const Bytes& old, const std::vector<Cut>& cuts) {
    WriteOld(old);
    std::string history = "runs cut at bytes";
    for (const Cut& cut : cuts) {
      ScopedWriteBudget budget(cut.budget);
      Prepare(*cut.manifest);
      history += " " + std::to_string(cut.budget);
    }
    ExpectCompleteRunLeavesNoDamagedEntry(target, history);
  }

  void ExpectCompleteRunLeavesNoDamagedEntry(const Target& target, const std::string& history,
                                             const std::vector<bool>* mustBeFound = nullptr) {
    const auto complete = Prepare(target.manifest);
    ASSERT_TRUE(complete->ok) << complete->failure.errorDetails << " after " << history;
    ASSERT_EQ(complete->archives.size(), 1u);
    const Bytes file = ReadArchive();
    ASSERT_EQ(static_cast<std::int64_t>(file.size()), target.archive().size());

    std::vector<bool> missing(target.entries.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < target.entries.size(); ++i) {
      const PackedEntry reservation = Reservation(target.NameLength(i), target.Span(i));
      const std::size_t headerSize = LocalHeaderSize(target.NameLength(i));
      missing[i] = std::equal(reservation.bytes.begin(), reservation.bytes.begin() + headerSize,
                              file.begin() + offset);
      if (!missing[i]) {
        ASSERT_TRUE(std::equal(target.entries[i].bytes.begin(), target.entries[i].bytes.end(),
                               file.begin() + offset))
            << "entry " << i << " is damaged after " << history;
      }
      offset += target.Span(i);
    }
    ExpectLayout(file, target, missing);
    EXPECT_EQ(QueuedJobs(complete->queue, complete->archives[0].get()),
              ExpectedJobs(target, missing))
        << history;
    for (std::size_t i = 0; mustBeFound != nullptr && i < missing.size(); ++i) {
      EXPECT_FALSE((*mustBeFound)[i] && missing[i])
          << "entry " << i << " had a whole copy in the scratch region after " << history;
    }
  }

  test_support::TempDir dir_{"orvix-reorganize"};
  std::size_t largestFileAfterACut_ = 0;
};

// Test names from the cases' names.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

Bytes Concat(const std::vector<const Bytes*>& parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Bytes EntriesInOrder(const std::vector<PackedEntry>& entries) {
  Bytes out;
  for (const PackedEntry& entry : entries)
    out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Layouts of the old file.

struct LayoutCase {
  const char* name;
  std::size_t entryCount;
  std::size_t maxData;
  // Changes the manifest after it is built (may be empty).
  std::function<void(Target&)> adjust;
  // Builds the old file (nullopt: there is none) and marks the entries it does not hold.
  std::function<std::optional<Bytes>(const Target&, std::mt19937_64&, std::vector<bool>&)> old;
};

std::int64_t ZoneSize(const Target& target) {
  return target.archive().size() - target.SizeOfEntries();
}

// An unwanted entry first, one byte shorter than the directory zone, then `entries`: the last ones
// lie in the future directory zone, one of them across its start.
Bytes ShiftedIntoTheZone(const Target& t, const std::vector<PackedEntry>& entries,
                         std::mt19937_64& rng) {
  const auto shift = static_cast<std::size_t>(ZoneSize(t) - 1);
  const Bytes filler = RandomEntry(rng, "filler", shift - LocalHeaderSize(6)).bytes;
  const Bytes rest = EntriesInOrder(entries);
  return Concat({&filler, &rest});
}

const LayoutCase kLayoutCases[] = {
    {"InOrder",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>&) -> std::optional<Bytes> {
       return publish::BuildArchive(t.entries);
     }},
    {"Reversed",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>&) -> std::optional<Bytes> {
       return publish::BuildArchive({t.entries.rbegin(), t.entries.rend()});
     }},
    // An unwanted entry first pushes the last entries into the future directory zone: some lie
    // wholly inside it, one reaches into it from below.
    {"EntriesInTheDirectoryZone",
     24,
     60,
     {},
     [](const Target& t, std::mt19937_64& rng, std::vector<bool>&) -> std::optional<Bytes> {
       std::size_t inside = 0, straddling = 0;
       std::size_t offset = static_cast<std::size_t>(ZoneSize(t) - 1);
       const auto zone = static_cast<std::size_t>(t.SizeOfEntries());
       for (std::size_t i = 0; i < t.entries.size(); offset += t.Span(i++)) {
         inside += offset >= zone ? 1 : 0;
         straddling += offset < zone && offset + t.Span(i) > zone ? 1 : 0;
       }
       EXPECT_GE(inside, 2u);
       EXPECT_EQ(straddling, 1u);
       return ShiftedIntoTheZone(t, t.entries, rng);
     }},
    // Entries beyond the new size, the first one across it, and junk after them: cut at the end.
    {"OldFileLonger",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64& rng, std::vector<bool>&) -> std::optional<Bytes> {
       const auto fillerSpan = static_cast<std::size_t>(t.archive().size() - 50);
       const Bytes filler = RandomEntry(rng, "filler", fillerSpan - LocalHeaderSize(6)).bytes;
       std::vector<PackedEntry> shuffled = t.entries;
       std::shuffle(shuffled.begin(), shuffled.end(), rng);
       const Bytes rest = EntriesInOrder(shuffled);
       const Bytes junk = RandomBytes(rng, 3000);
       return Concat({&filler, &rest, &junk});
     }},
    // The first half, the last entry of it cut in its data: the file grows.
    {"OldFileShorterCutInData",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>& missing) -> std::optional<Bytes> {
       std::vector<PackedEntry> half(t.entries.begin(), t.entries.begin() + 12);
       std::reverse(half.begin(), half.end());
       Bytes old = EntriesInOrder(half);
       old.resize(old.size() - half.back().bytes.size() / 2);
       for (std::size_t i = 0; i < t.entries.size(); ++i) missing[i] = i == 0 || i >= 12;
       return old;
     }},
    // The last header is cut in its extra field, whose missing bytes are zeros.
    {"OldFileShorterCutInHeader",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>& missing) -> std::optional<Bytes> {
       std::vector<PackedEntry> half(t.entries.begin(), t.entries.begin() + 12);
       Bytes old = EntriesInOrder(half);
       old.resize(old.size() - half.back().bytes.size() + LocalHeaderSize(t.NameLength(11)) - 3);
       for (std::size_t i = 0; i < t.entries.size(); ++i) missing[i] = i >= 11;
       return old;
     }},
    {"NoOldFile",
     24,
     600,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>& missing) -> std::optional<Bytes> {
       missing.assign(t.entries.size(), true);
       return std::nullopt;
     }},
    // The manifest wants entry 3 with a longer span than its header gives: downloaded.
    {"SameHeaderHashOtherSpan", 24, 600,
     [](Target& t) {
       VkzArchive* archive = t.manifest.mutable_vkz_archive(0);
       archive->mutable_entry(3)->set_data_size_inside_patch_chunk(
           archive->entry(3).data_size_inside_patch_chunk() + 16);
       archive->set_size(archive->size() + 16);
     },
     [](const Target& t, std::mt19937_64&, std::vector<bool>& missing) -> std::optional<Bytes> {
       missing[3] = true;
       return publish::BuildArchive(t.entries);
     }},
    // Second copies of some entries, after the first ones.
    {"SecondCopies",
     24,
     300,
     {},
     [](const Target& t, std::mt19937_64&, std::vector<bool>&) -> std::optional<Bytes> {
       std::vector<PackedEntry> old(t.entries.rbegin(), t.entries.rend());
       old.insert(old.begin() + 5, t.entries[7]);
       old.push_back(t.entries[20]);
       old.push_back(t.entries[0]);
       return publish::BuildArchive(old);
     }},
    // A seeded shuffle of 2,000 entries with a third missing, unwanted entries and old
    // reservations between them.
    {"Shuffle2000",
     2000,
     200,
     {},
     [](const Target& t, std::mt19937_64& rng, std::vector<bool>& missing) -> std::optional<Bytes> {
       std::vector<PackedEntry> old;
       for (std::size_t i = 0; i < t.entries.size(); ++i) {
         missing[i] = rng() % 3 == 0;
         if (!missing[i]) old.push_back(t.entries[i]);
       }
       for (int i = 0; i < 300; ++i)
         old.push_back(RandomEntry(rng, "junk" + std::to_string(i), Uniform(rng, 0, 200)));
       for (int i = 0; i < 100; ++i) {
         const auto span = static_cast<std::uint32_t>(Uniform(rng, 60, 300));
         PackedEntry stale = Reservation(9, span);
         std::generate(stale.bytes.begin() + LocalHeaderSize(9), stale.bytes.end(),
                       [&] { return static_cast<std::uint8_t>(rng()); });
         old.push_back(stale);
       }
       std::shuffle(old.begin(), old.end(), rng);
       return publish::BuildArchive(old);
     }},
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutTest : public ReorganizeTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, LeavesTheManifestLayoutAndQueuesExactlyTheMissingEntries) {
  const LayoutCase& c = GetParam();
  Target target = RandomTarget(42, c.entryCount, c.maxData);
  if (c.adjust) c.adjust(target);
  std::mt19937_64 rng(7);
  std::vector<bool> missing(target.entries.size());
  const std::optional<Bytes> old = c.old(target, rng, missing);
  if (old) WriteOld(*old);

  const auto run = Prepare(target.manifest);
  const std::string& log = run->log;
  ASSERT_TRUE(run->ok) << log;
  EXPECT_EQ(log, "");
  EXPECT_TRUE(run->failure.IsEmpty());
  ASSERT_EQ(run->archives.size(), 1u);
  EXPECT_EQ(QueuedJobs(run->queue, run->archives[0].get()), ExpectedJobs(target, missing));
  ExpectLayout(ReadArchive(), target, missing);
}

INSTANTIATE_TEST_SUITE_P(OldFiles, LayoutTest, ::testing::ValuesIn(kLayoutCases),
                         CaseName<LayoutCase>);

TEST_F(ReorganizeTest, EntriesAlreadyInPlaceAreNeitherMovedNorRewritten) {
  const Target target = RandomTarget(3, 30, 2000);
  const Bytes archive = publish::BuildArchive(target.entries);
  // Stale directory bytes, so that writing the directory shows.
  Bytes old = archive;
  std::fill(old.begin() + target.SizeOfEntries(), old.end(), 0xEE);
  WriteOld(old);

  const std::int64_t directoryAndFooter = target.archive().size() - target.SizeOfEntries();
  ScopedWriteBudget budget(directoryAndFooter);
  const auto run = Prepare(target.manifest);
  ASSERT_TRUE(run->ok) << run->failure.errorDetails;
  EXPECT_EQ(WriteBudgetForTesting(), 0);
  EXPECT_TRUE(run->queue.jobsByUrl.empty());
  EXPECT_EQ(ReadArchive(), archive);
}

TEST_F(ReorganizeTest, ReportsProgressThroughTheWalkAndThePlacements) {
  // Old file of 1,000 bytes: an unwanted entry of 500 bytes, then entry B, then 100 bytes.
  // The archive of 1,000 bytes holds A and B, 400 bytes each, with names of 5 bytes.
  std::mt19937_64 rng(1);
  const PackedEntry a = RandomEntry(rng, "aaaaa", 400 - LocalHeaderSize(5));
  const PackedEntry b = RandomEntry(rng, "bbbbb", 400 - LocalHeaderSize(5));
  const Target target = MakeTarget({a, b});
  ASSERT_EQ(target.archive().size(), 1000);
  const Bytes junk = RandomEntry(rng, "junk0", 500 - LocalHeaderSize(5)).bytes;
  const Bytes tail(100, 0);
  WriteOld(Concat({&junk, &b.bytes, &tail}));

  const auto run = Prepare(target.manifest);
  ASSERT_TRUE(run->ok);
  // Walk: 0 and 500 * 100 / 1,800; placements: (1,000 + 0) * 100 / 2,000, (1,000 + 400) * 100 /
  // 2,000.
  EXPECT_EQ(run->progress, (std::vector<int>{0, 27, 50, 70}));
  ExpectLayout(ReadArchive(), target, {true, false});
}

// A missing entry placed over the start of a stretch whose entry is already held in memory: the
// entry is not read again, and a reservation leads from the end of the placement to the next
// stretch, so a walk goes on past both.
TEST_F(ReorganizeTest, PlacingOverAHeldEntryKeepsItAndLeadsTheWalkOn) {
  const test_support::TestPath path(dir_.path() + "/x.wz");
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(path, false, &error);
  ASSERT_TRUE(file);
  ASSERT_TRUE(SetFileSize(file.get(), 400, &error));
  const std::string url = kChunkUrl;
  DesiredEntryMap entries;
  entries[1].span = 100;
  entries[2].span = 60;
  DesiredEntry& held = entries.find(1)->second;
  DesiredEntry& missing = entries.find(2)->second;
  held.foundOffset = 50;
  held.buffer = static_cast<std::uint8_t*>(std::malloc(100));
  std::uint8_t* const heldBuffer = held.buffer;
  missing.patchChunkUrl = &url;
  missing.offsetInChunk = 7;
  missing.nameLength = 3;
  RewriteLayout layout;
  layout.stretches = {{0, nullptr}, {50, &held}, {150, nullptr}, {300, nullptr}};
  layout.scratchStart = layout.scratchEnd = 300;
  std::int64_t bytesBuffered = 100;
  std::uint8_t* moveBuffer = nullptr;
  std::size_t moveBufferCapacity = 0;
  DownloadQueue queue;
  ChunkCache cache;

  EXPECT_TRUE(ReserveSpaceForEntry(file.get(), queue, 2, missing, layout, 0, 300, bytesBuffered,
                                   &error, moveBuffer, moveBufferCapacity, cache));
  EXPECT_EQ(layout.nextStretch, 2u);
  EXPECT_EQ(held.buffer, heldBuffer);
  EXPECT_EQ(bytesBuffered, 100);
  EXPECT_EQ(moveBuffer, nullptr);
  EXPECT_EQ(layout.bytesParked, 0);
  EXPECT_EQ(QueuedJobs(queue, file.get()), (std::vector<Job>{{kChunkUrl, 7, 67, 0, 300}}));
  // A reservation of the entry's span at 0, one from its end to the next stretch at 60.
  file.reset();
  std::ifstream in(dir_.path() + "/x.wz", std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 400u);
  std::uint8_t expected[kMaxLocalHeaderSize];
  MakeReservationHeader(3, 60, expected);
  EXPECT_TRUE(std::equal(expected, expected + LocalHeaderSize(3), bytes.begin()));
  MakeReservationHeader(0, 90, expected);
  EXPECT_TRUE(std::equal(expected, expected + LocalHeaderSize(0), bytes.begin() + 60));
  std::free(held.buffer);
}

// Entries of mixed sizes in old orders from kept to fully shuffled: what the rewrite holds in
// memory (held entries and the move buffer) stays within twice the largest span, entries in the way
// beyond that are parked, and an order mostly kept parks nothing.
TEST_F(ReorganizeTest, MemoryStaysWithinTwiceTheLargestEntryWhateverTheOrder) {
  std::mt19937_64 rng(41);
  std::vector<PackedEntry> entries;
  for (int i = 0; i < 400; ++i) {
    const std::size_t size = i == 17 ? 6000 : Uniform(rng, 0, 1) ? Uniform(rng, 0, 300)
                                                                 : Uniform(rng, 300, 3000);
    entries.push_back(RandomEntry(rng, "e" + std::to_string(i), size));
  }
  const Target target = MakeTarget(entries);
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    largest = std::max<std::int64_t>(largest, target.Span(i));
  }

  struct Case {
    const char* name;
    std::vector<PackedEntry> old;
    std::vector<std::size_t> missing;
    bool parks;
  };
  std::vector<PackedEntry> shuffled = entries;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // The previous version: one entry dropped near the front, one grown, one new at the front.
  std::vector<PackedEntry> previous;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (i != 41) previous.push_back(i == 100 ? RandomEntry(rng, "e100", 2900) : entries[i]);
  }
  const Case cases[] = {
      {"in order", entries, {}, false},
      {"previous version", previous, {0, 41, 100}, false},
      {"reversed", {entries.rbegin(), entries.rend()}, {}, true},
      {"shuffled", shuffled, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOld(publish::BuildArchive(c.old));
    const auto run = Prepare(target.manifest);
    ASSERT_TRUE(run->ok) << run->log;
    const ReorganizeFigures figures = LastReorganizeFigures();
    EXPECT_EQ(figures.memoryLimit, 2 * largest);
    EXPECT_LE(figures.peakMemory, 2 * largest);
    EXPECT_EQ(figures.bytesParked > 0, c.parks) << figures.bytesParked;
    std::vector<bool> missing(entries.size());
    for (std::size_t i : c.missing) missing[i] = true;
    EXPECT_EQ(QueuedJobs(run->queue, run->archives[0].get()), ExpectedJobs(target, missing));
    ExpectLayout(ReadArchive(), target, missing);
  }
}

// ---------------------------------------------------------------------------------------------
// Entries of 2 GiB up to 4 GiB, in sparse files: only their headers, the directory and the footer
// hold bytes, the data of every entry stays a hole.

// An entry known by its local header alone, spanning `span` bytes with its data.
struct SparseEntry {
  Bytes header;
  std::uint32_t span;
};

SparseEntry LargeEntry(const std::string& name, std::uint32_t span) {
  SparseEntry entry{publish::MakePackedEntry(name, {}, false).bytes, span};
  const std::uint32_t dataSize = span - static_cast<std::uint32_t>(entry.header.size());
  StoreU32(entry.header.data() + 14, 0x1234ABCD);  // any CRC-32 but 0: never a reservation
  StoreU32(entry.header.data() + 18, dataSize);
  StoreU32(entry.header.data() + 22, dataSize);
  return entry;
}

std::uint64_t HeaderHash(const Bytes& header) {
  return ankerl::unordered_dense::detail::wyhash::hash(header.data(), header.size());
}

constexpr std::int64_t kSparseChunkOffset = 5;

// The manifest of one archive of `entries`, whose pieces follow each other in chunk 0 from
// kSparseChunkOffset on.
Manifest SparseManifest(const std::vector<SparseEntry>& entries) {
  Manifest manifest;
  manifest.add_patch_chunk()->set_url(kChunkUrl);
  VkzArchive* archive = manifest.add_vkz_archive();
  archive->set_filename(kArchiveName);
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (const SparseEntry& entry : entries) {
    const std::uint32_t nameLength = LoadU16(entry.header.data() + 26);
    VkzArchiveEntry* out = archive->add_entry();
    out->set_filename_length(static_cast<std::int32_t>(nameLength));
    out->set_header_hash(HeaderHash(entry.header));
    out->set_patch_chunk_index(0);
    out->set_data_offset_inside_patch_chunk(kSparseChunkOffset + static_cast<std::int64_t>(offset));
    // The 32-bit field carries the span's bits; the launcher reads it unsigned.
    out->set_data_size_inside_patch_chunk(static_cast<std::int32_t>(entry.span));
    directory += DirectoryRecordSize(nameLength, offset);
    offset += entry.span;
  }
  archive->set_size(static_cast<std::int64_t>(offset + directory + kZip64FooterSize));
  return manifest;
}

// The bytes of the archive of `entries` that are not holes, by offset: each entry's header (a
// reservation in place of a missing entry), then the directory and the footer in one piece.
std::vector<std::pair<std::uint64_t, Bytes>> SparseLayout(const std::vector<SparseEntry>& entries,
                                                          const std::vector<bool>& missing) {
  std::vector<std::pair<std::uint64_t, Bytes>> pieces;
  Bytes tail;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Bytes header = entries[i].header;
    if (missing[i]) {
      MakeReservationHeader(LoadU16(header.data() + 26), entries[i].span, header.data());
    }
    std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
    const std::size_t length =
        MakeDirectoryRecord(ReadDirectoryRecordFields(header.data()),
                            header.data() + kLocalHeaderFixedSize, offset, record);
    tail.insert(tail.end(), record, record + length);
    pieces.emplace_back(offset, std::move(header));
    offset += entries[i].span;
  }
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(entries.size(), static_cast<std::uint32_t>(tail.size()), offset, footer);
  tail.insert(tail.end(), footer, footer + sizeof footer);
  pieces.emplace_back(offset, std::move(tail));
  return pieces;
}

// Writes the pieces at their offsets into a file of `size` bytes; the rest stays a hole.
void WriteSparse(const std::string& path, std::uint64_t size,
                 const std::vector<std::pair<std::uint64_t, Bytes>>& pieces) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [offset, bytes] : pieces) {
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

void ExpectSparseLayout(const std::string& path, const Manifest& manifest,
                        const std::vector<SparseEntry>& entries, const std::vector<bool>& missing) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, manifest.vkz_archive(0).size());
  for (const auto& [offset, expected] : SparseLayout(entries, missing)) {
    Bytes actual(expected.size());
    EXPECT_EQ(pread(fd, actual.data(), actual.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(actual.size()));
    EXPECT_EQ(actual, expected) << "the bytes at " << offset;
  }
  close(fd);
}

TEST_F(ReorganizeTest, EntriesOfTwoUpToFourGiBAreQueuedReservedFoundAndLeftInPlace) {
  // 3 GiB, and the largest span the manifest can state: the entry after it starts beyond 4 GiB.
  for (const std::uint32_t bigSpan : {std::uint32_t{3} << 30, std::uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(bigSpan);
    const std::vector<SparseEntry> entries = {
        LargeEntry("a.txt", 300), LargeEntry("big/huge.bin", bigSpan), LargeEntry("c.txt", 200)};
    const Manifest manifest = SparseManifest(entries);
    const auto size = static_cast<std::uint64_t>(manifest.vkz_archive(0).size());
    const std::int64_t sizeOfEntries = 300 + std::int64_t{bigSpan} + 200;
    const std::int64_t bigRecord = sizeOfEntries + 46 + 5;
    const std::int64_t lastRecord = bigRecord + 46 + 12;
    const Job a{kChunkUrl, 5, 305, 0, sizeOfEntries};
    const Job big{kChunkUrl, 305, 305 + std::int64_t{bigSpan}, 300, bigRecord};
    const Job c{kChunkUrl, 305 + std::int64_t{bigSpan}, 505 + std::int64_t{bigSpan},
                300 + std::int64_t{bigSpan}, lastRecord};

    // An old file of zeros: every entry is queued and reserved over its whole span.
    WriteSparse(ArchivePath(), size, {});
    {
      const auto run = Prepare(manifest);
      ASSERT_TRUE(run->ok) << run->log;
      EXPECT_EQ(run->log, "");
      ASSERT_EQ(run->archives.size(), 1u);
      EXPECT_EQ(QueuedJobs(run->queue, run->archives[0].get()), (std::vector<Job>{a, big, c}));
    }
    ExpectSparseLayout(ArchivePath(), manifest, entries, {true, true, true});

    // The small entries arrive: a later patch skips the large reservation and finds the entry
    // behind it; only the large entry is queued again.
    WriteSparse(ArchivePath(), size, SparseLayout(entries, {false, true, false}));
    {
      const auto run = Prepare(manifest);
      ASSERT_TRUE(run->ok) << run->log;
      ASSERT_EQ(run->archives.size(), 1u);
      EXPECT_EQ(QueuedJobs(run->queue, run->archives[0].get()), (std::vector<Job>{big}));
    }
    ExpectSparseLayout(ArchivePath(), manifest, entries, {false, true, false});

    // Everything in place: only the directory and the footer are written again.
    WriteSparse(ArchivePath(), size, SparseLayout(entries, {false, false, false}));
    {
      const auto directoryAndFooter = static_cast<std::int64_t>(size) - sizeOfEntries;
      ScopedWriteBudget budget(directoryAndFooter);
      const auto run = Prepare(manifest);
      ASSERT_TRUE(run->ok) << run->log;
      EXPECT_EQ(WriteBudgetForTesting(), 0);
      EXPECT_TRUE(run->queue.jobsByUrl.empty());
    }
    ExpectSparseLayout(ArchivePath(), manifest, entries, {false, false, false});
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals: nothing in the file changes.

struct RefusalCase {
  const char* name;
  std::function<void(Manifest&)> change;
  const char* method;
  std::string details;
  std::string logLine;
};

const RefusalCase kRefusalCases[] = {
    {"ChunkIndexPastTheEnd",
     [](Manifest& m) { m.mutable_vkz_archive(0)->mutable_entry(4)->set_patch_chunk_index(2); },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: patch chunk index 2 names no patch chunk.",
     "ERROR: ReorganizeArchive() failed, invalid entry 4 of data/a.wz: patch chunk index 2 names "
     "no patch chunk\n"},
    {"NegativeChunkIndex",
     [](Manifest& m) { m.mutable_vkz_archive(0)->mutable_entry(0)->set_patch_chunk_index(-1); },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: patch chunk index -1 names no patch chunk.", ""},
    {"NameLength125",
     [](Manifest& m) { m.mutable_vkz_archive(0)->mutable_entry(2)->set_filename_length(125); },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: file name length 125 is outside 0..124.",
     "ERROR: ReorganizeArchive() failed, invalid entry 2 of data/a.wz: file name length 125 is "
     "outside 0..124\n"},
    {"NegativeNameLength",
     [](Manifest& m) { m.mutable_vkz_archive(0)->mutable_entry(2)->set_filename_length(-1); },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: file name length -1 is outside 0..124.", ""},
    {"SpanShorterThanHeader",
     [](Manifest& m) {
       VkzArchiveEntry* entry = m.mutable_vkz_archive(0)->mutable_entry(1);
       entry->set_filename_length(20);
       entry->set_data_size_inside_patch_chunk(61);
     },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: span 61 is shorter than its local header.", ""},
    // The field is read unsigned: -100 states a span of 4,294,967,196 bytes, which the archive's
    // size does not count.
    {"SpanAbove2GiBNotCountedInTheSize",
     [](Manifest& m) {
       m.mutable_vkz_archive(0)->mutable_entry(1)->set_data_size_inside_patch_chunk(-100);
     },
     "ReorganizeArchive",
     "Estimated archive size did not match archive size provided by the manifest.", ""},
    {"NegativeChunkOffset",
     [](Manifest& m) {
       m.mutable_vkz_archive(0)->mutable_entry(5)->set_data_offset_inside_patch_chunk(-1);
     },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: offset -1 in the patch chunk is negative.", ""},
    {"ChunkOffsetPlusSpanOverflows",
     [](Manifest& m) {
       VkzArchiveEntry* entry = m.mutable_vkz_archive(0)->mutable_entry(5);
       entry->set_data_size_inside_patch_chunk(100);
       entry->set_data_offset_inside_patch_chunk(INT64_MAX - 99);
     },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: offset 9223372036854775708 in the patch chunk leaves "
     "no room for span 100.",
     ""},
    {"ChunkOffsetPlusLargestSpanOverflows",
     [](Manifest& m) {
       VkzArchiveEntry* entry = m.mutable_vkz_archive(0)->mutable_entry(5);
       entry->set_data_size_inside_patch_chunk(-1);  // 0xFFFFFFFF
       entry->set_data_offset_inside_patch_chunk(INT64_MAX - 0xFFFFFFFE);
     },
     "ReorganizeArchive",
     "Invalid archive entry in the manifest: offset 9223372032559808513 in the patch chunk leaves "
     "no room for span 4294967295.",
     ""},
    {"SizeDoesNotAddUp",
     [](Manifest& m) { m.mutable_vkz_archive(0)->set_size(m.vkz_archive(0).size() + 1); },
     "ReorganizeArchive",
     "Estimated archive size did not match archive size provided by the manifest.", ""},
    {"NameLeavesTheRoot", [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename("../a.wz"); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: ../a.wz",
     "ERROR: PrepareArchivesForPatching() failed, invalid archive file name ../a.wz in the "
     "manifest\n"},
    {"NameInsideLeavesTheRoot",
     [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename("data/../../a.wz"); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: data/../../a.wz",
     ""},
    {"AbsoluteName", [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename("/tmp/a.wz"); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: /tmp/a.wz", ""},
    {"DriveName", [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename("c:/a.wz"); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: c:/a.wz", ""},
    {"BackslashName", [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename("data\\a.wz"); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: data\\a.wz", ""},
    {"EmptyName", [](Manifest& m) { m.mutable_vkz_archive(0)->set_filename(""); },
     "PrepareArchivesForPatching", "Invalid archive file name in the manifest: ", ""},
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ReorganizeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FailsBeforeAnythingIsWritten) {
  const RefusalCase& c = GetParam();
  Target target = RandomTarget(5, 12, 300);
  c.change(target.manifest);
  const Bytes old = publish::BuildArchive({target.entries.rbegin(), target.entries.rend()});
  WriteOld(old);

  const auto run = Prepare(target.manifest);
  const std::string& log = run->log;
  EXPECT_FALSE(run->ok);
  EXPECT_EQ(run->failure.attemptedAction, ReorganizeFiles);
  EXPECT_EQ(run->failure.cannotProceedReason, UnableToConstructT4zArchive);
  EXPECT_EQ(run->failure.failedMethod, c.method);
  EXPECT_EQ(run->failure.errorCode, 0);
  EXPECT_EQ(run->failure.errorDetails, c.details);
  if (!c.logLine.empty()) {
    EXPECT_EQ(log.substr(0, c.logLine.size()), c.logLine);
  }
  EXPECT_TRUE(run->archives.empty());
  EXPECT_TRUE(run->queue.jobsByUrl.empty());
  EXPECT_EQ(ReadArchive(), old);
  // Nothing else was created anywhere in the folder.
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(dir_.path()))
    files += item.is_regular_file();
  EXPECT_EQ(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(UnsafeManifests, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         CaseName<RefusalCase>);

TEST_F(ReorganizeTest, RepeatedHeaderHashInTheManifestFailsTheEntryOffsetCheck) {
  Target source = RandomTarget(9, 10, 300);
  std::vector<PackedEntry> entries = source.entries;
  entries[6] = entries[2];
  const Target target = MakeTarget(entries);
  WriteOld(publish::BuildArchive(source.entries));

  const auto run = Prepare(target.manifest);
  const std::string& log = run->log;
  EXPECT_FALSE(run->ok);
  EXPECT_EQ(run->failure.attemptedAction, ReorganizeFiles);
  EXPECT_EQ(run->failure.cannotProceedReason, UnableToConstructT4zArchive);
  EXPECT_EQ(run->failure.failedMethod, "ReorganizeArchive");
  EXPECT_EQ(run->failure.errorDetails,
            "Final write entry offset did not match the estimated value.");
  const std::int64_t short6 = target.SizeOfEntries() - target.Span(6);
  EXPECT_NE(
      log.find("ERROR: ReorganizeArchive() internal error, writeOffset " + std::to_string(short6) +
               " != sizeOfArchiveEntries " + std::to_string(target.SizeOfEntries()) + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: PrepareArchivesForPatching() failed to reorganize the archive, "
                     "ReorganizeArchive() failed for file data/a.wz.\n"),
            std::string::npos);
}

TEST_F(ReorganizeTest, ArchivesBeforeAFailureStayOpenAndAnEmptyManifestSucceeds) {
  const auto empty = Prepare(Manifest());
  EXPECT_TRUE(empty->ok);
  EXPECT_TRUE(empty->archives.empty());

  Target target = RandomTarget(11, 6, 100);
  VkzArchive* second = target.manifest.add_vkz_archive();
  *second = target.archive();
  second->set_filename("data/b.wz");
  second->mutable_entry(0)->set_patch_chunk_index(9);
  const auto run = Prepare(target.manifest);
  EXPECT_FALSE(run->ok);
  ASSERT_EQ(run->archives.size(), 1u);
  EXPECT_EQ(run->queue.jobsByUrl.size(), 1u);
  // Opened, so created, but nothing written.
  EXPECT_EQ(fs::file_size(Root() + "/data/b.wz"), 0u);
  ExpectLayout(ReadArchive(), target, std::vector<bool>(6, true));
}

// The entries after the first, the last one cut off by the end in its header.
Bytes CutInHeader(const Target& t) {
  const std::size_t n = t.entries.size();
  Bytes old = EntriesInOrder({t.entries.begin() + 1, t.entries.end()});
  old.resize(old.size() - t.Span(n - 1) + LocalHeaderSize(t.NameLength(n - 1)) - 2);
  return old;
}

TEST_F(ReorganizeTest, AFailedWriteIsReportedByTheStepItStops) {
  const Target target = RandomTarget(13, 12, 300);
  const std::string size = std::to_string(target.archive().size());
  struct Case {
    const char* name;
    Bytes old;
    std::int64_t budget;  // negative: counted from the end of a complete run
    std::int32_t reason;
    std::string method;
    std::int32_t code;
    std::string logLine;
  };
  std::mt19937_64 rng(31);
  std::vector<Case> cases = {
      {"stale header", CutInHeader(target), 0,
       UnableToConstructT4zArchive, "NtWriteFile", static_cast<std::int32_t>(STATUS_DISK_FULL),
       "ERROR: ReorganizeArchive() failed, NtWriteFile returned error " +
           std::to_string(static_cast<std::int32_t>(STATUS_DISK_FULL))},
      {"placing", publish::BuildArchive({target.entries.rbegin(), target.entries.rend()}), 10,
       UnableToReserveSpaceForT4zEntry, "NtWriteFile", static_cast<std::int32_t>(STATUS_DISK_FULL),
       "ERROR: ReorganizeArchive() failed, ReserveSpaceForEntry() returned false"},
      {"footer", publish::BuildArchive({target.entries.rbegin(), target.entries.rend()}), -1,
       UnableToConstructT4zArchive, "ReorganizeArchive", 0,
       "ERROR: ReorganizeArchive() failed, final archive size " + size +
           " didn't match expected archive size " + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t budget =
        c.budget >= 0 ? c.budget : BytesWrittenByCompleteRun(target, c.old) + c.budget;
    WriteOld(c.old);
    std::unique_ptr<RunResult> run;
    {
      ScopedWriteBudget cut(budget);
      run = Prepare(target.manifest);
    }
    EXPECT_FALSE(run->ok);
    EXPECT_EQ(run->failure.attemptedAction, ReorganizeFiles);
    EXPECT_EQ(run->failure.cannotProceedReason, c.reason);
    EXPECT_EQ(run->failure.failedMethod, c.method);
    EXPECT_EQ(run->failure.errorCode, c.code);
    EXPECT_NE(run->log.find(c.logLine), std::string::npos) << run->log;
    EXPECT_EQ(run->log.find("memory leak"), std::string::npos) << run->log;
    EXPECT_TRUE(run->archives.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// A run cut short by a failed write, then a complete run.

struct CrashCase {
  const char* name;
  std::function<Bytes(const Target&, std::mt19937_64&)> old;
  std::int64_t memoryLimit = -1;  // -1: the default
};

// The entries shuffled, with an unwanted entry and an old reservation between them, and no
// directory: entries in the way are parked past the end of the old file.
Bytes ShuffledWithoutDirectory(const Target& t, std::mt19937_64& rng) {
  std::vector<PackedEntry> pieces = t.entries;
  pieces.push_back(RandomEntry(rng, "junk", 90));
  pieces.push_back(Reservation(4, 70));
  std::shuffle(pieces.begin(), pieces.end(), rng);
  return EntriesInOrder(pieces);
}

const CrashCase kCrashCases[] = {
    // Nothing held in memory: every entry in the way is parked.
    {"ShuffledAllParked", ShuffledWithoutDirectory, 0},
    // Room in memory for a small entry besides the move buffer.
    {"ShuffledLittleMemory", ShuffledWithoutDirectory, 700},
    {"ReversedAllParked",
     [](const Target& t, std::mt19937_64&) {
       return publish::BuildArchive({t.entries.rbegin(), t.entries.rend()});
     },
     0},
    {"Reversed",
     [](const Target& t, std::mt19937_64&) {
       return publish::BuildArchive({t.entries.rbegin(), t.entries.rend()});
     }},
    {"EntriesInTheDirectoryZone",
     [](const Target& t, std::mt19937_64& rng) {
       std::vector<PackedEntry> shuffled = t.entries;
       std::shuffle(shuffled.begin(), shuffled.end(), rng);
       return ShiftedIntoTheZone(t, shuffled, rng);
     }},
    // Entries in place, then a wanted entry whose header lies below the directory zone and whose
    // data reaches into it.
    {"AcrossTheZoneBehindEntriesInPlace",
     [](const Target& t, std::mt19937_64& rng) {
       const std::size_t front = t.Span(0) + t.Span(1) + t.Span(2);
       const std::size_t across =
           static_cast<std::size_t>(t.SizeOfEntries()) - LocalHeaderSize(t.NameLength(3));
       const Bytes inPlace = EntriesInOrder({t.entries.begin(), t.entries.begin() + 3});
       const Bytes filler = RandomEntry(rng, "fill", across - front - LocalHeaderSize(4)).bytes;
       std::vector<PackedEntry> rest(t.entries.begin() + 4, t.entries.end());
       std::shuffle(rest.begin(), rest.end(), rng);
       const Bytes tail = EntriesInOrder(rest);
       return Concat({&inPlace, &filler, &t.entries[3].bytes, &tail});
     }},
    // A copy of entry 2 that the rewrite does not use reaches into the directory zone with its
    // data; the copy it uses lies at 0, under the first entry's reservation.
    {"UnusedCopyAcrossTheZone",
     [](const Target& t, std::mt19937_64& rng) {
       const std::size_t a = t.Span(0), x = t.Span(2);
       const std::size_t across =
           static_cast<std::size_t>(t.SizeOfEntries()) - LocalHeaderSize(t.NameLength(2));
       const Bytes& copy = t.entries[2].bytes;
       const Bytes gap1 = RandomEntry(rng, "gap1", a - x - LocalHeaderSize(4)).bytes;
       const Bytes gap2 = RandomEntry(rng, "gap2", across - a - LocalHeaderSize(4)).bytes;
       const Bytes rest = EntriesInOrder({t.entries.begin() + 3, t.entries.end()});
       return Concat({&copy, &gap1, &gap2, &copy, &rest});
     }},
    // The file grows: an entry cut off by the old end must not come back whole.
    {"CutInDataBeforeGrowing",
     [](const Target& t, std::mt19937_64&) {
       Bytes old = EntriesInOrder({t.entries.rbegin(), t.entries.rend()});
       old.resize(static_cast<std::size_t>(t.SizeOfEntries() / 2));
       return old;
     }},
    {"CutInHeaderBeforeGrowing", [](const Target& t, std::mt19937_64&) { return CutInHeader(t); }},
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashTest : public ReorganizeTest, public ::testing::WithParamInterface<CrashCase> {};

// Eight entries, the first four of the sizes the cases are built around.
Target CrashTarget(std::mt19937_64& rng) {
  std::vector<PackedEntry> entries;
  entries.push_back(RandomEntry(rng, "first", 400));
  entries.push_back(RandomEntry(rng, "second", 300));
  entries.push_back(RandomEntry(rng, "third", 100));
  entries.push_back(RandomEntry(rng, "fourth", 150));
  for (int i = 0; i < 4; ++i)
    entries.push_back(RandomEntry(rng, "rest" + std::to_string(i), Uniform(rng, 0, 120)));
  return MakeTarget(entries);
}

// Also: under a small memory limit the complete run parks entries and holds no more than the
// limit, and the file never grows past the larger of its old and final sizes by more than the
// bytes the complete run parks (the largest size the rewrite reports is the one seen).
TEST_P(CrashTest, EveryCutPointLeavesNoDamagedEntry) {
  std::mt19937_64 rng(17);
  const Target target = CrashTarget(rng);
  const Bytes old = GetParam().old(target, rng);
  const ScopedMemoryLimit limit(GetParam().memoryLimit);

  const std::int64_t total = BytesWrittenByCompleteRun(target, old);
  const ReorganizeFigures complete = LastReorganizeFigures();
  if (GetParam().memoryLimit >= 0) {
    EXPECT_GT(complete.bytesParked, 0);
    EXPECT_LE(complete.peakBytesBuffered, GetParam().memoryLimit);
  }
  for (std::int64_t budget = 0; budget <= total && !HasFatalFailure(); ++budget) {
    CrashThenComplete(target, old, budget, total);
  }
  const auto bound = static_cast<std::size_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(old.size()), target.archive().size()) +
      complete.bytesParked);
  EXPECT_LE(largestFileAfterACut_, bound);
  EXPECT_EQ(complete.largestFileSize, static_cast<std::int64_t>(largestFileAfterACut_));
}

// A run cut at every third byte, then a second run cut at a seeded random byte of what it would
// write over the first one's file, then a complete run.
TEST_P(CrashTest, TwoCutRunsInARowLeaveNoDamagedEntry) {
  std::mt19937_64 rng(17);
  const Target target = CrashTarget(rng);
  const Bytes old = GetParam().old(target, rng);
  const ScopedMemoryLimit limit(GetParam().memoryLimit);

  const std::int64_t total = BytesWrittenByCompleteRun(target, old);
  for (std::int64_t first = 0; first <= total && !HasFatalFailure(); first += 3) {
    WriteOld(old);
    {
      ScopedWriteBudget cut(first);
      Prepare(target.manifest);
    }
    const Bytes afterFirst = ReadArchive();
    const std::int64_t secondTotal = BytesWrittenByCompleteRun(target, afterFirst);
    const auto second =
        static_cast<std::int64_t>(Uniform(rng, 0, static_cast<std::size_t>(secondTotal)));
    SCOPED_TRACE("first run cut at byte " + std::to_string(first));
    CrashThenComplete(target, afterFirst, second, secondTotal);
  }
}

INSTANTIATE_TEST_SUITE_P(OldFiles, CrashTest, ::testing::ValuesIn(kCrashCases),
                         CaseName<CrashCase>);

// A shuffled old file for `target` with missing entries, second copies, unwanted entries, old
// reservations and a varied end.
Bytes ShuffledOldFile(const Target& target, std::mt19937_64& rng) {
  std::vector<PackedEntry> pieces;
  for (const PackedEntry& entry : target.entries) {
    const auto roll = rng() % 10;
    if (roll >= 3) pieces.push_back(entry);
    if (roll == 3) pieces.push_back(entry);
  }
  for (int i = 0; i < 12; ++i)
    pieces.push_back(RandomEntry(rng, "junk" + std::to_string(i), Uniform(rng, 0, 500)));
  for (int i = 0; i < 5; ++i)
    pieces.push_back(Reservation(7, static_cast<std::uint32_t>(Uniform(rng, 49, 400))));
  std::shuffle(pieces.begin(), pieces.end(), rng);
  Bytes old = EntriesInOrder(pieces);
  switch (rng() % 3) {
    case 0:  // grows, cut anywhere
      old.resize(Uniform(rng, 0, static_cast<std::size_t>(target.SizeOfEntries())));
      break;
    case 1:  // an old directory after the entries
      old = publish::BuildArchive(pieces);
      break;
    default:  // junk after the entries
      const Bytes junk = RandomBytes(rng, Uniform(rng, 0, 4000));
      old.insert(old.end(), junk.begin(), junk.end());
  }
  return old;
}

// Shuffled old files, each cut at a seeded random byte.
TEST_F(ReorganizeTest, RandomCutPointsOverShuffledArchivesLeaveNoDamagedEntry) {
  for (std::uint64_t seed = 0; seed < 150 && !HasFatalFailure(); ++seed) {
    std::mt19937_64 rng(seed);
    const Target target = RandomTarget(seed + 1000, 40, 500);
    const Bytes old = ShuffledOldFile(target, rng);
    const std::int64_t total = BytesWrittenByCompleteRun(target, old);
    CrashThenComplete(target, old,
                      static_cast<std::int64_t>(Uniform(rng, 0, static_cast<std::size_t>(total))),
                      total);
  }
}

// Shuffled old files, two runs in a row each cut at a seeded random byte.
TEST_F(ReorganizeTest, TwoRandomCutRunsOverShuffledArchivesLeaveNoDamagedEntry) {
  for (std::uint64_t seed = 0; seed < 100 && !HasFatalFailure(); ++seed) {
    std::mt19937_64 rng(seed + 500);
    const Target target = RandomTarget(seed + 2000, 40, 500);
    const Bytes old = ShuffledOldFile(target, rng);
    const std::int64_t total = BytesWrittenByCompleteRun(target, old);
    const auto first = static_cast<std::int64_t>(Uniform(rng, 0, static_cast<std::size_t>(total)));
    WriteOld(old);
    {
      ScopedWriteBudget cut(first);
      Prepare(target.manifest);
    }
    const Bytes afterFirst = ReadArchive();
    const std::int64_t secondTotal = BytesWrittenByCompleteRun(target, afterFirst);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", first run cut at byte " +
                 std::to_string(first));
    CrashThenComplete(
        target, afterFirst,
        static_cast<std::int64_t>(Uniform(rng, 0, static_cast<std::size_t>(secondTotal))),
        secondTotal);
  }
}

// A patch to a manifest that drops an entry lying across its directory zone is cut short; the next
// patch wants the entry again. The directory records of the first run wrote over the entry's data
// while its header stayed: it must be downloaded, not used.
TEST_F(ReorganizeTest, AnUnwantedEntryAcrossTheZoneIsNotUsedLaterWithItsDataWrittenOver) {
  std::mt19937_64 rng(37);
  std::vector<PackedEntry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(RandomEntry(rng, "front" + std::to_string(i), 100));
  entries.push_back(RandomEntry(rng, "across", 600));
  for (int i = 0; i < 3; ++i) entries.push_back(RandomEntry(rng, "back" + std::to_string(i), 80));
  const Target wanted = MakeTarget(entries);
  const Target dropping =
      MakeTarget({entries[0], entries[1], entries[2], RandomEntry(rng, "new", 200)});
  const Bytes old = publish::BuildArchive(entries);
  // The dropping manifest's directory starts inside the data of "across".
  const std::int64_t across = wanted.Span(0) + wanted.Span(1) + wanted.Span(2);
  ASSERT_GT(dropping.SizeOfEntries(), across + LocalHeaderSize(wanted.NameLength(3)));
  ASSERT_LT(dropping.SizeOfEntries(), across + wanted.Span(3));

  const std::int64_t total = BytesWrittenByCompleteRun(dropping.manifest, old);
  for (std::int64_t budget = 0; budget <= total && !HasFatalFailure(); ++budget) {
    CutsThenComplete(wanted, old, {{&dropping.manifest, budget}});
  }
}

TEST_F(ReorganizeTest, PythonZipfileReadsTheRewrittenArchive) {
  const Target target = RandomTarget(23, 60, 3000);
  std::mt19937_64 rng(29);
  std::vector<PackedEntry> old = target.entries;
  old.erase(old.begin() + 10);
  std::shuffle(old.begin(), old.end(), rng);
  WriteOld(publish::BuildArchive(old));
  ASSERT_TRUE(Prepare(target.manifest)->ok);

  const std::string command =
      std::string("python3 '") + ORVIX_SOURCE_DIR + "/tools/zipcheck.py' '" + ArchivePath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::size_t verified = 0;
  for (std::size_t at = out.find("\"stored_ok\": true"); at != std::string::npos;
       at = out.find("\"stored_ok\": true", at + 1)) {
    ++verified;
  }
  // The reservation reads as an empty stored entry.
  EXPECT_EQ(verified, target.entries.size());
  EXPECT_EQ(out.find("\"stored_ok\": false"), std::string::npos);
}

TEST(WriteBudgetHook, WritesWholeRequestsThenThePrefixThatFitsThenNothing) {
  test_support::TempDir dir("orvix-budget");
  const test_support::TestPath path(dir.path() + "/f");
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(path, false, &error);
  ASSERT_TRUE(file);
  {
    ScopedWriteBudget budget(6);
    EXPECT_TRUE(WriteFileAt(file.get(), 0, "abc", 3, &error));
    EXPECT_FALSE(WriteFileAt(file.get(), 3, "defgh", 5, &error));
    EXPECT_STREQ(error.method, "NtWriteFile");
    EXPECT_EQ(error.code, static_cast<std::int32_t>(STATUS_DISK_FULL));
    EXPECT_EQ(WriteBudgetForTesting(), 0);
    EXPECT_FALSE(WriteFileAt(file.get(), 0, "x", 1, &error));
  }
  EXPECT_EQ(WriteBudgetForTesting(), -1);
  EXPECT_TRUE(WriteFileAt(file.get(), 8, "z", 1, &error));
  file.reset();
  std::ifstream in(dir.path() + "/f", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("abcdef\0\0z", 9));
}

}  // namespace
