/*
 * Checks the uninstall entry through the registry calls and through the files behind them. The
 * fixture gives each test an empty registry by pointing XDG_CONFIG_HOME into a new folder. Values
 * are read back as raw bytes and compared with the output of Text and Dword, so type, size and
 * terminator all count. Entries counts what lies in a key's folder, which reveals extra or
 * leftover values and keys that reading by name would miss.
 */
#include "shell/uninstall_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr const WCHAR* kParent = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const WCHAR* kEntry =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix: Kyvern";

// UTF-16LE bytes of a text with its terminating zero.
Bytes Text(std::u16string_view text) {
  Bytes bytes;
  for (WCHAR c : text) {
    // Low byte first, so "V" becomes 56 00.
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The value's four bytes, lowest first: 1025 would be 01 04 00 00.
Bytes Dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// What Read found. When the key cannot be opened, `status` holds that error and the other fields
// stay zero or empty.
struct Value {
  LSTATUS status;
  DWORD type;
  DWORD size;  // as reported without a buffer
  Bytes data;
};

class UninstallEntryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The registry is kept as a tree of folders, with one folder for each key and one file for each
  // value.
  std::string Store() const {
    return dir_.path() + "/config/orvix-platform/registry/HKEY_CURRENT_USER";
  }
  // Key names are in lower case on disk, whatever case the caller used.
  std::string ParentFolder() const {
    return Store() + "/software/microsoft/windows/currentversion/uninstall";
  }

  // One value of the entry, read back through a key opened for reading.
  static Value Read(const WCHAR* name) {
    Value v{0, 0, 0, {}};
    HKEY key = nullptr;
    v.status = RegOpenKeyExW(HKEY_CURRENT_USER, kEntry, 0, KEY_READ, &key);
    if (v.status != ERROR_SUCCESS) return v;
    // The first query passes no buffer and gets just the type and the size.
    v.status = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &v.size);
    if (v.status == ERROR_SUCCESS) {
      // The 16 spare bytes leave room for more than was announced. `data` is then cut to the size
      // reported by the second query, so a difference between the two would be seen.
      v.data.resize(v.size + 16);
      DWORD size = static_cast<DWORD>(v.data.size());
      v.status = RegQueryValueExW(key, name, nullptr, nullptr, v.data.data(), &size);
      v.data.resize(size);
    }
    RegCloseKey(key);
    return v;
  }

  // A folder that does not exist counts as 0 instead of throwing.
  static std::size_t Entries(const std::string& folder) {
    std::error_code error;
    auto it = fs::directory_iterator(folder, error);
    return error ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
  }

  // The order of these two matters: `config_` takes its value from `dir_`, so `dir_` must come
  // first. They are destroyed in reverse, so the variable is restored before the folder goes.
  TempDir dir_{"orvix-uninstall-entry"};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
};

// Both rows write to the same key, so the second also shows that every text is replaced. It has
// blanks, accented letters and a character of two units in its paths.
TEST_F(UninstallEntryTest, WritesTheSevenValuesWithTypesAndExactSizes) {
  struct Case {
    const char* name;
    std::u16string executable, folder, icon;
  };
  const Case cases[] = {
      {"plain", u"Z:\\games\\Orvix\\orvix.exe", u"Z:\\games\\Orvix", u"Z:\\games\\Orvix\\game.ico"},
      {"blanks and other scripts", u"Z:\\home\\ana\\My Games\\\u00c9t\u00e9 \U0001F3AE\\orvix.exe",
       u"Z:\\home\\ana\\My Games\\\u00c9t\u00e9 \U0001F3AE",
       u"Z:\\home\\ana\\My Games\\\u00c9t\u00e9 \U0001F3AE\\Vantorix Kyvern.ico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1025 bytes is one more than a full KiB, hence the expected 2 for EstimatedSize.
    ASSERT_TRUE(WriteUninstallEntry(c.executable.c_str(), c.folder.c_str(), c.icon.c_str(), 1025));
    struct Expected {
      const WCHAR* name;
      DWORD type;
      Bytes data;
    };
    const Expected values[] = {
        {u"DisplayName", REG_SZ, Text(u"Vantorix: Kyvern")},
        {u"DisplayIcon", REG_SZ, Text(c.icon)},
        {u"UninstallString", REG_SZ, Text(u"\"" + c.executable + u"\" -uninstall")},
        {u"InstallLocation", REG_SZ, Text(c.folder)},
        {u"Publisher", REG_SZ, Text(u"Belmor Studios")},
        {u"DisplayVersion", REG_SZ, Text(u"1.0")},
        {u"EstimatedSize", REG_DWORD, Dword(2)},
    };
    for (const Expected& e : values) {
      SCOPED_TRACE(platform::Utf16ToUtf8Lossy(e.name));
      Value v = Read(e.name);
      ASSERT_EQ(v.status, ERROR_SUCCESS);
      EXPECT_EQ(v.type, e.type);
      EXPECT_EQ(v.size, e.data.size());
      EXPECT_EQ(v.data, e.data);
    }
    // Sixteen characters and the terminator at two bytes each make 34.
    EXPECT_EQ(Read(u"DisplayName").size, (16u + 1) * 2);
    EXPECT_EQ(Read(u"DisplayVersion").size, 8u);
    // Those seven and nothing else.
    EXPECT_EQ(Entries(ParentFolder() + "/vantorix: kyvern"), 7u);
  }
}

// The rows lie around the steps of the rounding, around 2^32 KiB where the stored number wraps,
// and around the end of the 64-bit range. For 5 TiB and one byte the count is 0x140000001, of
// which 0x40000001 is kept.
TEST_F(UninstallEntryTest, EstimatedSizeIsInKiBRoundedUpAndKeptTo32Bits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  struct Case {
    std::int64_t bytes;
    DWORD kib;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {1023, 1},
      {1024, 1},
      {1025, 2},
      {2048, 2},
      {2049, 3},
      {4 * kTiB - 1024, 0xFFFFFFFFu},  // the largest size that fits
      {4 * kTiB, 0},                   // 2^32 KiB
      {4 * kTiB + 1, 1},
      {5 * kTiB + 1, 0x40000001u},
      {kMax - 1024, 0xFFFFFFFFu},  // 2^53 - 1 KiB
      {kMax - 1022, 0},            // 2^53 KiB, where size + 1023 would overflow
      {kMax, 0},
      {-1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The same key is rewritten in each round; only the size changes.
    ASSERT_TRUE(WriteUninstallEntry(u"Z:\\o\\orvix.exe", u"Z:\\o", u"Z:\\o\\i.ico", c.bytes));
    Value v = Read(u"EstimatedSize");
    ASSERT_EQ(v.status, ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_DWORD);
    EXPECT_EQ(v.data, Dword(c.kib));
  }
}

// The second texts are shorter than the first, so a value that was overwritten but not shortened
// would show leftover bytes.
TEST_F(UninstallEntryTest, WritingTwiceLeavesOneKeyWithTheSecondValues) {
  ASSERT_TRUE(WriteUninstallEntry(u"Z:\\first\\long folder name\\orvix.exe",
                                  u"Z:\\first\\long folder name", u"Z:\\first\\long.ico",
                                  std::int64_t{1} << 40));
  ASSERT_TRUE(WriteUninstallEntry(u"Z:\\b\\orvix.exe", u"Z:\\b", u"Z:\\b\\i.ico", 10));
  EXPECT_EQ(Read(u"UninstallString").data, Text(u"\"Z:\\b\\orvix.exe\" -uninstall"));
  EXPECT_EQ(Read(u"InstallLocation").data, Text(u"Z:\\b"));
  EXPECT_EQ(Read(u"DisplayIcon").data, Text(u"Z:\\b\\i.ico"));
  EXPECT_EQ(Read(u"EstimatedSize").data, Dword(1));
  EXPECT_EQ(Entries(ParentFolder()), 1u);
  EXPECT_EQ(Entries(ParentFolder() + "/vantorix: kyvern"), 7u);
}

// Puts a second program's entry beside ours, to prove that the deletion removes our subtree and
// nothing else below the shared parent.
TEST_F(UninstallEntryTest, DeletingIsTrueWhenTheEntryIsGoneAndLeavesOtherEntries) {
  HKEY other = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, (std::u16string(kParent) + u"\\Other Game").c_str(), 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &other, nullptr),
      ERROR_SUCCESS);
  const Bytes otherName = Text(u"Other Game");
  ASSERT_EQ(RegSetValueExW(other, u"DisplayName", 0, REG_SZ, otherName.data(),
                           static_cast<DWORD>(otherName.size())),
            ERROR_SUCCESS);
  RegCloseKey(other);
  ASSERT_TRUE(WriteUninstallEntry(u"Z:\\o\\orvix.exe", u"Z:\\o", u"Z:\\o\\i.ico", 1));

  EXPECT_TRUE(DeleteUninstallEntry());
  // The error comes from opening the key, so the key itself is gone and not just its values.
  EXPECT_EQ(Read(u"DisplayName").status, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeleteUninstallEntry());  // already gone
  EXPECT_TRUE(DeleteUninstallEntry());

  HKEY key = nullptr;
  // Opened in another case than it was created with, since registry key names ignore case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (std::u16string(kParent) + u"\\other game").c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"DisplayName", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, otherName.size());
  RegCloseKey(key);
  // The other program's key is the one entry left.
  EXPECT_EQ(Entries(ParentFolder()), 1u);

  // Written again after the deletion: a new entry.
  ASSERT_TRUE(WriteUninstallEntry(u"Z:\\n\\orvix.exe", u"Z:\\n", u"Z:\\n\\i.ico", 0));
  EXPECT_EQ(Read(u"InstallLocation").data, Text(u"Z:\\n"));
}

TEST_F(UninstallEntryTest, DeletingFailsWhenTheUninstallKeyCannotBeOpened) {
  // A user who never had an uninstall entry has no such key.
  EXPECT_FALSE(DeleteUninstallEntry());
  // With just the parent present the deletion finds no entry and reports success. The difference
  // from the call before is whether the parent can be opened, not whether an entry exists.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kParent, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(DeleteUninstallEntry());
}

// Puts a plain file where the registry needs a folder, first at the configuration folder itself
// and then at the first key below HKEY_CURRENT_USER. Neither the entry's key nor its parent can
// then be reached, so both functions return false.
TEST_F(UninstallEntryTest, WritingFailsWhenTheKeyCannotBeMade) {
  struct Case {
    const char* name;
    std::string config;
    std::string blocker;  // a file where a folder is needed
  };
  const Case cases[] = {
      {"the configuration folder is a file", dir_.path() + "/file-config",
       dir_.path() + "/file-config"},
      {"a file where a key belongs", dir_.path() + "/config",
       dir_.path() + "/config/orvix-platform/registry/HKEY_CURRENT_USER/software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's setting for this round alone.
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    // The folders above the blocker must exist, or the file could not be written.
    fs::create_directories(fs::path(c.blocker).parent_path());
    std::ofstream(c.blocker) << "in the way";
    EXPECT_FALSE(WriteUninstallEntry(u"Z:\\o\\orvix.exe", u"Z:\\o", u"Z:\\o\\i.ico", 1));
    EXPECT_FALSE(DeleteUninstallEntry());
    // Clears the way again before the next round.
    fs::remove(c.blocker);
  }
}

}  // namespace
