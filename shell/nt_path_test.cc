/*
 * Checks how NT paths are joined, converted, owned and resolved to the launcher's folders. Inputs
 * are ordinary strings wrapped by Borrow into counted strings, and results come back through Text,
 * so the comparisons follow the stored lengths and not a terminator. One table of joins drives
 * both the 8-bit and the wide tests. The folder tests first create a TempDir, then point
 * environment variables into it with ScopedEnv, and only then call the resolver. What it returns
 * is compared with the folder's own NT or DOS form.
 */
#include "shell/nt_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "platform/win32/types.h"
#include "tests/support/test_support.h"

namespace {

// A borrowed path over a test string (never freed).
UNICODE_STRING Borrow(std::u16string& text) {
  // Both counts are in bytes and leave out a terminator. An empty text gives a null Buffer, so the
  // same helper also makes the path without buffer. The result points into `text`, which must
  // outlive it and must not be resized meanwhile.
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        text.empty() ? nullptr : text.data()};
}

// Length is in bytes, hence the division by two. A null Buffer reads as an empty text, so tests
// that must tell a failed result from an empty one check Buffer as well.
std::u16string Text(const UNICODE_STRING& path) {
  return path.Buffer ? std::u16string(path.Buffer, path.Length / 2) : std::u16string();
}

// The step through unsigned char keeps byte 0xE9 at U+00E9; where char is signed, a direct
// conversion would extend the sign and give 0xFFE9.
std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

// Used for trace messages, where a lossy conversion is enough.
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8Lossy(text); }

using test_support::ScopedEnv;

// Owns a fresh folder for the length of a test and deletes it with its contents at the end of the
// scope. When the folder cannot be made the path stays empty, so the tests assert on that before
// they use it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/orvix-path-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    // An empty path means that no folder was made, and then there is nothing to remove.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  // "\??\Z:\tmp\..." for a path below the folder.
  std::u16string NtForm(const std::string& below = "") const {
    // `below` is added as plain text and must bring its own leading "/".
    std::u16string dos = platform::PosixToDosPath(path_ + below);
    return u"\\??\\" + dos;
  }

 private:
  std::string path_;
};

struct JoinCase {
  std::string base;
  std::string relative;
  std::string joined;
  std::string appended;
};

// In the relative part each run of "/" and "\" becomes a single "\", wherever it stands:
// "a/\/b\\c" turns into "a\b\c". A run at its start also merges with the separator that ends the
// base. Slashes within the base are left as they are.
const JoinCase kJoinCases[] = {
    {"\\??\\D:\\dir\\", "//a//b/", "\\??\\D:\\dir\\a\\b\\", "\\??\\D:\\dir\\a\\b\\"},
    {"\\??\\D:\\dir", "", "\\??\\D:\\dir\\", "\\??\\D:\\dir"},
    {"\\??\\D:\\dir", "x", "\\??\\D:\\dir\\x", "\\??\\D:\\dirx"},
    {"\\??\\D:\\dir", "\\x", "\\??\\D:\\dir\\x", "\\??\\D:\\dir\\x"},
    {"\\??\\D:\\dir\\", "//x", "\\??\\D:\\dir\\x", "\\??\\D:\\dir\\x"},
    {"\\??\\D:\\dir", "a/\\/b\\\\c", "\\??\\D:\\dir\\a\\b\\c", "\\??\\D:\\dira\\b\\c"},
    {"\\??\\D:\\dir\\", "", "\\??\\D:\\dir\\", "\\??\\D:\\dir\\"},
    // Only "\" at the end of the base counts as its separator.
    {"\\??\\D:\\dir/", "x", "\\??\\D:\\dir/\\x", "\\??\\D:\\dir/x"},
    {"\\??\\D:\\dir/", "/x", "\\??\\D:\\dir/\\x", "\\??\\D:\\dir/\\x"},
    {"", "a/b", "\\a\\b", "a\\b"},
    {"", "/", "\\", "\\"},
    {"\\??\\D:\\dir", "bin/Game.exe.tmp", "\\??\\D:\\dir\\bin\\Game.exe.tmp",
     "\\??\\D:\\dirbin\\Game.exe.tmp"},
};

// Every row goes through both functions, so a difference between the two columns comes from the
// separator alone.
TEST(NtPathJoin, EightBitJoinAndAppend) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE("base \"" + c.base + "\", relative \"" + c.relative + "\"");
    std::u16string baseText = Widen(c.base);
    UNICODE_STRING base = Borrow(baseText);

    NtPath joined = JoinNtPath(base, c.relative.data(), c.relative.size());
    ASSERT_NE(joined.Buffer, nullptr);
    EXPECT_EQ(Text(joined), Widen(c.joined));
    // The capacity is set for the longest possible result, before runs of slashes are merged. In
    // the first row the base has 22 bytes and the relative part 7 characters, so 22 + 2 + 14 = 38
    // bytes are reserved, while the text uses 30.
    EXPECT_EQ(joined.MaximumLength, base.Length + 2 + 2 * c.relative.size());

    NtPath appended = AppendToNtPath(base, c.relative.data(), c.relative.size());
    ASSERT_NE(appended.Buffer, nullptr);
    EXPECT_EQ(Text(appended), Widen(c.appended));
    // No separator is ever inserted here, so the two bytes for it are missing from the capacity.
    EXPECT_EQ(appended.MaximumLength, base.Length + 2 * c.relative.size());
  }
}

// The char16_t overload has to agree with the 8-bit one on text and capacity alike; its count is
// in units, so the same formula holds.
TEST(NtPathJoin, WideJoinMatchesTheEightBitForm) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE("base \"" + c.base + "\", relative \"" + c.relative + "\"");
    std::u16string baseText = Widen(c.base);
    UNICODE_STRING base = Borrow(baseText);
    std::u16string relative = Widen(c.relative);
    NtPath joined = JoinNtPath(base, relative.data(), relative.size());
    ASSERT_NE(joined.Buffer, nullptr);
    EXPECT_EQ(Text(joined), Widen(c.joined));
    EXPECT_EQ(joined.MaximumLength, base.Length + 2 + 2 * relative.size());
  }
}

TEST(NtPathJoin, CountsBoundTheInputsAndUnitsPassThrough) {
  std::u16string baseText = u"\\??\\D:\\dir";
  UNICODE_STRING base = Borrow(baseText);

  // Only `count` characters of the relative path are read.
  NtPath joined = JoinNtPath(base, "abcdef", 3);
  EXPECT_EQ(Text(joined), u"\\??\\D:\\dir\\abc");
  // Units outside ASCII are copied unchanged, and the last character is a surrogate pair, which
  // counts as two units. The length passed is therefore seven.
  const char16_t wideRelative[] = u"\u00e9t\u00e9/\u4e2d\U0001F600";
  joined = JoinNtPath(base, wideRelative, std::char_traits<char16_t>::length(wideRelative));
  EXPECT_EQ(Text(joined), u"\\??\\D:\\dir\\\u00e9t\u00e9\\\u4e2d\U0001F600");

  // A byte at or above 0x80 widens to U+0080..U+00FF.
  const char bytes[] = {'a', static_cast<char>(0xE9), static_cast<char>(0x80), '/',
                        static_cast<char>(0xFF)};
  // The array has no terminating zero, so the count of five is all that ends the input.
  joined = JoinNtPath(base, bytes, sizeof(bytes));
  EXPECT_EQ(Text(joined), u"\\??\\D:\\dir\\a\u00e9\u0080\\\u00ff");
  NtPath appended = AppendToNtPath(base, bytes, sizeof(bytes));
  EXPECT_EQ(Text(appended), u"\\??\\D:\\dira\u00e9\u0080\\\u00ff");

  // A base with an odd byte length counts its whole units only.
  std::u16string oddText = u"\\??\\D:\\dir\\";
  UNICODE_STRING odd = Borrow(oddText);
  odd.Length = 21;  // ten units and one byte of the final "\"
  // With the half unit dropped the base ends in "r", so the join puts in its own "\" and the
  // result has exactly one.
  joined = JoinNtPath(odd, "x", 1);
  EXPECT_EQ(Text(joined), u"\\??\\D:\\dir\\x");

  // A result longer than a UNICODE_STRING can count is not built.
  std::string huge(40000, 'a');
  // Length is a 16-bit byte count with a maximum of 65535, and 40000 units alone need 80000 bytes.
  // The failure shows as a null Buffer.
  EXPECT_EQ(JoinNtPath(base, huge.data(), huge.size()).Buffer, nullptr);
}

// The prefix is dropped by count, four units, and a path shorter than that has no DOS part. The
// view and the allocated string must agree on the text but differ in ownership.
TEST(NtPathDos, ViewAndStringDropTheFirstFourCharacters) {
  struct Case {
    std::u16string nt;
    bool nullBuffer;
    bool nullView;
    std::u16string dos;
  };
  const Case cases[] = {
      {u"\\??\\D:\\x", false, false, u"D:\\x"},
      {u"\\??\\D", false, false, u"D"},
      {u"\\??\\", false, false, u""},  // four characters: empty, but not the null view
      {u"\\??", false, true, u""},
      {u"", true, true, u""},
  };
  for (const Case& c : cases) {
    std::u16string text = c.nt;
    UNICODE_STRING path = Borrow(text);
    // Borrow leaves Buffer null for an empty text; a row that wants a real pointer gets it here.
    if (!c.nullBuffer) path.Buffer = text.data();
    SCOPED_TRACE(Narrow(c.nt));

    std::u16string_view view = NtPathToDosView(path);
    EXPECT_EQ(view, c.dos);
    EXPECT_EQ(view.data() == nullptr, c.nullView);
    if (!c.nullView) {
      EXPECT_EQ(view.data(), text.data() + 4);  // into the path's own buffer
    }

    // The string form returns an allocated text even when there is no DOS part, here an empty one,
    // and the caller releases it with free.
    WCHAR* dos = NtPathToDosString(path);
    ASSERT_NE(dos, nullptr);
    EXPECT_EQ(std::u16string(dos), c.dos);
    free(dos);
  }

  // Length decides, not a terminator: "\??\D:\x" with Length of seven units.
  std::u16string text = u"\\??\\D:\\x";
  UNICODE_STRING path = Borrow(text);
  path.Length = 14;
  WCHAR* dos = NtPathToDosString(path);
  ASSERT_NE(dos, nullptr);
  // The copy ends after "D:\" with a terminator of its own, though the source buffer goes on with
  // "x".
  EXPECT_EQ(std::u16string(dos), u"D:\\");
  free(dos);
  EXPECT_EQ(NtPathToDosView(path), u"D:\\");
}

// The key is the part of the path after `rootLength` units, with ASCII letters in lower case and
// "\" turned into "/". It holds at most 160 characters; a longer rest is refused, not cut.
TEST(RelativePathKey, LowerCaseSlashesAndLimits) {
  struct Case {
    std::u16string path;
    std::size_t rootLength;
    bool ok;
    std::string key;
  };
  const std::u16string root = u"\\??\\D:\\Root\\";
  // Lower-casing looks at the whole unit before it is cut to 8 bits: U+0141 has the low byte 0x41
  // and stays "A" instead of becoming "a". The characters "@", "[", "`" and "{" are the direct
  // neighbours of the two letter ranges and must not change.
  const Case cases[] = {
      {root + u"Bin\\Game.EXE", root.size(), true, "bin/game.exe"},
      {root + u"a", root.size() + 1, true, ""},  // root equal to the whole path
      {root + std::u16string(160, u'X'), root.size(), true, std::string(160, 'x')},
      {root + std::u16string(161, u'X'), root.size(), false, ""},
      {root, root.size() + 1, false, ""},  // root longer than the path
      {root + u"\u0141\u00e9_z[`@{", root.size(), true, "A\xe9_z[`@{"},  // low 8 bits only
      {root + u"a/b", root.size(), true, "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path) + " from " + std::to_string(c.rootLength));
    std::u16string text = c.path;
    UNICODE_STRING path = Borrow(text);
    RelativePathKey key;
    // Filling the key with a pattern proves that a refused call resets it too; otherwise the old
    // bytes would show up in the checks for an empty key.
    std::memset(&key, 0x5A, sizeof(key));
    EXPECT_EQ(MakeRelativePathKey(path, c.rootLength, &key), c.ok);
    EXPECT_EQ(key.View(), c.key);
    EXPECT_EQ(key.length, c.key.size());
  }

  // A path without buffer gives the empty key at root 0 and is refused below a root.
  UNICODE_STRING empty{0, 0, nullptr};
  RelativePathKey key;
  EXPECT_TRUE(MakeRelativePathKey(empty, 0, &key));
  EXPECT_EQ(key.length, 0u);
  EXPECT_FALSE(MakeRelativePathKey(empty, 4, &key));
}

// Follows one path through copy, self-copy, copy from a part of itself, reassignment and move. The
// buffer pointers are compared along with the text, since they tell a real copy from a shared or
// handed-over buffer.
TEST(NtPathOwnership, CopyMoveAndAssign) {
  ErrorInfo error;
  NtPath original;
  ASSERT_TRUE(original.AssignDosPath(u"Z:\\a/b\\c.txt", &error));
  EXPECT_EQ(Text(original), u"\\??\\Z:\\a\\b\\c.txt");

  NtPath copy;
  copy.CopyFrom(original);
  EXPECT_EQ(Text(copy), Text(original));
  EXPECT_NE(copy.Buffer, original.Buffer);
  // A copy is sized to the text exactly, with no spare room.
  EXPECT_EQ(copy.MaximumLength, copy.Length);
  copy.CopyFrom(copy);  // copying onto itself keeps the path
  EXPECT_EQ(Text(copy), Text(original));

  // A borrowed view into the own buffer (here its folder) is read before that buffer goes.
  for (USHORT units : {USHORT{10}, USHORT{8}}) {
    UNICODE_STRING prefix = copy;
    prefix.Length = static_cast<USHORT>(units * 2);
    copy.CopyFrom(prefix);
    EXPECT_EQ(Text(copy), std::u16string(u"\\??\\Z:\\a\\b").substr(0, units));
    EXPECT_EQ(copy.MaximumLength, units * 2);
  }
  copy.CopyFrom(original);

  // Reassignment releases the previous buffer first.
  ASSERT_TRUE(copy.AssignDosPath(u"Z:\\other", &error));
  EXPECT_EQ(Text(copy), u"\\??\\Z:\\other");

  NtPath moved;
  // Remembered so that the move can be shown to hand over this very buffer and not a copy of it.
  PWSTR buffer = original.Buffer;
  moved.MoveFrom(original);
  EXPECT_EQ(moved.Buffer, buffer);
  EXPECT_EQ(Text(moved), u"\\??\\Z:\\a\\b\\c.txt");
  EXPECT_EQ(original.Buffer, nullptr);
  EXPECT_EQ(original.Length, 0);
  // The second name refers to the same object; moving onto itself must keep the buffer and not
  // release it.
  NtPath& same = moved;
  moved = std::move(same);
  EXPECT_EQ(moved.Buffer, buffer);

  NtPath empty;
  // Copying from a path without buffer empties the target as well, so nothing of the earlier path
  // remains.
  copy.CopyFrom(empty);
  EXPECT_EQ(copy.Buffer, nullptr);
  EXPECT_EQ(copy.Length, 0);
}

// The path is filled first, so the failing call also has to drop the old buffer: after a failure
// the path is empty and does not keep its previous value.
TEST(NtPathOwnership, AssignDosPathReportsTheConversionError) {
  NtPath path;
  ErrorInfo error;
  ASSERT_TRUE(path.AssignDosPath(u"Z:\\x", &error));
  EXPECT_FALSE(path.AssignDosPath(u"", &error));
  EXPECT_STREQ(error.method, "RtlDosPathNameToNtPathName_U_WithStatus");
  EXPECT_TRUE(NT_ERROR(error.code));
  EXPECT_EQ(error.code, STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(path.Buffer, nullptr);
}

TEST(KnownFolders, RootsBelowLocalAppData) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The local application data folder follows this variable, and the change lasts until the end of
  // the test.
  ScopedEnv data("XDG_DATA_HOME", dir.path() + "/data");

  ErrorInfo error;
  CoTaskMemString folder;
  ASSERT_TRUE(GetLocalAppDataFolder(&folder, &error));
  EXPECT_EQ(std::u16string(folder.get()), platform::PosixToDosPath(dir.path() + "/data"));

  NtPath install;
  ASSERT_TRUE(ResolveInstallRoot(&install, &error));
  // The install root is a folder below the data folder, and the cache root lies inside the install
  // root.
  EXPECT_EQ(Text(install), dir.NtForm("/data/Orvix"));
  NtPath cache;
  ASSERT_TRUE(ResolveCacheRoot(&cache, &error));
  EXPECT_EQ(Text(cache), dir.NtForm("/data/Orvix/cache"));
  // The same ErrorInfo went through three successful calls, so success must leave it unset.
  EXPECT_EQ(error.method, nullptr);
}

TEST(KnownFolders, DocumentsBelowHome) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ScopedEnv home("HOME", dir.path());
  // Pointing the configuration at the new folder keeps the settings of the user who runs the test
  // out of the result.
  ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/config");
  ErrorInfo error;
  CoTaskMemString documents = GetDocumentsFolder(&error);
  ASSERT_TRUE(documents);
  EXPECT_EQ(std::u16string(documents.get()), platform::PosixToDosPath(dir.path() + "/Documents"));

  // A move leaves the source empty, so one owner alone releases the string.
  CoTaskMemString moved = std::move(documents);
  EXPECT_FALSE(documents);
  EXPECT_TRUE(moved);
}

TEST(KnownFolders, TempRootMustFitInto262Characters) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ErrorInfo error;
  {
    ScopedEnv tmp("TMPDIR", dir.path());
    NtPath root;
    ASSERT_TRUE(ResolveTempRoot(&root, &error));
    // The temp root keeps a trailing "\", unlike the install and cache roots.
    EXPECT_EQ(Text(root), dir.NtForm() + u"\\");
  }

  // "Z:" + the folder + "\" is the DOS text: 261 characters fit, 262 do not.
  std::string base = dir.path() + "/";
  // Three characters go to "Z:" and the final "\", which leaves 258 for the folder. With a base of
  // 23 characters that means 235 times "f".
  std::string fits = base + std::string(261 - 3 - base.size(), 'f');
  std::string tooLong = fits + "g";
  {
    ScopedEnv tmp("TMPDIR", fits);
    NtPath root;
    ASSERT_TRUE(ResolveTempRoot(&root, &error));
    EXPECT_EQ(Text(root).size(), 4u + 261u);
  }
  // One character too many and far too many must fail in the same way.
  for (const std::string& folder : {tooLong, tooLong + std::string(100, 'h')}) {
    ScopedEnv tmp("TMPDIR", folder);
    NtPath root;
    EXPECT_FALSE(ResolveTempRoot(&root, &error));
    EXPECT_STREQ(error.method, "GetTempPathW");
    EXPECT_EQ(root.Buffer, nullptr);
    // Reset between the rounds, so the second one cannot pass on the error left by the first.
    error.Reset();
  }
}

}  // namespace
