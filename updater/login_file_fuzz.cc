// Fuzzes the login file: its two text parsers and the whole read with and without a storage key
// beside it, then the token's decryption. Every field is compared with a model of the file's rules.
//
// The first byte chooses the path (bits 0-1) and whether the config starts zeroed, as the
// launcher's does, or filled with a pattern (bit 2):
//   0: ParseLoginConfigText of the rest;   1: ParseLoginConfigTextW of the rest as UTF-16LE units;
//   2: ReadLoginConfig of the rest as "login.cfg", no "login.key" beside it;
//   3: two bytes of key length L (little-endian), L bytes of "login.key", the rest "login.cfg".
//
// ORVIX_LOGIN_FUZZ_SEEDS=<folder> writes the seed corpus into that folder and exits.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/win32/heap.h"
#include "platform/win32/protect.h"
#include "tests/support/fuzz_files.h"
#include "tests/support/nt_test_path.h"
#include "updater/hex_text.h"
#include "updater/login_store.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fuzz_files::WriteFile;
using fuzz_files::ReadFile;

// Filler for the config bytes no parser may touch. Repeated four times it is also the storage key
// state expected after modes 0 and 1.
constexpr std::uint8_t kSentinel = 0xA5;
// The user's data-protection key the seeds' "login.key" files are sealed with.
constexpr std::uint8_t kProtectKey[32] = {
    0x6f, 0x72, 0x76, 0x69, 0x78, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6c, 0x6f, 0x67, 0x69, 0x6e,
    0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce, 0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88};

// Aborting is what makes the fuzzer report a crash and keep the input that broke the rule. Seed
// writing stops the same way, so a half-made corpus is noticed.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "login_file_fuzz: invariant broken: %s\n", what);
  std::abort();
}
void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

struct Fixture {
  std::string dir;
  std::string configPath;  // login.cfg
  std::string keyPath;     // login.key beside it
};

// Set once in LLVMFuzzerInitialize before the first input runs, then shared by every input and
// never freed.
Fixture* g_fixture = nullptr;

// A folder of the process's own, with the user's data-protection key in it (XDG_CONFIG_HOME).
Fixture* MakeFixture() {
  auto* fixture = new Fixture;
  fixture->dir = fuzz_files::OwnFolder("orvix-login-fuzz");
  const std::string config = fixture->dir + "/config";
  fs::create_directories(config + "/orvix-platform");
  // The same fixed key is written on each start, so a "login.key" sealed while writing seeds still
  // opens in a later fuzzing run.
  WriteFile(config + "/orvix-platform/protect.key", kProtectKey, sizeof kProtectKey);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::create_directories(fixture->dir + "/Vantorix");
  fixture->configPath = fixture->dir + "/Vantorix/login.cfg";
  fixture->keyPath = fixture->dir + "/Vantorix/login.key";
  return fixture;
}

// ---------------------------------------------------------------------------------------------
// The model of the file's rules.

struct ModelFields {
  // These arrays have no initial value. The caller fills them with the config's starting bytes
  // before ModelParse, because a text without a matching line must leave them as they were.
  std::uint8_t token[kEncryptedRefreshTokenSize];
  std::uint8_t userName[kLoginUserNameSize];
  bool tokenLine = false;  // a "login_refreshToken" line was stored
};

std::uint8_t Digit(std::uint8_t c) {
  // Only lowercase hex counts. Any other character, 'F' included, gives 0 rather than an error, so
  // "fF" becomes 0xf0.
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return 0;
}

// `units` are the text's characters (bytes, or UTF-16 units).
void ModelParse(const std::vector<std::uint32_t>& units, ModelFields* fields) {
  const std::size_t n = units.size();
  std::size_t line = 0;
  while (line < n) {
    // A line ends at '\n', '\r' or the end of the text, so a last line without a break is still
    // parsed.
    std::size_t end = line;
    while (end < n && units[end] != '\n' && units[end] != '\r') ++end;
    std::size_t next = end;
    // "\r\n" is stepped over as one break, a lone '\r' or '\n' as one unit. At the end of the text
    // next stays at n, which ends the outer loop.
    if (next < n) next += units[next] == '\r' && next + 1 < n && units[next + 1] == '\n' ? 2 : 1;
    const bool blankLine = end == line;
    // Only slashes in the first two positions make a comment; after a leading space they are part
    // of an unknown key.
    const bool comment = end - line >= 2 && units[line] == '/' && units[line + 1] == '/';
    if (!blankLine && !comment) {
      // The scan starts one past the line's first character, so that character always belongs to
      // the key, even a space. " login_name x" therefore has a key beginning with a space and
      // matches nothing.
      std::size_t keyEnd = line + 1;
      while (keyEnd < end && units[keyEnd] != ' ' && units[keyEnd] != '\t') ++keyEnd;
      std::size_t value = keyEnd;
      while (value < end && (units[value] == ' ' || units[value] == '\t')) ++value;
      // Both a separator and a value are needed. A bare "login_name", or one followed only by
      // blanks, keeps the field an earlier line set.
      if (keyEnd < end && value < end) {
        // The key is compared at full unit width, while values are cut to their low byte. A UTF-16
        // unit 0x016c is thus not an 'l' in a key, but 0x0161 in a value is stored as 0x61.
        std::u32string key(units.begin() + static_cast<std::ptrdiff_t>(line),
                           units.begin() + static_cast<std::ptrdiff_t>(keyEnd));
        if (key == U"login_refreshToken") {
          // Clearing first means the last line wins whole: a shorter value leaves zeros behind it,
          // not the tail of an earlier token.
          std::memset(fields->token, 0, sizeof fields->token);
          // An odd last digit is dropped and digits beyond the field are ignored. "abc" stores
          // 0xab alone; a single character stores nothing but still clears the field.
          const std::size_t pairs = std::min((end - value) / 2, kEncryptedRefreshTokenSize);
          for (std::size_t i = 0; i < pairs; ++i) {
            fields->token[i] = static_cast<std::uint8_t>(
                Digit(static_cast<std::uint8_t>(units[value + 2 * i])) << 4 |
                Digit(static_cast<std::uint8_t>(units[value + 2 * i + 1])));
          }
          fields->tokenLine = true;
        } else if (key == U"login_name") {
          std::memset(fields->userName, 0, sizeof fields->userName);
          // The value runs to the end of the line, trailing blanks included. A name that fills the
          // field has no terminating zero.
          const std::size_t count = std::min(end - value, kLoginUserNameSize);
          for (std::size_t i = 0; i < count; ++i) {
            fields->userName[i] = static_cast<std::uint8_t>(units[value + i]);
          }
        }
      }
    }
    line = next;
  }
}

std::vector<std::uint32_t> ByteUnits(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint32_t>(data, data + size);
}

std::vector<std::uint32_t> WideUnits(const std::uint8_t* data, std::size_t size) {
  // Halving the size drops an odd last byte, so a text cut in the middle of a unit loses that
  // unit. Bytes 61 01 give 0x0161.
  std::vector<std::uint32_t> units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<std::uint32_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  return units;
}

// The storage key a "login.key" of these bytes opens to, or nothing.
std::optional<Bytes> OpenStorageKey(const Bytes& sealed) {
  // DATA_BLOB takes a pointer to non-const bytes, so the call works on a copy.
  Bytes copy = sealed;
  DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  std::optional<Bytes> key;
  // Data that unseals to another size counts as no key, just like data that does not unseal. The
  // bytes are copied out before LocalFree releases them, and they are released in both cases.
  if (out.cbData == kLoginStorageKeySize) key = Bytes(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return key;
}

// AES-256-CBC with PKCS#7 padding of the 208 bytes with the IV after them; nothing when the
// padding is wrong.
std::optional<std::string> ReferenceDecrypt(const std::uint8_t* key, const std::uint8_t* sealed) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // One block more than the ciphertext, the room EVP_DecryptUpdate may need for its output.
  std::uint8_t plain[kRefreshTokenCiphertextSize + 16];
  int length = 0;
  int last = 0;
  // With padding on, the update holds back the last block until the final call has checked it. For
  // 208 bytes that is 192 from the update and 0 to 15 from the final call.
  const bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key,
                         sealed + kRefreshTokenCiphertextSize) == 1 &&
      EVP_DecryptUpdate(context, plain, &length, sealed,
                        static_cast<int>(kRefreshTokenCiphertextSize)) == 1 &&
      EVP_DecryptFinal_ex(context, plain + length, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::nullopt;
  // Built with an explicit length, so zero bytes inside a token survive.
  return std::string(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(length + last));
}

std::string Utf16(std::string_view text) {
  // Each byte becomes the low half of a unit with a zero high half, which is right for ASCII only.
  // The byte order mark is left to the caller.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The seed corpus.

std::string TokenOf(std::size_t size, char first) {
  std::string token(size, '\0');
  for (std::size_t i = 0; i < size; ++i) token[i] = static_cast<char>(first + i % 26);
  return token;
}

// The login file of a legacy installation: the token sealed with the user name as the key.
std::string LegacyFile(const std::string& token, const std::string& userName) {
  // Zero-padded to the full key size, as the parser's cleared name field is: "legacy.user" gives
  // 11 bytes and then zeros. Only then does the name read back from the file form the same key.
  std::uint8_t key[kLoginStorageKeySize] = {};
  std::memcpy(key, userName.data(), std::min(userName.size(), sizeof key));
  std::uint8_t sealed[kEncryptedRefreshTokenSize + 16];
  for (std::size_t i = 0; i < 16; ++i) {
    sealed[kRefreshTokenCiphertextSize + i] = static_cast<std::uint8_t>(0x30 + i);
  }
  std::uint8_t iv[16];
  // The cipher reads its IV from this copy, apart from the buffer it writes to. The IV is fixed,
  // so the seed comes out the same on each run.
  std::memcpy(iv, sealed + kRefreshTokenCiphertextSize, sizeof iv);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  int last = 0;
  // PKCS#7 adds 1 to 16 bytes, so only tokens of 192 to 207 bytes seal to exactly 208; any other
  // length fails here.
  if (EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(context, sealed, &length,
                        reinterpret_cast<const std::uint8_t*>(token.data()),
                        static_cast<int>(token.size())) != 1 ||
      EVP_EncryptFinal_ex(context, sealed + length, &last) != 1 ||
      length + last != static_cast<int>(kRefreshTokenCiphertextSize)) {
    Fail("legacy encryption");
  }
  EVP_CIPHER_CTX_free(context);
  std::memcpy(sealed + kRefreshTokenCiphertextSize, iv, sizeof iv);
  return "login_refreshToken " + BytesToHex(sealed, kEncryptedRefreshTokenSize) + "\nlogin_name " +
         userName;
}

struct SavedFiles {
  std::string config;
  std::string key;
};

SavedFiles Save(const Fixture& fixture, const std::string& token, const std::string& userName) {
  // Only the config is removed. A "login.key" from an earlier save is still there when the next
  // one runs.
  std::remove(fixture.configPath.c_str());
  char field[kLoginUserNameSize] = {};
  // A name of the field's full size leaves no terminating zero, which the 32-character seed relies
  // on.
  std::memcpy(field, userName.data(), std::min(userName.size(), sizeof field));
  const test_support::TestPath path(fixture.configPath);
  ErrorInfo error;
  if (!saveRefreshToken(path, &error, token, field)) Fail("saveRefreshToken");
  const Bytes config = ReadFile(fixture.configPath);
  const Bytes key = ReadFile(fixture.keyPath);
  return {std::string(config.begin(), config.end()), std::string(key.begin(), key.end())};
}

std::string WithKey(const std::string& key, const std::string& config) {
  std::string input = "\x03";
  // Low byte first, as mode 3 reads it: 300 bytes are written as 2c 01. Two bytes hold the length,
  // so a key must stay below 65536 bytes.
  input.push_back(static_cast<char>(key.size() & 0xff));
  input.push_back(static_cast<char>(key.size() >> 8));
  return input + key + config;
}

void WriteSeeds(const Fixture& fixture, const char* folder) {
  fs::create_directories(folder);
  const std::string token = TokenOf(200, 'a');
  const SavedFiles saved = Save(fixture, token, "player");
  // 192 and 207 are the shortest and longest tokens that pad to 208 bytes; the 200 above lies
  // between them.
  const SavedFiles shortest = Save(fixture, TokenOf(192, 'k'), "player");
  const SavedFiles longest = Save(fixture, TokenOf(207, 'A'), std::string(32, 'n'));
  const std::string bom = "\xff\xfe";
  const std::string legacy = LegacyFile(token, "legacy.user");
  // "login_refreshToken " is 19 characters long, and the 448 hex digits after it are the 224 bytes
  // of ciphertext and IV.
  const std::string digits = saved.config.substr(19, 448);
  // One text for the line rules: a blank line, a comment, a key in the wrong case, a key after a
  // space, mixed separators, two digits too many, a lone '\r', and a 40-character name to be cut.
  // The last name wins and keeps its trailing blanks.
  const std::string mixed = "\r\n// login_name commented\r\nLogin_Name wrong case\n login_name x\n"
                            "login_refreshToken\t \t" + digits + "ff\rlogin_name first\n"
                            "login_name " + std::string(40, 'q') + "\nlogin_password x\n"
                            "login_name \t player two  ";

  struct Seed {
    const char* name;
    std::string bytes;
  };
  // Strings that hold a zero byte are built with an explicit length, since a plain literal would
  // end at it. "cut-in-token" keeps 301 digits: 150 whole bytes and one digit that is dropped.
  // "cut-in-name" shortens the name to "legacy.", and so changes the key as well.
  const std::vector<Seed> seeds = {
      {"sealed", WithKey(saved.key, saved.config)},
      {"sealed-utf16", WithKey(saved.key, bom + Utf16(saved.config))},
      {"sealed-192", WithKey(shortest.key, shortest.config)},
      {"sealed-207-name-32", WithKey(longest.key, longest.config)},
      {"sealed-without-key", "\x02" + saved.config},
      {"legacy", "\x02" + legacy},
      {"legacy-utf16", "\x02" + bom + Utf16(legacy)},
      {"cut-in-token", WithKey(saved.key, saved.config.substr(0, 19 + 301))},
      {"cut-in-name", "\x02" + legacy.substr(0, legacy.size() - 4)},
      {"cut-key", WithKey(saved.key.substr(0, 60), saved.config)},
      {"empty-key", WithKey("", saved.config)},
      {"odd-utf16", "\x02" + bom + Utf16(legacy) + "l"},
      {"bom-only", "\x02" + bom},
      {"empty", "\x02"},
      {"parse-mixed", std::string(1, '\0') + mixed},
      {"parse-mixed-utf16", "\x01" + Utf16(mixed) + std::string("\x61\x01\x0a\x00", 4)},
      {"parse-pattern", "\x04" + mixed},
  };
  for (const Seed& seed : seeds) {
    WriteFile(std::string(folder) + "/" + seed.name, seed.bytes.data(), seed.bytes.size(), 0644);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must come before WriteSeeds, whose saves need the folders and the data-protection key.
  g_fixture = MakeFixture();
  if (const char* seeds = std::getenv("ORVIX_LOGIN_FUZZ_SEEDS")) {
    WriteSeeds(*g_fixture, seeds);
    std::exit(0);
  }
  // Failed decryptions are logged to standard output, which the fuzzer does not use.
  if (std::getenv("ORVIX_FUZZ_LOG") == nullptr) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, standard output simply stays as it is.
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& fixture = *g_fixture;
  // Bits above the third are ignored. 0x04 is mode 0 with the pattern, 0x07 mode 3 with it.
  const int mode = data[0] & 3;
  const bool pattern = (data[0] & 4) != 0;
  const std::uint8_t* rest = data + 1;
  std::size_t restSize = size - 1;

  // Exactly one config on the heap, so that a write past it is caught; the fields after the two
  // the text sets hold a sentinel that only the storage key's read may change.
  auto config = std::make_unique<LoginConfig>();
  std::memset(config.get(), kSentinel, sizeof(LoginConfig));
  ModelFields model;
  for (std::size_t i = 0; i < sizeof model.token; ++i) {
    model.token[i] = pattern ? static_cast<std::uint8_t>(i * 7 + 1) : 0;
  }
  for (std::size_t i = 0; i < sizeof model.userName; ++i) {
    model.userName[i] = pattern ? static_cast<std::uint8_t>('A' + i % 26) : 0;
  }
  // Config and model start out equal, so a field no line sets must still match at the end.
  std::memcpy(config->encryptedRefreshToken, model.token, sizeof model.token);
  std::memcpy(config->userName, model.userName, sizeof model.userName);

  std::optional<Bytes> storageKey;
  bool keyFile = false;
  if (mode == 0) {
    const char* text = reinterpret_cast<const char*>(rest);
    ParseLoginConfigText(text, text + restSize, config.get());
    ModelParse(ByteUnits(rest, restSize), &model);
  } else if (mode == 1) {
    // The units are assembled into a buffer of their own because the input, one byte past the
    // mode, need not be aligned for char16_t.
    std::u16string units(restSize / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(rest[2 * i] | rest[2 * i + 1] << 8);
    }
    ParseLoginConfigTextW(units.data(), units.data() + units.size(), config.get());
    ModelParse(WideUnits(rest, restSize), &model);
  } else {
    if (mode == 3) {
      std::size_t keySize = 0;
      // With fewer than two bytes left there is no length: an empty key file is written and the
      // leftover byte becomes the config. A length beyond the input is cut to what remains, so 05
      // 00 followed by two bytes makes a two-byte key and an empty config.
      if (restSize >= 2) {
        keySize = std::min<std::size_t>(rest[0] | rest[1] << 8, restSize - 2);
        rest += 2;
        restSize -= 2;
      }
      const Bytes key(rest, rest + keySize);
      WriteFile(fixture.keyPath, key.data(), key.size());
      keyFile = true;
      storageKey = OpenStorageKey(key);
      rest += keySize;
      restSize -= keySize;
    } else {
      // Inputs share one folder, so a key file left by an earlier mode 3 input would change this
      // result.
      unlink(fixture.keyPath.c_str());
    }
    WriteFile(fixture.configPath, rest, restSize);
    const test_support::TestPath path(fixture.configPath);
    ErrorInfo error;
    Check(ReadLoginConfig(path, &error, config.get()), "ReadLoginConfig failed on a readable file");
    // The mark selects UTF-16 only when a file is read. In mode 0 the same two bytes are ordinary
    // text, and a single ff is too short to be a mark.
    if (restSize >= 2 && rest[0] == 0xff && rest[1] == 0xfe) {
      ModelParse(WideUnits(rest + 2, restSize - 2), &model);
    } else {
      ModelParse(ByteUnits(rest, restSize), &model);
    }
  }

  // The two fields as the rules give them, and nothing else touched.
  Check(std::memcmp(config->encryptedRefreshToken, model.token, sizeof model.token) == 0,
        "the token differs from the file's rules");
  Check(std::memcmp(config->userName, model.userName, sizeof model.userName) == 0,
        "the user name differs from the file's rules");
  // Checked only from a zeroed start, since the pattern's nonzero bytes would themselves look like
  // a stored token.
  if (!pattern) {
    Check(!HasStoredRefreshToken(*config) || model.tokenLine,
          "a token appeared without a token line");
  }
  std::int32_t expectedState = 0;
  // Filled bytewise like the config, so for modes 0 and 1 the check below proves the parsers left
  // the state alone.
  std::memset(&expectedState, kSentinel, sizeof expectedState);
  if (mode >= 2) {
    expectedState = !keyFile     ? LOGIN_STORAGE_KEY_NONE
                    : storageKey ? LOGIN_STORAGE_KEY_LOADED
                                 : LOGIN_STORAGE_KEY_UNREADABLE;
  }
  Check(config->storageKeyState == expectedState, "the storage key state");
  // A loaded state is expected only when storageKey holds a value, so it can be dereferenced here.
  if (expectedState == LOGIN_STORAGE_KEY_LOADED) {
    Check(std::memcmp(config->storageKey, storageKey->data(), kLoginStorageKeySize) == 0,
          "the storage key differs from the sealed one");
  } else {
    Check(std::all_of(std::begin(config->storageKey), std::end(config->storageKey),
                      [](std::uint8_t byte) { return byte == kSentinel; }),
          "the storage key was written without a key file that opens");
  }
  // The parsers alone leave the state to their caller, whose config starts zeroed.
  if (mode < 2) config->storageKeyState = LOGIN_STORAGE_KEY_NONE;

  // The token opens only with the key the file's state names, to exactly what AES-256-CBC gives.
  proto::auth::LoginWithRefreshTokenRequest request;
  const bool decrypted = DecryptRefreshToken(&request, *config);
  std::optional<std::string> expected;
  // An unreadable key must yield no token: there is no falling back to the user name, so expected
  // stays empty. With no key file, the name field's raw bytes are the key.
  if (config->storageKeyState == LOGIN_STORAGE_KEY_LOADED) {
    expected = ReferenceDecrypt(config->storageKey, config->encryptedRefreshToken);
  } else if (config->storageKeyState != LOGIN_STORAGE_KEY_UNREADABLE) {
    expected = ReferenceDecrypt(reinterpret_cast<const std::uint8_t*>(config->userName),
                                config->encryptedRefreshToken);
  }
  // Arbitrary ciphertext can end in valid padding by chance, so success is not ruled out for
  // garbage; it only has to agree with the reference.
  Check(decrypted == expected.has_value(), "the token decrypts against the cipher's rules");
  if (decrypted) {
    Check(request.refreshtoken() == *expected, "the decrypted token differs");
    // Removing 1 to 16 padding bytes from 208 leaves 192 to 207.
    Check(request.refreshtoken().size() >= kRefreshTokenCiphertextSize - 16 &&
              request.refreshtoken().size() < kRefreshTokenCiphertextSize,
          "the decrypted token's length");
  } else {
    Check(request.refreshtoken().empty(), "a token that does not decrypt was handed on");
  }
  return 0;
}
