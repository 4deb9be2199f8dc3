// The text functions the launcher's executable exports to the engine library "qv.dll". The
// library imports them from the executable (linked with exported symbols) instead of carrying its
// own copies, so their names, parameter and result types are a binary interface: keep them as
// they are. WStringToUTF8 is also the launcher's own UTF-16 to UTF-8 conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An engine resource key: 8-bit text, not terminated.
struct SResourceKeyView {
  const char* data;
  std::uint32_t length;
};

// The key as UTF-16, one unit per byte.
[[gnu::visibility("default")]] std::u16string ResourceKeyToWString(SResourceKeyView key);

// The key's folder part as UTF-16: everything up to and including the last '/', or an empty
// text when the key holds no '/'.
[[gnu::visibility("default")]] std::u16string ResourceKeyToWStringPath(SResourceKeyView key);

// The text as UTF-8 (see the appending form).
[[gnu::visibility("default")]] std::u8string WStringToUTF8(std::u16string_view text);

// Appends the UTF-8 form of `count` UTF-16 units to `out`, after what it already holds. A high
// surrogate without a low one after it becomes U+FFFD; a lone low surrogate is encoded as its own
// value.
[[gnu::visibility("default")]] void WStringToUTF8(const char16_t* text, unsigned long long count,
                                                  std::u8string& out);

// The index of the last `character` among the first `length` characters, or ~0 when absent.
[[gnu::visibility("default")]] unsigned long long find_last_of(const char* text,
                                                               unsigned int length, char character);
