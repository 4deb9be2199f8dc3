/*
 * Converts resource keys to UTF-16 and UTF-16 to UTF-8, and searches counted text for a character.
 * Both key functions share Widen and differ only in how much of the key they pass to it. The view
 * form of WStringToUTF8 calls the appending form, which joins surrogates into code points and
 * hands each to AppendUtf8. Input is bounded by its length alone, so zeros inside it are ordinary
 * characters.
 */
#include "shell/exports.h"

namespace {

// Resource keys are ASCII; a byte at or above 0x80 is widened to the unit of the same unsigned
// value (as if the key were Latin-1), never sign-extended.
std::u16string Widen(const char* data, std::size_t length) {
  std::u16string wide(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) {
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(data[i]));
  }
  return wide;
}

// Each trailing byte carries six bits: 0x20AC becomes E2 82 AC. Surrogate values are not refused,
// and take the three-byte form.
void AppendUtf8(char32_t cp, std::u8string& out) {
  char8_t bytes[4];
  std::size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char8_t>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char8_t>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char8_t>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char8_t>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char8_t>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char8_t>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char8_t>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(bytes, n);
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string ResourceKeyToWString(SResourceKeyView key) { return Widen(key.data, key.length); }

std::u16string ResourceKeyToWStringPath(SResourceKeyView key) {
  std::size_t folder_length = 0;  // through the last '/'
  for (std::size_t i = 0; i < key.length; ++i) {
    if (key.data[i] == '/') {
      // Overwritten at each slash, so the last one wins: "a/b/c" gives 2, then 4.
      folder_length = i + 1;
    }
  }
  return Widen(key.data, folder_length);
}

std::u8string WStringToUTF8(std::u16string_view text) {
  std::u8string out;
  WStringToUTF8(text.data(), text.size(), out);
  return out;
}

void WStringToUTF8(const char16_t* text, unsigned long long count, std::u8string& out) {
  // One allocation for the common case of one byte per unit.
  if (out.capacity() < out.size() + count && count <= out.max_size() - out.capacity()) {
    out.reserve(out.capacity() + count);
  }
  for (unsigned long long i = 0; i < count; ++i) {
    char32_t cp = text[i];
    if (IsHighSurrogate(text[i])) {
      if (i + 1 < count && IsLowSurrogate(text[i + 1])) {
        // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    }
    AppendUtf8(cp, out);
  }
}

unsigned long long find_last_of(const char* text, unsigned int length, char character) {
  // Counting down to 1 and reading at i - 1 keeps the unsigned index from wrapping, and a zero
  // length reads nothing.
  for (unsigned int i = length; i > 0; --i) {
    if (text[i - 1] == character) {
      return i - 1;
    }
  }
  return ~0ULL;
}
