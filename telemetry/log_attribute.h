// Per-thread attributes that become the breadcrumbs of the issues a thread reports.
//
// A scope pushes a key and a view of its value on the calling thread's stack; nothing is copied
// until an issue is built, so the value's storage must stay valid and unchanged while the scope
// lives. Scopes must nest strictly: the destructor removes the top entry, whatever it is.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct LogAttribute {
  const char* key;       // NUL-terminated, not owned
  const void* value;     // first character (8-bit) or code unit (UTF-16), not owned
  std::uint32_t length;  // characters or code units; no terminator needed
  std::uint32_t isWide;  // 0: UTF-8 text, 1: UTF-16 text
};

using LogAttributeStack = std::vector<LogAttribute>;

// The calling thread's stack, bottom (pushed first) to top: empty when the thread starts, freed
// when it ends. Also usable from destructors that run while the thread ends.
const LogAttributeStack& ThreadLogAttributes();

class ScopedLogAttribute {
 public:
  ScopedLogAttribute(const char* key, std::string_view value);
  ScopedLogAttribute(const char* key, std::u16string_view value);
  ~ScopedLogAttribute();

  ScopedLogAttribute(const ScopedLogAttribute&) = delete;
  ScopedLogAttribute& operator=(const ScopedLogAttribute&) = delete;

 private:
  LogAttributeStack* stack_;
};
