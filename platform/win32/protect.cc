/*
 * Encrypts data into self-describing blobs with AES-256-GCM under a key file kept in the user's
 * configuration folder, decrypts them again, and separately reports the host name. Protecting
 * loads or creates the key, writes header and description, draws a nonce and seals; unprotecting
 * checks the header, loads the existing key, compares key ids and opens. Header, description, user
 * id, machine id and entropy are authenticated but not encrypted, so a change in any of them makes
 * decryption fail. Both directions feed them through the same function, which keeps their order
 * identical. Results are LocalAlloc blocks handed to the caller.
 */
#include "platform/win32/protect.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal.h"
#include "platform/win32/text.h"

using platform::AbsoluteFromEnvironment;
using platform::HomeFolder;

namespace {

// Blob layout, integers little-endian:
//   magic "OXDP" | version (u32) | key id (8) | nonce (12) | description bytes n (u32)
//   | description (n bytes, UTF-16LE) | ciphertext | tag (16)
constexpr unsigned char kMagic[4] = {'O', 'X', 'D', 'P'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The magic and the version take 4 bytes each, so the key id starts at 8, the nonce at 16, the
// description size at 28 and the description at 32. With the 16-byte tag the shortest possible
// blob has 48 bytes. Moving any field makes stored blobs unreadable.
constexpr std::size_t kKeyIdOffset = 8;
constexpr std::size_t kNonceOffset = kKeyIdOffset + kKeyIdSize;
constexpr std::size_t kDescriptionSizeOffset = kNonceOffset + kNonceSize;
constexpr std::size_t kHeaderSize = kDescriptionSizeOffset + 4;

// Both names begin with a slash because they are appended directly to a folder path.
constexpr const char* kKeyFolder = "/orvix-platform";
constexpr const char* kKeyName = "/protect.key";

// The key, wiped when it goes out of scope.
struct Key {
  // Left uninitialised: the contents count only after ReadKey or RAND_bytes has succeeded.
  unsigned char bytes[kKeySize];
  // OPENSSL_cleanse is used because a plain memset just before the object dies may be optimised
  // away.
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

void PutU32(unsigned char* at, std::uint32_t value) {
  // Shifting fixes the byte order whatever the host's is: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetU32(const unsigned char* at) {
  std::uint32_t value = 0;
  // The cast comes before the shift, since a byte of 0x80 or more shifted by 24 as an int would
  // run into the sign bit.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

// The folder holding the key file; empty when there is no home folder to build it from.
std::string KeyFolder() {
  // XDG_CONFIG_HOME comes first, then .config in the home folder: "/home/u" gives
  // "/home/u/.config/orvix-platform".
  std::string config = AbsoluteFromEnvironment("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = HomeFolder();
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + kKeyFolder;
}

// Creates `path` and the folders above it that are missing, with mode 0700.
DWORD MakeFolders(const std::string& path) {
  // Each round creates the path up to the next slash, and the round in which find gives npos
  // creates the whole path. "/a/b" leads to mkdir of "/a" and then "/a/b". EEXIST is no error, as
  // upper folders normally exist and another process may be creating the same ones.
  for (std::size_t end = 1; end != std::string::npos;) {
    end = path.find('/', end + 1);
    std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return platform::Win32FromErrno(errno);
  }
  // EEXIST is also reported when the name belongs to a file, so the last component is checked to
  // be a folder.
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return platform::Win32FromErrno(errno);
  return S_ISDIR(status.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// Reads the key file. ERROR_FILE_NOT_FOUND when it (or its folder) does not exist; a file that
// is not a regular file of the key's size is ERROR_FILE_INVALID, one that another user owns or
// that grants group or others any access ERROR_ACCESS_DENIED.
DWORD ReadKey(const std::string& path, Key* key) {
  // No symbolic links, and no waiting on a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW makes open fail with ELOOP when the key's name is a symbolic link; that counts as
  // an invalid file, not as a missing one.
  if (fd < 0) return errno == ELOOP ? ERROR_FILE_INVALID : platform::Win32FromErrno(errno);
  FdCloser closer{fd};
  struct stat status;
  // The checks use the open descriptor and not the path, so they apply to the very file that is
  // read, even if the name is replaced meanwhile.
  if (fstat(fd, &status) != 0) return platform::Win32FromErrno(errno);
  if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(kKeySize))
    return ERROR_FILE_INVALID;
  // The mask 077 selects the permissions of group and others: 0600 passes, while 0640 leaves 040
  // and is refused.
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it continues at `got` until the whole key is
  // there.
  while (got < kKeySize) {
    ssize_t n = read(fd, key->bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Win32FromErrno(errno);
    if (n == 0) return ERROR_FILE_INVALID;  // cut short since the size was checked
    got += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // A write may take only part of the data; the pointer and the size move on by what was
    // accepted.
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Win32FromErrno(errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Makes a new key file unless one appears meanwhile: the key is written completely into a
// temporary file of mode 0600 first and then given the key's name without replacing anything,
// so every process ends up reading the same, whole key.
DWORD CreateKey(const std::string& folder, const std::string& path) {
  if (DWORD error = MakeFolders(folder)) return error;
  // The temporary file lies beside the key because neither link nor rename works across file
  // systems. mkostemp overwrites the X's in this string with the name it chose, which the later
  // calls rely on.
  std::string temporary = path + ".new-XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return platform::Win32FromErrno(errno);
  DWORD error = ERROR_SUCCESS;
  {
    // This scope closes the file and wipes the key before the file gets its final name. The fsync
    // comes first too, so that the name does not appear for contents that have not reached the
    // disk.
    FdCloser closer{fd};
    Key key;
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1) {
      error = static_cast<DWORD>(E_FAIL);
    } else if ((error = WriteAll(fd, key.bytes, sizeof key.bytes)) == ERROR_SUCCESS &&
               fsync(fd) != 0) {
      error = platform::Win32FromErrno(errno);
    }
  }
  // link fails with EEXIST when another process was first. That counts as success: this key is
  // dropped and LoadKey reads the other one.
  if (error == ERROR_SUCCESS && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    // File systems without hard links: a rename that never replaces.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
        errno != EEXIST) {
      error = platform::Win32FromErrno(errno);
    }
  }
  // After a successful link this removes the second name of the same file. After a rename the name
  // is already gone and the failure is ignored.
  unlink(temporary.c_str());
  if (error == ERROR_SUCCESS) {
    // Syncing the folder makes the new directory entry durable. It is done as far as possible: a
    // failure does not undo a key that is already in place.
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
      fsync(folderFd);
      close(folderFd);
    }
  }
  return error;
}

// Reads the user's key, creating it first when `create` and there is none.
DWORD LoadKey(bool create, Key* key) {
  std::string folder = KeyFolder();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  std::string path = folder + kKeyName;
  // The file can vanish between its creation and the read; a few rounds settle that.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD error = ReadKey(path, key);
    // Only a missing file leads to a new key. A damaged or wrongly protected one is reported and
    // left in place, because replacing it would make existing blobs impossible to open.
    if (error != ERROR_FILE_NOT_FOUND || !create) return error;
    // On success the next round reads the file back instead of using the generated bytes, so a
    // process that lost the race gets the winner's key.
    if ((error = CreateKey(folder, path))) return error;
  }
  return ERROR_FILE_NOT_FOUND;
}

// Names the key in a blob without revealing it: the start of its SHA-256.
void KeyId(const Key& key, unsigned char id[kKeyIdSize]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.bytes, sizeof key.bytes, digest);
  // The first 8 of the digest's 32 bytes suffice to tell keys apart.
  std::memcpy(id, digest, kKeyIdSize);
  OPENSSL_cleanse(digest, sizeof digest);
}

// /etc/machine-id, else D-Bus's copy of it, else empty.
std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id;
    // A file that cannot be read, or holds only blanks and line ends, passes the turn to the next
    // path. Trimming matters because the id is authenticated: a trailing newline would otherwise
    // count as a different machine.
    if (!platform::ReadRegularFile(path, 4096, &id)) continue;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\t' ||
                           id.back() == '\r'))
      id.pop_back();
    if (!id.empty()) return id;
  }
  return {};
}

// One update of the cipher in pieces the int-sized interface takes. With `out` null the bytes
// are associated data.
bool Update(EVP_CIPHER_CTX* context, bool encrypt, unsigned char* out, const unsigned char* in,
            std::size_t size) {
  // OpenSSL takes lengths as int, while a DATA_BLOB can describe almost 4 GiB. Pieces of 1 GiB fit
  // an int, so 2.5 GiB goes through in three calls. A size of 0 makes no call and succeeds.
  constexpr std::size_t kPiece = 1u << 30;
  while (size > 0) {
    int piece = static_cast<int>(std::min(size, kPiece));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in, piece)
                     : EVP_DecryptUpdate(context, out, &written, in, piece);
    if (ok != 1) return false;
    if (out != nullptr) out += written;
    in += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

bool UpdateWithLength(EVP_CIPHER_CTX* context, bool encrypt, const unsigned char* data,
                      std::size_t size) {
  // The length in front keeps neighbouring fields apart: without it, machine id "ab" with entropy
  // "c" would authenticate the same bytes as "a" with "bc".
  unsigned char length[4];
  PutU32(length, static_cast<std::uint32_t>(size));
  return Update(context, encrypt, nullptr, length, sizeof length) &&
         Update(context, encrypt, nullptr, data, size);
}

// Sets up AES-256-GCM with the blob's nonce and feeds the associated data: the blob's header and
// description, the user id, the machine id and the entropy.
bool Begin(EVP_CIPHER_CTX* context, bool encrypt, const Key& key, const unsigned char* blob,
           std::size_t authenticatedSize, const DATA_BLOB* entropy) {
  // The first call selects the cipher, then the nonce length is set, and only then are key and
  // nonce supplied, because the length has to be known when the nonce is read.
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      init(context, nullptr, nullptr, key.bytes, blob + kNonceOffset) != 1) {
    return false;
  }
  unsigned char user[4];
  // The user id always takes 4 bytes and so needs no length in front.
  PutU32(user, static_cast<std::uint32_t>(geteuid()));
  std::string machine = MachineId();
  // Missing entropy and entropy of size 0 give the same associated data, so a blob made with one
  // opens with the other.
  const unsigned char* extra = entropy != nullptr ? entropy->pbData : nullptr;
  std::size_t extraSize = entropy != nullptr ? entropy->cbData : 0;
  return Update(context, encrypt, nullptr, blob, authenticatedSize) &&
         Update(context, encrypt, nullptr, user, sizeof user) &&
         UpdateWithLength(context, encrypt,
                          reinterpret_cast<const unsigned char*>(machine.data()), machine.size()) &&
         UpdateWithLength(context, encrypt, extra, extraSize);
}

bool Seal(const Key& key, unsigned char* blob, std::size_t authenticatedSize,
          const DATA_BLOB& data, const DATA_BLOB* entropy) {
  // `blob` must already hold its complete header, nonce and description, with room behind them for
  // the ciphertext and the tag. GCM adds no padding: the ciphertext is as long as the data, the
  // final step writes 0 bytes and the tag follows directly.
  CipherContext context(EVP_CIPHER_CTX_new());
  unsigned char* out = blob + authenticatedSize;
  int written = 0;
  return context && Begin(context.get(), true, key, blob, authenticatedSize, entropy) &&
         Update(context.get(), true, out, data.pbData, data.cbData) &&
         EVP_EncryptFinal_ex(context.get(), out + data.cbData, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             out + data.cbData) == 1;
}

bool Open(const Key& key, const unsigned char* blob, std::size_t authenticatedSize,
          std::size_t cipherSize, const DATA_BLOB* entropy, unsigned char* plain) {
  CipherContext context(EVP_CIPHER_CTX_new());
  const unsigned char* in = blob + authenticatedSize;
  unsigned char tag[kTagSize];
  // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the blob is
  // read-only here.
  std::memcpy(tag, in + cipherSize, kTagSize);
  int written = 0;
  // The plaintext is written before EVP_DecryptFinal_ex verifies the tag. When this returns false,
  // `plain` may hold unauthenticated bytes, which the caller has to discard.
  return context && Begin(context.get(), false, key, blob, authenticatedSize, entropy) &&
         Update(context.get(), false, plain, in, cipherSize) &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                             tag) == 1 &&
         EVP_DecryptFinal_ex(context.get(), plain + cipherSize, &written) == 1 && written == 0;
}

bool BadBlob(const DATA_BLOB* blob) {
  // A null blob, as for omitted entropy, and a null pointer with size 0 are both acceptable; only
  // a size without data is bad.
  return blob != nullptr && blob->cbData != 0 && blob->pbData == nullptr;
}

BOOL Fail(DWORD error, DATA_BLOB* dataOut) {
  // Clearing the output keeps a caller from using or freeing a stale pointer after a failure.
  if (dataOut != nullptr) *dataOut = DATA_BLOB{0, nullptr};
  SetLastError(error);
  return FALSE;
}

// Frees a buffer that held plaintext or key material.
void WipeAndFree(void* memory, std::size_t size) {
  if (memory == nullptr) return;
  OPENSSL_cleanse(memory, size);
  LocalFree(memory);
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy,
                      PVOID reserved, PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut) {
  // The reserved and prompt parameters have to be null, and CRYPTPROTECT_UI_FORBIDDEN is the only
  // flag accepted.
  if (dataIn == nullptr || dataOut == nullptr || reserved != nullptr || promptStruct != nullptr ||
      (flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0 || BadBlob(dataIn) || BadBlob(optionalEntropy)) {
    return Fail(ERROR_INVALID_PARAMETER, dataOut);
  }
  std::u16string_view text = description != nullptr ? description : u"";
  // Two bytes per UTF-16 unit, without a terminator; a null description is stored like an empty
  // one.
  const std::size_t descriptionSize = text.size() * 2;
  const std::size_t authenticatedSize = kHeaderSize + descriptionSize;
  // For the description "ab" and 5 bytes of data this is 32 + 4 + 5 + 16 = 57. The total has to
  // fit the 32-bit cbData of the result.
  const std::size_t total = authenticatedSize + dataIn->cbData + kTagSize;
  if (total > UINT32_MAX) return Fail(ERROR_INVALID_PARAMETER, dataOut);

  Key key;
  if (DWORD error = LoadKey(true, &key)) return Fail(error, dataOut);
  // On success this block becomes dataOut->pbData and belongs to the caller; on a later failure it
  // is wiped and freed here.
  auto* blob = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, total));
  if (blob == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, dataOut);

  std::memcpy(blob, kMagic, sizeof kMagic);
  PutU32(blob + 4, kVersion);
  KeyId(key, blob + kKeyIdOffset);
  PutU32(blob + kDescriptionSizeOffset, static_cast<std::uint32_t>(descriptionSize));
  for (std::size_t i = 0; i < text.size(); ++i) {
    blob[kHeaderSize + 2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    blob[kHeaderSize + 2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  // Each blob needs a fresh nonce, since GCM loses its protection when one is used twice with the
  // same key. It is filled in before Seal, which both uses and authenticates it.
  if (RAND_bytes(blob + kNonceOffset, static_cast<int>(kNonceSize)) != 1 ||
      !Seal(key, blob, authenticatedSize, *dataIn, optionalEntropy)) {
    WipeAndFree(blob, total);
    return Fail(static_cast<DWORD>(E_FAIL), dataOut);
  }
  *dataOut = DATA_BLOB{static_cast<DWORD>(total), blob};
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy,
                        PVOID reserved, PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut) {
  // Cleared before any check, so that every failure leaves the caller with null.
  if (description != nullptr) *description = nullptr;
  if (dataIn == nullptr || dataOut == nullptr || reserved != nullptr || promptStruct != nullptr ||
      (flags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0 || BadBlob(dataIn) || BadBlob(optionalEntropy)) {
    return Fail(ERROR_INVALID_PARAMETER, dataOut);
  }
  const unsigned char* blob = dataIn->pbData;
  const std::size_t size = dataIn->cbData;
  // The size test stands first: it keeps the later reads inside the blob and stops an empty blob
  // with a null pointer before memcmp.
  if (size < kHeaderSize + kTagSize || std::memcmp(blob, kMagic, sizeof kMagic) != 0 ||
      GetU32(blob + 4) != kVersion) {
    return Fail(NTE_BAD_DATA, dataOut);
  }
  const std::size_t descriptionSize = GetU32(blob + kDescriptionSizeOffset);
  // The subtraction cannot wrap, as at least 48 bytes are known to be there. A 57-byte blob leaves
  // at most 9 for the description; with 4 used, the ciphertext below gets 57 - 36 - 16 = 5.
  if (descriptionSize % 2 != 0 || descriptionSize > size - kHeaderSize - kTagSize)
    return Fail(NTE_BAD_DATA, dataOut);
  const std::size_t authenticatedSize = kHeaderSize + descriptionSize;
  const std::size_t cipherSize = size - authenticatedSize - kTagSize;

  Key key;
  // No key is created here, because a new one could not open an existing blob. A missing key is
  // therefore reported as bad data.
  if (DWORD error = LoadKey(false, &key))
    return Fail(error == ERROR_FILE_NOT_FOUND ? NTE_BAD_DATA : error, dataOut);
  unsigned char id[kKeyIdSize];
  KeyId(key, id);
  // A blob made with another key is turned away before anything is allocated or decrypted.
  if (std::memcmp(id, blob + kKeyIdOffset, kKeyIdSize) != 0) return Fail(NTE_BAD_DATA, dataOut);

  auto* plain = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, cipherSize));
  WCHAR* text = nullptr;
  if (description != nullptr)
    text = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, descriptionSize + sizeof(WCHAR)));
  if (plain == nullptr || (description != nullptr && text == nullptr)) {
    LocalFree(plain);
    LocalFree(text);
    return Fail(ERROR_NOT_ENOUGH_MEMORY, dataOut);
  }
  if (!Open(key, blob, authenticatedSize, cipherSize, optionalEntropy, plain)) {
    // Decryption may have filled this buffer before the tag failed to match, so it is wiped and
    // not merely freed.
    WipeAndFree(plain, cipherSize);
    LocalFree(text);
    return Fail(NTE_BAD_DATA, dataOut);
  }
  // The description is stored readable in the blob, but it is handed out only now, after Open has
  // authenticated it.
  if (text != nullptr) {
    const unsigned char* at = blob + kHeaderSize;
    for (std::size_t i = 0; i < descriptionSize / 2; ++i)
      text[i] = static_cast<WCHAR>(at[2 * i] | (at[2 * i + 1] << 8));
    // The allocation included one extra WCHAR for this terminator, which the blob does not store.
    text[descriptionSize / 2] = 0;
    *description = text;
  }
  *dataOut = DATA_BLOB{static_cast<DWORD>(cipherSize), plain};
  return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  // A null buffer of size 0 asks for the size needed, as on Windows.
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) {
    SetLastError(platform::Win32FromErrno(errno));
    return FALSE;
  }
  std::u16string wide = platform::Utf8ToUtf16(name);
  // On failure *size becomes the length including the terminator, on success the length without
  // it. For "host" a size of 4 fails and becomes 5, while a size of 5 succeeds and becomes 4. A
  // null buffer with size 0 always ends here, so the copy below never sees it.
  if (wide.size() + 1 > *size) {
    *size = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}
