// A patch response body of arbitrary bytes, cut into write callbacks where the input says, fed to
// a DownloadHandler for the WriteJobs of a small patch chunk (two file pieces, four archive
// entries), with and without a DiskWriter. Checked afterwards: nothing outside the jobs' files,
// entry spans and directory records changed; a piece that passed its hash is the published one;
// Finalize succeeds only when every byte arrived, and always when the published bytes did.
//
// Input: flags (bit 0: a DiskWriter, bit 1: hashes 0, which check nothing), the first piece and
// the piece count, the number of cuts, two bytes per cut, then the body.
// With ORVIX_FUZZ_WRITE_SEEDS=<folder> it writes its seed inputs there.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/disk_writer.h"
#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/wz_archive.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "tests/support/fuzz_files.h"
#include "tests/support/game_tree.h"
#include "tests/support/nt_test_path.h"
#include "tools/publish.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::TestPath;

constexpr std::uint8_t kWithWriter = 1;
constexpr std::uint8_t kZeroHashes = 2;
constexpr std::size_t kMaxCuts = 8;
constexpr char kStale[] = "stale content";

[[noreturn]] void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "download_body_fuzz: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t HashOf(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// One piece of the chunk: a file piece or an archive entry, and where it goes.
struct Piece {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string file;       // a file piece's target; empty for an entry
  Bytes content;          // a file piece's decompressed content
  std::size_t entry = 0;  // an entry's index in the archive
};

// The published chunk, the archive its entries belong to and the temp folder of the process.
struct Fixture {
  std::string folder;
  std::string archivePath;
  Bytes chunk;
  std::vector<Piece> pieces;
  std::vector<publish::PackedEntry> entries;  // in archive order
  Bytes archive;                              // with every entry in place
  Bytes reserved;                             // before the entries arrive
  std::vector<std::int64_t> entryOffsets;
  std::vector<std::int64_t> directoryOffsets;
  std::int64_t directoryEnd = 0;

  Fixture() {
    folder = fuzz_files::OwnFolder("orvix-body-fuzz");
    archivePath = folder + "/data.wz";

    const Bytes compressible(700, 0x33);
    entries = {publish::MakePackedEntry(std::string(60, 'c') + "/n.bin", compressible, true),
               publish::MakePackedEntry("data/a.bin", test_support::GameLikeBytes(2, 150), false),
               publish::MakePackedEntry("empty", {}, false),
               publish::MakePackedEntry("d", Bytes{0x42}, false)};
    archive = publish::BuildArchive(entries);
    std::int64_t offset = 0;
    for (const auto& entry : entries) {
      entryOffsets.push_back(offset);
      offset += static_cast<std::int64_t>(entry.bytes.size());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      directoryOffsets.push_back(offset);
      offset += static_cast<std::int64_t>(
          DirectoryRecordSize(entries[i].nameLength, static_cast<std::uint64_t>(entryOffsets[i])));
    }
    directoryEnd = offset;
    reserved = archive;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::uint8_t* at = reserved.data() + entryOffsets[i];
      std::fill(at, at + entries[i].bytes.size(), 0x5A);
      MakeReservationHeader(entries[i].nameLength, entries[i].bytes.size(), at);
    }
    std::fill(reserved.begin() + directoryOffsets.front(), reserved.begin() + directoryEnd, 0);

    // Chunk order differs from archive order; the chunk starts with bytes no job asks for.
    chunk.assign(1000, 0xEE);
    AddFile("a.dll", test_support::GameLikeBytes(1, 500));
    AddEntry(1);
    AddEntry(0);
    AddFile("b.txt", test_support::GameLikeBytes(3, 40));
    AddEntry(3);
    AddEntry(2);
  }

  void AddFile(const std::string& name, const Bytes& content) {
    Piece piece;
    piece.file = folder + "/" + name;
    piece.content = content;
    Add(publish::MakeFilePiece(content), std::move(piece));
  }
  void AddEntry(std::size_t index) {
    Piece piece;
    piece.entry = index;
    Add(entries[index].bytes, std::move(piece));
  }
  void Add(const Bytes& bytes, Piece piece) {
    piece.start = static_cast<std::int64_t>(chunk.size());
    chunk.insert(chunk.end(), bytes.begin(), bytes.end());
    piece.end = static_cast<std::int64_t>(chunk.size());
    pieces.push_back(std::move(piece));
  }

  // The published bytes of pieces [first, last).
  Bytes Body(std::size_t first, std::size_t last) const {
    return Bytes(chunk.begin() + pieces[first].start, chunk.begin() + pieces[last - 1].end);
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = [] {
    auto* made = new Fixture;
    std::atexit([] { delete &TheFixture(); });
    return made;
  }();
  return *fixture;
}

DiskWriter& Writer() {
  static DiskWriter* writer = new DiskWriter;  // its thread lives as long as the process
  return *writer;
}

struct Input {
  std::uint8_t flags = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<std::size_t> cuts;
  Bytes body;
};

Input Decode(const std::uint8_t* data, std::size_t size, std::size_t pieceCount) {
  Input input;
  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  input.flags = next();
  input.first = next() % pieceCount;
  input.last = input.first + 1 + next() % (pieceCount - input.first);
  const std::size_t cutCount = next() % (kMaxCuts + 1);
  std::vector<std::size_t> raw;
  for (std::size_t i = 0; i < cutCount; ++i) {
    const std::size_t low = next();
    raw.push_back(low | (static_cast<std::size_t>(next()) << 8));
  }
  if (at < size) input.body.assign(data + at, data + size);
  for (std::size_t cut : raw) input.cuts.push_back(cut % (input.body.size() + 1));
  input.cuts.push_back(0);
  input.cuts.push_back(input.body.size());
  std::sort(input.cuts.begin(), input.cuts.end());
  input.cuts.erase(std::unique(input.cuts.begin(), input.cuts.end()), input.cuts.end());
  return input;
}

Bytes Encode(std::uint8_t flags, std::size_t first, std::size_t count,
             const std::vector<std::uint16_t>& cuts, const Bytes& body) {
  Bytes input = {flags, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(count - 1),
                 static_cast<std::uint8_t>(cuts.size())};
  for (std::uint16_t cut : cuts) {
    input.push_back(static_cast<std::uint8_t>(cut));
    input.push_back(static_cast<std::uint8_t>(cut >> 8));
  }
  input.insert(input.end(), body.begin(), body.end());
  return input;
}

bool Same(const Bytes& a, std::size_t offset, const Bytes& b, std::size_t from, std::size_t n) {
  return std::memcmp(a.data() + offset, b.data() + from, n) == 0;
}

void RunOne(const Input& input) {
  Fixture& f = TheFixture();
  const bool zeroHashes = (input.flags & kZeroHashes) != 0;

  // The files and the archive as the queue leaves them before the transfer.
  for (const Piece& piece : f.pieces) {
    if (!piece.file.empty()) WriteAll(piece.file, Bytes(kStale, kStale + sizeof kStale - 1));
  }
  WriteAll(f.archivePath, f.reserved);
  ErrorInfo error;
  NtHandle archive = CreateFileForWriting(TestPath(f.archivePath), true, &error);
  if (!archive) Fail("archive open", error.code);

  std::vector<WriteJob> jobs;
  for (std::size_t i = input.last; i-- > input.first;) {  // the lowest range at the back
    const Piece& piece = f.pieces[i];
    WriteJob job;
    job.start = piece.start;
    job.end = piece.end;
    if (piece.file.empty()) {
      job.archiveFile = archive.get();
      job.writeOffset = f.entryOffsets[piece.entry];
      job.directoryOffset = f.directoryOffsets[piece.entry];
      job.headerHash = zeroHashes ? 0 : f.entries[piece.entry].headerHash;
    } else {
      job.file = CreateFileForWriting(TestPath(piece.file), false, &error);
      if (!job.file) Fail("file open", error.code);
      job.dataHash = zeroHashes ? 0 : HashOf(piece.content);
    }
    jobs.push_back(std::move(job));
  }

  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  ChunkCache cache;
  std::int64_t counter = 0;
  DiskWriter* writer = (input.flags & kWithWriter) != 0 ? &Writer() : nullptr;
  auto handler = std::make_unique<DownloadHandler>(nullptr, nullptr, &counter, dctx,
                                                   std::move(jobs), &cache, writer);
  handler->Start("https://cdn.orvix.test/chunk.bin");

  std::size_t fed = 0;
  bool refused = false;
  for (std::size_t i = 0; i + 1 < input.cuts.size(); ++i) {
    const std::size_t n = input.cuts[i + 1] - input.cuts[i];
    // libcurl hands over a writable buffer of its own.
    Bytes piece(input.body.begin() + static_cast<std::ptrdiff_t>(input.cuts[i]),
                input.body.begin() + static_cast<std::ptrdiff_t>(input.cuts[i + 1]));
    const std::size_t taken =
        DownloadHandler::onIncomingData(reinterpret_cast<char*>(piece.data()), 1, n, handler.get());
    if (taken != n && taken != 0) Fail("callback took part of its bytes", taken, n);
    if (taken == 0) {
      refused = true;
      break;
    }
    fed += n;
  }
  UpdateFailure failure;
  const bool finalized = handler->Finalize(failure);
  handler.reset();  // waits for the writes, closes the files
  archive = NtHandle();

  const Bytes expected = f.Body(input.first, input.last);
  if (finalized && (refused || fed != expected.size())) {
    Fail("finalized without every byte", static_cast<long long>(fed),
         static_cast<long long>(expected.size()));
  }
  if (!finalized && input.body == expected) Fail("the published bytes did not finalize");
  if (finalized != failure.IsEmpty()) Fail("failure record disagrees with Finalize");

  // The archive: same size; only the selected entries' spans and records changed, and with
  // hashes each header and record is either untouched or the published one.
  // Without a header hash nothing ties the downloaded header to the name length the archive was
  // laid out for: its directory record may be as long as the longest name makes it.
  const Bytes after = ReadAll(f.archivePath);
  std::size_t sizeLimit = f.reserved.size();
  std::vector<bool> writable(std::max(after.size(), f.reserved.size()), false);
  for (std::size_t i = input.first; i < input.last; ++i) {
    const Piece& piece = f.pieces[i];
    if (!piece.file.empty()) continue;
    const auto& entry = f.entries[piece.entry];
    const auto at = static_cast<std::size_t>(f.entryOffsets[piece.entry]);
    const auto record = static_cast<std::size_t>(f.directoryOffsets[piece.entry]);
    const std::size_t recordSize = static_cast<std::size_t>(DirectoryRecordSize(
        zeroHashes ? kMaxEntryNameLength : entry.nameLength, static_cast<std::uint64_t>(at)));
    sizeLimit = std::max(sizeLimit, record + recordSize);
    if (writable.size() < sizeLimit) writable.resize(sizeLimit, false);
    std::fill(writable.begin() + static_cast<std::ptrdiff_t>(at),
              writable.begin() + static_cast<std::ptrdiff_t>(at + entry.bytes.size()), true);
    std::fill(writable.begin() + static_cast<std::ptrdiff_t>(record),
              writable.begin() + static_cast<std::ptrdiff_t>(record + recordSize), true);
    if (zeroHashes) continue;
    const std::size_t headerSize = LocalHeaderSize(entry.nameLength);
    const bool headerPublished = Same(after, at, f.archive, at, headerSize);
    const bool recordPublished = Same(after, record, f.archive, record, recordSize);
    if (!headerPublished && !Same(after, at, f.reserved, at, headerSize)) {
      Fail("entry header is neither the reservation nor the published one",
           static_cast<long long>(piece.entry));
    }
    if (!recordPublished && !Same(after, record, f.reserved, record, recordSize)) {
      Fail("directory record is neither empty nor the published one",
           static_cast<long long>(piece.entry));
    }
    if (finalized && !(headerPublished && recordPublished)) {
      Fail("finalized with an entry's header or record missing",
           static_cast<long long>(piece.entry));
    }
  }
  if (after.size() != f.reserved.size() && (!zeroHashes || after.size() > sizeLimit)) {
    Fail("archive size changed", static_cast<long long>(after.size()),
         static_cast<long long>(f.reserved.size()));
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!writable[i] && (i >= f.reserved.size() || after[i] != f.reserved[i])) {
      Fail("archive byte outside the jobs' spans and records changed", static_cast<long long>(i));
    }
  }

  // The files: one not asked for keeps its content; one asked for is empty until its piece is
  // written, and with a hash it is then the published content.
  for (std::size_t i = 0; i < f.pieces.size(); ++i) {
    const Piece& piece = f.pieces[i];
    if (piece.file.empty()) continue;
    const Bytes content = ReadAll(piece.file);
    if (i < input.first || i >= input.last) {
      if (content != Bytes(kStale, kStale + sizeof kStale - 1)) Fail("file not asked for changed");
      continue;
    }
    if (!zeroHashes && !content.empty() && content != piece.content) {
      Fail("file written with content other than the published one");
    }
    if (finalized && !zeroHashes && content != piece.content) {
      Fail("finalized with a file not written");
    }
  }
}

void WriteSeeds(const std::string& folder) {
  Fixture& f = TheFixture();
  const std::size_t n = f.pieces.size();
  std::vector<std::pair<std::string, Bytes>> seeds;
  const auto add = [&](const std::string& name, std::uint8_t flags, std::size_t first,
                       std::size_t count, const std::vector<std::uint16_t>& cuts,
                       const Bytes& body) {
    seeds.emplace_back(name, Encode(flags, first, count, cuts, body));
  };
  const Bytes all = f.Body(0, n);
  for (std::uint8_t flags = 0; flags < 4; ++flags) {
    const std::string suffix = "-" + std::to_string(flags);
    add("all" + suffix, flags, 0, n, {}, all);
    add("all-cut" + suffix, flags, 0, n, {3, 17, 600, 601, 1100, 1500}, all);
    add("file" + suffix, flags, 0, 1, {2, 5, 90}, f.Body(0, 1));
    add("entries" + suffix, flags, 1, 2, {10, 30, 31, 45}, f.Body(1, 3));
    add("tail" + suffix, flags, 3, 3, {1, 40, 44, 70}, f.Body(3, 6));
  }
  Bytes shortBody = all;
  shortBody.resize(shortBody.size() - 7);
  add("short", 0, 0, n, {100}, shortBody);
  Bytes longBody = all;
  longBody.insert(longBody.end(), {1, 2, 3});
  add("long", 1, 0, n, {}, longBody);
  Bytes badHeader = f.Body(1, 2);
  badHeader[27] = 0x7F;  // the name length's high byte
  add("bad-name-length", 2, 1, 1, {26, 29}, badHeader);
  Bytes badFrame = f.Body(0, 1);
  badFrame[9] ^= 0x55;
  add("bad-frame", 0, 0, 1, {}, badFrame);

  for (const auto& [name, bytes] : seeds) WriteAll(folder + "/" + name, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ORVIX_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    std::exit(0);
  }
  // The handler logs every refusal; ORVIX_FUZZ_LOG=1 keeps the lines.
  if (std::getenv("ORVIX_FUZZ_LOG") == nullptr &&
      std::freopen("/dev/null", "w", stdout) == nullptr) {
    Fail("freopen");
  }
  g_logFile = stdout;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunOne(Decode(data, size, TheFixture().pieces.size()));
  return 0;
}
