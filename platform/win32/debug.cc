/*
 * Both calls drop a null text and pass the rest to the function in g_sink, the wide one after
 * converting it to UTF-8. The default sink writes only if the tracer check, whose answer is kept
 * from its first use, found one. The sink runs on the calling thread.
 */
#include "platform/win32/debug.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/win32/internal.h"
#include "platform/win32/text.h"

namespace {

// Whether a tracer (a debugger) was attached when the process first wrote debugger output.
bool TracerAttached() {
  static const bool attached = [] {
    std::string content;
    if (!platform::ReadWholeFile("/proc/self/status", &content)) return false;
    std::istringstream status(content);
    for (std::string line; std::getline(status, line);) {
      // Ten is the length of "TracerPid:"; atol skips the blank after it, so a value of 0 means
      // untraced.
      if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
    }
    return false;
  }();
  return attached;
}

void DefaultSink(bool /*wide*/, std::string_view text) {
  if (!TracerAttached()) return;
  while (!text.empty()) {
    // write may take only part of the text, so the loop continues with the rest.
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::atomic<platform::DebugOutputSink> g_sink{&DefaultSink};

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  g_sink.load()(false, text);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  try {
    g_sink.load()(true, platform::Utf16ToUtf8Lossy(text));
  } catch (...) {  // out of memory: the text is dropped
  }
}

namespace platform {

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
  return g_sink.exchange(sink != nullptr ? sink : &DefaultSink);
}

}  // namespace platform
