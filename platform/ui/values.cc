// Script values: scalars inline, strings (UTF-16), arrays and ordered maps on the heap, owned by
// the value and copied deeply, so a value can move between threads freely.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/win32/text.h"

namespace {

using String = std::u16string;
using Array = std::vector<VALUE>;
using Map = std::vector<std::pair<VALUE, VALUE>>;

// Implements the tagged script value: t names the type, u holds the units, and d is either the
// scalar's bits or a pointer to a heap String, Array or Map. Release and DeepCopy carry the rule
// that a payload has one owning VALUE, and the public Value functions build on them. JsonParser
// turns text into values through those functions, while AppendSource and ValueText write values
// out as source or plain text. A VALUE has to be initialised before a setter gets it, because the
// setter frees the old payload.
bool IsHeap(UINT type) { return type == T_STRING || type == T_ARRAY || type == T_MAP; }

// Reads d as an address without checking the type, so callers test t first; the same goes for the
// two functions below.
String* StringPtr(const VALUE& v) { return reinterpret_cast<String*>(static_cast<std::uintptr_t>(v.d)); }
Array* ArrayPtr(const VALUE& v) { return reinterpret_cast<Array*>(static_cast<std::uintptr_t>(v.d)); }
Map* MapPtr(const VALUE& v) { return reinterpret_cast<Map*>(static_cast<std::uintptr_t>(v.d)); }

template <class T>
UINT64 PayloadOf(T* object) {
  return static_cast<UINT64>(reinterpret_cast<std::uintptr_t>(object));
}

// Frees the payload with everything nested in it and leaves the value undefined, so a second
// release does nothing. VALUE doesn't free itself, which is why elements are released one by one
// before their container is deleted.
void Release(VALUE* v) {
  switch (v->t) {
    case T_STRING:
      delete StringPtr(*v);
      break;
    case T_ARRAY: {
      Array* items = ArrayPtr(*v);
      for (VALUE& item : *items) Release(&item);
      delete items;
      break;
    }
    case T_MAP: {
      Map* pairs = MapPtr(*v);
      for (auto& [key, item] : *pairs) {
        Release(&key);
        Release(&item);
      }
      delete pairs;
      break;
    }
    default:
      break;
  }
  *v = VALUE{T_UNDEFINED, 0, 0};
}

// The bitwise copy is already right for scalars; for heap types d is then replaced by a newly
// built container. Without that, two values would own one payload and both would delete it.
VALUE DeepCopy(const VALUE& v) {
  VALUE out{v.t, v.u, v.d};
  switch (v.t) {
    case T_STRING:
      out.d = PayloadOf(new String(*StringPtr(v)));
      break;
    case T_ARRAY: {
      auto* items = new Array;
      items->reserve(ArrayPtr(v)->size());
      for (const VALUE& item : *ArrayPtr(v)) items->push_back(DeepCopy(item));
      out.d = PayloadOf(items);
      break;
    }
    case T_MAP: {
      auto* pairs = new Map;
      pairs->reserve(MapPtr(v)->size());
      for (const auto& [key, item] : *MapPtr(v)) pairs->emplace_back(DeepCopy(key), DeepCopy(item));
      out.d = PayloadOf(pairs);
      break;
    }
    default:
      break;
  }
  return out;
}

// Compares the type, then string content or raw payload bits. The integer 1 and the float 1.0 are
// therefore different keys, as are 0.0 and -0.0, and an array or map never matches, not even
// itself.
bool SameKey(const VALUE& a, const VALUE& b) {
  if (a.t != b.t) return false;
  if (a.t == T_STRING) return *StringPtr(a) == *StringPtr(b);
  if (IsHeap(a.t)) return false;
  return a.d == b.d;
}

// d holds the double's bit pattern, so it is copied as bytes; a cast would convert the integer's
// value instead.
double FloatOf(const VALUE& v) {
  double d;
  std::memcpy(&d, &v.d, sizeof d);
  return d;
}

// ECMAScript's Number::toString: the shortest digits that round-trip, in fixed notation for
// exponents from -7 to 20, else "d.ddde+N".
std::string JsNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Negative zero compares equal to 0 and so loses its sign, as in JavaScript.
  if (value == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, end);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e = text.find('e');
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // k counts the significant digits and n says how many of them stand before the decimal point:
  // 1500 arrives as 1.5e+03 and gives digits 15, k = 2, n = 4.
  const int k = static_cast<int>(digits.size());
  const int n = std::stoi(text.substr(e + 1)) + 1;
  std::string out;
  // Pads with zeros, so 15 with n = 4 becomes 1500. With the limit of 21, 1e21 (n = 22) is the
  // first power of ten to get an exponent.
  if (k <= n && n <= 21) {
    out = digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // 15 with n = -3 becomes 0.00015, with three zeros after the point.
    out = "0." + std::string(-n, '0') + digits;
  } else {
    // 1.5e-7 has n = -6 and ends up here. A single digit gets no point, as in 1e+21.
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
  }
  return sign + out;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. Surrogates aren't rejected here, so AppendQuoted sorts them out before
// calling.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A JSON string literal; lone surrogates stay escapes so nothing is lost.
void AppendQuoted(std::string& out, std::u16string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto escape = [&](char16_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  };
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\b': out += "\\b"; continue;
      case u'\f': out += "\\f"; continue;
      default: break;
    }
    // U+2028 and U+2029 may stand in JSON strings, but before ES2019 they ended the line inside a
    // JavaScript literal, and this text serves both forms.
    if (c < 0x20 || c == 0x2028 || c == 0x2029) {
      escape(c);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // Joins a valid pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment
      // below skips the low half.
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      escape(c);
    } else {
      AppendUtf8(out, c);
    }
  }
  out.push_back('"');
}

enum class Form { JavaScript, Json };

// Recurses through arrays and maps in stored order. The two forms part ways for undefined or
// unknown types, big integers and non-finite numbers.
void AppendSource(std::string& out, const VALUE& v, Form form) {
  switch (v.t) {
    case T_UNDEFINED:
      out += form == Form::Json ? "null" : "undefined";
      return;
    case T_NULL:
      out += "null";
      return;
    case T_BOOL:
      out += v.d != 0 ? "true" : "false";
      return;
    case T_INT:
      // Integers are stored sign-extended to 64 bits, so cutting back to 32 bits restores negative
      // ones too.
      out += std::to_string(static_cast<std::int32_t>(v.d));
      return;
    case T_BIG_INT:
      out += std::to_string(static_cast<std::int64_t>(v.d));
      if (form == Form::JavaScript) out.push_back('n');
      return;
    case T_FLOAT: {
      const double d = FloatOf(v);
      // JSON has no way to write NaN or the infinities, so they become null; JavaScript source
      // keeps them by name.
      out += form == Form::Json && !std::isfinite(d) ? "null" : JsNumber(d);
      return;
    }
    case T_STRING:
      AppendQuoted(out, *StringPtr(v));
      return;
    case T_ARRAY: {
      out.push_back('[');
      bool first = true;
      for (const VALUE& item : *ArrayPtr(v)) {
        if (!first) out.push_back(',');
        first = false;
        AppendSource(out, item, form);
      }
      out.push_back(']');
      return;
    }
    case T_MAP: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *MapPtr(v)) {
        if (!first) out.push_back(',');
        first = false;
        if (key.t == T_STRING) {
          AppendQuoted(out, *StringPtr(key));
        } else {
          AppendQuoted(out, platform::Utf8ToUtf16(platform::ui::detail::ValueText(key)));
        }
        out.push_back(':');
        AppendSource(out, item, form);
      }
      out.push_back('}');
      return;
    }
    default:
      out += form == Form::Json ? "null" : "undefined";
      return;
  }
}

// ---- JSON text -> value

class JsonParser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Accepts one value with optional space around it and fails on anything left over. After a
  // failure out may hold a half-built value, which ParseJson releases.
  bool Parse(VALUE* out) {
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  // Bounds the recursion, and so the stack, for deeply nested input. The outermost value has depth
  // 0; one at depth 201 is refused.
  static constexpr int kMaxDepth = 200;

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Moves pos_ only on a match, so the next word can be tried from the same place. What follows
  // isn't checked: for truex the caller fails on the x.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ParseValue(VALUE* out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return ParseObject(out, depth);
    if (c == '[') return ParseArray(out, depth);
    if (c == '"') {
      String s;
      if (!ParseString(&s)) return false;
      ValueStringDataSet(out, s.c_str(), static_cast<UINT>(s.size()), UT_STRING_STRING);
      return true;
    }
    if (Literal("true")) return ValueIntDataSet(out, 1, T_BOOL, 0) == HV_OK;
    if (Literal("false")) return ValueIntDataSet(out, 0, T_BOOL, 0) == HV_OK;
    if (Literal("null")) {
      ValueClear(out);
      out->t = T_NULL;
      return true;
    }
    return ParseNumber(out);
  }

  // Walks the JSON grammar by hand before converting, since from_chars would also take forms that
  // JSON forbids, such as inf.
  bool ParseNumber(VALUE* out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      // A zero ends the integer part, so 012 stops after the 0 and the caller then fails on the 1.
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      std::int32_t i = 0;
      auto [ptr, ec] = std::from_chars(first, last, i);
      // Whole numbers that fit 32 bits become T_INT; 2147483648 doesn't fit and goes on to the
      // double conversion below.
      if (ec == std::errc() && ptr == last) return ValueIntDataSet(out, i, T_INT, 0) == HV_OK;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ptr != last) return false;
    // from_chars leaves d untouched when the number is out of range, so strtod supplies the
    // result, such as infinity for 1e999.
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(first, last).c_str(), nullptr);
    return ValueFloatDataSet(out, d, T_FLOAT, 0) == HV_OK;
  }

  // Reads the four hex digits of an escape as one UTF-16 unit, high digit first.
  bool Hex4(char16_t* unit) {
    if (text_.size() - pos_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    *unit = static_cast<char16_t>(v);
    return true;
  }

  // One UTF-8 sequence; a malformed one becomes U+FFFD.
  void DecodeUtf8(String* s) {
    const auto b0 = static_cast<unsigned char>(text_[pos_]);
    // The number of continuation bytes that must follow, or -1 for a byte that can't start a
    // sequence, such as a stray continuation byte or C0.
    int extra = b0 >= 0xF0 && b0 <= 0xF4 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC2 && b0 < 0xE0 ? 1 : -1;
    if (b0 >= 0xF5) extra = -1;
    ++pos_;
    if (extra < 0 || text_.size() - pos_ < static_cast<std::size_t>(extra)) {
      s->push_back(u'\uFFFD');
      return;
    }
    // Keeps the lead byte's own bits: the mask is 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t c = b0 & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      // pos_ stays on the offending byte, which is then read as the next character; a quote there
      // still ends the string.
      if ((b & 0xC0) != 0x80) {
        s->push_back(u'\uFFFD');
        return;
      }
      c = (c << 6) | (b & 0x3F);
      ++pos_;
    }
    // The smallest code point allowed for each length; a lower one is an overlong form. Encoded
    // surrogates and values past 10FFFF are replaced as well.
    const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      s->push_back(u'\uFFFD');
    } else if (c >= 0x10000) {
      s->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      s->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      s->push_back(static_cast<char16_t>(c));
    }
  }

  // Starts on the opening quote and leaves pos_ behind the closing one. Running out of text or
  // meeting a raw control character is a failure.
  bool ParseString(String* s) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (static_cast<unsigned char>(c) < 0x80) {
          s->push_back(static_cast<char16_t>(c));
          ++pos_;
        } else {
          DecodeUtf8(s);
        }
        continue;
      }
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': s->push_back(u'"'); break;
        case '\\': s->push_back(u'\\'); break;
        case '/': s->push_back(u'/'); break;
        case 'b': s->push_back(u'\b'); break;
        case 'f': s->push_back(u'\f'); break;
        case 'n': s->push_back(u'\n'); break;
        case 'r': s->push_back(u'\r'); break;
        case 't': s->push_back(u'\t'); break;
        case 'u': {
          char16_t unit;
          if (!Hex4(&unit)) return false;
          // Units are stored as they come, so an escaped surrogate pair is completed by two passes
          // and a lone one is kept.
          s->push_back(unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ParseArray(VALUE* out, int depth) {
    ++pos_;
    ValueClear(out);
    out->t = T_ARRAY;
    // out owns the array from the start, so items parsed before a failure are freed with it.
    out->d = PayloadOf(new Array);
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      VALUE item{};
      if (!ParseValue(&item, depth + 1)) {
        ValueClear(&item);
        return false;
      }
      // The struct copy hands ownership to the array, so item isn't cleared on this path.
      ArrayPtr(*out)->push_back(item);
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      // After a comma the loop demands another value, so [1,] is refused.
      if (text_[pos_++] != ',') return false;
    }
  }

  bool ParseObject(VALUE* out, int depth) {
    ++pos_;
    ValueClear(out);
    out->t = T_MAP;
    out->d = PayloadOf(new Map);
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      String key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
      VALUE item{};
      if (!ParseValue(&item, depth + 1)) {
        ValueClear(&item);
        return false;
      }
      VALUE k{};
      ValueStringDataSet(&k, key.c_str(), static_cast<UINT>(key.size()), UT_STRING_STRING);
      // The setter makes its own copies, so k and item are still owned here and are cleared below.
      // A repeated key gets the later item but keeps its first place in the order.
      ValueSetValueToKey(out, &k, &item);
      ValueClear(&k);
      ValueClear(&item);
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_++] != ',') return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Overwrites without freeing, which suits fresh memory; on a value that owns a payload it would
// leak, and ValueClear is the call for that.
UINT ValueInit(VALUE* value) {
  if (value == nullptr) return HV_BAD_PARAMETER;
  *value = VALUE{T_UNDEFINED, 0, 0};
  return HV_OK;
}

UINT ValueClear(VALUE* value) {
  if (value == nullptr) return HV_BAD_PARAMETER;
  Release(value);
  return HV_OK;
}

UINT ValueCopy(VALUE* destination, const VALUE* source) {
  if (destination == nullptr || source == nullptr) return HV_BAD_PARAMETER;
  if (destination == source) return HV_OK;
  // Copying before the release lets source be an element inside destination.
  VALUE copy = DeepCopy(*source);
  Release(destination);
  *destination = copy;
  return HV_OK;
}

UINT ValueType(const VALUE* value, UINT* type, UINT* units) {
  if (value == nullptr) return HV_BAD_PARAMETER;
  if (type != nullptr) *type = value->t;
  if (units != nullptr) *units = value->u;
  return HV_OK;
}

// Accepts booleans as well as integers; floats and big integers are refused, not converted.
UINT ValueIntData(const VALUE* value, INT* data) {
  if (value == nullptr || data == nullptr) return HV_BAD_PARAMETER;
  if (value->t != T_INT && value->t != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  *data = static_cast<INT>(static_cast<std::int32_t>(value->d));
  return HV_OK;
}

UINT ValueIntDataSet(VALUE* value, INT data, UINT type, UINT units) {
  if (value == nullptr || type == T_STRING || (type == T_ARRAY && data < 0)) return HV_BAD_PARAMETER;
  // T_ARRAY makes an array of `data` undefined items, T_MAP an empty map.
  if (type == T_ARRAY || type == T_MAP) {
    const UINT64 payload = type == T_ARRAY ? PayloadOf(new Array(data, VALUE{T_UNDEFINED, 0, 0}))
                                           : PayloadOf(new Map);
    Release(value);
    *value = VALUE{type, units, payload};
    return HV_OK;
  }
  Release(value);
  *value = VALUE{type, units, static_cast<UINT64>(static_cast<std::int64_t>(data))};
  return HV_OK;
}

UINT ValueInt64Data(const VALUE* value, LONGLONG* data) {
  if (value == nullptr || data == nullptr) return HV_BAD_PARAMETER;
  if (value->t != T_BIG_INT) return HV_INCOMPATIBLE_TYPE;
  *data = static_cast<LONGLONG>(value->d);
  return HV_OK;
}

UINT ValueInt64DataSet(VALUE* value, LONGLONG data, UINT type, UINT units) {
  // With a heap type, Release would later take this number for a pointer and delete it.
  if (value == nullptr || IsHeap(type)) return HV_BAD_PARAMETER;
  Release(value);
  *value = VALUE{type, units, static_cast<UINT64>(data)};
  return HV_OK;
}

UINT ValueFloatData(const VALUE* value, double* data) {
  if (value == nullptr || data == nullptr) return HV_BAD_PARAMETER;
  if (value->t != T_FLOAT) return HV_INCOMPATIBLE_TYPE;
  *data = FloatOf(*value);
  return HV_OK;
}

UINT ValueFloatDataSet(VALUE* value, double data, UINT type, UINT units) {
  if (value == nullptr || IsHeap(type)) return HV_BAD_PARAMETER;
  Release(value);
  VALUE v{type, units, 0};
  std::memcpy(&v.d, &data, sizeof data);
  *value = v;
  return HV_OK;
}

// Hands out a pointer into the value's own string, good until the value is changed or cleared. The
// text ends in a zero unit that numChars doesn't count.
UINT ValueStringData(const VALUE* value, LPCWSTR* chars, UINT* numChars) {
  if (value == nullptr || chars == nullptr) return HV_BAD_PARAMETER;
  if (value->t != T_STRING) return HV_INCOMPATIBLE_TYPE;
  const String* s = StringPtr(*value);
  *chars = s->c_str();
  if (numChars != nullptr) *numChars = static_cast<UINT>(s->size());
  return HV_OK;
}

UINT ValueStringDataSet(VALUE* value, LPCWSTR chars, UINT numChars, UINT units) {
  if (value == nullptr || (chars == nullptr && numChars != 0)) return HV_BAD_PARAMETER;
  // Built before the release, so chars may point into the value's own string. Null with a count of
  // 0 makes an empty string.
  auto* s = chars == nullptr ? new String : new String(chars, numChars);
  Release(value);
  *value = VALUE{T_STRING, units, PayloadOf(s)};
  return HV_OK;
}

UINT ValueSetValueToKey(VALUE* value, const VALUE* key, const VALUE* item) {
  if (value == nullptr || key == nullptr || item == nullptr) return HV_BAD_PARAMETER;
  // Copies first: key or item may live inside the value.
  VALUE keyCopy = DeepCopy(*key);
  VALUE itemCopy = DeepCopy(*item);
  // A value of another type is dropped and becomes an empty map, without an error.
  if (value->t != T_MAP) {
    Release(value);
    *value = VALUE{T_MAP, 0, PayloadOf(new Map)};
  }
  for (auto& [k, v] : *MapPtr(*value)) {
    if (SameKey(k, keyCopy)) {
      // The stored key stays, so the copy isn't needed; the copy of the item is taken over by the
      // map.
      Release(&keyCopy);
      Release(&v);
      v = itemCopy;
      return HV_OK;
    }
  }
  MapPtr(*value)->emplace_back(keyCopy, itemCopy);
  return HV_OK;
}

UINT ValueNthElementValueSet(VALUE* value, INT n, const VALUE* item) {
  if (value == nullptr || item == nullptr || n < 0) return HV_BAD_PARAMETER;
  VALUE itemCopy = DeepCopy(*item);
  if (value->t != T_ARRAY) {
    Release(value);
    *value = VALUE{T_ARRAY, 0, PayloadOf(new Array)};
  }
  Array* items = ArrayPtr(*value);
  // Writing past the end fills the gap: n = 4 on two items gives five, with 2 and 3 undefined.
  if (static_cast<std::size_t>(n) >= items->size()) items->resize(n + 1, VALUE{T_UNDEFINED, 0, 0});
  Release(&(*items)[n]);
  (*items)[n] = itemCopy;
  return HV_OK;
}

// Strings and scalars count as 0 with HV_OK, so this doesn't give a string's length.
UINT ValueElementsCount(const VALUE* value, INT* count) {
  if (value == nullptr || count == nullptr) return HV_BAD_PARAMETER;
  if (value->t == T_ARRAY) {
    *count = static_cast<INT>(ArrayPtr(*value)->size());
  } else if (value->t == T_MAP) {
    *count = static_cast<INT>(MapPtr(*value)->size());
  } else {
    *count = 0;
  }
  return HV_OK;
}

// For a map this gives the nth item in insertion order, without its key. A bad index clears item,
// while a value that is no container leaves it as it was.
UINT ValueNthElementValue(const VALUE* value, INT n, VALUE* item) {
  if (value == nullptr || item == nullptr) return HV_BAD_PARAMETER;
  const VALUE* found = nullptr;
  if (value->t == T_ARRAY) {
    if (n >= 0 && static_cast<std::size_t>(n) < ArrayPtr(*value)->size()) found = &(*ArrayPtr(*value))[n];
  } else if (value->t == T_MAP) {
    if (n >= 0 && static_cast<std::size_t>(n) < MapPtr(*value)->size()) found = &(*MapPtr(*value))[n].second;
  } else {
    return HV_INCOMPATIBLE_TYPE;
  }
  if (found == nullptr) {
    Release(item);
    return HV_BAD_PARAMETER;
  }
  return ValueCopy(item, found);
}

UINT ValueGetValueOfKey(const VALUE* value, const VALUE* key, VALUE* item) {
  if (value == nullptr || key == nullptr || item == nullptr) return HV_BAD_PARAMETER;
  if (value->t != T_MAP) return HV_INCOMPATIBLE_TYPE;
  for (const auto& [k, v] : *MapPtr(*value)) {
    if (SameKey(k, *key)) return ValueCopy(item, &v);
  }
  // A missing key is no error; the result looks the same as a key stored with an undefined item.
  Release(item);
  return HV_OK;
}

UINT ValueToString(VALUE* value, UINT how) {
  if (value == nullptr || how != CVT_SIMPLE) return HV_BAD_PARAMETER;
  // Returning early keeps a string's units, which the setter below would replace.
  if (value->t == T_STRING) return HV_OK;
  const std::u16string text = platform::Utf8ToUtf16(platform::ui::detail::ValueText(*value));
  return ValueStringDataSet(value, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_STRING);
}

namespace platform::ui {

std::string ValueToJavaScript(const VALUE& value) {
  std::string out;
  AppendSource(out, value, Form::JavaScript);
  return out;
}

namespace detail {

// Plain text without quotes or escapes, unlike AppendSource. An unknown type gives an empty
// string.
std::string ValueText(const VALUE& v) {
  switch (v.t) {
    case T_UNDEFINED: return "undefined";
    case T_NULL: return "null";
    case T_BOOL: return v.d != 0 ? "true" : "false";
    case T_INT: return std::to_string(static_cast<std::int32_t>(v.d));
    case T_BIG_INT: return std::to_string(static_cast<std::int64_t>(v.d));
    case T_FLOAT: return JsNumber(FloatOf(v));
    case T_STRING: return Utf16ToUtf8Lossy(*StringPtr(v));
    case T_ARRAY: {
      // As the page's String(array): items joined by commas, null and undefined as nothing.
      std::string out;
      bool first = true;
      for (const VALUE& item : *ArrayPtr(v)) {
        if (!first) out.push_back(',');
        first = false;
        // The comma is written even when the item adds nothing, so [1,[2,null]] gives "1,2,".
        if (item.t != T_UNDEFINED && item.t != T_NULL) out += ValueText(item);
      }
      return out;
    }
    case T_MAP: return "[object Object]";
    default: return "";
  }
}

// out is cleared before parsing and again after a failure, so the caller gets a whole value or
// undefined, never a part.
bool ParseJson(std::string_view text, VALUE* out) {
  if (out == nullptr) return false;
  Release(out);
  if (JsonParser(text).Parse(out)) return true;
  Release(out);
  return false;
}

std::string ValueToJson(const VALUE& value) {
  std::string out;
  AppendSource(out, value, Form::Json);
  return out;
}

// Doesn't convert as ValueText does: a number gives an empty string, just like an empty string
// value.
std::string StringOf(const VALUE& value) {
  return value.t == T_STRING ? Utf16ToUtf8Lossy(*StringPtr(value)) : std::string();
}

// Returns a pointer into the map, not a copy, so it is good only while the map is unchanged. Null
// means that the key is missing or the value is no map.
const VALUE* MapItem(const VALUE& map, std::u16string_view key) {
  if (map.t != T_MAP) return nullptr;
  for (const auto& [k, v] : *MapPtr(map)) {
    if (k.t == T_STRING && *StringPtr(k) == key) return &v;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace platform::ui
