// NT paths ("\??\" + DOS path, counted UTF-16, never terminated), their builders, the keys of
// files below a root, and the known folders the launcher's roots come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32/types.h"
#include "shell/error_info.h"

// An owned NT path with the layout of UNICODE_STRING. Functions that only read a path take a
// `const UNICODE_STRING&`, so an NtPath or a borrowed path can be passed.
struct NtPath : UNICODE_STRING {
  NtPath() : UNICODE_STRING{0, 0, nullptr} {}
  NtPath(const NtPath&) = delete;
  NtPath& operator=(const NtPath&) = delete;
  NtPath(NtPath&& other) noexcept : UNICODE_STRING{0, 0, nullptr} { MoveFrom(other); }
  NtPath& operator=(NtPath&& other) noexcept {
    MoveFrom(other);
    return *this;
  }
  ~NtPath();

  bool AssignDosPath(const WCHAR* dosPath, ErrorInfo* error);
  void CopyFrom(const UNICODE_STRING& other);
  void MoveFrom(NtPath& other);

  std::u16string_view View() const { return {Buffer, static_cast<std::size_t>(Length / 2)}; }
};

// The joiners build a new path from the process heap; a null Buffer in the result means the
// allocation failed (or the result would not fit the 16-bit length of a UNICODE_STRING).
// A base with an odd Length counts as Length / 2 units. In the 8-bit forms a byte at or above
// 0x80 is widened as the unsigned byte (U+0080 to U+00FF); their callers pass ASCII.
//
// JoinNtPath: base, exactly one "\", then the relative path with "/" turned into "\", leading
// separators dropped and runs of separators collapsed (a trailing one stays).
NtPath JoinNtPath(const UNICODE_STRING& base, const WCHAR* relative, std::size_t count);
NtPath JoinNtPath(const UNICODE_STRING& base, const char* relative, std::size_t count);
// AppendToNtPath: base directly followed by the suffix, separators unified and collapsed the same
// way (a suffix separator right after a base that ends in "\" is dropped).
NtPath AppendToNtPath(const UNICODE_STRING& base, const char* suffix, std::size_t count);

// The DOS form: the path without its first four characters ("\??\"). The text is terminated and
// malloc'd (free it with free); null when malloc fails. Empty when Length is 8 bytes or less.
WCHAR* NtPathToDosString(const UNICODE_STRING& path);
// A view into the path's own buffer after its first four characters; (null, 0) when Buffer is
// null or Length is below 8 bytes.
std::u16string_view NtPathToDosView(const UNICODE_STRING& path);

// A path below a root: lower-case ASCII, '/' separators, at most 160 characters.
struct RelativePathKey {
  static constexpr std::uint32_t kCapacity = 160;
  std::uint32_t length;
  char text[kCapacity];

  std::string_view View() const { return {text, length}; }
};

// The key of the characters of `path` from `rootLength` on: "A"-"Z" become lower case, "\"
// becomes "/", any other unit keeps its low 8 bits. Returns false, with an empty key (length 0,
// nothing written), when the root is longer than the path or the remainder longer than 160
// characters.
bool MakeRelativePathKey(const UNICODE_STRING& path, std::size_t rootLength, RelativePathKey* key);

// An owned wide text from SHGetKnownFolderPath (CoTaskMemFree); null when there is none.
class CoTaskMemString {
 public:
  CoTaskMemString() = default;
  explicit CoTaskMemString(WCHAR* text) : text_(text) {}
  CoTaskMemString(const CoTaskMemString&) = delete;
  CoTaskMemString& operator=(const CoTaskMemString&) = delete;
  CoTaskMemString(CoTaskMemString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  CoTaskMemString& operator=(CoTaskMemString&& other) noexcept;
  ~CoTaskMemString();

  const WCHAR* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  WCHAR* text_ = nullptr;
};

bool GetLocalAppDataFolder(CoTaskMemString* folder, ErrorInfo* error);
CoTaskMemString GetDocumentsFolder(ErrorInfo* error);

bool ResolveInstallRoot(NtPath* root, ErrorInfo* error);  // <local app data>\Orvix
bool ResolveCacheRoot(NtPath* root, ErrorInfo* error);    // <local app data>\Orvix\cache
bool ResolveTempRoot(NtPath* root, ErrorInfo* error);     // the temporary folder, with its "\"
