/*
 * Checks the formatter by building tables of formatted strings and comparing them with expected
 * ones. Ordinary conversions are held against the C library's own snprintf, while 32-bit integer
 * reading, UTF-16 texts and odd input have literal expectations because the C library would differ
 * or be undefined there. Most cases go through Format; the last test also calls FormatInto
 * directly to see that it appends. A table is filled completely before its loop compares the rows,
 * and a failed row does not stop the others.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win32/text.h"

namespace {

using platform::Format;

// Arguments go to snprintf unchanged, so each must have the type its conversion expects. Results
// must fit in the 512-byte buffer; an snprintf error gives an empty string.
template <class... Args>
std::string Snprintf(const char* format, Args... args) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Where the C library's printf applies, the result must be the same.
TEST(FormatInto, MatchesSnprintfForOrdinaryConversions) {
  const std::int32_t negative = -42;
  // Above INT32_MAX, so reading it as signed would show as a negative number.
  const std::uint32_t big = 4000000000u;
  const long long wide = -1234567890123LL;
  const unsigned long long uwide = 18446744073709551615ull;
  // Needs more than 32 bits, so "%zu" and "%zd" fail if the size modifier is ignored.
  const std::size_t size = 123456789012u;
  struct Case {
    std::string ours;
    std::string theirs;
  };
  // The narrowing row wraps on both sides: 70000 - 65536 = 4464 for "%hd" and 300 - 256 = 44 for
  // "%hhu". The row with width -6 checks that a negative "*" aligns left. "%5%" has a literal
  // expectation instead of a call to snprintf.
  const Case cases[] = {
      {Format("plain text"), "plain text"},
      {Format("%d|%i|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42, 42),
       Snprintf("%d|%i|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42, 42)},
      {Format("%d %.5d %8.3d", negative, negative, negative),
       Snprintf("%d %.5d %8.3d", negative, negative, negative)},
      {Format("%u %x %X %o %#x %#o %08x", big, big, big, big, big, big, 255u),
       Snprintf("%u %x %X %o %#x %#o %08x", big, big, big, big, big, big, 255u)},
      {Format("%lld %llu %llx %zu %zd", wide, uwide, uwide, size, size),
       Snprintf("%lld %llu %llx %zu %zd", wide, uwide, uwide, size, size)},
      {Format("%hd %hhu", 70000, 300), Snprintf("%hd %hhu", 70000, 300)},
      {Format("%*d|%-*d|%*d", 6, 7, 6, 7, -6, 7), Snprintf("%*d|%-*d|%*d", 6, 7, 6, 7, -6, 7)},
      {Format("%.*d|%.*f", 4, 7, 2, 3.14159), Snprintf("%.*d|%.*f", 4, 7, 2, 3.14159)},
      {Format("%f %.2f %10.3f %-10.1f| %e %E %g %G %a", 1.5, 2.345, -3.14159, 2.25, 12345.678,
              0.00012, 0.0001, 1e20, 1.0),
       Snprintf("%f %.2f %10.3f %-10.1f| %e %E %g %G %a", 1.5, 2.345, -3.14159, 2.25, 12345.678,
                0.00012, 0.0001, 1e20, 1.0)},
      {Format("[%s] [%10s] [%-10s] [%.3s] [%*.*s]", "abc", "abc", "abc", "abcdef", 6, 2, "xyz"),
       Snprintf("[%s] [%10s] [%-10s] [%.3s] [%*.*s]", "abc", "abc", "abc", "abcdef", 6, 2, "xyz")},
      {Format("%c%c%3c%-3c|", 'a', 'b', 'c', 'd'), Snprintf("%c%c%3c%-3c|", 'a', 'b', 'c', 'd')},
      {Format("100%% %5%", 1), "100% %"},
      {Format("%p %p", reinterpret_cast<void*>(0x1234), static_cast<void*>(nullptr)),
       Snprintf("%p %p", reinterpret_cast<void*>(0x1234), static_cast<void*>(nullptr))},
      {Format("%s returned error code %d / %s", "NtCreateFile", -1073741790, "denied"),
       Snprintf("%s returned error code %d / %s", "NtCreateFile", -1073741790, "denied")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.theirs);
}

TEST(FormatInto, ReadsIntegersAsWindowsPrintfWould) {
  // As 32 bits this is 3221225506 unsigned, and 3221225506 - 4294967296 = -1073741790 signed.
  const std::uint32_t accessDenied = 0xC0000022u;  // a DWORD holding an NTSTATUS
  struct Case {
    std::string ours;
    const char* expected;
  };
  // Without a length, 5000000000 loses its upper half: 5000000000 - 4294967296 = 705032704. In the
  // last row the double is skipped but still consumed, so "%s" gets "x" and only the space and the
  // "x" remain.
  const Case cases[] = {
      {Format("%d", accessDenied), "-1073741790"},
      {Format("%i", accessDenied), "-1073741790"},
      {Format("%u", accessDenied), "3221225506"},
      {Format("%lu", accessDenied), "3221225506"},
      {Format("%x", accessDenied), "c0000022"},
      {Format("%u", -1), "4294967295"},                     // a 32-bit int read as unsigned
      {Format("%x", -1LL), "ffffffff"},                     // only 32 bits without a length
      {Format("%llx", -1LL), "ffffffffffffffff"},
      {Format("%d", 5000000000LL), "705032704"},            // 32 bits, as Windows' printf reads
      {Format("%lld %I64d", 5000000000LL, 5000000000LL), "5000000000 5000000000"},
      {Format("%zu", static_cast<std::size_t>(5000000000u)), "5000000000"},
      {Format("%d", true), "1"},
      {Format("%d %s", 1.5, "x"), " x"},                     // a double is not an integer
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.expected);
}

TEST(FormatInto, WritesUtf16TextsAsUtf8) {
  // The emoji takes two UTF-16 units and must come out as one four-byte UTF-8 character, not as
  // two replaced surrogates.
  const char16_t* path = u"Z:\\home\\ana\\Ünïcode\\\U0001F600.exe";
  // With precision 4 the X must not appear; it would show a read past the limit.
  const char16_t counted[] = {u'a', u'b', u'c', u'd', u'X'};  // not terminated
  struct Case {
    std::string ours;
    const char* expected;
  };
  // 'é' is 0xE9, which fits in a byte, so "%lc" is what makes it two UTF-8 bytes; "%c" would write
  // the single byte E9.
  const Case cases[] = {
      {Format("running %ls now", path), "running Z:\\home\\ana\\Ünïcode\\😀.exe now"},
      {Format("%s", path), "Z:\\home\\ana\\Ünïcode\\😀.exe"},  // "%s" of a wide text converts too
      {Format("%S", u"wide"), "wide"},
      {Format("%.*ls|", 4, counted), "abcd|"},                 // precision in UTF-16 units
      {Format("%.3ls|", u"Ünïcode"), "Ünï|"},
      {Format("[%8ls] [%-8ls]", u"ab", u"ab"), "[      ab] [ab      ]"},
      {Format("%ls", u"a\xD800z"), "a\xEF\xBF\xBDz"},          // a lone surrogate is replaced
      {Format("%lc%c", static_cast<char16_t>(u'é'), 'x'), "éx"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.expected);
}

TEST(FormatInto, NeverFailsOnOddInput) {
  // Typed null pointers, so that the narrow and the wide null each arrive with their own type; a
  // bare nullptr has its own row below.
  const char* nullText = nullptr;
  const char16_t* nullWide = nullptr;
  struct Case {
    std::string ours;
    const char* expected;
  };
  // In "%s %.*ls" both the precision and the text are missing, and only "a " remains. Unfinished
  // and unknown specs come back character for character.
  const Case cases[] = {
      {Format("%s|%ls|%10s", nullText, nullWide, nullText), "(null)|(null)|    (null)"},
      {Format("%s", nullptr), "(null)"},
      {Format("%d and %d", 1), "1 and "},       // a missing argument prints nothing
      {Format("%s %.*ls", "a"), "a "},
      {Format("%y %k", 1), "%y %k"},            // unknown conversions are copied
      {Format("%n", 1), "%n"},                  // never writes through an argument
      {Format("trailing %", 1), "trailing %"},
      {Format("trailing %-08.", 1), "trailing %-08."},
      {Format("%d", "text"), ""},               // a text is not an integer
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.expected);

  // 600 characters exceed the formatter's 256-byte stack buffer, so this takes its second pass.
  // The size of 601 is the padded field plus "|", which also shows that no terminator was left in
  // the string.
  std::string long_ = Format("%600s|", "x");
  EXPECT_EQ(long_.size(), 601u);
  EXPECT_EQ(long_.substr(598), " x|");

  // With no arguments, or with a null format, the text already in the string must survive.
  std::string out = "kept:";
  platform::FormatInto(out, "%d", nullptr, 0);
  EXPECT_EQ(out, "kept:");
  platform::FormatInto(out, nullptr, nullptr, 0);
  EXPECT_EQ(out, "kept:");
}

}  // namespace
