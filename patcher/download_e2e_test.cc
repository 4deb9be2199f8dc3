// Patches over HTTPS from local servers, end to end: a published tree is installed from nothing
// and from an old installation, ranges are merged as the server sees them, and no more than four
// connections are open at once.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "patcher/installation_hash.h"
#include "shell/content_hash.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/game_tree.h"
#include "tests/support/patch_run.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publish::MakePackedEntry;
using publish::PackedEntry;
using test_support::Bytes;
using test_support::GameLikeBytes;
using test_support::PatchRunResult;
using test_support::RunPatch;
using test_support::TestPath;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The bytes depend on seed and size alone, so a test can build the same content again. Adding 1
// after the multiplication keeps seed 0 from giving the generator a zero state, from which a
// xorshift would yield nothing but zeros.
Bytes Noise(std::uint64_t seed, std::size_t size) {
  Bytes bytes(size);
  test_support::XorShift random{seed * 0x2545F4914F6CDD1DULL + 1};
  random.Fill(bytes);
  return bytes;
}

// A game as the publisher sees it: plain files by path and packed archives by path.
struct Game {
  // Keys are paths relative to the root, with forward slashes; WriteTo joins them to whatever root
  // it gets, so one Game can be written as the source tree and, after edits, as an old
  // installation.
  std::map<std::string, Bytes> files;
  // The vector's order is the order of entries in the archive, and the old-install test relies on
  // it when it picks entries of pack0 by index.
  std::map<std::string, std::vector<PackedEntry>> archives;

  // Adds and overwrites but does not delete: files already under the root stay, so a caller that
  // reuses a root must clear it first. A failed write returns from this helper alone; the test
  // records the failure and runs on.
  void WriteTo(const std::string& root) const {
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(test_support::WriteWholeFile(fs::path(root) / name, content)) << name;
    }
    for (const auto& [name, entries] : archives) {
      ASSERT_TRUE(
          test_support::WriteWholeFile(fs::path(root) / name, publish::BuildArchive(entries)))
          << name;
    }
  }
};

// Files of several sizes (empty ones, one in a deep folder, two sharing their content) and two
// archives of stored and compressed entries, among them an empty one and one with the longest
// name an entry may have.
Game MakeGame() {
  Game game;
  // 307207 bytes. The same buffer serves two paths, so an install can lack one of them while the
  // other still holds the content.
  const Bytes dll = GameLikeBytes(1, 300 * 1024 + 7);
  game.files["bin/game.dll"] = dll;
  game.files["bin/empty.dat"] = {};
  game.files["bin/small.txt"] = Text("ten bytes!");
  game.files["vantorix/copy.dll"] = dll;
  game.files["vantorix/big.bin"] = GameLikeBytes(2, 3 << 20);
  game.files["vantorix/data/sub/deep/noise.bin"] = Noise(3, 70000);
  game.files["vantorix/data/empty"] = {};

  std::vector<PackedEntry>& pack0 = game.archives["vantorix/pack0.wz"];
  pack0.push_back(MakePackedEntry("empty-stored", Bytes{}, false));
  pack0.push_back(MakePackedEntry("textures/stone.dds", GameLikeBytes(10, 50000), true));
  pack0.push_back(MakePackedEntry("sounds/wind.ogg", Noise(11, 120000), false));
  pack0.push_back(MakePackedEntry("one", GameLikeBytes(12, 1), true));
  // This entry has index 4, which the old-install test replaces by number. Inserting anything
  // before it means adjusting the indexes used there.
  pack0.push_back(MakePackedEntry(std::string(124, 'n'), GameLikeBytes(13, 3000), false));
  // Sizes run from 500 to 44500 bytes, and odd numbers are compressed while even ones are stored.
  // With five entries ahead of them, l0 has index 5 and l4 index 9.
  for (int i = 0; i < 12; ++i) {
    pack0.push_back(MakePackedEntry("levels/l" + std::to_string(i),
                                    GameLikeBytes(20 + i, 500 + i * 4000), i % 2 == 1));
  }
  std::vector<PackedEntry>& pack1 = game.archives["vantorix/data/pack1.wz"];
  // The size formula makes m0 empty. m0, m3 and m6 are stored and the other five are compressed.
  for (int i = 0; i < 8; ++i) {
    pack1.push_back(MakePackedEntry("models/m" + std::to_string(i), GameLikeBytes(40 + i, 9000 * i),
                                    i % 3 != 0));
  }
  return game;
}

// Adds up sizes as packed in the chunks, not as installed, and counts a piece once per manifest
// record. It therefore equals the download total of an installation that has nothing yet.
std::int64_t SizeOfAllPieces(const Manifest& manifest) {
  std::int64_t size = 0;
  for (const File& file : manifest.file()) size += file.data_size_inside_patch_chunk();
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    for (const VkzArchiveEntry& entry : archive.entry()) {
      size += entry.data_size_inside_patch_chunk();
    }
  }
  return size;
}

// The steps depend on each other: the source tree must be written before Publish reads it, and
// nginx must be running before Publish because its base URL goes into the publish options. Chunks
// may appear in the published folder after nginx has started.
class PatchOverHttpsTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The source folder is left out of the
  // list; the tests that need it fill it through Game::WriteTo.
  void SetUp() override {
    ASSERT_TRUE(certificates_.ok());
    ASSERT_FALSE(dir_.path().empty());
    for (const std::string& folder : {Published(), Work(), Install()}) {
      fs::create_directories(folder);
    }
  }

  std::string Source() const { return dir_.path() + "/game"; }
  std::string Published() const { return dir_.path() + "/published"; }
  std::string Work() const { return dir_.path() + "/nginx"; }
  std::string Install() const { return dir_.path() + "/install"; }

  void StartNginx(const services::NginxOptions& options = {}) {
    std::string error;
    ASSERT_TRUE(nginx_.Start(Published(), certificates_.get(), Work(), options, &error)) << error;
  }

  // Call after StartNginx. The function returns a value, which rules out ASSERT macros, so a
  // failed publish is recorded with EXPECT and the caller still gets the publication in whatever
  // state it was left.
  publish::Publication Publish(std::uint64_t chunkSize) {
    publish::PublishOptions options;
    options.gameRoot = Source();
    options.outputDir = Published();
    options.baseUrl = nginx_.BaseUrl();
    options.chunkSize = chunkSize;
    publish::Publication publication;
    std::string error;
    EXPECT_TRUE(publish::Publish(options, &publication, &error)) << error;
    return publication;
  }

  // The old-install test has a bin/orvix.exe in the root and the empty-install test has none, yet
  // both expect the published hash, so the result must not depend on that file.
  std::uint64_t InstalledHash(const std::string& root) const {
    const TestPath installRoot(root);
    const TestPath runner(root + "/bin/orvix.exe");
    // gtest allows one stdout capture at a time, and GetCapturedStdout is what ends it. An early
    // return between the two calls would break the next capture.
    testing::internal::CaptureStdout();  // the hash prints a line per file
    const std::uint64_t hash = CalculateInstallationHash(installRoot, runner);
    testing::internal::GetCapturedStdout();
    return hash;
  }

  // Same files, same bytes and the published installation hash; Python's zipfile reads every
  // archive.
  void ExpectInstalledAsPublished(const std::string& root, const publish::Publication& publication,
                                  const Game& game) {
    // Comparing with an empty vector, rather than testing for emptiness, makes gtest print the
    // differing paths on failure.
    EXPECT_EQ(test_support::TreeDifferences(Source(), root), std::vector<std::string>{});
    EXPECT_EQ(InstalledHash(root), publication.installationHash);
    for (const auto& [name, entries] : game.archives) {
      std::string output;
      EXPECT_EQ(test_support::ZipCheck(ORVIX_SOURCE_DIR, root + "/" + name, &output), 0)
          << name << ": " << output;
    }
  }

  // Members are destroyed in reverse order, so nginx_ goes before dir_, which holds its served and
  // working folders, and before the certificates it was started with.
  test_support::TrustedTestCertificates certificates_;
  test_support::TempDir dir_{"orvix-e2e"};
  services::NginxFileServer nginx_;
};

TEST_F(PatchOverHttpsTest, EmptyInstallBecomesThePublishedTree) {
  const Game game = MakeGame();
  game.WriteTo(Source());
  // Present in the source before publishing, so that its absence from the installation below shows
  // that the publisher leaves it out.
  test_support::WriteWholeFile(fs::path(Source()) / "bin/orvix.exe", Text("not published"));
  StartNginx();
  const publish::Publication publication = Publish(512 << 10);
  // Guards the test's own premise: the tree has to spread over several chunks, or the run would
  // say little about downloading from more than one.
  ASSERT_GT(publication.manifest.patch_chunk_size(), 2);

  const PatchRunResult run = RunPatch(publication.manifest, Install());
  ASSERT_TRUE(run.completed()) << Describe(run);
  ExpectInstalledAsPublished(Install(), publication, game);
  EXPECT_FALSE(fs::exists(Install() + "/bin/orvix.exe"));

  // Every piece was asked for once and arrived once, in ranges nginx answered with 206.
  EXPECT_EQ(run.totalBytes, SizeOfAllPieces(publication.manifest));
  // A piece delivered twice, for example after a resend, would push the counter above the total.
  EXPECT_EQ(run.bytesCounted, run.totalBytes);
  // The client may be done before the server's records are complete, so wait for as many as there
  // were transfers before reading them.
  ASSERT_TRUE(nginx_.WaitForRequests(run.transfersStarted, 5s));
  const std::vector<services::HttpRequestRecord> requests = nginx_.Requests();
  EXPECT_EQ(requests.size(), run.transfersStarted);
  for (const services::HttpRequestRecord& request : requests) {
    EXPECT_EQ(request.status, 206) << request.path << " " << request.range;
  }
}

TEST_F(PatchOverHttpsTest, OldInstallFetchesOnlyWhatDiffersAndEndsAsThePublishedTree) {
  const Game game = MakeGame();
  game.WriteTo(Source());
  StartNginx();
  const publish::Publication publication = Publish(512 << 10);

  Game old = game;
  old.files["bin/game.dll"] = GameLikeBytes(99, 300 * 1024 + 7);  // changed, same size
  old.files.erase("vantorix/data/sub/deep/noise.bin");            // deleted
  old.files["vantorix/big.bin"].resize(1 << 20);                  // cut short
  old.files["bin/empty.dat"] = Text("no longer empty");
  old.files["bin/stale.dll"] = Text("not in the manifest");
  old.files["vantorix/data/sub/extra.txt"] = Text("a local file");
  // pack0: two entries missing, one changed under its name, one the manifest does not know, the
  // rest in another order; pack1 as published.
  std::vector<PackedEntry>& pack0 = old.archives["vantorix/pack0.wz"];
  // Replaced in place before any erase, while index 4 still names this entry.
  pack0[4] = MakePackedEntry(std::string(124, 'n'), GameLikeBytes(77, 3000), false);
  // The higher index goes first: 9 is levels/l4 and 2 is sounds/wind.ogg. Erasing 2 first would
  // move l4 to 8, and the second erase would hit another entry.
  pack0.erase(pack0.begin() + 9);
  pack0.erase(pack0.begin() + 2);
  pack0.push_back(MakePackedEntry("removed/entry", GameLikeBytes(78, 4000), true));
  // The fixed seed repeats the same order from run to run, so a failure can be reproduced.
  std::shuffle(pack0.begin(), pack0.end(), std::mt19937_64(5));
  old.WriteTo(Install());
  const Bytes launcher = Text("the installed launcher, left alone");
  test_support::WriteWholeFile(fs::path(Install()) / "bin/orvix.exe", launcher);

  // What must be fetched: the files whose bytes differ or are missing, the entries not found in
  // the old archive.
  std::int64_t expected = 0;
  // Files are matched by path and whole content. bin/game.dll counts in full although
  // vantorix/copy.dll still holds its bytes, and big.bin counts in full although its first MiB is
  // intact.
  for (const File& file : publication.manifest.file()) {
    const auto local = old.files.find(file.filename());
    if (local == old.files.end() || local->second != game.files.at(file.filename())) {
      expected += file.data_size_inside_patch_chunk();
    }
  }
  for (const VkzArchive& archive : publication.manifest.vkz_archive()) {
    const std::vector<PackedEntry>& wanted = game.archives.at(archive.filename());
    const std::vector<PackedEntry>& local = old.archives.at(archive.filename());
    // Relies on the manifest listing an archive's entries in the order they were packed, so that
    // entry i and wanted[i] are the same one.
    for (int i = 0; i < archive.entry_size(); ++i) {
      // Looks for equal bytes at any position, so shuffled entries count as present and the one
      // changed under its name does not. In pack0 this leaves three to fetch: wind.ogg, l4 and the
      // entry with the long name.
      const bool present = std::any_of(local.begin(), local.end(), [&](const PackedEntry& entry) {
        return entry.bytes == wanted[static_cast<std::size_t>(i)].bytes;
      });
      if (!present) expected += archive.entry(i).data_size_inside_patch_chunk();
    }
  }

  const PatchRunResult run = RunPatch(publication.manifest, Install());
  ASSERT_TRUE(run.completed()) << Describe(run);
  EXPECT_EQ(run.totalBytes, expected);
  ExpectInstalledAsPublished(Install(), publication, game);
  EXPECT_EQ(test_support::ReadWholeFile(fs::path(Install()) / "bin/orvix.exe"), launcher);

  // Once up to date, nothing is fetched.
  const PatchRunResult again = RunPatch(publication.manifest, Install());
  ASSERT_TRUE(again.completed()) << Describe(again);
  EXPECT_EQ(again.transfersStarted, 0u);
  ExpectInstalledAsPublished(Install(), publication, game);
}

// Makes [start, start + size) of `chunk` a file piece of 13 header bytes: 4 bytes not read, then
// a frame holding one raw block of what the chunk has after them. Pieces may overlap as long as
// their 13 header bytes do not.
void PlaceRawPiece(Bytes& chunk, std::size_t start, std::size_t size) {
  ASSERT_GE(size, 13u);
  // The frame stores its content size in one byte, which caps the content at 255 bytes and the
  // piece at 268.
  ASSERT_LE(size, 13u + 255u);
  const std::uint32_t content = static_cast<std::uint32_t>(size - 13);
  // A zstd block header is 3 bytes, little-endian: bit 0 marks the last block, bits 1 and 2 the
  // type (0 is raw), the rest the size. A piece of 150 bytes has 137 of content, giving 1 | 137 <<
  // 3 = 1097 = 0x449, written as 49 04 00.
  const std::uint32_t block = 1 | (content << 3);  // last block, raw
  // 4 bytes not read, the frame magic, one segment with a 1-byte content size.
  const std::uint8_t fixed[9] = {'p', 'i', 'e', 'c', 0x28, 0xB5, 0x2F, 0xFD, 0x20};
  std::uint8_t* at = chunk.data() + start;
  std::copy(std::begin(fixed), std::end(fixed), at);
  at[9] = static_cast<std::uint8_t>(content);
  at[10] = static_cast<std::uint8_t>(block);
  at[11] = static_cast<std::uint8_t>(block >> 8);
  at[12] = static_cast<std::uint8_t>(block >> 16);
}

TEST_F(PatchOverHttpsTest, RangesMergeOnlyWhenTheyTouchInOneChunk) {
  // Offsets are half-open, while an HTTP Range includes its last byte: 0 to 250 is requested as
  // "bytes=0-249".
  struct Queued {
    const char* chunk;
    std::int64_t start, end;
  };
  struct Case {
    const char* name;
    std::vector<Queued> queued;
    std::vector<std::pair<std::string, std::string>> requests;  // path, Range
  };
  // The second case queues the first one's pieces backwards and expects the same requests, so
  // merging cannot depend on queue order. Overlapping pieces stay two requests, and bytes 50 to 99
  // are sent twice.
  const std::vector<Case> cases = {
      {"touching and apart",
       {{"a.bin", 0, 100}, {"a.bin", 100, 250}, {"a.bin", 400, 500}},
       {{"/a.bin", "bytes=0-249"}, {"/a.bin", "bytes=400-499"}}},
      {"queued out of order",
       {{"a.bin", 400, 500}, {"a.bin", 100, 250}, {"a.bin", 0, 100}},
       {{"/a.bin", "bytes=0-249"}, {"/a.bin", "bytes=400-499"}}},
      {"overlapping",
       {{"a.bin", 0, 100}, {"a.bin", 50, 150}},
       {{"/a.bin", "bytes=0-99"}, {"/a.bin", "bytes=50-149"}}},
      {"equal offsets in two chunks",
       {{"a.bin", 0, 100}, {"b.bin", 0, 100}},
       {{"/a.bin", "bytes=0-99"}, {"/b.bin", "bytes=0-99"}}},
      {"touching across chunks",
       {{"a.bin", 0, 100}, {"b.bin", 100, 200}},
       {{"/a.bin", "bytes=0-99"}, {"/b.bin", "bytes=100-199"}}},
  };

  // Chunk bytes where every range above is a valid piece.
  std::map<std::string, Bytes> chunks = {{"a.bin", Noise(7, 600)}, {"b.bin", Noise(8, 300)}};
  // Headers land at 0, 50, 100 and 400, 13 bytes each, so none overwrites another. The header at
  // 50 becomes part of the first piece's raw content, so all pieces must be in place before any
  // hash is taken.
  for (auto [start, end] : {std::pair{0, 100}, {50, 150}, {100, 250}, {400, 500}}) {
    PlaceRawPiece(chunks["a.bin"], start, end - start);
  }
  PlaceRawPiece(chunks["b.bin"], 0, 100);
  PlaceRawPiece(chunks["b.bin"], 100, 100);
  for (const auto& [name, bytes] : chunks) {
    ASSERT_TRUE(test_support::WriteWholeFile(fs::path(Published()) / name, bytes));
  }
  StartNginx();

  test_support::TransferContext transfers;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& testCase = cases[c];
    SCOPED_TRACE(testCase.name);
    const std::string root = Install() + "/" + std::to_string(c);
    const TestPath rootPath(root);
    // The server's records pile up over the cases; those from this index on belong to the current
    // one.
    const std::size_t seen = nginx_.Requests().size();

    // Declared before the queue, which keeps a pointer to it, so that it outlives the queue.
    std::int64_t counted = 0;
    ChunkCache cache;
    DownloadQueue queue;
    queue.bytesCounter = &counted;
    UpdateFailure failure;
    std::int64_t span = 0;
    for (std::size_t i = 0; i < testCase.queued.size(); ++i) {
      const Queued& piece = testCase.queued[i];
      const Bytes& chunk = chunks[piece.chunk];
      // The hash covers the unpacked content. As the block is raw, that content lies in the chunk
      // itself, after the 13 header bytes: 87 bytes from offset 13 for the piece 0 to 100.
      const std::uint64_t hash = ankerl::unordered_dense::detail::wyhash::hash(
          chunk.data() + piece.start + 13, static_cast<std::size_t>(piece.end - piece.start - 13));
      ASSERT_TRUE(queue.AddTopLevelFile(failure, rootPath, cache, transfers.dctx, hash,
                                        nginx_.BaseUrl() + "/" + piece.chunk, piece.start,
                                        static_cast<std::uint32_t>(piece.end - piece.start),
                                        "bin/piece" + std::to_string(i)));
      span += piece.end - piece.start;
    }
    ASSERT_TRUE(
        queue.MergeAndStartDownloadJobs(failure, transfers.multi, transfers.dctx, cache, 1));
    // The total is the sum of piece sizes, not of distinct chunk bytes: the overlapping case gives
    // 200 although it covers 150.
    EXPECT_EQ(queue.totalBytes, span);
    EXPECT_EQ(queue.handlers.size(), testCase.requests.size());
    ASSERT_EQ(test_support::PumpPatchDownload(queue, transfers.multi, failure, 1, 10s),
              test_support::PatchDownloadEnd::Completed)
        << failure.failedMethod << ": " << failure.errorDetails;

    ASSERT_TRUE(nginx_.WaitForRequests(seen + testCase.requests.size(), 5s));
    const std::vector<services::HttpRequestRecord> all = nginx_.Requests();
    std::vector<std::pair<std::string, std::string>> requests;
    for (std::size_t i = seen; i < all.size(); ++i) {
      requests.emplace_back(all[i].path, all[i].range);
    }
    std::vector<std::pair<std::string, std::string>> expected = testCase.requests;
    // Requests may run side by side and arrive in any order, so both lists are sorted before
    // comparing.
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);

    // Each file holds its piece's raw content.
    for (std::size_t i = 0; i < testCase.queued.size(); ++i) {
      const Queued& piece = testCase.queued[i];
      const Bytes& chunk = chunks[piece.chunk];
      const Bytes want(chunk.begin() + piece.start + 13, chunk.begin() + piece.end);
      EXPECT_EQ(test_support::ReadWholeFile(root + "/bin/piece" + std::to_string(i)), want)
          << "piece " << i;
    }
  }
}

// A patch of large requests goes over HTTP/1.1 though the server offers HTTP/2; one of many
// small requests over HTTP/2, several to a connection. Each installs the published tree.
TEST_F(PatchOverHttpsTest, BulkPatchesUseHttp1AndScatteredOnesHttp2) {
  StartNginx();
  std::size_t seen = 0;
  struct Case {
    const char* what;
    Game game;
    std::uint64_t chunkSize;
    const char* protocol;
  };
  std::vector<Case> cases(2);
  cases[0] = {"one large file", {}, 64 << 20, "HTTP/1.1"};
  // Just above the bulk threshold. Noise hardly compresses, so the packed piece stays above it
  // too; compressible content could shrink below and change the protocol chosen.
  cases[0].game.files["vantorix/movie.bik"] =
      Noise(300, static_cast<std::size_t>(kBulkRequestBytes) + 4096);
  cases[1] = {"many small files", {}, 64 << 10, "HTTP/2.0"};
  for (int i = 0; i < 16; ++i) {
    cases[1].game.files["vantorix/f" + std::to_string(100 + i) + ".bin"] =
        Noise(200 + i, 96 * 1024);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // WriteTo leaves old files in place, so without this the large file of the first case would be
    // published again in the second.
    fs::remove_all(Source());
    c.game.WriteTo(Source());
    const publish::Publication publication = Publish(c.chunkSize);
    // The request count doubles as a folder name: 0 for the first case and a higher number for the
    // second, so both start from an empty installation.
    const std::string root = Install() + "/" + std::to_string(seen);
    const PatchRunResult run = RunPatch(publication.manifest, root);
    ASSERT_TRUE(run.completed()) << Describe(run);
    EXPECT_EQ(test_support::TreeDifferences(Source(), root), std::vector<std::string>{});
    ASSERT_TRUE(nginx_.WaitForRequests(seen + run.transfersStarted, 5s));
    const std::vector<services::HttpRequestRecord> requests = nginx_.Requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].protocol, c.protocol) << requests[i].path << " " << requests[i].range;
      EXPECT_EQ(requests[i].status, 206) << requests[i].path << " " << requests[i].range;
    }
    seen = requests.size();
  }
}

// Sixteen chunks of one piece each: sixteen requests, run four at a time.
TEST_F(PatchOverHttpsTest, AtMostFourConnectionsAreOpenAtOnce) {
  Game game;
  for (int i = 0; i < 16; ++i) {
    // 96 KiB of noise exceeds the 64 KiB chunk size, which keeps two files from sharing a chunk.
    // The assertion on 16 chunks below checks this.
    game.files["vantorix/f" + std::to_string(100 + i) + ".bin"] = Noise(200 + i, 96 * 1024);
  }
  game.WriteTo(Source());
  services::NginxOptions http1;
  // With HTTP/2 several requests could share a connection, and the connection count would no
  // longer show how many transfers run at once.
  http1.http2 = false;
  http1.limitRate = "384k";  // a quarter of a second per request
  StartNginx(http1);
  const publish::Publication publication = Publish(64 << 10);
  ASSERT_EQ(publication.manifest.patch_chunk_size(), 16);

  const PatchRunResult run = RunPatch(publication.manifest, Install() + "/nginx");
  ASSERT_TRUE(run.completed()) << Describe(run);
  EXPECT_EQ(run.transfersStarted, 16u);
  EXPECT_EQ(test_support::TreeDifferences(Source(), Install() + "/nginx"),
            std::vector<std::string>{});
  ASSERT_TRUE(nginx_.WaitForRequests(16, 5s));
  EXPECT_LE(nginx_.MaxActiveConnections(), 4);
  // The lower bound shows that transfers did overlap; a strictly serial download would pass the
  // upper bound trivially.
  EXPECT_GE(nginx_.MaxActiveConnections(), 2);

  // Our own server counts its connections exactly; bodies come in slow segments.
  services::FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(Published(), certificates_.get(), &error)) << error;
  server.SetPlanner([](const services::HttpRequestRecord&, std::size_t) {
    services::HttpResponsePlan plan;
    // 24 segments of 4096 bytes make 98304, the 96 KiB of one file's content.
    plan.segments.assign(24, 4096);
    return plan;
  });
  // The same chunks are served from the same folder under another base URL. The fresh install root
  // makes all sixteen pieces missing again.
  const PatchRunResult slow = RunPatch(
      test_support::RebaseChunkUrls(publication.manifest, server.BaseUrl()), Install() + "/fault");
  ASSERT_TRUE(slow.completed()) << Describe(slow);
  EXPECT_EQ(test_support::TreeDifferences(Source(), Install() + "/fault"),
            std::vector<std::string>{});
  EXPECT_EQ(server.Requests().size(), 16u);
  EXPECT_LE(server.MaxActiveConnections(), 4);
  EXPECT_GE(server.MaxActiveConnections(), 2);
}

}  // namespace
