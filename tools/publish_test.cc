/*
 * Tests the publisher from three sides: through the functions of publish.h, through the command
 * line tool run in a shell, and against the launcher's own installation hash. Most fixture tests
 * write a small tree below Root(), publish it to Output(), and then read the chunks and the
 * manifest back to compare them with the source bytes. The helpers at the top redo hashing,
 * folding and unframing here, so the expected values do not come from the code under test.
 * Archives too large to store are written as sparse files and mapped, which lets the 4 GiB limits
 * be tested at little cost. The refusal tests also check the error text, since that is what tells
 * a person which file to change.
 */
#include "tools/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "patcher/installation_hash.h"
#include "patcher/wz_archive.h"
#include "shell/content_hash.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Where the installation hash starts: a tree without any file to install hashes to exactly this
// value.
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint64_t Hash(std::span<const std::uint8_t> bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// One step of the installation hash: the full 128-bit product, its upper half xored into its lower
// half. With a hash of 2^63 and a value of 4 the product is 2^65, so the lower half is 0, the
// upper half is 2 and the result is 2. Each result feeds the next step, which is why the order of
// the files matters.
std::uint64_t Fold(std::uint64_t hash, std::uint64_t value) {
  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * value;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A file that cannot be opened reads as empty; callers notice it by comparing the content or its
// size.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The content of a file piece: 4 bytes skipped, then one frame that declares its size.
Bytes Unframe(std::span<const std::uint8_t> piece) {
  if (piece.size() < 4) return {};
  const unsigned long long size = ZSTD_getFrameContentSize(piece.data() + 4, piece.size() - 4);
  // Both constants are huge values near the top of the 64-bit range. They have to be caught before
  // the size is used to allocate the buffer.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
    ADD_FAILURE() << "the frame does not declare its size";
    return {};
  }
  Bytes content(size);
  // On failure zstd returns an error code in place of the size, so the one comparison with the
  // declared size catches a damaged frame as well as a short one.
  const std::size_t got =
      ZSTD_decompress(content.data(), content.size(), piece.data() + 4, piece.size() - 4);
  EXPECT_EQ(got, size) << (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "");
  return content;
}

Bytes ArchiveOf(const std::vector<publish::PackedEntry>& entries) {
  return publish::BuildArchive(entries);
}

publish::PackedEntry Entry(std::string_view name, std::string_view content, bool compress) {
  const Bytes bytes = ToBytes(content);
  return publish::MakePackedEntry(name, bytes, compress);
}

// The exit code stays -1 when the command could not be started or did not exit by itself, for
// example when a signal ended it, so it matches none of the codes the tests expect.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};

// Runs a shell command; standard error goes with standard output.
CommandResult RunShell(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  // pclose returns a wait status, not the exit code, which has to be taken out of it.
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Makes the text one shell word. Inside single quotes only the single quote itself is special, so
// it is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Exe() { return Quote(ORVIX_PUBLISH_EXE); }

CommandResult ZipCheck(const fs::path& archive) {
  return RunShell("python3 " + Quote(std::string(ORVIX_SOURCE_DIR) + "/tools/zipcheck.py") + " " +
                  Quote(archive.string()));
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// zipcheck's output is searched for entry names in this form. The loop variable is unsigned so
// that a byte from 0x80 up prints as two digits and is not sign-extended.
std::string Hex(std::string_view text) {
  std::string hex;
  for (unsigned char c : text) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// The bytes of a piece in the published chunks.
Bytes PieceBytes(const std::string& outputDir, std::int32_t chunk, std::int64_t offset,
                 std::int32_t size) {
  // The name has to follow the publisher's own pattern: chunk 3 is "chunk-0003.bin".
  char name[32];
  std::snprintf(name, sizeof name, "chunk-%04d.bin", chunk);
  const Bytes bytes = ReadBytes(fs::path(outputDir) / name);
  // The signs are checked first because the sum is computed unsigned. A reference outside the
  // chunk fails the test and yields no bytes, so the iterators below stay in range.
  if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) + size > bytes.size()) {
    ADD_FAILURE() << "piece " << offset << "+" << size << " outside " << name;
    return {};
  }
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

// Publishes with a fixed base url, which the round-trip test looks for in the manifest. The
// default chunk size is 1 MiB; tests about chunk limits pass their own.
bool PublishTree(const std::string& root, const std::string& output, publish::Publication* out,
                 std::string* error, std::uint64_t chunkSize = 1 << 20) {
  publish::PublishOptions options;
  options.gameRoot = root;
  options.outputDir = output;
  options.baseUrl = "https://cdn.example/v1";
  options.chunkSize = chunkSize;
  return publish::Publish(options, out, error);
}

// gtest creates a new fixture for each test, so every test starts with an empty directory of its
// own. The output lies beside the tree and not inside it, so published chunks are never taken for
// files of the game.
class PublishTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.path() + "/game"; }
  std::string Output() const { return dir_.path() + "/out"; }
  void Put(const std::string& relative, const Bytes& content) {
    WriteBytes(fs::path(Root()) / relative, content);
  }
  void Put(const std::string& relative, std::string_view content) {
    Put(relative, ToBytes(content));
  }

  test_support::TempDir dir_{"orvix-publish"};
};

TEST_F(PublishTest, SmallTreeRoundTripsThroughChunksAndManifest) {
  // Used for two files below in different folders, so that one stored piece must serve both.
  const std::string dll = "dll bytes, shared by two files; " + std::string(300, 'd');
  const std::string big(5000, 'q');
  // Name, content and method are the same in both archives, so the header and data are equal byte
  // for byte and the two entries must share one piece.
  const publish::PackedEntry shared = Entry("shared/entry.txt", "the same in both archives", false);
  const Bytes data = ArchiveOf({Entry("a.txt", "stored entry text", false),
                                Entry("b/c.bin", big, true), Entry("empty", "", false), shared});
  const Bytes other = ArchiveOf({Entry("x", "other archive", true), shared});
  // Only three of the plain files belong in the manifest. The launcher, the ".old" file and the
  // two files outside "bin" and "vantorix" must stay out, which the lookup in the map of expected
  // names checks.
  Put("bin/orvix.exe", "launcher image");
  Put("bin/Game.DLL", dll);
  Put("bin/empty.dat", "");
  Put("vantorix/Sub/Copy.dll", dll);
  Put("vantorix/data.wz", data);
  Put("vantorix/other.wz", other);
  Put("vantorix/stale.old", "left over");
  Put("readme.txt", "not part of the game");
  Put("tools/x.dat", "not part of the game");
  const std::map<std::string, std::string> plain = {{"bin/empty.dat", ""},
                                                    {"bin/game.dll", dll},
                                                    {"vantorix/sub/copy.dll", dll}};
  const std::map<std::string, Bytes> archives = {{"vantorix/data.wz", data},
                                                 {"vantorix/other.wz", other}};

  // Small enough that the tree spreads over several chunks, which the tiling checks at the end
  // need.
  constexpr std::uint64_t kChunkSize = 64;
  publish::Publication publication;
  std::string error;
  ASSERT_TRUE(PublishTree(Root(), Output(), &publication, &error, kChunkSize)) << error;
  const Manifest& manifest = publication.manifest;

  // The manifest file: one frame that declares its size, holding the manifest returned.
  EXPECT_EQ(publication.manifestPath, Output() + "/manifest.zst");
  const Bytes file = ReadBytes(publication.manifestPath);
  EXPECT_EQ(publication.manifestHash, Hash(file));
  // Unframe skips 4 bytes, as a file piece has them. The manifest file is a bare frame, so four
  // bytes are put in front to reuse it.
  Bytes framed(4, 0);
  framed.insert(framed.end(), file.begin(), file.end());
  const Bytes serialized = Unframe(framed);
  Manifest parsed;
  ASSERT_TRUE(parsed.ParseFromArray(serialized.data(), static_cast<int>(serialized.size())));
  // Generated protobuf messages have no equality operator; their serialized bytes are compared
  // instead.
  EXPECT_EQ(parsed.SerializeAsString(), manifest.SerializeAsString());

  // Plain files: names as installed, each piece decompressing to the content.
  std::map<std::string, std::tuple<int, long, int>> fileRefs;
  for (const File& f : manifest.file()) {
    SCOPED_TRACE(f.filename());
    // Checked before the lookup, so an unexpected name fails the test instead of throwing from
    // at().
    ASSERT_TRUE(plain.count(f.filename()));
    const Bytes content = ToBytes(plain.at(f.filename()));
    EXPECT_EQ(f.data_hash(), Hash(content));
    EXPECT_EQ(
        Unframe(PieceBytes(Output(), f.patch_chunk_index(), f.data_offset_inside_patch_chunk(),
                           f.data_size_inside_patch_chunk())),
        content);
    fileRefs[f.filename()] = {f.patch_chunk_index(), f.data_offset_inside_patch_chunk(),
                              f.data_size_inside_patch_chunk()};
  }
  // Each name was already found among the expected ones, so equal counts mean that none is
  // missing.
  EXPECT_EQ(fileRefs.size(), plain.size());
  EXPECT_EQ(fileRefs["bin/game.dll"], fileRefs["vantorix/sub/copy.dll"]);

  // Archives: the entry pieces are the archive's bytes in order; the sizes add up.
  std::map<std::string, std::vector<std::tuple<int, long, int>>> entryRefs;
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    SCOPED_TRACE(archive.filename());
    ASSERT_TRUE(archives.count(archive.filename()));
    const Bytes& source = archives.at(archive.filename());
    EXPECT_EQ(archive.size(), static_cast<std::int64_t>(source.size()));
    // Position in the source archive. Since each piece must match the bytes at this running
    // offset, the manifest has to list the entries in archive order and without gaps.
    std::uint64_t offset = 0;
    std::uint64_t directory = 0;
    for (const VkzArchiveEntry& entry : archive.entry()) {
      const Bytes piece =
          PieceBytes(Output(), entry.patch_chunk_index(), entry.data_offset_inside_patch_chunk(),
                     entry.data_size_inside_patch_chunk());
      // An ASSERT, because std::equal would otherwise read past the end of the source archive.
      ASSERT_LE(offset + piece.size(), source.size());
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), source.begin() + offset));
      // Offset 26 of a ZIP local header holds the name length. The header hash covers the 30 fixed
      // bytes, the name and the 12-byte extra field, but not the data.
      EXPECT_EQ(entry.filename_length(), LoadU16(source.data() + offset + 26));
      EXPECT_EQ(entry.header_hash(), Hash({source.data() + offset, 42u + entry.filename_length()}));
      entryRefs[archive.filename()].emplace_back(entry.patch_chunk_index(),
                                                 entry.data_offset_inside_patch_chunk(),
                                                 entry.data_size_inside_patch_chunk());
      offset += piece.size();
      directory += 46 + entry.filename_length();
    }
    // What follows the entries is exactly their directory records and the footer, so no entry was
    // left out of the manifest.
    EXPECT_EQ(offset + directory + 98, source.size());
  }
  ASSERT_EQ(entryRefs["vantorix/data.wz"].size(), 4u);
  ASSERT_EQ(entryRefs["vantorix/other.wz"].size(), 2u);
  // The shared entry is the fourth of the first archive and the second of the other.
  EXPECT_EQ(entryRefs["vantorix/data.wz"][3], entryRefs["vantorix/other.wz"][1]);

  // The distinct pieces tile every chunk without gaps; a chunk ends with the piece that makes it
  // reach the chunk size.
  std::set<std::tuple<int, long, int>> distinct;
  // The set drops repeated references and sorts by chunk, then offset, so walking it meets the
  // pieces of a chunk in the order they lie in the file.
  for (const auto& [name, ref] : fileRefs) distinct.insert(ref);
  for (const auto& [name, refs] : entryRefs) distinct.insert(refs.begin(), refs.end());
  ASSERT_GT(manifest.patch_chunk_size(), 2);
  for (int chunk = 0; chunk < manifest.patch_chunk_size(); ++chunk) {
    char name[32];
    std::snprintf(name, sizeof name, "chunk-%04d.bin", chunk);
    EXPECT_EQ(manifest.patch_chunk(chunk).url(), std::string("https://cdn.example/v1/") + name);
    long end = 0;
    int last = 0;
    for (const auto& [c, offset, size] : distinct) {
      if (c != chunk) continue;
      // A piece must start where the one before it ended: a later start would be a gap, an earlier
      // one an overlap.
      EXPECT_EQ(offset, end) << name;
      end = offset + size;
      last = size;
    }
    const auto chunkSize = static_cast<long>(fs::file_size(fs::path(Output()) / name));
    EXPECT_EQ(end, chunkSize) << name;
    // The last chunk is closed by the end of the tree, so it alone may stay below the chunk size.
    if (chunk + 1 < manifest.patch_chunk_size()) {
      EXPECT_GE(chunkSize, static_cast<long>(kChunkSize)) << name;
    }
    // Without its last piece the chunk is still too small, so it was not kept open after it had
    // reached the size.
    EXPECT_LT(chunkSize - last, static_cast<long>(kChunkSize)) << name;
  }

  // The same tree publishes to the same bytes.
  publish::Publication again;
  // A second output directory shows that the hashes do not depend on where the files are written.
  ASSERT_TRUE(PublishTree(Root(), dir_.path() + "/again", &again, &error, kChunkSize)) << error;
  EXPECT_EQ(again.manifestHash, publication.manifestHash);
  EXPECT_EQ(again.installationHash, publication.installationHash);
}

TEST_F(PublishTest, ChunkEndsWithThePieceThatReachesTheChunkSize) {
  Put("bin/a", std::string(100, 'a'));
  Put("bin/b", "bbb");
  const std::uint64_t first = publish::MakeFilePiece(ToBytes(std::string(100, 'a'))).size();
  const std::uint64_t second = publish::MakeFilePiece(ToBytes("bbb")).size();
  // Sizes around the first piece. Up to its full length the first piece closes the chunk and the
  // second opens another. At one byte more the chunk is still open, so the second piece joins it.
  // A size of 1 also gives two chunks and not more, because a piece is never split.
  const std::vector<std::pair<std::uint64_t, int>> cases = {
      {1, 2}, {first - 1, 2}, {first, 2}, {first + 1, 1}, {first + second, 1}};
  for (const auto& [chunkSize, chunks] : cases) {
    SCOPED_TRACE(chunkSize);
    test_support::TempDir out("orvix-publish");
    publish::Publication publication;
    std::string error;
    ASSERT_TRUE(PublishTree(Root(), out.path(), &publication, &error, chunkSize)) << error;
    EXPECT_EQ(publication.manifest.patch_chunk_size(), chunks);
    ASSERT_EQ(publication.manifest.file_size(), 2);
    // The second file lies in the last chunk: right after the first piece when they share one, at
    // offset 0 when it starts its own.
    EXPECT_EQ(publication.manifest.file(1).patch_chunk_index(), chunks - 1);
    EXPECT_EQ(publication.manifest.file(1).data_offset_inside_patch_chunk(),
              chunks == 1 ? static_cast<std::int64_t>(first) : 0);
  }
}

TEST_F(PublishTest, InstallationHashFoldsInstalledNamesInNtByteOrder) {
  std::string error;
  // The fixture's directory is still empty here, so nothing is folded and the starting value comes
  // back without an error.
  EXPECT_EQ(publish::InstallationHashOfTree(dir_.path(), &error), kSeed);
  EXPECT_EQ(error, "");

  const Bytes archive =
      ArchiveOf({Entry("e1", "entry one", false), Entry("e2", "entry two", true)});
  const Bytes second = ArchiveOf({Entry("only", "x", false)});
  // Each trap orders the files differently from a plain sort of the published names.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bin/a/x", "a folder"},
      {"bin/a0", "a file"},
      {"bin/\xc3\xa9.txt", "U+00E9"},
      {"bin/\xc4\x81.txt", "U+0101"},
      {"bin/B.txt", "lower case b"},
      {"bin/a.txt", "lower case a"},
      {"bin/empty", ""},
      {"bin/ORVIX.exe", "the launcher, left out"},
      {"Vantorix/orvix.exe", "a copy under vantorix counts"},
      {"vantorix/gone.old", "never installed"},
      {"other/x", "outside bin and vantorix"},
  };
  for (const auto& [name, content] : files) Put(name, content);
  Put("vantorix/z.wz", archive);
  Put("bin/zz.wz", second);

  // After "bin\": "a" (61 00) < "b" < "e" < U+00E9 (installed as c3 00 a9 00) < U+0101
  // (installed as c4 00 81 00, not 01 01); "." < "0" < "\".
  const std::vector<std::string> order = {"bin/a.txt",          "bin/a0",
                                          "bin/a/x",            "bin/B.txt",
                                          "bin/empty",          "bin/\xc3\xa9.txt",
                                          "bin/\xc4\x81.txt", "Vantorix/orvix.exe"};
  // Only content hashes are folded. The names take part through the order alone, so a wrong sort
  // shows up as a different result. The empty file is folded as well.
  std::uint64_t expected = kSeed;
  for (const std::string& name : order) {
    expected = Fold(expected, Hash(ReadBytes(Root() + "/" + name)));
  }
  // Archives after every plain file, by their central directory and footer.
  for (const Bytes* bytes : {&second, &archive}) {
    // The footer is the last 98 bytes, and 48 bytes into it stands the offset of the central
    // directory. Hashing from there leaves out the entries' data, which is represented by the
    // sizes and CRC-32 values in the directory. The archive under "bin" comes before the one under
    // "vantorix".
    const std::uint64_t start = LoadU64(bytes->data() + bytes->size() - 98 + 48);
    expected = Fold(expected, Hash({bytes->data() + start, bytes->size() - start}));
  }
  EXPECT_EQ(publish::InstallationHashOfTree(Root(), &error), expected) << error;
  EXPECT_EQ(error, "");

  publish::Publication publication;
  // Publishing must report the same hash as the function that only reads the tree.
  ASSERT_TRUE(PublishTree(Root(), Output(), &publication, &error)) << error;
  EXPECT_EQ(publication.installationHash, expected);
}

TEST_F(PublishTest, ArchivesOfAnotherShapeAreRefused) {
  const publish::PackedEntry first = Entry("first.txt", "first entry", false);
  const publish::PackedEntry second = Entry("second.bin", std::string(400, 's'), true);
  const Bytes good = ArchiveOf({first, second});
  // The directory starts where the last entry ends. These two positions let the cases below change
  // single fields of the valid archive.
  const std::size_t directory = first.bytes.size() + second.bytes.size();
  const std::size_t footer = good.size() - 98;
  publish::PackedEntry reservation = Entry("r", "", false);  // CRC-32 0
  // The extra field follows the 30 fixed bytes and the one-byte name, so this writes its first two
  // bytes. Together with the CRC-32 of 0 it turns the header into the reservation that one case
  // below expects to be refused.
  StoreU16(reservation.bytes.data() + 30 + 1, 3);

  // The bytes come from a function, so every case changes its own copy and the valid archive stays
  // intact for the next one.
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as built", [&] { return good; }, true},
      {"no entries", [] { return ArchiveOf({}); }, true},
      {"a byte appended",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       },
       false},
      {"a gap between the entries",
       [&] {
         // This archive has a single entry, so the extra byte lies between its data and the
         // directory.
         Bytes b = ArchiveOf({first});
         b.insert(b.begin() + first.bytes.size(), 0);
         return b;
       },
       false},
      {"a directory record's time set",
       [&] {
         Bytes b = good;
         // Offset 12 of a directory record is the modification time. The archive would still open
         // as a ZIP file, but the launcher rebuilds the records from the entries and would produce
         // different bytes.
         b[directory + 12] = 1;
         return b;
       },
       false},
      {"the directory offset in the footer",
       [&] {
         Bytes b = good;
         // Flipping the lowest bit moves the stated directory start by one byte.
         b[footer + 48] ^= 1;
         return b;
       },
       false},
      {"the entry count in the footer",
       [&] {
         Bytes b = good;
         // The archive has two entries. Only this count is changed, so the footer no longer agrees
         // with the directory.
         b[footer + 24] = 3;
         return b;
       },
       false},
      {"an extra field length of 0",
       [&] {
         Bytes b = good;
         // Offset 28 of a local header states the length of the extra field, which is 12 in an
         // entry of this format.
         StoreU16(b.data() + 28, 0);
         return b;
       },
       false},
      {"a reservation header",
       [&] {
         return ArchiveOf({first, reservation});
       },
       false},
      {"two identical entries",
       [&] {
         return ArchiveOf({first, first});
       },
       false},
      {"cut inside the first header", [&] { return Bytes(good.begin(), good.begin() + 20); },
       false},
      {"cut inside the second entry",
       [&] { return Bytes(good.begin(), good.begin() + first.bytes.size() + 60); }, false},
      {"not an archive", [] { return ToBytes("hello, world"); }, false},
      {"empty", [] { return Bytes(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("orvix-publish");
    WriteBytes(dir.path() + "/game/bin/x.dll", ToBytes("x"));
    // The capital letter matters: the error has to name the path as it is on disk, not the
    // lower-case name a manifest would use.
    WriteBytes(dir.path() + "/game/vantorix/Bad.wz", c.make());
    publish::Publication publication;
    std::string error;
    EXPECT_EQ(PublishTree(dir.path() + "/game", dir.path() + "/out", &publication, &error),
              c.accepted)
        << error;
    if (c.accepted) continue;
    EXPECT_NE(error.find("vantorix/Bad.wz"), std::string::npos) << error;
    // A refused tree must not leave a manifest that an update service could hand out.
    EXPECT_FALSE(fs::exists(dir.path() + "/out/manifest.zst"));
  }
}

// A packed archive written sparsely at `path`: for each {name, data size} its local header with
// the data left a hole, then the directory records and the footer. Returns the headers.
std::vector<Bytes> WriteSparseArchive(
    const fs::path& path, const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  std::vector<Bytes> headers;
  std::vector<std::pair<std::uint64_t, Bytes>> pieces;
  Bytes tail;
  std::uint64_t offset = 0;
  for (const auto& [name, dataSize] : entries) {
    // An entry without content is just its local header, which the lines below patch to claim data
    // that the file leaves as a hole.
    Bytes header = publish::MakePackedEntry(name, {}, false).bytes;
    StoreU32(header.data() + 14, 0x1234ABCD);  // any CRC-32 but 0: never a reservation
    // Offsets 18 and 22 are the compressed and the uncompressed size, equal because the entry is
    // stored.
    StoreU32(header.data() + 18, dataSize);
    StoreU32(header.data() + 22, dataSize);
    std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
    // The record is made from the patched header, so directory and header agree and the reader has
    // no reason to refuse the archive except its size.
    const std::size_t length =
        MakeDirectoryRecord(ReadDirectoryRecordFields(header.data()),
                            header.data() + kLocalHeaderFixedSize, offset, record);
    tail.insert(tail.end(), record, record + length);
    // The piece takes a copy, so this has to come before the header is moved away on the next
    // line.
    pieces.emplace_back(offset, header);
    headers.push_back(std::move(header));
    // The header was moved from, so its size is read from the vector. The sum is 64 bits wide and
    // does not wrap when an entry ends beyond 4 GiB.
    offset += headers.back().size() + dataSize;
  }
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(entries.size(), static_cast<std::uint32_t>(tail.size()), offset, footer);
  tail.insert(tail.end(), footer, footer + sizeof footer);
  pieces.emplace_back(offset, tail);

  fs::create_directories(path.parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  // Setting the full length first turns everything that is not written afterwards into holes,
  // which read as zeros and take up almost no disk space.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(offset + tail.size())), 0);
  for (const auto& [at, bytes] : pieces) {
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
  return headers;
}

// A file mapped read-only: pages of its holes are never read from disk.
class MappedSparseFile {
 public:
  explicit MappedSparseFile(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return;
    size_ = fs::file_size(path);
    void* data = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // A mapping stays valid after its descriptor is closed, so the descriptor need not be kept.
    close(fd);
    EXPECT_NE(data, MAP_FAILED) << path;
    // MAP_FAILED is not a null pointer. Storing it only on success keeps null as the one sign of
    // failure, which bytes() and the destructor test.
    if (data != MAP_FAILED) data_ = data;
  }
  // Two objects holding the same mapping would both unmap it.
  MappedSparseFile(const MappedSparseFile&) = delete;
  MappedSparseFile& operator=(const MappedSparseFile&) = delete;
  ~MappedSparseFile() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  std::span<const std::uint8_t> bytes() const {
    return data_ == nullptr ? std::span<const std::uint8_t>()
                            : std::span(static_cast<const std::uint8_t*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Large entries are read from sparse archives whose data are holes: no piece is written.
TEST_F(PublishTest, ArchiveEntriesUpToFourGiBAreReadAndLargerOnesRefused) {
  const fs::path archivePath = fs::path(Root()) / "vantorix/data.wz";
  // 2 GiB and above read signed would be negative; 0xFFFFFFFF is the largest the field states.
  for (const std::uint32_t span :
       {std::uint32_t{1} << 31, std::uint32_t{3} << 30, std::uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(span);
    // The name of the large entry has 12 characters, so its header takes 54 bytes. Leaving those
    // out of the data size makes header and data together exactly the wanted span.
    const std::vector<Bytes> headers = WriteSparseArchive(
        archivePath, {{"a.txt", 100}, {"big/huge.bin", span - LocalHeaderSize(12)}, {"c.txt", 50}});
    const std::uint32_t smallSpan = LocalHeaderSize(5);
    // The first entry spans 47 + 100 bytes, so the second starts at 147. The third offset is
    // summed in 64 bits: for the largest span, 147 + 4294967295 would wrap to 146 in 32 bits.
    const std::vector<publish::ArchiveEntry> expected = {
        {0, smallSpan + 100, 5, Hash(headers[0])},
        {smallSpan + 100, span, 12, Hash(headers[1])},
        {std::uint64_t{smallSpan} + 100 + span, smallSpan + 50, 5, Hash(headers[2])},
    };
    // Declared inside the loop so that the file is unmapped before the next round truncates and
    // rewrites it.
    const MappedSparseFile mapped(archivePath);
    std::vector<publish::ArchiveEntry> entries;
    std::string error;
    ASSERT_TRUE(
        publish::ReadArchiveEntries("vantorix/data.wz", mapped.bytes(), &entries, &error))
        << error;
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].offset, expected[i].offset);
      EXPECT_EQ(entries[i].span, expected[i].span);
      EXPECT_EQ(entries[i].nameLength, expected[i].nameLength);
      EXPECT_EQ(entries[i].headerHash, expected[i].headerHash);
    }
  }

  // A span one byte past what the size field can state: refused by the reader, and by a
  // publication, which stops at the archive before any of its pieces is written.
  WriteSparseArchive(archivePath,
                     {{"a.txt", 100}, {"big/huge.bin", 0xFFFFFFFF - LocalHeaderSize(12) + 1}});
  // The data size alone still fits its 32-bit field; only with the 54-byte header does the span
  // reach 2^32. The offset 147 comes from the small entry in front.
  const std::string refusal =
      "packed archive \"vantorix/data.wz\" cannot be published: the entry at offset 147 spans "
      "4294967296 bytes (a manifest entry states at most 4294967295)";
  {
    const MappedSparseFile mapped(archivePath);
    std::vector<publish::ArchiveEntry> entries;
    std::string error;
    EXPECT_FALSE(
        publish::ReadArchiveEntries("vantorix/data.wz", mapped.bytes(), &entries, &error));
    EXPECT_EQ(error, refusal);
  }
  Put("bin/x.dll", "x");
  publish::Publication publication;
  std::string error;
  EXPECT_FALSE(PublishTree(Root(), Output(), &publication, &error));
  EXPECT_EQ(error, refusal);
  EXPECT_FALSE(fs::exists(Output() + "/manifest.zst"));
  // Whatever was written before the refusal may only be small, such as the piece of x.dll; the
  // large entry would have added 4 GiB.
  std::uint64_t chunkBytes = 0;
  for (const auto& item : fs::directory_iterator(Output())) chunkBytes += item.file_size();
  EXPECT_LT(chunkBytes, 4096u);
}

// A file piece beyond 2 GiB takes that much incompressible content to make, too slow for a test:
// the size check on its own.
TEST(FilePieceProblem, PiecesUpToFourGiBArePublishedAndLargerOnesRefused) {
  // The first 4 bytes of a piece are not part of the frame, so a size of 4 means that compression
  // produced nothing and 5 is the least that passes. The sizes from 2 GiB up would be negative in
  // a signed 32-bit field and must still be accepted.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "its content cannot be compressed"},
      {4, "its content cannot be compressed"},
      {5, ""},
      {std::uint64_t{1} << 31, ""},
      {std::uint64_t{3} << 30, ""},
      {publish::kMaxPieceSize, ""},
      {publish::kMaxPieceSize + 1,
       "its compressed piece of 4294967296 bytes is larger than a manifest entry can state (at "
       "most 4294967295)"},
  };
  for (const auto& [size, problem] : cases) {
    EXPECT_EQ(publish::FilePieceProblem(size), problem) << size;
  }
}

TEST_F(PublishTest, NamesTheLauncherCannotInstallAreRefused) {
  struct Case {
    std::vector<std::string> files;
    const char* reason;  // part of the error
  };
  // Grows by 9 characters a round from 3 and stops at 165. Every single folder name is short, so
  // only the length of the whole path can be the reason for the refusal.
  std::string deep = "bin";
  while (deep.size() <= 160) deep += "/abcdefgh";
  // 84 characters, but installed as one unit per byte: 164.
  std::string wide = "bin/";
  for (int i = 0; i < 80; ++i) wide += "\xc3\xa9";
  // Names that differ only in case exist side by side on a case-sensitive file system but would
  // become one file when installed in lower case. A folder and a file can clash the same way. The
  // endings ".WZ" and ".OLD" are refused and not treated like their lower-case forms.
  const std::vector<Case> cases = {
      {{"bin/a\\b.dll"}, "character '\\'"},
      {{"bin/a:b"}, "character ':'"},
      {{"vantorix/what?.txt"}, "character '?'"},
      {{"bin/ctl\x01.txt"}, "control character"},
      {{"bin/\xff.txt"}, "not UTF-8"},
      {{"bin/\xc3(.txt"}, "not UTF-8"},
      {{"bin/\xc0\xaf.txt"}, "not UTF-8"},      // overlong "/"
      {{"bin/\xed\xa0\x80.txt"}, "not UTF-8"},  // a surrogate
      {{"bin/dir./x"}, "ends in"},
      {{"bin/trailing "}, "ends in"},
      {{deep}, "longer than 160"},
      {{wide}, "longer than 160"},
      {{"bin/Game.dll", "bin/game.DLL"}, "both installed as \"bin/game.dll\""},
      {{"bin/Maps/x", "bin/maps"}, "a file and a folder"},
      {{"BIN/data", "bin/Data/x"}, "a file and a folder"},
      {{"vantorix/data.WZ"}, "packed archive"},
      {{"vantorix/notes.OLD"}, "deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.front());
    test_support::TempDir dir("orvix-publish");
    for (const std::string& name : c.files) WriteBytes(dir.path() + "/game/" + name, ToBytes(name));
    publish::Publication publication;
    std::string error;
    EXPECT_FALSE(PublishTree(dir.path() + "/game", dir.path() + "/out", &publication, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Cleared so that the next check cannot pass on the text the publication left behind.
    error.clear();
    // The hash function has to refuse the same names for the same reason, and 0 is its sign of
    // failure.
    EXPECT_EQ(publish::InstallationHashOfTree(dir.path() + "/game", &error), 0u);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(PublishTest, NamesAreLoweredInAsciiOnly) {
  // The name holds an upper-case and a lower-case e with acute accent. The ASCII letters around
  // them are lowered, while the bytes c3 89 of the capital stay as they are.
  Put("BIN/Sub Dir/\xc3\x89t\xc3\xa9.TXT", "non-ASCII is kept as it is");
  Put("Vantorix/x.wz.bak", "not an archive");
  // An archive without entries whose whole name is the suffix. It still counts as an archive, and
  // its size of 98 is the footer alone.
  Put("vantorix/.wz", ArchiveOf({}));
  publish::Publication publication;
  std::string error;
  ASSERT_TRUE(PublishTree(Root(), Output(), &publication, &error)) << error;
  std::vector<std::string> names;
  for (const File& f : publication.manifest.file()) names.push_back(f.filename());
  // The ".wz.bak" file is listed as a plain file: ".wz" marks an archive only at the end of the
  // name.
  EXPECT_EQ(names,
            (std::vector<std::string>{"bin/sub dir/\xc3\x89t\xc3\xa9.txt", "vantorix/x.wz.bak"}));
  ASSERT_EQ(publication.manifest.vkz_archive_size(), 1);
  EXPECT_EQ(publication.manifest.vkz_archive(0).filename(), "vantorix/.wz");
  EXPECT_EQ(publication.manifest.vkz_archive(0).size(), 98);
}

TEST_F(PublishTest, PackedArchivesPassZipfile) {
  Put("in/text.txt", "plain text for a stored entry\n");
  Put("in/big.bin", std::string(10000, 'z'));
  Put("in/empty", "");
  const std::string archive = dir_.path() + "/stored.wz";
  const std::string compressed = dir_.path() + "/compressed.wz";
  // The entry names differ from the file paths on purpose, so the archive must take the part
  // before the "=".
  const std::string inputs = " a/text.txt=" + Quote(Root() + "/in/text.txt") +
                             " big.bin=" + Quote(Root() + "/in/big.bin") +
                             " empty=" + Quote(Root() + "/in/empty");
  ASSERT_EQ(RunShell(Exe() + " pack " + Quote(archive) + inputs).exitCode, 0);
  ASSERT_EQ(RunShell(Exe() + " pack " + Quote(compressed) + " --compress" + inputs).exitCode, 0);

  // Exactly the archive of those entries, in the order given.
  for (bool compress : {false, true}) {
    // Comparing whole files shows that the tool adds nothing of its own to what BuildArchive
    // returns and keeps the order of the arguments.
    EXPECT_EQ(ReadBytes(compress ? compressed : archive),
              ArchiveOf({Entry("a/text.txt", "plain text for a stored entry\n", compress),
                         Entry("big.bin", std::string(10000, 'z'), compress),
                         Entry("empty", "", compress)}));
  }

  const CommandResult stored = ZipCheck(archive);
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  EXPECT_EQ(Count(stored.output, "\"stored_ok\": true"), 3u) << stored.output;
  EXPECT_NE(stored.output.find(Hex("a/text.txt")), std::string::npos);
  const CommandResult packed = ZipCheck(compressed);
  ASSERT_EQ(packed.exitCode, 0) << packed.output;
  // All three entries are compressed, the empty one too: its data is a zstd frame that holds
  // nothing.
  EXPECT_EQ(Count(packed.output, "\"method\": 93"), 3u) << packed.output;

  // Mixed archives as the publisher takes them, and the generated ones.
  const std::string mixed = dir_.path() + "/mixed.wz";
  WriteBytes(mixed, ArchiveOf({Entry("s", "stored", false), Entry("c", std::string(99, 'c'), true),
                               Entry("e", "", false)}));
  const CommandResult mixedCheck = ZipCheck(mixed);
  ASSERT_EQ(mixedCheck.exitCode, 0) << mixedCheck.output;
  EXPECT_EQ(Count(mixedCheck.output, "\"stored_ok\": true"), 2u) << mixedCheck.output;
  ASSERT_EQ(RunShell(Exe() + " make-tree " + Quote(Output()) +
                     " --files 0 --archives 2 --entries 9 --seed 3 --size 300")
                .exitCode,
            0);
  // Nine entries alternate from stored, so entries 0, 2, 4, 6 and 8 are stored and the four
  // between them compressed.
  for (const char* name : {"pack000.wz", "pack001.wz"}) {
    const CommandResult generated = ZipCheck(Output() + "/vantorix/" + name);
    ASSERT_EQ(generated.exitCode, 0) << generated.output;
    EXPECT_EQ(Count(generated.output, "\"stored_ok\": true"), 5u) << generated.output;
    EXPECT_EQ(Count(generated.output, "\"method\": 93"), 4u) << generated.output;
  }
  // A broken archive is what zipfile refuses too.
  WriteBytes(mixed, ToBytes("not a zip"));
  EXPECT_EQ(ZipCheck(mixed).exitCode, 1);
}

TEST_F(PublishTest, CommandLinePublishesGeneratedTrees) {
  const std::string tree = " --files 40 --archives 3 --entries 12 --size 2000";
  // Two trees from seed 11 and one from seed 12, otherwise with the same arguments, for the
  // comparison at the end.
  ASSERT_EQ(RunShell(Exe() + " make-tree " + Quote(Root()) + tree + " --seed 11").exitCode, 0);
  ASSERT_EQ(
      RunShell(Exe() + " make-tree " + Quote(dir_.path() + "/same") + tree + " --seed 11").exitCode,
      0);
  ASSERT_EQ(RunShell(Exe() + " make-tree " + Quote(dir_.path() + "/other") + tree + " --seed 12")
                .exitCode,
            0);

  const CommandResult result =
      RunShell(Exe() + " publish " + Quote(Root()) + " " + Quote(Output()) +
               " https://cdn.example/p --chunk-size 4096");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string manifestPath = Output() + "/manifest.zst";
  std::string error;
  const std::uint64_t installation = publish::InstallationHashOfTree(Root(), &error);
  char expected[256];
  // The output is compared as a whole, and RunShell adds standard error to it, so any extra
  // message would fail the test as well.
  std::snprintf(expected, sizeof expected,
                "manifest: %s\nmanifest hash: %016llx\ninstallation hash: %016llx\n",
                manifestPath.c_str(),
                static_cast<unsigned long long>(Hash(ReadBytes(manifestPath))),
                static_cast<unsigned long long>(installation));
  EXPECT_EQ(result.output, expected);

  // The tree has the shape asked for, and the seed alone decides it.
  publish::Publication publication;
  ASSERT_TRUE(PublishTree(Root(), dir_.path() + "/out2", &publication, &error)) << error;
  // Every seventh file is a copy of another and shares its piece, yet each keeps an entry of its
  // own in the manifest.
  EXPECT_EQ(publication.manifest.file_size(), 40);
  ASSERT_EQ(publication.manifest.vkz_archive_size(), 3);
  for (const VkzArchive& archive : publication.manifest.vkz_archive()) {
    EXPECT_EQ(archive.entry_size(), 12);
  }
  EXPECT_EQ(publish::InstallationHashOfTree(dir_.path() + "/same", &error), installation);
  EXPECT_NE(publish::InstallationHashOfTree(dir_.path() + "/other", &error), installation);
}

TEST_F(PublishTest, CommandLineExitCodes) {
  Put("in.txt", "x");
  const std::string in = Quote(Root() + "/in.txt");
  const std::string out = Quote(Output());
  struct Case {
    std::string arguments;
    int exitCode;
  };
  // Status 2 stands for arguments the tool cannot use, status 1 for a correct command that fails
  // on its files or entry names. The one case with status 0 publishes a tree whose single file
  // lies outside "bin" and "vantorix", so a tree with nothing to install is not an error.
  const std::vector<Case> cases = {
      {"", 2},
      {"unknown", 2},
      {"publish " + out + " " + out, 2},
      {"publish " + Quote(Root()) + " " + out + " url --chunk-size", 2},
      {"publish " + Quote(Root()) + " " + out + " url --chunk-size 0", 2},
      {"publish " + Quote(Root()) + " " + out + " url --chunk-size 12k", 2},
      {"publish " + Quote(Root()) + " " + out + " url --fast", 2},
      {"pack " + out + "/a.wz", 2},
      {"pack " + out + "/a.wz =" + in, 2},
      {"pack " + out + "/a.wz " + in, 2},
      {"make-tree " + out + " --files 1 --archives 1 --entries 1", 2},
      {"make-tree " + out + " --files 1 --archives 1 --entries 1 --seed x", 2},
      {"make-tree " + out + " --files 1 --archives 1 --entries 1 --seed 1 --depth 2", 2},
      {"publish " + Quote(dir_.path() + "/missing") + " " + out + " url", 1},
      {"pack " + out + "/a.wz name=" + Quote(dir_.path() + "/missing"), 1},
      {"pack " + out + "/a.wz n=" + in + " n=" + in, 1},
      {"pack " + out + "/a.wz " + std::string(125, 'n') + "=" + in, 1},
      {"publish " + Quote(Root()) + " " + out + " url --chunk-size 1", 0},
      {"hash", 2},
      {"hash " + in + " " + Quote(dir_.path() + "/missing"), 1},
  };
  fs::create_directories(Output());
  for (const Case& c : cases) {
    const CommandResult result = RunShell(Exe() + " " + c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.output;
    // The usage text must appear exactly when the status is 2; a failed operation prints its
    // reason alone.
    EXPECT_EQ(result.output.find("usage:") != std::string::npos, c.exitCode == 2) << c.arguments;
  }
}

TEST_F(PublishTest, CommandLineHashesFiles) {
  Put("empty", "");
  Put("launcher.exe", std::string(1000, 'L'));
  const std::string a = Root() + "/empty";
  const std::string b = Root() + "/launcher.exe";
  const CommandResult result = RunShell(Exe() + " hash " + Quote(a) + " " + Quote(b));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  char expected[512];
  // One line per file in the order of the arguments, with the path as the tool received it, after
  // the shell removed the quotes.
  std::snprintf(expected, sizeof expected, "%016llx  %s\n%016llx  %s\n",
                static_cast<unsigned long long>(Hash(ReadBytes(a))), a.c_str(),
                static_cast<unsigned long long>(Hash(ReadBytes(b))), b.c_str());
  EXPECT_EQ(result.output, expected);
}

// Copies the files below "bin" and "vantorix" (any letter case) to `install` under their
// lower-case names, as the launcher installs them: the name's bytes joined to the root (each byte
// one UTF-16 unit) and the file created and written through the NT file functions.
void InstallLowerCase(const fs::path& root, const fs::path& install) {
  const test_support::TestPath installRoot(install.string());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root).string();
    // Only ASCII letters are lowered, byte by byte, so UTF-8 sequences pass unchanged, as in the
    // published names.
    for (char& c : relative) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Tested after lowering, so that folders such as "Bin" are taken too.
    if (!relative.starts_with("bin/") && !relative.starts_with("vantorix/")) continue;
    const NtPath path = JoinNtPath(installRoot, relative.data(), relative.size());
    ErrorInfo error;
    const NtHandle file = CreateFileForWriting(path, false, &error);
    ASSERT_TRUE(file.valid()) << relative << ": " << error.method;
    const Bytes content = ReadBytes(entry.path());
    // Creating the file is enough for empty content, so no write of zero bytes is attempted.
    ASSERT_TRUE(content.empty() ||
                WriteFileAt(file.get(), 0, content.data(),
                            static_cast<std::uint32_t>(content.size()), &error))
        << relative << ": " << error.method;
  }
}

// Ties the two sides together: the service computes the hash from the source tree, the launcher
// from the files installed through its own path functions. If the two disagreed, a correct
// installation would not be recognized as one.
TEST_F(PublishTest, InstallationHashMatchesTheLaunchersOnTheInstalledTree) {
  ASSERT_EQ(RunShell(Exe() + " make-tree " + Quote(Root()) +
                     " --files 25 --archives 2 --entries 7 --seed 5 --size 700")
                .exitCode,
            0);
  // The generated tree has plain names only. These files add the launcher in mixed case, a folder
  // next to a file that sorts differently once the separator counts, two non-ASCII names, an empty
  // file and an archive in a subfolder.
  Put("Bin/Orvix.EXE", "the launcher");
  Put("bin/a0", "a0");
  Put("bin/A/x", "a/x");
  Put("vantorix/\xc3\xa9", "e acute");
  Put("vantorix/\xc4\x81", "a macron");
  Put("vantorix/Empty", "");
  Put("vantorix/Data0/Packed.wz", ArchiveOf({Entry("k", "v", false)}));

  std::string error;
  const std::uint64_t published = publish::InstallationHashOfTree(Root(), &error);
  ASSERT_EQ(error, "");
  const fs::path install = dir_.path() + "/install";
  InstallLowerCase(Root(), install);
  const test_support::TestPath root(install.string());
  // The launcher's own path is passed in as well. The installed tree holds a file there, which the
  // service's hash left out.
  const test_support::TestPath runner(install.string() + "/bin/orvix.exe");
  EXPECT_EQ(CalculateInstallationHash(root, runner), published);
}

}  // namespace
