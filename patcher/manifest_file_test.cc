#include "patcher/manifest_file.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"

namespace {

using test_support::LogCapture;
using test_support::PosixOf;
using test_support::TempDir;
using test_support::TestPath;

Manifest SampleManifest() {
  Manifest manifest;
  manifest.add_patch_chunk()->set_url("https://cdn.example/chunks/0.bin");
  manifest.add_patch_chunk()->set_url("https://cdn.example/chunks/1.bin");
  File* file = manifest.add_file();
  file->set_filename("bin/game.dll");
  file->set_data_hash(0x1122334455667788ULL);
  file->set_patch_chunk_index(1);
  file->set_data_offset_inside_patch_chunk(4096);
  file->set_data_size_inside_patch_chunk(1234);
  VkzArchive* archive = manifest.add_vkz_archive();
  archive->set_filename("vantorix/data.wz");
  archive->set_size(5000);
  archive->add_entry()->set_header_hash(42);
  return manifest;
}

// One zstd frame of `raw`, with or without the content size in its header.
std::string Compress(const std::string& raw, bool declareSize = true) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

std::uint64_t HashOf(const std::string& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// Files that share content are all written from the piece of the first of them.
TEST(FirstFilesByHash, EachContentMapsToItsFirstFile) {
  Manifest manifest;
  const std::uint64_t hashes[] = {7, 9, 7, 0, 9, 7};
  for (const std::uint64_t hash : hashes) manifest.add_file()->set_data_hash(hash);
  const FirstFileMap first = FirstFilesByHash(manifest);
  const auto fileOf = [&](std::uint64_t hash) {
    const auto found = first.find(hash);
    return found != first.end() ? found->second : nullptr;
  };
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(fileOf(7), &manifest.file(0));
  EXPECT_EQ(fileOf(9), &manifest.file(1));
  EXPECT_EQ(fileOf(0), &manifest.file(3));
  EXPECT_EQ(fileOf(8), nullptr);
  EXPECT_TRUE(FirstFilesByHash(Manifest()).empty());
}

TEST(CreateManifestFilePath, TakesTheNameAfterTheLastSlashOrRefusesIt) {
  struct Case {
    std::string url;
    const char* name;  // null: invalid
  };
  const std::vector<Case> cases = {
      {"https://cdn.example/v1/abc.zst?sig=1", "abc.zst?sig=1"},
      {"https://cdn.example/v1/manifest%20a.zst#frag", "manifest%20a.zst#frag"},
      {"/m.zst", "m.zst"},
      {"abc.zst", nullptr},
      {"", nullptr},
      {"https://cdn.example/v1/", nullptr},
      {"https://cdn.example/..", nullptr},
      {"https://cdn.example/.", nullptr},
      {"https://cdn.example/a\\b", nullptr},
      {"https://cdn.example/c:x", nullptr},
      {"https://cdn.example/a\tb", nullptr},
      {std::string("https://cdn.example/a\0b", 23), nullptr},
  };
  TempDir temp;
  const TestPath cacheRoot(temp.path() + "/cache");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    ErrorInfo error;
    const NtPath path = CreateManifestFilePath(c.url, cacheRoot, &error);
    if (c.name != nullptr) {
      EXPECT_EQ(PosixOf(path), temp.path() + "/cache/" + c.name);
      EXPECT_EQ(error.method, nullptr);
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(path.Buffer, nullptr);
      EXPECT_EQ(path.Length, 0);
      EXPECT_STREQ(error.method, "CreateManifestFilePath");
      EXPECT_EQ(error.code, -1);
      EXPECT_EQ(std::string(error.MessageText()),
                "Invalid manifestUrl: " + std::string(c.url.c_str()));
      EXPECT_EQ(log.Text(), "ERROR: CreateManifestFilePath failed, invalid manifestUrl " +
                                std::string(c.url.c_str()) + "\n");
    }
  }
}

class LoadManifestFromDiskTest : public testing::Test {
 protected:
  std::string WriteCached(const std::string& bytes) { return temp_.Write("manifest.zst", bytes); }

  TempDir temp_;
  LogCapture log_;
};

TEST_F(LoadManifestFromDiskTest, MissingFileIsFalseWithoutALogLine) {
  Manifest manifest;
  EXPECT_FALSE(LoadManifestFromDisk(manifest, 0, TestPath(temp_.path() + "/absent.zst")));
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(LoadManifestFromDiskTest, HashMismatchIsLoggedAndRefused) {
  const std::string bytes = Compress(SampleManifest().SerializeAsString());
  const std::uint64_t actual = HashOf(bytes);
  const std::uint64_t expected = actual ^ 1;
  Manifest manifest;
  EXPECT_FALSE(LoadManifestFromDisk(manifest, expected, TestPath(WriteCached(bytes))));
  EXPECT_EQ(
      log_.Text(),
      platform::Format("ERROR: LoadManifestFromDisk couldn't validate local manifest hash, "
                       "local manifest hash 0x%016llx didn't match expected hash 0x%016llx.\n",
                       actual, expected));
  EXPECT_EQ(manifest.file_size(), 0);
}

TEST_F(LoadManifestFromDiskTest, MatchingOrZeroHashParsesTheFile) {
  const Manifest original = SampleManifest();
  const std::string bytes = Compress(original.SerializeAsString());
  const TestPath path(WriteCached(bytes));
  for (std::uint64_t expected : {HashOf(bytes), std::uint64_t{0}}) {
    Manifest manifest;
    ASSERT_TRUE(LoadManifestFromDisk(manifest, expected, path));
    EXPECT_EQ(manifest.SerializeAsString(), original.SerializeAsString());
  }
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(LoadManifestFromDiskTest, HashZeroStillNeedsAFileThatParses) {
  Manifest manifest;
  EXPECT_FALSE(LoadManifestFromDisk(manifest, 0, TestPath(WriteCached("not a zstd frame"))));
  EXPECT_NE(log_.Text().find("ZSTD_getFrameContentSize"), std::string::npos);
}

TEST(DecompressAndParseManifest, FailuresAreLoggedAndRecordedAtTheirStep) {
  const std::string good = SampleManifest().SerializeAsString();
  const std::string frame = Compress(good);
  const auto name = [](std::size_t code) { return std::string(ZSTD_getErrorName(code)); };
  const auto negative = [](ZSTD_ErrorCode code) { return -static_cast<long long>(code); };
  // Which error zstd names for bytes after the frame depends on them; it must be an error.
  const std::string garbage = frame + "0123456789abcdef";
  std::string scratch(good.size(), '\0');
  const std::size_t garbageResult =
      ZSTD_decompress(scratch.data(), scratch.size(), garbage.data(), garbage.size());
  ASSERT_TRUE(ZSTD_isError(garbageResult));
  struct Case {
    const char* label;
    std::string input;
    std::string method;
    std::int32_t code;
    std::string details;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"size not declared", Compress(good, false), "ZSTD_getFrameContentSize", 1,
       name(ZSTD_CONTENTSIZE_UNKNOWN),
       "DecompressAndParseManifest() failed, ZSTD_getFrameContentSize() returned invalid value "
       "-1, error: " +
           name(ZSTD_CONTENTSIZE_UNKNOWN)},
      {"not a frame", "plain text, not zstd", "ZSTD_getFrameContentSize", 1,
       name(ZSTD_CONTENTSIZE_ERROR),
       "DecompressAndParseManifest() failed, ZSTD_getFrameContentSize() returned invalid value "
       "-2, error: " +
           name(ZSTD_CONTENTSIZE_ERROR)},
      {"no bytes", "", "ZSTD_getFrameContentSize", 1, name(ZSTD_CONTENTSIZE_ERROR),
       "DecompressAndParseManifest() failed, ZSTD_getFrameContentSize() returned invalid value "
       "-2, error: " +
           name(ZSTD_CONTENTSIZE_ERROR)},
      {"second frame", frame + Compress("more content"), "ZSTD_decompress",
       static_cast<std::int32_t>(negative(ZSTD_error_dstSize_tooSmall)),
       "Destination buffer is too small",
       platform::Format("DecompressAndParseManifest failed(), decompressed size %lld didn't "
                        "match decompressed capacity %zu, error: Destination buffer is too small.",
                        negative(ZSTD_error_dstSize_tooSmall), good.size())},
      {"trailing garbage", garbage, "ZSTD_decompress", static_cast<std::int32_t>(garbageResult),
       name(garbageResult),
       platform::Format("DecompressAndParseManifest failed(), decompressed size %zd didn't "
                        "match decompressed capacity %zu, error: %s.",
                        garbageResult, good.size(), name(garbageResult).c_str())},
      // Field 1, length 5, one byte present.
      {"corrupt message", Compress(std::string("\x0a\x05\x01", 3)), "ParseFromArray", 0,
       "set by the caller",
       "DecompressAndParseManifest() failed, failed to deserialize local manifest."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool withRecord : {true, false}) {
      LogCapture log;
      UpdateFailure failure;
      failure.attemptedAction = DownloadManifest;
      failure.errorDetails = "set by the caller";
      Manifest manifest = SampleManifest();
      EXPECT_FALSE(DecompressAndParseManifest(withRecord ? &failure : nullptr, manifest,
                                              c.input.data(), c.input.size()));
      EXPECT_EQ(log.Text(), "ERROR: " + c.logLine + "\n");
      EXPECT_EQ(failure.attemptedAction, DownloadManifest);
      if (!withRecord) {
        EXPECT_TRUE(failure.IsEmpty());
        continue;
      }
      EXPECT_EQ(failure.cannotProceedReason, UnableToDecompressData);
      EXPECT_EQ(failure.failedMethod, c.method);
      EXPECT_EQ(failure.errorCode, c.code);
      EXPECT_EQ(failure.errorDetails, c.details);
      EXPECT_EQ(failure.subject.Buffer, nullptr);
    }
  }
}

TEST(DecompressAndParseManifest, ParsesOneFrameAndReplacesTheMessage) {
  const Manifest original = SampleManifest();
  const std::string frame = Compress(original.SerializeAsString());
  Manifest manifest;
  manifest.add_patch_chunk()->set_url("left over from before");
  UpdateFailure failure;
  ASSERT_TRUE(DecompressAndParseManifest(&failure, manifest, frame.data(), frame.size()));
  EXPECT_EQ(manifest.SerializeAsString(), original.SerializeAsString());
  EXPECT_TRUE(failure.IsEmpty());
}

TEST(DecompressAndParseManifest, FrameDeclaringZeroBytesGivesAnEmptyManifest) {
  const std::string frame = Compress("");
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
  Manifest manifest = SampleManifest();
  EXPECT_TRUE(DecompressAndParseManifest(nullptr, manifest, frame.data(), frame.size()));
  EXPECT_EQ(manifest.ByteSizeLong(), 0u);
}

// A frame of one raw block of `payload` that declares `declared` bytes (single segment, 8-byte
// size), or of `rleBlocks` RLE blocks of `rleSize` bytes each.
std::string ForgedFrame(std::uint64_t declared, const std::string& payload, int rleBlocks = 0,
                        std::uint32_t rleSize = 0) {
  std::string frame = {'\x28', '\xB5', '\x2F', '\xFD', '\xE0'};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>(declared >> (8 * i)));
  const auto block = [&](std::uint32_t header) {
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>(header >> (8 * i)));
  };
  if (rleBlocks == 0) {
    block(static_cast<std::uint32_t>(payload.size()) << 3 | 1);
    frame += payload;
  }
  for (int i = 0; i < rleBlocks; ++i) {
    block(rleSize << 3 | 1u << 1 | (i + 1 == rleBlocks ? 1u : 0u));
    frame.push_back('\x5A');
  }
  return frame;
}

// The declared size is refused before anything is allocated for it when it is more than the
// frame's blocks can make or than a message can hold.
TEST(DecompressAndParseManifest, DeclaredSizeBeyondTheBlocksOrAMessageIsRefused) {
  struct Case {
    const char* label;
    std::string frame;
  };
  const std::vector<Case> cases = {
      // Magic, descriptor with an 8-byte content size, window, 2^60; no block.
      {"header alone", std::string("\x28\xB5\x2F\xFD\xC0\x58\0\0\0\0\0\0\0\x10", 14)},
      {"2^40 from 3 bytes", ForgedFrame(std::uint64_t{1} << 40, "abc")},
      {"1 GiB from 3 bytes", ForgedFrame(std::uint64_t{1} << 30, "abc")},
      // Blocks that could make 2^31 bytes, more than ParseFromArray takes.
      {"2^31 from RLE blocks", ForgedFrame(std::uint64_t{1} << 31, "", 1025, (1u << 21) - 1)},
      // Found by the fuzzer: a dictionary id, about 2^59 declared, one byte of block header.
      {"fuzzed", std::string("\x28\xb5\x2f\xfd\xf2\x5d\x20\x07\x00\xd4\x01\x0a\x0d\x21\x0a\x21",
                             16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const unsigned long long declared = ZSTD_getFrameContentSize(c.frame.data(), c.frame.size());
    ASSERT_FALSE(ZSTD_isError(declared));
    LogCapture log;
    UpdateFailure failure;
    Manifest manifest = SampleManifest();
    EXPECT_FALSE(DecompressAndParseManifest(&failure, manifest, c.frame.data(), c.frame.size()));
    EXPECT_EQ(log.Text(), platform::Format("ERROR: DecompressAndParseManifest() failed, declared "
                                           "content size %llu is more than a manifest holds or "
                                           "the frame's blocks make\n",
                                           declared));
    EXPECT_EQ(failure.cannotProceedReason, UnableToDecompressData);
    EXPECT_EQ(failure.failedMethod, "CheckedContentSize");
    EXPECT_EQ(failure.errorCode, 0);
    EXPECT_EQ(failure.errorDetails, "Declared content size " + std::to_string(declared) +
                                        " is more than a manifest holds or the frame's blocks "
                                        "make.");
    EXPECT_EQ(manifest.SerializeAsString(), SampleManifest().SerializeAsString());
  }
}

TEST(FormatAllocationFailure, FitsEveryValue) {
  struct Case {
    std::int64_t size;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "Failed to allocate 0 bytes."},
      {4096, "Failed to allocate 4096 bytes."},
      {-1, "Failed to allocate -1 bytes."},
      {INT64_MAX, "Failed to allocate 9223372036854775807 bytes."},
      {INT64_MIN, "Failed to allocate -9223372036854775808 bytes."},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAllocationFailure(c.size), c.text);
}

TEST(IsSafeManifestFileName, AcceptsOnlyRelativeSlashSeparatedNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"bin/game.dll", true},
      {"vantorix/data/a.b.c", true},
      {"x", true},
      {"bin/..x/.y", true},
      {"bin/a b/c~d", true},
      {"Bin/Upper.DLL", true},
      {"bin/" + std::string(156, 'n'), true},
      {"bin/" + std::string(157, 'n'), false},
      {"", false},
      {"/abs", false},
      {"bin/", false},
      {"bin//x", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"bin/./x", false},
      {"bin/../../x", false},
      {"bin/..", false},
      {"bin\\x", false},
      {"c:/x", false},
      {"bin/a:b", false},
      {"bin/a\nb", false},
      {"bin/\x7f", false},
      {std::string("bin/a\0b", 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeManifestFileName(c.name), c.safe) << c.name;
}

TEST(CheckManifestFileNames, OnlyTheGamesFoldersEachNameOnce) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> archives;
    const char* refusal;  // part of the failure's details; null when accepted
  };
  const std::vector<Case> cases = {
      {{"bin/game.dll", "vantorix/data/a.txt", "BIN/Other.dll", "Vantorix/x"}, {"vantorix/d.wz"},
       nullptr},
      // The same name twice keeps the first entry, as the map does.
      {{"bin/a.dll", "bin/a.dll"}, {}, nullptr},
      {{"bin/orvixxexe", "bin/orvix.exe.old", "bin/sub/orvix.exe"}, {}, nullptr},
      {{"updater/main.htm"}, {}, "outside bin/ and vantorix/"},
      {{"bin/a.dll", "data.txt"}, {}, "outside bin/ and vantorix/"},
      {{"binx/a"}, {}, "outside bin/ and vantorix/"},
      {{"vantorixx/a"}, {}, "outside bin/ and vantorix/"},
      {{}, {"cache/pack.wz"}, "outside bin/ and vantorix/"},
      {{"bin/orvix.exe"}, {}, "launcher's own executable"},
      {{"Bin/ORVIX.exe"}, {}, "launcher's own executable"},
      {{}, {"bin/orvix.exe"}, "launcher's own executable"},
      {{"bin/../updater/main.htm"}, {}, "Invalid file name"},
      {{"bin/a:b"}, {}, "Invalid file name"},
      {{"bin/Game.dll", "bin/game.DLL"}, {}, "bin/Game.dll and bin/game.DLL"},
      {{"vantorix/pack.wz"}, {"vantorix/Pack.wz"}, "differ only in letter case"},
      // One file would get both roles, or two rewrites.
      {{"vantorix/cfg.bin"}, {"vantorix/cfg.bin"}, "Archive name used more than once"},
      {{}, {"vantorix/d.wz", "vantorix/d.wz"}, "Archive name used more than once"},
      {{"bin/maps", "bin/Maps/x"}, {}, "also a folder of another"},
      {{"vantorix/a/b/c", "vantorix/a"}, {}, "also a folder of another"},
      {{}, {"vantorix/a/b.wz", "vantorix/a"}, "also a folder of another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.empty() ? c.archives.front() : c.files.front());
    Manifest manifest;
    for (const std::string& name : c.files) manifest.add_file()->set_filename(name);
    for (const std::string& name : c.archives) manifest.add_vkz_archive()->set_filename(name);
    UpdateFailure failure;
    LogCapture log;
    const bool accepted = CheckManifestFileNames(manifest, failure);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(accepted) << failure.errorDetails;
      EXPECT_TRUE(failure.IsEmpty());
      EXPECT_EQ(log.Text(), "");
      continue;
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(failure.attemptedAction, AddTopLevelFileToDownloadQueue);
    EXPECT_EQ(failure.cannotProceedReason, UnableToOpenOutputFileForWriting);
    EXPECT_EQ(failure.failedMethod, "CheckManifestFileNames");
    EXPECT_NE(failure.errorDetails.find(c.refusal), std::string::npos) << failure.errorDetails;
    EXPECT_NE(log.Text().find(failure.errorDetails), std::string::npos) << log.Text();
  }
}

TEST(PatchChunkUrl, NullOutsideTheChunkList) {
  const Manifest manifest = SampleManifest();
  ASSERT_NE(PatchChunkUrl(manifest, 0), nullptr);
  EXPECT_EQ(*PatchChunkUrl(manifest, 0), "https://cdn.example/chunks/0.bin");
  ASSERT_NE(PatchChunkUrl(manifest, 1), nullptr);
  EXPECT_EQ(*PatchChunkUrl(manifest, 1), "https://cdn.example/chunks/1.bin");
  // 2^32 would name chunk 0 if the index were cut to 32 bits.
  for (std::int64_t index : {std::int64_t{2}, std::int64_t{-1}, std::int64_t{1} << 32,
                             (std::int64_t{1} << 32) + 1, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(PatchChunkUrl(manifest, index), nullptr) << index;
  }
  EXPECT_EQ(PatchChunkUrl(Manifest(), 0), nullptr);
}

}  // namespace
