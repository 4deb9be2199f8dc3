// The login file and its storage key.
#include "updater/login_store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/win32/heap.h"
#include "platform/win32/protect.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"
#include "updater/hex_text.h"

namespace {

// The 224 stored bytes split as 208 of ciphertext and these 16, so the IV fills offsets 208 to 223
// in both the save and the decrypt path.
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kRefreshTokenSize = 200;
// KeyIs compares these names exactly, case included. saveRefreshToken spells the same names in its
// own prefixes, so a name changed in one place alone would write files that read back as empty.
constexpr char kRefreshTokenKey[] = "login_refreshToken";
constexpr char kUserNameKey[] = "login_name";
constexpr char kStorageKeyFile[] = "login.key";

// Holding the context in a unique_ptr with this deleter frees it on each early return of the
// encrypt and decrypt paths.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Wipes a buffer of secrets when it goes out of scope.
struct Wiped {
  // The buffer is borrowed, not owned. Declare the Wiped right after the array it covers: locals
  // are destroyed in reverse order, so the wipe then runs while the array is still alive, on early
  // returns too.
  void* data;
  std::size_t size;
  ~Wiped() { OPENSSL_cleanse(data, size); }
};

// The low byte of a character: the 8-bit form's own byte, or a UTF-16 unit's low 8 bits.
template <class Char>
std::uint8_t LowByte(Char c) {
  // A UTF-16 unit keeps only its low half, so U+0141 becomes 0x41, the letter A. A negative char
  // such as -1 widens to 0xffffffff and still gives 0xff.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(c) & 0xff);
}

template <class Char>
bool IsBlank(Char c) {
  return c == Char(' ') || c == Char('\t');
}

// The lengths are compared first, so a key that is only a prefix of the text, as in
// "login_nameplayer", does not match. Characters are compared one by one because the text may be
// 8-bit or UTF-16 while the key is always char.
template <class Char>
bool KeyIs(const Char* begin, const Char* end, std::string_view key) {
  if (static_cast<std::size_t>(end - begin) != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (begin[i] != static_cast<Char>(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

// Sets the field of one key/value line.
template <class Char>
void StoreLine(const Char* key, const Char* keyEnd, const Char* value, const Char* valueEnd,
               LoginConfig* config) {
  const std::size_t length = static_cast<std::size_t>(valueEnd - value);
  if (KeyIs(key, keyEnd, kRefreshTokenKey)) {
    // Longer values are cut to 448 digits, which bounds both the local array and the bytes written
    // to the field: of 450 digits the last two are dropped.
    const std::size_t digits = std::min(length, 2 * kEncryptedRefreshTokenSize);
    char text[2 * kEncryptedRefreshTokenSize];
    for (std::size_t i = 0; i < digits; ++i) text[i] = static_cast<char>(LowByte(value[i]));
    // The whole field is cleared first because a short value fills only its front. After a full
    // token line, a later value "01" leaves one byte 0x01 and 223 zeros instead of the old tail.
    std::memset(config->encryptedRefreshToken, 0, sizeof(config->encryptedRefreshToken));
    HexToBytes(text, digits, config->encryptedRefreshToken);
  } else if (KeyIs(key, keyEnd, kUserNameKey)) {
    // A name of 32 or more bytes fills the field with no terminator, so readers must stop at 32.
    // For shorter names the zeros written next matter twice: they end the name and they pad it
    // when the field serves as the legacy key.
    const std::size_t count = std::min(length, kLoginUserNameSize);
    std::memset(config->userName, 0, sizeof(config->userName));
    for (std::size_t i = 0; i < count; ++i) config->userName[i] = static_cast<char>(LowByte(value[i]));
  }
}

// Works on a pointer range and needs no terminator, so a last line without a line break is parsed
// like the others. Lines are handled in order and each match overwrites its field, so the last
// occurrence of a key wins.
template <class Char>
void ParseText(const Char* begin, const Char* end, LoginConfig* config) {
  const Char* line = begin;
  while (line < end) {
    const Char* lineEnd = line;
    while (lineEnd < end && *lineEnd != Char('\n') && *lineEnd != Char('\r')) ++lineEnd;
    // LF, CR or CR LF.
    const Char* next = lineEnd;
    // The conditional covers the whole && chain: CR LF advances by 2, a lone CR or LF by 1. At the
    // end of the text nothing is added, so `next` equals `end` and the loop stops. CR CR therefore
    // yields an empty line, which is skipped below.
    if (next < end) next += *next == Char('\r') && next + 1 < end && next[1] == Char('\n') ? 2 : 1;

    const bool comment = lineEnd - line >= 2 && line[0] == Char('/') && line[1] == Char('/');
    // Starting the scan one past the first character means a leading blank becomes part of the
    // key, so " login_name player" has the key " login_name" and matches nothing.
    if (lineEnd > line && !comment) {
      // The key runs from the first character to the next blank or tab after it.
      const Char* keyEnd = line + 1;
      while (keyEnd < lineEnd && !IsBlank(*keyEnd)) ++keyEnd;
      // Only the blanks before the value are skipped. "login_name a b  " gives the value "a b  ",
      // inner and trailing blanks kept.
      const Char* value = keyEnd;
      while (value < lineEnd && IsBlank(*value)) ++value;
      // A key with no blank after it, or with only blanks, is ignored rather than stored as empty,
      // so a value from an earlier line stays.
      if (keyEnd < lineEnd && value < lineEnd) StoreLine(line, keyEnd, value, lineEnd, config);
    }
    line = next;
  }
}

// Same tests as CheckCipher, but failures go to the log because DecryptRefreshToken has no
// ErrorInfo to fill. Keep the two in step.
bool CheckCipherForLogging(const EVP_CIPHER* cipher) {
  const int keyLength = EVP_CIPHER_key_length(cipher);
  if (keyLength != static_cast<int>(kLoginStorageKeySize)) {
    LogError("EVP_CIPHER_key_length() returned invalid length %d.", keyLength);
    return false;
  }
  const int ivLength = EVP_CIPHER_iv_length(cipher);
  if (ivLength != static_cast<int>(kIvSize)) {
    LogError("EVP_CIPHER_iv_length(cipher) returned invalid length %d.", ivLength);
    return false;
  }
  // The block size fixes the padding arithmetic: the output buffers allow 16 spare bytes, and the
  // 208 ciphertext bytes are 13 blocks of 16.
  const int blockSize = EVP_CIPHER_block_size(cipher);
  if (blockSize != 16) {
    LogError("EVP_CIPHER_block_size(cipher) returned invalid length %d.", blockSize);
    return false;
  }
  return true;
}

// The variant for saveRefreshToken, reporting through `error`. It ties the cipher to the fixed
// arrays: OpenSSL takes the key and IV as bare pointers and reads as many bytes as the cipher
// wants, so a larger size would read past them.
bool CheckCipher(const EVP_CIPHER* cipher, ErrorInfo* error) {
  const int keyLength = EVP_CIPHER_key_length(cipher);
  if (keyLength != static_cast<int>(kLoginStorageKeySize)) {
    error->SetText("EVP_CIPHER_key_length", keyLength,
                   "EVP_CIPHER_key_length() returned invalid length.");
    return false;
  }
  const int ivLength = EVP_CIPHER_iv_length(cipher);
  if (ivLength != static_cast<int>(kIvSize)) {
    error->SetText("EVP_CIPHER_iv_length", ivLength,
                   "EVP_CIPHER_iv_length() returned invalid length.");
    return false;
  }
  const int blockSize = EVP_CIPHER_block_size(cipher);
  if (blockSize != 16) {
    error->SetText("EVP_CIPHER_block_size", blockSize,
                   "EVP_CIPHER_block_size() returned invalid length.");
    return false;
  }
  return true;
}

// OpenSSL's latest error as the record of `method`.
void SetOpenSslError(ErrorInfo* error, const char* method) {
  // ERR_get_error removes the entry it returns from the thread's error queue, so the code is kept
  // in a variable for both the text and the record.
  const unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  error->SetText(method, static_cast<std::int32_t>(code), text);
}

// Missing and Unreadable are kept apart for reading: without a key file the legacy key is tried,
// with one that does not open decryption is refused. saveRefreshToken treats both alike and makes
// a new key.
enum class KeyRead { Missing, Loaded, Unreadable };

// Reads and opens the storage key's file. `error` says why when it is unreadable.
KeyRead ReadStorageKey(const UNICODE_STRING& keyPath, std::uint8_t* key, ErrorInfo* error) {
  std::uint64_t size = 0;
  std::uint8_t* blob = ReadWholeFile(keyPath, &size, error);
  if (blob == nullptr) {
    // Only these two statuses mean that there is no key file. Other read failures count as
    // Unreadable, so the legacy key is not tried in their place.
    if (error->code == STATUS_OBJECT_NAME_NOT_FOUND || error->code == STATUS_OBJECT_PATH_NOT_FOUND) {
      return KeyRead::Missing;
    }
    return KeyRead::Unreadable;
  }
  DATA_BLOB sealed{static_cast<DWORD>(size), blob};
  DATA_BLOB opened{0, nullptr};
  // With CRYPTPROTECT_UI_FORBIDDEN the call fails instead of showing a prompt.
  const BOOL unprotected = CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr,
                                              CRYPTPROTECT_UI_FORBIDDEN, &opened);
  // The last-error value is recorded before free() runs, since a later call may overwrite it.
  if (!unprotected) error->FromLastError("CryptUnprotectData");
  std::free(blob);
  if (!unprotected) return KeyRead::Unreadable;

  // `key` has room for exactly 32 bytes, so the opened length is tested before the copy. On a
  // mismatch `key` is left as it was and the length goes into the error.
  const bool fits = opened.cbData == kLoginStorageKeySize;
  if (fits) {
    std::memcpy(key, opened.pbData, kLoginStorageKeySize);
  } else {
    error->SetText("CryptUnprotectData", static_cast<std::int32_t>(opened.cbData),
                   "The storage key has the wrong length.");
  }
  // The opened blob holds the plain key, so it is wiped before its memory goes back, whether or
  // not the length fitted. LocalFree matches the allocation CryptUnprotectData makes.
  OPENSSL_cleanse(opened.pbData, opened.cbData);
  LocalFree(opened.pbData);
  return fits ? KeyRead::Loaded : KeyRead::Unreadable;
}

// Draws a new storage key, seals it for the current user and writes it to its file.
bool CreateStorageKey(const UNICODE_STRING& keyPath, std::uint8_t* key, ErrorInfo* error) {
  // The key is drawn straight into the caller's buffer, so saveRefreshToken can encrypt with it
  // without reading the file back. When a later step fails the buffer holds a key that was not
  // stored, and the false result must stop its use.
  if (RAND_bytes(key, static_cast<int>(kLoginStorageKeySize)) != 1) {
    SetOpenSslError(error, "RAND_bytes");
    return false;
  }
  DATA_BLOB plain{static_cast<DWORD>(kLoginStorageKeySize), key};
  DATA_BLOB sealed{0, nullptr};
  if (!CryptProtectData(&plain, u"Orvix login storage key", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
    error->FromLastError("CryptProtectData");
    return false;
  }
  const bool written = WriteWholeFile(keyPath, sealed.pbData, sealed.cbData, error);
  // Released whether or not the write succeeded; `written` carries the outcome past it.
  LocalFree(sealed.pbData);
  return written;
}

}  // namespace

// Tests all 224 bytes, IV included, and tries no key, so true does not promise that
// DecryptRefreshToken will succeed.
bool HasStoredRefreshToken(const LoginConfig& config) {
  return std::any_of(std::begin(config.encryptedRefreshToken),
                     std::end(config.encryptedRefreshToken),
                     [](std::uint8_t byte) { return byte != 0; });
}

NtPath LoginStorageKeyPath(const UNICODE_STRING& loginConfigPath) {
  // Length counts bytes, not characters. The loop stops just after the last backslash: for
  // "C:\a\login.cfg", 14 units, it ends at 5, and the folder becomes the first 4 units, "C:\a".
  std::size_t units = loginConfigPath.Length / sizeof(WCHAR);
  while (units > 0 && loginConfigPath.Buffer[units - 1] != u'\\') --units;
  if (units == 0) return NtPath();
  // The folder borrows the caller's buffer and is bounded by its Length alone, without a
  // terminator, so the path must stay alive through the join.
  UNICODE_STRING folder{static_cast<USHORT>((units - 1) * sizeof(WCHAR)),
                        static_cast<USHORT>((units - 1) * sizeof(WCHAR)), loginConfigPath.Buffer};
  return JoinNtPath(folder, kStorageKeyFile, sizeof(kStorageKeyFile) - 1);
}

void ParseLoginConfigText(const char* begin, const char* end, LoginConfig* config) {
  ParseText(begin, end, config);
}

void ParseLoginConfigTextW(const char16_t* begin, const char16_t* end, LoginConfig* config) {
  ParseText(begin, end, config);
}

// Parsing touches only the fields whose keys are found, so pass a zeroed LoginConfig if absent
// keys are to read as no token and no name. A failed read returns before `config` is touched.
bool ReadLoginConfig(const UNICODE_STRING& path, ErrorInfo* error, LoginConfig* config) {
  std::uint64_t size = 0;
  std::uint8_t* text = ReadWholeFile(path, &size, error);
  if (text == nullptr) {
    LogError("Failed to read login.cfg: %s returned error %d (%s).\n", error->method, error->code,
             error->MessageText());
    return false;
  }
  if (size >= 2 && text[0] == 0xff && text[1] == 0xfe) {
    // UTF-16LE: the units are read byte by byte, so the buffer's alignment does not matter.
    const std::size_t units = static_cast<std::size_t>((size - 2) / 2);
    // The two mark bytes are left out and an odd last byte is dropped: 7 bytes give (7 - 2) / 2 =
    // 2 units.
    std::u16string wide(units, u'\0');
    for (std::size_t i = 0; i < units; ++i) {
      wide[i] = static_cast<char16_t>(text[2 + 2 * i] | text[3 + 2 * i] << 8);
    }
    ParseLoginConfigTextW(wide.data(), wide.data() + wide.size(), config);
  } else {
    const char* begin = reinterpret_cast<const char*>(text);
    ParseLoginConfigText(begin, begin + size, config);
  }
  std::free(text);

  // Set before the key path is built, so the early return below still leaves a definite state.
  config->storageKeyState = LOGIN_STORAGE_KEY_NONE;
  NtPath keyPath = LoginStorageKeyPath(path);
  if (keyPath.Buffer == nullptr) return true;
  // Key trouble gets its own record and does not fail the read: the user name is still usable, and
  // storageKeyState tells DecryptRefreshToken what to do.
  ErrorInfo keyError;
  switch (ReadStorageKey(keyPath, config->storageKey, &keyError)) {
    case KeyRead::Missing:
      break;
    case KeyRead::Loaded:
      config->storageKeyState = LOGIN_STORAGE_KEY_LOADED;
      break;
    case KeyRead::Unreadable:
      config->storageKeyState = LOGIN_STORAGE_KEY_UNREADABLE;
      LogError("Failed to read the login storage key: %s returned error %d (%s).", keyError.method,
               keyError.code, keyError.MessageText());
      break;
  }
  return true;
}

bool DecryptRefreshToken(proto::auth::LoginWithRefreshTokenRequest* request,
                         const LoginConfig& config) {
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  if (!CheckCipherForLogging(cipher)) return false;
  // A key file that does not open leaves no key the token could be read with.
  if (config.storageKeyState == LOGIN_STORAGE_KEY_UNREADABLE) return false;

  std::uint8_t key[kLoginStorageKeySize];
  Wiped wipeKey{key, sizeof(key)};
  if (config.storageKeyState == LOGIN_STORAGE_KEY_LOADED) {
    std::memcpy(key, config.storageKey, sizeof(key));
  } else {
    // The legacy key is the whole 32-byte name field, padding zeros included. "player" gives 6
    // letters and 26 zeros, so stray bytes after the name would change the key.
    std::memcpy(key, config.userName, sizeof(key));
  }
  const std::uint8_t* iv = config.encryptedRefreshToken + kRefreshTokenCiphertextSize;

  CipherContext context(EVP_CIPHER_CTX_new());
  std::uint8_t plain[kRefreshTokenCiphertextSize + 16];
  Wiped wipePlain{plain, sizeof(plain)};
  int length = 0;
  int finalLength = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), cipher, nullptr, key, iv) != 1) {
    LogError("EVP_DecryptInit_ex() failed.");
    return false;
  }
  // With padding on, OpenSSL holds back the last block until the final call. For a 200-byte token
  // this yields 192 bytes and EVP_DecryptFinal_ex the other 8, after checking the 8 padding bytes.
  if (EVP_DecryptUpdate(context.get(), plain, &length, config.encryptedRefreshToken,
                        static_cast<int>(kRefreshTokenCiphertextSize)) != 1) {
    LogError("EVP_DecryptUpdate() failed.");
    return false;
  }
  if (EVP_DecryptFinal_ex(context.get(), plain + length, &finalLength) != 1) {
    LogError("EVP_DecryptFinal_ex() failed.");
    return false;
  }
  length += finalLength;
  if (length != static_cast<int>(kRefreshTokenSize)) {
    LogError("Invalid refresh token length %d.", length);
  }
  context.reset();
  // The length is passed explicitly because `plain` has no terminator.
  request->set_refreshtoken(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(length));
  return true;
}

// The token is encrypted and its length checked before the login file is opened, so a refused
// token leaves the previous file as it was. The key file may already have been created by then.
bool saveRefreshToken(const UNICODE_STRING& path, ErrorInfo* error,
                      const std::string& refreshToken, const char* userName) {
  const std::size_t userNameLength =
      static_cast<std::size_t>(std::find(userName, userName + kLoginUserNameSize, '\0') - userName);

  // A fresh random IV for each save makes two saves of one token differ. It is no secret and is
  // stored after the ciphertext.
  std::uint8_t iv[kIvSize];
  if (RAND_bytes(iv, static_cast<int>(kIvSize)) != 1) {
    SetOpenSslError(error, "RAND_bytes");
    return false;
  }
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  if (!CheckCipher(cipher, error)) return false;

  std::uint8_t key[kLoginStorageKeySize];
  Wiped wipeKey{key, sizeof(key)};
  NtPath keyPath = LoginStorageKeyPath(path);
  if (keyPath.Buffer == nullptr) {
    error->SetNtStatus("JoinNtPath", STATUS_NAME_TOO_LONG);
    return false;
  }
  {
    // A key file that does not open is replaced: the token it sealed is unreadable anyway.
    ErrorInfo ignored;
    // The && runs CreateStorageKey only when no key was loaded, so an existing key is kept across
    // saves. The read's error goes to `ignored`, since a missing file is normal on the first save.
    if (ReadStorageKey(keyPath, key, &ignored) != KeyRead::Loaded &&
        !CreateStorageKey(keyPath, key, error)) {
      return false;
    }
  }

  // Room for the padding block; a token of the wrong length is refused once encrypted.
  std::vector<std::uint8_t> sealed(refreshToken.size() + 16);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key, iv) != 1) {
    SetOpenSslError(error, "EVP_EncryptInit_ex");
    return false;
  }
  if (EVP_EncryptUpdate(context.get(), sealed.data(), &length, reinterpret_cast<const std::uint8_t*>(refreshToken.data()),
                        static_cast<int>(refreshToken.size())) != 1) {
    SetOpenSslError(error, "EVP_EncryptUpdate");
    return false;
  }
  if (EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &finalLength) != 1) {
    SetOpenSslError(error, "EVP_EncryptFinal_ex");
    return false;
  }
  context.reset();
  length += finalLength;
  // Padding adds 1 to 16 bytes, so the length is (n / 16 + 1) * 16. Sizes 192 to 207 give 208,
  // while 191 gives 192 and 208 gives 224, both refused.
  if (length != static_cast<int>(kRefreshTokenCiphertextSize)) {
    error->SetText("saveRefreshToken", length, "Unexpected refresh token length");
    return false;
  }
  // The buffer was sized for the token plus one block, 216 bytes for a 200-byte token, so it must
  // grow to 224 before the IV is copied to offset 208.
  sealed.resize(kEncryptedRefreshTokenSize);
  std::memcpy(sealed.data() + kRefreshTokenCiphertextSize, iv, kIvSize);
  const std::string digits = BytesToHex(sealed.data(), sealed.size());

  NtHandle file = CreateFileForWriting(path, false, error);
  if (!file) return false;
  // The blank at the end of each prefix is the separator ParseText looks for. sizeof counts the
  // terminator, hence the - 1 in the writes.
  static constexpr char kTokenPrefix[] = "login_refreshToken ";
  static constexpr char kNamePrefix[] = "login_name ";
  // The chain stops at the first failed write, with `error` filled by that call. An empty name
  // leaves "login_name " with no value, which ParseText skips, so it reads back as empty.
  return WriteToFile(file.get(), kTokenPrefix, sizeof(kTokenPrefix) - 1, error) &&
         WriteToFile(file.get(), digits.data(), static_cast<std::uint32_t>(digits.size()), error) &&
         WriteToFile(file.get(), "\n", 1, error) &&
         WriteToFile(file.get(), kNamePrefix, sizeof(kNamePrefix) - 1, error) &&
         WriteToFile(file.get(), userName, static_cast<std::uint32_t>(userNameLength), error);
}
