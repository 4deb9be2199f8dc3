/*
 * Answers Windows-style questions about folders and the running executable from POSIX sources:
 * environment variables, the user database, user-dirs.dirs and /proc/self/exe. The helpers work on
 * POSIX paths, where an empty string means the place is not known and turns into an error code at
 * the entry points. A folder passes through Canonical and then PosixToDosPath, while the
 * executable's path, already resolved by the kernel, is only converted. The entry points do their
 * string work inside a catch-all, so a failed allocation comes back as a result code.
 */
#include "platform/win32/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/internal.h"
#include "platform/win32/library.h"
#include "platform/win32/text.h"

namespace platform {

// An environment variable's value when it is an absolute path, else empty.
std::string AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the same test as a relative one, since its first character is the
  // terminator. Unset, empty and relative are therefore all alike to the callers.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// $HOME, or the user database's home folder when $HOME is unset or not absolute. Empty when
// neither is known.
std::string HomeFolder() {
  std::string home = AbsoluteFromEnvironment("HOME");
  if (!home.empty()) return home;
  // The hint is -1 when the system sets no limit, and the buffer then starts at 16384 bytes. On
  // ERANGE it doubles and the lookup repeats, up to 1 MiB, which is six doublings from that start;
  // a record larger still counts as no home folder.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry;
    passwd* result = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/')
      return {};
    return result->pw_dir;
  }
}

}  // namespace platform

using platform::AbsoluteFromEnvironment;
using platform::HomeFolder;

namespace {

void StripTrailingSlashes(std::string* path) {
  while (path->size() > 1 && path->back() == '/') path->pop_back();
}

// Resolves symbolic links in the longest part of `path` that exists, so that folders compare
// equal to the executable's own (resolved) path. The rest is appended as it is.
std::string Canonical(std::string path) {
  // Works back one component at a time until realpath succeeds. With /a/link pointing to /a/real
  // and nothing below it, /a/link/x/y and /a/link/x fail and /a/link resolves; the tail has grown
  // from y to x/y, and the result is /a/real/x/y.
  StripTrailingSlashes(&path);
  std::string head = path;
  std::string tail;
  for (;;) {
    if (char* resolved = realpath(head.c_str(), nullptr)) {
      std::string out = resolved;
      std::free(resolved);
      if (!tail.empty()) {
        if (out != "/") out += '/';
        out += tail;
      }
      return out;
    }
    std::size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return path;
    tail = tail.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + tail;
    // Cutting /x at its slash would leave an empty head, which realpath rejects, so the root is
    // tried instead.
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

// The value of `key` in user-dirs.dirs ("$HOME/..." or an absolute path), else empty.
std::string UserDirectory(const std::string& home, const char* key) {
  std::string config = AbsoluteFromEnvironment("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  std::string content;
  platform::ReadWholeFile(config + "/user-dirs.dirs", &content);
  std::istringstream file(content);
  std::string found;
  std::string prefix = std::string(key) + "=";
  for (std::string line; std::getline(file, line);) {
    std::size_t start = line.find_first_not_of(" \t");
    // The key must come first after the leading blanks, so comment lines drop out, and the = in
    // the prefix keeps a longer key with the same beginning from matching.
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::string raw = line.substr(start + prefix.size());
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t'))
      raw.pop_back();
    // The value is quoted; a backslash takes the next character literally.
    std::string value;
    std::size_t i = 0;
    bool quoted = !raw.empty() && raw[0] == '"';
    if (quoted) i = 1;
    for (; i < raw.size(); ++i) {
      if (quoted && raw[i] == '"') break;
      // Stepping onto the next character first lets \" put a quote into the value instead of
      // ending it. A backslash at the very end has nothing to take and stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    // $HOME counts only as a whole component: $HOMEX/a is refused. With home /home/u, $HOME/Docs
    // keeps /Docs from position 5 and becomes /home/u/Docs.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      found = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }  // anything else is not a valid entry; the last valid one wins
  }
  return found;
}

// $XDG_DATA_HOME, else ~/.local/share; empty when there is no home folder to build it from.
std::string DataHome() {
  std::string data = AbsoluteFromEnvironment("XDG_DATA_HOME");
  if (!data.empty()) return data;
  std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string DocumentsFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  std::string documents = UserDirectory(home, "XDG_DOCUMENTS_DIR");
  return documents.empty() ? home + "/Documents" : documents;
}

std::string DesktopFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  std::string desktop = UserDirectory(home, "XDG_DESKTOP_DIR");
  return desktop.empty() ? home + "/Desktop" : desktop;
}

// "Z:\..." of a POSIX folder, symbolic links resolved, without trailing separator.
std::u16string DosFolder(const std::string& posix) { return platform::PosixToDosPath(Canonical(posix)); }

bool CreateFolderTree(const std::string& path) {
  // The search starts after the leading slash, so /a/b makes /a and then /a/b; the last round
  // takes the whole path because no slash is left.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file of that name too, so this check is what tells that the
  // path ends in a folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadExecutableLink() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts the text silently and adds no terminator. A result that fills the buffer may
    // be cut, so it is read again with twice the room.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
        path.resize(path.size() - kDeleted.size());
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The executable's path as the process started with it: like Windows' loader, a later rename of
// the running file (the self-update's ".old") does not change it.
const std::string* const g_startupExecutable = new std::string(ReadExecutableLink());

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD /*flags*/, HANDLE /*token*/, PWSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  try {
    std::string folder;
    if (id == FOLDERID_LocalAppData) {
      folder = DataHome();
    } else if (id == FOLDERID_Documents) {
      folder = DocumentsFolder();
    } else {
      return E_INVALIDARG;
    }
    if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::u16string dos = DosFolder(folder);
    auto* text = static_cast<WCHAR*>(std::malloc((dos.size() + 1) * sizeof(WCHAR)));
    if (text == nullptr) return E_OUTOFMEMORY;
    std::memcpy(text, dos.c_str(), (dos.size() + 1) * sizeof(WCHAR));
    *path = text;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

BOOL SHGetSpecialFolderPathW(void* /*owner*/, LPWSTR path, int csidl, BOOL create) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string folder;
    // Only the desktop has to be there already; the programs path is returned whether it exists or
    // not. With `create` set the flag has no effect, as the folder is made first.
    bool mustExist = false;
    if (csidl == CSIDL_PROGRAMS) {
      folder = DataHome();
      if (!folder.empty()) folder += "/applications";
    } else if (csidl == CSIDL_DESKTOP) {
      folder = DesktopFolder();
      mustExist = true;
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (folder.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    folder = Canonical(folder);
    if (create) {
      if (!CreateFolderTree(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
      }
    } else if (mustExist) {
      struct stat st;
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
    }
    std::u16string dos = platform::PosixToDosPath(folder);
    // The function gets no buffer length, so MAX_PATH stands for it: at most 259 units of text
    // plus the terminator.
    if (dos.size() + 1 > MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return FALSE;
    }
    std::memcpy(path, dos.c_str(), (dos.size() + 1) * sizeof(WCHAR));
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  try {
    std::string folder = AbsoluteFromEnvironment("TMPDIR");
    if (folder.empty()) folder = "/tmp";
    std::u16string dos = DosFolder(folder);
    // The root arrives with its separator, as Z:\, and must not get a second. For /tmp the text
    // becomes Z:\tmp\, so 8 units are needed and a successful call returns 7.
    if (dos.back() != u'\\') dos.push_back(u'\\');
    DWORD needed = static_cast<DWORD>(dos.size() + 1);
    if (buffer == nullptr || bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return needed;
    }
    std::memcpy(buffer, dos.c_str(), needed * sizeof(WCHAR));
    return needed - 1;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (module != nullptr && module != GetModuleHandleW(nullptr)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  try {
    // The pointer is still null if another static initializer calls in before this one has run;
    // the link is then read directly.
    std::string path = g_startupExecutable != nullptr ? *g_startupExecutable : std::string();
    if (path.empty()) path = ReadExecutableLink();
    if (path.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    std::u16string dos = platform::PosixToDosPath(path);
    if (fileName != nullptr && dos.size() < size) {
      std::memcpy(fileName, dos.c_str(), (dos.size() + 1) * sizeof(WCHAR));
      return static_cast<DWORD>(dos.size());
    }
    // With `size` 8 this keeps 7 units and puts the terminator in the last one. A `size` of 0 must
    // not get here, since size - 1 would wrap around.
    if (fileName != nullptr && size > 0) {
      std::memcpy(fileName, dos.data(), (size - 1) * sizeof(WCHAR));
      fileName[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
