// Hostile and randomized input for the layer's parsers and converters: nothing crashes, nothing
// is read or written outside the buffers handed in, and every result keeps its invariants.
// Buffers are heap blocks of exactly the size given, so a sanitizer build sees any overrun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/debug.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_object.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

// Base of the random sequences. The randomized tests add 0 to 4 to it, so they draw different
// sequences from each other while a rerun of one test repeats exactly the same input.
constexpr std::uint64_t kSeed = 0x5EED0F0A11CEull;
// Rounds of the four tests that loop over random text, bytes or formats. They trace the iteration
// number, which together with the fixed seed is enough to find a failing input again.
constexpr int kIterations = 3000;

// splitmix64: the same sequence with every compiler and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A value from 0 to n - 1. The check for 0 avoids a division by zero, and in that case the state
  // does not advance, so Below(0) draws nothing from the sequence.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
  // True about once in n draws. It always holds for n of 0 or 1, since Below gives 0 for both.
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  // Each element is equally likely, so the tables in these tests list an entry several times to
  // raise its weight. The reference points into the table and lives as long as that does.
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_;
};

// Units that mean something to some parser, lone surrogates of every kind among them.
constexpr char16_t kUnits[] = {
    u'\\',  u'\\',  u'/',   u'.',   u'.',   u':',   u'?',   u'Z',   u'z',   u'C',   u'a',   u'B',
    u' ',   u'\t',  u'"',   u'"',   u'%',   u'*',   u'l',   u's',   u'd',   u'1',   0x00E9, 0x20AC,
    0xFEFF, 0xFFFF, 0xD83D, 0xDE00, 0xD800, 0xDBFF, 0xDC00, 0xDC7F, 0xDC80, 0xDCFF, 0xDD00, 0xDFFF};

constexpr const char16_t* kPrefixes[] = {u"",       u"\\??\\Z:\\", u"\\??\\z:\\", u"\\??\\C:\\",
                                         u"\\??\\", u"\\\\?\\",    u"Z:",         u"Z:\\",
                                         u"/",      u"..\\",       u"\\\\",       u"\\??\\Z:"};

// Text without NUL: a prefix, then units, sometimes in long runs.
std::u16string RandomText(Random& random, std::size_t maxPieces) {
  std::u16string text = random.Pick(kPrefixes);
  // The + 1 makes maxPieces itself possible, and 0 pieces leaves the bare prefix, which may be the
  // empty text.
  std::size_t pieces = random.Below(maxPieces + 1);
  for (std::size_t i = 0; i < pieces; ++i) {
    char16_t unit = random.Pick(kUnits);
    // One piece in eight repeats its unit 1 to 300 times, so a few pieces can already reach the
    // length limits. Callers have to expect far more units than maxPieces.
    std::size_t run = random.OneIn(8) ? 1 + random.Below(300) : 1;
    text.append(run, unit);
  }
  return text;
}

// A heap copy of exactly `units` units (no terminator unless asked), so reads past it are seen.
std::unique_ptr<char16_t[]> HeapCopy(std::u16string_view text, std::size_t units, bool terminate) {
  // With 0 units and no terminator this is still a non-null block, one in which even the first
  // unit is out of bounds.
  std::unique_ptr<char16_t[]> copy(new char16_t[units + (terminate ? 1 : 0)]);
  // `units` may be smaller than the text, which cuts it, or larger, which leaves a tail for the
  // loop below. The factor 2 turns units into bytes.
  std::memcpy(copy.get(), text.data(), std::min(units, text.size()) * 2);
  // The tail is filled with a letter and not with zeros, so code that ignores the counted length
  // runs on into more name characters and does not stop by luck at a NUL.
  for (std::size_t i = text.size(); i < units; ++i) copy[i] = u'x';
  if (terminate) copy[units] = 0;
  return copy;
}

// Whether a surrogate stands without its partner. With `onlyUnescapable`, lone units from 0xDC80
// to 0xDCFF are let through, because the converters use them to carry bytes that are not UTF-8. So
// a lone 0xDC80 counts only when the flag is false, 0xD800 alone counts either way, and 0xD800
// followed by 0xDC80 is a proper pair and never counts.
bool HasLoneSurrogate(std::u16string_view text, bool onlyUnescapable) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Steps over the low half of the pair; otherwise the next round would take it for a lone
      // surrogate.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!onlyUnescapable || c < 0xDC80 || c > 0xDCFF) return true;
    }
  }
  return false;
}

// Text for failure traces. Cutting at 120 units can split a surrogate pair, which is why this uses
// the lossy conversion, the one that has no failure to report.
std::string Printable(std::u16string_view text) {
  std::string out = platform::Utf16ToUtf8Lossy(text.substr(0, 120));
  if (text.size() > 120) out += "... (" + std::to_string(text.size()) + " units)";
  return out;
}

// ---------------------------------------------------------------------------------------------
// NT paths

// ParseNtPath on `Length` bytes of a buffer of `MaximumLength` bytes.
NTSTATUS ParseCounted(std::u16string_view text, USHORT length, USHORT maximum,
                      platform::NtPathParts* parts) {
  // The block is sized by `maximum` and not by `length`. When a case claims a length beyond the
  // maximum, a parser that believed it would read outside the heap block. The block is gone after
  // the return, so `parts` must hold its own strings.
  std::unique_ptr<char16_t[]> buffer = HeapCopy(text, maximum / 2, false);
  UNICODE_STRING name{length, maximum, buffer.get()};
  return platform::ParseNtPath(name, parts);
}

TEST(RobustnessTest, NtPathCountedStringsThatLie) {
  const std::u16string path = u"\\??\\Z:\\tmp\\name";
  // 15 units, so 30 bytes. The cases below derive from this: 29 is the odd length, and a maximum
  // of 22 holds 11 of the 15 units.
  const auto bytes = static_cast<USHORT>(path.size() * 2);
  struct Case {
    const char* what;
    USHORT length;
    USHORT maximum;
    NTSTATUS status;
  };
  // An empty name and a lying one fail with different statuses: nothing to parse is a syntax
  // error, while inconsistent lengths make the name invalid. The largest length is 0xFFFE, not
  // 0xFFFF, so that it is even and gets refused for exceeding the maximum and not for being odd.
  const Case cases[] = {
      {"exact", bytes, bytes, STATUS_SUCCESS},
      {"room to spare", bytes, static_cast<USHORT>(bytes + 10), STATUS_SUCCESS},
      {"odd length", static_cast<USHORT>(bytes - 1), bytes, STATUS_OBJECT_NAME_INVALID},
      {"length past the buffer", bytes, static_cast<USHORT>(bytes - 8), STATUS_OBJECT_NAME_INVALID},
      {"length with an empty buffer", bytes, 0, STATUS_OBJECT_NAME_INVALID},
      {"empty", 0, 0, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {"largest length, past the buffer", 0xFFFE, bytes, STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::NtPathParts parts;
    EXPECT_EQ(ParseCounted(path, c.length, c.maximum, &parts), c.status);
  }

  // A null buffer is an empty name whatever the lengths say.
  for (USHORT length : {0, 8}) {
    UNICODE_STRING name{length, length, nullptr};
    platform::NtPathParts parts;
    EXPECT_EQ(platform::ParseNtPath(name, &parts), STATUS_OBJECT_PATH_SYNTAX_BAD);
  }

  // The same through NtCreateFile, without an I/O status block.
  std::unique_ptr<char16_t[]> buffer = HeapCopy(path, path.size() - 4, false);
  // Length claims 30 bytes while the block and MaximumLength have 22, so the check has to happen
  // before anything reads the name.
  UNICODE_STRING name{bytes, static_cast<USHORT>(bytes - 8), buffer.get()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // Preset so that the last check can tell that a refused create left the caller's handle alone.
  HANDLE handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(NtCreateFile(&handle, FILE_READ_DATA, &attributes, nullptr, nullptr, 0, FILE_SHARE_READ,
                         FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST(RobustnessTest, NtPathsAndDosPathsRandomized) {
  Random random(kSeed);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // Mostly short paths, with one in fifty of up to 400 pieces to get near the limit of a counted
    // string.
    std::u16string text = RandomText(random, random.OneIn(50) ? 400 : 24);
    SCOPED_TRACE(iteration);
    SCOPED_TRACE(Printable(text));

    // As an NT path, counted, in a block of exactly its size.
    std::size_t units = std::min<std::size_t>(text.size(), 0x7FFF);
    platform::NtPathParts parts;
    NTSTATUS status =
        ParseCounted(text, static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2), &parts);
    if (status == STATUS_SUCCESS) {
      // The components are the text after "\??\X:\", as bytes, one "\" apart.
      std::string joined;
      // Rebuilds the path from its components and compares it with the input, so a component that
      // is dropped, merged or altered shows up.
      for (const std::string& component : parts.components) {
        EXPECT_FALSE(component.empty());
        EXPECT_NE(component, ".");
        EXPECT_NE(component, "..");
        // The explicit count of 3 keeps the NUL in the search set; built from the literal alone,
        // the string would end before it.
        EXPECT_EQ(component.find_first_of(std::string("/\\\0", 3)), std::string::npos);
        joined += (joined.empty() ? "" : "\\") + component;
      }
      // The separator at the end belongs to no component and is reported by a flag, so it has to
      // be put back before the comparison.
      if (parts.trailingSeparator) joined += "\\";
      std::string expected;
      // The prefix takes 7 units, and only the counted part after it is compared, since `text` may
      // be longer than `units`. The conversion must succeed here: a path that parsed has a byte
      // form.
      ASSERT_TRUE(platform::Utf16ToUtf8(std::u16string_view(text).substr(7, units - 7), &expected));
      EXPECT_EQ(joined, expected);
    } else {
      // The full set of statuses accepted for a refused path. A parser change that returns another
      // one has to be reflected here.
      EXPECT_TRUE(status == STATUS_OBJECT_NAME_INVALID || status == STATUS_OBJECT_PATH_SYNTAX_BAD ||
                  status == STATUS_OBJECT_PATH_NOT_FOUND)
          << std::hex << status;
    }

    // As a DOS path, terminated.
    std::unique_ptr<char16_t[]> dos = HeapCopy(text, text.size(), true);
    // Filled with recognizable lengths and a pointer that is no allocation. The call must treat
    // the structure as pure output: neither read nor free what it held before.
    UNICODE_STRING nt{0x1234, 0x5678, reinterpret_cast<PWSTR>(&nt)};
    status = RtlDosPathNameToNtPathName_U_WithStatus(dos.get(), &nt, nullptr, nullptr);
    // On failure the loop goes on without freeing, because Buffer still holds the made-up pointer
    // from above.
    if (!NT_SUCCESS(status)) {
      EXPECT_TRUE(status == STATUS_OBJECT_NAME_INVALID || status == STATUS_NAME_TOO_LONG)
          << std::hex << status;
      EXPECT_EQ(nt.Length, 0x1234);  // untouched
      continue;
    }
    ASSERT_NE(nt.Buffer, nullptr);
    EXPECT_EQ(nt.Length % 2, 0);
    // MaximumLength counts the terminator and Length does not, hence the difference of one unit,
    // which the next check finds to be 0.
    EXPECT_EQ(nt.MaximumLength, nt.Length + 2);
    EXPECT_EQ(nt.Buffer[nt.Length / 2], 0);
    std::u16string_view converted(nt.Buffer, nt.Length / 2);
    EXPECT_EQ(converted.substr(0, 4), u"\\??\\");
    // A path on Z: with a byte form parses; "\\?\" paths were not checked and need not.
    bool verbatim = text.substr(0, 4) == u"\\\\?\\";
    bool otherDrive = converted.size() >= 6 && converted[5] == u':' && converted[4] != u'Z' &&
                      converted[4] != u'z';
    platform::NtPathParts again;
    status = platform::ParseNtPath(nt, &again);
    // Lone surrogates that carry a byte do not excuse a failure; only those without a byte form
    // do, hence the `true`.
    if (!verbatim && !otherDrive && !HasLoneSurrogate(text, true)) {
      EXPECT_EQ(status, STATUS_SUCCESS) << Printable(converted);
    }
    RtlFreeUnicodeString(&nt);
  }
}

TEST(RobustnessTest, DosPathsAtTheLengthLimit) {
  // "\??\Z:\" + name: 7 + n units; the last byte count that fits with the terminator is 0xFFFC.
  for (std::size_t total : {32765u, 32766u, 32767u, 32768u, 100000u}) {
    SCOPED_TRACE(total);
    std::u16string dos = u"Z:\\" + std::u16string(total - 7, u'a');
    UNICODE_STRING nt{0, 0, nullptr};
    NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(dos.c_str(), &nt, nullptr, nullptr);
    // 32766 units give a Length of 65532 and a MaximumLength of 65534, which still fit a USHORT.
    // With 32767 units the MaximumLength would be 65536, one more than the type can hold.
    if (total <= 32766) {
      ASSERT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(nt.Length, total * 2);
      EXPECT_EQ(nt.MaximumLength, total * 2 + 2);
      RtlFreeUnicodeString(&nt);
    } else {
      EXPECT_EQ(status, STATUS_NAME_TOO_LONG);
      EXPECT_EQ(nt.Buffer, nullptr);
    }
  }
  // Long input that resolves to something short is fine.
  std::u16string up;
  // 20000 repeats of 5 units make 100000 units of input that cancel out entirely. The limit
  // therefore has to apply to the resolved path and not to what was passed in.
  for (int i = 0; i < 20000; ++i) up += u"a\\..\\";
  UNICODE_STRING nt{0, 0, nullptr};
  ASSERT_EQ(
      RtlDosPathNameToNtPathName_U_WithStatus((u"Z:\\" + up + u"b").c_str(), &nt, nullptr, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(nt.Buffer, nt.Length / 2), u"\\??\\Z:\\b");
  RtlFreeUnicodeString(&nt);
  // Verbatim paths are bounded too.
  std::u16string verbatim = u"\\\\?\\Z:\\" + std::u16string(40000, u'v');
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(verbatim.c_str(), &nt, nullptr, nullptr),
            STATUS_NAME_TOO_LONG);
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(u"Z:\\a", nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Command lines

// Splits `line` and checks the block's shape; the arguments.
std::vector<std::u16string> SplitChecked(const char16_t* line) {
  // Starts at -1 so that a call that forgets to set the count fails the check for at least one
  // argument.
  int count = -1;
  LPWSTR* argv = CommandLineToArgvW(line, &count);
  EXPECT_NE(argv, nullptr);
  // The return replaces an ASSERT, which googletest allows only in functions returning void.
  if (argv == nullptr) return {};
  EXPECT_GE(count, 1);
  EXPECT_EQ(argv[count], nullptr);
  // Copied before LocalFree, because the strings live in the same block as the pointer array and
  // go away with it.
  std::vector<std::u16string> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

// The rule behind the long cases: 2n backslashes before a quote give n backslashes and a quote
// that switches quoting, while 2n + 1 give n backslashes and a literal quote. Backslashes not
// followed by a quote stay as they are.
TEST(RobustnessTest, CommandLinesHostile) {
  std::u16string manySlashes = u"p " + std::u16string(100001, u'\\') + u"\"x y";
  std::vector<std::u16string> split = SplitChecked(manySlashes.c_str());
  ASSERT_EQ(split.size(), 3u);  // 50000 backslashes and a literal quote, then "x", then "y"
  EXPECT_EQ(split[1], std::u16string(50000, u'\\') + u"\"x");
  EXPECT_EQ(split[2], u"y");

  std::u16string evenSlashes = u"p " + std::u16string(100000, u'\\') + u"\"x y";
  split = SplitChecked(evenSlashes.c_str());
  ASSERT_EQ(split.size(), 2u);  // 50000 backslashes, then quoting runs to the end
  EXPECT_EQ(split[1], std::u16string(50000, u'\\') + u"x y");

  struct Case {
    const char16_t* line;
    std::vector<std::u16string> expected;
  };
  // The program name follows simpler rules than the rest: it ends at its closing quote, so "def"
  // becomes an argument of its own, and leading blanks mean an empty name. In later arguments an
  // open quote alone already makes an empty argument, a missing closing quote is tolerated, and a
  // run of three quotes gives one literal quote, so six give two.
  const Case cases[] = {
      {u"\"", {u""}},
      {u"\"\"", {u""}},
      {u"p \"", {u"p", u""}},
      {u"p \"\\", {u"p", u"\\"}},
      {u"p \"a\\\\", {u"p", u"a\\\\"}},
      {u"p \\", {u"p", u"\\"}},
      {u"p \"\"\"\"\"\"", {u"p", u"\"\""}},
      {u"   ", {u""}},
      {u"\"abc\"def", {u"abc", u"def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.line));
    EXPECT_EQ(SplitChecked(c.line), c.expected);
  }

  // Cleared first, so that an error left over from an earlier call cannot satisfy the check. The
  // same is done before other Win32 calls further down.
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(u"p a", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(RobustnessTest, CommandLinesRandomized) {
  Random random(kSeed + 1);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    // Any text splits without trouble.
    std::u16string text = RandomText(random, 30);
    SCOPED_TRACE(Printable(text));
    std::vector<std::u16string> split = SplitChecked(text.c_str());
    // An unquoted program name runs to the first space or tab, with quotes and backslashes in it
    // taken literally; without a blank, find_first_of gives npos and the whole text is the name.
    // Empty and quoted lines follow other rules and are only split, not compared.
    if (!text.empty() && text[0] != u'"') {
      EXPECT_EQ(split[0], text.substr(0, text.find_first_of(u" \t")));
    }

    // Any list joins into a line that splits back into it.
    std::vector<std::u16string> arguments;
    std::size_t count = 1 + random.Below(5);
    for (std::size_t i = 0; i < count; ++i) {
      // May be empty, contain blanks or end in backslashes. QuoteCommandLine has to keep an empty
      // argument visible and double the backslashes before a closing quote, or the split below
      // gives a different list.
      std::u16string argument = RandomText(random, 6);
      if (i == 0) std::erase(argument, u'"');  // a program name cannot hold one
      arguments.push_back(argument);
    }
    std::u16string line = platform::QuoteCommandLine(arguments);
    SCOPED_TRACE(Printable(line));
    EXPECT_EQ(SplitChecked(line.c_str()), arguments);
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-16

TEST(RobustnessTest, TextConversionsRandomized) {
  Random random(kSeed + 2);
  constexpr unsigned char kBytes[] = {'a',  '/',  0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                      0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90};
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    // Bytes -> UTF-16 -> the same bytes.
    std::string bytes;
    std::size_t length = random.Below(random.OneIn(20) ? 2000 : 12);
    for (std::size_t i = 0; i < length; ++i) {
      // A third of the bytes are uniform over 0 to 255, the rest come from the table. Zero bytes
      // are among them, so the conversions must go by the string's size and not stop at a NUL.
      bytes.push_back(static_cast<char>(random.OneIn(3) ? random.Below(256) : random.Pick(kBytes)));
    }
    std::u16string wide = platform::Utf8ToUtf16(bytes);
    EXPECT_FALSE(HasLoneSurrogate(wide, true));  // only escapes, and those give bytes back
    std::string back;
    ASSERT_TRUE(platform::Utf16ToUtf8(wide, &back));
    EXPECT_EQ(back, bytes);
    // Bytes that are not valid UTF-8 would come back as escapes, which are lone surrogates.
    // Finding none, with the strict form of the check, shows that the lossy output was valid.
    EXPECT_FALSE(HasLoneSurrogate(platform::Utf8ToUtf16(platform::Utf16ToUtf8Lossy(wide)), false));

    // UTF-16 -> bytes: fails exactly for lone surrogates without a byte; well-formed text
    // comes back unchanged; the lossy form is always valid UTF-8.
    std::u16string text = RandomText(random, 16);
    // The conversion appends to its output. The four letters put there beforehand show on success
    // that existing content is kept, and the comparison below skips them with substr(4).
    std::string out = "keep";
    bool converted = platform::Utf16ToUtf8(text, &out);
    EXPECT_EQ(converted, !HasLoneSurrogate(text, true));
    if (converted) {
      EXPECT_EQ(out.substr(0, 4), "keep");
    }
    // Stricter than the condition for success. Text with lone escapes also converts, but is not
    // compared, because the bytes the escapes stand for may form a valid sequence together and
    // return as a different character.
    if (!HasLoneSurrogate(text, false)) {
      EXPECT_EQ(platform::Utf8ToUtf16(out.substr(4)), text);
    }
    EXPECT_FALSE(HasLoneSurrogate(platform::Utf8ToUtf16(platform::Utf16ToUtf8Lossy(text)), false));
  }
}

// ---------------------------------------------------------------------------------------------
// printf-style formatting

platform::FormatArg Arg(platform::FormatArg::Kind kind) {
  platform::FormatArg a;
  a.kind = kind;
  a.u = 0;
  return a;
}

TEST(RobustnessTest, FormatHostile) {
  using platform::Format;
  // Texts that are not terminated, read only as far as the precision allows.
  std::unique_ptr<char16_t[]> three = HeapCopy(u"abc", 3, false);
  // Three characters without a terminator. A formatter that measured the text before applying the
  // precision would read past the block.
  std::unique_ptr<char[]> narrow(new char[3]{'x', 'y', 'z'});
  EXPECT_EQ(Format("[%.3ls]", static_cast<const WCHAR*>(three.get())), "[abc]");
  EXPECT_EQ(Format("[%.*ls]", 2, static_cast<const WCHAR*>(three.get())), "[ab]");
  EXPECT_EQ(Format("[%.*S]", 3u, static_cast<const WCHAR*>(three.get())), "[abc]");
  EXPECT_EQ(Format("[%.3s]", static_cast<const char*>(narrow.get())), "[xyz]");
  // A precision of 0 means that no unit may be read at all; the five blanks come from the width
  // alone.
  EXPECT_EQ(Format("[%5.*ls]", 0, static_cast<const WCHAR*>(three.get())), "[     ]");

  struct Case {
    std::string ours;
    std::string expected;
  };
  // Typed null pointers, so that they arrive as null texts of the narrow and the wide kind. A bare
  // nullptr is tried separately below.
  const WCHAR* noWide = nullptr;
  const char* noText = nullptr;
  // An argument of the wrong kind is still consumed: with "width" given for the "*", that text is
  // dropped and 7 goes to the "d". A negative width means left alignment, so INT_MIN gives 1 << 20
  // columns plus two brackets, and LLONG_MIN must survive being negated. A negative precision
  // counts as none given, and so does ULLONG_MAX. "%n" stays plain text and writes nothing through
  // its argument.
  const Case cases[] = {
      // Unfinished and unknown specs are text.
      {Format("%"), "%"},
      {Format("abc%"), "abc%"},
      {Format("%-"), "%-"},
      {Format("%5"), "%5"},
      {Format("%.*"), "%.*"},
      {Format("%ll"), "%ll"},
      {Format("%I6"), "%I6"},
      {Format("%I64"), "%I64"},
      {Format("%n %hhn", 1), "%n %hhn"},
      {Format("%y %w", 1), "%y %w"},
      // Missing and mismatched arguments print nothing.
      {Format("[%d|%s|%ls|%f|%p|%c]"), "[|||||]"},
      {Format("[%*d]"), "[]"},
      {Format("[%.*ls]", 3), "[]"},
      {Format("[%s|%d]", 5, "text"), "[|]"},
      {Format("[%c|%f]", "text", "text"), "[|]"},
      {Format("[%*d]", "width", 7), "[7]"},
      // Null texts.
      {Format("[%s|%ls|%S]", noText, noWide, noWide), "[(null)|(null)|(null)]"},
      {Format("[%s]", nullptr), "[(null)]"},
      // Extreme widths from arguments.
      {Format("[%*d]", INT_MIN, 1).size() == (1u << 20) + 2 ? "ok" : "bad", "ok"},
      {Format("[%*d]", LLONG_MIN, 1).substr(0, 3), "[1 "},
      {Format("[%.*d]", -5, 42), "[42]"},
      {Format("[%.*d]", ULLONG_MAX, 42), "[42]"},
      // Characters beyond Unicode and lone surrogates become U+FFFD.
      {Format("%lc%lc%lc", 0x110000, -1, 0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {Format("%C", 0x1F600u), "\xF0\x9F\x98\x80"},
      {Format("%ls", u"\xD800x"), "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.expected);

  // Widths and precisions in the format are cut at 1 << 20.
  EXPECT_EQ(Format("%99999999999999999999d", 1).size(), 1u << 20);
  // 1048577 is one more than 1 << 20, so this checks the edge of the cut, where the line above
  // checks a number too large even for 64 bits.
  EXPECT_EQ(Format("%1048577s", "x").size(), 1u << 20);
  EXPECT_EQ(Format("%.99999999999d", 1).size(), 1u << 20);
  // The precision is cut to 1 << 20 digits; the 2 accounts for the "1." in front of them.
  EXPECT_EQ(Format("%.1048577f", 1.0).size(), 2 + (1u << 20));
  // Exactly at the limit for both numbers. The precision allows far more units than the text has,
  // so reading must end at the terminator, and the padding fills the rest.
  EXPECT_EQ(Format("%-1048576.1048576ls", u"abc").size(), 1u << 20);

  // FormatInto appends; a null format adds nothing.
  std::string out = "kept";
  platform::FormatInto(out, nullptr, nullptr, 0);
  platform::FormatInto(out, "%d%s", nullptr, 0);
  EXPECT_EQ(out, "kept");
}

TEST(RobustnessTest, FormatRandomized) {
  Random random(kSeed + 3);
  // Empty strings are repeated in these tables to make plain specs common enough that the
  // conversions themselves are reached.
  constexpr const char* kFlags[] = {"", "", "-", "+", " ", "#", "0", "-0", "+ #0-"};
  constexpr const char* kWidths[] = {"", "", "", "1", "5", "17", "*", "300", "0"};
  constexpr const char* kPrecisions[] = {"", "", "", ".", ".0", ".3", ".*", ".40", ".300"};
  constexpr const char* kLengths[] = {"",  "",  "",  "h", "hh",  "l",   "ll", "L",
                                      "z", "j", "t", "I", "I32", "I64", "q",  "w"};
  // Holds characters that are no conversion next to real ones, so the path that prints an unknown
  // spec as text is taken as well.
  constexpr char kConversions[] = "diuxXocsSCpfFeEgGaA%n!lk";
  constexpr const char* kTexts[] = {"plain ", "%%", "", " \xff ", "\xc3\xa9", "%"};
  // The spaces do two jobs: they end the hex escapes, and they keep the high and the low surrogate
  // from forming a pair. The last character is a valid pair.
  static const char16_t kWide[] = u"wide \xD800 \xDC80 \U0001F600 text";

  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    std::string format;
    std::size_t specs = random.Below(6);
    for (std::size_t i = 0; i < specs; ++i) {
      format += random.Pick(kTexts);
      format += "%";
      format += random.Pick(kFlags);
      format += random.Pick(kWidths);
      format += random.Pick(kPrecisions);
      format += random.Pick(kLengths);
      // The - 1 leaves out the literal's NUL. One spec in thirty gets no conversion, so the text
      // that follows runs into it, or the format ends in the middle of a spec.
      if (!random.OneIn(30)) format += kConversions[random.Below(sizeof kConversions - 1)];
    }
    SCOPED_TRACE(format);

    std::vector<platform::FormatArg> args;
    // Up to 7 arguments for up to 5 specs, and a spec with two "*" takes three. Both too few and
    // too many arguments therefore occur, and their kinds match only by chance.
    std::size_t count = random.Below(8);
    for (std::size_t i = 0; i < count; ++i) {
      platform::FormatArg a;
      switch (random.Below(6)) {
        case 0: {
          // These values can also land on a "*", where they act as widths and precisions; that is
          // where the negative and the extreme ones matter most.
          constexpr long long kSigned[] = {0, -1, 42, INT_MIN, LLONG_MIN, LLONG_MAX, -300, 300};
          a = Arg(platform::FormatArg::Kind::Signed);
          a.i = random.Pick(kSigned);
          break;
        }
        case 1: {
          constexpr unsigned long long kUnsigned[] = {0,          1,       255,    0xFFFFFFFFull,
                                                      ULLONG_MAX, 0x1F600, 0xD800, 301};
          a = Arg(platform::FormatArg::Kind::Unsigned);
          a.u = random.Pick(kUnsigned);
          break;
        }
        case 2: {
          const double kDoubles[] = {0.0, -0.0, 1.5, -1e308, 1e-310, INFINITY, -INFINITY, NAN};
          a = Arg(platform::FormatArg::Kind::Double);
          a.d = random.Pick(kDoubles);
          break;
        }
        case 3:
          a = Arg(platform::FormatArg::Kind::Text);
          // One text in four is null. The byte 0xff in the other makes it invalid UTF-8.
          a.s = random.OneIn(4) ? nullptr : "narrow \xff text";
          break;
        case 4:
          a = Arg(platform::FormatArg::Kind::WideText);
          a.w = random.OneIn(4) ? nullptr : kWide;
          break;
        default:
          a = Arg(platform::FormatArg::Kind::Pointer);
          a.p = nullptr;  // a pointer is read as a text by "%s": only null is safe here
          break;
      }
      args.push_back(a);
    }
    std::string out = "prefix";
    platform::FormatInto(out, format.c_str(), args.data(), args.size());
    EXPECT_EQ(out.substr(0, 6), "prefix");
    // Without "*" every field is bounded by its width (at most 300 here) or its own text.
    if (format.find('*') == std::string::npos) {
      // The 6 is the length of "prefix". The longest number is -1e308 with "%.300f": a sign, 309
      // digits, a point and 300 decimals, 611 characters and well below 2048. Formats with "*" are
      // left out because an argument such as LLONG_MAX widens one field to 1 << 20.
      EXPECT_LE(out.size(), 6 + format.size() + specs * 2048);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Listings

class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal.
  TempDir() {
    char pattern[] = "/tmp/robustness_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Uses the overload with an error code, since an exception from a destructor would end the
  // program. Handles are not owned here; the tests close them themselves.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

NTSTATUS CreatePosix(const std::string& posix, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, HANDLE* handle) {
  std::u16string name = u"\\??\\" + platform::PosixToDosPath(posix);
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  return NtCreateFile(handle, access, &attributes, &io, nullptr, 0, share, disposition, options,
                      nullptr, 0);
}

// Opens an existing path with full sharing, so it does not get in the way of other handles. A
// failure is recorded but does not stop the test; the caller then gets INVALID_HANDLE_VALUE.
HANDLE OpenPosix(const std::string& posix, ACCESS_MASK access, ULONG options) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(CreatePosix(posix, access, kShareAll, FILE_OPEN, options, &handle), STATUS_SUCCESS)
      << posix;
  return handle;
}

TEST(RobustnessTest, ListingsWithSmallAndUnalignedBuffersRandomized) {
  Random random(kSeed + 4);
  TempDir dir;
  // The listing reports these two entries as well, so they belong to the expected set.
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 60; ++i) {
    std::string name;
    // 1 to 12 bytes, or 1 to 250 for one name in five, which stays below the 255 bytes Linux file
    // systems commonly allow.
    std::size_t length = 1 + random.Below(random.OneIn(5) ? 250 : 12);
    while (name.size() < length) {
      // One byte in four is 0x80 or above and rarely forms valid UTF-8, so most such names come
      // through the listing as escapes and must convert back to the same bytes.
      name.push_back(
          static_cast<char>(random.OneIn(4) ? 0x80 + random.Below(128) : 'a' + random.Below(26)));
    }
    // Every tenth name gets a backslash, the separator of NT paths, and is then left out of the
    // expected set.
    if (i % 10 == 0) name[random.Below(name.size())] = '\\';
    if (expected.count(name) != 0) continue;
    std::string path = dir.path() + "/" + name;
    if (random.OneIn(3)) {
      ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << name;
    } else {
      // The temporary stream is destroyed at the end of the statement, so the content is written
      // and the file closed before the listing starts.
      std::ofstream(path) << name;
    }
    if (name.find('\\') == std::string::npos) expected.insert(name);  // "\" is not listed
  }

  HANDLE folder = OpenPosix(dir.path(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  // Size of a record without its name. sizeof would be wrong here, since it includes the
  // placeholder array for the name and any padding.
  constexpr std::size_t kFixed = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
  constexpr unsigned char kFill = 0xA5;
  // Each scan reads the whole folder with new random buffer sizes and has to end with the same set
  // of names.
  for (int scan = 0; scan < 100; ++scan) {
    SCOPED_TRACE(scan);
    std::multiset<std::string> seen;
    bool restart = true;
    for (int call = 0;; ++call) {
      // Refused and overflowing calls return no entry, so a listing that never advanced would loop
      // forever without this bound.
      ASSERT_LT(call, 2000) << "no progress";
      SCOPED_TRACE(call);
      // Many sizes are too small for some or all names. The longest name, 250 units or 500 bytes
      // after the fixed part, still fits under the limits of 700 and 4096, so repeated tries get
      // past each entry.
      constexpr std::size_t kLimits[] = {kFixed + 16, 700, 700, 4096};
      auto length = static_cast<ULONG>(random.Below(random.Pick(kLimits)));
      std::size_t misalign = random.Below(8);
      bool single = random.OneIn(4);
      // The buffer ends exactly where the block ends, while `misalign` shifts its start by 0 to 7
      // bytes. An overrun leaves the heap block whatever the alignment.
      std::unique_ptr<unsigned char[]> block(new unsigned char[misalign + length]);
      std::memset(block.get(), kFill, misalign + length);
      unsigned char* buffer = block.get() + misalign;
      IO_STATUS_BLOCK io{};
      // 0xDEAD is larger than any length used here, so if the call did not set the field, the
      // check against `length` would fail.
      io.Information = 0xDEAD;
      NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io,
                                             length == 0 ? nullptr : buffer, length,
                                             FileDirectoryInformation, single, nullptr, restart);
      // Leaves `restart` set, because a refused call has not started the scan. Clearing it here
      // could let the new scan begin at the end of the previous one.
      if (length == 0) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        continue;
      }
      // Cleared even if this call overflows. Restarting again after that would go back to the
      // first entry each time.
      restart = false;
      EXPECT_EQ(io.Status, status);
      ASSERT_LE(io.Information, length);
      // Nothing may be written past the reported size, not even padding, since a caller could keep
      // other data there.
      for (std::size_t i = io.Information; i < length; ++i) {
        ASSERT_EQ(buffer[i], kFill) << "written past the reported end at " << i;
      }
      if (status == STATUS_NO_MORE_FILES) break;
      // Not even one record fitted. The entry must not be consumed: a later call with a larger
      // buffer has to return it, or the final comparison finds it missing.
      if (status == STATUS_BUFFER_OVERFLOW) {
        EXPECT_EQ(io.Information, 0u);
        continue;
      }
      ASSERT_EQ(status, STATUS_SUCCESS);
      std::size_t offset = 0;
      int records = 0;
      for (;;) {
        // Each range is checked before it is read: first the fixed part, then the name with the
        // length that part gives. The ASSERTs stop the test before a bad offset leads outside the
        // buffer.
        ASSERT_LE(offset + kFixed, io.Information);
        FILE_DIRECTORY_INFORMATION record;
        // Copied out because the buffer may be misaligned, which rules out reading the structure
        // in place. Only the fixed part is copied, as a record may be shorter than the full
        // structure.
        std::memcpy(&record, buffer + offset, kFixed);
        ASSERT_EQ(record.FileNameLength % 2, 0u);
        ASSERT_LE(offset + kFixed + record.FileNameLength, io.Information);
        std::u16string name(record.FileNameLength / 2, u'\0');
        std::memcpy(name.data(), buffer + offset + kFixed, record.FileNameLength);
        std::string bytes;
        ASSERT_TRUE(platform::Utf16ToUtf8(name, &bytes));
        seen.insert(bytes);
        ++records;
        // An offset of 0 marks the last record. It carries no padding, so the reported size ends
        // exactly after its name.
        if (record.NextEntryOffset == 0) {
          EXPECT_EQ(offset + kFixed + record.FileNameLength, io.Information);
          break;
        }
        // Offsets are multiples of 8 counted from the buffer's start, whatever its address. A name
        // of 5 units after a fixed part of 64 bytes ends at 74, so the next record starts at 80 at
        // the earliest.
        EXPECT_EQ(record.NextEntryOffset % 8, 0u);
        EXPECT_GE(record.NextEntryOffset, kFixed + record.FileNameLength);
        offset += record.NextEntryOffset;
      }
      if (single) {
        EXPECT_EQ(records, 1);
      }
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    // The set comparison above hides repeats; the count of the multiset reveals a name that was
    // returned twice.
    EXPECT_EQ(seen.size(), expected.size());
  }
  EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Optional out pointers left null, and null arguments the calls refuse

TEST(RobustnessTest, NullPointersWhereWindowsAllowsThem) {
  TempDir dir;
  const std::string path = dir.path() + "/file";
  HANDLE file = INVALID_HANDLE_VALUE;
  ASSERT_EQ(CreatePosix(path, FILE_READ_DATA | FILE_WRITE_DATA | DELETE, kShareAll, FILE_CREATE, 0,
                        &file),
            STATUS_SUCCESS);
  EXPECT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, nullptr, "abc", 3, nullptr, nullptr),
            STATUS_SUCCESS);
  // An explicit offset of 0, so the reads start at the beginning of the file whatever position the
  // write left.
  LARGE_INTEGER start{};
  char buffer[8];
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, nullptr, buffer, 8, &start, nullptr),
            STATUS_SUCCESS);
  // Zero bytes need no buffer. With a count of 4 the same null pointer is an error, as the next
  // check shows.
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &start, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, nullptr, nullptr, 4, &start, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, nullptr, nullptr, 4, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  FILE_STANDARD_INFORMATION standard{};
  EXPECT_EQ(
      NtQueryInformationFile(file, nullptr, &standard, sizeof standard, FileStandardInformation),
      STATUS_SUCCESS);
  EXPECT_EQ(
      NtQueryInformationFile(file, nullptr, nullptr, sizeof standard, FileStandardInformation),
      STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtSetInformationFile(file, nullptr, nullptr, 8, FilePositionInformation),
            STATUS_INVALID_PARAMETER);
  FILE_POSITION_INFORMATION position{};
  EXPECT_EQ(
      NtSetInformationFile(file, nullptr, &position, sizeof position, FilePositionInformation),
      STATUS_SUCCESS);
  EXPECT_TRUE(GetFileSizeEx(file, nullptr));
  HANDLE folder = OpenPosix(dir.path(), FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE);
  alignas(8) unsigned char listing[512];
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, nullptr, listing,
                                 sizeof listing, FileDirectoryInformation, FALSE, nullptr, TRUE),
            STATUS_SUCCESS);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                 FileDirectoryInformation, FALSE, nullptr, TRUE),
            STATUS_INVALID_PARAMETER);
  // Duplicating into nothing with DUPLICATE_CLOSE_SOURCE only closes.
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), folder, GetCurrentProcess(), nullptr, 0, FALSE,
                              DUPLICATE_CLOSE_SOURCE));
  // The handle was already closed by the duplication, so this close has to fail, and `folder`
  // needs no other cleanup.
  EXPECT_EQ(NtClose(folder), STATUS_INVALID_HANDLE);

  // Opens without a status block, or without what they need.
  std::u16string name = u"\\??\\" + platform::PosixToDosPath(path);
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, 0, nullptr, nullptr);
  HANDLE again = nullptr;
  EXPECT_EQ(NtOpenFile(&again, FILE_READ_DATA, &attributes, nullptr, kShareAll, 0), STATUS_SUCCESS);
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_EQ(NtOpenFile(nullptr, FILE_READ_DATA, &attributes, nullptr, kShareAll, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtOpenFile(&again, FILE_READ_DATA, nullptr, nullptr, kShareAll, 0),
            STATUS_INVALID_PARAMETER);
  attributes.ObjectName = nullptr;
  EXPECT_EQ(NtOpenFile(&again, FILE_READ_DATA, &attributes, nullptr, kShareAll, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(file));

  // The Win32 and runtime calls.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(UnmapViewOfFile(nullptr));
  // With no buffer the call returns the size needed, terminator included, which is more than 1 for
  // any real path.
  EXPECT_GT(GetTempPathW(0, nullptr), 1u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, nullptr, CSIDL_PROGRAMS, FALSE));
  EXPECT_FALSE(CreateDirectoryW(nullptr, nullptr));
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, nullptr), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_FALSE(Process32FirstW(snapshot, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(snapshot));
  constexpr DWORD kAllocate =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With the allocate flag the buffer argument is the place to store the new pointer. Being null,
  // it leaves nowhere to hand out the memory, so the call must fail without allocating for nobody.
  EXPECT_EQ(FormatMessageA(kAllocate, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 64,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OutputDebugStringA(nullptr);
  OutputDebugStringW(nullptr);
  EXPECT_EQ(_fdopen(-1, nullptr), nullptr);
  // Freeing null does nothing in this and the next two calls, so cleanup code need not test its
  // pointers.
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  CoTaskMemFree(nullptr);
  RtlFreeUnicodeString(nullptr);
  // Starts out non-null, so the check below shows that the call really stored a null and did not
  // merely leave the variable alone.
  PWSTR filePart = reinterpret_cast<PWSTR>(&filePart);
  UNICODE_STRING nt{0, 0, nullptr};
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(u"Z:\\a", &nt, &filePart, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(filePart, nullptr);
  RtlFreeUnicodeString(&nt);
  int count = -1;
  // A null line is not refused: it gives a list with one entry, which must be freed like any
  // other.
  LPWSTR* argv = CommandLineToArgvW(nullptr, &count);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(count, 1);
  LocalFree(argv);
}

// ---------------------------------------------------------------------------------------------
// Handles of every kind given to calls meant for another

TEST(RobustnessTest, HandlesOfTheWrongKindFailCleanly) {
  TempDir dir;
  std::string filePath = dir.path() + "/file";
  std::ofstream(filePath) << "content";
  HANDLE file = OpenPosix(filePath, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE, 0);
  HANDLE folder = OpenPosix(dir.path(), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // Opened after all the other handles and closed at once, so none of them can have been given its
  // value. It stands for a handle used after its close.
  HANDLE closed = OpenPosix(filePath, FILE_READ_DATA, 0);
  ASSERT_TRUE(CloseHandle(closed));

  struct Case {
    const char* what;
    HANDLE handle;
    bool kernelObject;  // a live handle of another kind, rather than no handle at all
  };
  const Case notFiles[] = {
      {"snapshot", snapshot, true},
      {"process", process, true},
      {"mapping", mapping, true},
      {"closed", closed, false},
      {"never issued", reinterpret_cast<HANDLE>(0x7FFFFFF0), false},
      {"null", nullptr, false},
      {"invalid", INVALID_HANDLE_VALUE, false},
  };
  char buffer[64];
  for (const Case& c : notFiles) {
    SCOPED_TRACE(c.what);
    // The NT calls tell a live object of another kind from a value that is no handle at all. The
    // Win32 calls further down report ERROR_INVALID_HANDLE for both.
    NTSTATUS expected = c.kernelObject ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtReadFile(c.handle, nullptr, nullptr, nullptr, &io, buffer, 4, nullptr, nullptr),
              expected);
    // A failure found while checking the handle must reach the status block too, for callers that
    // look only there. The next call repeats the read without a block.
    EXPECT_EQ(io.Status, expected);
    EXPECT_EQ(NtReadFile(c.handle, nullptr, nullptr, nullptr, nullptr, buffer, 4, nullptr, nullptr),
              expected);
    EXPECT_EQ(NtWriteFile(c.handle, nullptr, nullptr, nullptr, nullptr, "x", 1, nullptr, nullptr),
              expected);
    EXPECT_EQ(
        NtQueryInformationFile(c.handle, nullptr, buffer, sizeof buffer, FileStandardInformation),
        expected);
    FILE_POSITION_INFORMATION position{};
    EXPECT_EQ(NtSetInformationFile(c.handle, nullptr, &position, sizeof position,
                                   FilePositionInformation),
              expected);
    EXPECT_EQ(NtQueryDirectoryFile(c.handle, nullptr, nullptr, nullptr, nullptr, buffer,
                                   sizeof buffer, FileDirectoryInformation, FALSE, nullptr, FALSE),
              expected);
    LARGE_INTEGER size{};
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(c.handle, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEndOfFile(c.handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingW(c.handle, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    errno = 0;
    EXPECT_EQ(_open_osfhandle(reinterpret_cast<LONG_PTR>(c.handle), 0), -1);
    EXPECT_EQ(errno, EBADF);
  }

  // Calls for snapshots, processes and mappings given files and folders.
  for (HANDLE handle : {file, folder, closed}) {
    PROCESSENTRY32W entry{};
    // Process32FirstW requires the size to be filled in; left at 0, the call could fail for that
    // reason and not for the handle.
    entry.dwSize = sizeof entry;
    SetLastError(0);
    EXPECT_FALSE(Process32FirstW(handle, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(handle, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  SetLastError(0);
  // A valid address, but of a stack array and not of a mapped view, so it must be refused without
  // touching the memory around it.
  EXPECT_FALSE(UnmapViewOfFile(buffer));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(UnmapViewOfFile(nullptr));

  // A file handle is not a folder, and a folder not a file.
  EXPECT_EQ(NtQueryDirectoryFile(file, nullptr, nullptr, nullptr, nullptr, buffer, sizeof buffer,
                                 FileDirectoryInformation, FALSE, nullptr, FALSE),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtReadFile(folder, nullptr, nullptr, nullptr, nullptr, buffer, 4, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);

  for (HANDLE handle : {file, folder, snapshot, process, mapping}) EXPECT_TRUE(CloseHandle(handle));
  // Closing again must fail for each value. Nothing is opened between the two loops, so none of
  // the values can have been issued anew.
  for (HANDLE handle : {file, folder, snapshot, process, mapping}) {
    EXPECT_EQ(NtClose(handle), STATUS_INVALID_HANDLE);
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptors on error paths, and the layer's shared state under several threads

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ResourceTest, FailuresLeaveNoDescriptorsBehind) {
  TempDir dir;
  const std::string& d = dir.path();
  std::ofstream(d + "/held") << "x";
  std::ofstream(d + "/mapped") << "content";
  std::ofstream(d + "/pending") << "x";
  std::ofstream(d + "/text.dll") << std::string(100, 'x');
  ASSERT_EQ(mkdir((d + "/full").c_str(), 0777), 0);
  std::ofstream(d + "/full/x") << "x";
  std::ofstream(d + "/readonly") << "x";
  // The missing write permission is what the "write a read-only file" case runs into.
  ASSERT_EQ(chmod((d + "/readonly").c_str(), 0444), 0);

  HANDLE held = INVALID_HANDLE_VALUE;
  // Share mode 0: while this handle is open, no other open for data succeeds. The sharing
  // violation and the refused replacement both depend on it.
  ASSERT_EQ(CreatePosix(d + "/held", FILE_READ_DATA, 0, FILE_OPEN, 0, &held), STATUS_SUCCESS);
  HANDLE mappedFile = OpenPosix(d + "/mapped", FILE_READ_DATA, 0);
  HANDLE mapping = CreateFileMappingW(mappedFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // The live view is what makes overwriting the file fail, so it has to last until all attempts
  // are done.
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  HANDLE pending = OpenPosix(d + "/pending", DELETE, 0);
  FILE_DISPOSITION_INFORMATION remove{TRUE};
  IO_STATUS_BLOCK io{};
  // Marks the file for deletion. It stays until this handle closes, and new opens are refused in
  // the meantime.
  ASSERT_EQ(NtSetInformationFile(pending, &io, &remove, sizeof remove, FileDispositionInformation),
            STATUS_SUCCESS);
  HANDLE full = OpenPosix(d + "/full", DELETE | FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE);
  HANDLE renamer = INVALID_HANDLE_VALUE;
  std::ofstream(d + "/renamer") << "x";
  ASSERT_EQ(CreatePosix(d + "/renamer", DELETE, kShareAll, FILE_OPEN, 0, &renamer), STATUS_SUCCESS);
  std::u16string target = u"\\??\\" + platform::PosixToDosPath(d + "/held");
  // Room for the structure and the name behind it. The vector zeroes its bytes, so the fields not
  // set below are 0 or null.
  std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFORMATION) + target.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(rename.data());
  // With replacing allowed, the existing target is no longer a reason to refuse, which leaves the
  // handle on "held" as the cause of the failure.
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(info->FileName, target.data(), target.size() * 2);

  struct Failure {
    const char* what;
    NTSTATUS expected;
    std::function<NTSTATUS()> attempt;
  };
  auto create = [&](const std::string& name, ACCESS_MASK access, ULONG disposition, ULONG options) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = CreatePosix(d + "/" + name, access, kShareAll, disposition, options, &handle);
    // An attempt that succeeds unexpectedly closes its handle, so it shows up as a wrong status
    // and not as a leaked descriptor as well.
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
  };
  // Each attempt fails at a different point, some of them after a descriptor may have been opened.
  // "held" appears twice: a plain open meets the sharing violation, while FILE_CREATE reports the
  // collision, so existence is judged before sharing.
  const Failure failures[] = {
      {"sharing violation", STATUS_SHARING_VIOLATION,
       [&] { return create("held", FILE_READ_DATA, FILE_OPEN, 0); }},
      {"delete pending", STATUS_DELETE_PENDING,
       [&] { return create("pending", FILE_READ_DATA, FILE_OPEN, 0); }},
      {"overwrite a mapped file", STATUS_USER_MAPPED_FILE,
       [&] { return create("mapped", FILE_WRITE_DATA, FILE_OVERWRITE, 0); }},
      {"delete-on-close folder with content", STATUS_DIRECTORY_NOT_EMPTY,
       [&] {
         return create("full", DELETE, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE);
       }},
      {"create over an existing file", STATUS_OBJECT_NAME_COLLISION,
       [&] { return create("held", FILE_READ_DATA, FILE_CREATE, 0); }},
      {"write a read-only file", STATUS_ACCESS_DENIED,
       [&] { return create("readonly", FILE_WRITE_DATA, FILE_OPEN, 0); }},
      {"file where a folder was asked for", STATUS_NOT_A_DIRECTORY,
       [&] { return create("readonly", FILE_READ_DATA, FILE_OPEN, FILE_DIRECTORY_FILE); }},
      {"disposition on a folder with content", STATUS_DIRECTORY_NOT_EMPTY,
       [&] {
         return NtSetInformationFile(full, &io, &remove, sizeof remove, FileDispositionInformation);
       }},
      {"replace a file held without delete sharing", STATUS_ACCESS_DENIED,
       [&] {
         return NtSetInformationFile(renamer, &io, info, static_cast<ULONG>(rename.size()),
                                     FileRenameInformation);
       }},
      {"library that is not ELF", STATUS_UNSUCCESSFUL,
       [&] {
         // The Win32 result is turned into a status to fit the table: STATUS_UNSUCCESSFUL means it
         // failed as expected, STATUS_SUCCESS that it loaded or failed with another error.
         HMODULE module = LoadLibraryW(platform::PosixToDosPath(d + "/text.dll").c_str());
         return module == nullptr && GetLastError() == ERROR_BAD_EXE_FORMAT ? STATUS_UNSUCCESSFUL
                                                                            : STATUS_SUCCESS;
       }},
      {"process that does not exist", STATUS_UNSUCCESSFUL,
       [&] {
         return OpenProcess(PROCESS_TERMINATE, FALSE, 0x7FFFFFF0) == nullptr ? STATUS_UNSUCCESSFUL
                                                                             : STATUS_SUCCESS;
       }},
  };
  // Each once first, so that lazily made state is there before counting.
  for (const Failure& f : failures) EXPECT_EQ(f.attempt(), f.expected) << f.what;
  std::size_t before = OpenDescriptors();
  // 20 rounds of 11 failures. Even a single descriptor lost in one of the cases would raise the
  // count by 20.
  for (int round = 0; round < 20; ++round) {
    for (const Failure& f : failures) EXPECT_EQ(f.attempt(), f.expected) << f.what;
  }
  EXPECT_EQ(OpenDescriptors(), before);

  EXPECT_TRUE(UnmapViewOfFile(view));
  for (HANDLE handle : {held, mappedFile, mapping, pending, full, renamer}) CloseHandle(handle);
  // The deletion requested above takes effect with the close of `pending`; the refused opens in
  // between must neither have cancelled it nor kept the file alive.
  EXPECT_FALSE(fs::exists(d + "/pending"));
}

// Atomic, because the sinks run on whichever thread writes the debug text. There are two so that
// the test can switch between them while others write.
std::atomic<int> g_sinkA{0};
std::atomic<int> g_sinkB{0};
void SinkA(bool, std::string_view) { ++g_sinkA; }
void SinkB(bool, std::string_view) { ++g_sinkB; }

TEST(ThreadsTest, SharedStateUnderConcurrentUse) {
  TempDir dir;
  const std::string& d = dir.path();
  // 70000 bytes, so that a view from offset 65536 still has 4464 bytes. That offset is a multiple
  // of the 64 KiB granularity Windows requires for views.
  std::ofstream(d + "/shared") << std::string(70000, 's');
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // The sink is global to the process, so the old one is kept and put back after the threads have
  // ended.
  platform::DebugOutputSink previous = platform::SetDebugOutputSink(&SinkA);
  const WCHAR* commandLine = GetCommandLineW();
  // Spelled in capitals here and in lower case in the threads: both must give the same module.
  HMODULE ntdll = LoadLibraryW(u"NTDLL.DLL");
  // Lazily made state (the inotify instance of the folder name indexes) is there before counting.
  HANDLE warmUp = INVALID_HANDLE_VALUE;
  ASSERT_EQ(CreatePosix(d + "/warm-up", FILE_WRITE_DATA | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
                        FILE_DELETE_ON_CLOSE, &warmUp),
            STATUS_SUCCESS);
  ASSERT_EQ(NtClose(warmUp), STATUS_SUCCESS);
  std::size_t before = OpenDescriptors();

  // One list per thread, all created beforehand. Each thread appends only to its own, so no lock
  // is needed, and the lists are read after the joins.
  std::vector<std::vector<HANDLE>> handles(kThreads);
  std::atomic<int> failures{0};
  // Threads just count failed checks; the total is compared once after the joins.
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Own files: created, written, duplicated, deleted on the last close.
        std::string own = d + "/t" + std::to_string(t) + "_" + std::to_string(round);
        HANDLE file = INVALID_HANDLE_VALUE;
        // Share mode 0 causes no conflict, as the name is made from thread and round and therefore
        // unique. The duplicate refers to the same open, so it is not a second one to be refused.
        check(CreatePosix(own, FILE_WRITE_DATA | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
                          FILE_DELETE_ON_CLOSE, &file) == STATUS_SUCCESS);
        IO_STATUS_BLOCK io{};
        check(NtWriteFile(file, nullptr, nullptr, nullptr, &io, "data", 4, nullptr, nullptr) ==
              STATUS_SUCCESS);
        HANDLE copy = nullptr;
        check(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS) == TRUE);
        // The values are noted before they are closed, for the check at the end that no value was
        // given out twice.
        handles[t].push_back(file);
        handles[t].push_back(copy);
        check(NtClose(file) == STATUS_SUCCESS);
        check(fs::exists(own));  // the duplicate still holds it
        check(NtClose(copy) == STATUS_SUCCESS);
        check(!fs::exists(own));

        // A shared file: read, mapped and listed by every thread at once.
        HANDLE shared = INVALID_HANDLE_VALUE;
        // Sharing only reads is enough: all threads ask for nothing but reading, so any number of
        // these opens can overlap.
        check(CreatePosix(d + "/shared", FILE_READ_DATA | SYNCHRONIZE, FILE_SHARE_READ, FILE_OPEN,
                          0, &shared) == STATUS_SUCCESS);
        HANDLE mapping = CreateFileMappingW(shared, nullptr, PAGE_READONLY, 0, 0, nullptr);
        auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 0));
        check(view != nullptr && view[0] == 's');
        check(UnmapViewOfFile(view) == TRUE);
        check(CloseHandle(mapping) == TRUE);
        check(CloseHandle(shared) == TRUE);
        HANDLE folder = INVALID_HANDLE_VALUE;
        check(CreatePosix(d, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, FILE_OPEN,
                          FILE_DIRECTORY_FILE, &folder) == STATUS_SUCCESS);
        alignas(8) unsigned char listing[1024];
        // Other threads create and delete files in the folder at this moment, so only success is
        // checked and not which names appear.
        check(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, listing, sizeof listing,
                                   FileDirectoryInformation, FALSE, nullptr,
                                   TRUE) == STATUS_SUCCESS);
        check(NtClose(folder) == STATUS_SUCCESS);

        // State built once, the message module, the debug sink.
        check(GetCommandLineW() == commandLine);
        check(LoadLibraryW(u"ntdll.dll") == ntdll);
        char text[256];
        check(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, ntdll,
                             static_cast<DWORD>(STATUS_SHARING_VIOLATION), 0, text, sizeof text,
                             nullptr) > 0);
        OutputDebugStringW(u"from a thread");
        // One thread swaps the sink while all of them write, and each message must still reach
        // exactly one of the two.
        if (t == 0) platform::SetDebugOutputSink(round % 2 ? &SinkA : &SinkB);
        if (round % 10 == 0) {  // reads all of /proc
          HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
          PROCESSENTRY32W entry{};
          entry.dwSize = sizeof entry;
          check(Process32FirstW(snapshot, &entry) == TRUE);
          check(CloseHandle(snapshot) == TRUE);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  platform::SetDebugOutputSink(previous);

  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 150 rounds make 1200 messages. How they divide between the sinks depends on
  // timing, so only the sum is fixed.
  EXPECT_EQ(g_sinkA + g_sinkB, kThreads * kRounds);
  std::set<HANDLE> unique;
  for (const auto& list : handles) unique.insert(list.begin(), list.end());
  // 2400 values, two per round and thread, all different. Values must not be reused soon after a
  // close, or a stale handle could reach somebody else's file.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kRounds * 2));
  EXPECT_EQ(OpenDescriptors(), before);
  // Just "shared" is left: the warm-up file and the threads' own files were deleted on their last
  // close.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

}  // namespace
