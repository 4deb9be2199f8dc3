// Fuzzes the packed-archive code with arbitrary bytes as an installed archive: single header reads,
// the entry walk, the directory record writers, the installation hash of the directory, the scan
// that sizes an update and the in-place rewrite against a fixed manifest. Each result is compared
// with a model of the format.
//
// ORVIX_ARCHIVE_FUZZ_SEEDS=<folder> writes the seed corpus (old versions of the manifest's
// archive) into that folder and exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "patcher/installation_hash.h"
#include "patcher/reconcile.h"
#include "patcher/reorganize.h"
#include "patcher/wz_archive.h"
#include "tests/support/fuzz_files.h"
#include "tests/support/nt_test_path.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fuzz_files::WriteFile;
using fuzz_files::ReadFile;
using fuzz_files::Filler;
using publish::PackedEntry;

constexpr char kArchiveName[] = "data/a.wz";
// The manifest's second chunk URL, under which CheckRewrite expects every download it finds
// queued.
constexpr char kChunkUrl[] = "https://cdn.test/chunks/1";
// Room for one directory record (46 + 124 + 12) between two guard areas.
constexpr std::size_t kGuard = 16;
// That is 214 bytes. A record with a 124-byte name and the extra field fills bytes 16 to 197, and
// a shorter one leaves more guard bytes behind it.
constexpr std::size_t kScratchSize = 2 * kGuard + kCentralHeaderFixedSize + kMaxEntryNameLength +
                                     kCentralExtraFieldSize;
// Not zero, so that stray zero bytes written into a guard area show up.
constexpr std::uint8_t kGuardByte = 0xEE;
// Headers checked one by one and entries whose directory record is written, per input.
constexpr std::size_t kMaxProbes = 64;
// Each of these entries costs two rounds of writing and reading back the scratch file, which
// bounds the time one input takes.
constexpr std::size_t kMaxRecords = 6;

// Aborts instead of returning an error, because libFuzzer takes an abort as a crash and keeps the
// input that caused it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "archive_fuzz: invariant broken: %s\n", what);
  std::abort();
}
// Unlike assert, this stays active when NDEBUG is defined.
void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

// The same name with another seed or size stands for another version of an entry, as the old
// entries in WriteSeeds do.
PackedEntry Stored(const std::string& name, std::uint64_t seed, std::size_t dataSize) {
  return publish::MakePackedEntry(name, Filler(seed, dataSize), false);
}

// The declared span and the number of bytes present are separate, so that a seed can announce more
// than it holds. `bytes` must cover at least the local header, which is written into the buffer.
PackedEntry Reservation(std::uint32_t nameLength, std::uint64_t span, std::size_t bytes) {
  PackedEntry entry;
  entry.nameLength = nameLength;
  entry.bytes.assign(bytes, 0);
  MakeReservationHeader(nameLength, span, entry.bytes.data());
  return entry;
}

// The manifest's archive: entries of every name length class, one without data. Stored entries
// only, so that the seeds do not depend on the compressor's version.
std::vector<PackedEntry> TargetEntries() {
  // WriteSeeds picks these entries by index and CheckRewrite pairs them with the manifest's by
  // index, so a change of order changes both. "String/" has 7 characters, and 117 more bring that
  // name to the limit of 124.
  return {
      Stored("Base/intro.img", 1, 37),
      Stored("Map/Map0/000010000.img", 2, 150),
      Stored("e", 3, 0),
      Stored("String/" + std::string(kMaxEntryNameLength - 7, 'n'), 4, 9),
      Stored("Sound/Bgm00.img", 5, 300),
      Stored("UI/Login.img", 6, 61),
      Stored("Etc/ForbiddenName.txt", 7, 5),
  };
}

// What one run works with, made once per process.
struct Fixture {
  std::string dir;  // the process's own folder under /tmp
  // The folder handed to the rewrite as the installation; the scratch file lies outside it.
  std::string root;
  std::string archivePath;
  std::string scratchPath;
  // In the same order as the manifest's entries.
  std::vector<PackedEntry> entries;
  Manifest manifest;

  // MakeFixture adds one archive, so index 0 is the one under test.
  const VkzArchive& archive() const { return manifest.vkz_archive(0); }
};

// Set in LLVMFuzzerInitialize before the first input and kept until the process ends.
Fixture* g_fixture = nullptr;

Fixture* MakeFixture() {
  auto* fixture = new Fixture;
  fixture->dir = fuzz_files::OwnFolder("orvix-archive-fuzz");
  fixture->root = fixture->dir + "/root";
  fixture->archivePath = fixture->root + "/" + kArchiveName;
  fixture->scratchPath = fixture->dir + "/scratch";
  fs::create_directories(fs::path(fixture->archivePath).parent_path());

  fixture->entries = TargetEntries();
  // No entry is placed in this first chunk, so a rewrite that ignores the chunk index queues its
  // jobs under the wrong URL and is caught.
  fixture->manifest.add_patch_chunk()->set_url("https://cdn.test/chunks/0");
  fixture->manifest.add_patch_chunk()->set_url(kChunkUrl);
  std::vector<std::int64_t> offsets;
  // Starting at 5 with gaps of 3 keeps chunk offsets apart from archive offsets, so mixing them up
  // is noticed. The first entry takes 30 + 14 + 12 + 37 = 93 bytes, so the second starts at 5 + 93
  // + 3 = 101 in the chunk but at 93 in the archive.
  std::int64_t offset = 5;
  for (const PackedEntry& entry : fixture->entries) {
    offsets.push_back(offset);
    offset += static_cast<std::int64_t>(entry.bytes.size()) + 3;
  }
  publish::AddArchiveToManifest(fixture->manifest, kArchiveName, fixture->entries, 1, offsets);
  return fixture;
}

// Covers the header alone, name and extra field included. The data counts only through the CRC-32
// and the sizes stored in the header.
std::uint64_t HeaderHash(const std::uint8_t* header, std::size_t size) {
  return ankerl::unordered_dense::detail::wyhash::hash(header, size);
}

// One entry as the format's walk rules find it in memory.
struct ModelEntry {
  std::uint64_t offset;
  // Header and data together, which is the distance to the next entry. It is what the header
  // declares and may reach beyond the end of the file.
  std::uint64_t span;
  std::uint32_t headerSize;
  bool reservation;
  // Stays 0 for a reservation, which has no hash to be looked up by.
  std::uint64_t headerHash;
};

// The header at `offset` of `bytes` by the format's rules; false where the walk stops.
bool ModelHeader(const Bytes& bytes, std::uint64_t offset, ModelEntry* entry) {
  // Also keeps the subtraction below from wrapping.
  if (offset >= bytes.size()) return false;
  const std::uint64_t left = bytes.size() - offset;
  const std::uint64_t want = std::min<std::uint64_t>(left, kMaxLocalHeaderSize);
  const std::uint8_t* p = bytes.data() + offset;
  // The length test must come first, since the signature and the fixed fields are read straight
  // from the vector.
  if (want < kLocalHeaderFixedSize || LoadU32(p) != kLocalHeaderSignature) return false;
  const std::uint32_t nameLength = LoadU16(p + 26);
  // Cannot overflow: the largest 16-bit name length gives 30 + 65535 + 12 = 65577.
  const std::uint32_t headerSize = kLocalHeaderFixedSize + nameLength + kLocalExtraFieldSize;
  // A 124-byte name gives a header of exactly 166 bytes and passes; 125 gives 167 and ends the
  // walk. Passing also means that the name and the extra field lie inside the file, so the reads
  // below stay in bounds.
  if (headerSize > kMaxLocalHeaderSize || headerSize > want) return false;
  // The fields are filled before the last test, so the entry means something only when the result
  // is true.
  entry->offset = offset;
  entry->headerSize = headerSize;
  // A CRC-32 of 0 is not enough, because an entry without data has it too; the extra field's
  // length and tag must also match.
  entry->reservation = LoadU32(p + 14) == 0 && LoadU16(p + 28) == 12 &&
                       LoadU16(p + kLocalHeaderFixedSize + nameLength) == 3;
  if (entry->reservation) {
    entry->span = LoadU64(p + kLocalHeaderFixedSize + nameLength + 4);
    entry->headerHash = 0;
    // A span shorter than its own header would lead the walk back into that header, and a span of
    // 0 would keep it in place forever.
    return entry->span >= headerSize;
  }
  // Widened before the addition. With a declared size of 0xFFFFFFF0 and a 56-byte header, 32-bit
  // arithmetic would wrap to a span of 40.
  entry->span = std::uint64_t{LoadU32(p + 18)} + headerSize;
  entry->headerHash = HeaderHash(p, headerSize);
  return true;
}

std::vector<ModelEntry> ModelWalk(const Bytes& bytes) {
  std::vector<ModelEntry> entries;
  const std::uint64_t size = bytes.size();
  if (size <= kLocalHeaderFixedSize) return entries;
  std::uint64_t offset = 0;
  ModelEntry entry;
  // Terminates because every accepted span is at least as long as its header, so the offset grows
  // each time.
  while (ModelHeader(bytes, offset, &entry)) {
    entries.push_back(entry);
    // Compares with what is left instead of adding to the offset, since a reservation's 64-bit
    // span could wrap the sum. The entry is already recorded here, so one cut off by the end of
    // the file still belongs to the walk. With 130 bytes and a first span of 100, 30 bytes remain
    // and the walk ends.
    if (entry.span > size - offset || size - offset - entry.span <= kLocalHeaderFixedSize) break;
    offset += entry.span;
  }
  return entries;
}

void CheckSameEntry(const WzEntry& entry, const ModelEntry& model, const Bytes& bytes) {
  Check(entry.offset == model.offset, "entry offset");
  Check(entry.span == model.span, "entry span");
  Check(entry.headerSize == model.headerSize, "entry header size");
  Check(entry.reservation == model.reservation, "entry reservation flag");
  Check(entry.headerHash == model.headerHash, "entry header hash");
  Check(entry.headerSize <= kMaxLocalHeaderSize, "header above 166 bytes");
  // The offset was matched with the model's above, so it lies inside the file and the subtraction
  // cannot wrap. This bound also has to hold before the comparison of the bytes.
  Check(entry.headerSize <= bytes.size() - entry.offset, "header beyond the end of the file");
  Check(std::memcmp(entry.header, bytes.data() + entry.offset, entry.headerSize) == 0,
        "header bytes differ from the file");
}

// Header reads at every local header signature the bytes hold, then the whole walk.
void CheckReadsAndWalk(HANDLE archive, const Bytes& bytes, const std::vector<ModelEntry>& walk) {
  static constexpr std::uint8_t kSignature[4] = {0x50, 0x4b, 0x03, 0x04};
  std::size_t probes = 0;
  auto at = bytes.begin();
  // The search also meets signatures inside entry data or behind a broken entry, which the walk
  // never visits.
  while (probes < kMaxProbes &&
         (at = std::search(at, bytes.end(), kSignature, kSignature + 4)) != bytes.end()) {
    const auto offset = static_cast<std::uint64_t>(at - bytes.begin());
    std::uint8_t buffer[kMaxLocalHeaderSize];
    WzEntry entry;
    ModelEntry model;
    const bool read = ReadWzEntry(archive, offset, bytes.size(), buffer, &entry);
    // Model and reader must agree on refusals as well; `model` and `entry` are compared only when
    // both accepted the header.
    Check(read == ModelHeader(bytes, offset, &model), "ReadWzEntry result");
    if (read) {
      Check(entry.header == buffer, "header outside the caller's buffer");
      CheckSameEntry(entry, model, bytes);
    }
    ++probes;
    // One byte on, so that the same signature is not found again.
    ++at;
  }
  // Past the end and at the last byte.
  std::uint8_t buffer[kMaxLocalHeaderSize];
  WzEntry entry;
  Check(!ReadWzEntry(archive, bytes.size(), bytes.size(), buffer, &entry), "read at the end");
  if (!bytes.empty()) {
    Check(!ReadWzEntry(archive, bytes.size() - 1, bytes.size(), buffer, &entry),
          "read of one byte");
  }

  std::size_t index = 0;
  ForEachWzEntry(archive, bytes.size(), [&](const WzEntry& walked) {
    // Has to precede the indexing below, because the walk under test may report more entries than
    // the model holds.
    Check(index < walk.size(), "the walk found more entries than the format has");
    CheckSameEntry(walked, walk[index], bytes);
    ++index;
    return true;
  });
  // The callback always asks to go on, so a lower count means that the walk itself ended too soon.
  Check(index == walk.size(), "the walk stopped early");
}

// Directory records of the first real entries into a guarded scratch file, once below and once
// at or above the 32-bit offset limit: every record lands inside its own span and reads back.
void CheckDirectoryRecords(const Fixture& fixture, const Bytes& bytes,
                           const std::vector<ModelEntry>& walk) {
  std::size_t written = 0;
  for (const ModelEntry& model : walk) {
    // Skipped before the counter, so reservations do not use up the limit.
    if (model.reservation) continue;
    if (written++ == kMaxRecords) break;
    const std::uint8_t* header = bytes.data() + model.offset;
    const std::uint32_t nameLength = LoadU16(header + 26);
    // The second offset is at or above the limit even for an entry at 0, which gives the limit
    // exactly. Both forms of the record are thus written from one header.
    for (const std::uint64_t localOffset : {model.offset, model.offset + kZip64OffsetThreshold}) {
      const Bytes guard(kScratchSize, kGuardByte);
      WriteFile(fixture.scratchPath, guard.data(), guard.size());
      const test_support::TestPath path(fixture.scratchPath);
      ErrorInfo error;
      NtHandle scratch = CreateFileForWriting(path, true, &error);
      Check(scratch.valid(), "cannot open the scratch file");
      Check(UpdateDirectoryFromLocalHeader(scratch.get(), header, localOffset, kGuard, &error),
            "UpdateDirectoryFromLocalHeader failed");
      // Closes the file before it is read back by path.
      scratch.reset();

      const Bytes out = ReadFile(fixture.scratchPath);
      Check(out.size() == kScratchSize, "a directory record changed the file's size");
      const std::size_t size = DirectoryRecordSize(nameLength, localOffset);
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The guard behind the record starts where this record ends, not where the largest would.
        // A 5-byte name without the extra field takes 46 + 5 = 51 bytes, so bytes 16 to 66 are the
        // record and 67 to 213 must be untouched.
        if (i < kGuard || i >= kGuard + size) {
          Check(out[i] == kGuardByte, "a directory record was written outside its span");
        }
      }
      const std::uint8_t* record = out.data() + kGuard;
      Check(LoadU32(record) == kCentralHeaderSignature, "record signature");
      // A ZIP central record has one more 2-byte version field in front than a local header, so
      // each field from here to the name length sits 2 bytes later.
      Check(LoadU16(record + 10) == LoadU16(header + 8), "record method");
      Check(LoadU32(record + 16) == LoadU32(header + 14), "record CRC-32");
      Check(LoadU32(record + 20) == LoadU32(header + 18), "record compressed size");
      Check(LoadU32(record + 24) == LoadU32(header + 22), "record size");
      Check(LoadU16(record + 28) == nameLength, "record name length");
      Check(std::memcmp(record + kCentralHeaderFixedSize, header + kLocalHeaderFixedSize,
                        nameLength) == 0,
            "record name");
      const bool extra = localOffset >= kZip64OffsetThreshold;
      Check(LoadU16(record + 30) == (extra ? kCentralExtraFieldSize : 0), "record extra length");
      // The 64-bit offset follows the extra field's 2-byte tag and 2-byte length; without that
      // field the offset is the 32-bit value at byte 42.
      const std::uint64_t stored =
          extra ? LoadU64(record + kCentralHeaderFixedSize + nameLength + 4) : LoadU32(record + 42);
      Check(stored == localOffset, "record local header offset");
    }
  }
}

// UpdateDirectory with the first 30 bytes of the file taken as a local header, whatever they
// hold: a name above 124 bytes is refused without a write, any other gives its record.
void CheckDirectoryFromFields(const Fixture& fixture, const Bytes& bytes) {
  if (bytes.size() < kLocalHeaderFixedSize) return;
  const DirectoryRecordFields fields = ReadDirectoryRecordFields(bytes.data());
  const bool fits = fields.nameLength <= kMaxEntryNameLength;
  // A name that fits must be present in full, because the call reads it. A name that is too long
  // goes on even in a short file, since its length alone must get it refused.
  if (fits && bytes.size() < kLocalHeaderFixedSize + fields.nameLength) return;
  // Takes 33 bits from the input itself, so the fuzzer can reach offsets that fit in 32 bits as
  // well as ones that do not. The length test above covers the 8 bytes read here.
  const std::uint64_t localOffset = LoadU64(bytes.data() + 8) & 0x1FFFFFFFFull;
  const Bytes guard(kScratchSize, kGuardByte);
  WriteFile(fixture.scratchPath, guard.data(), guard.size());
  const test_support::TestPath path(fixture.scratchPath);
  ErrorInfo error;
  NtHandle scratch = CreateFileForWriting(path, true, &error);
  Check(scratch.valid(), "cannot open the scratch file");
  const bool written = UpdateDirectory(scratch.get(), fields, bytes.data() + kLocalHeaderFixedSize,
                                       localOffset, kGuard, &error);
  scratch.reset();
  Check(written == fits, "UpdateDirectory result");
  const Bytes out = ReadFile(fixture.scratchPath);
  Check(out.size() == kScratchSize, "a directory record changed the file's size");
  if (!fits) {
    // Comparing the whole file also catches a record that was partly written before the refusal.
    Check(out == guard, "a refused directory record was written");
    return;
  }
  std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
  // The record built in memory is the reference for the bytes in the file; its single fields are
  // compared with the header in CheckDirectoryRecords.
  const std::size_t size =
      MakeDirectoryRecord(fields, bytes.data() + kLocalHeaderFixedSize, localOffset, record);
  Check(size == DirectoryRecordSize(fields.nameLength, localOffset), "record size");
  Check(std::memcmp(out.data() + kGuard, record, size) == 0, "record bytes");
  const auto isGuard = [](std::uint8_t b) { return b == kGuardByte; };
  Check(std::all_of(out.begin(), out.begin() + kGuard, isGuard) &&
            std::all_of(out.begin() + static_cast<std::ptrdiff_t>(kGuard + size), out.end(),
                        isGuard),
        "a directory record was written outside its span");
}

// The installation hash of the archive at the fixture's path against the footer's rules: the
// bytes from the directory's start to the end, or nothing (hash unchanged) when the file is
// shorter than a footer, has another signature, or a start beyond the end or more than 4 GiB - 1
// before it.
bool CheckInstallationHash(const Fixture& fixture, const Bytes& bytes) {
  // Not zero, so that a hash left alone can be told from one that was reset.
  constexpr std::uint64_t kStart = 0x5DEECE66Dull;
  std::uint64_t expected = kStart;
  bool valid = false;
  if (bytes.size() >= kZip64FooterSize) {
    const std::uint8_t* footer = bytes.data() + bytes.size() - kZip64FooterSize;
    const std::uint64_t start = LoadU64(footer + 48);
    // Wraps when the start lies beyond the end, but the test of the start in the next statement
    // rejects that case before the count is used. In a file of 1000 bytes with a start of 900, the
    // last 100 bytes are hashed.
    const std::uint64_t count = bytes.size() - start;
    valid = LoadU32(footer) == kZip64EndSignature && start <= bytes.size() &&
            count <= 0xFFFFFFFFu;
    if (valid) {
      expected = MixInstallationHash(
          kStart, ankerl::unordered_dense::detail::wyhash::hash(bytes.data() + start,
                                                                static_cast<std::size_t>(count)));
    }
  }
  std::uint64_t hash = kStart;
  const test_support::TestPath path(fixture.archivePath);
  Check(ProcessWZ(path, hash) == valid, "ProcessWZ result");
  Check(hash == expected, "ProcessWZ hash");
  // The result lets the caller demand a valid directory after the rewrite, while for raw input
  // either answer is fine.
  return valid;
}

// The scan that sizes an update erases the header hash of every real entry the walk meets, and
// nothing else.
void CheckScan(const Fixture& fixture, const Bytes& bytes, const std::vector<ModelEntry>& walk) {
  // Holds three kinds of keys: hashes the manifest wants, hashes of the headers in the file, and
  // two extra ones that show wrong erasures.
  NeededHashMap map;
  for (const VkzArchiveEntry& entry : fixture.archive().entry()) {
    map[entry.header_hash()] = static_cast<std::uint32_t>(entry.data_size_inside_patch_chunk());
  }
  for (const ModelEntry& model : walk) {
    // A reservation's own bytes must never count as an entry.
    map[model.reservation ? HeaderHash(bytes.data() + model.offset, model.headerSize)
                          : model.headerHash] = 1;
  }
  // The model gives reservations the hash 0, so a scan that erased by that value would lose this
  // key.
  map[0] = 1;
  map[0x0123456789ABCDEFull] = 1;
  NeededHashMap expected = map;
  // An entry cut off by the end of the file is erased too, as only its header counts here;
  // CheckRewrite is stricter. Erasing the hash of a duplicate again does nothing.
  for (const ModelEntry& model : walk) {
    if (!model.reservation) expected.erase(model.headerHash);
  }

  UpdateFailure failure;
  const test_support::TestPath path(fixture.archivePath);
  Check(ProcessVKZ(path, map, failure), "ProcessVKZ failed on a readable file");
  // Equal sizes together with the lookups below prove that both maps hold the same keys.
  Check(map.size() == expected.size(), "the scan erased the wrong number of hashes");
  for (const auto& [hash, size] : expected) {
    Check(map.find(hash) != map.end(), "the scan erased a hash the archive does not hold");
  }
}

// The archive the rewrite must leave: every entry of the manifest found whole in the old file at
// its new offset (the first copy the walk meets), a reservation with a queued download for every
// other one, then the directory and the footer.
void CheckRewrite(const Fixture& fixture, const Bytes& old, const std::vector<ModelEntry>& walk) {
  const VkzArchive& archive = fixture.archive();
  const std::size_t count = fixture.entries.size();
  // -1 marks a missing entry, because 0 is a valid offset.
  std::vector<std::int64_t> found(count, -1);
  for (const ModelEntry& model : walk) {
    // An entry whose data runs past the end of the file cannot be moved whole and has to be
    // downloaded again.
    if (model.reservation || model.span > old.size() - model.offset) continue;
    for (std::size_t i = 0; i < count; ++i) {
      const VkzArchiveEntry& wanted = archive.entry(static_cast<int>(i));
      // The test for a negative offset keeps the first copy when the old file holds duplicates.
      if (found[i] < 0 && model.headerHash == wanted.header_hash() &&
          model.span == static_cast<std::uint32_t>(wanted.data_size_inside_patch_chunk())) {
        found[i] = static_cast<std::int64_t>(model.offset);
      }
    }
  }

  DownloadQueue queue;
  ChunkCache cache;
  UpdateFailure failure;
  std::vector<NtHandle> handles;
  int lastProgress = -1;
  const test_support::TestPath root(fixture.root);
  const bool ok = PrepareArchivesForPatching(failure, queue, fixture.manifest, root, cache,
                                             handles, [&](int value) { lastProgress = value; });
  Check(ok, "the rewrite failed on a writable file");
  // The archive must stay open after the rewrite, because queued writes refer to it by its raw
  // handle.
  Check(handles.size() == 1, "the rewrite kept no handle");
  (void)lastProgress;

  // The jobs, in manifest order, for the missing entries only.
  std::vector<PackedEntry> laid;
  std::int64_t writeOffset = 0;
  // The directory follows all the entries, so its start is the sum of their spans: 1065 for this
  // manifest. The first record takes 46 + 14 = 60 bytes, which puts the second at 1125.
  std::int64_t directoryOffset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    directoryOffset +=
        static_cast<std::uint32_t>(archive.entry(static_cast<int>(i)).data_size_inside_patch_chunk());
  }
  std::size_t job = 0;
  const auto urlJobs = queue.jobsByUrl.find(kChunkUrl);
  // An old file that holds every entry leaves nothing queued, and then the iterator must not be
  // dereferenced.
  const std::size_t queued = urlJobs == queue.jobsByUrl.end() ? 0 : urlJobs->second.size();
  // If the only URL were a different one, `queued` would be 0 and the first missing entry would
  // fail below.
  Check(queue.jobsByUrl.size() <= 1, "jobs queued for another chunk");
  for (std::size_t i = 0; i < count; ++i) {
    const VkzArchiveEntry& wanted = archive.entry(static_cast<int>(i));
    const auto span = static_cast<std::uint32_t>(wanted.data_size_inside_patch_chunk());
    if (found[i] < 0) {
      // Takes the full span of the entry it stands for, so that all later entries keep their final
      // offsets.
      laid.push_back(Reservation(fixture.entries[i].nameLength, span, span));
      Check(job < queued, "a missing entry was not queued");
      const DownloadJob& download = urlJobs->second[job++];
      Check(download.size() == 1, "a queued job holds more than one write");
      const WriteJob& write = download.front();
      Check(write.start == wanted.data_offset_inside_patch_chunk() &&
                write.end == write.start + span,
            "queued chunk range");
      Check(write.writeOffset == writeOffset && write.directoryOffset == directoryOffset,
            "queued archive offsets");
      // The job borrows the archive's handle and owns no file of its own.
      Check(write.archiveFile == handles[0].get() && !write.file.valid(), "queued destination");
      Check(write.headerHash == wanted.header_hash(), "queued header hash");
    } else {
      laid.push_back(fixture.entries[i]);
    }
    // Must run before the write offset advances, because the size of a record depends on the
    // offset of its own entry.
    directoryOffset += static_cast<std::int64_t>(
        DirectoryRecordSize(fixture.entries[i].nameLength,
                            static_cast<std::uint64_t>(writeOffset)));
    writeOffset += span;
  }
  // Jobs left over belong to entries that were found in the old file.
  Check(job == queued, "an entry found locally was queued");
  // Closes the archive before it is read back. The handle comparisons above need it open.
  handles.clear();

  const Bytes now = ReadFile(fixture.archivePath);
  Check(static_cast<std::int64_t>(now.size()) == archive.size(),
        "the rewritten file does not have the manifest's size");
  const Bytes expected = publish::BuildArchive(laid);
  // Equal sizes also keep the comparison of the tail at the end within both buffers.
  Check(expected.size() == now.size(), "the model's layout differs from the manifest's");
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t span = laid[i].bytes.size();
    if (found[i] >= 0) {
      // Compared with the old file and not with the manifest's entry: the match rests on header
      // hash and span, so altered data behind an intact header is moved as it is.
      Check(std::memcmp(now.data() + offset, old.data() + found[i], span) == 0,
            "an entry found in the old file was not moved whole");
    } else {
      // Only the header is compared; the rest of the span is for the download to fill.
      Check(std::memcmp(now.data() + offset, expected.data() + offset,
                        LocalHeaderSize(laid[i].nameLength)) == 0,
            "a missing entry has no reservation header");
    }
    offset += span;
  }
  Check(std::equal(now.begin() + static_cast<std::ptrdiff_t>(offset), now.end(),
                   expected.begin() + static_cast<std::ptrdiff_t>(offset)),
        "the directory or the footer differs");
}

// Nothing but the archive and the scratch file in the fuzzer's folder.
void CheckFolder(const Fixture& fixture) {
  std::size_t files = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(fixture.dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory()) continue;
    const std::string path = it->path().string();
    // Catches a temporary file left behind by the rewrite, which would also carry over into the
    // next input.
    Check(path == fixture.archivePath || path == fixture.scratchPath,
          "a file appeared in the fuzzer's folder");
    ++files;
  }
  Check(files <= 2, "extra files in the fuzzer's folder");
}

// The seed corpus: old versions of the manifest's archive.
void WriteSeeds(const char* folder) {
  fs::create_directories(folder);
  const std::vector<PackedEntry> t = TargetEntries();
  // Joins the entries without a directory or a footer, unlike BuildArchive.
  auto entries = [](std::vector<PackedEntry> list) {
    Bytes out;
    for (const PackedEntry& entry : list) {
      out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
    }
    return out;
  };
  auto cut = [](Bytes bytes, std::size_t size) {
    // Only ever shortens; a size beyond the end leaves the bytes as they are.
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
  };
  const PackedEntry oldMap = Stored("Map/Map0/000010000.img", 102, 140);
  // Same name and size as the current entry, so only the header hash, through the CRC-32, tells
  // the two apart.
  const PackedEntry oldBgm = Stored("Sound/Bgm00.img", 105, 300);
  const PackedEntry removed = Stored("Old/removed.img", 8, 90);
  // Declares 1 TiB but holds 51 bytes: a header of 30 + 5 + 12 and 4 more.
  PackedEntry huge = Reservation(5, std::uint64_t{1} << 40, LocalHeaderSize(5) + 4);
  // The declared span of 10 is below the 45-byte header, which ends the walk here.
  PackedEntry shortReservation = Reservation(3, 10, LocalHeaderSize(3));
  PackedEntry declaresHuge = Stored("Huge/entry.img", 9, 20);
  // Overwrites the compressed size, so the header announces almost 4 GiB while 20 bytes of data
  // follow.
  StoreU32(declaresHuge.bytes.data() + 18, 0xFFFFFFF0u);
  PackedEntry longName = Stored("x", 10, 10);
  // Sets a length of 125, one above the limit, while the name itself stays one character long.
  StoreU16(longName.bytes.data() + 26, kMaxEntryNameLength + 1);

  struct Seed {
    const char* name;
    Bytes bytes;
  };
  std::vector<Seed> seeds = {
      {"current", publish::BuildArchive(t)},
      {"reversed", publish::BuildArchive({t.rbegin(), t.rend()})},
      {"older-version", publish::BuildArchive({t[0], oldMap, t[2], removed, t[3], oldBgm, t[5]})},
      {"half-patched",
       publish::BuildArchive({t[0], Reservation(t[1].nameLength, t[1].bytes.size(),
                                                t[1].bytes.size()),
                              t[2], t[3], Reservation(t[4].nameLength, t[4].bytes.size(),
                                                      t[4].bytes.size()),
                              t[5], t[6]})},
      {"cut-in-data", cut(entries({t[3], t[0], t[1], t[4]}),
                          t[3].bytes.size() + t[0].bytes.size() + t[1].bytes.size() + 100)},
      {"cut-in-header", cut(entries({t[0], t[1], t[2], t[5]}),
                            t[0].bytes.size() + t[1].bytes.size() + t[2].bytes.size() +
                                LocalHeaderSize(t[5].nameLength) - 3)},
      {"longer-with-junk",
       [&] {
         // The large entry in front and the reversed order force every wanted entry to move, and
         // the file has to shrink from 1456 + 1065 + 300 = 2821 bytes.
         Bytes bytes = entries({Stored("Filler/big.img", 11, 1400), t[6], t[5], t[4], t[3], t[2],
                                t[1], t[0]});
         const Bytes junk = Filler(12, 300);
         bytes.insert(bytes.end(), junk.begin(), junk.end());
         return bytes;
       }()},
      {"empty", {}},
      {"no-entries", publish::BuildArchive({})},
      {"duplicates", publish::BuildArchive({t[1], t[1], t[0], t[4], t[1], t[0]})},
      {"huge-reservation", entries({t[0], huge, t[1], t[2]})},
      {"declares-4gib", entries({t[0], declaresHuge, t[1]})},
      {"long-name", entries({t[2], longName, t[0]})},
      {"short-reservation", entries({t[5], shortReservation, t[6]})},
      {"shuffled-cut-reservation",
       cut(entries({t[4], t[6], t[0], Reservation(t[2].nameLength, 4096, 64)}),
           t[4].bytes.size() + t[6].bytes.size() + t[0].bytes.size() + 20)},
      {"junk-first", [&] {
         // Puts the first local header at offset 7, whereas the walk begins at 0. The directory
         // start in the footer is not adjusted and so points 7 bytes too early.
         Bytes bytes = Filler(13, 7);
         const Bytes rest = publish::BuildArchive(t);
         bytes.insert(bytes.end(), rest.begin(), rest.end());
         return bytes;
       }()},
  };
  for (const Seed& seed : seeds) {
    WriteFile(std::string(folder) + "/" + seed.name, seed.bytes.data(), seed.bytes.size(), 0644);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("ORVIX_ARCHIVE_FUZZ_SEEDS")) {
    WriteSeeds(seeds);
    // Leaves before a fixture is made or any input is run.
    std::exit(0);
  }
  // The rewrite's log lines go to standard output, which the fuzzer does not use.
  if (std::getenv("ORVIX_FUZZ_LOG") == nullptr) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      // Standard error stays as it is, so messages from Fail and from libFuzzer still appear. If
      // the device cannot be opened, the log lines simply remain visible.
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  g_fixture = MakeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fixture = *g_fixture;
  // A copy in memory, because the rewrite changes the file and its result is compared with these
  // old bytes.
  const Bytes bytes(data, data + size);
  // Replaces what the previous input's rewrite left, so each run starts from its own bytes.
  WriteFile(fixture.archivePath, bytes.data(), bytes.size());
  const std::vector<ModelEntry> walk = ModelWalk(bytes);
  {
    // The inner block closes the read handle before the later checks open the archive by path, the
    // last of them for writing.
    const test_support::TestPath path(fixture.archivePath);
    ErrorInfo error;
    NtHandle archive = OpenFileForReading(path, &error);
    Check(archive.valid(), "cannot open the archive");
    CheckReadsAndWalk(archive.get(), bytes, walk);
  }
  CheckDirectoryRecords(fixture, bytes, walk);
  CheckDirectoryFromFields(fixture, bytes);
  CheckInstallationHash(fixture, bytes);
  CheckScan(fixture, bytes, walk);
  // Comes after the checks that compare the file with the input, since it replaces the archive's
  // contents.
  CheckRewrite(fixture, bytes, walk);
  // Reads the file anew, as the model needs the rewritten bytes. Whatever the input was, the
  // footer must now be valid.
  Check(CheckInstallationHash(fixture, ReadFile(fixture.archivePath)),
        "the rewritten archive has no directory the installation hash takes");
  CheckFolder(fixture);
  return 0;
}
