/*
 * Exercises sealing, opening and the computer name call through the public functions alone, and
 * judges them by returned bytes, last error codes and what is left on disk. Most tests go through
 * Protect and Unprotect, which turn the raw blob interface into plain values, and they share one
 * piece of state: the key file under the folder that XDG_CONFIG_HOME names. The first seal makes
 * that file, so a test that spoils, copies or deletes the key has to seal something beforehand.
 * Tests that need another user, machine id or host name do the work in a forked child and learn
 * the outcome from its exit code.
 */
#include "platform/win32/protect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// Takes the length from the view, so a std::string holding sealed bytes keeps its zero bytes; a
// plain literal ends at its first zero.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The blob borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. An empty vector becomes size 0 with a null pointer.
DATA_BLOB BlobOf(Bytes& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// `error` is the last error right after the call and tells something only when `ok` is false.
// `blob` is a copy that tests may damage or store.
struct Sealed {
  BOOL ok;
  DWORD error;
  Bytes blob;
};

// An absent `entropy` passes a null pointer, while an empty vector passes a blob of size 0, so
// tests can tell the two ways of giving none apart. The arguments are taken by value because
// DATA_BLOB needs a non-const pointer.
Sealed Protect(Bytes data, const WCHAR* description = nullptr,
               std::optional<Bytes> entropy = std::nullopt) {
  DATA_BLOB in = BlobOf(data);
  DATA_BLOB extra = entropy ? BlobOf(*entropy) : DATA_BLOB{};
  DATA_BLOB out{7, reinterpret_cast<BYTE*>(0x1)};  // must be emptied on failure
  // Clears the last error so that a code left by an earlier call cannot satisfy a check on this
  // one.
  SetLastError(0);
  BOOL ok = CryptProtectData(&in, description, entropy ? &extra : nullptr, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The last error is read before LocalFree or an expectation runs, since either might change it.
  Sealed r{ok, GetLastError(), {}};
  if (ok) {
    r.blob.assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
  } else {
    EXPECT_EQ(out.cbData, 0u);
    EXPECT_EQ(out.pbData, nullptr);
  }
  return r;
}

struct Opened {
  BOOL ok;
  DWORD error;
  Bytes data;
  std::u16string description;
};

// Both outputs start as junk, so a failure that leaves them untouched is noticed. `description` is
// always requested here; the case of a null one has a test of its own.
Opened Unprotect(Bytes blob, std::optional<Bytes> entropy = std::nullopt) {
  DATA_BLOB in = BlobOf(blob);
  DATA_BLOB extra = entropy ? BlobOf(*entropy) : DATA_BLOB{};
  DATA_BLOB out{7, reinterpret_cast<BYTE*>(0x1)};
  LPWSTR description = reinterpret_cast<LPWSTR>(0x1);
  SetLastError(0);
  BOOL ok = CryptUnprotectData(&in, &description, entropy ? &extra : nullptr, nullptr, nullptr, 0,
                               &out);
  Opened r{ok, GetLastError(), {}, {}};
  if (ok) {
    r.data.assign(out.pbData, out.pbData + out.cbData);
    // An expectation rather than an assertion, because a fatal assertion only compiles in a
    // function that returns void. The null check below then keeps a failure from crashing the run.
    EXPECT_NE(description, nullptr);
    if (description != nullptr) r.description = description;
    LocalFree(out.pbData);
    LocalFree(description);
  } else {
    EXPECT_EQ(out.cbData, 0u);
    EXPECT_EQ(out.pbData, nullptr);
    EXPECT_EQ(description, nullptr);
  }
  return r;
}

// A file that cannot be opened reads as an empty string, so callers notice it only through the
// check they make next.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` in a child process and returns its exit code (-1 when it did not exit).
int InChild(const std::function<int()>& body) {
  // The child leaves by _exit, so it skips the parent's exit handlers and the destructors of the
  // fixture it inherited. Changes the body makes to its environment, user id or namespaces end
  // with it. Expectations that fail in the child do not reach the parent's results; only the exit
  // code does.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Kept apart from the small codes 0 to 3 that the bodies return, so a missing privilege is not
// mistaken for a wrong result.
constexpr int kChildCannot = 77;  // the child could not set up what the test needs

// Every test gets a configuration folder of its own.
class ProtectTest : public ::testing::Test {
 protected:
  std::string Config() const { return dir_.path() + "/config"; }
  std::string KeyFolder() const { return Config() + "/orvix-platform"; }
  std::string KeyPath() const { return KeyFolder() + "/protect.key"; }

  // Must stay declared before `config_`, whose initializer calls Config() and so reads this
  // folder's path. Members are also destroyed in reverse, so the folder outlasts the environment
  // setting that points into it.
  test_support::TempDir dir_{"orvix-protect"};
  test_support::ScopedEnv config_{"XDG_CONFIG_HOME", Config()};
};

TEST_F(ProtectTest, RoundTrips) {
  Bytes everyByte;
  // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<BYTE>(i));
  struct Case {
    const char* name;
    Bytes data;
    const WCHAR* description;
    std::optional<Bytes> entropy;
  };
  const Case cases[] = {
      {"empty data", {}, nullptr, std::nullopt},
      {"empty data, description and entropy", {}, u"empty", ToBytes("salt")},
      {"every byte value", everyByte, nullptr, std::nullopt},
      {"storage key with description", Bytes(32, 0xA5), u"Orvix storage key \u00fc\u20ac\U0001F511",
       ToBytes("entropy")},
      {"entropy with zero bytes", ToBytes("data"), nullptr, Bytes{0, 0, 1, 0}},
      {"large", Bytes(1 << 20, 0x5A), u"large", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sealed sealed = Protect(c.data, c.description, c.entropy);
    ASSERT_TRUE(sealed.ok) << sealed.error;
    // No description reads back as an empty one. Lengths count UTF-16 units without a terminator:
    // the storage key's description has 22 units, the last character taking two, so its blob is 32
    // + 44 + 32 + 16 = 124 bytes.
    std::u16string description = c.description ? c.description : u"";
    // Header, description, data, tag: the data itself is not in the blob.
    EXPECT_EQ(sealed.blob.size(), 32 + 2 * description.size() + c.data.size() + 16);
    // An empty needle would match at the very start of the blob and fail the check. Eight bytes
    // are enough that a chance match in the ciphertext is not a concern.
    if (c.data.size() >= 8) {
      EXPECT_EQ(std::search(sealed.blob.begin(), sealed.blob.end(), c.data.begin(),
                            c.data.begin() + 8),
                sealed.blob.end());
    }
    Opened opened = Unprotect(sealed.blob, c.entropy);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.data, c.data);
    EXPECT_EQ(opened.description, description);
  }
}

TEST_F(ProtectTest, DescriptionOutIsOptional) {
  Sealed sealed = Protect(ToBytes("secret"), u"label");
  ASSERT_TRUE(sealed.ok);
  // Calls the function directly because Unprotect always asks for the description.
  DATA_BLOB in = BlobOf(sealed.blob);
  DATA_BLOB out{};
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(std::string(out.pbData, out.pbData + out.cbData), "secret");
  LocalFree(out.pbData);
}

TEST_F(ProtectTest, TwoSealsOfTheSameDataDiffer) {
  Sealed first = Protect(ToBytes("the same data"), u"d");
  Sealed second = Protect(ToBytes("the same data"), u"d");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.blob, second.blob);
  // Not only in the nonce: the ciphertext and tag differ too.
  const std::size_t sealedPart = 32 + 2;
  // The description "d" is one unit, so the readable part ends at byte 34. What is compared is the
  // 13 bytes of ciphertext and the 16 of tag.
  EXPECT_NE(Bytes(first.blob.begin() + sealedPart, first.blob.end()),
            Bytes(second.blob.begin() + sealedPart, second.blob.end()));
  EXPECT_TRUE(Unprotect(first.blob).ok);
  EXPECT_TRUE(Unprotect(second.blob).ok);
}

TEST_F(ProtectTest, KeyFileIsMadeOnceWithMode0600AndReused) {
  ASSERT_FALSE(fs::exists(KeyPath()));
  Sealed first = Protect(ToBytes("one"));
  ASSERT_TRUE(first.ok);
  struct stat key;
  // lstat does not follow links, so a symbolic link to a regular file would not pass the next
  // check.
  ASSERT_EQ(lstat(KeyPath().c_str(), &key), 0);
  EXPECT_TRUE(S_ISREG(key.st_mode));
  // The mask keeps the set-id and sticky bits as well, so the mode has to be exactly 0600 with
  // nothing extra.
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(key.st_uid, geteuid());
  struct stat folder;
  ASSERT_EQ(stat(KeyFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  const std::string keyBytes = ReadFile(KeyPath());

  Sealed second = Protect(ToBytes("two"));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(ReadFile(KeyPath()), keyBytes);
  // Opened only after the second seal, which shows that sealing again did not invalidate earlier
  // blobs.
  EXPECT_EQ(Unprotect(first.blob).data, ToBytes("one"));
  EXPECT_EQ(Unprotect(second.blob).data, ToBytes("two"));
  // Nothing but the key in its folder (no temporary file left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, KeyFolderFollowsTheEnvironment) {
  test_support::ScopedEnv home("HOME", dir_.path() + "/home");
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string keyPath;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", dir_.path() + "/xdg", dir_.path() + "/xdg/orvix-platform/protect.key"},
      {"unset: ~/.config", std::nullopt, dir_.path() + "/home/.config/orvix-platform/protect.key"},
      {"relative: ~/.config", "relative/config",
       dir_.path() + "/home/.config/orvix-platform/protect.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's setting for this round only; an empty optional stands for the
    // variable being unset.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", c.config);
    std::error_code ignored;
    // The last two cases expect the same path, so without this the third could pass on the key the
    // second one made. The error code overload keeps a failed removal from throwing.
    fs::remove(c.keyPath, ignored);
    Sealed sealed = Protect(ToBytes("x"));
    ASSERT_TRUE(sealed.ok) << sealed.error;
    EXPECT_TRUE(fs::is_regular_file(c.keyPath));
    EXPECT_TRUE(Unprotect(sealed.blob).ok);
  }
}

// Processes that find no key at the same moment each make one; exactly one survives, and every
// blob any of them sealed opens under it.
TEST_F(ProtectTest, ProcessesRacingToMakeTheKeyEndWithOne) {
  constexpr int kChildren = 8;
  // The pipe is a starting signal: children block reading it until the parent closes the write
  // end, which brings their first seals close together.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child that kept its own copy of the write end would wait for ever, since end of file
      // comes only when the last copy is closed.
      close(start[1]);
      char c;
      // Nothing is ever written, so read returns 0 once the parent lets go, and the loop ends.
      while (read(start[0], &c, 1) > 0) {
      }
      Sealed sealed = Protect(ToBytes("child " + std::to_string(i)));
      if (!sealed.ok) _exit(1);
      // The stream is a temporary, destroyed at the end of this statement, which flushes it. That
      // has to happen before _exit, which runs no destructors and would lose buffered bytes.
      std::ofstream(dir_.path() + "/blob-" + std::to_string(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed.blob.data()),
                 static_cast<std::streamsize>(sealed.blob.size()));
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // all go
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    std::string blob = ReadFile(dir_.path() + "/blob-" + std::to_string(i));
    Opened opened = Unprotect(ToBytes(blob));
    ASSERT_TRUE(opened.ok) << "child " << i << ": " << opened.error;
    EXPECT_EQ(opened.data, ToBytes("child " + std::to_string(i)));
  }
  // One entry means that the processes that lost the race also left no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, ABlobOfAnotherKeyDoesNotOpen) {
  Sealed sealed = Protect(ToBytes("secret"));
  ASSERT_TRUE(sealed.ok);
  {
    test_support::ScopedEnv other("XDG_CONFIG_HOME", dir_.path() + "/other");
    // Sealing here first makes a key in the other folder. Without it the opening below would fail
    // for want of a key, which gives the same error and would prove nothing about a different one.
    Sealed there = Protect(ToBytes("secret"));
    ASSERT_TRUE(there.ok);
    Opened opened = Unprotect(sealed.blob);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, NTE_BAD_DATA);
  }
  // The same file name with other key bytes.
  {
    // Truncating in place keeps the owner and mode 0600, and 32 bytes is the right size. The file
    // is therefore accepted as a key, and the refusal comes from its contents.
    std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  }
  Opened opened = Unprotect(sealed.blob);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_DATA);
}

TEST_F(ProtectTest, OpeningWithoutAKeyDoesNotMakeOne) {
  Sealed sealed = Protect(ToBytes("secret"));
  ASSERT_TRUE(sealed.ok);
  ASSERT_TRUE(fs::remove(KeyPath()));
  Opened opened = Unprotect(sealed.blob);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_DATA);
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(ProtectTest, EntropyMustMatch) {
  struct Case {
    const char* name;
    std::optional<Bytes> sealWith;
    std::optional<Bytes> openWith;
    bool opens;
  };
  // "other" has the right length and differs in its last byte only, and "longer" starts with the
  // right bytes, so comparing just lengths or just a prefix would be caught.
  const Case cases[] = {
      {"same", ToBytes("pepper"), ToBytes("pepper"), true},
      {"missing", ToBytes("pepper"), std::nullopt, false},
      {"other", ToBytes("pepper"), ToBytes("peppe5"), false},
      {"longer", ToBytes("pepper"), ToBytes("pepper!"), false},
      {"given where none was", std::nullopt, ToBytes("pepper"), false},
      {"empty counts as none", std::nullopt, Bytes{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sealed sealed = Protect(ToBytes("data"), nullptr, c.sealWith);
    ASSERT_TRUE(sealed.ok);
    Opened opened = Unprotect(sealed.blob, c.openWith);
    EXPECT_EQ(opened.ok, c.opens ? TRUE : FALSE);
    if (!c.opens) {
      EXPECT_EQ(opened.error, NTE_BAD_DATA);
    }
  }
}

TEST_F(ProtectTest, EveryDamageIsRefused) {
  const Bytes entropy = ToBytes("entropy");
  Sealed sealed = Protect(ToBytes("the secret"), u"desc", entropy);
  ASSERT_TRUE(sealed.ok);
  const Bytes& good = sealed.blob;
  // Demands the exact error, so damage that surfaced as a bad argument or a key file problem would
  // count as a failure too.
  auto refused = [&](const Bytes& blob) {
    Opened opened = Unprotect(blob, entropy);
    return !opened.ok && opened.error == NTE_BAD_DATA;
  };
  // The blob is 32 + 8 + 10 + 16 = 66 bytes, and each gets its lowest bit, its highest bit and
  // then all bits flipped. Header and description are covered along with the ciphertext, so a
  // header field added later has to be checked or authenticated as well.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (BYTE mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = good;
      damaged[i] ^= mask;
      EXPECT_TRUE(refused(damaged)) << "byte " << i << " ^ " << int(mask);
    }
  }
  // Runs from 0 to one byte short of the whole. At size 0 the blob has a null pointer, which must
  // still count as bad data and not as an invalid argument.
  for (std::size_t size = 0; size < good.size(); ++size)
    EXPECT_TRUE(refused(Bytes(good.begin(), good.begin() + size))) << "cut to " << size;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_TRUE(refused(longer));
  EXPECT_TRUE(refused(Bytes(200, 0x42)));
  // The untouched blob still opens at the end, so the refusals above came from the damage and not
  // from wrong entropy or a lost key.
  EXPECT_TRUE(Unprotect(good, entropy).ok);
}

TEST_F(ProtectTest, ArgumentsAreChecked) {
  Bytes data = ToBytes("data");
  Sealed sealed = Protect(data);
  ASSERT_TRUE(sealed.ok);
  // With the key gone, a call that went past the argument checks would show itself: sealing would
  // make a new key, and opening would report NTE_BAD_DATA.
  ASSERT_TRUE(fs::remove(KeyPath()));
  struct Call {
    DATA_BLOB* in;
    DATA_BLOB* entropy;
    PVOID reserved;
    PVOID prompt;
    DWORD flags;
    DATA_BLOB* out;
  };
  DATA_BLOB in{};
  // Claims four bytes but has no pointer, unlike the valid empty blob, where both are zero.
  DATA_BLOB badPointer{4, nullptr};
  DATA_BLOB out{};
  int something = 0;
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
  };
  const Case cases[] = {
      {"null in", [](Call& c) { c.in = nullptr; }},
      {"null out", [](Call& c) { c.out = nullptr; }},
      {"reserved", [&](Call& c) { c.reserved = &something; }},
      {"prompt", [&](Call& c) { c.prompt = &something; }},
      {"unknown flag", [](Call& c) { c.flags = 0x2; }},
      {"machine-wide flag", [](Call& c) { c.flags = 0x4 | CRYPTPROTECT_UI_FORBIDDEN; }},
      {"in without bytes", [&](Call& c) { c.in = &badPointer; }},
      {"entropy without bytes", [&](Call& c) { c.entropy = &badPointer; }},
  };
  for (bool protect : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protect ? "protect: " : "unprotect: ") + c.name);
      Bytes input = protect ? data : sealed.blob;
      in = BlobOf(input);
      // Starts from arguments that are valid apart from the missing key, and each case then spoils
      // a single one, so the error can be put down to that argument.
      Call call{&in, nullptr, nullptr, nullptr, 0, &out};
      c.change(call);
      SetLastError(0);
      BOOL ok = protect ? CryptProtectData(call.in, u"d", call.entropy, call.reserved,
                                           call.prompt, call.flags, call.out)
                        : CryptUnprotectData(call.in, nullptr, call.entropy, call.reserved,
                                             call.prompt, call.flags, call.out);
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  EXPECT_FALSE(fs::exists(KeyPath()));  // refused before the key is looked at
}

// A key file that is not a private regular file of 32 bytes is neither used nor replaced.
TEST_F(ProtectTest, RefusesAnUnsafeKeyFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    DWORD error;
  };
  const Case cases[] = {
      {"group-readable", [](const std::string& p) { chmod(p.c_str(), 0640); },
       ERROR_ACCESS_DENIED},
      {"readable by others", [](const std::string& p) { chmod(p.c_str(), 0604); },
       ERROR_ACCESS_DENIED},
      {"group-writable", [](const std::string& p) { chmod(p.c_str(), 0620); },
       ERROR_ACCESS_DENIED},
      {"owned by another user",
       [](const std::string& p) { ASSERT_EQ(chown(p.c_str(), 65534, -1), 0); },
       ERROR_ACCESS_DENIED},
      {"31 bytes", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 31), 0); },
       ERROR_FILE_INVALID},
      {"33 bytes", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 33), 0); },
       ERROR_FILE_INVALID},
      {"empty", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); },
       ERROR_FILE_INVALID},
      {"a folder",
       [](const std::string& p) {
         // Under a usual umask a new folder is also readable by the group, yet the expected error
         // is the one for a wrong kind of file. The kind therefore has to be judged before the
         // permissions.
         fs::remove(p);
         fs::create_directory(p);
       },
       ERROR_FILE_INVALID},
      {"a symbolic link to a good key",
       [](const std::string& p) {
         // The target remains a good key with the right size and mode, so the link itself is the
         // only thing left to refuse.
         fs::rename(p, p + ".real");
         fs::create_symlink(p + ".real", p);
       },
       ERROR_FILE_INVALID},
      {"a FIFO",
       [](const std::string& p) {
         // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the
         // test instead of failing it.
         fs::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       ERROR_FILE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears away whatever the previous case left, be it a folder, link or FIFO, so that the seal
    // below makes a fresh key.
    fs::remove_all(KeyFolder(), ignored);
    Sealed sealed = Protect(ToBytes("secret"));
    ASSERT_TRUE(sealed.ok);
    c.spoil(KeyPath());
    struct stat before;
    ASSERT_EQ(lstat(KeyPath().c_str(), &before), 0);

    Sealed again = Protect(ToBytes("more"));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, c.error);
    Opened opened = Unprotect(sealed.blob);
    EXPECT_FALSE(opened.ok);
    // Opening reports the key file's own problem here. Only a key that is absent, or does not fit
    // the blob, gives NTE_BAD_DATA.
    EXPECT_EQ(opened.error, c.error);

    struct stat after;
    ASSERT_EQ(lstat(KeyPath().c_str(), &after), 0);
    // An unchanged inode shows that the file was not swapped for a new one; mode and size show
    // that it was not repaired in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// The same key bytes do not open a blob for another user: the user id is part of what is
// authenticated.
TEST_F(ProtectTest, AnotherUserWithTheSameKeyCannotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  Sealed sealed = Protect(ToBytes("secret"));
  ASSERT_TRUE(sealed.ok);
  // The other user's copy of the key, in a configuration folder of its own.
  const std::string otherConfig = dir_.path() + "/other";
  const std::string otherFolder = otherConfig + "/orvix-platform";
  fs::create_directories(otherFolder);
  // copy_file carries the permissions over too, so the copy stays at 0600 and will pass the key
  // file checks once its owner is changed.
  fs::copy_file(KeyPath(), otherFolder + "/protect.key");
  for (const std::string& p : {otherConfig, otherFolder, otherFolder + "/protect.key"})
    ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
  // Lets the other user pass through the temporary folder to reach its own configuration, without
  // being able to list it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);

  int code = InChild([&] {
    setenv("XDG_CONFIG_HOME", otherConfig.c_str(), 1);
    // The group ids go first: once the user id is no longer root, the process has lost the right
    // to change them.
    if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
      return kChildCannot;
    Opened opened = Unprotect(sealed.blob);
    if (opened.ok || opened.error != NTE_BAD_DATA) return 1;
    // Without this, a key file rejected for the new user could hide behind the failure above. Code
    // 2 means the key was not usable, code 1 that the foreign blob opened or gave the wrong error.
    Sealed own = Protect(ToBytes("own"));  // the key itself is accepted for this user
    return own.ok && Unprotect(own.blob).ok ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// A blob sealed with another machine id does not open here, and the other way round. The child
// sees another /etc/machine-id through a bind mount in a mount namespace of its own.
TEST_F(ProtectTest, AnotherMachineCannotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id";
  Sealed sealed = Protect(ToBytes("secret"));
  ASSERT_TRUE(sealed.ok);
  const std::string otherId = dir_.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string fromThere = dir_.path() + "/from-there";
  int code = InChild([&] {
    // Private propagation first, so the bind mount never reaches the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(otherId.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
      return kChildCannot;
    }
    // The child uses the same user, configuration folder and key file as the parent, so the
    // machine id is all that differs between the two seals.
    Opened opened = Unprotect(sealed.blob);
    if (opened.ok || opened.error != NTE_BAD_DATA) return 1;
    Sealed there = Protect(ToBytes("from there"));
    if (!there.ok || !Unprotect(there.blob).ok) return 2;
    // The child's memory is out of the parent's reach, so the blob goes back through a file for
    // the check in the other direction.
    std::ofstream(fromThere, std::ios::binary)
        .write(reinterpret_cast<const char*>(there.blob.data()),
               static_cast<std::streamsize>(there.blob.size()));
    return 0;
  });
  if (code == kChildCannot) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(code, 0);
  Opened opened = Unprotect(ToBytes(ReadFile(fromThere)));
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, NTE_BAD_DATA);
}

TEST(ProtectMessages, EveryFailureHasAText) {
  for (DWORD code : {ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED, ERROR_FILE_INVALID,
                     ERROR_PATH_NOT_FOUND, ERROR_BUFFER_OVERFLOW, NTE_BAD_DATA,
                     static_cast<DWORD>(E_FAIL)}) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // to fill in, hence the cast. The text it receives is released with LocalFree.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_FROM_SYSTEM,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    EXPECT_GT(n, 0u) << std::hex << code;
    LocalFree(text);
  }
}

// ---------------------------------------------------------------------------------------------
// GetComputerNameW

struct NameResult {
  BOOL ok;
  DWORD error;
  DWORD size;
  std::u16string text;
  bool overrun;  // a unit past the buffer was written
};

// Allocates one unit more than it admits to and marks it with '#'. For size 16 the call may use
// units 0 to 15, and a change in unit 16 is reported as an overrun.
NameResult ComputerName(DWORD size) {
  std::u16string buffer(size + 1, u'#');
  DWORD inOut = size;
  SetLastError(0);
  BOOL ok = GetComputerNameW(buffer.data(), &inOut);
  NameResult r{ok, GetLastError(), inOut, {}, buffer[size] != u'#'};
  // The text is read only after success, when the buffer is known to hold a terminated name.
  if (ok) r.text = buffer.data();
  return r;
}

std::u16string HostName() {
  // Zeroed, and offered to gethostname one byte short, so the name is terminated even if it had to
  // be cut.
  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return platform::Utf8ToUtf16(name);
}

TEST(GetComputerName, GivesTheHostName) {
  const std::u16string host = HostName();
  ASSERT_FALSE(host.empty());
  const DWORD length = static_cast<DWORD>(host.size());

  // Tests both sides of the limit. A name of 8 units fits in 9 and reports 8; given only 8, the
  // call fails and reports 9, as the terminator counts just in the size needed.
  NameResult exact = ComputerName(length + 1);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.text, host);
  EXPECT_EQ(exact.size, length);
  EXPECT_FALSE(exact.overrun);

  NameResult small = ComputerName(length);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small.size, length + 1);
  EXPECT_FALSE(small.overrun);

  // The launcher's buffer of 16 characters.
  NameResult launcher = ComputerName(16);
  // Either outcome is right, depending on the machine's name: 16 units hold at most 15 and the
  // terminator.
  if (length <= 15) {
    EXPECT_TRUE(launcher.ok);
    EXPECT_EQ(launcher.text, host);
    EXPECT_EQ(launcher.size, length);
  } else {
    EXPECT_FALSE(launcher.ok);
    EXPECT_EQ(launcher.error, ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(launcher.size, length + 1);
  }
}

TEST(GetComputerName, ArgumentsAreChecked) {
  DWORD size = 16;
  SetLastError(0);
  // A null buffer is an error here because the size claims 16 units; with size 0 the same null
  // pointer is a valid query.
  EXPECT_FALSE(GetComputerNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WCHAR buffer[16];
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(buffer, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // No buffer and size 0 asks for the size needed.
  size = 0;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, HostName().size() + 1);
}

// Host names longer than Windows allows, and names whose UTF-16 length differs from their byte
// count, set in a UTS namespace of a child's own.
TEST(GetComputerName, LongAndNonAsciiHostNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  struct Case {
    std::string name;
    BOOL ok;
    DWORD size;  // after a call with 16 characters
  };
  // `size` is the length on success and the length plus one on failure, so 15 units give 15 but 16
  // give 17. Six euro signs are 18 bytes yet 6 units, and fit. The key symbol's literal is split
  // from the text after it because a hex escape would swallow the "f" of "fourteen".
  const Case cases[] = {
      {"fifteen-chars-x", TRUE, 15},
      {"sixteen-chars-xy", FALSE, 17},
      {std::string(64, 'h'), FALSE, 65},
      // UTF-16 units count, not bytes.
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", TRUE, 6},
      {"\xf0\x9f\x94\x91" "thirteen-char", TRUE, 15},   // 17 bytes, a surrogate pair
      {"\xf0\x9f\x94\x91" "fourteen-chars", FALSE, 17},  // 18 bytes, 16 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code = InChild([&] {
      // The namespace has to come first, otherwise sethostname would rename the real machine. The
      // name is passed with its length and needs no terminator.
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(c.name.data(), c.name.size()) != 0)
        return kChildCannot;
      NameResult r = ComputerName(16);
      // Code 1 is a wrong result, size or overrun, 2 a wrong error, and 3 a wrong text.
      if (r.ok != c.ok || r.size != c.size || r.overrun) return 1;
      if (!r.ok) return r.error == ERROR_BUFFER_OVERFLOW ? 0 : 2;
      return r.text == platform::Utf8ToUtf16(c.name) ? 0 : 3;
    });
    if (code == kChildCannot) GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
