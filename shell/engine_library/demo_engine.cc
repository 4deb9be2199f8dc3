// The demo game's engine library: its entry point converts a text with one of the functions the
// executable exports and appends what it got, and the instance handle it was given, to the file
// that ORVIX_TEST_ENGINE_RECORD names.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/exports.h"

extern "C" void EntryPoint(void* instance) {
  const std::u8string text = WStringToUTF8(std::u16string_view(u"Vantorix \u2713"));
  const char* path = std::getenv("ORVIX_TEST_ENGINE_RECORD");
  if (path == nullptr || path[0] == 0) return;
  FILE* record = std::fopen(path, "a");
  if (record == nullptr) return;
  std::fprintf(record, "EntryPoint ran: %s\ninstance: %p\n",
               reinterpret_cast<const char*>(text.c_str()), instance);
  std::fclose(record);
}
