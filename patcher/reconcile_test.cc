/*
 * Tests the reconciliation and the sizing of an update on real files in a temporary installation
 * tree. The fixture creates the two walked folders, writes and reads files through ordinary
 * streams, and hands the code under test the same paths as TestPath objects. Failures are provoked
 * with handles that are kept open and with folders nested too deep to open, then checked in the
 * failure record, in the log text and in what is left on disk and in the map. Insertion into the
 * map and the archive scan are also tested by themselves.
 */
#include "patcher/reconcile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patcher/wz_archive.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::PosixOf;
using test_support::TempDir;
using test_support::TestPath;

// Uses the hash function of the code under test, so that expected and computed values agree.
std::uint64_t HashOf(std::string_view bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

// Forms a key as the insertion does, but without its checks: the name must not be longer than the
// key's text.
RelativePathKey Key(std::string_view name) {
  RelativePathKey key{};
  key.length = static_cast<std::uint32_t>(name.size());
  std::memcpy(key.text, name.data(), name.size());
  return key;
}

// The expected text comes from ErrorInfo itself, so the tests do not depend on the wording of a
// system message.
std::string ErrorText(const char* method, NTSTATUS status) {
  ErrorInfo error;
  error.SetNtStatus(method, status);
  return error.MessageText() != nullptr ? error.MessageText() : "";
}

// Only a view: the text has to live as long as the span is used. A temporary string lasts until
// the end of the full expression, which is enough for an argument.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An installation root "<temp>/Orvix" with its "bin" and "vantorix" folders.
class InstallTree : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the tree would be created at "/Orvix", outside any temporary folder.
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path() + "/Orvix";
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/vantorix");
  }

  std::string Posix(const std::string& relative) const { return root_ + "/" + relative; }
  TestPath Nt(const std::string& relative) const { return TestPath(Posix(relative)); }
  TestPath Root() const { return TestPath(root_); }
  // Only the path; the file exists just in the tests that put it there.
  TestPath Runner() const { return Nt("bin/orvix.exe"); }

  // Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes, and
  // so the hash, exactly as given.
  void Put(const std::string& relative, std::string_view content) const {
    const fs::path path = Posix(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  bool Exists(const std::string& relative) const { return fs::exists(Posix(relative)); }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Posix(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir temp_;
  std::string root_;
  LogCapture log_;
};

using Reconcile = InstallTree;

// How a case enters the manifest map: not at all, with the hash of its own content, with another
// hash, as an archive name, or as a plain file whose hash is 0.
enum class Listed { No, SameContent, OtherContent, Archive, ZeroHash };

// All cases share one tree and one map, so a single run also shows that they do not disturb each
// other. Results are read only after that run.
TEST_F(Reconcile, EachFileIsKeptOrDeletedByItsManifestEntry) {
  struct Case {
    const char* local;  // null: no local file
    std::string content;
    const char* manifest;  // the name in the manifest; null with Listed::No
    Listed listed;
    bool kept;
    bool keyLeft;
  };
  // The last two values tell whether the local file survives and whether its key remains. An
  // outdated file gives false, true: it is gone and its name is left to be downloaded. An
  // up-to-date one gives true, false.
  const std::vector<Case> cases = {
      {"bin/unlisted.txt", "u", nullptr, Listed::No, false, false},
      {"vantorix/sub/unlisted.bin", "u", nullptr, Listed::No, false, false},
      {"bin/game.dll", "game", "bin/game.dll", Listed::SameContent, true, false},
      {"bin/MixedCase.DLL", "mixed", "bin/mixedcase.dll", Listed::SameContent, true, false},
      {"vantorix/data/level.dat", "old level", "vantorix/data/level.dat", Listed::OtherContent,
       false, true},
      {"vantorix/data.wz", "archive", "vantorix/data.wz", Listed::Archive, true, true},
      {"bin/settings.ini", "mine", "bin/settings.ini", Listed::ZeroHash, true, true},
      // Manifest names are not normalised: these never match their local file.
      {"bin/Upper.dll", "upper", "bin/Upper.dll", Listed::SameContent, false, true},
      {"bin/sub/win.dll", "win", "bin\\sub\\win.dll", Listed::SameContent, false, true},
      // Only the launcher in "bin" is protected.
      {"vantorix/orvix.exe", "the launcher", nullptr, Listed::No, false, false},
      {nullptr, "", "bin/missing.dll", Listed::SameContent, false, true},
      {"bin/empty.dat", "", "bin/empty.dat", Listed::SameContent, true, false},
      {"bin/was_empty.dat", "", "bin/was_empty.dat", Listed::OtherContent, false, true},
  };
  TopLevelFileMap map;
  for (const Case& c : cases) {
    if (c.local != nullptr) Put(c.local, c.content);
    switch (c.listed) {
      case Listed::No:
        break;
      case Listed::SameContent:
        ASSERT_TRUE(AddTopLevelFile(map, c.manifest, HashOf(c.content)));
        break;
      case Listed::OtherContent:
        // None of the cases has the content "newer", so this hash differs from that of each local
        // file, the empty one included.
        ASSERT_TRUE(AddTopLevelFile(map, c.manifest, HashOf("newer")));
        break;
      case Listed::Archive:
        ASSERT_TRUE(AddArchiveFile(map, c.manifest));
        break;
      case Listed::ZeroHash:
        ASSERT_TRUE(AddTopLevelFile(map, c.manifest, 0));
        break;
    }
  }
  // Not in the map, so it survives only because its path equals the runner path.
  Put("bin/orvix.exe", "the launcher");
  fs::create_directories(root_ + "/bin/empty_folder");

  UpdateFailure failure;
  ASSERT_TRUE(RemoveUnreferencedTopLevelFiles(failure, Root(), Runner(), map));
  EXPECT_TRUE(failure.IsEmpty());
  EXPECT_EQ(log_.Text(), "");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.local != nullptr ? c.local : c.manifest);
    if (c.local != nullptr) {
      EXPECT_EQ(Exists(c.local), c.kept);
      if (c.kept) {
        EXPECT_EQ(Read(c.local), c.content);
      }
    }
    if (c.manifest != nullptr) {
      // The key is looked up with the manifest's own spelling, as names enter the map unchanged.
      EXPECT_EQ(map.contains(Key(c.manifest)), c.keyLeft);
    }
  }
  EXPECT_EQ(Read("bin/orvix.exe"), "the launcher");
  // Folders are never deleted, emptied or not.
  EXPECT_TRUE(fs::is_directory(root_ + "/bin/empty_folder"));
  EXPECT_TRUE(fs::is_directory(root_ + "/vantorix/sub"));
  EXPECT_TRUE(fs::is_directory(root_ + "/vantorix/data"));
}

// The runner path decides before the manifest does, so neither a missing entry nor a different
// hash leads to a deletion.
TEST_F(Reconcile, LauncherExecutableIsNeverDeleted) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> listedHash;
    bool upperCaseRunnerPath;
  };
  const std::vector<Case> cases = {
      {"not listed", std::nullopt, false},
      {"listed with other content", HashOf("another launcher"), false},
      {"runner path in other letter case", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Put("bin/orvix.exe", "the launcher");
    TopLevelFileMap map;
    if (c.listedHash) AddTopLevelFile(map, "bin/orvix.exe", *c.listedHash);
    std::string runner = Posix("bin/orvix.exe");
    if (c.upperCaseRunnerPath) {
      // Raises the whole path, temporary folder included. That works because the runner path is
      // only compared, not opened. The cast to unsigned char keeps std::toupper defined for bytes
      // above 127.
      std::transform(runner.begin(), runner.end(), runner.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    UpdateFailure failure;
    ASSERT_TRUE(RemoveUnreferencedTopLevelFiles(failure, Root(), TestPath(runner), map));
    EXPECT_EQ(Read("bin/orvix.exe"), "the launcher");
    // A listed launcher keeps its key, because the visitor returns before it reaches the map.
    EXPECT_EQ(map.size(), c.listedHash ? 1u : 0u);
  }
}

TEST_F(Reconcile, PathTooLongForAKeyIsDeletedAsUnreferenced) {
  // "bin/" + 157 characters is one more than a key holds.
  const std::string longName = "bin/" + std::string(157, 'n');
  // 4 + 156 = 160 characters, exactly what a key holds; the name above has 4 + 157 = 161.
  const std::string fitting = "bin/" + std::string(156, 'f');
  Put(longName, "long");
  Put(fitting, "fits");
  TopLevelFileMap map;
  // The name is refused although its hash is right, so the local file counts as unreferenced.
  ASSERT_FALSE(AddTopLevelFile(map, longName, HashOf("long")));
  ASSERT_TRUE(AddTopLevelFile(map, fitting, HashOf("fits")));
  UpdateFailure failure;
  ASSERT_TRUE(RemoveUnreferencedTopLevelFiles(failure, Root(), Runner(), map));
  EXPECT_FALSE(Exists(longName));
  EXPECT_TRUE(Exists(fitting));
  // The fitting name was struck as up to date and the long one never got in.
  EXPECT_TRUE(map.empty());
}

// A handle held by someone else makes the exclusive open fail. The outcome then depends on whether
// a shared read is possible and, if it is, on whether the content still matches.
TEST_F(Reconcile, FileHeldOpenElsewhereIsComparedThroughASharedRead) {
  struct Case {
    const char* label;
    bool holderDeniesReading;  // the other handle shares nothing
    bool sameContent;
    bool result;
    std::int32_t reason;
  };
  // With a readable file, equal content needs no deletion and succeeds, while outdated content
  // fails because the shared handle cannot delete. In the last case the content is equal too, but
  // nothing can read it to find out.
  const std::vector<Case> cases = {
      {"readable, up to date", false, true, true, 0},
      {"readable, outdated", false, false, false, UnableToReplaceOutdatedGameFile},
      {"not readable", true, true, false, UnableToReadRequiredGameFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Put("bin/held.dll", "held content");
    TopLevelFileMap map;
    AddTopLevelFile(map, "bin/held.dll", HashOf(c.sameContent ? "held content" : "newer"));
    ErrorInfo holderError;
    // The handle lives until the end of the iteration, so it is still open during the
    // reconciliation.
    const NtHandle holder = c.holderDeniesReading
                                ? OpenFileExclusive(Nt("bin/held.dll"), &holderError)
                                : OpenFileForReading(Nt("bin/held.dll"), &holderError);
    ASSERT_TRUE(holder.valid());

    UpdateFailure failure;
    EXPECT_EQ(RemoveUnreferencedTopLevelFiles(failure, Root(), Runner(), map), c.result);
    EXPECT_EQ(Read("bin/held.dll"), "held content");
    // A success strikes the key and a failure leaves it, so exactly one of the two holds.
    EXPECT_TRUE(map.contains(Key("bin/held.dll")) != c.result);
    if (c.result) {
      EXPECT_TRUE(failure.IsEmpty());
      continue;
    }
    // The exclusive open's sharing violation explains the failure.
    EXPECT_EQ(failure.attemptedAction, ReorganizeFiles);
    EXPECT_EQ(failure.cannotProceedReason, c.reason);
    EXPECT_EQ(failure.failedMethod, "NtOpenFile");
    EXPECT_EQ(failure.errorCode, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
    EXPECT_EQ(failure.errorDetails, ErrorText("NtOpenFile", STATUS_SHARING_VIOLATION));
    EXPECT_EQ(PosixOf(failure.subject), Posix("bin/held.dll"));
  }
}

// The first file that cannot be deleted ends the "bin" walk, and the "vantorix" walk does not
// start.
TEST_F(Reconcile, UnreferencedFileThatCannotBeDeletedStopsTheWalks) {
  Put("bin/locked.txt", "locked");
  Put("vantorix/unlisted.txt", "not reached");
  ErrorInfo holderError;
  // A handle opened for reading is enough to prevent the deletion.
  const NtHandle holder = OpenFileForReading(Nt("bin/locked.txt"), &holderError);
  ASSERT_TRUE(holder.valid());
  TopLevelFileMap map;
  UpdateFailure failure;
  EXPECT_FALSE(RemoveUnreferencedTopLevelFiles(failure, Root(), Runner(), map));
  EXPECT_EQ(failure.attemptedAction, ReorganizeFiles);
  EXPECT_EQ(failure.cannotProceedReason, UnableToReplaceOutdatedGameFile);
  EXPECT_EQ(failure.failedMethod, "NtOpenFile");
  EXPECT_EQ(failure.errorCode, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
  EXPECT_EQ(PosixOf(failure.subject), Posix("bin/locked.txt"));
  EXPECT_TRUE(Exists("bin/locked.txt"));
  // This file is unlisted and would be gone if the second walk had run.
  EXPECT_TRUE(Exists("vantorix/unlisted.txt"));
  // The complete text is compared, so a second line, for instance from the other folder, would
  // fail the test.
  EXPECT_EQ(log_.Text(),
            platform::Format("ERROR: RemoveUnreferencedTopLevelFiles() failed to "
                             "remove unreferenced files in /bin, NtOpenFile returned "
                             "error code %u / %s\n",
                             static_cast<std::uint32_t>(STATUS_SHARING_VIOLATION),
                             ErrorText("NtOpenFile", STATUS_SHARING_VIOLATION).c_str()));
}

// A chain of folders below `parent` whose path grows beyond what a path-based open takes
// (PATH_MAX), made and removed through folder descriptors.
class DeepFolderChain {
 public:
  // Each round keeps the descriptor of the current folder, creates a child in it and moves into
  // that child. Working relative to descriptors keeps each name short however long the full path
  // grows. The innermost folder has no child to remove, so its descriptor is closed at once.
  DeepFolderChain(const std::string& parent, int depth) {
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      fds_.push_back(fd);
      mkdirat(fd, kName.c_str(), 0755);
      fd = openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd >= 0) close(fd);
  }
  ~DeepFolderChain() {
    // Runs from the innermost parent outwards, since a folder can be removed only once it is
    // empty.
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) {
      unlinkat(*it, kName.c_str(), AT_REMOVEDIR);
      close(*it);
    }
  }
  DeepFolderChain(const DeepFolderChain&) = delete;
  DeepFolderChain& operator=(const DeepFolderChain&) = delete;

  bool complete(int depth) const { return static_cast<int>(fds_.size()) == depth; }

 private:
  // 200 characters are within the usual limit of 255 for a single name, so only the length of the
  // whole path causes a failure.
  inline static const std::string kName = std::string(200, 'd');
  std::vector<int> fds_;
};

// Here the walk itself fails and not a visitor, so the error is logged but no file is recorded as
// the cause.
TEST_F(Reconcile, NestedFolderThatCannotBeOpenedFailsThatWalk) {
  struct Case {
    const char* folder;
    const char* folderInLine;
  };
  const std::vector<Case> cases = {{"bin", "/bin"}, {"vantorix", "/Vantorix"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // A capture for each case, so that the text compared below holds only the line of this folder.
    LogCapture log;
    // Both files are written again in each round, because a completed "bin" walk deletes the
    // first.
    Put("bin/unlisted.txt", "x");
    Put("vantorix/unlisted.txt", "x");
    // 25 folders of 200 characters and a separator each add 25 * 201 = 5025 characters, more than
    // the 4096 of PATH_MAX on Linux.
    constexpr int kDepth = 25;
    // Destroyed at the end of the round, which removes the chain before the other folder gets its
    // own.
    const DeepFolderChain chain(Posix(c.folder), kDepth);
    ASSERT_TRUE(chain.complete(kDepth));
    TopLevelFileMap map;
    UpdateFailure failure;
    EXPECT_FALSE(RemoveUnreferencedTopLevelFiles(failure, Root(), Runner(), map));
    // Only the walk's own line: the failure record keeps what the caller gave it.
    EXPECT_TRUE(failure.IsEmpty());
    EXPECT_EQ(log.Text(),
              platform::Format("ERROR: RemoveUnreferencedTopLevelFiles() failed to remove "
                               "unreferenced files in %s, NtOpenFile returned error code %u / %s\n",
                               c.folderInLine, static_cast<std::uint32_t>(STATUS_NAME_TOO_LONG),
                               ErrorText("NtOpenFile", STATUS_NAME_TOO_LONG).c_str()));
    // A failed "bin" walk ends the reconciliation; "vantorix" comes after a complete one.
    if (std::string(c.folder) == "bin") {
      EXPECT_TRUE(Exists("vantorix/unlisted.txt"));
    } else {
      // The "bin" walk was complete before "vantorix" failed, and its deletions are not undone.
      EXPECT_FALSE(Exists("bin/unlisted.txt"));
    }
  }
}

// Checks which names are accepted, then that a name inserted twice keeps its first value.
TEST(TopLevelFileMapInsertion, KeysAreNamesAsTheyStandAndTheFirstValueStays) {
  struct Case {
    std::string name;
    bool inserted;
  };
  // 160 characters are the limit. There is no lower one, so even the empty name is accepted. A
  // colon counts only as the second character: "c:" is refused and ":c" is not.
  const std::vector<Case> cases = {
      {"bin/a.dll", true},
      {"Bin\\A.DLL", true},
      {"x", true},
      {"", true},
      {std::string(160, 'k'), true},
      {std::string(161, 'k'), false},
      {"c:/x", false},
      {"c:", false},
      {":c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopLevelFileMap files;
    EXPECT_EQ(AddTopLevelFile(files, c.name, 7), c.inserted);
    // For the name of 161 characters this looks for its first 160, which shows that the name was
    // refused and not cut to fit.
    EXPECT_EQ(files.contains(Key(c.name.substr(0, 160))), c.inserted);
    TopLevelFileMap archives;
    EXPECT_EQ(AddArchiveFile(archives, c.name), c.inserted);
    EXPECT_EQ(archives.size(), c.inserted ? 1u : 0u);
  }

  TopLevelFileMap map;
  ASSERT_TRUE(AddTopLevelFile(map, "bin/a.dll", 7));
  // True although the value is not replaced: the result tells that the name is usable, not that it
  // was new.
  EXPECT_TRUE(AddTopLevelFile(map, "bin/a.dll", 8));
  EXPECT_TRUE(AddArchiveFile(map, "bin/a.dll"));
  ASSERT_TRUE(AddArchiveFile(map, "vantorix/d.wz"));
  EXPECT_TRUE(AddTopLevelFile(map, "vantorix/d.wz", 9));
  ASSERT_EQ(map.size(), 2u);
  // Neither the later 8 nor the 0 of the archive insertion has replaced the 7.
  EXPECT_EQ(map.find(Key("bin/a.dll"))->second, 7u);
  // The other direction: an archive name stays an archive when a hash is offered for it later.
  EXPECT_EQ(map.find(Key("vantorix/d.wz"))->second, 0u);
}

// Sizing an update: the hashes of what is present locally leave the map.
using RemoveLocalHashes = InstallTree;

std::string ArchiveBytes(const std::vector<publish::PackedEntry>& entries) {
  const std::vector<std::uint8_t> bytes = publish::BuildArchive(entries);
  return std::string(bytes.begin(), bytes.end());
}

// Puts plain files, a real archive and an archive with an upper-case extension into the tree, then
// checks that exactly the hashes of what is really present leave the map.
TEST_F(RemoveLocalHashes, PlainFilesAndRealArchiveEntriesAreStruck) {
  const publish::PackedEntry first = publish::MakePackedEntry("first.txt", Bytes("one"), false);
  const publish::PackedEntry reserved =
      publish::MakePackedEntry("second.bin", Bytes(std::string(300, 's')), true);
  const publish::PackedEntry third = publish::MakePackedEntry("third", Bytes("three"), false);
  const publish::PackedEntry otherCase = publish::MakePackedEntry("inner", Bytes("x"), false);

  // The middle entry is still a reservation over its span.
  std::string archive = ArchiveBytes({first, reserved, third});
  std::uint8_t header[kMaxLocalHeaderSize];
  MakeReservationHeader(reserved.nameLength, reserved.bytes.size(), header);
  // Entries lie one after another, so the middle one begins where the first ends. The new header
  // is as long as the one it replaces, so the third entry keeps its place and the scan can still
  // reach it.
  archive.replace(first.bytes.size(), LocalHeaderSize(reserved.nameLength),
                  reinterpret_cast<const char*>(header), LocalHeaderSize(reserved.nameLength));
  Put("vantorix/pack.wz", archive);
  // Not an archive: the extension is compared case-sensitively.
  const std::string plainArchive = ArchiveBytes({otherCase});
  // Hashed as a whole file, so the hash of all its bytes is struck while the header hash of its
  // entry stays.
  Put("vantorix/other.WZ", plainArchive);
  Put("bin/a.dll", "A");
  // The launcher has no exception here: its content counts as present like that of any other file.
  Put("bin/orvix.exe", "launcher");
  Put("bin/x.old", "old");
  Put("vantorix/deep/b.bin", "B");

  NeededHashMap map;
  // Seven hashes that are present: four plain files, the upper-case archive as a whole, and the
  // two complete entries of the other archive.
  for (std::uint64_t hash : {HashOf("A"), HashOf("launcher"), HashOf("old"), HashOf("B"),
                             HashOf(plainArchive), first.headerHash, third.headerHash}) {
    map.try_emplace(hash, 1u);
  }
  // These remain for three different reasons: the entry is only reserved, its archive is not
  // scanned, or nothing local has the content.
  const std::vector<std::uint64_t> stay = {reserved.headerHash, otherCase.headerHash,
                                           HashOf("not present")};
  for (std::uint64_t hash : stay) map.try_emplace(hash, 2u);

  UpdateFailure failure;
  ASSERT_TRUE(RemoveLocallyPresentHashes(Root(), map, failure));
  EXPECT_TRUE(failure.IsEmpty());
  // Together with the loop below this proves both directions: three hashes are left, and they are
  // the expected three.
  EXPECT_EQ(map.size(), stay.size());
  for (std::uint64_t hash : stay) EXPECT_TRUE(map.contains(hash)) << std::hex << hash;
  // Sizing changes nothing on disk.
  EXPECT_EQ(Read("bin/x.old"), "old");
  EXPECT_EQ(Read("vantorix/pack.wz"), archive);
}

// A plain file and an archive fail at the same open, but only the plain file is named as the
// subject; the archive adds a log line of its own instead.
TEST_F(RemoveLocalHashes, UnreadableFilesFillTheRecord) {
  struct Case {
    const char* file;
    bool subject;
    const char* firstLine;  // logged before the walk's line, or null
  };
  const std::vector<Case> cases = {
      {"bin/held.dll", true, nullptr},
      {"vantorix/held.wz", false, "ProcessWz() failed, NtOpenFile returned error %d / %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    Put(c.file, "content");
    ErrorInfo holderError;
    // Shares nothing, so even a read is refused. The content is therefore never looked at, and the
    // ".wz" file need not be a real archive.
    const NtHandle holder = OpenFileExclusive(Nt(c.file), &holderError);
    ASSERT_TRUE(holder.valid());
    NeededHashMap map;
    UpdateFailure failure;
    EXPECT_FALSE(RemoveLocallyPresentHashes(Root(), map, failure));
    EXPECT_EQ(failure.attemptedAction, VerifyGameIntegrity);
    EXPECT_EQ(failure.cannotProceedReason, UnableToReadRequiredGameFile);
    EXPECT_EQ(failure.failedMethod, "NtOpenFile");
    EXPECT_EQ(failure.errorCode, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
    EXPECT_EQ(failure.errorDetails, ErrorText("NtOpenFile", STATUS_SHARING_VIOLATION));
    EXPECT_EQ(PosixOf(failure.subject), c.subject ? Posix(c.file) : "");
    const std::string text = log.Text();
    if (c.firstLine != nullptr) {
      // Cuts the text after its first line feed, since the line of the walk follows.
      EXPECT_EQ(text.substr(0, text.find('\n') + 1),
                "ERROR: " +
                    platform::Format(c.firstLine, STATUS_SHARING_VIOLATION,
                                     ErrorText("NtOpenFile", STATUS_SHARING_VIOLATION).c_str()) +
                    "\n");
    }
    // Only the beginning of the walk's line is checked, not the method and code it reports.
    EXPECT_NE(text.find("ERROR: VisitDirectory() failed, "), std::string::npos);
    // Without this the file of the first case would still be there in the second round, which is
    // meant to meet only its own file.
    fs::remove(Posix(c.file));
  }
}

// Calls the function directly, without a walk, as a walk would only find files that exist.
TEST(ProcessVKZ, MissingArchiveIsAnOpenFailureWithoutSubject) {
  TempDir temp;
  LogCapture log;
  NeededHashMap map;
  // An arbitrary needed hash that has to be still there after the failure.
  map.try_emplace(1, 1u);
  UpdateFailure failure;
  EXPECT_FALSE(ProcessVKZ(TestPath(temp.path() + "/absent.wz"), map, failure));
  EXPECT_EQ(failure.attemptedAction, VerifyGameIntegrity);
  EXPECT_EQ(failure.cannotProceedReason, UnableToReadRequiredGameFile);
  EXPECT_EQ(failure.failedMethod, "NtOpenFile");
  EXPECT_EQ(failure.errorCode, static_cast<std::int32_t>(STATUS_OBJECT_NAME_NOT_FOUND));
  EXPECT_EQ(failure.subject.Buffer, nullptr);
  EXPECT_EQ(map.size(), 1u);
  // Just one line, because the message about the walk comes from RemoveLocallyPresentHashes, which
  // is not involved here.
  EXPECT_EQ(log.Text(),
            platform::Format("ERROR: ProcessWz() failed, NtOpenFile returned error %d / %s\n",
                             STATUS_OBJECT_NAME_NOT_FOUND,
                             ErrorText("NtOpenFile", STATUS_OBJECT_NAME_NOT_FOUND).c_str()));
}

// Runs the scan on complete, damaged, cut and empty input. It has no result, so the map alone
// shows how far it came.
TEST(ScanWzLocalHeaders, StopsAtTheDirectoryAndAtForeignBytes) {
  TempDir temp;
  const publish::PackedEntry a = publish::MakePackedEntry("a", Bytes("alpha"), false);
  const publish::PackedEntry b = publish::MakePackedEntry("b", Bytes("beta"), false);
  const publish::PackedEntry c = publish::MakePackedEntry("c", Bytes("gamma"), false);
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<std::uint64_t> erased;
  };
  const std::string ab(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  const std::string bb(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
  const std::string cb(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
  // In the second case a complete entry follows 40 foreign bytes, but the scan does not search for
  // it, so its hash stays. The third has no directory, and the scan ends with the file. The fourth
  // is the start of a valid entry, too short to count as one.
  const std::vector<Case> cases = {
      {"whole archive", ArchiveBytes({a, b}), {a.headerHash, b.headerHash}},
      {"foreign bytes after the first entry", ab + std::string(40, 'x') + cb, {a.headerHash}},
      {"entries only", ab + bb, {a.headerHash, b.headerHash}},
      {"30 bytes or less", ab.substr(0, 30), {}},
      {"empty", "", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const std::string path = temp.Write("scan.wz", test.bytes);
    ErrorInfo error;
    const NtHandle file = OpenFileForReading(TestPath(path), &error);
    ASSERT_TRUE(file.valid());
    NeededHashMap map;
    // All three hashes are needed in each case, so a hash struck by mistake shows up as well as
    // one that was missed.
    for (std::uint64_t hash : {a.headerHash, b.headerHash, c.headerHash}) map.try_emplace(hash, 1u);
    ScanWzLocalHeaders(file.get(), test.bytes.size(), map);
    // For the whole archive 3 - 2 = 1 hash is left, the one of the entry that is not in it; for an
    // empty file all 3 remain.
    EXPECT_EQ(map.size(), 3 - test.erased.size());
    for (std::uint64_t hash : test.erased) EXPECT_FALSE(map.contains(hash));
  }
}

}  // namespace
