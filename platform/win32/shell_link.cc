// The component model's per-thread state and CoCreateInstance, and the shell link object: its
// fields, and its file as a freedesktop desktop entry (written atomically, read back by Load).
#include "platform/win32/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/file_object.h"
#include "platform/win32/heap.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace platform {

// The last four units are compared with just A to Z folded, so "Game.LNK" becomes "Game.desktop",
// while "Game.lnk.bak" and names shorter than four units come back unchanged. The disk is not
// consulted.
std::u16string LinkStoragePath(std::u16string_view linkPath) {
  std::u16string path(linkPath);
  constexpr std::u16string_view kLink = u".lnk";
  if (path.size() < kLink.size()) return path;
  for (std::size_t i = 0; i < kLink.size(); ++i) {
    char16_t c = path[path.size() - kLink.size() + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kLink[i]) return path;
  }
  path.resize(path.size() - kLink.size());
  path += u".desktop";
  return path;
}

}  // namespace platform

namespace {

// ---------------------------------------------------------------------------------------------
// Per-thread initialisation

struct ComState {
  // Successful CoInitializeEx calls of this thread that CoUninitialize has not undone yet; while
  // it is zero, CoCreateInstance refuses to create anything.
  unsigned count = 0;
  // Has a meaning only while `count` is above zero. It keeps its old value when the count falls
  // back to zero, and the next first initialisation overwrites it, so a thread may then pick the
  // other model.
  DWORD model = COINIT_MULTITHREADED;
};
thread_local ComState t_com;

// ---------------------------------------------------------------------------------------------
// Texts and paths

HRESULT FromStatus(NTSTATUS status) {
  return HRESULT_FROM_WIN32(platform::Win32FromStatus(status));
}
HRESULT FromErrno(int error) { return HRESULT_FROM_WIN32(platform::Win32FromErrno(error)); }

// Tab, line feed and carriage return pass because EscapeValue has an escape for each of them; the
// other units below 0x20, and DEL, have none.
bool IsBadControl(char16_t c) {
  return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0x7F;
}

// Whether the text can go into a desktop entry: no unpaired surrogate (a name byte that is not
// UTF-8) and no control character a value cannot escape.
bool IsEntryText(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsBadControl(c)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end test comes first so that the unit after a final high surrogate is not read.
      // Skipping the low half below keeps the next round from taking it for an unpaired one.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A DOS path made absolute and normalised ("Z:\..."), with its POSIX form. False when it has no
// POSIX form or cannot be written into an entry.
bool NormalisePath(LPCWSTR path, std::u16string* dos, std::string* posix) {
  UNICODE_STRING nt{0, 0, nullptr};
  if (!NT_SUCCESS(RtlDosPathNameToNtPathName_U_WithStatus(path, &nt, nullptr, nullptr)))
    return false;
  // Length counts bytes, not units, hence the division. The text is copied out before the buffer
  // is freed.
  std::u16string text(nt.Buffer, nt.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&nt);
  constexpr std::u16string_view kPrefix = u"\\??\\";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  text.erase(0, kPrefix.size());
  std::string converted;
  // Both outputs are written after the last check has passed, so a failed call leaves the caller's
  // strings as they were. Either output may be null when the caller has no use for it.
  if (!IsEntryText(text) || !platform::DosPathToPosix(text, &converted)) return false;
  if (dos) *dos = text;
  if (posix) *posix = converted;
  return true;
}

std::string PosixOf(const std::u16string& dos) {
  std::string posix;
  platform::DosPathToPosix(dos, &posix);
  return posix;
}

// The POSIX path of an existing file as it is spelled on disk: the layer finds names in any
// letter case, the desktop that reads the entry does not. A path that does not exist stays as
// given.
std::string DiskPathOf(const std::u16string& dos) {
  std::u16string nt = u"\\??\\" + dos;
  // A UNICODE_STRING holds its length in bytes in 16 bits, so at most 32767 units fit. A longer
  // path would be cut by the cast below and name another file; it takes the plain conversion
  // instead.
  if (nt.size() * sizeof(WCHAR) <= 0xFFFF) {
    UNICODE_STRING name;
    name.Buffer = nt.data();
    name.Length = static_cast<USHORT>(nt.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    platform::ResolvedPath resolved;
    if (NT_SUCCESS(platform::ResolveNtPath(name, true, &resolved)) && resolved.exists) {
      return resolved.posix;
    }
  }
  return PosixOf(dos);
}

// Display text (names, comments): UTF-8, with what a value cannot hold replaced by U+FFFD.
std::string DisplayText(std::u16string_view text) {
  std::u16string clean(text);
  for (char16_t& c : clean)
    if (IsBadControl(c)) c = 0xFFFD;
  return platform::Utf16ToUtf8Lossy(clean);
}

// The escapes of string values; blanks at either end would be dropped by readers, so they are
// written as "\s".
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += (i == 0 || i + 1 == value.size()) ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// The inverse of EscapeValue, in one pass from left to right. Two backslashes and an "n" give one
// backslash and an "n", not a line feed, because both backslashes are consumed in the same step. A
// lone backslash at the very end is kept.
std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:  // not a string escape: left for the command-line quoting
        out += '\\';
        out += next;
    }
  }
  return out;
}

// One word of the command line: quoted when it holds a reserved character, "%" doubled.
std::string QuoteExecWord(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty word needs its quotes, or it would vanish between the blanks when the line is split
  // again.
  bool quote = word.empty();
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    if (kReserved.find(c) != std::string_view::npos || u < 0x20 || u == 0x7F) quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : word) {
    // These four characters are the ones SplitExec accepts after a backslash inside quotes, so the
    // two sets have to stay the same.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// The command line (after the string escapes are undone) split into words. Field codes other
// than "%%" expand to nothing here, and a word made of them alone is dropped.
std::vector<std::string> SplitExec(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool kept = false;  // the word has text or quotes of its own
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (kept) words.push_back(word);
      word.clear();
      kept = false;
      continue;
    }
    // Quotes alone make a word count, so "" is an empty argument, while a bare %F adds neither
    // text nor quotes and leaves no word behind. Quotes may also open in the middle of a word: a"b
    // c" is the single word "ab c".
    if (c == '"') {
      quoted = !quoted;
      kept = true;
    } else if (quoted && c == '\\' && i + 1 < line.size() &&
               std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
      word += line[++i];
      kept = true;
    } else if (c == '%' && i + 1 < line.size()) {
      // The index moves past the code letter whether or not it adds text, so "%F" disappears and
      // "%%" gives "%". This holds inside quotes too. A "%" that ends the line has no letter after
      // it and falls through to the branch for plain text.
      if (line[++i] == '%') {
        word += '%';
        kept = true;
      }
    } else {
      word += c;
      kept = true;
    }
  }
  if (kept) words.push_back(word);
  return words;
}

bool IsImageFile(std::u16string_view path) {
  std::size_t slash = path.find_last_of(u"\\/");
  std::size_t dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder name: "Z:\a.png\tool" has no extension.
  if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
    return false;
  std::string extension;
  if (!platform::Utf16ToUtf8(path.substr(dot + 1), &extension)) return false;
  for (const char* image : {"png", "svg", "xpm", "ico"})
    if (platform::AsciiCaseEqual(extension, image)) return true;
  return false;
}

// Expects an absolute path. For a file directly under the root the slash is at 0 and the result is
// "/", not an empty text.
std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LeafName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file behind a link name (by the storage mapping), found as an NT open would find it.
HRESULT ResolveLinkFile(LPCOLESTR linkName, platform::ResolvedPath* file) {
  std::u16string stored = platform::LinkStoragePath(linkName);
  // Starts out empty because the free below runs on the failure path as well.
  UNICODE_STRING nt{0, 0, nullptr};
  NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(stored.c_str(), &nt, nullptr, nullptr);
  platform::NtPathParts parts;
  if (NT_SUCCESS(status)) status = platform::ParseNtPath(nt, &parts);
  RtlFreeUnicodeString(&nt);
  // A name without components is a bare root, and one with a trailing separator names a folder;
  // neither can hold a link. This is settled before the path is looked up.
  if (NT_SUCCESS(status) && (parts.components.empty() || parts.trailingSeparator))
    status = STATUS_OBJECT_NAME_INVALID;
  if (NT_SUCCESS(status)) status = platform::ResolveNtPath(parts, true, file);
  return NT_SUCCESS(status) ? S_OK : FromStatus(status);
}

// An existing link may be replaced unless it is a folder, read-only, or held open without
// write and delete sharing.
HRESULT CheckReplaceable(const platform::ResolvedPath& file) {
  if (!file.exists) return S_OK;
  // The mode bits are tested, not the caller's rights, so a file without any write bit is refused
  // even to a user who could replace it.
  if (S_ISDIR(file.st.st_mode) || (file.st.st_mode & 0222) == 0)
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = open(file.posix.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return S_OK;
  NTSTATUS status = platform::ProbeSharing(
      fd, platform::kShareClassWrite | platform::kShareClassDelete,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  close(fd);
  return NT_SUCCESS(status) ? S_OK : FromStatus(status);
}

// Writes `content` to a temporary file beside `path` and renames it over `path`.
HRESULT ReplaceFile(const std::string& path, const std::string& content) {
  std::string folder = ParentFolder(path);
  // The temporary file has to be in the same folder, because rename cannot move a file between
  // file systems. The root is special-cased to avoid a path that starts with two slashes.
  std::string temporary = (folder == "/" ? "" : folder) + "/.link-XXXXXX";
  // Replaces the X's in `temporary` with the name it picked; the rename and the unlink below rely
  // on that.
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  int error = 0;
  // A write may take just part of the data, so the loop goes on from `done`. An interrupted write
  // is tried again; another error ends the loop and is kept in `error`, which then skips the later
  // steps.
  for (std::size_t done = 0; done < content.size() && error == 0;) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) error = errno;
  }
  // Desktops start launchers on the desktop only when they are executable.
  if (error == 0 && fchmod(fd, 0755) != 0) error = errno;
  // The data goes to disk before the rename, so that a crash does not leave the link's name on an
  // empty or partial file. The mode is set before it too, so the new file is complete when it
  // appears under its name.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // Reached when the rename did not happen, so the old link, if there was one, is untouched and
    // just the temporary file has to go.
    unlink(temporary.c_str());
    return FromErrno(error);
  }
  return S_OK;
}

// Copies a field into a caller's buffer, cut to fit.
HRESULT CopyOut(const std::u16string& value, LPWSTR buffer, int size) {
  if (!buffer || size < 1) return E_INVALIDARG;
  // The check above makes `size` at least 1, so the subtraction cannot wrap. "abcdef" with a size
  // of 4 gives "abc" and the terminator, still with S_OK.
  std::size_t n = std::min(value.size(), static_cast<std::size_t>(size) - 1);
  value.copy(buffer, n);
  buffer[n] = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The link object

class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    // The class has two IUnknown bases, one through each interface, so the casts decide which
    // pointer a caller gets. IUnknown is answered through IShellLinkW whichever interface was
    // asked, which lets callers compare IUnknown pointers to tell whether two interfaces are one
    // object.
    if (riid == IID_IUnknown || riid == IID_IShellLinkW) {
      *object = static_cast<IShellLinkW*>(this);
    } else if (riid == IID_IPersistFile || riid == IID_IPersist) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The decremented value is kept in a local because `references_` is gone once the object has
    // deleted itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* findData, DWORD) override {
    if (findData) return E_INVALIDARG;
    HRESULT hr = CopyOut(target_, file, size);
    // Without a target the buffer still receives an empty text; S_FALSE just tells the caller so.
    return SUCCEEDED(hr) && target_.empty() ? S_FALSE : hr;
  }
  HRESULT SetPath(LPCWSTR file) override {
    std::u16string dos;
    std::string posix;
    // The "=" is looked for in the POSIX form, since that is what goes into Exec. The field
    // changes after all checks, so a refused path keeps the old target and the dirty state.
    if (!file || !NormalisePath(file, &dos, &posix) || posix.find('=') != std::string::npos)
      return E_INVALIDARG;
    return Change(target_, dos);
  }
  HRESULT GetDescription(LPWSTR name, int size) override {
    return CopyOut(description_, name, size);
  }
  HRESULT SetDescription(LPCWSTR name) override {
    if (!name) return E_INVALIDARG;
    // Unlike the arguments, a description is not checked for bad characters: BuildEntry replaces
    // them through DisplayText when the entry is written.
    return Change(description_, name);
  }
  HRESULT GetWorkingDirectory(LPWSTR dir, int size) override {
    return CopyOut(workingDirectory_, dir, size);
  }
  HRESULT SetWorkingDirectory(LPCWSTR dir) override {
    return SetOptionalPath(dir, workingDirectory_);
  }
  HRESULT GetArguments(LPWSTR args, int size) override { return CopyOut(arguments_, args, size); }
  HRESULT SetArguments(LPCWSTR args) override {
    if (!args || !IsEntryText(args)) return E_INVALIDARG;
    return Change(arguments_, args);
  }
  HRESULT GetIconLocation(LPWSTR iconPath, int size, int* iconIndex) override {
    if (!iconIndex) return E_INVALIDARG;
    HRESULT hr = CopyOut(iconPath_, iconPath, size);
    if (SUCCEEDED(hr)) *iconIndex = iconIndex_;
    return hr;
  }
  HRESULT SetIconLocation(LPCWSTR iconPath, int iconIndex) override {
    HRESULT hr = SetOptionalPath(iconPath, iconPath_);
    // The index is compared separately because Change looks at the path alone. If the path is
    // refused, the index stays as well.
    if (SUCCEEDED(hr) && iconIndex != iconIndex_) {
      iconIndex_ = iconIndex;
      dirty_ = true;
    }
    return hr;
  }

  HRESULT GetClassID(CLSID* classId) override {
    if (!classId) return E_POINTER;
    *classId = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(LPCOLESTR fileName, DWORD) override;
  HRESULT Save(LPCOLESTR fileName, BOOL remember) override;
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* fileName) override {
    if (!fileName) return E_POINTER;
    *fileName = nullptr;
    if (currentFile_.empty()) return S_FALSE;
    auto* copy = static_cast<LPOLESTR>(std::malloc((currentFile_.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return E_OUTOFMEMORY;
    currentFile_.copy(copy, currentFile_.size());
    copy[currentFile_.size()] = 0;
    *fileName = copy;
    return S_OK;
  }

 private:
  // Setting a field to the value it already has does not make the link dirty.
  HRESULT Change(std::u16string& field, std::u16string_view value) {
    if (field != value) {
      field = value;
      dirty_ = true;
    }
    return S_OK;
  }
  HRESULT SetOptionalPath(LPCWSTR path, std::u16string& field) {
    if (!path || !*path) return Change(field, u"");
    std::u16string dos;
    if (!NormalisePath(path, &dos, nullptr)) return E_INVALIDARG;
    return Change(field, dos);
  }
  bool BuildEntry(const std::string& fileLeaf, std::string* entry) const;
  bool ReadEntry(const std::string& content);

  // Starts at one for the creator. CoCreateInstance gives that reference up after QueryInterface
  // has added the caller's own.
  std::atomic<ULONG> references_{1};
  std::u16string target_;
  std::u16string arguments_;
  std::u16string workingDirectory_;
  std::u16string iconPath_;
  int iconIndex_ = 0;
  std::u16string description_;
  std::u16string currentFile_;
  bool dirty_ = false;
};

bool ShellLink::BuildEntry(const std::string& fileLeaf, std::string* entry) const {
  // The paths are looked up on disk at save time, not when they were set, so the entry follows the
  // spelling found at that moment.
  std::string exec = QuoteExecWord(DiskPathOf(target_));
  if (!arguments_.empty()) {
    int count = 0;
    // CommandLineToArgvW parses the first word by the rules for a program name. The "x" takes that
    // place so that the real arguments get the ordinary rules, and the loop starts at 1 to skip
    // it.
    std::u16string line = u"x " + arguments_;
    LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
    if (!words) return false;
    for (int i = 1; i < count; ++i) {
      std::string word;
      platform::Utf16ToUtf8(words[i], &word);
      exec += ' ';
      exec += QuoteExecWord(word);
    }
    LocalFree(words);
  }
  std::size_t dot = fileLeaf.rfind('.');
  // "Game.desktop" gives the name "Game". A leaf whose sole dot comes first is used whole, since
  // cutting it would leave an empty name.
  std::string stem = dot == std::string::npos || dot == 0 ? fileLeaf : fileLeaf.substr(0, dot);
  std::string name = EscapeValue(DisplayText(platform::Utf8ToUtf16(stem)));
  std::string comment = EscapeValue(DisplayText(description_));

  std::string& out = *entry;
  out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + name + "\n";
  // A comment that repeats the name says nothing more (and validators warn about it).
  if (!comment.empty() && !platform::AsciiCaseEqual(comment, name))
    out += "Comment=" + comment + "\n";
  out += "Exec=" + EscapeValue(exec) + "\n";
  if (!workingDirectory_.empty()) out += "Path=" + EscapeValue(DiskPathOf(workingDirectory_)) + "\n";
  out += "Icon=";
  out += IsImageFile(iconPath_) ? EscapeValue(DiskPathOf(iconPath_)) : platform::kExecutableIconName;
  out += "\nTerminal=false\n";
  return true;
}

// The fields are assigned after the checks in the middle, so an entry that is refused leaves the
// object as it was.
bool ShellLink::ReadEntry(const std::string& content) {
  std::string type, exec, path, icon, comment;
  bool inGroup = false, sawExec = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A group header ends the previous group, so an Exec under "[Desktop Action x]" is not taken
      // for the link's own.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    std::size_t equals = line.find('=');
    if (!inGroup || equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::string* field = key == "Type"      ? &type
                         : key == "Exec"    ? &exec
                         : key == "Path"    ? &path
                         : key == "Icon"    ? &icon
                         : key == "Comment" ? &comment
                                            : nullptr;
    // The first value that is not empty wins; later lines with the same key are ignored.
    if (field && field->empty()) *field = UnescapeValue(value);
    if (key == "Exec") sawExec = true;
  }
  std::vector<std::string> words = SplitExec(exec);
  if (type != "Application" || !sawExec || words.empty() || words[0].empty()) return false;

  // A value that is not an absolute path, such as a program looked up on PATH or the name of a
  // theme icon, is kept as text and not turned into a DOS path.
  auto pathOf = [](const std::string& posix) {
    return !posix.empty() && posix[0] == '/' ? platform::PosixToDosPath(posix)
                                             : platform::Utf8ToUtf16(posix);
  };
  target_ = pathOf(words[0]);
  arguments_.clear();
  if (words.size() > 1) {
    std::vector<std::u16string> line{u"x"};
    for (std::size_t i = 1; i < words.size(); ++i) line.push_back(platform::Utf8ToUtf16(words[i]));
    // The counterpart of the "x" in BuildEntry: it takes the program's place while the words are
    // quoted, and substr(2) drops it together with the blank after it.
    arguments_ = platform::QuoteCommandLine(line).substr(2);
  }
  workingDirectory_ = path.empty() ? u"" : pathOf(path);
  iconPath_ = pathOf(icon);
  iconIndex_ = 0;
  description_ = platform::Utf8ToUtf16(comment);
  return true;
}

HRESULT ShellLink::Save(LPCOLESTR fileName, BOOL remember) {
  std::u16string name = fileName ? fileName : currentFile_;
  if (name.empty()) return E_INVALIDARG;
  if (target_.empty()) return E_FAIL;
  platform::ResolvedPath file;
  HRESULT hr = ResolveLinkFile(name.c_str(), &file);
  if (SUCCEEDED(hr)) hr = CheckReplaceable(file);
  if (FAILED(hr)) return hr;
  std::string entry;
  // The leaf is the one found on disk, so saving as "GAME.lnk" over "Game.desktop" keeps both the
  // file name and the entry's Name.
  if (!BuildEntry(LeafName(file.posix), &entry)) return E_OUTOFMEMORY;
  hr = ReplaceFile(file.posix, entry);
  if (FAILED(hr)) return hr;
  // Saving a copy under another name without `remember` leaves the current file and the dirty
  // state alone, as the current file does not have the changes yet.
  if (!fileName || remember) {
    currentFile_ = name;
    dirty_ = false;
  }
  return S_OK;
}

HRESULT ShellLink::Load(LPCOLESTR fileName, DWORD) {
  if (!fileName || !*fileName) return E_INVALIDARG;
  platform::ResolvedPath file;
  HRESULT hr = ResolveLinkFile(fileName, &file);
  if (FAILED(hr)) return hr;
  if (!file.exists) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (S_ISDIR(file.st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::string content;
  constexpr std::size_t kMaxEntrySize = 1 << 20;
  // Entries are read up to 1 MiB (1 << 20 bytes). The current file and the dirty flag change after
  // both steps succeeded.
  if (!platform::ReadRegularFile(file.posix, kMaxEntrySize, &content) || !ReadEntry(content))
    return E_FAIL;
  currentFile_ = fileName;
  dirty_ = false;
  return S_OK;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  // COINIT_MULTITHREADED is zero, so it needs no place in the mask: the absence of the apartment
  // bit means that model.
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                           COINIT_SPEED_OVER_MEMORY;
  if (reserved || (coInit & ~kKnown)) return E_INVALIDARG;
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_com.count > 0) {
    // Just the apartment bit is compared; the other two flags may differ between calls. A refused
    // call leaves the count alone and must not be paired with a CoUninitialize.
    if (model != t_com.model) return RPC_E_CHANGED_MODE;
    ++t_com.count;
    return S_FALSE;
  }
  t_com.count = 1;
  t_com.model = model;
  return S_OK;
}

void CoUninitialize() {
  if (t_com.count > 0) --t_com.count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD context, REFIID riid,
                         LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (t_com.count == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(rclsid == CLSID_ShellLink) || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  auto* link = new (std::nothrow) ShellLink;
  if (!link) return E_OUTOFMEMORY;
  // On success the object now has two references and the Release below leaves the caller's. When
  // the interface is unknown it has one, and the same Release deletes the object.
  HRESULT hr = link->QueryInterface(riid, object);
  link->Release();
  return hr;
}
