// The login file "login.cfg": the refresh token of the last successful login, encrypted with
// AES-256-CBC under a storage key kept beside it ("login.key", sealed for the current user with
// CryptProtectData), and the user name.
//
// The file's text: "login_refreshToken " + 448 lower-case hexadecimal digits (208 bytes of
// ciphertext, then the 16-byte IV) + "\n" + "login_name " + the user name (0 to 32 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth.pb.h"
#include "platform/win32/types.h"
#include "shell/error_info.h"
#include "shell/nt_path.h"

constexpr std::size_t kEncryptedRefreshTokenSize = 224;  // ciphertext then IV
constexpr std::size_t kRefreshTokenCiphertextSize = 208;
constexpr std::size_t kLoginUserNameSize = 32;
constexpr std::size_t kLoginStorageKeySize = 32;

// What the storage key beside the file was found to be when the file was read.
enum LoginStorageKeyState : std::int32_t {
  LOGIN_STORAGE_KEY_NONE = 0,        // no key file: the legacy key applies
  LOGIN_STORAGE_KEY_LOADED = 1,      // storageKey holds it
  LOGIN_STORAGE_KEY_UNREADABLE = 2,  // a key file exists but does not open: no token is readable
};

struct LoginConfig {
  std::uint8_t encryptedRefreshToken[kEncryptedRefreshTokenSize];
  char userName[kLoginUserNameSize];  // zero-padded, not terminated when full
  std::int32_t storageKeyState;
  std::uint8_t storageKey[kLoginStorageKeySize];
};

// A token counts as stored when encryptedRefreshToken is not all zero.
bool HasStoredRefreshToken(const LoginConfig& config);

// The storage key's file for a login file: "login.key" in the same folder (a null Buffer when
// the path has no folder or memory runs out).
NtPath LoginStorageKeyPath(const UNICODE_STRING& loginConfigPath);

// Reads the file (UTF-16LE after a byte-order mark FF FE, else 8-bit text) into the fields of
// `config` for the keys it finds, and the storage key beside it. False, with one log line, when
// the file cannot be read.
bool ReadLoginConfig(const UNICODE_STRING& path, ErrorInfo* error, LoginConfig* config);

// The text parsers of the two forms.
void ParseLoginConfigText(const char* begin, const char* end, LoginConfig* config);
void ParseLoginConfigTextW(const char16_t* begin, const char16_t* end, LoginConfig* config);

// Decrypts the stored token into `request->refreshToken` with the storage key, or with the legacy
// key (the user name field) when there is none. False, with a log line, when it does not decrypt.
bool DecryptRefreshToken(proto::auth::LoginWithRefreshTokenRequest* request,
                         const LoginConfig& config);

// Encrypts `refreshToken` (192 to 207 bytes) under the storage key, made and sealed first when
// none can be read, and writes the file. `userName` is the 32-byte field (up to its first zero).
bool saveRefreshToken(const UNICODE_STRING& path, ErrorInfo* error,
                      const std::string& refreshToken, const char* userName);
