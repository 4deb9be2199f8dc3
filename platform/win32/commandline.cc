// The command line: the process's arguments joined with Windows quoting, and the Windows rules
// that split such a text back into arguments.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<std::u16string> Split(std::u16string_view text) {
  std::vector<std::u16string> arguments;
  std::size_t i = 0, n = text.size();

  // The program name: quoted up to the next quote, else up to the first blank; backslashes are
  // plain characters here.
  std::u16string program;
  if (n > 0 && text[0] == u'"') {
    for (i = 1; i < n && text[i] != u'"'; ++i) program.push_back(text[i]);
    if (i < n) ++i;
  } else {
    for (; i < n && !IsBlank(text[i]); ++i) program.push_back(text[i]);
  }
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) break;
    std::u16string argument;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(text[i]))) {
      char16_t c = text[i];
      if (c == u'\\') {
        std::size_t run = 0;
        while (i + run < n && text[i + run] == u'\\') ++run;
        i += run;
        if (i < n && text[i] == u'"') {
          // 2n backslashes and a quote: n backslashes, the quote is a delimiter (handled next);
          // 2n+1: n backslashes and a literal quote.
          argument.append(run / 2, u'\\');
          if (run % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
        } else {
          argument.append(run, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < n && text[i + 1] == u'"') {  // "" inside quotes: a literal quote
          argument.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(c);
        ++i;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

void AppendProgram(std::u16string* out, const std::u16string& program) {
  bool quote = program.empty() || program.find_first_of(u" \t") != std::u16string::npos;
  if (quote) out->push_back(u'"');
  out->append(program);
  if (quote) out->push_back(u'"');
}

void AppendArgument(std::u16string* out, const std::u16string& argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
    out->append(argument);  // backslashes not followed by a quote are literal
    return;
  }
  out->push_back(u'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t run = 0;
    while (i < argument.size() && argument[i] == u'\\') {
      ++run;
      ++i;
    }
    if (i == argument.size()) {
      out->append(run * 2, u'\\');  // doubled, so that the closing quote stays a delimiter
      break;
    }
    if (argument[i] == u'"') {
      out->append(run * 2 + 1, u'\\');
    } else {
      out->append(run, u'\\');
    }
    out->push_back(argument[i]);
  }
  out->push_back(u'"');
}

std::u16string ExecutablePath() {
  std::vector<WCHAR> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  return std::u16string(buffer.data(), n);
}

std::u16string* BuildCommandLine() {
  std::string raw;
  platform::ReadWholeFile("/proc/self/cmdline", &raw);
  std::vector<std::u16string> arguments;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view argument(raw.data() + start, end - start);
    if (arguments.empty() && argument.starts_with('/')) {
      arguments.push_back(platform::PosixToDosPath(argument));
    } else {
      arguments.push_back(platform::Utf8ToUtf16(argument));
    }
    start = end + 1;
  }
  if (arguments.empty()) arguments.push_back(ExecutablePath());
  return new std::u16string(platform::QuoteCommandLine(arguments));
}

}  // namespace

namespace platform {

std::u16string QuoteCommandLine(const std::vector<std::u16string>& arguments) {
  std::u16string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      AppendProgram(&out, arguments[i]);
    } else {
      out.push_back(u' ');
      AppendArgument(&out, arguments[i]);
    }
  }
  return out;
}

}  // namespace platform

LPWSTR GetCommandLineW() {
  // Built once; the text lives as long as the process.
  static std::u16string* const text = []() -> std::u16string* {
    try {
      return BuildCommandLine();
    } catch (...) {
      return nullptr;
    }
  }();
  static WCHAR empty[1] = {0};
  return text != nullptr ? text->data() : empty;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount) {
  if (argumentCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::vector<std::u16string> arguments;
    if (commandLine == nullptr || commandLine[0] == 0) {
      arguments.push_back(ExecutablePath());
    } else {
      arguments = Split(commandLine);
    }
    // One block: the pointer array (with a final null) and then the terminated texts.
    std::size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
    for (const auto& argument : arguments) bytes += (argument.size() + 1) * sizeof(WCHAR);
    auto* array = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (array == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* text = reinterpret_cast<WCHAR*>(array + arguments.size() + 1);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      array[i] = text;
      std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WCHAR));
      text += arguments[i].size() + 1;
    }
    array[arguments.size()] = nullptr;
    *argumentCount = static_cast<int>(arguments.size());
    return array;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}
