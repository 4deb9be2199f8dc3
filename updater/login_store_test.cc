/*
 * Checks the login file from its text form up to full save and load cycles. The first two tests
 * feed strings straight to the parsers and compare the fields; the fixture tests write real files
 * in a temporary folder, save through saveRefreshToken, then read and decrypt the result. Changing
 * XDG_CONFIG_HOME stands for changing the user whose data-protection key seals the storage key.
 * Several tests write the file by hand to reach states that a save does not produce, such as a
 * legacy or a damaged token.
 */
#include "updater/login_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "updater/hex_text.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestPath;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as written, so sizes and offsets can be compared exactly. A file
// that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The letters repeat every 26 bytes. `first` shifts the run, so a test can tell a newly saved
// token from an earlier one of the same length.
std::string Token(std::size_t size, char first = 'a') {
  std::string token(size, '\0');
  for (std::size_t i = 0; i < size; ++i) token[i] = static_cast<char>(first + i % 26);
  return token;
}

// 448 digits of the bytes 0, 1, 2, ... 223.
std::string Digits() {
  // The size is below 256, so each byte value occurs once and a shifted or swapped byte shows up
  // in the comparison.
  std::vector<std::uint8_t> bytes(kEncryptedRefreshTokenSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return BytesToHex(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> TokenBytes(const LoginConfig& config) {
  return {std::begin(config.encryptedRefreshToken), std::end(config.encryptedRefreshToken)};
}

// The search is bounded by the field size because a 32-byte name has no terminator.
std::string UserName(const LoginConfig& config) {
  return std::string(config.userName,
                     std::find(config.userName, config.userName + kLoginUserNameSize, '\0'));
}

// UTF-16LE with its byte-order mark; every character of `text` becomes one unit.
std::string Utf16(const std::string& text) {
  // The second byte of each unit is set to zero, which is right for the ASCII text used here.
  std::string out = "\xff\xfe";
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(LoginConfigTextTest, KeysAndValuesAreFoundLineByLine) {
  const std::string digits = Digits();
  std::vector<std::uint8_t> expected(kEncryptedRefreshTokenSize);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> none(kEncryptedRefreshTokenSize, 0);

  struct Case {
    const char* name;
    std::string text;
    bool token;  // the 224 bytes of Digits() stored, else none
    std::string userName;
  };
  // Each case starts from a zeroed config, so an expected empty name or missing token means that
  // no line was accepted. The cases fix where a key begins and ends, which blanks belong to the
  // value, and what happens on repeats and excess length.
  const std::vector<Case> cases = {
      {"as written", "login_refreshToken " + digits + "\nlogin_name player", true, "player"},
      {"CR LF, CR and empty lines",
       "\r\n\r\nlogin_refreshToken " + digits + "\r\rlogin_name player\r\n", true, "player"},
      {"tabs and runs of blanks", "login_refreshToken\t \t" + digits + "\nlogin_name \t player",
       true, "player"},
      {"value keeps inner and trailing blanks", "login_name a b  ", false, "a b  "},
      {"only a token line", "login_refreshToken " + digits, true, ""},
      {"450 digits: the first 448 count", "login_refreshToken " + digits + "ff", true, ""},
      {"a UTF-8 byte-order mark joins the first key",
       "\xef\xbb\xbflogin_refreshToken " + digits + "\nlogin_name player", false, "player"},
      {"comments", "//login_name x\n// login_name y\nlogin_name player", false, "player"},
      {"a comment only", "//login_name x", false, ""},
      {"keys compare with case", "Login_Name player\nlogin_RefreshToken " + digits, false, ""},
      {"a line that begins with a blank", " login_name player", false, ""},
      {"no blank, or nothing after it", "login_name\nlogin_name   \nlogin_nameplayer", false, ""},
      {"the last occurrence wins", "login_name first\nlogin_name second", false, "second"},
      {"32 bytes of a longer name", "login_name " + std::string(40, 'n'), false,
       std::string(32, 'n')},
      {"other keys are skipped", "login_password secret\nlogin_name player", false, "player"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both parsers run the same template, so each text must give the same fields in either form.
    for (bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "UTF-16LE" : "8-bit");
      // The three mark bytes belong to 8-bit text only; Utf16 would turn them into three separate
      // units.
      if (wide && c.text.rfind("\xef\xbb\xbf", 0) == 0) continue;
      LoginConfig config{};
      if (wide) {
        const std::string bytes = Utf16(c.text);
        std::u16string units(c.text.size(), u'\0');
        // The two mark bytes are skipped because ParseLoginConfigTextW expects the text after the
        // mark; ReadLoginConfig is what recognises and removes it.
        std::memcpy(units.data(), bytes.data() + 2, 2 * units.size());
        ParseLoginConfigTextW(units.data(), units.data() + units.size(), &config);
      } else {
        ParseLoginConfigText(c.text.data(), c.text.data() + c.text.size(), &config);
      }
      EXPECT_EQ(TokenBytes(config), c.token ? expected : none);
      EXPECT_EQ(HasStoredRefreshToken(config), c.token);
      EXPECT_EQ(UserName(config), c.userName);
    }
  }
}

TEST(LoginConfigTextTest, DigitsAreLowerCaseHexAndAnythingElseIsZero) {
  LoginConfig config{};
  // Pairs "0f", " a", "0F", "Fz", "z9", then an unpaired "x".
  const std::string text = "login_refreshToken 0f a0FFzz9x";
  ParseLoginConfigText(text.data(), text.data() + text.size(), &config);
  // Digits are taken in pairs, and a character that is no lower-case hex digit counts as 0. So "
  // a" gives 0x0a, "0F" and "Fz" give 0x00, and "z9" gives 0x09. The blank inside the value stays
  // part of it, because only blanks before the value are skipped.
  const std::uint8_t expected[] = {0x0f, 0x0a, 0x00, 0x00, 0x09};
  EXPECT_EQ(0, std::memcmp(config.encryptedRefreshToken, expected, sizeof(expected)));
  // The unpaired last digit is ignored; the rest of the field is zero.
  EXPECT_TRUE(std::all_of(config.encryptedRefreshToken + 5, std::end(config.encryptedRefreshToken),
                          [](std::uint8_t b) { return b == 0; }));

  // A later, shorter token clears what an earlier line left.
  const std::string twice = "login_refreshToken " + Digits() + "\nlogin_refreshToken 01";
  LoginConfig again{};
  ParseLoginConfigText(twice.data(), twice.data() + twice.size(), &again);
  EXPECT_EQ(again.encryptedRefreshToken[0], 0x01);
  EXPECT_TRUE(std::all_of(again.encryptedRefreshToken + 1, std::end(again.encryptedRefreshToken),
                          [](std::uint8_t b) { return b == 0; }));
}

// A login file in a Documents-like folder, with the data-protection key of a user of its own.
class LoginStoreTest : public ::testing::Test {
 protected:
  // The folders are made before the variable is set, so the configuration home exists when a key
  // is first needed. The ASSERT ends the set-up if there is no temporary folder to build the paths
  // on.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(ConfigHome());
    fs::create_directories(fs::path(FilePath()).parent_path());
    config_.emplace("XDG_CONFIG_HOME", ConfigHome());
  }

  std::string ConfigHome() const { return dir_.path() + "/config"; }
  std::string FilePath() const { return dir_.path() + "/Documents/Orvix/Vantorix/login.cfg"; }
  std::string KeyPath() const { return dir_.path() + "/Documents/Orvix/Vantorix/login.key"; }
  TestPath Path() const { return TestPath(FilePath()); }

  // Reads the file back; asserts that it could be read.
  LoginConfig Read() {
    // Zeroed first because ReadLoginConfig leaves the fields of absent keys alone. The check is an
    // EXPECT since an ASSERT cannot be used in a function that returns a value.
    LoginConfig config{};
    ErrorInfo error;
    EXPECT_TRUE(ReadLoginConfig(Path(), &error, &config));
    return config;
  }

  // The stored token, or nullopt when it does not decrypt.
  std::optional<std::string> Decrypt(const LoginConfig& config) {
    proto::auth::LoginWithRefreshTokenRequest request;
    if (!DecryptRefreshToken(&request, config)) return std::nullopt;
    return request.refreshtoken();
  }

  bool Save(const std::string& token, const char* userName, ErrorInfo* error) {
    // saveRefreshToken may look at all 32 bytes of the name, so a short literal is copied into a
    // zero-padded field first. A longer one is cut to 32.
    char field[kLoginUserNameSize] = {};
    std::memcpy(field, userName, std::min(std::strlen(userName), sizeof(field)));
    return saveRefreshToken(Path(), error, token, field);
  }

  // Declared before config_, so it is destroyed after it: the environment setting goes before the
  // folder it points to.
  TempDir dir_{"orvix-login"};
  std::optional<ScopedEnv> config_;
};

TEST_F(LoginStoreTest, SavedTokenIsWrittenAsSpecifiedAndReadBack) {
  const std::string token = Token(200);
  ErrorInfo error;
  ASSERT_TRUE(Save(token, "player", &error)) << error.method << " " << error.code;

  const std::string text = ReadText(FilePath());
  // The parts are "login_refreshToken " (19), the digits (448), the line break (1), "login_name "
  // (11) and "player" (6), 485 bytes in all with no line break at the end.
  ASSERT_EQ(text.size(), 19u + 448u + 1u + 11u + 6u);
  EXPECT_EQ(text.substr(0, 19), "login_refreshToken ");
  const std::string digits = text.substr(19, 448);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Offset 467 is 19 + 448, the first byte after the digits.
  EXPECT_EQ(text.substr(467), "\nlogin_name player");
  EXPECT_TRUE(fs::exists(KeyPath()));

  const LoginConfig config = Read();
  EXPECT_EQ(config.storageKeyState, LOGIN_STORAGE_KEY_LOADED);
  EXPECT_EQ(UserName(config), "player");
  EXPECT_EQ(Decrypt(config), token);
  // Nothing of the token is readable in the file.
  EXPECT_EQ(text.find(token.substr(0, 16)), std::string::npos);

  // The same file in UTF-16LE with a byte-order mark is read alike.
  std::ofstream(FilePath(), std::ios::binary) << Utf16(text);
  // Only the login file was rewritten. The key file beside it is unchanged, so the same token must
  // come out.
  EXPECT_EQ(Decrypt(Read()), token);
}

TEST_F(LoginStoreTest, TokenLengthsThatDoNotMake208BytesOfCiphertextAreRefused) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // Both edges of the accepted range are tested: 191 encrypts to 192 bytes, 192 and 207 to 208,
  // and 208 to 224. The empty token still gets a full padding block, 16 bytes, and 4096 becomes
  // 4112.
  for (const Case& c : {Case{191, false}, Case{192, true}, Case{200, true}, Case{207, true},
                        Case{208, false}, Case{0, false}, Case{4096, false}}) {
    SCOPED_TRACE(c.size);
    // A known content put in place before each save, so a refusal can be shown to leave the file
    // untouched.
    std::ofstream(FilePath(), std::ios::binary) << "previous";
    ErrorInfo error;
    EXPECT_EQ(Save(Token(c.size), "player", &error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(Decrypt(Read()), Token(c.size));
    } else {
      EXPECT_STREQ(error.method, "saveRefreshToken");
      EXPECT_STREQ(error.MessageText(), "Unexpected refresh token length");
      EXPECT_EQ(ReadText(FilePath()), "previous");
    }
  }
}

TEST_F(LoginStoreTest, TwoSavesOfOneTokenDiffer) {
  ErrorInfo error;
  ASSERT_TRUE(Save(Token(200), "player", &error));
  const std::string first = ReadText(FilePath());
  ASSERT_TRUE(Save(Token(200), "player", &error));
  const std::string second = ReadText(FilePath());
  // Key, token and name are the same in both saves, so the difference comes from the random IV.
  EXPECT_NE(first, second);
  // The storage key is made once and kept.
  EXPECT_EQ(Decrypt(Read()), Token(200));
}

TEST_F(LoginStoreTest, LegacyFileIsReadWithTheUserNameAndRewrittenUnderTheStorageKey) {
  // Written before a storage key existed: the key is the user name, zero-padded to 32 bytes.
  const std::string token = Token(200, 'A');
  std::uint8_t key[32] = {};
  // The name has 13 characters, and the other 19 bytes stay zero, just as the parsed userName
  // field is padded. Any other padding would give another key.
  std::memcpy(key, "legacy-player", 13);
  std::uint8_t iv[16];
  ASSERT_EQ(RAND_bytes(iv, sizeof(iv)), 1);
  std::uint8_t sealed[224];
  int length = 0;
  int finalLength = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(context, sealed, &length,
                              reinterpret_cast<const std::uint8_t*>(token.data()), 200),
            1);
  ASSERT_EQ(EVP_EncryptFinal_ex(context, sealed + length, &finalLength), 1);
  EVP_CIPHER_CTX_free(context);
  // 200 bytes take 8 of padding to reach 208. The IV then goes to offset 208, the layout
  // DecryptRefreshToken expects.
  ASSERT_EQ(length + finalLength, 208);
  std::memcpy(sealed + 208, iv, 16);
  fs::create_directories(fs::path(FilePath()).parent_path());
  std::ofstream(FilePath(), std::ios::binary)
      << "login_refreshToken " << BytesToHex(sealed, sizeof(sealed)) << "\nlogin_name legacy-player";

  LoginConfig legacy = Read();
  // The file was written by hand and nothing has been saved yet, so no key file exists and the
  // name must serve as the key.
  EXPECT_EQ(legacy.storageKeyState, LOGIN_STORAGE_KEY_NONE);
  ASSERT_EQ(Decrypt(legacy), token);

  // The next successful login stores the same kind of token under the storage key.
  ErrorInfo error;
  // The parsed name is passed on as it is, since it already is the 32-byte field that
  // saveRefreshToken takes.
  ASSERT_TRUE(saveRefreshToken(Path(), &error, token, legacy.userName));
  LoginConfig rewritten = Read();
  EXPECT_EQ(rewritten.storageKeyState, LOGIN_STORAGE_KEY_LOADED);
  EXPECT_EQ(UserName(rewritten), "legacy-player");
  EXPECT_EQ(Decrypt(rewritten), token);
  // The user name no longer opens it.
  rewritten.storageKeyState = LOGIN_STORAGE_KEY_NONE;
  // Compared with the token instead of with nullopt: a wrong key can by chance leave bytes that
  // pass as padding, and Decrypt then returns a value, though not the token.
  EXPECT_NE(Decrypt(rewritten), token);
}

TEST_F(LoginStoreTest, KeySealedForAnotherUserLeavesTheTokenUnreadableUntilTheNextLogin) {
  ErrorInfo error;
  ASSERT_TRUE(Save(Token(200), "player", &error));

  // Another user's data-protection key cannot open the storage key.
  const std::string otherHome = dir_.path() + "/other-config";
  fs::create_directories(otherHome);
  // Stays in force to the end of the test, so the later save and read also run as the other user.
  ScopedEnv other("XDG_CONFIG_HOME", otherHome);
  LoginConfig config;
  {
    // The inner block limits the capture to one read and one decrypt, so the line count below
    // covers just those two.
    test_support::LogCapture log;
    config = Read();
    EXPECT_EQ(config.storageKeyState, LOGIN_STORAGE_KEY_UNREADABLE);
    EXPECT_FALSE(Decrypt(config).has_value());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Failed to read the login storage key: CryptUnprotectData"));
    // The single line comes from ReadLoginConfig. DecryptRefreshToken returns false for this state
    // without logging, so one failure is not reported twice.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // The encrypted bytes were still read from the file, so a stored token and a readable one are
  // different questions.
  EXPECT_TRUE(HasStoredRefreshToken(config));

  // The next successful login replaces the key and the file.
  ASSERT_TRUE(Save(Token(200, 'k'), "player", &error));
  const LoginConfig replaced = Read();
  EXPECT_EQ(replaced.storageKeyState, LOGIN_STORAGE_KEY_LOADED);
  EXPECT_EQ(Decrypt(replaced), Token(200, 'k'));
}

TEST_F(LoginStoreTest, DamagedTokenAndMissingFileAreLoggedAndGiveNothing) {
  ErrorInfo error;
  ASSERT_TRUE(Save(Token(200), "player", &error));
  std::string text = ReadText(FilePath());
  // The high bit of the last byte of the second-to-last ciphertext block: the last
  // padding byte becomes 0x88, which no padding length can be.
  char& digit = text[19 + 2 * 191];
  // The high digit holds the upper four bits, so ^ 0x8 flips bit 7 of the byte. The result stays
  // within 0 to 15 and indexes the digit string, and `digit` is a reference, so the assignment
  // edits `text` in place.
  const int nibble = std::stoi(std::string(1, digit), nullptr, 16) ^ 0x8;
  digit = "0123456789abcdef"[nibble];
  std::ofstream(FilePath(), std::ios::binary) << text;
  {
    test_support::LogCapture log;
    EXPECT_FALSE(Decrypt(Read()).has_value());
    EXPECT_THAT(log.Text(), HasSubstr("EVP_DecryptFinal_ex() failed."));
  }

  // The key file stays behind, so what fails now is the read of the login file itself.
  fs::remove(FilePath());
  test_support::LogCapture log;
  // Starts from zeros because the failed read leaves it untouched, which is why the last check
  // finds no stored token.
  LoginConfig config{};
  ErrorInfo readError;
  EXPECT_FALSE(ReadLoginConfig(Path(), &readError, &config));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to read login.cfg: "));
  EXPECT_FALSE(HasStoredRefreshToken(config));
}

}  // namespace
