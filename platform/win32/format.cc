// printf-style formatting over typed arguments. Each conversion is handed to snprintf on its own
// with a spec rebuilt from what was parsed and a value of the type that spec expects, so the
// argument's own kind decides how it is read; UTF-16 texts are converted here.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/text.h"

namespace platform {
namespace {

constexpr int kMaxField = 1 << 20;  // width and precision beyond this are cut

// None and Int32 both cut the value to 32 bits in FormatInteger. Long stands for every modifier
// read as 64 bits, plain "l" included.
enum class Length { None, Char, Short, Long, Int32 };

// A width or precision of -1 means "not given" and Rebuild leaves it out. Zero is a real
// precision: "%.d" parses to 0 because ParseNumber finds no digits.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
};

bool IsInteger(const FormatArg& a) {
  return a.kind == FormatArg::Kind::Signed || a.kind == FormatArg::Kind::Unsigned;
}

// The argument as 64 bits (two's complement for signed values); false for texts and doubles.
bool Bits(const FormatArg& a, unsigned long long* value) {
  // Signed -1 becomes 64 one bits, so a later cut to 8, 16 or 32 bits still gives -1 when read as
  // signed. On false, *value is left unset and the caller must not read it.
  switch (a.kind) {
    case FormatArg::Kind::Signed: *value = static_cast<unsigned long long>(a.i); return true;
    case FormatArg::Kind::Unsigned: *value = a.u; return true;
    case FormatArg::Kind::Pointer:
      *value = reinterpret_cast<std::uintptr_t>(a.p);
      return true;
    default: return false;
  }
}

// Leaves p on the first character that is not a digit. Digits past the cap are still consumed, or
// they would be taken for the length or conversion.
int ParseNumber(const char*& p) {
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    // Growth stops once n passes the cap, so n never exceeds 10 * kMaxField + 9 and cannot
    // overflow however many digits follow.
    if (n <= kMaxField) n = n * 10 + (*p - '0');
    ++p;
  }
  return static_cast<int>(n > kMaxField ? kMaxField : n);
}

// "%" + flags + width + precision + `length` + `conversion`.
std::string Rebuild(const Spec& spec, const char* length, char conversion, bool precision = true) {
  std::string s = "%" + spec.flags;
  if (spec.width >= 0) s += std::to_string(spec.width);
  if (precision && spec.precision >= 0) s += "." + std::to_string(spec.precision);
  s += length;
  s += conversion;
  return s;
}

// T must be exactly the type the spec names, since snprintf reads it as a variadic argument.
// Results of up to 255 characters need one pass; longer ones are measured by the first call and
// written straight into `out` by the second.
template <class T>
void Emit(std::string& out, const std::string& spec, T value) {
  char small[256];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  // An snprintf error adds nothing, and `out` keeps what it had.
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::size_t old = out.size();
  // The extra byte takes the terminator snprintf insists on writing; the last resize drops it. For
  // 600 characters the string grows by 601 and then shrinks by one.
  out.resize(old + static_cast<std::size_t>(n) + 1);
  std::snprintf(&out[old], static_cast<std::size_t>(n) + 1, spec.c_str(), value);
  out.resize(old + static_cast<std::size_t>(n));
}

// Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD. As examples, 0xE9
// gives C3 A9 and 0x1F600 gives F0 9F 98 80.
void AppendUtf8(std::string& out, unsigned long long cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void FormatInteger(std::string& out, const Spec& spec, char conversion, const FormatArg& a) {
  unsigned long long bits;
  // Texts and doubles print nothing here, though FormatInto has already consumed the argument.
  if (!Bits(a, &bits)) return;
  // Without a 64-bit length the value is read as the 32-bit int Windows' printf would read.
  if (conversion == 'd' || conversion == 'i') {
    // The value is narrowed first and then widened to long long, so a single "ll" spec serves
    // every length. "%hd" of 70000 keeps the low 16 bits and prints 4464.
    long long v = static_cast<long long>(bits);
    switch (spec.length) {
      case Length::Char: v = static_cast<signed char>(bits); break;
      case Length::Short: v = static_cast<short>(bits); break;
      case Length::None:
      case Length::Int32: v = static_cast<std::int32_t>(bits); break;
      case Length::Long: break;
    }
    Emit(out, Rebuild(spec, "ll", conversion), v);
  } else {
    // Unsigned narrowing fills with zeros instead of the sign: "%hhu" of 300 prints 44, and "%x"
    // of -1 prints ffffffff.
    switch (spec.length) {
      case Length::Char: bits = static_cast<unsigned char>(bits); break;
      case Length::Short: bits = static_cast<unsigned short>(bits); break;
      case Length::None:
      case Length::Int32: bits = static_cast<std::uint32_t>(bits); break;
      case Length::Long: break;
    }
    Emit(out, Rebuild(spec, "ll", conversion), bits);
  }
}

void FormatText(std::string& out, const Spec& spec, const FormatArg& a) {
  if (a.kind == FormatArg::Kind::WideText && a.w != nullptr) {
    // The precision counts UTF-16 units, and the text need not be terminated within it.
    std::size_t n = 0;
    while ((spec.precision < 0 || n < static_cast<std::size_t>(spec.precision)) && a.w[n] != 0) ++n;
    std::string text = Utf16ToUtf8Lossy(std::u16string_view(a.w, n));
    // The precision is left out because it has already limited the UTF-16 units; applied again, it
    // would count UTF-8 bytes and could split a character.
    Emit(out, Rebuild(spec, "", 's', false), text.c_str());
    return;
  }
  const char* text;
  if (a.kind == FormatArg::Kind::Text) {
    text = a.s;
  } else if (a.kind == FormatArg::Kind::Pointer || a.kind == FormatArg::Kind::WideText) {
    // A null wide text reaches this branch, since the first one takes only non-null ones, and ends
    // up as "(null)".
    text = a.kind == FormatArg::Kind::Pointer ? static_cast<const char*>(a.p) : nullptr;
  } else {
    return;  // a number given for a text
  }
  // The precision stays in the spec, so snprintf reads no further than that many bytes of an
  // unterminated text. Width and precision also apply to "(null)".
  Emit(out, Rebuild(spec, "", 's'), text != nullptr ? text : "(null)");
}

void FormatCharacter(std::string& out, const Spec& spec, bool wide, const FormatArg& a) {
  unsigned long long v;
  if (!IsInteger(a) || !Bits(a, &v)) return;
  // Values up to 0xFF without a wide request are written as one raw byte. Others go through UTF-8
  // and are printed with 's', because they may take several bytes.
  if (wide || v > 0xFF) {
    std::string text;
    AppendUtf8(text, v);
    Emit(out, Rebuild(spec, "", 's', false), text.c_str());
  } else {
    Emit(out, Rebuild(spec, "", 'c', false), static_cast<int>(v));
  }
}

void FormatDouble(std::string& out, const Spec& spec, char conversion, const FormatArg& a) {
  double v;
  // Integers are accepted and converted, so "%f" of 1 prints 1.000000. The length is dropped from
  // the spec since the value is a plain double, even for "%Lf".
  switch (a.kind) {
    case FormatArg::Kind::Double: v = a.d; break;
    case FormatArg::Kind::Signed: v = static_cast<double>(a.i); break;
    case FormatArg::Kind::Unsigned: v = static_cast<double>(a.u); break;
    default: return;
  }
  Emit(out, Rebuild(spec, "", conversion), v);
}

}  // namespace

void FormatInto(std::string& out, const char* format, const FormatArg* args, std::size_t count) {
  if (format == nullptr) return;
  std::size_t next = 0;
  // Gives the next argument, or null once they run out. An argument counts as used even when its
  // kind does not fit, which keeps later conversions lined up with their own arguments.
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };

  const char* p = format;
  while (*p != 0) {
    if (*p != '%') {
      const char* percent = std::strchr(p, '%');
      std::size_t n = percent != nullptr ? static_cast<std::size_t>(percent - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    Spec spec;
    // The test for 0 is needed because strchr also finds the terminator of its search string, and
    // the loop would run past the end of the format.
    while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) {
      if (spec.flags.find(*p) == std::string::npos) spec.flags += *p;
      ++p;
    }
    if (*p == '*') {
      ++p;
      // Arguments are taken in the order width, precision, value. A "*" argument that is not an
      // integer is consumed but leaves the field as not given.
      const FormatArg* a = take();
      if (a != nullptr && IsInteger(*a)) {
        long long w = a->kind == FormatArg::Kind::Signed ? a->i : static_cast<long long>(a->u);
        if (w < 0) {  // a negative width is the "-" flag
          if (spec.flags.find('-') == std::string::npos) spec.flags += '-';
          // LLONG_MIN has no positive counterpart, so negating it would overflow; it goes straight
          // to the cap.
          w = w == LLONG_MIN ? kMaxField : -w;
        }
        spec.width = static_cast<int>(w > kMaxField ? kMaxField : w);
      }
    } else if (*p >= '0' && *p <= '9') {
      spec.width = ParseNumber(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const FormatArg* a = take();
        if (a != nullptr && IsInteger(*a)) {
          long long v = a->kind == FormatArg::Kind::Signed ? a->i : static_cast<long long>(a->u);
          // A negative precision counts as omitted, as in C.
          spec.precision = v < 0 ? -1 : static_cast<int>(v > kMaxField ? kMaxField : v);
        }
      } else {
        spec.precision = ParseNumber(p);
      }
    }
    // Length modifiers, including the Microsoft ones (I64, I32, I).
    bool longModifier = false;
    // Longer modifiers are tested before their prefixes: "hh" before "h", "ll" before "l", and
    // "I64" and "I32" before the lone "I" in the last branch.
    if (p[0] == 'h' && p[1] == 'h') {
      spec.length = Length::Char;
      p += 2;
    } else if (p[0] == 'h') {
      spec.length = Length::Short;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      spec.length = Length::Long;
      p += 2;
    } else if (p[0] == 'l') {
      spec.length = Length::Long;
      // Only a single "l" asks for a wide character, so "%lc" is always encoded as UTF-8 while
      // "%llc" is not.
      longModifier = true;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      spec.length = Length::Long;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      spec.length = Length::Int32;
      p += 3;
    } else if (*p != 0 && std::strchr("jztqLI", *p) != nullptr) {
      spec.length = Length::Long;
      ++p;
    }

    char conversion = *p;
    if (conversion == 0) {  // an unfinished spec is text
      // Copies from the "%" to the end of the format, so the loop can stop.
      out.append(start);
      break;
    }
    ++p;
    const FormatArg* a = nullptr;
    switch (conversion) {
      // Takes no argument and ignores flags and width, so "%5%" gives a bare "%".
      case '%': out.push_back('%'); break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if ((a = take()) != nullptr) FormatInteger(out, spec, conversion, *a);
        break;
      case 's':
      case 'S':
        if ((a = take()) != nullptr) FormatText(out, spec, *a);
        break;
      case 'c':
      case 'C':
        if ((a = take()) != nullptr) FormatCharacter(out, spec, longModifier || conversion == 'C', *a);
        break;
      case 'p':
        if ((a = take()) != nullptr) {
          unsigned long long bits;
          // Bits refuses texts, so their addresses are read here. Integers are printed as
          // addresses too; a double leaves the switch without output.
          if (a->kind == FormatArg::Kind::Text) bits = reinterpret_cast<std::uintptr_t>(a->s);
          else if (a->kind == FormatArg::Kind::WideText) bits = reinterpret_cast<std::uintptr_t>(a->w);
          else if (!Bits(*a, &bits)) break;
          Emit(out, Rebuild(spec, "", 'p', false),
               reinterpret_cast<const void*>(static_cast<std::uintptr_t>(bits)));
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if ((a = take()) != nullptr) FormatDouble(out, spec, conversion, *a);
        break;
      default:  // unknown (and "%n"): copied as it stands
        // p is already past the conversion character, so "%y" is copied whole. No value is taken,
        // and the next conversion gets the argument instead.
        out.append(start, static_cast<std::size_t>(p - start));
        break;
    }
  }
}

}  // namespace platform
