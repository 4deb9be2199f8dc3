/*
 * Tests the exported text functions inside the process, with tables of inputs and expected
 * results. Many inputs are placed directly before an inaccessible page, so a read past the given
 * length ends in a fault instead of passing unnoticed. The UTF-8 table is shared by the tests for
 * the view form, the appending form and the bounds, and its results are compared as hex text. Two
 * further tests pin down how the output's capacity behaves.
 */
#include "shell/exports.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// All 64 bits set, so no index of a 32-bit length can equal it.
constexpr unsigned long long kNotFound = ~0ULL;

// Bytes placed at the very end of a readable page that is followed by an inaccessible one, so
// that reading one byte past them faults.
class GuardedBytes {
 public:
  GuardedBytes() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Maps two adjacent pages and then closes the second, so the address right behind the first
    // page is sure to be inaccessible.
    mapping_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ != MAP_FAILED) {
      mprotect(static_cast<char*>(mapping_) + page_, page_, PROT_NONE);
    }
  }
  ~GuardedBytes() {
    if (mapping_ != MAP_FAILED) {
      munmap(mapping_, 2 * page_);
    }
  }
  // A copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Must be checked before Place, which does its pointer arithmetic on the mapping without looking
  // at whether it succeeded.
  bool ok() const { return mapping_ != MAP_FAILED; }

  // Copies `bytes` so that they end at the guard page and returns where they start.
  template <typename T>
  const T* Place(const T* bytes, std::size_t count) {
    // With 4096-byte pages, five char16_t units start at offset 4086. The bytes must fit in one
    // page, and each call may overwrite what an earlier one placed. A count of zero returns the
    // start of the closed page, so even a single read would fault.
    char* end = static_cast<char*>(mapping_) + page_;
    auto* at = reinterpret_cast<T*>(end - count * sizeof(T));
    std::memcpy(at, bytes, count * sizeof(T));
    return at;
  }

 private:
  std::size_t page_ = 0;
  void* mapping_ = MAP_FAILED;
};

// Takes numbers because some expected results, such as ED B0 80 for a lone low surrogate, are not
// valid UTF-8 and cannot be written as characters.
std::u8string Bytes(std::initializer_list<unsigned> values) {
  std::u8string bytes;
  for (unsigned value : values) {
    bytes.push_back(static_cast<char8_t>(value));
  }
  return bytes;
}

// UTF-8 bytes as "41 C3 A9", for comparisons with readable failures.
std::string Hex(std::u8string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (char8_t byte : bytes) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    // The high half comes first: 0xC3 gives 'C', then '3'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

struct Utf8Case {
  const char* name;
  std::u16string units;
  std::u8string expected;
};

const std::vector<Utf8Case>& Utf8Cases() {
  // Built on the first call and kept, so the returned reference stays valid for each test.
  static const std::vector<Utf8Case> cases = {
      {"empty", u"", u8""},
      {"ascii", {0x0041}, Bytes({0x41})},
      {"two bytes", {0x00E9}, Bytes({0xC3, 0xA9})},
      {"three bytes", {0x20AC}, Bytes({0xE2, 0x82, 0xAC})},
      {"surrogate pair", {0xD83D, 0xDE00}, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"all forms in a row",
       {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00},
       Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
      {"nul unit kept", {0x0061, 0x0000, 0x0062}, Bytes({0x61, 0x00, 0x62})},
      {"form boundaries",
       {0x007F, 0x0080, 0x07FF, 0x0800, 0xFFFF},
       Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
      {"lowest pair", {0xD800, 0xDC00}, Bytes({0xF0, 0x90, 0x80, 0x80})},
      {"highest pair", {0xDBFF, 0xDFFF}, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"lone high then ascii", {0xD83D, 0x0041}, Bytes({0xEF, 0xBF, 0xBD, 0x41})},
      {"lone high at the end", {0x0041, 0xD83D}, Bytes({0x41, 0xEF, 0xBF, 0xBD})},
      {"high before a pair",
       {0xD83D, 0xD83D, 0xDE00},
       Bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80})},
      {"lone low", {0xDC00}, Bytes({0xED, 0xB0, 0x80})},
      {"pair in reverse order", {0xDE00, 0xD83D}, Bytes({0xED, 0xB8, 0x80, 0xEF, 0xBF, 0xBD})},
  };
  return cases;
}

TEST(WStringToUTF8Test, ConvertsViews) {
  for (const Utf8Case& c : Utf8Cases()) {
    EXPECT_EQ(Hex(WStringToUTF8(std::u16string_view(c.units))), Hex(c.expected)) << c.name;
  }
}

TEST(WStringToUTF8Test, AppendsBehindExistingText) {
  for (const Utf8Case& c : Utf8Cases()) {
    // The "x" must survive in front of the result, which would show if the function assigned to
    // `out` instead of appending.
    std::u8string out = u8"x";
    WStringToUTF8(c.units.data(), c.units.size(), out);
    EXPECT_EQ(Hex(out), Hex(u8"x" + c.expected)) << c.name;
  }
}

TEST(WStringToUTF8Test, ReadsOnlyCountUnits) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  for (const Utf8Case& c : Utf8Cases()) {
    // The case that ends in a lone high surrogate matters most here: looking for its partner
    // without checking the count would read from the closed page.
    const char16_t* units = guard.Place(c.units.data(), c.units.size());
    std::u8string out;
    WStringToUTF8(units, c.units.size(), out);
    EXPECT_EQ(Hex(out), Hex(c.expected)) << c.name;
  }

  // A high surrogate that ends the counted text is not paired with the unit behind it.
  const char16_t pair[] = {0xD83D, 0xDE00};
  // Here the low surrogate does exist in memory, but a count of 1 leaves it out, so the result is
  // U+FFFD and not the joined character.
  std::u8string out;
  WStringToUTF8(pair, 1, out);
  EXPECT_EQ(Hex(out), "EF BF BD");
}

TEST(WStringToUTF8Test, GrowsCapacityByTheCountWhenShort) {
  std::u8string out = u8"x";
  out.reserve(1000);
  // Taken from the string itself, as reserve may provide more than the 1000 asked for.
  const std::size_t before = out.capacity();
  const std::u16string text(1500, u'a');
  WStringToUTF8(text.data(), text.size(), out);
  EXPECT_EQ(out.size(), 1501u);
  // Not just the size needed (1501) nor doubled (2000): the old capacity plus the count.
  EXPECT_GE(out.capacity(), before + text.size());
}

TEST(WStringToUTF8Test, KeepsTheBufferWhenCapacitySuffices) {
  std::u8string out = u8"x";
  out.reserve(100);
  const char8_t* buffer = out.data();
  const std::size_t capacity = out.capacity();
  const std::u16string text(50, u'a');
  WStringToUTF8(text.data(), text.size(), out);
  // One character plus 50 fits in the reserved 100, so the text must neither move nor change its
  // capacity.
  EXPECT_EQ(out.data(), buffer);
  EXPECT_EQ(out.capacity(), capacity);
  EXPECT_EQ(out.size(), 51u);
}

TEST(ResourceKeyTest, WidensEveryByte) {
  struct Case {
    std::string_view key;
    std::u16string expected;
  };
  const Case cases[] = {
      {"", u""},
      {"ui/main.htm", u"ui/main.htm"},
      {std::string_view("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Bytes at or above 0x80 keep their unsigned value.
      {"\x80\xC3\xFF", {0x0080, 0x00C3, 0x00FF}},
  };
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  // The key is copied without a terminator, so a function that looked for a closing zero would run
  // into the closed page.
  for (const Case& c : cases) {
    const char* at = guard.Place(c.key.data(), c.key.size());
    EXPECT_EQ(ResourceKeyToWString({at, static_cast<std::uint32_t>(c.key.size())}), c.expected)
        << c.key;
  }
  // A null pointer is accepted when the length is zero, since no byte is read then.
  EXPECT_EQ(ResourceKeyToWString({nullptr, 0}), u"");
}

TEST(ResourceKeyTest, FolderPartThroughTheLastSlash) {
  struct Case {
    std::string_view key;
    std::u16string expected;
  };
  // Covers a slash at the start, at the end, doubled and absent. "a//b" keeps both slashes,
  // because the last one, at index 2, makes the folder part three characters long.
  const Case cases[] = {
      {"a/b/c.txt", u"a/b/"}, {"c.txt", u""},   {"a/b/", u"a/b/"},          {"", u""}, {"/", u"/"},
      {"/c.txt", u"/"},       {"a//b", u"a//"}, {"\xC3/x", {0x00C3, u'/'}},
  };
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  for (const Case& c : cases) {
    const char* at = guard.Place(c.key.data(), c.key.size());
    EXPECT_EQ(ResourceKeyToWStringPath({at, static_cast<std::uint32_t>(c.key.size())}), c.expected)
        << c.key;
  }
  // Only `length` characters count: a '/' behind them does not.
  EXPECT_EQ(ResourceKeyToWStringPath({"a/b/c", 3}), u"a/");
  // The slash at index 2 lies just outside the length, so the key counts as having no folder.
  EXPECT_EQ(ResourceKeyToWStringPath({"ab/c", 2}), u"");
  EXPECT_EQ(ResourceKeyToWStringPath({nullptr, 0}), u"");
}

TEST(FindLastOfTest, IndexOfTheLastOccurrence) {
  struct Case {
    std::string_view text;
    unsigned int length;
    char character;
    unsigned long long expected;
  };
  // The length is given apart from the text, so that a case can hold matches beyond it. Zero and
  // 0xFF are searched for like other characters.
  const Case cases[] = {
      {"a/b/c", 5, '/', 3},
      {"/abc", 4, '/', 0},
      {"abc/", 4, '/', 3},
      {"abc", 3, 'x', kNotFound},
      {"abc", 0, 'a', kNotFound},
      {"a/b/c/", 3, '/', 1},  // the '/' at 3 and 5 lie beyond the length
      {"ab/", 2, '/', kNotFound},
      {"x\xFFy\xFF", 4, '\xFF', 3},
      {std::string_view("a\0b\0", 4), 4, '\0', 3},
  };
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  for (const Case& c : cases) {
    // Only the first `length` characters are readable.
    const char* at = guard.Place(c.text.data(), c.length);
    EXPECT_EQ(find_last_of(at, c.length, c.character), c.expected)
        << "\"" << c.text << "\", length " << c.length;
  }
  EXPECT_EQ(find_last_of(nullptr, 0, 'a'), kNotFound);
}

}  // namespace
