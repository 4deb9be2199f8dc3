/*
 * Converts names and paths between UTF-16 and bytes, and compares text with ASCII case folded.
 * Bytes that are not valid UTF-8 travel through UTF-16 as lone low surrogates, so both directions
 * must agree on that escape range. One template holds the UTF-16 decoding, and its callers pass a
 * callback that settles whether a lone surrogate is an escaped byte, a failure or a replacement
 * character. The path functions sit on top and swap separators around that conversion.
 */
#include "platform/win32/text.h"

#include <cstring>

namespace {

unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// Writes the shortest form for the range cp falls in: U+20AC goes to the three-byte branch and
// gives E2 82 AC. Surrogates are not checked here, so callers must filter them first.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts UTF-16 to UTF-8. `lone` decides what a lone surrogate becomes: returns false to fail.
template <class Lone>
bool ConvertUtf16(std::u16string_view text, std::string* out, Lone lone) {
  out->reserve(out->size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra increment below skips
      // the low half, which would otherwise be taken for a lone surrogate.
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // On failure `out` keeps the text appended so far.
      if (!lone(out, static_cast<char16_t>(c))) return false;
    } else {
      AppendUtf8(out, c);
    }
  }
  return true;
}

}  // namespace

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    char16_t x = FoldAscii(*a), y = FoldAscii(*b);
    // Letters fold to lower case, so '_' (0x5F) sorts before 'A' (taken as 0x61).
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

int _memicmp(const void* a, const void* b, std::size_t count) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char p = FoldAscii(x[i]), q = FoldAscii(y[i]);
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    char32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    }
    // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
    // from reading past it.
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(static_cast<char16_t>(0xDC00 + c));  // c >= 0x80 here
      // Step one byte, not `len`, so the bytes after a bad lead are judged afresh: E2 82 41
      // becomes DCE2 DC82 0041.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

bool Utf16ToUtf8(std::u16string_view text, std::string* out) {
  return ConvertUtf16(text, out, [](std::string* o, char16_t c) {
    if (c < 0xDC80 || c > 0xDCFF) return false;
    o->push_back(static_cast<char>(c - 0xDC00));
    return true;
  });
}

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
  std::string out;
  ConvertUtf16(text, &out, [](std::string* o, char16_t) {
    AppendUtf8(o, 0xFFFD);
    return true;
  });
  return out;
}

bool DosPathToPosix(std::u16string_view dos, std::string* posix) {
  if (dos.size() >= 2 && dos[1] == u':') {
    if (dos[0] != u'Z' && dos[0] != u'z') return false;
    // A bare "Z:" leaves nothing here and fails the next test.
    dos.remove_prefix(2);
  }
  if (dos.empty() || (dos[0] != u'\\' && dos[0] != u'/')) return false;
  std::string bytes;
  if (!Utf16ToUtf8(dos, &bytes)) return false;
  std::string out;
  out.reserve(bytes.size());
  // Replacing single bytes is sound because UTF-8 uses values below 0x80 for ASCII alone, and
  // escaped bytes are 0x80 or higher.
  for (char c : bytes) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  *posix = std::move(out);
  return true;
}

std::u16string PosixToDosPath(std::string_view posix) {
  std::u16string out = u"Z:";
  std::u16string rest = Utf8ToUtf16(posix);
  for (char16_t& c : rest)
    if (c == u'/') c = u'\\';
  // A path without a leading slash is placed under the root: "a/b" gives "Z:\a\b".
  if (rest.empty() || rest[0] != u'\\') out.push_back(u'\\');
  out += rest;
  return out;
}

}  // namespace platform
