/*
 * Tests the folder and executable-path functions against real files and environment variables. The
 * fixture points HOME at a fresh folder under /tmp and clears the other variables, so a case sets
 * just what it is about. Most expected paths go through the same PosixToDosPath as the code, so
 * they check which folder is chosen more than how it is converted. The environment belongs to the
 * whole process, so these tests depend on SetUp and TearDown running around each one and cannot
 * share a process in parallel threads.
 */
#include "platform/win32/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

std::u16string Dos(const std::string& posix) { return platform::PosixToDosPath(posix); }

// A temporary folder standing in for the home folder, with the environment the folders come
// from cleared; everything is restored afterwards.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
    // records that the variable was unset, so TearDown removes it again instead of setting it to
    // an empty text.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // mkdtemp writes the final name over the six X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/orvix-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
    fs::remove_all(root_);
  }

  void WriteUserDirs(const std::string& configHome, const std::string& content) {
    fs::create_directories(configHome);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the code under test reads it.
    std::ofstream(configHome + "/user-dirs.dirs") << content;
  }

  static std::pair<HRESULT, std::u16string> Known(REFKNOWNFOLDERID id) {
    // Starting from a non-null value shows that a failing call sets the pointer to null itself.
    PWSTR path = reinterpret_cast<PWSTR>(0x1);
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::u16string text = path != nullptr ? path : u"<null>";
    CoTaskMemFree(path);
    return {hr, text};
  }

  static std::pair<DWORD, std::u16string> TempPath() {
    WCHAR buffer[262] = {};
    DWORD n = GetTempPathW(262, buffer);
    return {n, buffer};
  }

  // The variables the folder code reads. A new one has to be added here, or the setting of whoever
  // runs the tests would leak into the results.
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                               "TMPDIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::string root_;
  std::string home_;
};

TEST_F(FoldersTest, LocalAppDataFollowsXdgDataHome) {
  struct Case {
    const char* name;
    std::optional<std::string> dataHome;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, home_ + "/.local/share"},
      {"absolute", root_ + "/data", root_ + "/data"},
      {"trailing separators", root_ + "/data//", root_ + "/data"},
      {"relative is ignored", "relative/data", home_ + "/.local/share"},
      {"empty is ignored", "", home_ + "/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or removes the variable itself, so its result does not depend on the case
    // before it.
    if (c.dataHome) setenv("XDG_DATA_HOME", c.dataHome->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    auto [hr, path] = Known(FOLDERID_LocalAppData);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(path, Dos(c.expected));
  }
}

TEST_F(FoldersTest, DocumentsComesFromUserDirs) {
  const std::string config = root_ + "/config";
  struct Case {
    const char* name;
    std::optional<std::string> configHome;
    std::optional<std::string> userDirs;  // content written into the config folder used
    std::string expected;
  };
  const Case cases[] = {
      {"no user-dirs.dirs", config, std::nullopt, home_ + "/Documents"},
      {"$HOME form", config, "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
       home_ + "/Docs"},
      {"absolute form", config, "XDG_DOCUMENTS_DIR=\"" + root_ + "/My Documents\"\n",
       root_ + "/My Documents"},
      {"invalid entry is ignored", config, "XDG_DOCUMENTS_DIR=\"Docs\"\n", home_ + "/Documents"},
      {"last entry wins", config,
       "XDG_DOCUMENTS_DIR=\"$HOME/First\"\n  XDG_DOCUMENTS_DIR=\"$HOME/Second\"\n",
       home_ + "/Second"},
      {"XDG_CONFIG_HOME unset: ~/.config", std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Dotconfig\"\n",
       home_ + "/Dotconfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both possible places are emptied, so a case cannot pick up the user-dirs.dirs of the one
    // before.
    fs::remove_all(config);
    fs::remove_all(home_ + "/.config");
    if (c.configHome) setenv("XDG_CONFIG_HOME", c.configHome->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    if (c.userDirs) WriteUserDirs(c.configHome ? *c.configHome : home_ + "/.config", *c.userDirs);
    auto [hr, path] = Known(FOLDERID_Documents);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(path, Dos(c.expected));
  }
}

TEST_F(FoldersTest, HomeFromTheUserDatabaseWhenUnset) {
  unsetenv("HOME");
  passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  auto [hr, path] = Known(FOLDERID_LocalAppData);
  EXPECT_EQ(hr, S_OK);
  // Only compared: the real home folder is never touched.
  std::string expected = fs::weakly_canonical(std::string(entry->pw_dir) + "/.local/share");
  // weakly_canonical resolves the part that exists and appends the rest, as the code does, so a
  // home folder behind a symbolic link still compares equal.
  EXPECT_EQ(path, Dos(expected));
}

TEST_F(FoldersTest, SymbolicLinksAreResolvedLikeTheExecutablePath) {
  fs::create_directories(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  setenv("XDG_DATA_HOME", (root_ + "/link/share").c_str(), 1);
  // The share folder does not exist, so only the link above it is resolved and the missing name is
  // appended to the target.
  EXPECT_EQ(Known(FOLDERID_LocalAppData).second, Dos(root_ + "/real/share"));
}

TEST_F(FoldersTest, UnknownFolderIdIsRejected) {
  const KNOWNFOLDERID other = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
  auto [hr, path] = Known(other);
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_EQ(path, u"<null>");
  // Even a known id is refused when there is nowhere to put the result.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(FoldersTest, TempPathEndsInASeparator) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::u16string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, u"Z:\\tmp\\"},
      {"relative is ignored", "relative", u"Z:\\tmp\\"},
      {"absolute", root_, Dos(root_) + u"\\"},
      {"trailing separator", root_ + "/", Dos(root_) + u"\\"},
      {"root", "/", u"Z:\\"},
  };
  // The root case is the one where the converted path already ends in a separator and must not get
  // a second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
    auto [n, path] = TempPath();
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(n, c.expected.size());
  }
}

// The caller gives 262 characters and fails on a result above 261.
TEST_F(FoldersTest, TempPathThatDoesNotFitReportsTheSizeNeeded) {
  // "Z:\" + name + "\": 257 characters of name give 261 characters, which fit.
  setenv("TMPDIR", ("/" + std::string(257, 'a')).c_str(), 1);
  // 261 units and the terminator fill the 262 of the buffer exactly. No folder of that name has to
  // exist: the code resolves the root and appends the name as it is.
  EXPECT_EQ(TempPath().first, 261u);

  // One character more gives 3 + 258 + 1 = 262 units, which leaves no room for the terminator.
  setenv("TMPDIR", ("/" + std::string(258, 'a')).c_str(), 1);
  SetLastError(0);
  auto [n, path] = TempPath();
  EXPECT_EQ(n, 263u);  // with the terminator
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  setenv("TMPDIR", ("/" + std::string(400, 'b')).c_str(), 1);
  EXPECT_GT(TempPath().first, 261u);
}

TEST_F(FoldersTest, ProgramsAndDesktop) {
  WCHAR path[MAX_PATH];
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  // The applications folder does not exist here, yet its path is returned, unlike that of the
  // desktop below.
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAMS, FALSE));
  EXPECT_EQ(std::u16string(path), Dos(root_ + "/data/applications"));

  // No desktop folder: not known, unless asked to create it.
  SetLastError(0);
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, FALSE));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, TRUE));
  EXPECT_EQ(std::u16string(path), Dos(home_ + "/Desktop"));
  EXPECT_TRUE(fs::is_directory(home_ + "/Desktop"));

  // XDG_DESKTOP_DIR names another folder; it counts once it exists.
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  WriteUserDirs(root_ + "/config", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The configured folder is missing, and the Desktop folder created above is not used in its
  // place.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, FALSE));
  fs::create_directories(home_ + "/Schreibtisch");
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, FALSE));
  EXPECT_EQ(std::u16string(path), Dos(home_ + "/Schreibtisch"));

  SetLastError(0);
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7777, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FoldersTest, ProgramsPathLongerThanMaxPathFails) {
  setenv("XDG_DATA_HOME", ("/" + std::string(250, 'd')).c_str(), 1);
  WCHAR path[MAX_PATH];
  // 3 units for Z:\, 250 for the name and 13 for \applications make 266, which is above MAX_PATH
  // even before the terminator.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAMS, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(ModuleFileName, IsTheExecutableInDosForm) {
  // Reads the same link as the code, so the two agree as long as the test binary is not moved or
  // deleted during the run.
  std::u16string expected = Dos(fs::read_symlink("/proc/self/exe").string());
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::u16string(path), expected);

  // Too small: cut and terminated, the result is the buffer size.
  WCHAR small[8];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The last of the 8 units is the terminator, which leaves the first 7 of the path.
  EXPECT_EQ(std::u16string(small), expected.substr(0, 7));
}

}  // namespace
