// Text helpers of the layer: UTF-16 <-> UTF-8, the C runtime's ASCII case-insensitive compares,
// the mapping between DOS paths and POSIX paths, and printf-style formatting that understands
// UTF-16 arguments ("%ls", "%.*ls"), which glibc's printf does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/win32/types.h"

// Compare with ASCII letters folded (A-Z only, never locale-dependent), like the C runtime's.
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _memicmp(const void* a, const void* b, std::size_t count);

namespace platform {

// File names on disk are bytes. UTF-8 sequences convert to UTF-16; every byte that is not part
// of a valid sequence becomes the lone surrogate U+DC80 + byte, and converts back to that byte,
// so any name on disk survives the round trip.
std::u16string Utf8ToUtf16(std::string_view text);
// The reverse; returns false for a lone surrogate outside U+DC80-U+DCFF (no byte to give back).
bool Utf16ToUtf8(std::u16string_view text, std::string* out);
// For display and logs: lone surrogates become U+FFFD.
std::string Utf16ToUtf8Lossy(std::u16string_view text);

// "Z:\a\b" (or "z:/a/b", or "\a\b" and "/a/b" on the current drive) -> "/a/b". Returns false for
// other drives, relative paths and texts that have no byte form. Separator runs collapse; "."
// and ".." are kept as they are (the caller decides about them).
bool DosPathToPosix(std::u16string_view dos, std::string* posix);
// "/a/b" -> "Z:\a\b"; "/" -> "Z:\".
std::u16string PosixToDosPath(std::string_view posix);

// ---------------------------------------------------------------------------------------------
// printf-style formatting with UTF-16 arguments.
//
// Conversions: d i u x X o c s p f e g % with flags, width, precision and "*" as printf has them
// and any length modifier (the argument's own type decides). "%s" of a null text gives "(null)".
// "%ls" takes a UTF-16 text (const WCHAR*), "%.*ls" a count of UTF-16 units and the text; both
// are written as UTF-8. A missing argument prints nothing.

struct FormatArg {
  enum class Kind : std::uint8_t { Signed, Unsigned, Double, Text, WideText, Pointer };
  Kind kind;
  union {
    long long i;
    unsigned long long u;
    double d;
    const char* s;
    const WCHAR* w;
    const void* p;
  };
};

template <class T>
FormatArg MakeFormatArg(T value) {
  FormatArg a;
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.kind = FormatArg::Kind::Text;
    a.s = value;
  } else if constexpr (std::is_same_v<U, const WCHAR*> || std::is_same_v<U, WCHAR*>) {
    a.kind = FormatArg::Kind::WideText;
    a.w = value;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::Double;
    a.d = static_cast<double>(value);
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FormatArg::Kind::Signed;
    a.i = static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::Signed;
    a.i = value;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::Unsigned;
    a.u = value;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    a.kind = FormatArg::Kind::Pointer;
    a.p = static_cast<const void*>(value);
  } else {
    static_assert(std::is_pointer_v<U>, "unsupported format argument");
  }
  return a;
}

// Appends the formatted text to `out`.
void FormatInto(std::string& out, const char* format, const FormatArg* args, std::size_t count);

template <class... Args>
std::string Format(const char* format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    FormatInto(out, format, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeFormatArg<std::decay_t<const Args&>>(args)...};
    FormatInto(out, format, list, sizeof...(Args));
  }
  return out;
}

}  // namespace platform
