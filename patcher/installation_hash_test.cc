/*
 * Checks the installation hash against values worked out here by a second route. The tests fill a
 * real temporary folder, run CalculateInstallationHash or ProcessWZ on it and compare the result
 * with a chain of Mix steps, which for a whole tree starts at kSeed and takes the Wy hash of each
 * content in the expected order. MakeArchive supplies archives together with the hash of their
 * directory, which the chain takes after the plain files. Standard output is captured during a
 * run, since the per-file and error lines are part of what is checked.
 */
#include "patcher/installation_hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/wz_archive.h"
#include "shell/content_hash.h"
#include "shell/nt_file.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/posix_tree.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace {

using test_support::MakeFolderChainBeyondPathMax;
using test_support::RemoveTreeAt;
using test_support::TestPath;

// Written out again instead of using kInstallationHashSeed, so a changed constant in the header
// makes the tests fail.
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

std::uint64_t Wy(std::string_view bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// h × f as a 128-bit product, low half XOR high half.
std::uint64_t Mix(std::uint64_t h, std::uint64_t f) {
  __extension__ const unsigned __int128 product = static_cast<unsigned __int128>(h) * f;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The order counts: two values v1 and v2 give Mix(Mix(h, v1), v2). An empty list gives h back,
// which is how a tree without files ends at kSeed.
std::uint64_t Fold(const std::vector<std::uint64_t>& values, std::uint64_t h = kSeed) {
  for (std::uint64_t value : values) h = Mix(h, value);
  return h;
}

std::string AsString(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An archive of two entries (one stored, one compressed) and the hash of its directory and footer.
struct Archive {
  std::string bytes;
  std::uint64_t directoryHash;
};

Archive MakeArchive(std::string_view tag) {
  const std::string first = "first entry of " + std::string(tag);
  const std::string second(300, tag.empty() ? 'x' : tag[0]);
  std::vector<publish::PackedEntry> entries;
  entries.push_back(publish::MakePackedEntry(
      "data/one.bin", {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}, false));
  entries.push_back(publish::MakePackedEntry(
      "data/two.bin", {reinterpret_cast<const std::uint8_t*>(second.data()), second.size()}, true));
  // In the built archive the directory begins right after the entries, so the sum of their sizes
  // is its offset, and the rest up to the end of the file is what ProcessWZ hashes.
  std::size_t entriesSize = 0;
  for (const auto& entry : entries) entriesSize += entry.bytes.size();
  Archive archive{AsString(publish::BuildArchive(entries)), 0};
  archive.directoryHash = Wy(std::string_view(archive.bytes).substr(entriesSize));
  return archive;
}

// Names in `folder` in listing order.
std::vector<std::string> ListingOrder(const std::string& folder) {
  // readdir gives the file system's own order, which is not sorted and may differ between
  // machines. A folder that cannot be opened gives an empty list.
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// An installation root of its own with "bin" and "vantorix" filled by the test.
class InstallTree {
 public:
  InstallTree() : dir_("orvix-hash") {}

  const std::string& root() const { return dir_.path(); }
  std::string PathOf(const std::string& relative) const { return root() + "/" + relative; }

  void Add(const std::string& relative, std::string_view content) const {
    const std::filesystem::path file = PathOf(relative);
    std::filesystem::create_directories(file.parent_path());
    // A string_view is written by its length, so the zero bytes in an archive are kept; the
    // temporary stream closes the file before the hash reads it.
    std::ofstream(file, std::ios::binary) << content;
  }

  // CalculateInstallationHash with the runner at bin\orvix.exe; `output` receives what it wrote
  // to standard output (the per-file lines and the log lines).
  std::uint64_t Hash(std::string* output = nullptr) const {
    const TestPath installRoot(root());
    const TestPath runner(PathOf("bin/orvix.exe"));
    testing::internal::CaptureStdout();
    const std::uint64_t hash = CalculateInstallationHash(installRoot, runner);
    std::fflush(stdout);
    std::string captured = testing::internal::GetCapturedStdout();
    if (output != nullptr) *output = std::move(captured);
    return hash;
  }

 private:
  test_support::TempDir dir_;
};

struct TreeFile {
  std::string path;
  std::string content;
};

std::uint64_t HashOf(const std::vector<TreeFile>& files) {
  InstallTree tree;
  for (const TreeFile& file : files) tree.Add(file.path, file.content);
  return tree.Hash();
}

// `name` is the path as printed: below the root, in lower case and with forward slashes. `hash` is
// the installation hash after this file was mixed in.
std::string FileLine(const std::string& name, std::uint64_t fileHash, std::uint64_t hash) {
  char line[400];
  std::snprintf(line, sizeof line, "%s fileHash: %016llx, installation hash: %016llx\n",
                name.c_str(), static_cast<unsigned long long>(fileHash),
                static_cast<unsigned long long>(hash));
  return line;
}

// ---------------------------------------------------------------------------------------------

TEST(MixInstallationHash, IsTheFoldedProduct) {
  // A zero factor makes the product 0, and from then on the hash would stay 0 whatever follows; 1
  // leaves it unchanged, as the high half is 0.
  EXPECT_EQ(MixInstallationHash(kSeed, 0), 0u);
  EXPECT_EQ(MixInstallationHash(kSeed, 1), kSeed);
  // 2^63 × 2: the product is exactly 2^64, low half 0, high half 1.
  EXPECT_EQ(MixInstallationHash(0x8000000000000000ULL, 2), 1u);
  // (2^64 - 1)^2 is 2^128 - 2^65 + 1: low half 1, high half 2^64 - 2, whose XOR is again 2^64 - 1.
  EXPECT_EQ(MixInstallationHash(~0ULL, ~0ULL), Mix(~0ULL, ~0ULL));
  EXPECT_EQ(MixInstallationHash(kSeed, 0x0123456789abcdefULL), Mix(kSeed, 0x0123456789abcdefULL));
}

TEST(CalculateInstallationHash, RootWithoutGameFoldersGivesTheSeed) {
  InstallTree missing;
  EXPECT_EQ(missing.Hash(), kSeed);

  InstallTree empty;
  std::filesystem::create_directories(empty.PathOf("bin"));
  std::filesystem::create_directories(empty.PathOf("vantorix/sub"));
  std::string output;
  EXPECT_EQ(empty.Hash(&output), kSeed);
  EXPECT_EQ(output, "");  // a missing folder is not an error

  InstallTree other;
  other.Add("game/a.dll", "outside the two folders");
  other.Add("b.dll", "beside them");
  EXPECT_EQ(other.Hash(), kSeed);
}

TEST(CalculateInstallationHash, FoldsPlainFilesInByteOrderThenArchives) {
  InstallTree tree;
  const Archive archive = MakeArchive("z");
  // Added in the reverse of the fold order, so a hash that followed the order of creation would
  // not match.
  tree.Add("vantorix/data/z.wz", archive.bytes);
  tree.Add("vantorix/A.dat", "alpha");
  tree.Add("bin/b.dll", "beta");

  // "\bin\b.dll" < "\vantorix\A.dat"; the archive comes after every plain file.
  const std::uint64_t h1 = Mix(kSeed, Wy("beta"));
  const std::uint64_t h2 = Mix(h1, Wy("alpha"));
  const std::uint64_t h3 = Mix(h2, archive.directoryHash);

  std::string output;
  EXPECT_EQ(tree.Hash(&output), h3);
  EXPECT_EQ(output,
            FileLine("/bin/b.dll", Wy("beta"), h1) + FileLine("/vantorix/a.dat", Wy("alpha"), h2));
}

TEST(CalculateInstallationHash, OrderIsTheByteOrderOfTheUtf16Paths) {
  struct Case {
    const char* what;
    std::vector<TreeFile> files;
    std::vector<std::string> order;  // contents in the order they must be folded
  };
  // Names are given in UTF-8 but sorted by UTF-16LE bytes. Z is 5A and a is 61; the full stop is
  // 2E and the backslash 5C. U+0100 is stored as 00 01 and U+00FF as FF 00, so the larger code
  // point comes first. U+0141 is 41 01, which puts it between A (41 00) and B (42 00).
  const std::vector<Case> cases = {
      {"upper case before lower case", {{"bin/a.dll", "1"}, {"bin/Z.dll", "2"}}, {"2", "1"}},
      {"full stop before backslash", {{"bin/x/z", "1"}, {"bin/x.y", "2"}}, {"2", "1"}},
      {"shorter path first on a common prefix", {{"bin/ab.c", "1"}, {"bin/ab", "2"}}, {"2", "1"}},
      {"low byte first: U+0100 before U+00FF",
       {{"bin/\xC3\xBF.dll", "1"}, {"bin/\xC4\x80.dll", "2"}},
       {"2", "1"}},
      {"U+0041 before U+0141 before U+0042",
       {{"bin/B", "1"}, {"bin/\xC5\x81", "2"}, {"bin/A", "3"}},
       {"3", "2", "1"}},
      {"bin before vantorix", {{"vantorix/a", "1"}, {"bin/z", "2"}}, {"2", "1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> hashes;
    for (const std::string& content : c.order) hashes.push_back(Wy(content));
    EXPECT_EQ(HashOf(c.files), Fold(hashes)) << c.what;
  }
}

TEST(CalculateInstallationHash, LetterCaseMattersOnlyThroughTheOrder) {
  struct Case {
    const char* what;
    std::vector<TreeFile> first;
    std::vector<TreeFile> second;
    bool same;
  };
  // File names are not mixed in, only contents, so a change of case shows when it moves a file. B
  // (42) sorts before a (61) while b (62) does not; SUB (53) goes before T (54) but sub (73) after
  // it, and z (7A) follows both spellings.
  const std::vector<Case> cases = {
      {"B moves before a",
       {{"bin/a", "1"}, {"bin/b", "2"}},
       {{"bin/a", "1"}, {"bin/B", "2"}},
       false},
      {"A stays before c",
       {{"bin/a", "1"}, {"bin/c", "2"}},
       {{"bin/A", "1"}, {"bin/c", "2"}},
       true},
      {"folder name case, order kept",
       {{"bin/sub/x", "1"}, {"bin/z", "2"}},
       {{"bin/SUB/x", "1"}, {"bin/z", "2"}},
       true},
      {"folder name case, order changed",
       {{"bin/sub/x", "1"}, {"bin/T", "2"}},
       {{"bin/SUB/x", "1"}, {"bin/T", "2"}},
       false},
  };
  for (const Case& c : cases) {
    const std::uint64_t first = HashOf(c.first);
    const std::uint64_t second = HashOf(c.second);
    if (c.same) {
      EXPECT_EQ(first, second) << c.what;
    } else {
      EXPECT_NE(first, second) << c.what;
    }
  }
}

TEST(CalculateInstallationHash, EmptyFileIsMixedLikeAnyOther) {
  const std::uint64_t without = HashOf({{"bin/a.dll", "a"}});
  const std::uint64_t with = HashOf({{"bin/a.dll", "a"}, {"bin/e.dll", ""}});
  EXPECT_NE(with, without);
  EXPECT_EQ(with, Fold({Wy("a"), Wy("")}));
}

TEST(CalculateInstallationHash, ClassifiesByCaseSensitiveExtension) {
  InstallTree tree;
  const Archive archive = MakeArchive("z");
  tree.Add("bin/x.WZ", "plain x");
  tree.Add("bin/y.Wz", "plain y");
  tree.Add("bin/z.wz", archive.bytes);
  tree.Add("bin/a.old", "deleted");
  tree.Add("bin/a.OLD", "plain a");
  tree.Add("vantorix/sub/b.old", "deleted too");
  tree.Add("vantorix/wz", "plain wz");

  // Byte order: "bin\a.OLD" < "bin\x.WZ" < "bin\y.Wz" < "vantorix\wz".
  EXPECT_EQ(tree.Hash(), Mix(Fold({Wy("plain a"), Wy("plain x"), Wy("plain y"), Wy("plain wz")}),
                             archive.directoryHash));
  // The hash run itself changes the tree: it deletes "*.old" in bin and in a subfolder alike,
  // while a.OLD stays and is hashed as a plain file.
  EXPECT_FALSE(std::filesystem::exists(tree.PathOf("bin/a.old")));
  EXPECT_FALSE(std::filesystem::exists(tree.PathOf("vantorix/sub/b.old")));
  EXPECT_TRUE(std::filesystem::exists(tree.PathOf("bin/a.OLD")));
  EXPECT_TRUE(std::filesystem::exists(tree.PathOf("bin/z.wz")));
}

TEST(CalculateInstallationHash, LeavesOutTheRunnerInBinOnly) {
  struct Case {
    const char* what;
    std::vector<TreeFile> files;
    std::vector<std::string> hashed;  // contents in fold order
  };
  // Hash names bin\orvix.exe as the runner. The match ignores case but covers the whole path, so
  // equal names in other folders are hashed. With both spellings present, ORVIX.EXE sorts first (O
  // is 4F, o is 6F) and is left out, which keeps "lower".
  const std::vector<Case> cases = {
      {"exact spelling", {{"bin/orvix.exe", "runner"}, {"bin/a.dll", "a"}}, {"a"}},
      {"upper case", {{"bin/ORVIX.EXE", "runner"}, {"bin/a.dll", "a"}}, {"a"}},
      {"mixed case", {{"bin/Orvix.Exe", "runner"}, {"bin/a.dll", "a"}}, {"a"}},
      {"a copy in the game folder counts",
       {{"bin/orvix.exe", "runner"}, {"vantorix/orvix.exe", "copy"}},
       {"copy"}},
      {"a copy in a subfolder of bin counts",
       {{"bin/sub/orvix.exe", "nested"}, {"bin/a.dll", "a"}},
       {"a", "nested"}},
      // Two spellings side by side: only the first in byte order goes.
      {"only the first match", {{"bin/orvix.exe", "lower"}, {"bin/ORVIX.EXE", "upper"}}, {"lower"}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> hashes;
    for (const std::string& content : c.hashed) hashes.push_back(Wy(content));
    EXPECT_EQ(HashOf(c.files), Fold(hashes)) << c.what;
  }
}

TEST(CalculateInstallationHash, RejectedArchivesAreSkippedWithTheirLogLine) {
  const Archive good = MakeArchive("g");
  const Archive base = MakeArchive("b");

  std::string badSignature = base.bytes;
  // The footer fills the last 98 bytes, so this is the first byte of its signature; flipping one
  // bit is sure to change it.
  badSignature[badSignature.size() - kZip64FooterSize] ^= 1;
  std::string beyondEnd = base.bytes;
  std::uint8_t* footer =
      reinterpret_cast<std::uint8_t*>(beyondEnd.data() + beyondEnd.size() - kZip64FooterSize);
  // Offset 48 of the ZIP64 end record holds the start of the central directory; the file size plus
  // 1 is the first value past the end.
  StoreU64(footer + 48, beyondEnd.size() + 1);

  struct Case {
    std::string bytes;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {std::string(97, 'P'), "ERROR: ProcessWZ() failed, file size 97 is too small\n"},
      {badSignature,
       "ERROR: ProcessWZ() failed, wz archive doesn't have the right footer signature\n"},
      {beyondEnd, "ERROR: ProcessWZ() failed, invalid startOfCentralDirectory " +
                      std::to_string(beyondEnd.size() + 1) + " relative to the file size " +
                      std::to_string(beyondEnd.size()) + "\n"},
  };
  for (const Case& c : cases) {
    InstallTree tree;
    tree.Add("bin/a.dll", "a");
    tree.Add("bin/bad.wz", c.bytes);
    tree.Add("vantorix/good.wz", good.bytes);
    tree.Add("vantorix/v.dll", "v");
    std::string output;
    EXPECT_EQ(tree.Hash(&output), Mix(Fold({Wy("a"), Wy("v")}), good.directoryHash)) << c.logLine;
    EXPECT_NE(output.find(c.logLine), std::string::npos) << output;
  }
}

TEST(CalculateInstallationHash, FilesHeldWithoutReadSharingAreLeftOut) {
  InstallTree tree;
  const Archive archive = MakeArchive("h");
  tree.Add("bin/a.dll", "a");
  tree.Add("bin/held.dll", "held");
  tree.Add("bin/held.wz", archive.bytes);
  tree.Add("vantorix/v.dll", "v");

  ErrorInfo error;
  // Both handles must stay open across Hash: they share the files with nobody, so the open inside
  // the hash fails. Closed earlier, the files would be hashed and the test would fail.
  const NtHandle heldFile = OpenFileExclusive(TestPath(tree.PathOf("bin/held.dll")), &error);
  const NtHandle heldArchive = OpenFileExclusive(TestPath(tree.PathOf("bin/held.wz")), &error);
  ASSERT_TRUE(heldFile && heldArchive);

  std::string output;
  EXPECT_EQ(tree.Hash(&output), Fold({Wy("a"), Wy("v")}));
  EXPECT_NE(output.find("ERROR: CalculateInstallationHash() failed, method NtOpenFile returned "
                        "error code "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("ERROR: ProcessWZ() failed, NtOpenFile returned error "), std::string::npos)
      << output;
}

TEST(CalculateInstallationHash, LongPathsArePrintedCutAndHashedInFull) {
  struct Case {
    std::size_t nameLength;  // below "vantorix/" (10 characters with the leading slash)
    std::string printed;
  };
  // The limit is 160 printed characters: 10 for "/vantorix/" and 150 of the name. 151 is the first
  // length to be cut, and "..." is added after the 160. The names are created with capital N and
  // printed in lower case.
  const std::vector<Case> cases = {
      {150, "/vantorix/" + std::string(150, 'n')},
      {151, "/vantorix/" + std::string(150, 'n') + "..."},
      {240, "/vantorix/" + std::string(150, 'n') + "..."},
  };
  for (const Case& c : cases) {
    InstallTree tree;
    tree.Add("vantorix/" + std::string(c.nameLength, 'N'), "long");
    std::string output;
    EXPECT_EQ(tree.Hash(&output), Mix(kSeed, Wy("long")));
    EXPECT_EQ(output, FileLine(c.printed, Wy("long"), Mix(kSeed, Wy("long"))));
  }
}

TEST(CalculateInstallationHash, UnlistableFolderKeepsWhatWasFoundBeforeIt) {
  InstallTree tree;
  // Sixteen files, each holding its own letter, give the listing a chance to put some before and
  // some after "deep".
  for (char c = 'a'; c <= 'p'; ++c) tree.Add(std::string("bin/") + c + ".dll", std::string(1, c));
  std::filesystem::create_directories(tree.PathOf("bin/deep"));
  // Below deep the path grows longer than PATH_MAX, so the walk fails to open a folder there even
  // when run as root, whom missing permissions would not stop.
  ASSERT_TRUE(MakeFolderChainBeyondPathMax(tree.PathOf("bin/deep")));
  tree.Add("vantorix/v.dll", "v");

  // The walk of "bin" ends at "deep"; the files listed before it are hashed, and so is
  // "vantorix".
  std::vector<std::string> names;
  // Which files are found depends on the file system's listing order, so the expected set is read
  // from the folder itself.
  for (const std::string& name : ListingOrder(tree.PathOf("bin"))) {
    if (name == "deep") break;
    names.push_back(name);
  }
  // The listing decides only which files count; the fold still takes them in byte order.
  std::sort(names.begin(), names.end());
  std::vector<std::uint64_t> hashes;
  for (const std::string& name : names) hashes.push_back(Wy(name.substr(0, 1)));
  hashes.push_back(Wy("v"));

  std::string output;
  const std::uint64_t hash = tree.Hash(&output);
  const int root = open(tree.PathOf("bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RemoveTreeAt(root, "deep");
  close(root);

  EXPECT_EQ(hash, Fold(hashes));
  EXPECT_NE(output.find("ERROR: VisitDirectory() failed, NtOpenFile returned error code "),
            std::string::npos)
      << output;
}

TEST(ProcessWZ, MixesTheDirectoryAndFooterOrRejects) {
  test_support::TempDir dir("orvix-wz");
  const Archive archive = MakeArchive("p");

  std::uint8_t footerOnly[kZip64FooterSize];
  MakeZip64Footer(0, 0, 0, footerOnly);
  const std::string footerText(reinterpret_cast<const char*>(footerOnly), sizeof footerOnly);

  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
    std::uint64_t mixed;  // when accepted
  };
  // The hashed part runs from the directory start to the end of the file. With start 0 and six
  // bytes of prefix that is all 104 bytes, prefix included; dropping one byte of the footer leaves
  // 97, too few to be accepted.
  const std::vector<Case> cases = {
      {"archive", archive.bytes, true, archive.directoryHash},
      {"footer only", footerText, true, Wy(footerText)},
      {"97 bytes", footerText.substr(1), false, 0},
      {"bytes before a directory start of 0", "prefix" + footerText, true,
       Wy("prefix" + footerText)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("a.wz", c.bytes);
    // A start value other than 0 shows that the directory hash is mixed into the given hash and
    // that a rejection leaves it alone.
    std::uint64_t hash = 12345;
    testing::internal::CaptureStdout();
    const bool accepted = ProcessWZ(TestPath(path), hash);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, c.accepted) << c.what;
    EXPECT_EQ(hash, c.accepted ? Mix(12345, c.mixed) : 12345u) << c.what;
  }
}

TEST(ProcessWZ, RejectsADirectoryOfFourGiB) {
  test_support::TempDir dir("orvix-wz");
  // A sparse file of 4 GiB + 98 bytes whose directory would start at 0.
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(0, 0, 0, footer);
  // 4294967394 bytes; from start 0 to the end the directory would be longer than a 32-bit count
  // can hold.
  const std::uint64_t size = (std::uint64_t{1} << 32) + kZip64FooterSize;
  const std::string path = dir.path() + "/big.wz";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Writing only at offset 2^32 leaves a hole before the footer, so the file has its full length
  // while taking next to no disk space where sparse files are supported.
  ASSERT_EQ(pwrite(fd, footer, sizeof footer, static_cast<off_t>(size - sizeof footer)),
            static_cast<ssize_t>(sizeof footer));
  close(fd);

  std::uint64_t hash = 7;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ProcessWZ(TestPath(path), hash));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(hash, 7u);
  EXPECT_NE(output.find("invalid startOfCentralDirectory 0 relative to the file size " +
                        std::to_string(size)),
            std::string::npos)
      << output;
}

// A start near 2^64 makes size - start wrap to a small count; it lies beyond the end all the same.
TEST(ProcessWZ, RejectsAStartBeyondTheEndWhoseDifferenceWraps) {
  test_support::TempDir dir("orvix-wz");
  const Archive archive = MakeArchive("w");
  // Taken modulo 2^64, size - start comes to size + 1, size + 65536 and size + 4294967295, so a
  // check of the difference alone could pass a start far outside the file.
  for (const std::uint64_t start :
       {~std::uint64_t{0}, ~std::uint64_t{0} - 0xFFFF, std::uint64_t{0} - 0xFFFFFFFFu}) {
    std::string bytes = archive.bytes;
    StoreU64(reinterpret_cast<std::uint8_t*>(bytes.data() + bytes.size() - kZip64FooterSize + 48),
             start);
    const std::string path = dir.Write("a.wz", bytes);
    std::uint64_t hash = 7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ProcessWZ(TestPath(path), hash)) << start;
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hash, 7u) << start;
    // The log prints the start as a signed number: 2^64 - 1 appears as -1 and the second value as
    // -65536.
    EXPECT_NE(output.find("invalid startOfCentralDirectory " +
                          std::to_string(static_cast<long long>(start)) +
                          " relative to the file size " + std::to_string(bytes.size())),
              std::string::npos)
        << output;
  }
}

TEST(ProcessWZ, MissingFileIsLogged) {
  test_support::TempDir dir("orvix-wz");
  std::uint64_t hash = 7;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ProcessWZ(TestPath(dir.path() + "/none.wz"), hash));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(hash, 7u);
  // rfind with position 0 tests for a prefix, so nothing may be printed before the error line.
  EXPECT_EQ(output.rfind("ERROR: ProcessWZ() failed, NtOpenFile returned error ", 0), 0u) << output;
}

TEST(InstallationFileSet, OrdersByUtf16LittleEndianBytes) {
  auto path = [](std::u16string_view text) {
    UNICODE_STRING view{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<WCHAR*>(text.data())};
    NtPath copy;
    copy.CopyFrom(view);
    return copy;
  };
  InstallationFileSet set;
  for (std::u16string_view text : {u"b", u"\u00ff", u"a\\z", u"Z", u"\u0100", u"a.y", u"a", u""}) {
    set.insert(path(text));
  }
  std::vector<std::u16string_view> order;
  for (const NtPath& element : set) order.push_back(element.View());
  // The bytes behind this order: U+0100 is 00 01, Z is 5A 00, a is 61 00, b is 62 00 and U+00FF is
  // FF 00. The empty text comes before everything, and a before a.y (next byte 2E) and a\z (5C),
  // since a shorter text that matches so far goes first.
  const std::vector<std::u16string_view> expected = {u"",    u"\u0100", u"Z", u"a",
                                                     u"a.y", u"a\\z",   u"b", u"\u00ff"};
  EXPECT_EQ(order, expected);
}

}  // namespace
