#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace {

using Arguments = std::vector<std::u16string>;

// Splits with CommandLineToArgvW and checks that the result is one block ending in a null.
Arguments Split(const char16_t* commandLine) {
  int count = -1;
  LPWSTR* argv = CommandLineToArgvW(commandLine, &count);
  EXPECT_NE(argv, nullptr);
  if (argv == nullptr) return {};
  Arguments out(argv, argv + count);
  EXPECT_EQ(argv[count], nullptr);
  for (int i = 0; i < count; ++i) {
    // The texts live inside the block, after the pointer array.
    EXPECT_GT(reinterpret_cast<const char*>(argv[i]), reinterpret_cast<const char*>(argv + count));
  }
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

TEST(CommandLineToArgvW, SplitsWithTheWindowsRules) {
  struct Case {
    const char16_t* line;
    Arguments expected;
  };
  const Case cases[] = {
      {u"orvix.exe", {u"orvix.exe"}},
      {u"orvix.exe -uninstall", {u"orvix.exe", u"-uninstall"}},
      {u"\"C:\\Program Files\\orvix.exe\" a b", {u"C:\\Program Files\\orvix.exe", u"a", u"b"}},
      // The program name ends at a blank or tab and knows no backslash escapes.
      {u"Z:\\dir\\a\\\"b c", {u"Z:\\dir\\a\\\"b", u"c"}},
      {u"prog\ta", {u"prog", u"a"}},
      {u"\"unterminated name", {u"unterminated name"}},
      // Blanks and tabs separate; runs collapse; trailing blanks add nothing.
      {u"p  a \t b\t\t", {u"p", u"a", u"b"}},
      // Quotes group and vanish; quoting may start in the middle of an argument.
      {u"p \"a b\" c\"d e\"f", {u"p", u"a b", u"cd ef"}},
      // Empty arguments.
      {u"p \"\" x \"\"", {u"p", u"", u"x", u""}},
      // Backslashes: literal unless they precede a quote.
      {u"p a\\b a\\\\b a\\", {u"p", u"a\\b", u"a\\\\b", u"a\\"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},          // 1 backslash + quote: literal quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2 backslashes + quote: 1 backslash, quoting
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // 3 backslashes + quote: 1 backslash + quote
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
      // Two quotes inside quotes: a literal quote.
      {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},
      // An unterminated quote runs to the end.
      {u"p \"a b", {u"p", u"a b"}},
      // Text right after a quoted program name starts the next argument.
      {u"\"p\"x y", {u"p", u"x", u"y"}},
      {u" a", {u"", u"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.line));
    EXPECT_EQ(Split(c.line), c.expected);
  }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheExecutablePath) {
  WCHAR path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(Split(u""), Arguments{path});
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(u"a b", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(QuoteCommandLine, SplitsBackIntoTheSameArguments) {
  const Arguments cases[] = {
      {u"orvix.exe"},
      {u"Z:\\home\\ana\\My Games\\orvix.exe", u"-uninstall"},
      {u"", u"a"},
      {u"p", u"", u"", u"x"},
      {u"p", u"with blank", u"with\ttab", u"new\nline"},
      {u"p", u"a\"b", u"\"", u"\"\"", u"\"quoted\""},
      {u"p", u"a\\b", u"trailing\\", u"trailing blank\\", u"\\\\server\\share", u"\\"},
      {u"p", u"a\\\"b", u"a\\\\\"b c", u"\\\"", u"x\\\\"},
      {u"Z:\\dir\\a\\b.exe", u"ümlaut", u"\U0001F600"},
  };
  for (const Arguments& arguments : cases) {
    std::u16string line = platform::QuoteCommandLine(arguments);
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(line));
    EXPECT_EQ(Split(line.c_str()), arguments);
  }
  // Arguments that need no quoting stay as they are.
  EXPECT_EQ(platform::QuoteCommandLine({u"p", u"-uninstall", u"a\\b"}), u"p -uninstall a\\b");
}

TEST(GetCommandLineW, IsTheProcessArgumentsQuoted) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Arguments expected;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    std::string argument = raw.substr(start, end - start);
    expected.push_back(expected.empty() && argument[0] == '/' ? platform::PosixToDosPath(argument)
                                                              : platform::Utf8ToUtf16(argument));
    start = end + 1;
  }
  LPWSTR line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(Split(line), expected);
  EXPECT_EQ(GetCommandLineW(), line);  // one text for the process's life
}

}  // namespace
