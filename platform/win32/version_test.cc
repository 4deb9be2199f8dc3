/*
 * Exercises the version calls end to end: a test writes a made-up PE image to a temporary folder,
 * asks for its version block through a DOS path and compares the decoded fields with the numbers
 * that went in. Reading goes through one helper that makes the size call and then the copy call,
 * and two others look up the fixed part and the texts inside the block it returns. The later tests
 * damage images at known offsets or at random, and finally hand hand-built blocks straight to
 * VerQueryValueW without a file. Results depend on the thread's last error and on an environment
 * setting for the system folder, so tests clear the one and scope the other.
 */
#include "platform/win32/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xorshift.h"

namespace {

namespace fs = std::filesystem;
using test_support::MakePeImage;
using test_support::PeImageLayout;
using test_support::PeImageOptions;
using test_support::ScopedEnv;
using test_support::TempDir;
using Version = std::array<std::uint16_t, 4>;

// Outcome of one size-and-copy round. A nonzero error comes with an empty block, so callers check
// the error before they query the block.
struct Read {
  DWORD error;  // 0 when both calls succeeded
  std::vector<unsigned char> block;
};

// Reads the version block of `name` as a caller does: the size, then a buffer of that size.
Read ReadVersion(const std::u16string& name) {
  // Cleared first, so that a code returned below comes from these calls and not from an earlier
  // test step.
  SetLastError(0);
  // A nonzero start value shows that the call writes the handle. The check comes before the size
  // is looked at, so it holds for failing names too.
  DWORD handle = 77;
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return {GetLastError(), {}};
  // Exactly the announced size and on the heap, so a query that reads past the end of the block
  // touches memory outside the allocation.
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, block.data())) return {GetLastError(), {}};
  return {0, block};
}

// Returns a pointer into the block, not a copy: it is valid only while the vector lives and keeps
// its storage. Null when the root block has no fixed part, which callers assert before they
// dereference it.
const VS_FIXEDFILEINFO* Fixed(const std::vector<unsigned char>& block) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), u"\\", &value, &length)) return nullptr;
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  return static_cast<const VS_FIXEDFILEINFO*>(value);
}

// The text value at `path`, without its terminator; nullopt when the query fails.
std::optional<std::u16string> Text(const std::vector<unsigned char>& block, const char16_t* path) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), path, &value, &length)) return std::nullopt;
  const auto* text = static_cast<const char16_t*>(value);
  // A value that is found but empty gives an empty string, distinct from nullopt. The early return
  // also keeps length - 1 below from wrapping around to a huge index.
  if (length == 0) return std::u16string();
  EXPECT_EQ(text[length - 1], 0) << "the length counts the terminator";
  return std::u16string(text, length - 1);
}

std::u16string Dos(const std::string& posix) { return platform::PosixToDosPath(posix); }

// Builds an image with the given file version and leaves the product version unset, in which case
// the first test expects it to equal the file version.
std::string Image(Version file, bool dll = true, std::string payload = {}) {
  PeImageOptions options;
  options.fileVersion = file;
  options.dll = dll;
  options.payload = std::move(payload);
  return MakePeImage(options);
}

// Covers both optional header layouts, DLLs and executables, and sections of different sizes,
// because each changes where the resource section and its directory entry lie in the file.
TEST(FileVersion, ReadsTheFixedInformationOfDllsAndExecutables) {
  struct Case {
    Version file;
    std::optional<Version> product;
    bool dll;
    // Number of 0x90 bytes handed to the fixture as payload; 0 leaves it empty.
    std::size_t payload;
    // Last and defaulted, so that rows for 64-bit images can leave it out.
    bool pe32 = false;
  };
  const Case cases[] = {
      {{14, 29, 34432, 0}, std::nullopt, true, 0},  // the last build that needs the installer
      {{14, 29, 34433, 0}, std::nullopt, true, 0},  // the first that does not
      {{14, 44, 35211, 7}, Version{14, 44, 1, 2}, true, 0},
      {{1, 2, 3, 4}, std::nullopt, false, 70000},  // an executable with a large code section
      {{0, 0, 0, 0}, Version{65535, 65535, 65535, 65535}, true, 1},
      {{14, 29, 34433, 0}, std::nullopt, true, 0, true},  // a 32-bit DLL
      {{5, 6, 7, 8}, std::nullopt, false, 513, true},     // a 32-bit executable
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file[2]) + (c.dll ? " dll" : " exe") + (c.pe32 ? " PE32" : ""));
    PeImageOptions options;
    options.fileVersion = c.file;
    options.productVersion = c.product;
    options.dll = c.dll;
    options.pe32 = c.pe32;
    options.payload.assign(c.payload, '\x90');
    // The name ends in neither .dll nor .exe and is the same for every case, so the result has to
    // come from the file's current content.
    const std::string path = dir.Write("image.bin", MakePeImage(options));

    const Read read = ReadVersion(Dos(path));
    ASSERT_EQ(read.error, 0u);
    const VS_FIXEDFILEINFO* fixed = Fixed(read.block);
    ASSERT_NE(fixed, nullptr);
    const Version product = c.product.value_or(c.file);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each part is widened to DWORD before the shift: a 16-bit value would be promoted to signed
    // int, and 34433 << 16 does not fit there. For 14.29 the result is 0x000E001D.
    EXPECT_EQ(fixed->dwFileVersionMS, (DWORD{c.file[0]} << 16) | c.file[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, (DWORD{c.file[2]} << 16) | c.file[3]);
    EXPECT_EQ(fixed->dwFileVersionLS >> 16, c.file[2]) << "the build is the third part";
    EXPECT_EQ(fixed->dwProductVersionMS, (DWORD{product[0]} << 16) | product[1]);
    EXPECT_EQ(fixed->dwProductVersionLS, (DWORD{product[2]} << 16) | product[3]);
    // The file type field holds 2 for a DLL and 1 for an application.
    EXPECT_EQ(fixed->dwFileType, c.dll ? 2u : 1u);
  }
}

TEST(FileVersion, FindsTextsAndTranslationsByKeyInAnyCase) {
  TempDir dir;
  const std::string path = dir.Write("lib.dll", Image({14, 29, 34433, 5}));
  const Read read = ReadVersion(Dos(path));
  ASSERT_EQ(read.error, 0u);

  EXPECT_EQ(Text(read.block, u"\\StringFileInfo\\040904B0\\FileVersion"), u"14.29.34433.5");
  EXPECT_EQ(Text(read.block, u"\\stringfileinfo\\040904b0\\FILEVERSION"), u"14.29.34433.5");
  // This path has no leading backslash and has a trailing one; both spellings must lead to the
  // same value as the strict form.
  EXPECT_EQ(Text(read.block, u"StringFileInfo\\040904B0\\CompanyName\\"), u"Orvix Test Fixtures");

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(read.block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are exactly one pair of 16-bit numbers, language first and code page second.
  // Together they spell the table key used above: 0x0409 and 0x04B0 give "040904B0".
  ASSERT_EQ(length, 4u);
  std::uint16_t pair[2];
  std::memcpy(pair, value, sizeof pair);
  EXPECT_EQ(pair[0], 0x0409);
  EXPECT_EQ(pair[1], 0x04B0);

  // Near misses on each level: an unknown key, an unknown block, a table key that differs in one
  // digit, a step below a text that has no children, a block that only holds children, and a key
  // cut by one letter, which shows that a prefix is no match.
  for (const char16_t* missing :
       {u"\\StringFileInfo\\040904B0\\NoSuchKey", u"\\NoSuchBlock", u"\\StringFileInfo\\040704B0",
        u"\\StringFileInfo\\040904B0\\FileVersion\\Deeper", u"\\StringFileInfo" /* no value */,
        u"\\StringFileInfo\\040904B0\\FileVersio"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(missing));
    value = nullptr;
    EXPECT_FALSE(VerQueryValueW(read.block.data(), missing, &value, &length));
  }
}

// Runs both file calls on the same bad input and expects the same code from each, since a caller
// may skip the size call and go straight to the copy.
TEST(FileVersion, FailuresHaveWindowsCodes) {
  TempDir dir;
  // The literal is split after \x7F because E is a hex digit and would otherwise be taken into the
  // escape. Seven bytes and 57 zeros make 64, the length of a DOS header, so the content and not
  // the length tells it from a PE image.
  const std::string elf =
      "\x7F"
      "ELF\x02\x01\x01" +
      std::string(57, '\0');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: nothing written
    std::string path;                    // relative to the folder
    DWORD error;
  };
  const Case cases[] = {
      {"no version resource", MakePeImage(PeImageOptions{}), "plain.dll",
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"text file", std::string("just some text, no image"), "text.dll", ERROR_BAD_EXE_FORMAT},
      {"empty file", std::string(), "empty.dll", ERROR_BAD_EXE_FORMAT},
      {"shared object", elf, "elf.so", ERROR_BAD_EXE_FORMAT},
      {"missing file", std::nullopt, "missing.dll", ERROR_FILE_NOT_FOUND},
      {"missing folder", std::nullopt, "nowhere/missing.dll", ERROR_FILE_NOT_FOUND},
      {"a folder", std::nullopt, "", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) dir.Write(c.path, *c.content);
    // An empty path yields the temporary folder itself, which must be reported as not found
    // although it exists.
    const std::u16string name = Dos(dir.path() + (c.path.empty() ? "" : "/" + c.path));

    SetLastError(0);
    // The handle pointer is optional; null is passed here, whereas the reading helper passes a
    // real one.
    EXPECT_EQ(GetFileVersionInfoSizeW(name.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    std::vector<unsigned char> buffer(4096, 0xAA);
    // Reset again, because the size call has just left the very code that the copy call is
    // expected to set by itself.
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoW(name.c_str(), 0, buffer.size(), buffer.data()));
    EXPECT_EQ(GetLastError(), c.error);
    // A refused call must not touch the caller's memory, so the whole fill pattern has to survive.
    EXPECT_EQ(buffer, std::vector<unsigned char>(4096, 0xAA));
  }
}

TEST(FileVersion, ShortBufferIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::u16string name = Dos(dir.Write("lib.dll", Image({1, 2, 3, 4})));
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), nullptr);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));

  // Sixteen bytes longer than the block, so a write past the announced size lands in the buffer
  // and shows up as a changed fill byte.
  std::vector<unsigned char> buffer(size + 16, 0xAA);
  SetLastError(0);
  // One byte short is the tightest refusal. With length size + 16 the call below succeeds, so the
  // length is a lower limit and not an exact match.
  EXPECT_FALSE(GetFileVersionInfoW(name.c_str(), 0, size - 1, buffer.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer, std::vector<unsigned char>(size + 16, 0xAA));

  ASSERT_TRUE(GetFileVersionInfoW(name.c_str(), 0, size + 16, buffer.data()));
  EXPECT_EQ(buffer[size], 0xAA) << "only the block is written";
  // The length is sufficient here, so only the null buffer can be the reason for the refusal.
  EXPECT_FALSE(GetFileVersionInfoW(name.c_str(), 0, size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Removes a file of the test's own when the test ends, also on failure.
struct RemoveAtEnd {
  std::string path;
  // The result is ignored on purpose: a test may already have removed the file itself, and the
  // second unlink then just fails.
  ~RemoveAtEnd() { unlink(path.c_str()); }
};

// Puts files of the same name but different builds, 100 and 200, in the two folders; the build
// that is read tells which folder answered.
TEST(FileVersion, BareNamesAreFoundInTheExecutablesFolderThenTheSystemFolder) {
  const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path();
  // The executable's folder is shared by all runs of this binary, so the process id keeps runs
  // side by side from seeing or deleting each other's probe file.
  const std::string pid = std::to_string(getpid());
  const std::string asked = "orvix-version-probe-" + pid + ".dll";
  TempDir system;
  ScopedEnv setting("ORVIX_SYSTEM_LIBRARY_FOLDER", system.path());

  // Spelled differently on disk in both folders.
  RemoveAtEnd inExeFolder{exeFolder + "/Orvix-Version-Probe-" + pid + ".DLL"};
  { std::ofstream(inExeFolder.path, std::ios::binary) << Image({1, 0, 100, 0}); }
  system.Write("ORVIX-VERSION-PROBE-" + pid + ".dll", Image({2, 0, 200, 0}));

  const std::u16string name = platform::Utf8ToUtf16(asked);
  Read read = ReadVersion(name);
  ASSERT_EQ(read.error, 0u);
  ASSERT_NE(Fixed(read.block), nullptr);
  EXPECT_EQ(Fixed(read.block)->dwFileVersionLS >> 16, 100u) << "the executable's folder first";

  // With the first file gone the same name has to fall through to the system folder, which also
  // shows that the earlier hit is not remembered.
  unlink(inExeFolder.path.c_str());
  read = ReadVersion(name);
  ASSERT_EQ(read.error, 0u);
  ASSERT_NE(Fixed(read.block), nullptr);
  EXPECT_EQ(Fixed(read.block)->dwFileVersionLS >> 16, 200u) << "then the system folder";

  // With the setting, the built-in runtime is gone: the folder is the system folder.
  EXPECT_EQ(ReadVersion(u"msvcp140_1.dll").error, ERROR_FILE_NOT_FOUND);
  // The built-in runtime would report build 35211, so reading 34432 proves that the answer comes
  // from this file. The request is in capitals while the name on disk is not.
  system.Write("msvcp140_1.dll", Image({14, 29, 34432, 0}));
  read = ReadVersion(u"MSVCP140_1.DLL");
  ASSERT_EQ(read.error, 0u);
  EXPECT_EQ(Fixed(read.block)->dwFileVersionLS >> 16, 34432u);

  // A name in neither folder ends the search with an error and not with some default block.
  EXPECT_EQ(ReadVersion(u"orvix-version-probe-none.dll").error, ERROR_FILE_NOT_FOUND);
}

TEST(FileVersion, BuiltInSystemFolderHoldsTheSystemsCppRuntime) {
  // Unset, empty and relative settings must all behave alike: a relative folder is not used, and
  // the built-in folder answers instead.
  for (const char* setting : {static_cast<const char*>(nullptr), "", "relative/folder"}) {
    SCOPED_TRACE(setting == nullptr ? "unset" : setting);
    ScopedEnv env("ORVIX_SYSTEM_LIBRARY_FOLDER",
                  setting == nullptr ? std::nullopt : std::optional<std::string>(setting));
    for (const char16_t* name : {u"msvcp140_1.dll", u"MSVCP140_1.DLL", u"Msvcp140_1.Dll"}) {
      SCOPED_TRACE(platform::Utf16ToUtf8Lossy(name));
      const Read read = ReadVersion(name);
      ASSERT_EQ(read.error, 0u);
      const VS_FIXEDFILEINFO* fixed = Fixed(read.block);
      ASSERT_NE(fixed, nullptr);
      EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
      // 14.44 packs to 0x000E002C. The revision is 0, so the low half of the next field is empty
      // and the build alone fills the upper half.
      EXPECT_EQ(fixed->dwFileVersionMS, (14u << 16) | 44u);
      EXPECT_EQ(fixed->dwFileVersionLS, 35211u << 16);
      EXPECT_GT(fixed->dwFileVersionLS >> 16, 34432u) << "the runtime counts as present";
      EXPECT_EQ(Text(read.block, u"\\StringFileInfo\\040904B0\\FileVersion"), u"14.44.35211.0");
    }
    // Names the built-in folder must not answer: other libraries, the right name without its
    // extension, since none is added, and the right name behind a drive or a folder, since such a
    // path skips the search.
    for (const char16_t* name : {u"msvcp140.dll", u"vcruntime140.dll", u"msvcp140_1",
                                 u"kernel32.dll", u"Z:\\msvcp140_1.dll", u"sub\\msvcp140_1.dll"}) {
      SCOPED_TRACE(platform::Utf16ToUtf8Lossy(name));
      EXPECT_EQ(ReadVersion(name).error, ERROR_FILE_NOT_FOUND);
    }
  }
}

// The host file system may tell upper and lower case apart, so each part of the path, folders as
// well as the file name, has to be matched against what is on disk.
TEST(FileVersion, PathsMatchFoldersAndNamesInAnyCase) {
  TempDir dir;
  fs::create_directory(dir.path() + "/Sub");
  dir.Write("Sub/Runtime.DLL", Image({3, 1, 4, 1}));
  for (const char* path : {"/Sub/Runtime.DLL", "/sub/runtime.dll", "/SUB/RUNTIME.dll"}) {
    SCOPED_TRACE(path);
    const Read read = ReadVersion(Dos(dir.path() + path));
    ASSERT_EQ(read.error, 0u);
    EXPECT_EQ(Fixed(read.block)->dwFileVersionMS, (3u << 16) | 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged images

void Put32(std::string& image, std::size_t at, std::uint32_t value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}
void Put16(std::string& image, std::size_t at, std::uint16_t value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

// Each row breaks one field of an otherwise good image. Damage to the headers must give
// ERROR_BAD_EXE_FORMAT; sound headers with unusable resources must give
// ERROR_RESOURCE_TYPE_NOT_FOUND. Rows with error 0 hold oversized counts or sizes that are cut to
// what is there, so the version still has to be read.
TEST(FileVersion, DamagedImagesFailCleanly) {
  PeImageLayout at;
  PeImageOptions options;
  options.fileVersion = Version{14, 29, 34433, 0};
  const std::string good = MakePeImage(options, &at);
  const std::size_t o = at.optionalHeader;
  // A section header is 40 bytes long. Within it, +16 is the size of the raw data and +20 its file
  // offset, the two fields damaged below.
  const std::size_t rsrcSection = at.sectionTable + 40;  // the second section header
  // Three directories follow one another, each a 16-byte header and one 8-byte entry, so they
  // start at 0, 0x18 and 0x30. In each, +0x0E counts the numbered entries, +0x10 is the entry's id
  // and +0x14 its target, whose top bit marks a subdirectory. The value 0x80000018 written into
  // the second one therefore leads back to itself.
  const std::size_t dir = at.resourceOffset;             // type, name, language, data entry
  // Three directories of 0x18 bytes end at 0x48, where the data entry begins: the address of the
  // data first, its size at +4.
  const std::size_t entry = dir + 0x48;
  // The block starts with its 16-bit length, and its key begins at +6. A length of 6 + 20 leaves
  // room for 10 characters, fewer than the 15 of VS_VERSION_INFO and its terminator.
  const std::size_t version = at.versionOffset;

  struct Case {
    const char* name;
    // Changes the image in place and may shorten it. The lambdas refer to the offsets above by
    // reference, so they must run while this test's locals exist.
    std::function<void(std::string&)> damage;
    DWORD error;
  };
  const Case cases[] = {
      {"intact", [](std::string&) {}, 0},
      {"empty", [](std::string& s) { s.clear(); }, ERROR_BAD_EXE_FORMAT},
      {"DOS header only", [](std::string& s) { s.resize(64); }, ERROR_BAD_EXE_FORMAT},
      {"cut in the file header", [&](std::string& s) { s.resize(at.peOffset + 10); },
       ERROR_BAD_EXE_FORMAT},
      {"cut in the optional header", [&](std::string& s) { s.resize(o + 100); },
       ERROR_BAD_EXE_FORMAT},
      {"cut in the section table", [&](std::string& s) { s.resize(at.sectionTable + 50); },
       ERROR_BAD_EXE_FORMAT},
      {"header offset beyond the file", [](std::string& s) { Put32(s, 0x3C, 0x7FFFFFF0); },
       ERROR_BAD_EXE_FORMAT},
      {"header offset at the top", [](std::string& s) { Put32(s, 0x3C, 0xFFFFFFFF); },
       ERROR_BAD_EXE_FORMAT},
      {"no MZ", [](std::string& s) { s[0] = 'Z'; }, ERROR_BAD_EXE_FORMAT},
      {"no PE signature", [&](std::string& s) { s[at.peOffset + 1] = 'X'; }, ERROR_BAD_EXE_FORMAT},
      {"unknown optional header magic", [&](std::string& s) { Put16(s, o, 0x107); },
       ERROR_BAD_EXE_FORMAT},
      {"optional header too short", [&](std::string& s) { Put16(s, at.peOffset + 20, 100); },
       ERROR_BAD_EXE_FORMAT},
      {"optional header beyond the file",
       [&](std::string& s) { Put16(s, at.peOffset + 20, 0xFFFF); }, ERROR_BAD_EXE_FORMAT},
      {"section table beyond the file", [&](std::string& s) { Put16(s, at.peOffset + 6, 0xFFFF); },
       ERROR_BAD_EXE_FORMAT},
      {"no data directories", [&](std::string& s) { Put32(s, at.dataDirectories - 4, 0); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"directory count beyond the header is capped",
       [&](std::string& s) { Put32(s, at.dataDirectories - 4, ~0u); }, 0},
      {"no resource directory", [&](std::string& s) { Put32(s, at.dataDirectories + 16, 0); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"resources outside every section",
       [&](std::string& s) { Put32(s, at.dataDirectories + 16, 0x7FFFF000); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"resources at the top of the address space",
       [&](std::string& s) { Put32(s, at.dataDirectories + 16, 0xFFFFFFF8); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"resource section cut off", [&](std::string& s) { s.resize(dir + 0x50); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"resource section data beyond the file",
       [&](std::string& s) { Put32(s, rsrcSection + 20, 0xFFFFFE00); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"raw size larger than the file reads what is there",
       [&](std::string& s) { Put32(s, rsrcSection + 16, 0xFFFFFFFF); }, 0},
      {"entry count beyond the section", [&](std::string& s) { Put16(s, dir + 0x0E, 0xFFFF); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"no version type", [&](std::string& s) { Put32(s, dir + 0x10, 3); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"type is not a directory", [&](std::string& s) { Put32(s, dir + 0x14, 0x18); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"directory pointing at itself",
       [&](std::string& s) { Put32(s, dir + 0x18 + 0x14, 0x80000018); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"subdirectory offset at the top", [&](std::string& s) { Put32(s, dir + 0x14, 0xFFFFFFFF); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data entry offset beyond the section",
       [&](std::string& s) { Put32(s, dir + 0x30 + 0x14, 0x7FFFFFF0); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data beyond the section",
       [&](std::string& s) { Put32(s, entry, at.resourceRva + 0x10000); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data address wraps", [&](std::string& s) { Put32(s, entry, 0xFFFFFFF0); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data size 0", [&](std::string& s) { Put32(s, entry + 4, 0); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data size below the block", [&](std::string& s) { Put32(s, entry + 4, 8); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"data size beyond the file", [&](std::string& s) { Put32(s, entry + 4, 0xFFFFFFFF); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"block longer than its data", [&](std::string& s) { Put16(s, version, 0xFFFF); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"block shorter than its header", [&](std::string& s) { Put16(s, version, 4); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"block ends inside its key", [&](std::string& s) { Put16(s, version, 6 + 20); },
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"another key", [&](std::string& s) { s[version + 6] = 'X'; }, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so damage does not add up from one row to the next.
    std::string image = good;
    c.damage(image);
    const Read read = ReadVersion(Dos(folder.Write("damaged.dll", image)));
    EXPECT_EQ(read.error, c.error);
    // Surviving the damage is not enough: a successful read must still deliver the original build
    // and not bytes from some other place.
    if (read.error == 0) {
      ASSERT_NE(Fixed(read.block), nullptr);
      EXPECT_EQ(Fixed(read.block)->dwFileVersionLS >> 16, 34433u);
    }
  }
}

// Complements the table of single faults with several random changes at once. No particular result
// is expected of a round, only that errors stay within the known set and values stay inside the
// block.
TEST(FileVersion, RandomDamageNeverEscapesTheFile) {
  PeImageLayout at;
  PeImageOptions options;
  options.fileVersion = Version{14, 29, 34433, 0};
  const std::string good = MakePeImage(options, &at);
  test_support::XorShift random;
  TempDir folder;
  const std::u16string name = Dos(folder.path() + "/fuzz.dll");
  int read = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string image = good;
    // Bytes of the headers and of the resource section, where every offset lives.
    const int changes = 1 + static_cast<int>(random.Below(6));
    for (int k = 0; k < changes; ++k) {
      // Two separate ranges drawn as one: the first 0x200 bytes of the file, then everything from
      // the resource section to the end. A draw of 0x250 is moved to resourceOffset + 0x50, so no
      // change is spent on the bytes in between.
      const std::size_t span = 0x200 + (image.size() - at.resourceOffset);
      std::size_t position = random.Below(span);
      if (position >= 0x200) position = at.resourceOffset + (position - 0x200);
      image[position] = static_cast<char>(random.Next());
    }
    // About one round in eight also cuts the file short, possibly down to nothing, so that sound
    // offsets can point past the end.
    if (random.Below(8) == 0) image.resize(random.Below(image.size()));
    folder.Write("fuzz.dll", image);

    const Read result = ReadVersion(name);
    // The file exists in every round, so ERROR_FILE_NOT_FOUND would be wrong here, unlike the two
    // codes for a bad image or a missing resource.
    ASSERT_TRUE(result.error == 0 || result.error == ERROR_BAD_EXE_FORMAT ||
                result.error == ERROR_RESOURCE_TYPE_NOT_FOUND)
        << result.error;
    if (result.error != 0) continue;
    ++read;
    // The block is a heap buffer of its exact size: the sanitizer sees any read beyond it.
    void* value = nullptr;
    UINT length = 0;
    for (const char16_t* path : {u"\\", u"\\StringFileInfo\\040904B0\\FileVersion",
                                 u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904B0"}) {
      // A failed query is acceptable after random damage; only a successful one has to prove that
      // its pointer and length lie in the block.
      if (VerQueryValueW(result.block.data(), path, &value, &length)) {
        const auto* p = static_cast<const unsigned char*>(value);
        EXPECT_GE(p, result.block.data());
        EXPECT_LE(p + length, result.block.data() + result.block.size());
      }
    }
  }
  // Without this the test could pass while every image is rejected early and no query ever runs.
  EXPECT_GT(read, 0) << "some damage leaves the resource readable";
}

// ---------------------------------------------------------------------------------------------
// Blocks handed to VerQueryValueW

// One block: header, key, value, children, 4-aligned; `length` and `valueLength` override the
// computed fields.
struct Node {
  // Written as UTF-16 with a terminator that Emit adds, so the key itself is given without one.
  std::u16string key;
  // 1 marks a text, whose value length counts 16-bit characters; with 0 it counts bytes.
  std::uint16_t type = 0;
  // Raw bytes for both kinds; a text has to bring its own UTF-16 terminator.
  std::string value;
  std::vector<Node> children;
  // A false length changes only the field. All the bytes are still emitted, so a parent's computed
  // length stays true to what it contains.
  std::optional<std::uint16_t> length;
  std::optional<std::uint16_t> valueLength;
};

// Builds a block from the inside out: children are emitted recursively, and the three header
// fields are filled in last because the length is known only then. A block "A" with a 6-byte text
// takes 6 + 4 bytes, padded to 12, plus 6, which gives 18.
std::string Emit(const Node& node) {
  std::string out(6, '\0');
  out.append(reinterpret_cast<const char*>(node.key.c_str()), (node.key.size() + 1) * 2);
  // Rounds up to a multiple of 4, counted from the start of the block: 10 becomes 12 and 38
  // becomes 40. Children start on such a boundary too, so the alignment also holds within the
  // parent.
  out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
  out += node.value;
  for (const Node& child : node.children) {
    // The padding before a child belongs to the parent and not to the sibling before it. A first
    // child of 18 bytes at offset 12 ends at 30, and the second starts at 32. Nothing is padded
    // after the last one.
    out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
    out += Emit(child);
  }
  Put16(out, 0, node.length.value_or(static_cast<std::uint16_t>(out.size())));
  Put16(out, 2,
        node.valueLength.value_or(static_cast<std::uint16_t>(node.type == 1 ? node.value.size() / 2
                                                                            : node.value.size())));
  Put16(out, 4, node.type);
  return out;
}

// Feeds blocks whose length fields lie to VerQueryValueW directly. A value length that is too
// large is cut to the block's end, while a block length that is too small for its header and key,
// or larger than its parent, makes the query fail.
TEST(FileVersion, QueriesStayInsideHostileBlocks) {
  // The fill is not a valid signature, yet the first case expects success: the query goes by the
  // size of the value and leaves checking dwSignature to the caller.
  const std::string fixed(sizeof(VS_FIXEDFILEINFO), '\x11');
  // "hi" with its terminator in UTF-16, three characters in six bytes. The explicit length is
  // needed because the literal contains zero bytes.
  const std::string text("h\0i\0\0\0", 6);
  struct Case {
    const char* name;
    Node root;
    const char16_t* path;
    bool found;
    UINT length;  // in units of the value's kind
    // Bytes per unit of the length, 2 for text and 1 otherwise, used to find the end of the value.
    std::size_t unit;
  };
  // In the oversized value case the root is 92 bytes long and its value starts at 40, so 0xFFFF is
  // cut to 52. In the text case the child has 18 bytes with the value at 12, so 0x7FFF is cut to 3
  // characters. A child of length 0 must end the walk, since stepping by it would never advance.
  const Case cases[] = {
      {"fixed information", {u"VS_VERSION_INFO", 0, fixed, {}, {}, {}}, u"\\", true, 52, 1},
      {"fixed information too short",
       {u"VS_VERSION_INFO", 0, fixed.substr(0, 20), {}, {}, {}},
       u"\\",
       false,
       0,
       1},
      {"no fixed information", {u"VS_VERSION_INFO", 0, "", {}, {}, {}}, u"\\", false, 0, 1},
      {"value length beyond the block",
       {u"VS_VERSION_INFO", 0, fixed, {}, {}, 0xFFFF},
       u"\\",
       true,
       52,
       1},
      {"root shorter than its header",
       {u"VS_VERSION_INFO", 0, fixed, {}, 4, {}},
       u"\\",
       false,
       0,
       1},
      {"root ends inside its key", {u"VS_VERSION_INFO", 0, fixed, {}, 10, {}}, u"\\", false, 0, 1},
      {"text child", {u"R", 0, "", {{u"A", 1, text, {}, {}, {}}}, {}, {}}, u"\\A", true, 3, 2},
      {"text length beyond its block",
       {u"R", 0, "", {{u"A", 1, text, {}, {}, 0x7FFF}}, {}, {}},
       u"\\A",
       true,
       3,
       2},
      {"child of length 0",
       {u"R", 0, "", {{u"A", 1, text, {}, 0, {}}}, {}, {}},
       u"\\A",
       false,
       0,
       1},
      {"child longer than its parent",
       {u"R", 0, "", {{u"A", 1, text, {}, 0x4000, {}}}, {}, {}},
       u"\\A",
       false,
       0,
       1},
      {"child key without terminator",
       {u"R", 0, "", {{u"ABCDEFGH", 1, "", {}, 10, {}}}, {}, {}},
       u"\\ABCDEFGH",
       false,
       0,
       1},
      {"second child after a short first",
       {u"R", 0, "", {{u"A", 1, text, {}, {}, {}}, {u"B", 0, "xy", {}, {}, {}}}, {}, {}},
       u"\\b",
       true,
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Emit(c.root);
    // A heap block of exactly the block's own length, so an overrun is seen by the sanitizer.
    std::uint16_t declared;
    std::memcpy(&declared, bytes.data(), sizeof declared);
    // The smaller of the emitted and the declared length, so a root that claims 4 bytes gets just
    // 4. The lower limit of 2 keeps the length field itself readable.
    const std::size_t size =
        std::max<std::size_t>(2, std::min<std::size_t>(bytes.size(), declared));
    std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
    std::memcpy(block.get(), bytes.data(), std::min(size, bytes.size()));
    void* value = nullptr;
    UINT length = 0;
    EXPECT_EQ(VerQueryValueW(block.get(), c.path, &value, &length), c.found);
    if (c.found) {
      EXPECT_EQ(length, c.length);
      EXPECT_GE(static_cast<unsigned char*>(value), block.get());
      // Three characters of 2 bytes reach 6 bytes past the value's start, and that end may touch
      // the end of the block but not pass it.
      EXPECT_LE(static_cast<unsigned char*>(value) + length * c.unit, block.get() + size);
    }
  }
  void* value = nullptr;
  UINT length = 0;
  // A well-formed block, so in each call below the one null argument is the only reason to fail.
  const std::string bytes = Emit({u"VS_VERSION_INFO", 0, fixed, {}, {}, {}});
  EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &value, &length));
  EXPECT_FALSE(VerQueryValueW(bytes.data(), nullptr, &value, &length));
  EXPECT_FALSE(VerQueryValueW(bytes.data(), u"\\", nullptr, &length));
  EXPECT_FALSE(VerQueryValueW(bytes.data(), u"\\", &value, nullptr));
}

TEST(FileVersion, MissingResourceHasAMessage) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
  // through the buffer argument, hence the cast of a pointer to a pointer. The caller releases it
  // with LocalFree.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  EXPECT_GT(n, 0u);
  // The pointer is still null if no message was produced, and then there is nothing to free.
  if (text != nullptr) LocalFree(text);
}

}  // namespace
