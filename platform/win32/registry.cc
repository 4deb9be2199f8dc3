#include "platform/win32/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/internal.h"
#include "platform/win32/ntfile.h"

namespace {

// Below the user's configuration folder.
constexpr const char* kStoreFolder = "/orvix-platform/registry/HKEY_CURRENT_USER";

constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
// Encoded names longer than this are replaced by a digest, so no name exceeds NAME_MAX.
constexpr std::size_t kMaxPlainName = 200;

// A value file: magic, type (32 bits, little-endian), then the data.
constexpr char kValueMagic[4] = {'O', 'X', 'R', 'V'};
constexpr std::size_t kValueHeaderSize = 8;

// Names of the store's own entries begin with '.', which no encoded key or value name does.
constexpr const char* kTemporaryPrefix = ".tmp-";
constexpr const char* kDeletedPrefix = ".deleted-";

constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int error = errno;  // callers look at the errno of the call that made `fd`
      close(fd_);
      errno = error;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct KeyObject : platform::KernelObject {
  KeyObject(Fd folder, std::string folderPath, REGSAM granted)
      : fd(std::move(folder)), path(std::move(folderPath)), access(granted) {}
  Fd fd;  // the key's folder; it follows the key until the key is deleted
  std::string path;
  REGSAM access;
};

// The key a call works on: a predefined key's folder opened for this call, or a handle's.
struct Key {
  Fd owned;
  std::shared_ptr<KeyObject> object;
  int fd = -1;
  REGSAM access = 0;
  bool predefined = false;
  std::string path;
};

// ---------------------------------------------------------------------------------------------
// Names

WCHAR Fold(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

void AppendEscape(std::string& out, unsigned unit) {
  char text[8];
  std::snprintf(text, sizeof text, "%%%04x", unit);
  out += text;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The file name of a key ("name") or value ("@name") on disk. ASCII letters are folded to lower
// case, so every spelling of a name meets the same file. Printable ASCII and valid non-ASCII
// characters stay readable (UTF-8); control characters, '/', '%', lone surrogates and a
// leading '.' or '@' of a key name become "%" and four hex digits of the UTF-16 unit. The
// encoding is one-to-one, and never yields "", "." or ".." or a name beginning with '.'. A
// result longer than kMaxPlainName is "%#" and the SHA-256 of the folded name instead.
std::string EncodeName(std::u16string_view name, bool value) {
  std::string out = value ? "@" : "";
  std::u16string folded(name);
  for (WCHAR& c : folded) c = Fold(c);
  for (std::size_t i = 0; i < folded.size(); ++i) {
    WCHAR c = folded[i];
    if (c < 0x80) {
      bool special = c < 0x20 || c == 0x7F || c == u'/' || c == u'%' ||
                     (i == 0 && !value && (c == u'.' || c == u'@'));
      if (special) {
        AppendEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < folded.size() && folded[i + 1] >= 0xDC00 &&
               folded[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) +
                          (folded[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendEscape(out, c);
    } else {
      AppendUtf8(out, c);
    }
  }
  if (out.size() <= kMaxPlainName) return out;

  std::string bytes;
  for (WCHAR c : folded) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  out = value ? "@%#" : "%#";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::u16string_view View(LPCWSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// Splits a key path into encoded folder names.
LSTATUS ParseKeyPath(LPCWSTR subKey, std::vector<std::string>* names) {
  std::u16string_view path = View(subKey);
  if (path.empty()) return ERROR_SUCCESS;
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == u'\\') path.remove_suffix(1);
  for (std::size_t start = 0;;) {
    std::size_t end = path.find(u'\\', start);
    std::u16string_view name = path.substr(start, end == path.npos ? path.npos : end - start);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names->push_back(EncodeName(name, false));
    if (end == path.npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

LSTATUS EncodeValueName(LPCWSTR valueName, std::string* file) {
  std::u16string_view name = View(valueName);
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  *file = EncodeName(name, true);
  return ERROR_SUCCESS;
}

// A name for an entry of the store's own that no other process picks at the same time.
std::string UniqueName(const char* prefix) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  char text[80];
  std::snprintf(text, sizeof text, "%s%d-%llu-%016llx", prefix, static_cast<int>(getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Folders

LSTATUS FromErrno(int error) {
  switch (error) {
    case ENOTDIR:
    case ELOOP:
      return ERROR_BADDB;  // something else stands where a key's folder belongs
    default:
      return static_cast<LSTATUS>(platform::Win32FromErrno(error));
  }
}

// A deleted key's folder is marked (sticky bit) before anything in it is removed, and is gone
// in the end. A call through a handle checks the mark after its work, so it sees the key whole
// or deleted, never half emptied.
constexpr mode_t kDeletedMark = S_ISVTX;

bool IsDeleted(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && (status.st_nlink == 0 || (status.st_mode & kDeletedMark));
}

// ERROR_KEY_DELETED when the key `fd` has been deleted, else ERROR_FILE_NOT_FOUND.
LSTATUS Missing(int fd) { return IsDeleted(fd) ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND; }

int OpenFolder(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// The store's root folder, made (mode 0700, with the folders above) when missing.
LSTATUS OpenStoreRoot(Fd* fd, std::string* path) {
  std::string config = platform::AbsoluteFromEnvironment("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = platform::HomeFolder();
    if (home.empty()) return ERROR_PATH_NOT_FOUND;
    config = home + "/.config";
  }
  *path = config + kStoreFolder;
  fd->reset(OpenFolder(AT_FDCWD, path->c_str()));
  if (fd->get() >= 0) return ERROR_SUCCESS;
  for (std::size_t end = 1; end != std::string::npos;) {
    end = path->find('/', end + 1);
    std::string part = path->substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  fd->reset(OpenFolder(AT_FDCWD, path->c_str()));
  if (fd->get() < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(errno);
  return ERROR_SUCCESS;
}

LSTATUS ResolveKey(HKEY handle, Key* key) {
  if (handle == HKEY_CURRENT_USER) {
    key->predefined = true;
    key->access = KEY_ALL_ACCESS;
    if (LSTATUS error = OpenStoreRoot(&key->owned, &key->path)) return error;
    key->fd = key->owned.get();
    return ERROR_SUCCESS;
  }
  key->object = platform::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(handle));
  if (key->object == nullptr) return ERROR_INVALID_HANDLE;
  key->fd = key->object->fd.get();
  key->access = key->object->access;
  key->path = key->object->path;
  return ERROR_SUCCESS;
}

REGSAM GrantedAccess(REGSAM desired) {
  REGSAM granted = desired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY | kMaximumAllowed | GENERIC_READ |
                               GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & (kMaximumAllowed | GENERIC_ALL)) granted |= KEY_ALL_ACCESS;
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  return granted;
}

// Walks from `start` through the folders `names`, making the missing ones when `create`.
// `created` tells whether the last one was made by this call.
LSTATUS WalkOnce(const Key& start, const std::vector<std::string>& names, std::size_t count,
                 bool create, Fd* result, std::string* path, bool* created) {
  Fd current(OpenFolder(start.fd, "."));
  if (current.get() < 0) return FromErrno(errno);
  if (IsDeleted(current.get())) return ERROR_KEY_DELETED;
  *path = start.path;
  *created = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    Fd next;
    // A key made here can be deleted again before it is opened: then it is made again.
    for (int attempt = 0; attempt < 100; ++attempt) {
      next.reset(OpenFolder(current.get(), name));
      if (next.get() >= 0 || errno != ENOENT || !create) break;
      if (mkdirat(current.get(), name, 0700) == 0) {
        *created = i + 1 == count;
      } else if (errno == ENOENT) {
        return ERROR_KEY_DELETED;  // the folder it was to go into is gone
      } else if (errno != EEXIST) {
        return FromErrno(errno);
      }
    }
    if (next.get() < 0) return errno == ENOENT ? Missing(current.get()) : FromErrno(errno);
    if (IsDeleted(current.get())) return ERROR_KEY_DELETED;
    current = std::move(next);
    *path += '/';
    *path += names[i];
  }
  *result = std::move(current);
  return ERROR_SUCCESS;
}

// A key on the way that another call deletes meanwhile is out of the tree already: the walk is
// started again and meets its successor or nothing. Each repetition means another deletion
// succeeded, so the bound is only a guard; a process deleting the same key in a tight loop
// costs a creator a few hundred walks at most in practice.
LSTATUS Walk(const Key& start, const std::vector<std::string>& names, std::size_t count,
             bool create, Fd* result, std::string* path, bool* created) {
  LSTATUS error = ERROR_KEY_DELETED;
  for (int attempt = 0; attempt < 10000 && error == ERROR_KEY_DELETED; ++attempt) {
    error = WalkOnce(start, names, count, create, result, path, created);
    if (error == ERROR_KEY_DELETED && IsDeleted(start.fd)) break;
  }
  return error;
}

LSTATUS OpenOrCreate(HKEY handle, LPCWSTR subKey, REGSAM desired, bool create, PHKEY result,
                     LPDWORD disposition) {
  Key key;
  if (LSTATUS error = ResolveKey(handle, &key)) return error;
  std::vector<std::string> names;
  if (LSTATUS error = ParseKeyPath(subKey, &names)) return error;
  // Keys are made below a handle only when it was opened for that.
  bool mayCreate = create && (key.predefined || (key.access & KEY_CREATE_SUB_KEY));
  Fd folder;
  std::string path;
  bool created = false;
  LSTATUS error = Walk(key, names, names.size(), mayCreate, &folder, &path, &created);
  if (error == ERROR_FILE_NOT_FOUND && create && !mayCreate) return ERROR_ACCESS_DENIED;
  if (error) return error;
  auto object =
      std::make_shared<KeyObject>(std::move(folder), std::move(path), GrantedAccess(desired));
  *result = reinterpret_cast<HKEY>(platform::InsertHandle(std::move(object)));
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Deletion

void RemoveFolder(int parent, const char* name);

void RemoveContents(int folder) {
  int listing = OpenFolder(folder, ".");
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (entry->d_type == DT_DIR || (unlinkat(folder, name, 0) != 0 && errno == EISDIR)) {
      RemoveFolder(folder, name);
    }
  }
  closedir(dir);
}

// Marks the folder `name` deleted and removes it with everything in it, each folder marked
// before its entries go. Writers that still hold a key inside it may add entries meanwhile; the
// emptying is repeated until the folder goes.
void RemoveFolder(int parent, const char* name) {
  for (int round = 0; round < 1000; ++round) {
    Fd folder(OpenFolder(parent, name));
    if (folder.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP) unlinkat(parent, name, 0);
      return;
    }
    fchmod(folder.get(), 0700 | kDeletedMark);
    RemoveContents(folder.get());
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
  }
}

// Removes what deletions cut short left aside in the key `folder`.
void RemoveLeftovers(int folder) {
  int listing = OpenFolder(folder, ".");
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(kDeletedPrefix))
      leftovers.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) RemoveFolder(folder, name.c_str());
}

// Takes the folder `name` out of the tree in one step (a rename to a name of the store's own in
// the same folder) and then removes it, so no reader ever meets a half-deleted key.
// A deletion that was cut short (the process ended) leaves its folder aside, out of sight; the
// next deletion in the same key (`sweep`) removes it.
LSTATUS DeleteFolder(int parent, const std::string& name, bool sweep) {
  for (;;) {
    std::string aside = UniqueName(kDeletedPrefix);
    if (renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
      RemoveFolder(parent, aside.c_str());
      if (sweep) RemoveLeftovers(parent);
      return ERROR_SUCCESS;
    }
    if (errno == ENOENT) return Missing(parent);
    if (errno != EEXIST) return FromErrno(errno);
  }
}

// Deletes every value and subkey of the key `folder`. Temporary files of writers at work stay.
LSTATUS DeleteContents(int folder) {
  int listing = OpenFolder(folder, ".");
  if (listing < 0) return FromErrno(errno);
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    int error = errno;
    close(listing);
    return FromErrno(error);
  }
  std::vector<std::string> keys;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name.starts_with(kTemporaryPrefix)) continue;
    if (name.front() == '@') {
      unlinkat(folder, entry->d_name, 0);
    } else {
      keys.emplace_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : keys) {
    if (name.starts_with(kDeletedPrefix)) {
      RemoveFolder(folder, name.c_str());
    } else {
      DeleteFolder(folder, name, false);
    }
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Values

LSTATUS WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

LSTATUS ReadAll(int fd, void* data, std::size_t size, off_t offset) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) return ERROR_BADDB;  // shorter than it said; files are never changed in place
    at += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// The value is written whole into a new file in the key's folder, which then replaces the old
// value in one rename: readers see the old value or the new one, never a part.
LSTATUS WriteValue(int folder, const std::string& file, DWORD type, const BYTE* data, DWORD size) {
  std::string temporary;
  Fd fd;
  for (;;) {
    temporary = UniqueName(kTemporaryPrefix);
    fd.reset(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600));
    if (fd.get() >= 0) break;
    if (errno == ENOENT) return Missing(folder);
    if (errno != EEXIST) return FromErrno(errno);
  }
  char header[kValueHeaderSize];
  std::memcpy(header, kValueMagic, sizeof kValueMagic);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>(type >> (8 * i));
  LSTATUS error = WriteAll(fd.get(), header, sizeof header);
  if (!error && size > 0) error = WriteAll(fd.get(), data, size);
  if (!error && fsync(fd.get()) != 0) error = FromErrno(errno);
  fd.reset();
  if (!error && renameat(folder, temporary.c_str(), folder, file.c_str()) != 0) {
    // The temporary file is gone when the key was deleted meanwhile.
    error = errno == ENOENT ? ERROR_KEY_DELETED : FromErrno(errno);
  }
  if (error) unlinkat(folder, temporary.c_str(), 0);
  // Written into a key that is being deleted: it goes with the key.
  if (!error && IsDeleted(folder)) error = ERROR_KEY_DELETED;
  return error;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR /*keyClass*/,
                        DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition) {
  if (result == nullptr || reserved != 0 || options != REG_OPTION_NON_VOLATILE ||
      security != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  return OpenOrCreate(key, subKey, desired, true, result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr || (options & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
  return OpenOrCreate(key, subKey, desired, false, result, nullptr);
}

LSTATUS RegSetValueExW(HKEY handle, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) {
  Key key;
  if (LSTATUS error = ResolveKey(handle, &key)) return error;
  if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (reserved != 0 || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  std::string file;
  if (LSTATUS error = EncodeValueName(valueName, &file)) return error;
  return WriteValue(key.fd, file, type, data, size);
}

LSTATUS RegQueryValueExW(HKEY handle, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD size) {
  Key key;
  if (LSTATUS error = ResolveKey(handle, &key)) return error;
  if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  std::string file;
  if (LSTATUS error = EncodeValueName(valueName, &file)) return error;

  Fd fd(openat(key.fd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Missing(key.fd) : FromErrno(errno);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return FromErrno(errno);
  if (!S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(kValueHeaderSize) ||
      static_cast<std::uint64_t>(status.st_size) - kValueHeaderSize > 0xFFFFFFFFu) {
    return ERROR_BADDB;
  }
  char header[kValueHeaderSize];
  if (LSTATUS error = ReadAll(fd.get(), header, sizeof header, 0)) return error;
  if (std::memcmp(header, kValueMagic, sizeof kValueMagic) != 0) return ERROR_BADDB;
  DWORD storedType = 0;
  for (int i = 0; i < 4; ++i)
    storedType |= static_cast<DWORD>(static_cast<unsigned char>(header[4 + i])) << (8 * i);
  DWORD storedSize = static_cast<DWORD>(status.st_size - kValueHeaderSize);

  bool fits = data == nullptr || *size >= storedSize;
  if (data != nullptr && fits) {
    if (LSTATUS error = ReadAll(fd.get(), data, storedSize, kValueHeaderSize)) return error;
  }
  if (IsDeleted(key.fd)) return ERROR_KEY_DELETED;
  if (type != nullptr) *type = storedType;
  if (size != nullptr) *size = storedSize;
  return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

LSTATUS RegDeleteTreeW(HKEY handle, LPCWSTR subKey) {
  Key key;
  if (LSTATUS error = ResolveKey(handle, &key)) return error;
  std::vector<std::string> names;
  if (LSTATUS error = ParseKeyPath(subKey, &names)) return error;
  if (names.empty()) {
    constexpr REGSAM kNeeded = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    if (!key.predefined && (key.access & kNeeded) != kNeeded) return ERROR_ACCESS_DENIED;
    return DeleteContents(key.fd);
  }
  Fd parent;
  std::string path;
  bool created = false;
  if (LSTATUS error = Walk(key, names, names.size() - 1, false, &parent, &path, &created))
    return error;
  return DeleteFolder(parent.get(), names.back(), true);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  HANDLE handle = reinterpret_cast<HANDLE>(key);
  if (platform::LookupHandleAs<KeyObject>(handle) == nullptr) return ERROR_INVALID_HANDLE;
  platform::RemoveHandle(handle);
  return ERROR_SUCCESS;
}
