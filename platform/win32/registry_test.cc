/*
 * Runs the registry calls against a store made of folders and files, and checks both what the
 * calls return and what lies on disk. The fixture points XDG_CONFIG_HOME at a temporary folder, so
 * keys show up as lower-cased folders below Store() and values as files whose names begin with
 * '@'. The small wrappers Create, Open, Set and Query turn the calls into results that close their
 * own handles. Data from Pattern identifies its writer, which lets the multi-process tests, run
 * through Children, tell a whole value from a mixed one. Those tests start a child, race it from
 * the parent, then collect exit codes in which a non-zero number marks the step that failed.
 */
#include "platform/win32/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using test_support::ScopedEnv;
using test_support::TempDir;

// The outcome of one query. The data is empty when the status is not ERROR_SUCCESS, so callers
// that compare data or pass it to WriterOf see a failed read as a mismatch.
struct Read {
  LSTATUS status;
  DWORD type;
  Bytes data;
};

// Reads a value whole (a buffer of `capacity` bytes).
Read Query(HKEY key, const WCHAR* name, DWORD capacity = 1 << 21) {
  // The type starts at 0xFFFFFFFF, a value none of the tests store, so a call that forgot to
  // report the type would fail a comparison. The default capacity of 2 MiB exceeds the largest
  // value used here, 1 MiB + 1.
  Read r{0, 0xFFFFFFFFu, Bytes(capacity)};
  DWORD size = capacity;
  r.status = RegQueryValueExW(key, name, nullptr, &r.type, r.data.data(), &size);
  // The buffer is cut to the size the call reported. A test that passes 80000 bytes of room for a
  // 1025-byte value therefore gets exactly 1025 bytes back.
  r.data.resize(r.status == ERROR_SUCCESS ? size : 0);
  return r;
}

// Returns the raw status, so tests compare it with ERROR_SUCCESS or with 0. Empty data goes in as
// a null pointer with size 0, which is an accepted way to store an empty value; null with a
// non-zero size is refused.
LSTATUS Set(HKEY key, const WCHAR* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.empty() ? nullptr : data.data(),
                        static_cast<DWORD>(data.size()));
}

// A key handle that is closed at the end of the scope.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  // Moving empties the source so that one handle is closed once. Declaring this constructor also
  // removes copying, which would close the same handle twice.
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // Gives the slot to a call that stores a handle. It does not close what the slot held before, so
  // use it on an empty Key or to drop a handle that was already closed by hand.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// The result of Create or Open, owning the handle. When a test writes Create(...).status, the
// temporary closes its handle at the end of that full expression.
struct Opened {
  LSTATUS status;
  Key key;
  DWORD disposition;
};

Opened Create(const WCHAR* path, REGSAM access = KEY_ALL_ACCESS, HKEY parent = HKEY_CURRENT_USER) {
  // Disposition 0 is neither REG_CREATED_NEW_KEY (1) nor REG_OPENED_EXISTING_KEY (2), so an answer
  // that was not filled in cannot pass for either.
  Opened r{0, Key(), 0};
  r.status = RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                             r.key.out(), &r.disposition);
  return r;
}

// Opens without creating. The disposition stays 0 because the open call has no such result.
Opened Open(const WCHAR* path, REGSAM access = KEY_READ, HKEY parent = HKEY_CURRENT_USER) {
  Opened r{0, Key(), 0};
  r.status = RegOpenKeyExW(parent, path, 0, access, r.key.out());
  return r;
}

// `size` bytes of one writer's own pattern: the writer's id, then bytes that depend on the
// position, so a mix of two writers' data or a cut is seen.
Bytes Pattern(int writer, std::size_t size) {
  // For writer 2 the bytes run 2, 69, 76, 83: the id first, then 2 * 31 + i * 7 cut to a byte. The
  // id has to fit in a byte to be recovered by WriterOf.
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<BYTE>(i == 0 ? writer : (writer * 31 + i * 7) & 0xFF);
  return data;
}

// The writer whose pattern `data` is whole, or -1.
int WriterOf(const Bytes& data) {
  // Rebuilds the pattern from the id in the first byte at the length found, and compares. The
  // beginning of a pattern is itself a pattern of that shorter length, so callers that care about
  // the length compare the size as well. Empty data has no id and gives -1.
  if (data.empty()) return -1;
  return Pattern(data[0], data.size()) == data ? data[0] : -1;
}

// Child processes, each running a body whose result is its exit code.
class Children {
 public:
  // Reaps what still runs when a test leaves early. The blocking waitpid sleeps until some child
  // ends and drops its status; the next Running() then gets an error for that pid and settles it
  // as -1.
  ~Children() {
    while (Running()) waitpid(-1, nullptr, 0);
  }
  void Start(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or the destructors of the copied test
    // objects, so the child does not tear down the fixture that the parent still uses. Just the
    // low 8 bits of the result reach the parent.
    if (pid == 0) _exit(body());
    pids_.push_back(pid);
    // A failed fork is settled as -1 at once. It is therefore skipped by the loops below, which
    // matters because waitpid and kill give a pid of -1 a special meaning: any child, or every
    // process that may be signalled.
    exits_.push_back(pid < 0 ? -1 : kRunning);
  }
  // Reaps the children that have ended; true while any runs.
  bool Running() {
    bool running = false;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      // A settled child is not asked about again: its pid was released when it was reaped, and its
      // exit code is already stored.
      if (exits_[i] != kRunning) continue;
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, so polling does not block the
      // caller's own loop.
      pid_t got = waitpid(pids_[i], &status, WNOHANG);
      if (got == 0) {
        running = true;
      } else {
        // An exit code is taken just from a normal exit. Death by a signal, or a pid that was
        // already reaped, becomes -1.
        exits_[i] = got == pids_[i] && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return running;
  }
  // Signals the children not yet known to have ended. It does not reap them, so Wait() has to
  // follow before a test can rely on them being gone.
  void KillAll() {
    for (std::size_t i = 0; i < pids_.size(); ++i)
      if (exits_[i] == kRunning) kill(pids_[i], SIGKILL);
  }
  // Waits for all and returns their exit codes (-1: did not exit).
  std::vector<int> Wait() {
    // Goes through the children in the order they were started, so the result can be compared with
    // a vector by position. Children that Running() already reaped keep their stored code.
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (exits_[i] != kRunning) continue;
      int status = 0;
      exits_[i] =
          waitpid(pids_[i], &status, 0) == pids_[i] && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exits_;
  }

 private:
  // Lies outside both the exit codes 0 to 255 and the -1 for an abnormal end, so the three states
  // cannot be confused.
  static constexpr int kRunning = -2;
  std::vector<pid_t> pids_;
  std::vector<int> exits_;
};

// Every entry below `folder`, as paths relative to it.
std::set<std::string> Tree(const std::string& folder) {
  // A folder that does not exist gives an empty set, because the error code form of the iterator
  // turns into the end iterator. An empty result therefore means either an empty folder or none,
  // and tests that need the difference also try to open the key.
  std::set<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.insert(fs::relative(it->path(), folder).string());
  }
  return entries;
}

// Gives each test an empty store of its own. The environment variable is changed for the whole
// process, and forked children inherit it, so they work on the same store.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Config() const { return dir_.path() + "/config"; }
  // The predefined key has a folder with its own name in capitals; the folders below it are named
  // after keys in lower case.
  std::string Store() const { return Config() + "/orvix-platform/registry/HKEY_CURRENT_USER"; }

  // Declared before config_ because Config() reads this path while config_ is being initialised.
  // Destruction runs the other way, so the folder outlives the setting that points into it.
  TempDir dir_{"orvix-registry"};
  ScopedEnv config_{"XDG_CONFIG_HOME", Config()};
};

// An absolute XDG_CONFIG_HOME is used as it is; if it is unset or relative, the store goes to
// .config below HOME. The last two cases share that root, so the third meets the key made by the
// second.
TEST_F(RegistryTest, TheStoreLiesInTheUsersConfigurationFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string expectedRoot;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", dir_.path() + "/xdg", dir_.path() + "/xdg"},
      {"unset", std::nullopt, dir_.path() + "/home/.config"},
      {"relative", std::string("relative/config"), dir_.path() + "/home/.config"},
  };
  ScopedEnv home("HOME", dir_.path() + "/home");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's setting for one case. All cases run in one process, so the test also
    // requires the root to be looked up anew instead of being kept from the first call.
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    Opened key = Create(u"Software\\Orvix");
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    ASSERT_EQ(Set(key.key.get(), u"Name", REG_BINARY, Bytes{1, 2, 3}), ERROR_SUCCESS);
    // The key Software\Orvix with the value Name becomes software/orvix/@name: both names are
    // lower-cased, and the '@' sets the value's file apart from subkey folders.
    std::string value =
        c.expectedRoot + "/orvix-platform/registry/HKEY_CURRENT_USER/software/orvix/@name";
    EXPECT_TRUE(fs::is_regular_file(value));
    // The store folder must have mode 0700 exactly, with no access for group or others.
    EXPECT_EQ(
        fs::status(c.expectedRoot + "/orvix-platform/registry").permissions() & fs::perms::all,
        fs::perms::owner_all);
  }
  // The fixture's own configuration folder must not appear, since the setting was overridden in
  // each case.
  EXPECT_FALSE(fs::exists(Config()));
}

// Covers creation of missing parents, paths relative to a handle, and the promise that a failed
// open creates nothing. The first path ends in one backslash, which names the same key as the path
// without it.
TEST_F(RegistryTest, CreatesEveryKeyOnTheWay) {
  Opened first = Create(u"Software\\Vendor\\Product\\");
  ASSERT_EQ(first.status, ERROR_SUCCESS);
  EXPECT_EQ(first.disposition, REG_CREATED_NEW_KEY);
  Opened again = Create(u"Software\\Vendor\\Product");
  ASSERT_EQ(again.status, ERROR_SUCCESS);
  EXPECT_EQ(again.disposition, REG_OPENED_EXISTING_KEY);
  // Two opens of one key give two different handles, each closed by its own Key.
  EXPECT_NE(again.key.get(), first.key.get());

  // The keys on the way exist; a key below a handle is made relative to it.
  EXPECT_EQ(Open(u"Software\\Vendor").status, ERROR_SUCCESS);
  Opened below = Create(u"Deeper\\Still", KEY_ALL_ACCESS, first.key.get());
  ASSERT_EQ(below.status, ERROR_SUCCESS);
  EXPECT_EQ(below.disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(Open(u"Software\\Vendor\\Product\\Deeper\\Still").status, ERROR_SUCCESS);

  // An empty or null path opens the key again.
  ASSERT_EQ(Set(first.key.get(), u"v", REG_DWORD, Bytes{7, 0, 0, 0}), ERROR_SUCCESS);
  for (const WCHAR* same : {static_cast<const WCHAR*>(nullptr), u""}) {
    Opened reopened = Open(same, KEY_READ, first.key.get());
    ASSERT_EQ(reopened.status, ERROR_SUCCESS);
    EXPECT_EQ(Query(reopened.key.get(), u"v").data, (Bytes{7, 0, 0, 0}));
  }
  // A null path below the predefined key gives an ordinary handle that serves as a parent like any
  // other.
  Opened root = Open(nullptr);
  ASSERT_EQ(root.status, ERROR_SUCCESS);
  EXPECT_EQ(Open(u"Software\\Vendor", KEY_READ, root.key.get()).status, ERROR_SUCCESS);

  // The paths cover a missing last name, a missing first name, and two missing names below a key
  // that exists. A failed open must also leave the result handle null.
  for (const WCHAR* path :
       {u"Software\\Vendor\\Other", u"Nothing\\Here", u"Software\\Vendor\\Product\\X\\Y"}) {
    Opened missing = Open(path);
    EXPECT_EQ(missing.status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.key.get(), nullptr);
  }
  EXPECT_FALSE(fs::exists(Store() + "/software/vendor/other"));
}

// Folding covers A to Z and nothing more. In the last case the accented letters are the same in
// both spellings, while the ASCII letters around them differ.
TEST_F(RegistryTest, KeyAndValueNamesIgnoreTheCaseOfAsciiLetters) {
  struct Case {
    const WCHAR* created;
    const WCHAR* opened;
  };
  const Case cases[] = {
      {u"Software\\X", u"software\\x"},
      {u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix: Kyvern",
       u"SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\UNINSTALL\\vantorix: kyvern"},
      {u"MiXeD\\\u00e9T\u00e9", u"mixed\\\u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    Opened created = Create(c.created);
    ASSERT_EQ(created.status, ERROR_SUCCESS);
    ASSERT_EQ(Set(created.key.get(), u"DisplayName", REG_SZ, Bytes{'a', 0}), ERROR_SUCCESS);
    // The second spelling goes through Create, so a store that kept the spellings apart would
    // report a new key here instead of the existing one.
    Opened variant = Create(c.opened);
    ASSERT_EQ(variant.status, ERROR_SUCCESS);
    EXPECT_EQ(variant.disposition, REG_OPENED_EXISTING_KEY);
    Read read = Query(variant.key.get(), u"DISPLAYNAME");
    EXPECT_EQ(read.status, ERROR_SUCCESS);
    EXPECT_EQ(read.data, (Bytes{'a', 0}));
    // Writing through another spelling replaces the same value.
    ASSERT_EQ(Set(variant.key.get(), u"displayname", REG_SZ, Bytes{'b', 0}), ERROR_SUCCESS);
    EXPECT_EQ(Query(created.key.get(), u"DisplayName").data, (Bytes{'b', 0}));
  }
  // Names that only look alike stay apart.
  Opened key = Create(u"Apart");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  // Spaces at either end count, and the two accented letters differ just by case, which is not
  // folded outside ASCII.
  const std::u16string distinct[] = {u"a", u"a ", u" a", u"\u00e0", u"\u00c0", u"b"};
  // All names are written before any is read. If two of them shared a file, the later id would
  // come back for the earlier name.
  for (std::size_t i = 0; i < std::size(distinct); ++i)
    ASSERT_EQ(Set(key.key.get(), distinct[i].c_str(), REG_BINARY, Pattern(int(i), 3)), 0u);
  for (std::size_t i = 0; i < std::size(distinct); ++i)
    EXPECT_EQ(WriterOf(Query(key.key.get(), distinct[i].c_str()).data), int(i)) << i;
}

// Uses names that a file system would treat specially or could not hold, both as subkeys and as
// values, then counts the files to show that every name got a separate place inside its key.
TEST_F(RegistryTest, NoNameReachesOutsideItsKey) {
  std::u16string longAscii(255, u'k');
  std::u16string longWide(255, u'\u00e9');
  std::u16string longWideOther = longWide;
  // The two long names differ in their last character alone, so shortening a name without keeping
  // it distinct would merge them. In UTF-8 255 such characters take 510 bytes, more than the usual
  // 255-byte limit for a file name.
  longWideOther.back() = u'\u00e8';
  // Besides dots and slashes the list has names that look like escapes or like '@' files, names
  // that start with a dot, control characters, and lone surrogates. The surrogates have no valid
  // UTF-8 form, yet two different ones followed by x must stay different.
  const std::u16string names[] = {
      u".",         u"..",      u"...",         u"../../../escape",
      u"a/b",       u"/",       u"/etc/passwd", u"%",
      u"%0025",     u"%002e",   u"@",           u"@x",
      u"%0040x",    u".tmp-1",  u".deleted-1",  u"x\u0001y",
      u"tab\tname", u"\u00ff",  u"\U0001F511",  u"\xD800",
      u"\xDC00",    u"\xD800x", u"\xD801x",     u"end.",
      longAscii,    longWide,   longWideOther,  u"Vantorix: Kyvern",
  };
  Opened base = Create(u"Base");
  ASSERT_EQ(base.status, ERROR_SUCCESS);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    Opened key = Create(names[i].c_str(), KEY_ALL_ACCESS, base.key.get());
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    // A new key for every name shows that no two names in the list lead to the same folder.
    EXPECT_EQ(key.disposition, REG_CREATED_NEW_KEY);
    // The same name as a value of the key itself and of the base key.
    ASSERT_EQ(Set(key.key.get(), names[i].c_str(), REG_BINARY, Pattern(int(i), 5)), 0u);
    ASSERT_EQ(Set(base.key.get(), names[i].c_str(), REG_BINARY, Pattern(int(i), 9)), 0u);
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    Opened key = Open(names[i].c_str(), KEY_READ, base.key.get());
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    // The value in the key itself has 5 bytes and the one in the base key 9, so mixing up the two
    // places shows in the size.
    Read own = Query(key.key.get(), names[i].c_str());
    EXPECT_EQ(own.data, Pattern(int(i), 5));
    EXPECT_EQ(Query(base.key.get(), names[i].c_str()).data, Pattern(int(i), 9));
  }
  // Only the store holds anything, and the base key's folder holds one folder and one file per
  // name, each with one file inside: nothing nested deeper, nothing elsewhere.
  EXPECT_EQ(Tree(Config()).count("orvix-platform/registry/HKEY_CURRENT_USER/base"), 1u);
  std::size_t folders = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(Store() + "/base")) {
    if (entry.is_directory()) {
      ++folders;
      EXPECT_EQ(Tree(entry.path()).size(), 1u) << entry.path();
    } else {
      ++files;
    }
  }
  EXPECT_EQ(folders, std::size(names));
  EXPECT_EQ(files, std::size(names));
  // One entry is the base folder. Each name adds three: its folder, the file inside that folder,
  // and the file in the base. For the 28 names that makes 1 + 84 = 85.
  EXPECT_EQ(Tree(Store()).size(), 1 + 3 * std::size(names));
  // The three extra entries are the folders orvix-platform, registry and HKEY_CURRENT_USER, giving
  // 88. The temporary folder then adds config, giving 89, so a file written anywhere else in it
  // would break the count.
  EXPECT_EQ(Tree(Config()).size(), 3 + Tree(Store()).size());
  EXPECT_EQ(Tree(dir_.path()).size(), 1 + Tree(Config()).size());
}

// A key name may have 255 characters, checked for each name in a path and not for the path as a
// whole; a value name may have 16383. One trailing separator is accepted, but an empty name
// elsewhere makes the path malformed.
TEST_F(RegistryTest, NameLimits) {
  Opened base = Create(u"Limits");
  ASSERT_EQ(base.status, ERROR_SUCCESS);
  struct Case {
    const char* name;
    std::u16string path;
    LSTATUS status;
  };
  const Case cases[] = {
      {"255 characters", std::u16string(255, u'n'), ERROR_SUCCESS},
      {"256 characters", std::u16string(256, u'n'), ERROR_INVALID_PARAMETER},
      {"256 characters on the way", std::u16string(256, u'n') + u"\\x", ERROR_INVALID_PARAMETER},
      {"leading separator", u"\\a", ERROR_BAD_PATHNAME},
      {"empty name between", u"a\\\\b", ERROR_BAD_PATHNAME},
      {"two trailing separators", u"a\\\\", ERROR_BAD_PATHNAME},
      {"one trailing separator", u"a\\", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Create runs before Open, so an accepted path exists by the time it is opened. A refused path
    // must give the same error from both calls, not a plain "not found" from Open.
    EXPECT_EQ(Create(c.path.c_str(), KEY_ALL_ACCESS, base.key.get()).status, c.status);
    EXPECT_EQ(Open(c.path.c_str(), KEY_READ, base.key.get()).status, c.status);
  }
  std::u16string longest(16383, u'v');
  ASSERT_EQ(Set(base.key.get(), longest.c_str(), REG_DWORD, Bytes{1, 2, 3, 4}), 0u);
  EXPECT_EQ(Query(base.key.get(), longest.c_str()).data, (Bytes{1, 2, 3, 4}));
  std::u16string tooLong(16384, u'v');
  EXPECT_EQ(Set(base.key.get(), tooLong.c_str(), REG_DWORD, Bytes{1, 2, 3, 4}),
            ERROR_INVALID_PARAMETER);
  // Reading with a name that is too long is refused as a bad parameter and not reported as a
  // missing value.
  EXPECT_EQ(Query(base.key.get(), tooLong.c_str()).status, ERROR_INVALID_PARAMETER);
  // Long names of the same letters in another case still meet.
  std::u16string upper(16383, u'V');
  EXPECT_EQ(Query(base.key.get(), upper.c_str()).data, (Bytes{1, 2, 3, 4}));
}

// The type and data are stored as given: text without a terminator, an odd number of text bytes, a
// one-byte REG_DWORD and an unknown type come back unchanged. The query is then tried with an
// exact, absent, short and larger buffer.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes) {
  Opened key = Create(u"Values");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  // Lays text out as UTF-16 with the low byte first, the way the calls hand it over. The
  // terminator is two zero bytes and counts as part of the data.
  auto text = [](std::u16string s, bool terminator) {
    Bytes b;
    for (WCHAR c : s) {
      b.push_back(static_cast<BYTE>(c & 0xFF));
      b.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
  };
  struct Case {
    const WCHAR* name;
    DWORD type;
    Bytes data;
  };
  const Case cases[] = {
      {u"", REG_SZ, text(u"default value", true)},
      {u"none", REG_NONE, {}},
      {u"empty text", REG_SZ, {}},
      {u"one byte", REG_BINARY, Pattern(1, 1)},
      {u"1024 bytes", REG_BINARY, Pattern(2, 1024)},
      {u"1025 bytes", REG_BINARY, Pattern(3, 1025)},
      {u"a megabyte and one", REG_BINARY, Pattern(4, (1 << 20) + 1)},
      {u"text", REG_SZ, text(u"Vantorix: Kyvern", true)},
      {u"text without terminator", REG_SZ, text(u"abc", false)},
      {u"odd text", REG_SZ, Bytes{'a', 0, 'b'}},
      {u"expand", REG_EXPAND_SZ, text(u"%TEMP%\\x", true)},
      {u"dword", REG_DWORD, Bytes{0x78, 0x56, 0x34, 0x12}},
      {u"short dword", REG_DWORD, Bytes{1}},
      {u"qword", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
      {u"unknown type", 0xDEADBEEFu, Bytes{0, 0, 0}},
  };
  // Everything is stored before the first read, so a value that disturbed another one would be
  // noticed.
  for (const Case& c : cases) ASSERT_EQ(Set(key.key.get(), c.name, c.type, c.data), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.name));
    const DWORD size = static_cast<DWORD>(c.data.size());
    // Exactly the right buffer.
    Read exact = Query(key.key.get(), c.name, size);
    EXPECT_EQ(exact.status, ERROR_SUCCESS);
    EXPECT_EQ(exact.type, c.type);
    EXPECT_EQ(exact.data, c.data);
    // Only the size and type.
    DWORD type = 0, asked = 12345;
    EXPECT_EQ(RegQueryValueExW(key.key.get(), c.name, nullptr, &type, nullptr, &asked), 0u);
    EXPECT_EQ(asked, size);
    EXPECT_EQ(type, c.type);
    // Only the type; null is the default value too.
    type = 0;
    EXPECT_EQ(RegQueryValueExW(key.key.get(), *c.name ? c.name : nullptr, nullptr, &type, nullptr,
                               nullptr),
              0u);
    EXPECT_EQ(type, c.type);
    // One byte short: the size needed, the buffer untouched.
    if (size > 0) {
      // The size goes in as the room available and comes out as the room needed. For the 1025-byte
      // value, 1024 goes in and 1025 comes back with ERROR_MORE_DATA. The 0xEE filling shows that
      // no partial data was copied.
      Bytes buffer(size, 0xEE);
      DWORD given = size - 1;
      type = 0;
      EXPECT_EQ(RegQueryValueExW(key.key.get(), c.name, nullptr, &type, buffer.data(), &given),
                ERROR_MORE_DATA);
      EXPECT_EQ(given, size);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(buffer, Bytes(size, 0xEE));
    }
    // A larger buffer: the size becomes the value's.
    Read larger = Query(key.key.get(), c.name, size + 10);
    EXPECT_EQ(larger.data, c.data);
  }
  // A shorter value replaces a longer one completely.
  ASSERT_EQ(Set(key.key.get(), u"1025 bytes", REG_DWORD, Bytes{9, 0, 0, 0}), 0u);
  Read replaced = Query(key.key.get(), u"1025 bytes");
  EXPECT_EQ(replaced.type, REG_DWORD);
  EXPECT_EQ(replaced.data, (Bytes{9, 0, 0, 0}));
  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(Store() + "/values"))
    EXPECT_EQ(entry.path().filename().string()[0], '@') << entry.path();
}

// Makes each refused call once and compares its status, then checks that none of them stored a
// handle or created the key "x".
TEST_F(RegistryTest, ErrorsOfParametersAndHandles) {
  Opened key = Create(u"Errors");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  HKEY k = key.key.get();
  ASSERT_EQ(Set(k, u"v", REG_BINARY, Bytes{1}), 0u);
  Opened closed = Create(u"Errors\\Closed");
  ASSERT_EQ(closed.status, ERROR_SUCCESS);
  // The raw value is kept so that calls can be made with a handle that is known to be closed. The
  // owning Key is emptied after the close, or its destructor would close the handle a second time.
  HKEY stale = closed.key.get();
  ASSERT_EQ(RegCloseKey(stale), ERROR_SUCCESS);
  *closed.key.out() = nullptr;
  // A handle of the layer that is not a key.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  HKEY notAKey = reinterpret_cast<HKEY>(snapshot);

  // These are shared by the calls below. The value "v" has one byte, so the four-byte buffer is
  // large enough and cannot be the cause of an error.
  DWORD size = 4, type = 0, reserved = 0;
  BYTE buffer[4];
  HKEY out = nullptr;
  struct Case {
    const char* name;
    LSTATUS status;
    LSTATUS expected;
  };
  // The calls run while this array is being filled, from top to bottom, and the statuses are
  // compared afterwards. The other predefined key is widened with its sign, so with 64-bit handles
  // 0x80000002 becomes 0xFFFFFFFF80000002.
  const Case cases[] = {
      {"query of a missing value", RegQueryValueExW(k, u"missing", nullptr, &type, buffer, &size),
       ERROR_FILE_NOT_FOUND},
      {"query with data but no size", RegQueryValueExW(k, u"v", nullptr, &type, buffer, nullptr),
       ERROR_INVALID_PARAMETER},
      {"query with reserved", RegQueryValueExW(k, u"v", &reserved, &type, buffer, &size),
       ERROR_INVALID_PARAMETER},
      {"set with reserved", RegSetValueExW(k, u"v", 1, REG_BINARY, buffer, 1),
       ERROR_INVALID_PARAMETER},
      {"set of a size without data", RegSetValueExW(k, u"v", 0, REG_BINARY, nullptr, 1),
       ERROR_INVALID_PARAMETER},
      {"create without result",
       RegCreateKeyExW(HKEY_CURRENT_USER, u"x", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
      {"create of a volatile key",
       RegCreateKeyExW(HKEY_CURRENT_USER, u"x", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr,
                       &out, nullptr),
       ERROR_INVALID_PARAMETER},
      {"create with reserved",
       RegCreateKeyExW(HKEY_CURRENT_USER, u"x", 1, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_INVALID_PARAMETER},
      {"open without result", RegOpenKeyExW(HKEY_CURRENT_USER, u"Errors", 0, KEY_READ, nullptr),
       ERROR_INVALID_PARAMETER},
      {"open with options", RegOpenKeyExW(HKEY_CURRENT_USER, u"Errors", 1, KEY_READ, &out),
       ERROR_INVALID_PARAMETER},
      {"null key", RegQueryValueExW(nullptr, u"v", nullptr, &type, buffer, &size),
       ERROR_INVALID_HANDLE},
      {"closed key", RegSetValueExW(stale, u"v", 0, REG_BINARY, buffer, 1), ERROR_INVALID_HANDLE},
      {"closed key again", RegCloseKey(stale), ERROR_INVALID_HANDLE},
      {"open below a closed key", RegOpenKeyExW(stale, nullptr, 0, KEY_READ, &out),
       ERROR_INVALID_HANDLE},
      {"delete below a closed key", RegDeleteTreeW(stale, u"x"), ERROR_INVALID_HANDLE},
      {"another predefined key",
       RegOpenKeyExW(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002u))),
                     u"Software", 0, KEY_READ, &out),
       ERROR_INVALID_HANDLE},
      {"a process snapshot", RegQueryValueExW(notAKey, u"v", nullptr, &type, buffer, &size),
       ERROR_INVALID_HANDLE},
      {"closing a process snapshot", RegCloseKey(notAKey), ERROR_INVALID_HANDLE},
      {"closing the predefined key", RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
  // One variable received the result of several refused calls, so a handle stored by any of them
  // would show here, unless a later one cleared it.
  EXPECT_EQ(out, nullptr);
  // The snapshot was left alone by RegCloseKey.
  EXPECT_TRUE(CloseHandle(snapshot));
  // Nothing was created by the refused calls.
  EXPECT_EQ(Open(u"x").status, ERROR_FILE_NOT_FOUND);
  // The predefined key still works after being "closed".
  EXPECT_EQ(Open(u"Errors").status, ERROR_SUCCESS);
}

TEST_F(RegistryTest, EachHandleAllowsWhatItWasOpenedFor) {
  ASSERT_EQ(Create(u"Access\\Existing").status, ERROR_SUCCESS);
  // Has full rights and stays open through the test. It resets the value before each case and
  // checks the effect of calls made through the limited handle.
  Opened all = Open(u"Access", KEY_ALL_ACCESS);
  ASSERT_EQ(Set(all.key.get(), u"v", REG_DWORD, Bytes{1, 0, 0, 0}), 0u);

  enum class Op { Query, Set, CreateNew, CreateExisting, Open, DeleteContents, DeleteSubkey };
  struct Case {
    const char* name;
    REGSAM access;
    Op op;
    LSTATUS expected;
  };
  // Opening a subkey, or creating one that exists, needs no particular right on the parent.
  // Removing the contents through a handle needs more than KEY_WRITE, while KEY_WRITE is enough to
  // delete a named subkey.
  const Case cases[] = {
      {"read: query", KEY_READ, Op::Query, ERROR_SUCCESS},
      {"read: set", KEY_READ, Op::Set, ERROR_ACCESS_DENIED},
      {"read: create", KEY_READ, Op::CreateNew, ERROR_ACCESS_DENIED},
      {"read: create of an existing key", KEY_READ, Op::CreateExisting, ERROR_SUCCESS},
      {"read: open below", KEY_READ, Op::Open, ERROR_SUCCESS},
      {"read: delete contents", KEY_READ, Op::DeleteContents, ERROR_ACCESS_DENIED},
      {"write: query", KEY_WRITE, Op::Query, ERROR_ACCESS_DENIED},
      {"write: set", KEY_WRITE, Op::Set, ERROR_SUCCESS},
      {"write: create", KEY_WRITE, Op::CreateNew, ERROR_SUCCESS},
      {"write: delete contents", KEY_WRITE, Op::DeleteContents, ERROR_ACCESS_DENIED},
      {"write: delete a subkey", KEY_WRITE, Op::DeleteSubkey, ERROR_SUCCESS},
      {"set only: set", KEY_SET_VALUE, Op::Set, ERROR_SUCCESS},
      {"set only: query", KEY_SET_VALUE, Op::Query, ERROR_ACCESS_DENIED},
      {"query only: query", KEY_QUERY_VALUE, Op::Query, ERROR_SUCCESS},
      {"none: open below", 0, Op::Open, ERROR_SUCCESS},
      {"none: query", 0, Op::Query, ERROR_ACCESS_DENIED},
      {"generic read: query", GENERIC_READ, Op::Query, ERROR_SUCCESS},
      {"generic read: set", GENERIC_READ, Op::Set, ERROR_ACCESS_DENIED},
      {"generic write: set", GENERIC_WRITE, Op::Set, ERROR_SUCCESS},
      {"generic all: delete contents", GENERIC_ALL, Op::DeleteContents, ERROR_SUCCESS},
      {"wow64 flag: query", KEY_READ | KEY_WOW64_64KEY, Op::Query, ERROR_SUCCESS},
      {"delete rights: delete contents", DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
       Op::DeleteContents, ERROR_SUCCESS},
      {"all: everything", KEY_ALL_ACCESS, Op::DeleteContents, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the key back into a known state, since an earlier case may have emptied it or changed
    // the value. The result of the deletion is ignored because "New" is mostly absent.
    ASSERT_EQ(Create(u"Access\\Existing").status, ERROR_SUCCESS);
    ASSERT_EQ(Set(all.key.get(), u"v", REG_DWORD, Bytes{1, 0, 0, 0}), 0u);
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Access\\New");
    Opened key = Open(u"Access", c.access);
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    HKEY k = key.key.get();
    LSTATUS status = 0;
    switch (c.op) {
      case Op::Query:
        status = Query(k, u"v").status;
        break;
      case Op::Set:
        status = Set(k, u"v", REG_DWORD, Bytes{2, 0, 0, 0});
        // A refused set must also leave the old value 1 in place, so the effect is checked along
        // with the status.
        EXPECT_EQ(Query(all.key.get(), u"v").data[0], status == 0 ? 2 : 1);
        break;
      case Op::CreateNew:
        // The path has two missing names. A refusal must come before the first one is made, which
        // the open of "New" confirms.
        status = Create(u"New\\Deeper", KEY_READ, k).status;
        EXPECT_EQ(Open(u"Access\\New").status, status == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        break;
      case Op::CreateExisting:
        status = Create(u"Existing", KEY_READ, k).status;
        break;
      case Op::Open:
        status = Open(u"Existing", KEY_READ, k).status;
        break;
      case Op::DeleteContents:
        // A null subkey deletes what the handle's key contains and keeps the key, so the handle
        // "all" still works for the checks after it.
        status = RegDeleteTreeW(k, nullptr);
        EXPECT_EQ(Query(all.key.get(), u"v").status,
                  status == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
        EXPECT_EQ(Open(u"Access\\Existing").status,
                  status == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
        break;
      case Op::DeleteSubkey:
        status = RegDeleteTreeW(k, u"Existing");
        break;
    }
    EXPECT_EQ(status, c.expected);
  }
}

// Deletes a branch and checks three things: its sibling is untouched, handles into the branch
// report the deletion, and the folder on disk holds no remains.
TEST_F(RegistryTest, DeletingATreeRemovesTheKeyWithEverythingBelow) {
  for (const WCHAR* path : {u"A", u"A\\B", u"A\\B\\C\\D", u"A\\B\\E", u"A\\Sibling"}) {
    Opened key = Create(path);
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    ASSERT_EQ(Set(key.key.get(), u"v", REG_BINARY, Pattern(1, 100)), 0u);
    // A null name means the default value, whose file is named just "@".
    ASSERT_EQ(Set(key.key.get(), nullptr, REG_SZ, Bytes{'x', 0}), 0u);
  }
  // C was made on the way to D and got no values of its own. The handle is opened before the
  // deletion so that it can outlive the key.
  Opened held = Open(u"A\\B\\C", KEY_ALL_ACCESS);
  ASSERT_EQ(held.status, ERROR_SUCCESS);

  // The path is in lower case while the keys were created in capitals, so deletion has to fold
  // names as well.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"a\\b"), ERROR_SUCCESS);
  for (const WCHAR* gone : {u"A\\B", u"A\\B\\C", u"A\\B\\C\\D", u"A\\B\\E"})
    EXPECT_EQ(Open(gone).status, ERROR_FILE_NOT_FOUND);
  Opened sibling = Open(u"A\\Sibling");
  ASSERT_EQ(sibling.status, ERROR_SUCCESS);
  EXPECT_EQ(Query(sibling.key.get(), u"v").data, Pattern(1, 100));
  // Nothing of the deleted key is left in its parent's folder.
  EXPECT_EQ(Tree(Store() + "/a"),
            (std::set<std::string>{"@", "@v", "sibling", "sibling/@", "sibling/@v"}));

  // A handle of a deleted key: every call fails, and nothing is made again.
  EXPECT_EQ(Query(held.key.get(), u"v").status, ERROR_KEY_DELETED);
  EXPECT_EQ(Set(held.key.get(), u"v", REG_BINARY, Bytes{1}), ERROR_KEY_DELETED);
  EXPECT_EQ(Create(u"New", KEY_ALL_ACCESS, held.key.get()).status, ERROR_KEY_DELETED);
  EXPECT_EQ(Open(u"D", KEY_READ, held.key.get()).status, ERROR_KEY_DELETED);
  EXPECT_EQ(Open(u"A\\B").status, ERROR_FILE_NOT_FOUND);

  struct Case {
    const WCHAR* path;
    LSTATUS expected;
  };
  // Deleting something that is already gone is an error, not a success. A path with a leading
  // separator is refused as malformed even though A exists.
  const Case again[] = {
      {u"A\\B", ERROR_FILE_NOT_FOUND},
      {u"A\\B\\C", ERROR_FILE_NOT_FOUND},
      {u"Nothing\\At\\All", ERROR_FILE_NOT_FOUND},
      {u"\\A", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : again) EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, c.path), c.expected);

  // Without a subkey only the contents go; the key stays.
  Opened a = Open(u"A", KEY_ALL_ACCESS);
  ASSERT_EQ(a.status, ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(a.key.get(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Open(u"A").status, ERROR_SUCCESS);
  EXPECT_EQ(Open(u"A\\Sibling").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(a.key.get(), u"v").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(a.key.get(), nullptr).status, ERROR_FILE_NOT_FOUND);
  // The tree would also be empty if the folder were missing; the successful open above shows that
  // the key itself stayed.
  EXPECT_TRUE(Tree(Store() + "/a").empty());
  // The handle was opened before the contents were deleted and must still accept new values,
  // unlike a handle of a deleted key.
  ASSERT_EQ(Set(a.key.get(), u"after", REG_BINARY, Bytes{3}), 0u);
  EXPECT_EQ(Query(a.key.get(), u"after").data, Bytes{3});
}

TEST_F(RegistryTest, ADamagedValueFileReadsAsAnError) {
  Opened key = Create(u"Damaged");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  ASSERT_EQ(Set(key.key.get(), u"v", REG_BINARY, Pattern(1, 40)), 0u);
  const std::string file = Store() + "/damaged/@v";
  ASSERT_TRUE(fs::is_regular_file(file));
  // The file is first emptied and then grown again, which fills it with zero bytes, so the three
  // sizes stand for an empty file and two very short ones.
  for (std::uintmax_t size : {0, 3, 7}) {
    fs::resize_file(file, size);
    EXPECT_EQ(Query(key.key.get(), u"v").status, ERROR_BADDB) << size;
  }
  // The length is given because the text contains zero bytes. The stream is a temporary, so the
  // file is written and closed before the query. At 12 bytes it is longer than the cases above, so
  // here the content has to be what is refused.
  std::ofstream(file, std::ios::binary).write("NOPE\x03\0\0\0data", 12);
  EXPECT_EQ(Query(key.key.get(), u"v").status, ERROR_BADDB);
  // Writing it again repairs it.
  ASSERT_EQ(Set(key.key.get(), u"v", REG_BINARY, Pattern(2, 40)), 0u);
  EXPECT_EQ(Query(key.key.get(), u"v").data, Pattern(2, 40));
}

TEST_F(RegistryTest, AReaderInAnotherProcessNeverSeesHalfAValue) {
  Opened key = Create(u"Atomic");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  ASSERT_EQ(Set(key.key.get(), u"v", REG_BINARY, Pattern(1, 1025)), 0u);
  constexpr int kWrites = 400;
  Children writer;
  // The child opens the key itself, with the right to set values and nothing else, so the two
  // processes share just the store.
  writer.Start([] {
    Opened own = Open(u"Atomic", KEY_SET_VALUE);
    if (own.status != 0) return 2;
    for (int i = 0; i < kWrites; ++i) {
      // Even rounds write 70000 bytes as writer 2 and odd rounds 1025 bytes as writer 1. The last
      // round is 399, so the short value is the one left for the final check.
      Bytes data = i % 2 ? Pattern(1, 1025) : Pattern(2, 70000);
      if (Set(own.key.get(), u"v", REG_BINARY, data) != 0) return 3;
    }
    return 0;
  });
  int reads = 0, torn = 0;
  for (bool running = true; running;) {
    // Sampled before the read, so one more read takes place after the writer has ended and the
    // loop reads at least once.
    running = writer.Running();
    // The room exceeds the longer value, so a change of size between two reads cannot lead to
    // ERROR_MORE_DATA.
    Read read = Query(key.key.get(), u"v", 80000);
    ++reads;
    int from = WriterOf(read.data);
    // The id and the size have to belong together. The long pattern cut down to 1025 bytes would
    // pass WriterOf but fail here.
    bool whole =
        read.status == 0 && read.type == REG_BINARY &&
        ((from == 1 && read.data.size() == 1025) || (from == 2 && read.data.size() == 70000));
    if (!whole) ++torn;
  }
  EXPECT_EQ(writer.Wait(), std::vector<int>{0});
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(Query(key.key.get(), u"v").data, Pattern(1, 1025));
}

TEST_F(RegistryTest, WritersInSeveralProcessesNeverCorruptAKey) {
  constexpr int kWriters = 4;
  constexpr int kValues = 12;
  constexpr int kRounds = 15;
  // Gives a size from 1 to 3000. Writer 4 and value 11 give (2308 + 11341) % 3000 + 1 = 1650. For
  // one value the four writers have four different sizes, so the size confirms the id.
  auto sizeOf = [](int writer, int value) {
    return static_cast<std::size_t>((writer * 577 + value * 1031) % 3000 + 1);
  };
  const WCHAR* spellings[] = {u"Shared\\Key", u"SHARED\\KEY", u"shared\\key", u"Shared\\KEY"};
  Children children;
  for (int w = 1; w <= kWriters; ++w) {
    children.Start([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // The spelling changes with the round and differs between writers in the same round, so
        // the processes race to create one key under different names.
        Opened key = Create(spellings[(w + round) % 4], KEY_WRITE);
        if (key.status != 0) return 2;
        for (int v = 0; v < kValues; ++v) {
          std::u16string name = u"v" + std::u16string(1, static_cast<WCHAR>(u'a' + v));
          if (Set(key.key.get(), name.c_str(), REG_BINARY, Pattern(w, sizeOf(w, v))) != 0) return 3;
        }
        // A name that a single writer uses, so its content is known for certain at the end, while
        // the shared values may come from any writer.
        std::u16string own = u"own" + std::u16string(1, static_cast<WCHAR>(u'0' + w));
        if (Set(key.key.get(), own.c_str(), REG_DWORD, Pattern(w, 4)) != 0) return 4;
      }
      return 0;
    });
  }
  EXPECT_EQ(children.Wait(), std::vector<int>(kWriters, 0));

  Opened key = Open(u"Shared\\Key");
  ASSERT_EQ(key.status, ERROR_SUCCESS);
  for (int v = 0; v < kValues; ++v) {
    std::u16string name = u"v" + std::u16string(1, static_cast<WCHAR>(u'a' + v));
    Read read = Query(key.key.get(), name.c_str());
    ASSERT_EQ(read.status, ERROR_SUCCESS);
    // Whoever wrote last wins. The test accepts any of the writers but demands that the size is
    // the one this writer uses for the value.
    int from = WriterOf(read.data);
    ASSERT_GE(from, 1) << v;
    EXPECT_EQ(read.data.size(), sizeOf(from, v));
  }
  for (int w = 1; w <= kWriters; ++w) {
    std::u16string own = u"own" + std::u16string(1, static_cast<WCHAR>(u'0' + w));
    EXPECT_EQ(Query(key.key.get(), own.c_str()).data, Pattern(w, 4));
  }
  // One key, its values and nothing else.
  EXPECT_EQ(Tree(Store()).size(), 2u + kValues + kWriters);
}

// Two writers keep making the key again while the parent deletes it. Values may be missing at any
// moment, but one that can be read has to be whole.
TEST_F(RegistryTest, DeletingWhileAnotherProcessWritesLeavesNoHalfKey) {
  constexpr int kWriters = 2;
  constexpr int kValues = 6;
  constexpr int kRounds = 60;
  // The key exists before the writers start, so the first deletion finds it.
  ASSERT_EQ(Create(u"Doomed\\Key\\Below").status, ERROR_SUCCESS);
  Children children;
  for (int w = 1; w <= kWriters; ++w) {
    children.Start([w] {
      for (int round = 0; round < kRounds; ++round) {
        // A deletion meanwhile never makes the creation fail.
        Opened key = Create(u"Doomed\\Key\\Below", KEY_WRITE);
        if (key.status != 0) return 2;
        for (int v = 0; v < kValues; ++v) {
          std::u16string name(1, static_cast<WCHAR>(u'a' + v));
          LSTATUS status = Set(key.key.get(), name.c_str(), REG_BINARY, Pattern(w, 500 + v));
          // The key can vanish between its creation and this write, so a deleted key is an
          // expected answer. The handle stays dead, and the next round creates the key again.
          if (status != 0 && status != ERROR_KEY_DELETED) return 3;
        }
      }
      return 0;
    });
  }
  // Delete and read in turn while the writers run.
  int bad = 0, deletions = 0;
  for (bool running = true; running;) {
    running = children.Running();
    LSTATUS deleted = RegDeleteTreeW(HKEY_CURRENT_USER, u"Doomed\\Key");
    if (deleted == 0) ++deletions;
    // The key may be absent because no writer has made it again yet. Other errors from the
    // deletion count as failures.
    if (deleted != 0 && deleted != ERROR_FILE_NOT_FOUND) ++bad;
    Opened key = Open(u"Doomed\\Key\\Below");
    // The key could not be opened in this round, so there are no values to look at and the loop
    // goes on to the next deletion.
    if (key.status != 0) continue;
    for (int v = 0; v < kValues; ++v) {
      std::u16string name(1, static_cast<WCHAR>(u'a' + v));
      Read read = Query(key.key.get(), name.c_str());
      // A key that was just made again may not have this value yet, and a key deleted after the
      // open reports that. Neither is a damaged value.
      if (read.status == ERROR_FILE_NOT_FOUND || read.status == ERROR_KEY_DELETED) continue;
      if (read.status != 0 || WriterOf(read.data) < 1 || read.data.size() != 500u + v) ++bad;
    }
  }
  EXPECT_EQ(children.Wait(), std::vector<int>(kWriters, 0));
  EXPECT_EQ(bad, 0);
  EXPECT_GT(deletions, 0);
  // Whatever is left reads whole, and one more deletion leaves nothing behind.
  Opened key = Open(u"Doomed\\Key\\Below");
  // The writers and deletions have ended, so a deleted key is no longer an acceptable answer here;
  // a missing value still is, since the last deletion may have fallen in the middle of a round.
  if (key.status == ERROR_SUCCESS) {
    for (int v = 0; v < kValues; ++v) {
      std::u16string name(1, static_cast<WCHAR>(u'a' + v));
      Read read = Query(key.key.get(), name.c_str());
      if (read.status == ERROR_FILE_NOT_FOUND) continue;
      EXPECT_EQ(read.status, ERROR_SUCCESS);
      EXPECT_GE(WriterOf(read.data), 1);
      EXPECT_EQ(read.data.size(), 500u + v);
    }
  }
  // The status is ignored because the key may already be gone. What counts is the state
  // afterwards: no key, and no remains in its parent's folder.
  RegDeleteTreeW(HKEY_CURRENT_USER, u"Doomed\\Key");
  EXPECT_EQ(Open(u"Doomed\\Key").status, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Tree(Store() + "/doomed").empty());
}

// Kills a process in the middle of a deletion. The timing decides whether the key survived, so
// both outcomes are accepted, but not a key with part of its contents missing.
TEST_F(RegistryTest, ADeletionCutShortLeavesTheKeyWholeOrGone) {
  // With this many folders to remove, the deletion takes many steps and the kill has a chance to
  // land between them.
  constexpr int kSubkeys = 2000;
  {
    Opened big = Create(u"Parent\\Big");
    ASSERT_EQ(big.status, ERROR_SUCCESS);
    ASSERT_EQ(Set(big.key.get(), u"v", REG_BINARY, Pattern(1, 100)), 0u);
    for (int i = 0; i < kSubkeys; ++i) {
      std::string digits = std::to_string(i);
      // Decimal digits are plain ASCII, so copying them character by character gives the right
      // UTF-16 name.
      std::u16string name(digits.begin(), digits.end());
      ASSERT_EQ(Create(name.c_str(), KEY_READ, big.key.get()).status, ERROR_SUCCESS);
    }
  }
  const std::string folder = Store() + "/parent/big";
  // Counts the direct entries of the key's folder, or gives -1 if the folder cannot be read. Both
  // a lower count and -1 end the waiting loop below.
  auto entries = [&] {
    std::error_code error;
    auto it = fs::directory_iterator(folder, error);
    return error ? -1 : static_cast<int>(std::distance(it, fs::directory_iterator()));
  };
  // 2000 subkeys and one value file make 2001 entries, the number the loop below compares with.
  ASSERT_EQ(entries(), kSubkeys + 1);
  Children deleter;
  deleter.Start([] { return RegDeleteTreeW(HKEY_CURRENT_USER, u"Parent\\Big") == 0 ? 0 : 1; });
  // The deleting process ends as soon as the deletion shows.
  while (entries() == kSubkeys + 1 && deleter.Running()) {
  }
  deleter.KillAll();
  // The signal alone does not mean the process has stopped. Reaping it makes sure that nothing is
  // still being deleted during the checks.
  deleter.Wait();

  Opened after = Open(u"Parent\\Big");
  // If the key can still be opened, its value and the subkey created last must both be there.
  // Otherwise its name must be free for a new key, even if remains of the old one lie beside it.
  if (after.status == ERROR_SUCCESS) {
    EXPECT_EQ(Query(after.key.get(), u"v").data, Pattern(1, 100));
    EXPECT_EQ(Open(u"1999", KEY_READ, after.key.get()).status, ERROR_SUCCESS);
  } else {
    EXPECT_EQ(after.status, ERROR_FILE_NOT_FOUND);
    Opened again = Create(u"Parent\\Big");
    ASSERT_EQ(again.status, ERROR_SUCCESS);
    EXPECT_EQ(again.disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(Set(again.key.get(), u"v", REG_BINARY, Pattern(2, 10)), 0u);
    EXPECT_EQ(Query(again.key.get(), u"v").data, Pattern(2, 10));
  }
  // The next deletion there removes what the cut one left aside.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Parent\\Big"), ERROR_SUCCESS);
  EXPECT_TRUE(Tree(Store() + "/parent").empty());
}

TEST_F(RegistryTest, AHandleSeesItsKeyWholeOrDeletedNeverHalfEmptied) {
  constexpr int kValues = 300;
  // Used by both the parent and the forked reader, so the two agree on the names "value 0" to
  // "value 299".
  auto name = [](int v) {
    std::string digits = std::to_string(v);
    return u"value " + std::u16string(digits.begin(), digits.end());
  };
  for (const WCHAR* path : {u"Whole", u"Whole\\Sub"}) {
    Opened key = Create(path);
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    // The ids run from 1 to 200 and so fit in a byte; values 200 to 299 use the ids 1 to 100
    // again.
    for (int v = 0; v < kValues; ++v)
      ASSERT_EQ(Set(key.key.get(), name(v).c_str(), REG_BINARY, Pattern(v % 200 + 1, 64)), 0u);
  }
  int ready[2];
  // Lets the reader tell the parent that its handles are open. Without this the deletion could
  // finish before the reader opened anything.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  Children reader;
  reader.Start([&] {
    close(ready[0]);
    // Both handles are opened before the signal, one on the deleted key itself and one on its
    // subkey, since a deletion has to reach handles at every depth.
    Opened whole = Open(u"Whole");
    Opened sub = Open(u"Whole\\Sub");
    if (whole.status != 0 || sub.status != 0) return 2;
    if (write(ready[1], "r", 1) != 1) return 2;
    close(ready[1]);
    // Every value whole until the first ERROR_KEY_DELETED, and only that after it.
    auto readAll = [&](HKEY key, bool* gone) {
      for (int v = 0; v < kValues; ++v) {
        Read read = Query(key, name(v).c_str(), 100);
        if (read.status == ERROR_KEY_DELETED) {
          *gone = true;
        } else if (*gone || read.status != 0 || read.data != Pattern(v % 200 + 1, 64)) {
          return false;
        }
      }
      return true;
    };
    bool wholeGone = false, subGone = false;
    // Ends when both handles have reported the deletion, which the parent starts once it gets the
    // signal.
    while (!wholeGone || !subGone) {
      if (!readAll(whole.key.get(), &wholeGone)) return 3;
      if (!readAll(sub.key.get(), &subGone)) return 4;
      // Opened now: there and whole, or gone.
      Opened fresh = Open(u"Whole\\Sub");
      // Starts fresh for each new handle, because the key may be deleted while this one is being
      // read.
      bool freshGone = false;
      if (fresh.status == 0 && !readAll(fresh.key.get(), &freshGone)) return 5;
      if (fresh.status != 0 && fresh.status != ERROR_FILE_NOT_FOUND) return 6;
    }
    return 0;
  });
  // The parent gives up its writing end. If the reader ends without sending the byte, the read
  // below then returns 0 and the test fails instead of waiting forever.
  close(ready[1]);
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Whole"), ERROR_SUCCESS);
  // The codes 2 to 6 tell which step of the reader failed: opening or signalling, the key, its
  // subkey, a fresh handle, or an unexpected error from a fresh open.
  EXPECT_EQ(reader.Wait(), std::vector<int>{0});
  EXPECT_EQ(Open(u"Whole").status, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Tree(Store()).empty());
}

TEST_F(RegistryTest, EveryDescriptorIsCloseOnExec) {
  // A watcher looks at this process's descriptors while keys are created, written, read and
  // deleted; descriptors below the store must not be inherited by a started program.
  std::atomic<bool> done{false};
  // Guards the two sets, which the watcher fills while the main thread looks into one of them.
  std::mutex mutex;
  std::set<std::string> inheritable;
  std::set<std::string> seen;
  const std::string store = Store();
  std::thread watcher([&] {
    while (!done.load()) {
      DIR* fds = opendir("/proc/self/fd");
      if (fds == nullptr) continue;
      while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        // A descriptor can be closed between the listing and this call. It then gives -1, and the
        // entry is skipped below.
        int flags = fcntl(fd, F_GETFD);
        char target[4096];
        // readlink does not end the text with a zero byte, so the string is built from the
        // returned length.
        ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                             sizeof target - 1);
        if (n <= 0 || flags < 0) continue;
        std::string path(target, static_cast<std::size_t>(n));
        // Keeps paths that begin with the store's path. Descriptors of the test program itself and
        // of its libraries are not the subject here.
        if (path.rfind(store, 0) != 0) continue;
        std::lock_guard lock(mutex);
        seen.insert(path);
        if (!(flags & FD_CLOEXEC)) inheritable.insert(path);
      }
      closedir(fds);
    }
  });
  // Stays open during the whole test, so the watcher has at least one descriptor that it cannot
  // miss between two opens.
  Opened held = Create(u"Held\\Key");
  ASSERT_EQ(held.status, ERROR_SUCCESS);
  for (int i = 0; i < 300; ++i) {
    Opened key = Create(u"Busy\\Key");
    ASSERT_EQ(key.status, ERROR_SUCCESS);
    ASSERT_EQ(Set(key.key.get(), u"v", REG_BINARY, Pattern(1, 100)), 0u);
    ASSERT_EQ(Query(key.key.get(), u"v").status, ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Busy"), ERROR_SUCCESS);
  }
  // The held key's descriptor is certainly seen.
  ASSERT_TRUE(test_support::Eventually([&] {
    // Finding the held key proves that the watcher really saw descriptors of the store; without it
    // an empty set of inheritable ones would mean nothing.
    std::lock_guard lock(mutex);
    return seen.count(store + "/held/key") == 1;
  }));
  done = true;
  // After the join no other thread touches the sets, so the check below reads them without the
  // lock. Its message is built just on failure, when the set has a first element.
  watcher.join();
  EXPECT_TRUE(inheritable.empty()) << *inheritable.begin();
}

// Callers quote these codes' texts in their failure records.
TEST(RegistryMessages, EveryErrorHasAMessage) {
  for (DWORD code : {ERROR_MORE_DATA, ERROR_BADDB, ERROR_KEY_DELETED, ERROR_FILE_NOT_FOUND,
                     ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
                     ERROR_BAD_PATHNAME, ERROR_PATH_NOT_FOUND}) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text and stores its address
    // through the buffer argument, which is why the address of the pointer is cast. The caller
    // owns the text and releases it with LocalFree.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    EXPECT_GT(length, 0u) << code;
    LocalFree(text);
  }
}

}  // namespace
