// A stand-in for the engine library: its entry point calls the functions the executable exports
// and records what they returned, for the test to read back.
#include <cstdio>
#include <string>
#include <string_view>

#include "shell/exports.h"

namespace {

std::string g_results;
const void* g_imports[5] = {};

// Printable ASCII as is, other units as \uXXXX.
std::string Escape(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
      out.push_back(static_cast<char>(unit));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      out += escaped;
    }
  }
  return out;
}

// Printable ASCII as is, other bytes as \xXX.
std::string Escape(std::u8string_view text) {
  std::string out;
  for (char8_t byte : text) {
    if (byte >= 0x20 && byte < 0x7F && byte != u8'\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      out += escaped;
    }
  }
  return out;
}

void Record(const char* name, const std::string& value) {
  g_results += name;
  g_results += '=';
  g_results += value;
  g_results += '\n';
}

}  // namespace

extern "C" void EntryPoint(void* instance) {
  g_results.clear();
  char pointer[32];
  std::snprintf(pointer, sizeof pointer, "%p", instance);
  Record("instance", pointer);

  // Keys are not terminated: the '!' behind each key lies outside its length.
  Record("ResourceKeyToWString", Escape(ResourceKeyToWString({"ui/img/logo\xFF.png!", 16})));
  Record("ResourceKeyToWStringPath", Escape(ResourceKeyToWStringPath({"ui/img/logo.png/!", 15})));
  Record("ResourceKeyToWStringPath(no folder)", Escape(ResourceKeyToWStringPath({"main.htm/", 8})));

  Record("WStringToUTF8(view)",
         Escape(WStringToUTF8(std::u16string_view(u"A\u00E9\u20AC\U0001F600"))));
  const char16_t units[] = {0xD83D, u'A', 0xDC00};
  std::u8string appended = u8"x";
  WStringToUTF8(units, 3, appended);
  Record("WStringToUTF8(append)", Escape(appended));

  Record("find_last_of", std::to_string(find_last_of("ui/img/logo.png/", 15, '/')));
  char absent[32];
  std::snprintf(absent, sizeof absent, "%llx", find_last_of("main.htm/", 8, '/'));
  Record("find_last_of(absent)", absent);

  g_imports[0] = reinterpret_cast<const void*>(&ResourceKeyToWString);
  g_imports[1] = reinterpret_cast<const void*>(&ResourceKeyToWStringPath);
  g_imports[2] = reinterpret_cast<const void*>(
      static_cast<std::u8string (*)(std::u16string_view)>(&WStringToUTF8));
  g_imports[3] = reinterpret_cast<const void*>(
      static_cast<void (*)(const char16_t*, unsigned long long, std::u8string&)>(&WStringToUTF8));
  g_imports[4] = reinterpret_cast<const void*>(&find_last_of);
}

// One "name=value" line per call, in the order above.
extern "C" const char* QvResults() { return g_results.c_str(); }

// The addresses this library bound the five functions to, in the order of their declarations.
extern "C" const void* const* QvImports() { return g_imports; }
