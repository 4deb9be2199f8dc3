// Manifest bytes on the update road, against a small installed tree: decompression and parsing,
// the name check, the reconciliation of the top-level files, their queue, the rewrite of the
// archives and the merge of the queued ranges into transfers (added to a multi handle that is
// never run: nothing goes on the network). Checked afterwards: nothing outside bin/ and vantorix/
// changed and the runner is untouched; after the reconciliation every local file left is named by
// the manifest; after the queue every file is up to date or empty and queued; a rewritten archive
// has the manifest's size and its entries in manifest order, each present or reserved for a queued
// range; the transfers hold exactly the queued ranges, each a run of ranges that touch.
//
// Input: flags (bit 0: the rest is the Manifest message, compressed here into a frame that
// declares its size; otherwise the rest is the frame), then the bytes.
// With ORVIX_FUZZ_WRITE_SEEDS=<folder> it writes its seed inputs there.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "patcher/chunk_cache.h"
#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/manifest_file.h"
#include "patcher/reconcile.h"
#include "patcher/reorganize.h"
#include "patcher/wz_archive.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "tests/support/game_tree.h"
#include "tests/support/fuzz_files.h"
#include "tests/support/nt_test_path.h"
#include "tools/publish.h"
#include "update.pb.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fuzz_files::Filler;
using test_support::TestPath;

constexpr std::uint8_t kCompressHere = 1;
// Larger manifests are parsed but not taken further: each queued range costs an easy handle.
constexpr int kMaxPieces = 256;
// Archives read back whole for the checks; a larger one (sparse) is checked by its size only.
constexpr std::uint64_t kMaxArchiveRead = std::uint64_t{4} << 20;
constexpr char kChunkUrl[] = "https://cdn.orvix.test/chunks/1";
constexpr char kSecondChunkUrl[] = "https://cdn.orvix.test/chunks/2";

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "manifest_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

Bytes ReadAll(const fs::path& path) {
  Bytes bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  close(fd);
  return bytes;
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    Fail("cannot write", path.string());
  }
  close(fd);
}

std::uint64_t HashOf(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// The installed tree, made again before every input, and the temp folder of the process.
struct Fixture {
  fs::path folder;
  fs::path root;
  // Relative path -> content. Files outside bin/ and vantorix/ and the runner must survive.
  std::map<std::string, Bytes> tree;
  std::map<std::string, Bytes> keep;  // relative to `folder`
  // Stored entries, so that the seeds do not depend on the compressor's version.
  std::vector<publish::PackedEntry> installedEntries;
  std::vector<publish::PackedEntry> newEntries;

  Fixture() {
    folder = fuzz_files::OwnFolder("orvix-manifest-fuzz");
    root = folder / "game";

    installedEntries = {
        publish::MakePackedEntry("maps/a.bin", Filler(1, 300), false),
        publish::MakePackedEntry("maps/b.bin", Filler(2, 200), false),
        publish::MakePackedEntry(std::string(90, 's') + "/c.ogg", Filler(3, 150), false),
        publish::MakePackedEntry("e", {}, false)};
    newEntries = {publish::MakePackedEntry("maps/a.bin", Filler(4, 310), false),
                  publish::MakePackedEntry("maps/n.bin", Filler(5, 64), false)};

    tree = {{"bin/orvix.exe", Text("the running launcher")},
            {"bin/game.dll", test_support::GameLikeBytes(1, 400)},
            {"bin/Old.txt", Text("left from an older version")},
            {"bin/sub/readme.txt", Text("read me")},
            {"vantorix/cfg.bin", Filler(6, 64)},
            {"vantorix/data.wz", publish::BuildArchive(installedEntries)},
            {"config.ini", Text("[settings]")}};
    keep = {{"outside.txt", Text("not the game's")},
            {"game/config.ini", Text("[settings]")},
            {"game/bin/orvix.exe", Text("the running launcher")}};
  }

  void Reset() const {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    for (const char* sub : {"bin/sub", "vantorix"}) fs::create_directories(root / sub);
    for (const auto& [name, content] : tree) WriteAll(root / name, content);
    WriteAll(folder / "outside.txt", keep.at("outside.txt"));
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

CURLM* Multi() {
  static CURLM* const multi = curl_multi_init();  // never run
  return multi;
}

ZSTD_DCtx* Dctx() {
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  return dctx;
}

Bytes Compress(const std::uint8_t* data, std::size_t size) {
  Bytes frame(ZSTD_compressBound(size));
  const std::size_t made = ZSTD_compress(frame.data(), frame.size(), data, size, 1);
  if (ZSTD_isError(made)) Fail("ZSTD_compress");
  frame.resize(made);
  return frame;
}

// A manifest name as a file name here: each byte is one character (paths are joined by widening
// bytes to UTF-16 units), which the platform spells in UTF-8.
std::string FileNameOf(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | byte >> 6));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// The file a manifest name reaches below the root: each component as it is, or else the first
// entry of its folder that matches it in ASCII letter case, as the platform looks names up.
fs::path Resolve(const fs::path& root, const std::string& manifestName) {
  const std::string name = FileNameOf(manifestName);
  fs::path at = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string component =
        name.substr(start, slash == std::string::npos ? slash : slash - start);
    fs::path next = at / component;
    std::error_code error;
    if (!fs::exists(next, error)) {
      for (const auto& entry : fs::directory_iterator(at, error)) {
        if (Lower(entry.path().filename().string()) == Lower(component)) {
          next = entry.path();
          break;
        }
      }
    }
    at = next;
    if (slash == std::string::npos) return at;
    start = slash + 1;
  }
}

bool IsBelow(const std::string& relative, const char* folder) {
  const std::size_t n = std::strlen(folder);
  return relative.size() > n && relative.compare(0, n, folder) == 0 && relative[n] == '/';
}

// Every regular file below the temp folder, by its path relative to it.
std::map<std::string, fs::path> FilesNow(const Fixture& f) {
  std::map<std::string, fs::path> files;
  const std::size_t prefix = f.folder.string().size() + 1;
  for (auto it = fs::recursive_directory_iterator(f.folder);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files[it->path().string().substr(prefix)] = it->path();
  }
  return files;
}

// Nothing outside game/bin and game/vantorix changed, and the runner neither.
void CheckOutsideUntouched(const Fixture& f) {
  for (const auto& [name, content] : f.keep) {
    if (ReadAll(f.folder / name) != content) Fail("changed:", name);
  }
  for (const auto& [name, path] : FilesNow(f)) {
    if (f.keep.count(name) != 0) continue;
    if (!IsBelow(name, "game/bin") && !IsBelow(name, "game/vantorix")) Fail("new file:", name);
  }
}

// What the road did, for the checks.
struct Road {
  bool namesChecked = false;
  bool reconciled = false;
  bool queued = false;    // the top-level files
  bool prepared = false;  // the archives
  bool merged = false;
  bool refusedByCaller = false;
  TopLevelFileMap map;
  std::set<std::string> queuedFiles;
  std::int64_t queuedBytes = 0;
  std::size_t queuedJobs = 0;
};

const File* FirstFileWithHash(const Manifest& manifest, std::uint64_t dataHash) {
  for (const File& file : manifest.file()) {
    if (file.data_hash() == dataHash) return &file;
  }
  return nullptr;
}

// Every local file left below bin/ and vantorix/ is named by the manifest, exactly as its key
// spells it; one struck from the map is up to date, and none left in it has a hash.
void CheckReconciled(const Fixture& f, const Manifest& manifest, const Road& road) {
  // Each destination has one role: an archive is rewritten once and is no top-level file.
  std::set<std::string> archives;
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    if (!archives.insert(Lower(archive.filename())).second) Fail("archive named twice");
  }
  for (const File& file : manifest.file()) {
    if (archives.count(Lower(file.filename())) != 0) Fail("file and archive of one name");
  }

  // The local tree's names are ASCII: its keys are its file names in lower case.
  std::set<std::string> names;
  for (const File& file : manifest.file()) names.insert(FileNameOf(file.filename()));
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    names.insert(FileNameOf(archive.filename()));
  }
  for (const auto& [name, path] : FilesNow(f)) {
    if (!IsBelow(name, "game/bin") && !IsBelow(name, "game/vantorix")) continue;
    const std::string relative = name.substr(5);
    if (relative == "bin/orvix.exe") continue;
    const std::string key = Lower(relative);
    if (names.count(key) == 0) Fail("file left that the manifest does not name:", relative);
    if (key.size() > RelativePathKey::kCapacity) Fail("file kept that no key can name:", relative);
    RelativePathKey k{};
    k.length = static_cast<std::uint32_t>(key.size());
    std::memcpy(k.text, key.data(), key.size());
    const auto found = road.map.find(k);
    if (found != road.map.end()) {
      if (found->second != 0) Fail("outdated file kept:", relative);
      continue;  // an archive, or a file without a hash
    }
    const Bytes content = ReadAll(path);
    bool matches = false;
    for (const File& file : manifest.file()) {
      if (file.filename() == key &&
          (file.data_hash() == 0 || file.data_hash() == HashOf(content))) {
        matches = true;
      }
    }
    bool archive = false;
    for (const VkzArchive& a : manifest.vkz_archive()) archive = archive || a.filename() == key;
    if (!matches && !archive) Fail("file kept with other content than the manifest's:", relative);
  }
}

// After the queue: each file of the manifest is queued and empty, or up to date with the first
// File of its name (the one the map keeps).
void CheckQueuedFiles(const Fixture& f, const Manifest& manifest, const Road& road) {
  std::set<std::string> seen;
  for (const File& file : manifest.file()) {
    const std::string& name = file.filename();
    if (!seen.insert(name).second) continue;
    const fs::path path = Resolve(f.root, name);
    if (road.queuedFiles.count(name) != 0) {
      std::error_code error;
      const auto size = fs::file_size(path, error);
      if (error || size != 0) Fail("queued file not empty:", name);
      continue;
    }
    if (file.data_hash() == 0) continue;
    if (HashOf(ReadAll(path)) != file.data_hash())
      Fail("file neither queued nor up to date:", name);
  }
}

// A queued archive entry: where it goes and what it spans.
struct EntryJob {
  std::int64_t writeOffset;
  std::int64_t directoryOffset;
  std::int64_t span;
  std::uint64_t headerHash;
};

// The rewritten archive: the manifest's size, every entry in order at its offset, either with the
// manifest's header or reserved for exactly one queued job of its span, and the footer.
void CheckArchive(const Fixture& f, const VkzArchive& archive, std::vector<EntryJob> jobs) {
  const fs::path path = Resolve(f.root, archive.filename());
  std::error_code error;
  const std::uint64_t size = fs::file_size(path, error);
  if (error || size != static_cast<std::uint64_t>(archive.size())) {
    Fail("archive size is not the manifest's:", archive.filename());
  }
  if (size > kMaxArchiveRead) return;
  const Bytes bytes = ReadAll(path);
  std::sort(jobs.begin(), jobs.end(),
            [](const EntryJob& a, const EntryJob& b) { return a.writeOffset < b.writeOffset; });
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (const VkzArchiveEntry& entry : archive.entry()) {
    directory += static_cast<std::uint32_t>(entry.data_size_inside_patch_chunk());
  }
  std::size_t job = 0;
  for (const VkzArchiveEntry& entry : archive.entry()) {
    const auto nameLength = static_cast<std::uint32_t>(entry.filename_length());
    const auto span = static_cast<std::uint32_t>(entry.data_size_inside_patch_chunk());
    const std::uint32_t headerSize = LocalHeaderSize(nameLength);
    const std::uint8_t* header = bytes.data() + offset;
    const std::uint64_t recordSize = DirectoryRecordSize(nameLength, offset);
    if (job < jobs.size() && jobs[job].writeOffset == static_cast<std::int64_t>(offset)) {
      const EntryJob& queued = jobs[job++];
      if (queued.span != span || queued.headerHash != entry.header_hash() ||
          queued.directoryOffset != static_cast<std::int64_t>(directory)) {
        Fail("queued entry differs from the manifest's:", archive.filename());
      }
      Bytes reservation(headerSize);
      MakeReservationHeader(nameLength, span, reservation.data());
      if (std::memcmp(header, reservation.data(), headerSize) != 0) {
        Fail("queued entry without its reservation:", archive.filename());
      }
    } else {
      if (ankerl::unordered_dense::detail::wyhash::hash(header, headerSize) !=
          entry.header_hash()) {
        Fail("entry neither present nor queued:",
             archive.filename() + " @" + std::to_string(offset));
      }
      // The record repeats the header's name and points at it.
      std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
      const std::size_t made = MakeDirectoryRecord(ReadDirectoryRecordFields(header),
                                                   header + kLocalHeaderFixedSize, offset, record);
      if (made != recordSize || std::memcmp(bytes.data() + directory, record, made) != 0) {
        Fail("directory record of a present entry is wrong:", archive.filename());
      }
    }
    offset += span;
    directory += recordSize;
  }
  if (job != jobs.size()) Fail("queued entry at no entry's offset:", archive.filename());
  if (directory + kZip64FooterSize != size) Fail("footer not at the end:", archive.filename());
}

void RunOne(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  // Made again only after an input that got as far as the disk.
  static bool touched = true;
  if (touched) f.Reset();
  touched = false;
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const std::uint8_t* body = size > 0 ? data + 1 : data;
  const std::size_t bodySize = size > 0 ? size - 1 : 0;
  Bytes compressed;
  if ((flags & kCompressHere) != 0) compressed = Compress(body, bodySize);
  const std::uint8_t* frame = (flags & kCompressHere) != 0 ? compressed.data() : body;
  const std::size_t frameSize = (flags & kCompressHere) != 0 ? compressed.size() : bodySize;

  UpdateFailure failure;
  Manifest manifest;
  const bool parsed = DecompressAndParseManifest(&failure, manifest, frame, frameSize);
  if (parsed != failure.IsEmpty()) Fail("parse result and failure record disagree");
  if ((flags & kCompressHere) != 0 && !parsed) {
    Manifest direct;
    if (direct.ParseFromArray(body, static_cast<int>(bodySize))) Fail("a valid message refused");
  }
  if (!parsed) return;
  int pieces = manifest.file_size();
  for (const VkzArchive& archive : manifest.vkz_archive()) pieces += archive.entry_size();
  if (pieces > kMaxPieces) return;

  const TestPath root(f.root.string());
  const TestPath runner((f.root / "bin/orvix.exe").string());
  Road road;
  ChunkCache cache;
  std::int64_t counter = 0;
  DownloadQueue queue;
  queue.bytesCounter = &counter;
  std::vector<NtHandle> openArchives;

  [&] {
    if (!CheckManifestFileNames(manifest, failure)) return;
    road.namesChecked = true;
    touched = true;
    for (const File& file : manifest.file()) {
      if (!AddTopLevelFile(road.map, file.filename(), file.data_hash())) {
        road.refusedByCaller = true;  // the window records this refusal itself
        return;
      }
    }
    for (const VkzArchive& archive : manifest.vkz_archive()) {
      AddArchiveFile(road.map, archive.filename());
    }
    if (!RemoveUnreferencedTopLevelFiles(failure, root, runner, road.map)) return;
    road.reconciled = true;
    CheckReconciled(f, manifest, road);

    for (const auto& [key, dataHash] : road.map) {
      if (dataHash == 0) continue;
      const std::string name(key.View());
      const File* source = FirstFileWithHash(manifest, dataHash);
      if (source == nullptr) Fail("a hash of the map is no file's");
      const std::string* url = PatchChunkUrl(manifest, source->patch_chunk_index());
      if (url == nullptr) {
        road.refusedByCaller = true;
        return;
      }
      if (!queue.AddTopLevelFile(failure, root, cache, Dctx(), dataHash, *url,
                                 source->data_offset_inside_patch_chunk(),
                                 static_cast<std::uint32_t>(source->data_size_inside_patch_chunk()),
                                 name)) {
        return;
      }
      road.queuedFiles.insert(name);
    }
    road.queued = true;
    CheckQueuedFiles(f, manifest, road);

    if (!PrepareArchivesForPatching(failure, queue, manifest, root, cache, openArchives,
                                    // The walk reports offsets of the old file against the
                                    // new size: an old file longer than that goes past 100.
                                    [](int percent) {
                                      if (percent < 0) Fail("negative progress");
                                    })) {
      return;
    }
    road.prepared = true;

    // The queue before the merge: every range in [0, INT64_MAX], one WriteJob per DownloadJob.
    std::map<HANDLE, std::vector<EntryJob>> entryJobs;
    for (const auto& [url, jobs] : queue.jobsByUrl) {
      for (const DownloadJob& job : jobs) {
        if (job.size() != 1) Fail("a queued DownloadJob with other than one WriteJob");
        const WriteJob& write = job.front();
        if (write.start < 0 || write.end < write.start) Fail("queued range out of order");
        road.queuedBytes += write.end - write.start;
        ++road.queuedJobs;
        if (write.IsArchiveEntry()) {
          entryJobs[write.archiveFile].push_back({write.writeOffset, write.directoryOffset,
                                                  write.end - write.start, write.headerHash});
        }
      }
    }
    for (std::size_t i = 0; i < openArchives.size(); ++i) {
      const auto found = entryJobs.find(openArchives[i].get());
      CheckArchive(f, manifest.vkz_archive(static_cast<int>(i)),
                   found != entryJobs.end() ? found->second : std::vector<EntryJob>{});
    }

    if (!queue.MergeAndStartDownloadJobs(failure, Multi(), Dctx(), cache, 0)) return;
    road.merged = true;
    if (queue.totalBytes != road.queuedBytes) Fail("merged transfers ask for other bytes");
    if (!queue.jobsByUrl.empty()) Fail("jobs left after the merge");
    std::size_t jobs = 0;
    for (const DownloadHandler* handler : queue.handlers) {
      const std::vector<WriteJob>& writes = handler->_writeJobs;
      if (writes.empty()) Fail("a transfer without WriteJobs");
      for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        if (writes[i + 1].end != writes[i].start) Fail("a transfer's ranges do not touch");
      }
      if (handler->_bytesRequested != writes.front().end - writes.back().start) {
        Fail("a transfer asks for other than its ranges");
      }
      jobs += writes.size();
    }
    if (jobs != road.queuedJobs) Fail("merged transfers hold other WriteJobs than queued");
  }();

  static std::size_t reached[6];
  static const bool report = [] {
    if (std::getenv("ORVIX_FUZZ_LOG") == nullptr) return false;
    std::atexit([] {
      std::fprintf(stderr,
                   "parsed %zu, names %zu, reconciled %zu, queued %zu, prepared %zu, merged %zu\n",
                   reached[0], reached[1], reached[2], reached[3], reached[4], reached[5]);
    });
    return true;
  }();
  if (report) {
    const bool steps[] = {true,        road.namesChecked, road.reconciled,
                          road.queued, road.prepared,     road.merged};
    for (int i = 0; i < 6; ++i) reached[i] += steps[i] ? 1 : 0;
  }
  if (!road.merged && !road.refusedByCaller && failure.IsEmpty()) {
    Fail("a step refused without a failure record");
  }
  if (road.merged && !failure.IsEmpty()) Fail("failure recorded on a road that went through");
  queue.Clear();
  openArchives.clear();
  if (touched) CheckOutsideUntouched(f);
}

// Seeds: manifests of the installed tree as it is, of an update to it, with shared content,
// touching ranges, a second chunk, a new archive, refused names and entries; as messages and as
// frames.
void WriteSeeds(const std::string& out) {
  Fixture& f = TheFixture();
  std::vector<std::pair<std::string, Bytes>> seeds;
  const auto add = [&](const std::string& name, const Manifest& manifest, bool asFrame) {
    const std::string message = manifest.SerializeAsString();
    Bytes input;
    if (asFrame) {
      input.push_back(0);
      const Bytes frame =
          Compress(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
      input.insert(input.end(), frame.begin(), frame.end());
    } else {
      input.push_back(kCompressHere);
      input.insert(input.end(), message.begin(), message.end());
    }
    seeds.emplace_back(name, std::move(input));
  };
  std::int64_t chunkEnd = 0;
  const auto file = [&](Manifest& manifest, const std::string& name, const Bytes& content,
                        int chunk = 0) {
    File* out = manifest.add_file();
    out->set_filename(name);
    out->set_data_hash(HashOf(content));
    out->set_patch_chunk_index(chunk);
    const auto size = static_cast<std::int32_t>(publish::MakeFilePiece(content).size());
    out->set_data_offset_inside_patch_chunk(chunkEnd);
    out->set_data_size_inside_patch_chunk(size);
    chunkEnd += size;
  };
  const auto archive = [&](Manifest& manifest, const std::string& name,
                           const std::vector<publish::PackedEntry>& entries, int chunk = 0) {
    std::vector<std::int64_t> offsets;
    for (const auto& entry : entries) {
      offsets.push_back(chunkEnd);
      chunkEnd += static_cast<std::int64_t>(entry.bytes.size());
    }
    publish::AddArchiveToManifest(manifest, name, entries, chunk, offsets);
  };
  const auto base = [&] {
    chunkEnd = 0;
    Manifest manifest;
    manifest.add_patch_chunk()->set_url(kChunkUrl);
    return manifest;
  };
  const auto& in = f.installedEntries;
  const auto& fresh = f.newEntries;

  Manifest current = base();
  file(current, "bin/game.dll", f.tree.at("bin/game.dll"));
  file(current, "bin/sub/readme.txt", f.tree.at("bin/sub/readme.txt"));
  file(current, "vantorix/cfg.bin", f.tree.at("vantorix/cfg.bin"));
  archive(current, "vantorix/data.wz", in);
  add("current", current, false);
  add("current-frame", current, true);

  Manifest update = base();
  file(update, "bin/game.dll", test_support::GameLikeBytes(2, 420));
  file(update, "bin/new.dll", test_support::GameLikeBytes(3, 90));
  file(update, "vantorix/cfg.bin", f.tree.at("vantorix/cfg.bin"));
  archive(update, "vantorix/data.wz", {in[2], fresh[1], in[0], fresh[0], in[3]});
  add("update", update, false);
  add("update-frame", update, true);

  Manifest shared = base();
  file(shared, "bin/a.dat", Filler(9, 40));
  file(shared, "bin/b.dat", Filler(9, 40));
  file(shared, "bin/sub/readme.txt", f.tree.at("bin/sub/readme.txt"));
  archive(shared, "vantorix/new.wz", {fresh[1], in[1]});
  archive(shared, "vantorix/data.wz", {in[1], in[0]});
  add("shared-content", shared, false);

  Manifest chunks = base();
  chunks.add_patch_chunk()->set_url(kSecondChunkUrl);
  file(chunks, "bin/game.dll", test_support::GameLikeBytes(4, 100), 1);
  file(chunks, "Bin/Other.dll", test_support::GameLikeBytes(5, 100), 0);
  archive(chunks, "vantorix/data.wz", {fresh[0], fresh[1]}, 1);
  add("two-chunks", chunks, false);

  Manifest empty = base();
  add("empty", empty, false);

  Manifest badName = base();
  file(badName, "bin/../outside.txt", Text("x"));
  add("bad-name", badName, false);

  Manifest badEntry = base();
  archive(badEntry, "vantorix/data.wz", {in[0]});
  badEntry.mutable_vkz_archive(0)->mutable_entry(0)->set_patch_chunk_index(3);
  add("bad-entry", badEntry, false);

  Manifest badSize = base();
  archive(badSize, "vantorix/data.wz", {in[0], in[1]});
  badSize.mutable_vkz_archive(0)->set_size(badSize.vkz_archive(0).size() + 1);
  add("bad-size", badSize, false);

  for (const auto& [name, bytes] : seeds) WriteAll(fs::path(out) / name, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ORVIX_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    std::exit(0);
  }
  // The road logs every refusal, and protobuf every string that is not UTF-8; ORVIX_FUZZ_LOG=1
  // keeps the lines.
  if (std::getenv("ORVIX_FUZZ_LOG") == nullptr) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("freopen");
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  }
  g_logFile = stdout;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunOne(data, size);
  return 0;
}
