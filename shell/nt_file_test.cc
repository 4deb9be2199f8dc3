/*
 * Runs the NT file layer against real files in a temporary folder. A test prepares its files with
 * plain POSIX or stream calls, passes NT paths to the operation, and then looks at the disk mostly
 * through the POSIX helpers, so the layer does not vouch for itself. Parameter tables drive the
 * cases that differ only in starting state, pair of openers or form of the top folder. One
 * ErrorInfo often serves several calls in a row: success leaves it alone, so a null method at the
 * end proves that none of them failed, and after a failure it must be reset or replaced before it
 * can prove anything new.
 */
#include "shell/nt_file.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "tests/support/nt_test_path.h"

namespace {

using ::testing::AnyOf;
using ::testing::StrEq;

// ---------------------------------------------------------------------------------------------
// Helpers

using test_support::TestPath;

// The POSIX form of an NT path "\??\Z:..." (a trailing "\" stays as "/").
std::string PosixOf(const UNICODE_STRING& path) {
  std::u16string_view text(path.Buffer, path.Length / sizeof(WCHAR));
  EXPECT_EQ(text.substr(0, 6), u"\\??\\Z:");
  return test_support::PosixOf(path);
}

// The assertion needs a void function, and when it fails it leaves only this helper: the calling
// test carries on with the file missing or incomplete.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// lstat does not follow links, so a link whose target is gone still counts as existing. IsDir and
// IsRegular use stat and judge the link's target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Read-only is "no write permission bits".
void MakeReadOnly(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0444), 0) << path; }

// The mask 0222 covers the write bits of owner, group and others. A missing file gives false, so a
// test that expects "not read-only" also has to check that the file is there.
bool IsReadOnly(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// Sorted, because readdir promises no order. A folder that cannot be opened gives an empty list
// too, so a caller that expects emptiness must check separately that the folder exists.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Repeatable test data. With seed 7 the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269, less
// 256). As 131 is odd, every run of 256 bytes holds each byte value once, zeros included, so the
// content must be compared by length and never as a C string.
std::string Bytes(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return data;
}

// Gives each test its own new folder and removes it with everything in it afterwards, so tests can
// reuse short names such as "f" and "t" without meeting each other's files.
class NtFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the six X's in place with the name it created.
    char pattern[] = "/tmp/nt_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // FTW_DEPTH visits the content before its folder, which remove needs because it deletes only
    // empty folders. FTW_PHYS keeps the walk from following links out of the test folder. 16 is
    // the number of descriptors the walk may hold open, not a limit on depth.
    nftw(
        dir_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
  }

  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }
  // Returns a temporary that lives until the end of the full expression. That is long enough for a
  // call taking `const UNICODE_STRING&`, but the converted reference must not be kept beyond it.
  TestPath Nt(const std::string& relative) const { return TestPath(At(relative)); }

  std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// NtHandle

TEST_F(NtFileTest, NtHandleOwnsExactlyOneHandleAcrossMoves) {
  WriteFile(At("f"), "x");
  ErrorInfo error;
  {
    NtHandle first = OpenFileForReading(Nt("f"), &error);
    ASSERT_TRUE(first.valid()) << error.method;
    // From here on `first` is read only to prove that the move emptied it. If both owners kept the
    // value, the handle would be closed twice.
    NtHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(first.get(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(second);

    // The moved handle is still open: an exclusive open is refused.
    EXPECT_FALSE(OpenFileExclusive(Nt("f"), &error).valid());

    NtHandle third;
    third = std::move(second);
    EXPECT_FALSE(second);
    second.reset();  // closing an empty owner does nothing
    EXPECT_FALSE(OpenFileExclusive(Nt("f"), &error).valid());
  }
  // All owners are gone, so the file is closed.
  ErrorInfo after;
  // Uses a new record because `error` already holds the refused opens above. The handle returned
  // here is a temporary, closed at the end of the statement, so it does not block the open that
  // follows.
  EXPECT_TRUE(OpenFileExclusive(Nt("f"), &after).valid()) << after.method;

  NtHandle released = OpenFileForReading(Nt("f"), &error);
  // Between this line and `adopted` no object owns the handle, and nothing would close it if the
  // test returned here. The refused exclusive open shows that it is still open; the one after
  // adopted.reset() shows that it was closed.
  HANDLE raw = released.release();
  EXPECT_FALSE(released.valid());
  EXPECT_FALSE(OpenFileExclusive(Nt("f"), &error).valid());  // release does not close
  NtHandle adopted(raw);
  adopted.reset();
  EXPECT_TRUE(OpenFileExclusive(Nt("f"), &after).valid());
}

// ---------------------------------------------------------------------------------------------
// CreateFileForWriting

struct CreateCase {
  // Becomes the last part of the generated test's name, so it must be unique within the table and
  // made of letters and digits.
  const char* name;
  // Gets the test folder, not the target, because some cases have to prepare a parent of the
  // target instead of the target itself.
  void (*setup)(const std::string& dir);
  const char* target;
  bool keepExisting;
  bool succeeds;
  // Tells keeping from discarding: "new" written over the start of "old content" leaves "new
  // content" if the old bytes were kept, and just "new" if they were discarded. Null in failing
  // cases, which return before reading it.
  const char* contentAfterWrite;  // after writing "new" at the start, when it succeeds
};

// Lets the test framework print a case by its name; without it a failure would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const CreateCase& c) { return out << c.name; }

class CreateFileForWritingTest : public NtFileTest,
                                 public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateFileForWritingTest, OpensOrCreatesTheFile) {
  const CreateCase& c = GetParam();
  c.setup(dir_);
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(Nt(c.target), c.keepExisting, &error);

  // Which call fails depends on the case, so only a filled record is required here. Separate tests
  // below check the method names.
  if (!c.succeeds) {
    EXPECT_FALSE(file.valid());
    EXPECT_NE(error.method, nullptr);
    EXPECT_NE(error.code, 0);
    return;
  }
  ASSERT_TRUE(file.valid()) << error.method << " " << std::hex << error.code;
  EXPECT_EQ(error.method, nullptr);
  // The new handle stands at position 0 even when the content is kept, so this replaces the first
  // three bytes instead of appending.
  ASSERT_TRUE(WriteToFile(file.get(), "new", 3, &error)) << error.method;
  file.reset();
  EXPECT_TRUE(IsRegular(At(c.target)));
  EXPECT_FALSE(IsReadOnly(At(c.target)));
  EXPECT_EQ(ReadFile(At(c.target)), c.contentAfterWrite);
}

void NoSetup(const std::string&) {}
void ExistingFile(const std::string& dir) { WriteFile(dir + "/t", "old content"); }
// The content has to be written before the write bits are removed, since afterwards an ordinary
// user could no longer open the file for writing.
void ReadOnlyFile(const std::string& dir) {
  WriteFile(dir + "/t", "old content");
  MakeReadOnly(dir + "/t");
}
void EmptyFolder(const std::string& dir) { MakeDir(dir + "/t"); }
// The child makes the folder impossible to replace, and its text lets later tests check that a
// refused operation left the content untouched.
void NonEmptyFolder(const std::string& dir) {
  MakeDir(dir + "/t");
  WriteFile(dir + "/t/child", "keep");
}
// Puts a file at "a", so that a target such as "a/b.txt" needs a folder where one cannot be
// created.
void FileInPlaceOfFolder(const std::string& dir) { WriteFile(dir + "/a", "file"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFileForWritingTest,
    ::testing::Values(
        CreateCase{"NewFile", NoSetup, "t", false, true, "new"},
        CreateCase{"MissingFolders", NoSetup, "a/b/c.txt", false, true, "new"},
        CreateCase{"MissingFoldersKeepExisting", NoSetup, "a/b/c.txt", true, true, "new"},
        CreateCase{"ExistingKept", ExistingFile, "t", true, true, "new content"},
        CreateCase{"ExistingDiscarded", ExistingFile, "t", false, true, "new"},
        CreateCase{"ReadOnlyKept", ReadOnlyFile, "t", true, true, "new content"},
        CreateCase{"ReadOnlyDiscarded", ReadOnlyFile, "t", false, true, "new"},
        CreateCase{"EmptyFolderReplaced", EmptyFolder, "t", false, true, "new"},
        CreateCase{"NonEmptyFolder", NonEmptyFolder, "t", false, false, nullptr},
        CreateCase{"FileWhereAFolderMustBe", FileInPlaceOfFolder, "a/b.txt", false, false,
                   nullptr}),
    [](const ::testing::TestParamInfo<CreateCase>& p) { return p.param.name; });

TEST_F(NtFileTest, CreateFileForWritingCreatesEachMissingFolder) {
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(Nt("a/b/c.txt"), false, &error);
  ASSERT_TRUE(file.valid()) << error.method;
  EXPECT_TRUE(IsDir(At("a")));
  EXPECT_TRUE(IsDir(At("a/b")));
  EXPECT_TRUE(IsRegular(At("a/b/c.txt")));
}

TEST_F(NtFileTest, CreateFileForWritingLeavesANonEmptyFolderAlone) {
  NonEmptyFolder(dir_);
  ErrorInfo error;
  EXPECT_FALSE(CreateFileForWriting(Nt("t"), false, &error).valid());
  // Either name is accepted: the refusal may come from creating the file or from the step that
  // tries to remove the folder in its way. What matters is that the child survives.
  EXPECT_THAT(error.method, AnyOf(StrEq("NtCreateFile"), StrEq("NtOpenFile")));
  EXPECT_EQ(ReadFile(At("t/child")), "keep");
}

TEST_F(NtFileTest, CreateFileForWritingReportsTheFolderThatCannotBeCreated) {
  FileInPlaceOfFolder(dir_);
  ErrorInfo error;
  EXPECT_FALSE(CreateFileForWriting(Nt("a/b/c.txt"), false, &error).valid());
  EXPECT_STREQ(error.method, "NtCreateFile");
  // NT_ERROR holds only for statuses with both top bits set, so this also rules out a small
  // positive Win32 code in the record.
  EXPECT_TRUE(NT_ERROR(error.code));
  EXPECT_EQ(ReadFile(At("a")), "file");
}

// ---------------------------------------------------------------------------------------------
// Sharing

enum class Opener { Reading, Exclusive, Writing };

// The writing opener keeps the existing content. With false it would empty the file, and the check
// for "data" at the end of the sharing test would fail for every case with a writer.
NtHandle OpenWith(Opener opener, const UNICODE_STRING& path, ErrorInfo* error) {
  switch (opener) {
    case Opener::Reading:
      return OpenFileForReading(path, error);
    case Opener::Exclusive:
      return OpenFileExclusive(path, error);
    case Opener::Writing:
      return CreateFileForWriting(path, true, error);
  }
  // Reached only for a value outside the enumeration; the switch returns for every named one.
  return NtHandle();
}

struct SharingCase {
  const char* name;
  Opener holder;
  Opener second;
  // Also tells which open path met the conflict: the reading and exclusive openers report
  // NtOpenFile, the writing one NtCreateFile.
  const char* failedMethod;  // null: the second open succeeds
};

std::ostream& operator<<(std::ostream& out, const SharingCase& c) { return out << c.name; }

class SharingTest : public NtFileTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, SecondOpenWhileTheFirstIsHeld) {
  const SharingCase& c = GetParam();
  WriteFile(At("f"), "data");
  ErrorInfo error;
  NtHandle holder = OpenWith(c.holder, Nt("f"), &error);
  ASSERT_TRUE(holder.valid()) << error.method;

  // Windows checks sharing both ways: the holder must share what the newcomer asks for, and the
  // newcomer must share what the holder already has. That is why the table tries reader and
  // writer, and reader and exclusive opener, in both orders.
  NtHandle second = OpenWith(c.second, Nt("f"), &error);
  if (c.failedMethod == nullptr) {
    EXPECT_TRUE(second.valid()) << error.method;
  } else {
    EXPECT_FALSE(second.valid());
    EXPECT_STREQ(error.method, c.failedMethod);
    EXPECT_EQ(error.code, STATUS_SHARING_VIOLATION);
  }

  // Once the holder is closed, the second open works.
  second.reset();
  // Both handles have to go, because in ReadersShare the second one is open as well. The same open
  // is then repeated with a fresh record, which shows that only the held handle was in the way and
  // not the path or the file's attributes.
  holder.reset();
  ErrorInfo later;
  EXPECT_TRUE(OpenWith(c.second, Nt("f"), &later).valid()) << later.method;
  EXPECT_EQ(ReadFile(At("f")), "data");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharingTest,
    ::testing::Values(
        SharingCase{"ReadersShare", Opener::Reading, Opener::Reading, nullptr},
        SharingCase{"ExclusiveAfterReader", Opener::Reading, Opener::Exclusive, "NtOpenFile"},
        SharingCase{"ReaderAfterExclusive", Opener::Exclusive, Opener::Reading, "NtOpenFile"},
        SharingCase{"ReaderAfterWriter", Opener::Writing, Opener::Reading, "NtOpenFile"},
        SharingCase{"WriterAfterReader", Opener::Reading, Opener::Writing, "NtCreateFile"},
        SharingCase{"WriterAfterWriter", Opener::Writing, Opener::Writing, "NtCreateFile"}),
    [](const ::testing::TestParamInfo<SharingCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Reads, writes and sizes

TEST_F(NtFileTest, WritesAtThePositionAndAtOffsetsAndReadsBack) {
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(Nt("f"), true, &error);
  ASSERT_TRUE(file.valid()) << error.method;
  ASSERT_TRUE(WriteToFile(file.get(), "abc", 3, &error));
  ASSERT_TRUE(WriteToFile(file.get(), "def", 3, &error));  // continues at the position
  // Overwrites "bc" in "abcdef", giving "aXYdef". No write at the current position follows, so the
  // test assumes nothing about where an offset write leaves that position.
  ASSERT_TRUE(WriteFileAt(file.get(), 1, "XY", 2, &error));
  // The file has 6 bytes, so writing at offset 8 leaves bytes 6 and 7 as zeros and makes the size
  // 8 + 1 = 9.
  ASSERT_TRUE(WriteFileAt(file.get(), 8, "!", 1, &error));  // past the end: a gap of zeros

  std::uint64_t size = 0;
  ASSERT_TRUE(QueryFileSize(file.get(), &size, &error));
  EXPECT_EQ(size, 9u);

  char buffer[9] = {};
  ASSERT_TRUE(ReadFileAt(file.get(), 0, buffer, 9, &error)) << error.method;
  // The length is passed explicitly because the expected text holds two zero bytes; without it the
  // string would end after "aXYdef".
  EXPECT_EQ(std::string(buffer, 9), std::string("aXYdef\0\0!", 9));
  EXPECT_EQ(error.method, nullptr);
}

TEST_F(NtFileTest, ReadFileAtTheEndFailsAndAcrossTheEndSucceeds) {
  WriteFile(At("f"), "0123456789");
  ErrorInfo error;
  NtHandle file = OpenFileForReading(Nt("f"), &error);
  ASSERT_TRUE(file.valid());

  char buffer[8];
  std::memset(buffer, '-', sizeof(buffer));
  // Offset 6 of a 10-byte file leaves 4 bytes for a request of 8. The call reports no count, so
  // the caller has to work it out from the file size; only those 4 bytes are compared here.
  EXPECT_TRUE(ReadFileAt(file.get(), 6, buffer, 8, &error)) << error.method;
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(error.method, nullptr);

  // Offset 10 is exactly the size, so there is not one byte to deliver and the read fails instead
  // of succeeding with nothing.
  EXPECT_FALSE(ReadFileAt(file.get(), 10, buffer, 8, &error));
  EXPECT_STREQ(error.method, "NtReadFile");
  EXPECT_EQ(error.code, STATUS_END_OF_FILE);

  // Without the reset the method name left by the previous failure would satisfy the next check,
  // even if the new call filled nothing in.
  error.Reset();
  EXPECT_FALSE(ReadFileAt(file.get(), 100, buffer, 8, &error));
  EXPECT_STREQ(error.method, "NtReadFile");
}

TEST_F(NtFileTest, SetFileSizeGrowsWithZerosAndCuts) {
  WriteFile(At("f"), "0123456789");
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(Nt("f"), true, &error);
  ASSERT_TRUE(file.valid());

  // Grows the file from 10 to 100 bytes. The 90 new bytes must read as zeros, and the first 10
  // must stay as they were.
  ASSERT_TRUE(SetFileSize(file.get(), 100, &error)) << error.method;
  std::uint64_t size = 0;
  ASSERT_TRUE(QueryFileSize(file.get(), &size, &error));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(ReadFile(At("f")), "0123456789" + std::string(90, '\0'));

  ASSERT_TRUE(SetFileSize(file.get(), 4, &error)) << error.method;
  ASSERT_TRUE(QueryFileSize(file.get(), &size, &error));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ReadFile(At("f")), "0123");
  EXPECT_EQ(error.method, nullptr);
}

TEST_F(NtFileTest, SetFileSizeOnAReadOnlyHandleReportsTheFallback) {
  WriteFile(At("f"), "0123456789");
  ErrorInfo error;
  NtHandle file = OpenFileForReading(Nt("f"), &error);
  ASSERT_TRUE(file.valid());
  // Nothing has moved the handle, so its position is 0. Had the fallback succeeded, it would have
  // emptied the file, which is what the content check at the end would reveal.
  EXPECT_FALSE(SetFileSize(file.get(), 2, &error));
  // Both the NT call and SetEndOfFile fail: the record names the last one.
  EXPECT_STREQ(error.method, "SetEndOfFile");
  // The fallback is a Win32 call, so this is a Win32 error and not an NTSTATUS; NT_ERROR would not
  // fit here.
  EXPECT_NE(error.code, 0);
  EXPECT_EQ(ReadFile(At("f")), "0123456789");
}

// ---------------------------------------------------------------------------------------------
// Deletion

struct DeleteCase {
  const char* name;
  // Gets the full path of the object to create, unlike the setup of CreateCase, which gets the
  // folder.
  void (*setup)(const std::string& path);
};

std::ostream& operator<<(std::ostream& out, const DeleteCase& c) { return out << c.name; }

class DeleteFileByPathTest : public NtFileTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteFileByPathTest, RemovesTheObject) {
  GetParam().setup(At("t"));
  ErrorInfo error;
  EXPECT_TRUE(DeleteFileByPath(Nt("t"), &error)) << error.method << " " << std::hex << error.code;
  EXPECT_EQ(error.method, nullptr);
  EXPECT_FALSE(Exists(At("t")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFileByPathTest,
    ::testing::Values(DeleteCase{"File", [](const std::string& p) { WriteFile(p, "x"); }},
                      DeleteCase{"ReadOnlyFile",
                                 [](const std::string& p) {
                                   WriteFile(p, "x");
                                   MakeReadOnly(p);
                                 }},
                      DeleteCase{"EmptyFile", [](const std::string& p) { WriteFile(p, ""); }},
                      DeleteCase{"EmptyFolder", [](const std::string& p) { MakeDir(p); }}),
    [](const ::testing::TestParamInfo<DeleteCase>& p) { return p.param.name; });

TEST_F(NtFileTest, DeleteFileByPathOfAMissingFileFails) {
  ErrorInfo error;
  EXPECT_FALSE(DeleteFileByPath(Nt("missing"), &error));
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_EQ(error.code, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NtFileTest, DeleteFileByPathOfANonEmptyFolderFailsAndKeepsItsContent) {
  NonEmptyFolder(dir_);
  ErrorInfo error;
  EXPECT_FALSE(DeleteFileByPath(Nt("t"), &error));
  // A folder with content is refused by the open itself, so the failure carries the open's name
  // and the child is never touched.
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_EQ(error.code, STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(ReadFile(At("t/child")), "keep");
}

TEST_F(NtFileTest, DeleteOpenFileNeedsDeleteAccess) {
  WriteFile(At("f"), "x");
  ErrorInfo error;
  {
    // The inner scope closes the handle before the file is looked for. Deletion happens at the
    // last close, so a check made while the handle was open could not show whether the file had
    // been marked.
    NtHandle reader = OpenFileForReading(Nt("f"), &error);
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(DeleteOpenFile(reader.get(), &error));
    EXPECT_STREQ(error.method, "NtSetInformationFile");
    EXPECT_TRUE(NT_ERROR(error.code));
  }
  EXPECT_TRUE(Exists(At("f")));
}

TEST_F(NtFileTest, DeleteOpenFileRemovesTheFileByItsLastClose) {
  // The second round can create "f" again only because the first one really removed it. It also
  // shows that the read-only attribute does not stop a deletion through an open handle.
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    WriteFile(At("f"), "x");
    if (readOnly) MakeReadOnly(At("f"));
    ErrorInfo error;
    {
      NtHandle file = OpenFileExclusive(Nt("f"), &error);
      ASSERT_TRUE(file.valid()) << error.method;
      EXPECT_TRUE(DeleteOpenFile(file.get(), &error)) << error.method << " " << error.code;
      EXPECT_EQ(error.method, nullptr);
    }
    EXPECT_FALSE(Exists(At("f")));
  }
}

// ---------------------------------------------------------------------------------------------
// Renames

// A path of exactly `units` UTF-16 units in NT form ("\??\Z:" + POSIX path), made of folders of
// at most 200 characters below the test folder (created), ending in a file name.
std::string PathWithNtLength(const std::string& dir, std::size_t units) {
  // With a 24-character test folder and 492 units, 492 - 6 - 24 = 462 characters remain. Two
  // folders of "/" plus 199 letters take 400, and the last 62 become "/" plus a 61-letter file
  // name. The loop stops at 201 or less and leaves at least 2, so the name has between 1 and 200
  // letters. `units` must exceed the folder's length by at least 8.
  std::string path = dir;
  std::size_t remaining = units - 6 - path.size();
  while (remaining > 201) {
    path += "/" + std::string(199, 'd');
    remaining -= 200;
    // The result is ignored on purpose: lengths 492 and 493 share the same folders, so on the
    // later round they already exist. A real failure shows up when the file is written.
    mkdir(path.c_str(), 0755);
  }
  path += "/" + std::string(remaining - 1, 'f');
  return path;
}

TEST_F(NtFileTest, RenameFileReplacesAnExistingTarget) {
  WriteFile(At("from"), "source");
  WriteFile(At("to"), "old target content");
  ErrorInfo error;
  ASSERT_TRUE(RenameFile(Nt("from"), Nt("to"), &error)) << error.method << " " << error.code;
  EXPECT_FALSE(Exists(At("from")));
  EXPECT_EQ(ReadFile(At("to")), "source");

  // The source is gone after the first rename, so the second must fail when opening it, before any
  // target is involved.
  EXPECT_FALSE(RenameFile(Nt("from"), Nt("again"), &error));
  EXPECT_STREQ(error.method, "NtOpenFile");
}

TEST_F(NtFileTest, RenameOpenFileReplacesTargetsOfAnyLength) {
  // 492 units (984 bytes) is the longest record kept on the stack; longer ones are malloc'd.
  for (std::size_t units : {std::size_t{0}, std::size_t{492}, std::size_t{493}, std::size_t{1500}}) {
    SCOPED_TRACE(units);
    const std::string target = units == 0 ? At("to") : PathWithNtLength(dir_, units);
    if (units != 0) {
      // Length is in bytes, two for each unit. This makes sure that the path really lies on the
      // intended side of the 492/493 boundary; otherwise the test could pass without using both
      // buffers.
      ASSERT_EQ(TestPath(target).nt().Length, units * 2);
    }
    // Puts the length into the content, so that a target left over from another round cannot pass
    // for this one.
    WriteFile(At("from"), "source " + std::to_string(units));
    WriteFile(target, "old target content");

    ErrorInfo error;
    NtHandle file = OpenFileExclusive(Nt("from"), &error);
    ASSERT_TRUE(file.valid()) << error.method;
    ASSERT_TRUE(RenameOpenFile(file.get(), TestPath(target), &error))
        << error.method << " " << std::hex << error.code;
    file.reset();
    EXPECT_FALSE(Exists(At("from")));
    EXPECT_EQ(ReadFile(target), "source " + std::to_string(units));
  }
}

TEST_F(NtFileTest, RenameOpenFileWithoutDeleteAccessFails) {
  WriteFile(At("from"), "x");
  ErrorInfo error;
  NtHandle file = OpenFileForReading(Nt("from"), &error);
  ASSERT_TRUE(file.valid());
  EXPECT_FALSE(RenameOpenFile(file.get(), Nt("to"), &error));
  EXPECT_STREQ(error.method, "NtSetInformationFile");
  EXPECT_TRUE(Exists(At("from")));
  EXPECT_FALSE(Exists(At("to")));
}

// ---------------------------------------------------------------------------------------------
// Mappings

TEST_F(NtFileTest, MapFileByPathMapsTheWholeFile) {
  // 70000 bytes is more than 64 KiB and no multiple of a 4096-byte page (17 pages and 368 bytes),
  // so the view's size has to come from the file and not from a rounded mapping.
  const std::string content = Bytes(70000, 7);
  WriteFile(At("f"), content);
  ErrorInfo error;
  MappedView view = MapFileByPath(Nt("f"), &error);
  ASSERT_TRUE(view) << error.method;
  ASSERT_EQ(view.size, content.size());
  EXPECT_EQ(std::memcmp(view.data, content.data(), content.size()), 0);

  // The view outlives the file handle and can be handed on.
  MappedView moved = std::move(view);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.size, 0u);
  EXPECT_EQ(std::memcmp(moved.data, content.data(), content.size()), 0);
  moved.reset();
  EXPECT_FALSE(moved);
}

TEST_F(NtFileTest, MapFileByPathOfAnEmptyFileIsNotAFailure) {
  WriteFile(At("empty"), "");
  ErrorInfo error;
  // Windows refuses to create a section over an empty file, so this case cannot go through the
  // ordinary mapping path. Callers tell it from a failure by `data`, not by `size`.
  MappedView view = MapFileByPath(Nt("empty"), &error);
  EXPECT_NE(view.data, nullptr);
  EXPECT_EQ(view.size, 0u);
  EXPECT_EQ(error.method, nullptr);
}

TEST_F(NtFileTest, MapOpenFileKeepsTheHandleUsable) {
  WriteFile(At("f"), "mapped");
  ErrorInfo error;
  NtHandle file = OpenFileForReading(Nt("f"), &error);
  ASSERT_TRUE(file.valid());
  MappedView view = MapOpenFile(file.get(), &error);
  ASSERT_TRUE(view) << error.method;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), view.size), "mapped");
  char buffer[3];
  EXPECT_TRUE(ReadFileAt(file.get(), 3, buffer, 3, &error));
  EXPECT_EQ(std::string(buffer, 3), "ped");
}

TEST_F(NtFileTest, MapFileByPathOfAMissingFileFails) {
  ErrorInfo error;
  MappedView view = MapFileByPath(Nt("missing"), &error);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.size, 0u);
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_EQ(error.code, STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Whole files and copies

TEST_F(NtFileTest, WriteWholeFileAndReadWholeFileRoundTrip) {
  // The contents run from long to short to empty, so each later round overwrites a longer file and
  // would expose a remaining tail. The first round also has to create the folder "dir".
  for (const std::string& content : {Bytes(5000, 1), std::string("short"), std::string()}) {
    SCOPED_TRACE(content.size());
    ErrorInfo error;
    ASSERT_TRUE(WriteWholeFile(Nt("dir/f"), content.data(),
                               static_cast<std::uint32_t>(content.size()), &error))
        << error.method;
    EXPECT_EQ(ReadFile(At("dir/f")), content);  // a longer old content is gone

    // Starts with a value that no round expects, so a size that was never stored is noticed, above
    // all for the empty file, where a starting 0 would look right.
    std::uint64_t size = 12345;
    std::uint8_t* buffer = ReadWholeFile(Nt("dir/f"), &size, &error);
    ASSERT_NE(buffer, nullptr) << error.method;
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), size), content);
    free(buffer);
    EXPECT_EQ(error.method, nullptr);
  }
}

TEST_F(NtFileTest, ReadWholeFileOfAMissingFileFails) {
  ErrorInfo error;
  std::uint64_t size = 0;
  EXPECT_EQ(ReadWholeFile(Nt("missing"), &size, &error), nullptr);
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_EQ(error.code, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NtFileTest, CopyFileMappedCopiesExactly) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string content = Bytes(size, static_cast<unsigned>(size));
    WriteFile(At("source"), content);
    // The old target is 100 bytes longer than the source, even when the source is empty, so a copy
    // that failed to cut the file would leave a tail of x's.
    WriteFile(At("old_target"), std::string(size + 100, 'x'));
    ErrorInfo error;
    ASSERT_TRUE(CopyFileMapped(Nt("source"), Nt("copies/target"), &error)) << error.method;
    EXPECT_EQ(ReadFile(At("copies/target")), content);
    ASSERT_TRUE(CopyFileMapped(Nt("source"), Nt("old_target"), &error)) << error.method;
    EXPECT_EQ(ReadFile(At("old_target")), content);
    EXPECT_EQ(ReadFile(At("source")), content);
  }
}

TEST_F(NtFileTest, CopyFileMappedFailuresLeaveNoTarget) {
  WriteFile(At("source"), "content");
  FileInPlaceOfFolder(dir_);
  ErrorInfo error;
  EXPECT_FALSE(CopyFileMapped(Nt("source"), Nt("a/target"), &error));
  EXPECT_STREQ(error.method, "NtCreateFile");

  error.Reset();
  // The source is opened first, so a missing one fails before the target is created, and no empty
  // file may be left behind.
  EXPECT_FALSE(CopyFileMapped(Nt("missing"), Nt("target"), &error));
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_FALSE(Exists(At("target")));
}

// A write that fails half way (the file size limit of the process) deletes the target.
TEST_F(NtFileTest, CopyFileMappedDeletesTheTargetWhenTheWriteFails) {
  WriteFile(At("source"), Bytes(64 * 1024, 3));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without special rights. 4096 bytes lets the 64 KiB write start but not finish.
  limited.rlim_cur = 4096;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedSignal;
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignoring it turns the
  // event into an ordinary write error, so this must come before the limit is lowered.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedSignal), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  ErrorInfo error;
  const bool copied = CopyFileMapped(Nt("source"), Nt("target"), &error);

  // The limit applies to every file the process writes, so it is lifted before any check can
  // report something. No assertion stands between lowering and restoring it, since an early return
  // would leave it in force for later tests. The limit goes first and the signal second, the
  // reverse of the setup.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedSignal, nullptr);

  EXPECT_FALSE(copied);
  EXPECT_STREQ(error.method, "NtWriteFile");
  EXPECT_TRUE(NT_ERROR(error.code));
  EXPECT_FALSE(Exists(At("target")));
}

// Files of 4 GiB or more do not fit a 32-bit transfer: both fail before reading or writing.
TEST_F(NtFileTest, WholeFileTransfersRefuseFilesOf4GiB) {
  // 2^32 is 4294967296, one more than a 32-bit length can hold; cut to 32 bits it would become 0
  // and look like an empty file.
  const off_t size = off_t{1} << 32;
  WriteFile(At("huge"), "");
  // Extends the file without writing data, so it takes hardly any disk space where sparse files
  // are supported. A file system that refuses the size skips the test instead of failing it.
  if (truncate(At("huge").c_str(), size) != 0) GTEST_SKIP() << "no sparse 4 GiB file here";

  ErrorInfo error;
  std::uint64_t read = 0;
  EXPECT_EQ(ReadWholeFile(Nt("huge"), &read, &error), nullptr);
  EXPECT_STREQ(error.method, "ReadWholeFile");
  EXPECT_EQ(error.code, kFileTooLargeStatus);
  EXPECT_NE(error.message, nullptr);

  error.Reset();
  EXPECT_FALSE(CopyFileMapped(Nt("huge"), Nt("copy"), &error));
  EXPECT_STREQ(error.method, "CopyFileMapped");
  EXPECT_EQ(error.code, kFileTooLargeStatus);
  EXPECT_FALSE(Exists(At("copy")));
}

// ---------------------------------------------------------------------------------------------
// CreateDirectoryTree

TEST_F(NtFileTest, CreateDirectoryTreeCreatesTheFoldersBeforeEachSeparator) {
  struct Case {
    const char* relative;
    std::size_t cut;  // units left off the end of the length
    std::vector<std::string> folders;
    std::vector<std::string> absent;
  };
  // In the last case the relative path has 8 units and 4 are cut, leaving "4\h\". The separator
  // after "h" still counts, so "4/h" is created and "i" is not. The first and third cases end in a
  // name without a separator, which must not become a folder; the third also mixes both
  // separators.
  const Case cases[] = {
      {"1\\a\\b\\file.lnk", 0, {"1/a", "1/a/b"}, {"1/a/b/file.lnk"}},
      {"2\\c\\d\\", 0, {"2/c", "2/c/d"}, {}},
      {"3/e/f\\g", 0, {"3/e", "3/e/f"}, {"3/e/f/g"}},
      {"4\\h\\i\\j\\", 4, {"4/h"}, {"4/h/i"}},  // only the first `length` units count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // The path starts with the test folder, so the call first passes prefixes that already exist
    // and must not treat them as failures.
    std::u16string dos = platform::PosixToDosPath(dir_) + u"\\" + platform::Utf8ToUtf16(c.relative);
    const std::u16string before = dos;
    ErrorInfo error;
    ASSERT_TRUE(CreateDirectoryTree(dos.data(), dos.size() - c.cut, &error)) << error.method;
    EXPECT_EQ(dos, before);  // every separator is put back
    for (const std::string& folder : c.folders) EXPECT_TRUE(IsDir(At(folder))) << folder;
    for (const std::string& path : c.absent) EXPECT_FALSE(Exists(At(path))) << path;
  }
}

TEST_F(NtFileTest, CreateDirectoryTreeFailsOnAFileInTheWay) {
  FileInPlaceOfFolder(dir_);
  std::u16string dos = platform::PosixToDosPath(dir_) + u"\\a\\b\\c";
  ErrorInfo error;
  EXPECT_FALSE(CreateDirectoryTree(dos.data(), dos.size(), &error));
  EXPECT_STREQ(error.method, "CreateDirectoryW");
  EXPECT_NE(error.code, 0);
  // Creating "a" over the existing file can itself answer ERROR_ALREADY_EXISTS, just as an
  // existing folder would. The reported error must be a different one, such as that of creating
  // "a\b" below a file.
  EXPECT_NE(static_cast<DWORD>(error.code), ERROR_ALREADY_EXISTS);
}

// ---------------------------------------------------------------------------------------------
// WalkDirectoryTree

struct WalkEvent {
  bool directory;
  std::string path;
  std::uint64_t size;
  // Compares all three members; the searches and the matchers below depend on it, so a folder
  // event has to carry size 0 to be found.
  bool operator==(const WalkEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WalkEvent& e) {
  return out << (e.directory ? "dir " : "file ") << e.path << " " << e.size;
}

struct Recorder {
  std::vector<WalkEvent> events;
  FileCallback OnFile() {
    // The callback holds a pointer to the recorder, which must therefore stay alive and in place
    // for the whole walk. The path is only borrowed, so it is stored as a converted copy.
    return [this](const UNICODE_STRING& path, std::uint64_t size, ErrorInfo*) {
      events.push_back({false, PosixOf(path), size});
      return true;
    };
  }
  DirectoryCallback OnDirectory() {
    return [this](const UNICODE_STRING& path, ErrorInfo*) {
      events.push_back({true, PosixOf(path), 0});
      return true;
    };
  }
  // Gives events.size() for an event that was not recorded, so a comparison of positions means
  // something only once both events are known to be present.
  std::size_t IndexOf(const WalkEvent& e) const {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), e) - events.begin());
  }
};

// The top folder is given with and without its trailing "\".
class WalkTest : public NtFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  TestPath Top(const std::string& relative) const {
    return TestPath(At(relative) + (GetParam() ? "/" : ""));
  }
};

TEST_P(WalkTest, MissingTopFolderIsEmpty) {
  Recorder recorder;
  ErrorInfo error;
  EXPECT_TRUE(WalkDirectoryTree(Top("missing"), recorder.OnFile(), recorder.OnDirectory(), &error));
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(error.method, nullptr);
}

TEST_P(WalkTest, VisitsFilesAndFoldersAfterTheirSubtree) {
  MakeDir(At("a"));
  MakeDir(At("a/b"));
  MakeDir(At("a/empty"));
  WriteFile(At("a/x"), "xx");
  WriteFile(At("a/b/y"), "yyyyy");

  Recorder recorder;
  ErrorInfo error;
  ASSERT_TRUE(WalkDirectoryTree(Top("a"), recorder.OnFile(), recorder.OnDirectory(), &error))
      << error.method;

  const WalkEvent x{false, At("a/x"), 2};
  const WalkEvent y{false, At("a/b/y"), 5};
  const WalkEvent b{true, At("a/b/"), 0};
  const WalkEvent empty{true, At("a/empty/"), 0};
  // The order of a listing is up to the file system, so only the set of events is fixed. The top
  // folder "a" gets no event of its own. The one order that is guaranteed, content before its
  // folder, is checked separately.
  EXPECT_THAT(recorder.events, ::testing::UnorderedElementsAre(x, y, b, empty));
  EXPECT_LT(recorder.IndexOf(y), recorder.IndexOf(b));
}

TEST_P(WalkTest, PathBufferGrowsForDeepTreesWithLongNames) {
  // Six levels of 240-character names, a file at each level: the working path outgrows its
  // buffer (and the 200 bytes of slack) again and again.
  std::set<std::string> expected;
  std::string folder = At("top");
  MakeDir(folder);
  for (int level = 0; level < 6; ++level) {
    // At each level the file's letter is five after the folder's ("f" and "a" at first, "k" and
    // "f" at last), so the two names never collide. The file is as many bytes long as its level
    // number, which ties each reported size to the right path.
    const std::string file = folder + "/" + std::string(240, static_cast<char>('f' + level));
    WriteFile(file, std::string(static_cast<std::size_t>(level), 'z'));
    expected.insert("file " + file + " " + std::to_string(level));
    folder += "/" + std::string(240, static_cast<char>('a' + level));
    MakeDir(folder);
    expected.insert("dir " + folder + "/");
  }
  WriteFile(folder + "/last", "1234");
  expected.insert("file " + folder + "/last 4");

  std::set<std::string> seen;
  ErrorInfo error;
  ASSERT_TRUE(WalkDirectoryTree(
      Top("top"),
      [&](const UNICODE_STRING& path, std::uint64_t size, ErrorInfo*) {
        seen.insert("file " + PosixOf(path) + " " + std::to_string(size));
        return true;
      },
      [&](const UNICODE_STRING& path, ErrorInfo*) {
        seen.insert("dir " + PosixOf(path));
        return true;
      },
      &error))
      << error.method;
  EXPECT_EQ(seen, expected);
}

TEST_P(WalkTest, ACallbackReturningFalseStopsTheWalk) {
  MakeDir(At("a"));
  MakeDir(At("a/sub"));
  for (int i = 0; i < 20; ++i) WriteFile(At("a/f" + std::to_string(i)), "x");
  for (int i = 0; i < 20; ++i) WriteFile(At("a/sub/g" + std::to_string(i)), "x");

  // Stop at the first file.
  int files = 0;
  ErrorInfo error;
  EXPECT_FALSE(WalkDirectoryTree(
      Top("a"),
      [&](const UNICODE_STRING&, std::uint64_t, ErrorInfo* e) {
        ++files;
        // The visitor fills the record itself, and the walk must hand it back unchanged instead of
        // replacing it with an error of its own.
        e->SetText("Visitor", 42, "stop");
        return false;
      },
      DirectoryCallback(), &error));
  EXPECT_EQ(files, 1);
  EXPECT_STREQ(error.method, "Visitor");
  EXPECT_EQ(error.code, 42);

  // Stop at the folder: nothing after its callback is visited.
  Recorder recorder;
  ErrorInfo error2;
  auto onFile = recorder.OnFile();
  EXPECT_FALSE(WalkDirectoryTree(
      Top("a"), onFile,
      [&](const UNICODE_STRING& path, ErrorInfo*) {
        recorder.events.push_back({true, PosixOf(path), 0});
        return false;
      },
      &error2));
  ASSERT_FALSE(recorder.events.empty());
  // How many files of "a" come before "sub" depends on the listing order, so only the last event
  // is fixed. The count that follows shows that all 20 files inside "sub" were visited before the
  // folder's callback.
  EXPECT_EQ(recorder.events.back(), (WalkEvent{true, At("a/sub/"), 0}));
  EXPECT_EQ(std::count_if(recorder.events.begin(), recorder.events.end(),
                          [](const WalkEvent& e) { return e.path.find("/sub/g") != std::string::npos; }),
            20);
}

TEST_P(WalkTest, AStoppedWalkListsNothingMore) {
  // Enough long names for several listing calls; the visitor stops at the first file.
  MakeDir(At("a"));
  for (int i = 0; i < 200; ++i) WriteFile(At("a/" + std::string(60, 'n') + std::to_string(i)), "x");
  WriteFile(At("probe"), "p");

  // Handles are numbered in order: the walk's folder gets the one after a probe's. The visitor
  // closes it when it stops, so a further listing would fail and replace the visitor's error.
  HANDLE probe;
  {
    ErrorInfo probeError;
    NtHandle file = OpenFileForReading(TestPath(At("probe")), &probeError);
    ASSERT_TRUE(file) << probeError.method;
    probe = file.get();
  }
  // Handle values go up in steps of 4, so the next one to be opened is the probe's plus 4. Nothing
  // may open a handle between the probe and the walk, or the number would be wrong; the check on
  // NtClose in the visitor confirms that it named an open handle.
  const auto folder = reinterpret_cast<HANDLE>(reinterpret_cast<LONG_PTR>(probe) + 4);

  int files = 0;
  ErrorInfo error;
  EXPECT_FALSE(WalkDirectoryTree(
      Top("a"),
      [&](const UNICODE_STRING&, std::uint64_t, ErrorInfo* e) {
        ++files;
        EXPECT_TRUE(NT_SUCCESS(NtClose(folder)));
        e->SetText("Visitor", 42, "stop");
        return false;
      },
      DirectoryCallback(), &error));
  EXPECT_EQ(files, 1);
  EXPECT_STREQ(error.method, "Visitor");
  EXPECT_EQ(error.code, 42);
}

TEST_P(WalkTest, GetDirectorySizeAddsToTheTotal) {
  MakeDir(At("a"));
  MakeDir(At("a/b"));
  WriteFile(At("a/x"), "abc");
  WriteFile(At("a/b/y"), "abcde");
  WriteFile(At("a/b/z"), "abcdefg");
  // Starts at 1000 to show that sizes are added and not assigned: 1000 + 3 + 5 + 7 = 1015. The
  // missing folder afterwards succeeds and adds nothing.
  std::uint64_t total = 1000;
  ErrorInfo error;
  EXPECT_TRUE(GetDirectorySize(Top("a"), &total, &error));
  EXPECT_EQ(total, 1015u);
  EXPECT_TRUE(GetDirectorySize(Top("missing"), &total, &error));
  EXPECT_EQ(total, 1015u);
}

TEST_P(WalkTest, DeletingCallbacksEmptyATree) {
  MakeDir(At("a"));
  MakeDir(At("a/b"));
  MakeDir(At("a/b/c"));
  MakeDir(At("a/empty"));
  WriteFile(At("a/x"), "x");
  WriteFile(At("a/b/y"), "y");
  WriteFile(At("a/b/c/z"), "z");
  // Shows that a read-only file does not halt the clearing; if it stayed, "a/b" would not be empty
  // and its folder callback would fail too.
  MakeReadOnly(At("a/b/y"));

  ErrorInfo error;
  EXPECT_TRUE(WalkDirectoryTree(
      Top("a"),
      [](const UNICODE_STRING& path, std::uint64_t, ErrorInfo* e) {
        // Deletes the file while its folder is still being listed, so the walk has to cope with
        // entries that disappear under it. Folders need no such care, as their callback comes
        // after their whole subtree.
        return DeleteFileByPath(path, e);
      },
      DeletePathCallback, &error))
      << error.method << " " << std::hex << error.code;
  // The top folder is never passed to the folder callback, so it must remain. This check also
  // gives the next one its meaning, because ListDir returns an empty list for a missing folder as
  // well.
  EXPECT_TRUE(IsDir(At("a")));
  EXPECT_THAT(ListDir(At("a")), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(TopFolder, WalkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithSeparator" : "WithoutSeparator";
                         });

}  // namespace
