// Script values: types, text and JavaScript forms, arrays and maps, copies; atoms; the JSON that
// page arguments arrive in.
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui_test_support.h"

namespace {

using platform::ui::ValueToJavaScript;
using uitest::Value;

// Takes the value as const and leaves it as it is, whereas ValueToString turns the value itself
// into a string.
std::string Text(const VALUE& v) { return uitest::Probe::Text(v); }

Value Int(int n) {
  Value v;
  ValueIntDataSet(&v.v, n, T_INT, 0);
  return v;
}

// One row drives one pass of the scalar test. make receives a fresh, undefined value, so the
// "undefined" row does nothing at all; it is a plain function pointer, so the lambdas in the table
// cannot capture.
struct ScalarCase {
  const char* name;
  void (*make)(VALUE*);
  UINT type;
  const char* text;        // ValueToString(CVT_SIMPLE)
  const char* javaScript;  // as the page receives it
};

void SetFloat(VALUE* v, double d) { ValueFloatDataSet(v, d, T_FLOAT, 0); }
// The length is passed in UTF-16 code units, not characters: u"é€😀" has size 4, because the emoji
// takes a surrogate pair.
void SetString(VALUE* v, std::u16string_view s) {
  ValueStringDataSet(v, s.data(), static_cast<UINT>(s.size()), UT_STRING_STRING);
}

// Floats follow JavaScript's number formatting: the shortest digits that read back the same, with
// an exponent from 1e21 up and below 1e-6. So 2.0 gives "2", 0.000001 stays fixed and 1.5e-7 does
// not. The big int 9007199254740993 is 2^53 + 1, which a double cannot hold, so the row fails if
// the number ever passes through one. A lone surrogate has no UTF-8 form: the text gets U+FFFD,
// while the JavaScript form keeps it as an escape.
const ScalarCase kScalars[] = {
    {"undefined", [](VALUE*) {}, T_UNDEFINED, "undefined", "undefined"},
    {"null", [](VALUE* v) { ValueIntDataSet(v, 0, T_NULL, 0); }, T_NULL, "null", "null"},
    {"true", [](VALUE* v) { ValueIntDataSet(v, 1, T_BOOL, 0); }, T_BOOL, "true", "true"},
    {"false", [](VALUE* v) { ValueIntDataSet(v, 0, T_BOOL, 0); }, T_BOOL, "false", "false"},
    {"int", [](VALUE* v) { ValueIntDataSet(v, 42, T_INT, 0); }, T_INT, "42", "42"},
    {"negative int", [](VALUE* v) { ValueIntDataSet(v, -7, T_INT, 0); }, T_INT, "-7", "-7"},
    {"float", [](VALUE* v) { SetFloat(v, 3.5); }, T_FLOAT, "3.5", "3.5"},
    {"whole float", [](VALUE* v) { SetFloat(v, 2.0); }, T_FLOAT, "2", "2"},
    {"shortest float", [](VALUE* v) { SetFloat(v, 0.1); }, T_FLOAT, "0.1", "0.1"},
    {"large float", [](VALUE* v) { SetFloat(v, 1e21); }, T_FLOAT, "1e+21", "1e+21"},
    {"below 1e21", [](VALUE* v) { SetFloat(v, 123456789012345678000.0); }, T_FLOAT,
     "123456789012345680000", "123456789012345680000"},
    {"small float", [](VALUE* v) { SetFloat(v, 1.5e-7); }, T_FLOAT, "1.5e-7", "1.5e-7"},
    {"fixed small float", [](VALUE* v) { SetFloat(v, 0.000001); }, T_FLOAT, "0.000001", "0.000001"},
    {"NaN", [](VALUE* v) { SetFloat(v, std::nan("")); }, T_FLOAT, "NaN", "NaN"},
    {"-Infinity", [](VALUE* v) { SetFloat(v, -INFINITY); }, T_FLOAT, "-Infinity", "-Infinity"},
    {"big int", [](VALUE* v) { ValueInt64DataSet(v, 9007199254740993LL, T_BIG_INT, 0); }, T_BIG_INT,
     "9007199254740993", "9007199254740993n"},
    {"negative big int",
     [](VALUE* v) { ValueInt64DataSet(v, std::numeric_limits<LONGLONG>::min(), T_BIG_INT, 0); },
     T_BIG_INT, "-9223372036854775808", "-9223372036854775808n"},
    {"string", [](VALUE* v) { SetString(v, u"abc"); }, T_STRING, "abc", R"("abc")"},
    {"escapes", [](VALUE* v) { SetString(v, u"a\"b\\c\nd\x01</script>"); }, T_STRING,
     "a\"b\\c\nd\x01</script>", R"("a\"b\\c\nd\u0001</script>")"},
    {"non-ASCII", [](VALUE* v) { SetString(v, u"é€😀"); }, T_STRING, "é€😀", "\"é€😀\""},
    {"line separator", [](VALUE* v) { SetString(v, u"a\u2028b"); }, T_STRING, "a\u2028b",
     R"("a\u2028b")"},
    {"lone surrogate", [](VALUE* v) { SetString(v, std::u16string(1, char16_t(0xD800))); }, T_STRING,
     "\uFFFD", R"("\ud800")"},
    {"error string", [](VALUE* v) { ValueStringDataSet(v, u"bad", 3, UT_STRING_ERROR); }, T_STRING,
     "bad", R"("bad")"},
};

TEST(Values, ScalarTypesTextAndJavaScript) {
  for (const ScalarCase& c : kScalars) {
    SCOPED_TRACE(c.name);
    Value v;
    c.make(&v.v);
    UINT type = 99;
    ValueType(&v.v, &type, nullptr);
    EXPECT_EQ(type, c.type);
    // Checked before ValueToString, which converts the value in place: afterwards the int 42 would
    // be the string "42" and its JavaScript form would have quotes.
    EXPECT_EQ(ValueToJavaScript(v.v), c.javaScript);
    ASSERT_EQ(ValueToString(&v.v, CVT_SIMPLE), HV_OK);
    ValueType(&v.v, &type, nullptr);
    EXPECT_EQ(type, T_STRING);
    EXPECT_EQ(Text(v.v), c.text);
  }
}

// A getter wants exactly its own type and converts nothing: the string "5" is not read as an int,
// and the int 5 is read neither as a big int nor as a float.
TEST(Values, AccessorsCheckTypes) {
  Value i = Int(5);
  Value s(u"5");
  Value big;
  // The low 32 bits of 1 << 40 are all zero, so a setter or getter that cut the number to 32 bits
  // would give 0 and fail the comparison below.
  ValueInt64DataSet(&big.v, 1LL << 40, T_BIG_INT, 0);
  INT n = 0;
  LONGLONG l = 0;
  double d = 0;
  LPCWSTR chars = nullptr;
  UINT count = 0;
  EXPECT_EQ(ValueIntData(&i.v, &n), HV_OK);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ValueInt64Data(&big.v, &l), HV_OK);
  EXPECT_EQ(l, 1LL << 40);
  EXPECT_EQ(ValueStringData(&s.v, &chars, &count), HV_OK);
  EXPECT_EQ(std::u16string(chars, count), u"5");
  // The count leaves out a terminator that is nevertheless there, so callers may treat the
  // characters as a C string.
  EXPECT_EQ(chars[count], u'\0');
  EXPECT_EQ(ValueIntData(&s.v, &n), HV_INCOMPATIBLE_TYPE);
  EXPECT_EQ(ValueInt64Data(&i.v, &l), HV_INCOMPATIBLE_TYPE);
  EXPECT_EQ(ValueFloatData(&i.v, &d), HV_INCOMPATIBLE_TYPE);
  EXPECT_EQ(ValueStringData(&i.v, &chars, &count), HV_INCOMPATIBLE_TYPE);
  // Numbers never become strings; the other heap types have their own scalar setters only.
  EXPECT_EQ(ValueIntDataSet(&i.v, 1, T_STRING, 0), HV_BAD_PARAMETER);
  EXPECT_EQ(ValueInt64DataSet(&i.v, 1, T_ARRAY, 0), HV_BAD_PARAMETER);
  EXPECT_EQ(ValueFloatDataSet(&i.v, 1, T_MAP, 0), HV_BAD_PARAMETER);
  // Setting a scalar over a string releases the string (the sanitizer build sees a leak otherwise).
  EXPECT_EQ(ValueIntDataSet(&s.v, 9, T_INT, 0), HV_OK);
  EXPECT_EQ(ValueIntData(&s.v, &n), HV_OK);
  EXPECT_EQ(n, 9);
}

// Setting an existing key changes its value but not its place: b, a and then b again gives two
// entries with b still first, now holding 2.
TEST(Values, MapsKeepInsertionOrderAndReplaceInPlace) {
  Value map;
  Value keyB(u"b");
  Value keyA(u"a");
  Value one = Int(1);
  Value two = Int(2);
  Value x(u"x");
  // A non-map becomes an empty map first.
  ValueIntDataSet(&map.v, 3, T_INT, 0);
  ValueSetValueToKey(&map.v, &keyB.v, &one.v);
  ValueSetValueToKey(&map.v, &keyA.v, &x.v);
  ValueSetValueToKey(&map.v, &keyB.v, &two.v);
  EXPECT_EQ(ValueToJavaScript(map.v), R"({"b":2,"a":"x"})");
  INT count = 0;
  ValueElementsCount(&map.v, &count);
  EXPECT_EQ(count, 2);

  Value item;
  EXPECT_EQ(ValueGetValueOfKey(&map.v, &keyA.v, &item.v), HV_OK);
  EXPECT_EQ(Text(item.v), "x");
  Value missing(u"zz");
  // A missing key is no error: the status is HV_OK and the item, which held "x" until now, becomes
  // undefined. Callers have to look at the type to tell the two apart.
  EXPECT_EQ(ValueGetValueOfKey(&map.v, &missing.v, &item.v), HV_OK);
  EXPECT_EQ(item.v.t, T_UNDEFINED);
  // The index counts entries in insertion order, and the result is the entry's value, not its key:
  // entry 1 is "a", so the item is "x".
  EXPECT_EQ(ValueNthElementValue(&map.v, 1, &item.v), HV_OK);
  EXPECT_EQ(Text(item.v), "x");
  EXPECT_EQ(ValueGetValueOfKey(&one.v, &keyA.v, &item.v), HV_INCOMPATIBLE_TYPE);

  // A map may be set into itself: the item is copied before the map changes.
  ValueSetValueToKey(&map.v, &keyA.v, &map.v);
  // The inner map still has "a":"x", the state from before the write, so the nesting ends after
  // one level instead of forming a cycle.
  EXPECT_EQ(ValueToJavaScript(map.v), R"({"b":2,"a":{"b":2,"a":"x"}})");
}

TEST(Values, ArraysGrowWithUndefinedAndCopiesAreDeep) {
  Value array;
  Value x(u"x");
  Value seven = Int(7);
  ValueNthElementValueSet(&array.v, 0, &seven.v);
  // Writing past the end grows the array: after index 0, a write to index 2 leaves index 1 as
  // undefined.
  ValueNthElementValueSet(&array.v, 2, &x.v);
  EXPECT_EQ(ValueToJavaScript(array.v), R"([7,undefined,"x"])");
  // The text form joins the items with commas as JavaScript does, so the undefined item becomes an
  // empty place between two commas.
  EXPECT_EQ(Text(array.v), "7,,x");
  EXPECT_EQ(ValueNthElementValueSet(&array.v, -1, &x.v), HV_BAD_PARAMETER);

  // ValueIntDataSet makes an array of n undefined items, or an empty map.
  struct MadeCase {
    UINT type;
    INT n;
    UINT status;
    const char* javaScript;
  };
  const MadeCase made[] = {{T_ARRAY, 0, HV_OK, "[]"},
                           {T_ARRAY, 2, HV_OK, "[undefined,undefined]"},
                           {T_MAP, 0, HV_OK, "{}"},
                           {T_ARRAY, -1, HV_BAD_PARAMETER, R"("keep")"}};
  for (const MadeCase& c : made) {
    // Starting from a string shows both outcomes: a successful call replaces it, and the refused
    // count of -1 leaves "keep" untouched.
    Value v(u"keep");
    EXPECT_EQ(ValueIntDataSet(&v.v, c.n, c.type, 0), c.status) << c.javaScript;
    EXPECT_EQ(ValueToJavaScript(v.v), c.javaScript);
  }
  Value item;
  // Reading does not grow the array: with three items, index 3 is the first one refused, although
  // a write there would be accepted.
  EXPECT_EQ(ValueNthElementValue(&array.v, 3, &item.v), HV_BAD_PARAMETER);

  Value copy;
  ValueCopy(&copy.v, &array.v);
  // Only the copy may change here; if the two shared their items, the first check below would see
  // "x" in place of 7.
  ValueNthElementValueSet(&copy.v, 0, &x.v);
  EXPECT_EQ(ValueToJavaScript(array.v), R"([7,undefined,"x"])");
  EXPECT_EQ(ValueToJavaScript(copy.v), R"(["x",undefined,"x"])");
  // Copying a value onto itself must not release the contents before they have been read.
  EXPECT_EQ(ValueCopy(&copy.v, &copy.v), HV_OK);
  EXPECT_EQ(ValueToJavaScript(copy.v), R"(["x",undefined,"x"])");

  // Nested containers as the page receives them.
  Value map;
  Value key(u"numberOfDownloadJobs");
  Value jobs;
  ValueInt64DataSet(&jobs.v, 1, T_BIG_INT, 0);
  ValueSetValueToKey(&map.v, &key.v, &jobs.v);
  // Fills the undefined gap at index 1. The expected text is a JavaScript expression rather than
  // JSON, which has no form for 1n or undefined.
  ValueNthElementValueSet(&array.v, 1, &map.v);
  EXPECT_EQ(ValueToJavaScript(array.v), R"([7,{"numberOfDownloadJobs":1n},"x"])");
}

TEST(Values, ValuesMoveBetweenThreads) {
  // Each thread builds, copies and clears its own values while another thread reads a copy made
  // elsewhere: nothing is shared between values.
  Value shared;
  Value s(u"shared text");
  for (int i = 0; i < 100; ++i) ValueNthElementValueSet(&shared.v, i, &s.v);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    VALUE mine{};
    // Copied on the main thread before the worker starts, so the workers never touch the shared
    // array. The lambda then captures the plain VALUE bit for bit and takes over its contents,
    // which is why the worker clears it and this scope does not.
    ValueCopy(&mine, &shared.v);
    threads.emplace_back([t, mine, &results]() mutable {
      for (int round = 0; round < 200; ++round) {
        VALUE copy{};
        ValueCopy(&copy, &mine);
        ValueToString(&copy, CVT_SIMPLE);
        ValueClear(&copy);
      }
      // Each worker writes its own element of a vector that already has its full size, so no lock
      // is needed. The first 14 characters are the opening bracket and the first item with its
      // quotes.
      results[t] = ValueToJavaScript(mine).substr(0, 14);
      ValueClear(&mine);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& r : results) EXPECT_EQ(r, R"(["shared text")");
}

TEST(Atoms, SameNameSameAtomFromAnyThread) {
  std::vector<som_atom_t> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      // All eight threads ask for the same hundred names, so insertions and lookups of one name
      // can overlap.
      for (int i = 0; i < 100; ++i) SciterAtomValue(("name" + std::to_string(i)).c_str());
      seen[t] = SciterAtomValue("checkForUpdate");
    });
  }
  for (auto& thread : threads) thread.join();
  for (som_atom_t atom : seen) EXPECT_EQ(atom, seen[0]);
  EXPECT_NE(seen[0], 0u);
  EXPECT_STREQ(SciterAtomNameCB(seen[0]), "checkForUpdate");
  EXPECT_NE(SciterAtomValue("updateNow"), seen[0]);
  // Zero is no atom, and a number that was not handed out gives null instead of a name.
  EXPECT_EQ(SciterAtomNameCB(0), nullptr);
  EXPECT_EQ(SciterAtomNameCB(1u << 30), nullptr);
}

TEST(PageJson, ParsesTypesAsTheNativeSideSeesThem) {
  Value v;
  ASSERT_TRUE(platform::ui::detail::ParseJson(
      R"( [42, -2147483648, 2147483648, 1.5, 1e2, true, null, "a\u00e9\ud83d\ude00\n", [], {"k": [1], "j": {}}] )",
      &v.v));
  const std::vector<std::pair<UINT, std::string>> expected = {
      {T_INT, "42"},   {T_INT, "-2147483648"}, {T_FLOAT, "2147483648"},   {T_FLOAT, "1.5"},
      {T_FLOAT, "100"}, {T_BOOL, "true"},      {T_NULL, "null"},          {T_STRING, "aé😀\n"},
      {T_ARRAY, ""},   {T_MAP, "[object Object]"},
  };
  INT count = 0;
  ValueElementsCount(&v.v, &count);
  // Stops the test on a mismatch, because the loop indexes the expected list by the parsed count
  // and would run past its end.
  ASSERT_EQ(count, static_cast<INT>(expected.size()));
  for (INT i = 0; i < count; ++i) {
    Value item;
    ValueNthElementValue(&v.v, i, &item.v);
    EXPECT_EQ(item.v.t, expected[i].first) << i;
    EXPECT_EQ(Text(item.v), expected[i].second) << i;
  }
  Value last;
  ValueNthElementValue(&v.v, 9, &last.v);
  EXPECT_EQ(ValueToJavaScript(last.v), R"({"k":[1],"j":{}})");
}

TEST(PageJson, RefusesMalformedTexts) {
  // Guards the nesting limit: a parser that recursed once per bracket without a bound could
  // exhaust the stack before it noticed that the text never closes.
  const std::string deep(100000, '[');
  const char* const kBad[] = {"",      "[1,",     "[1,]",       R"({"a"})",   "[01]", "tru",
                              "[1]x",  "\"\x01\"", R"("\x")",   R"("\u12")", "{1:2}", "[.5]",
                              "[-]",   "nul",     R"(["a" "b"])"};
  for (const char* text : kBad) {
    Value v;
    EXPECT_FALSE(platform::ui::detail::ParseJson(text, &v.v)) << text;
    // A refused text leaves nothing behind, even where a part was valid: "[1," has read its first
    // item before it fails.
    EXPECT_EQ(v.v.t, T_UNDEFINED) << text;
  }
  Value v;
  EXPECT_FALSE(platform::ui::detail::ParseJson(deep, &v.v));
}

}  // namespace
