// NT path -> POSIX path: syntax, the Z: drive, and the component-by-component lookup that makes
// OBJ_CASE_INSENSITIVE opens find "Vantorix/x" when asked for "vantorix\x".
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/win32/file_object.h"
#include "platform/win32/name_index.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The entry of `folder` (whose stat is `folderStat`) whose name equals `name` without regard to
// ASCII case (the lowest in byte order that can be stat'ed); false when there is none.
bool FindCaseVariant(const std::string& folder, const struct stat& folderStat,
                     const std::string& name, std::string* found, struct stat* st) {
  std::vector<std::string> matches =
      CaseVariantsIn(folder, folderStat.st_dev, folderStat.st_ino, name);
  std::sort(matches.begin(), matches.end());
  for (const std::string& match : matches) {
    std::string path = Join(folder, match);
    if (stat(path.c_str(), st) == 0) {
      *found = std::move(path);
      return true;
    }
  }
  return false;
}

}  // namespace

bool AsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

NTSTATUS ParseNtPath(const UNICODE_STRING& name, NtPathParts* parts) {
  *parts = NtPathParts{};
  // An odd length, or one past the buffer's declared size, is not a name.
  if (name.Length % 2 != 0 || name.Length > name.MaximumLength) return STATUS_OBJECT_NAME_INVALID;
  std::u16string_view text;
  if (name.Buffer) text = std::u16string_view(name.Buffer, name.Length / 2);
  if (text.substr(0, 4) != u"\\??\\") return STATUS_OBJECT_PATH_SYNTAX_BAD;
  text.remove_prefix(4);
  if (text.size() < 3 || text[1] != u':' || text[2] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  char16_t drive = text[0];
  if (!((drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z')))
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (drive != u'Z' && drive != u'z') return STATUS_OBJECT_PATH_NOT_FOUND;
  text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t end = text.find(u'\\');
    std::u16string_view component = text.substr(0, end);
    if (component.empty() || component == u"." || component == u"..")
      return STATUS_OBJECT_NAME_INVALID;
    if (component.find(u'/') != std::u16string_view::npos ||
        component.find(u'\0') != std::u16string_view::npos)
      return STATUS_OBJECT_NAME_INVALID;
    std::string bytes;
    if (!Utf16ToUtf8(component, &bytes)) return STATUS_OBJECT_NAME_INVALID;
    parts->components.push_back(std::move(bytes));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.empty()) parts->trailingSeparator = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ResolveNtPath(const NtPathParts& parts, bool caseInsensitive, ResolvedPath* out) {
  *out = ResolvedPath{};
  const std::vector<std::string>& names = parts.components;
  std::string exact = "/";
  for (const std::string& name : names) exact = Join(exact, name);

  // Fast path: the exact spelling exists.
  if (stat(exact.c_str(), &out->st) == 0) {
    out->posix = std::move(exact);
    out->exists = true;
    return STATUS_SUCCESS;
  }
  int error = errno;
  if (error != ENOENT && error != ENOTDIR) return StatusFromErrno(error);

  // Where the walk starts: the exact parent when it is a folder, else the root.
  std::string folder = "/";
  std::size_t first = 0;
  std::size_t slash = exact.rfind('/');
  std::string parent = slash == 0 ? std::string(1, '/') : exact.substr(0, slash);
  struct stat st;
  // Whether the walk's first name is the exact path just found missing.
  bool firstMissing = false;
  if (stat(parent.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
    folder = parent;
    first = names.size() - 1;
    firstMissing = error == ENOENT;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return StatusFromErrno(errno);
  } else if (!caseInsensitive) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  } else if (stat("/", &st) != 0) {
    return StatusFromErrno(errno);
  }
  struct stat folderStat = st;

  for (std::size_t i = first; i < names.size(); ++i) {
    bool leaf = i + 1 == names.size();
    std::string candidate = Join(folder, names[i]);
    if ((i == first && firstMissing) || stat(candidate.c_str(), &st) != 0) {
      error = i == first && firstMissing ? ENOENT : errno;
      if (error != ENOENT) {
        return error == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(error);
      }
      if (!caseInsensitive || !FindCaseVariant(folder, folderStat, names[i], &candidate, &st)) {
        if (!leaf) return STATUS_OBJECT_PATH_NOT_FOUND;
        out->posix = Join(folder, names[i]);
        return STATUS_SUCCESS;  // a missing leaf keeps the given spelling
      }
    }
    if (!leaf && !S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
    folder = std::move(candidate);
    folderStat = st;
  }
  out->posix = std::move(folder);
  out->st = st;
  out->exists = true;
  return STATUS_SUCCESS;
}

NTSTATUS ResolveNtPath(const UNICODE_STRING& name, bool caseInsensitive, ResolvedPath* out) {
  NtPathParts parts;
  NTSTATUS status = ParseNtPath(name, &parts);
  if (!NT_SUCCESS(status)) return status;
  return ResolveNtPath(parts, caseInsensitive, out);
}

}  // namespace platform
