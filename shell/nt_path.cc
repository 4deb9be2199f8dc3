/*
 * Builds, converts and owns NT paths, and finds the folders the roots start from. Both joiners and
 * the appender go through one template that sizes the buffer for the worst case, then writes the
 * text in a single pass. Path buffers come from the process heap, because RtlFreeUnicodeString
 * releases them, while DOS strings use malloc and shell folder texts the COM task allocator. The
 * root resolvers form a DOS path first and let AssignDosPath convert it, passing failures on
 * through ErrorInfo.
 */
#include "shell/nt_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"

namespace {

// The largest byte count a UNICODE_STRING can hold in whole units.
constexpr std::size_t kMaxPathBytes = 0xFFFE;

// Counts a null Buffer as empty whatever Length says, so callers can skip the copy on zero units.
std::size_t UnitCount(const UNICODE_STRING& path) { return path.Buffer ? path.Length / 2 : 0; }

bool IsSeparator(WCHAR unit) { return unit == u'\\' || unit == u'/'; }

WCHAR Widen(WCHAR unit) { return unit; }
// Going through unsigned char stops sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
WCHAR Widen(char byte) { return static_cast<unsigned char>(byte); }

// Copies the base into a new heap buffer of base + `extraBytes` + 2 × count bytes, optionally
// ends it in "\", then appends the text with separators unified and collapsed.
template <class Char>
NtPath BuildPath(const UNICODE_STRING& base, const Char* text, std::size_t count,
                 std::size_t extraBytes, bool join) {
  NtPath result;
  std::size_t baseUnits = UnitCount(base);
  // Checked before the sum so that 2 * count cannot wrap and slip past the size limit below.
  if (count > kMaxPathBytes / 2) return result;
  std::size_t size = baseUnits * 2 + extraBytes + 2 * count;
  if (size > kMaxPathBytes) return result;

  auto* out = static_cast<WCHAR*>(RtlAllocateHeap(GetProcessHeap(), 0, size));
  if (!out) return result;
  if (baseUnits != 0) std::memcpy(out, base.Buffer, baseUnits * 2);
  std::size_t written = baseUnits;

  // Only "\" counts here; a base ending in "/" still gets a "\" when joining.
  bool baseEndsInSeparator = baseUnits != 0 && base.Buffer[baseUnits - 1] == u'\\';
  bool lastIsSeparator = baseEndsInSeparator;
  if (join) {
    if (!baseEndsInSeparator) out[written++] = u'\\';
    lastIsSeparator = true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    WCHAR unit = Widen(text[i]);
    if (IsSeparator(unit)) {
      if (!lastIsSeparator) {
        out[written++] = u'\\';
        lastIsSeparator = true;
      }
    } else {
      out[written++] = unit;
      lastIsSeparator = false;
    }
  }

  result.Buffer = out;
  result.Length = static_cast<USHORT>(written * 2);
  // The allocated size, which exceeds Length when separators were dropped. Both casts are lossless
  // because size is at most 0xFFFE.
  result.MaximumLength = static_cast<USHORT>(size);
  return result;
}

// <local app data> followed by `suffix` (`suffixBytes` with its terminator), as an NT path.
bool ResolveLocalAppDataPath(NtPath* root, const WCHAR* suffix, std::size_t suffixBytes,
                             ErrorInfo* error) {
  CoTaskMemString folder;
  if (!GetLocalAppDataFolder(&folder, error)) return false;
  // Counted without the terminator, since suffixBytes already includes one that ends the joined
  // string.
  std::size_t folderBytes = std::char_traits<WCHAR>::length(folder.get()) * 2;
  std::size_t size = folderBytes + suffixBytes;
  auto* path = static_cast<WCHAR*>(std::malloc(size));
  if (!path) {
    error->SetMallocFailure(size, errno);
    return false;
  }
  std::memcpy(path, folder.get(), folderBytes);
  std::memcpy(reinterpret_cast<char*>(path) + folderBytes, suffix, suffixBytes);
  bool converted = root->AssignDosPath(path, error);
  std::free(path);
  return converted;
}

CoTaskMemString KnownFolder(const KNOWNFOLDERID& id, ErrorInfo* error) {
  PWSTR path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  // Takes ownership before the result is checked, because the shell requires the buffer to be
  // freed even when the call fails.
  CoTaskMemString folder(path);
  if (result != S_OK) {
    error->SetWin32Error("SHGetKnownFolderPath", static_cast<std::uint32_t>(result));
    return CoTaskMemString();
  }
  return folder;
}

}  // namespace

NtPath::~NtPath() {
  if (Buffer) RtlFreeUnicodeString(this);
}

// The old path is released before the conversion, so `dosPath` must not point into it, and it is
// lost even on failure.
bool NtPath::AssignDosPath(const WCHAR* dosPath, ErrorInfo* error) {
  if (Buffer) RtlFreeUnicodeString(this);
  Length = 0;
  MaximumLength = 0;
  Buffer = nullptr;
  NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(dosPath, this, nullptr, nullptr);
  if (NT_ERROR(status)) {
    error->SetNtStatus("RtlDosPathNameToNtPathName_U_WithStatus", status);
    return false;
  }
  return true;
}

// A failed allocation is not reported: the path ends up empty with a null Buffer, which callers
// have to test for.
void NtPath::CopyFrom(const UNICODE_STRING& other) {
  if (&other == this) return;
  // Copied before the own buffer goes: `other` may be a borrowed view into it (a prefix).
  const USHORT length = other.Length;
  WCHAR* copy = nullptr;
  if (other.Buffer) {
    copy = static_cast<WCHAR*>(RtlAllocateHeap(GetProcessHeap(), 0, length));
    if (copy) std::memcpy(copy, other.Buffer, length);
  }
  if (Buffer) RtlFreeUnicodeString(this);
  Buffer = copy;
  Length = copy ? length : 0;
  MaximumLength = Length;
}

// The source is emptied so that its destructor does not free the buffer that now belongs here.
void NtPath::MoveFrom(NtPath& other) {
  if (&other == this) return;
  if (Buffer) RtlFreeUnicodeString(this);
  Length = other.Length;
  MaximumLength = other.MaximumLength;
  Buffer = other.Buffer;
  other.Length = 0;
  other.MaximumLength = 0;
  other.Buffer = nullptr;
}

// The 2 extra bytes reserve room for the one "\" that may be added after the base.
NtPath JoinNtPath(const UNICODE_STRING& base, const WCHAR* relative, std::size_t count) {
  return BuildPath(base, relative, count, 2, true);
}

NtPath JoinNtPath(const UNICODE_STRING& base, const char* relative, std::size_t count) {
  return BuildPath(base, relative, count, 2, true);
}

NtPath AppendToNtPath(const UNICODE_STRING& base, const char* suffix, std::size_t count) {
  return BuildPath(base, suffix, count, 0, false);
}

WCHAR* NtPathToDosString(const UNICODE_STRING& path) {
  std::size_t units = UnitCount(path);
  std::size_t dosUnits = units > 4 ? units - 4 : 0;
  auto* text = static_cast<WCHAR*>(std::malloc((dosUnits + 1) * 2));
  if (!text) return nullptr;
  if (dosUnits != 0) std::memcpy(text, path.Buffer + 4, dosUnits * 2);
  text[dosUnits] = u'\0';
  return text;
}

std::u16string_view NtPathToDosView(const UNICODE_STRING& path) {
  // The length test also keeps the subtraction below from wrapping: 6 bytes would give 3 - 4.
  if (!path.Buffer || path.Length < 8) return {};
  return {path.Buffer + 4, static_cast<std::size_t>(path.Length / 2 - 4)};
}

bool MakeRelativePathKey(const UNICODE_STRING& path, std::size_t rootLength, RelativePathKey* key) {
  key->length = 0;
  std::size_t units = UnitCount(path);
  if (rootLength > units) return false;
  std::size_t count = units - rootLength;
  if (count > RelativePathKey::kCapacity) return false;
  const WCHAR* remainder = path.Buffer + rootLength;
  for (std::size_t i = 0; i < count; ++i) {
    WCHAR unit = remainder[i];
    if (unit >= u'A' && unit <= u'Z') {
      key->text[i] = static_cast<char>(unit - u'A' + 'a');
    } else if (unit == u'\\') {
      key->text[i] = '/';
    } else {
      key->text[i] = static_cast<char>(unit & 0xFF);
    }
  }
  key->length = static_cast<std::uint32_t>(count);
  return true;
}

CoTaskMemString& CoTaskMemString::operator=(CoTaskMemString&& other) noexcept {
  // Without this test, self-assignment would free the text and then null the pointer.
  if (&other != this) {
    CoTaskMemFree(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

CoTaskMemString::~CoTaskMemString() { CoTaskMemFree(text_); }

bool GetLocalAppDataFolder(CoTaskMemString* folder, ErrorInfo* error) {
  *folder = KnownFolder(FOLDERID_LocalAppData, error);
  return static_cast<bool>(*folder);
}

CoTaskMemString GetDocumentsFolder(ErrorInfo* error) {
  return KnownFolder(FOLDERID_Documents, error);
}

bool ResolveInstallRoot(NtPath* root, ErrorInfo* error) {
  // sizeof counts bytes including the terminator, here 7 units or 14 bytes, as the helper expects.
  return ResolveLocalAppDataPath(root, u"\\Orvix", sizeof(u"\\Orvix"), error);
}

bool ResolveCacheRoot(NtPath* root, ErrorInfo* error) {
  return ResolveLocalAppDataPath(root, u"\\Orvix\\cache", sizeof(u"\\Orvix\\cache"), error);
}

bool ResolveTempRoot(NtPath* root, ErrorInfo* error) {
  WCHAR path[262];
  DWORD length = GetTempPathW(262, path);
  // The buffer holds 261 characters and a terminator. A larger return value is the size needed,
  // and `path` then holds no usable result.
  if (length == 0 || length > 261) {
    error->SetWin32Error("GetTempPathW", GetLastError());
    return false;
  }
  return root->AssignDosPath(path, error);
}
