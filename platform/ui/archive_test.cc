// The packed-resource archive: lookups ignoring case, missing and empty items, malformed archives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/ui_test_support.h"

namespace {

using uitest::PackArchive;
using uitest::PutU32;

// Exercises opening, lookup and closing on archives packed in memory. The first test runs one
// table of paths against a single archive through a helper that also checks the outputs of a
// failed lookup. The second damages copies of one good archive, one field or cut at a time, and
// expects null for each, then opens the undamaged bytes to show that the damage was the cause.
std::string Item(HSARCHIVE archive, const char16_t* path, BOOL* found) {
  // Starting from a non-null pointer and 99 proves that a failed lookup really resets both
  // outputs.
  LPCBYTE data = reinterpret_cast<LPCBYTE>(1);
  UINT length = 99;
  *found = SciterGetArchiveItem(archive, path, &data, &length);
  if (!*found) {
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);
  }
  return *found ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

TEST(Archive, LooksItemsUpIgnoringCase) {
  // One stored path has capitals, so folding is tested on the stored side as well as on the
  // requested one.
  uitest::Archive archive({{"main.htm", "<html>"},
                           {"fonts/roboto-regular.ttf", std::string("\0\1\2", 3)},
                           {"Images/Logo.SVG", "<svg/>"},
                           {"empty.css", ""}});
  ASSERT_NE(archive.handle(), nullptr);
  struct Case {
    const char16_t* path;
    BOOL found;
    std::string data;
  };
  // The slash cases pin down that paths are compared whole, without normalising. An empty item is
  // found with length 0, unlike a missing one.
  const Case cases[] = {
      {u"main.htm", TRUE, "<html>"},
      {u"MAIN.HTM", TRUE, "<html>"},
      {u"fonts/Roboto-Regular.ttf", TRUE, std::string("\0\1\2", 3)},
      {u"images/logo.svg", TRUE, "<svg/>"},
      {u"empty.css", TRUE, ""},
      {u"missing.png", FALSE, ""},
      {u"main.htm/", FALSE, ""},
      {u"/main.htm", FALSE, ""},
      {u"", FALSE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.path));
    BOOL found = FALSE;
    EXPECT_EQ(Item(archive.handle(), c.path, &found), c.data);
    EXPECT_EQ(found, c.found);
  }
}

TEST(Archive, RefusesMalformedArchives) {
  const std::string good = PackArchive({{"a.htm", "hello"}, {"b.css", "x"}});
  // Works on a copy, so each case differs from the good archive in a single field.
  auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good;
    std::string v;
    PutU32(v, value);
    bytes.replace(at, 4, v);
    return bytes;
  };
  // Index of the first item: path length at 12, path at 16, offset at 21, length at 25.
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The offset case uses size + 1 because an offset equal to the size is accepted for an empty
  // item. The index cut to 20 bytes fails at the count check already: (20 - 12) / 12 is 0, less
  // than the 2 items claimed.
  const Case cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 11)},
      {"bad magic", "OXAS" + good.substr(4)},
      {"other version", patched(4, 2)},
      {"count beyond the index", patched(8, 1000000)},
      {"path past the end", patched(12, 0xFFFFFFF0)},
      {"offset past the end", patched(21, static_cast<std::uint32_t>(good.size() + 1))},
      {"length past the end", patched(25, 6 + 1 + 1)},
      {"length wraps around", patched(25, 0xFFFFFFFF)},
      {"truncated index", good.substr(0, 20)},
      {"truncated data", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SciterOpenArchive(reinterpret_cast<LPCBYTE>(c.bytes.data()),
                                static_cast<UINT>(c.bytes.size())),
              nullptr);
  }
  EXPECT_EQ(SciterOpenArchive(nullptr, 100), nullptr);
  // The unpatched archive opens, and an archive without items is valid too.
  HSARCHIVE archive = SciterOpenArchive(reinterpret_cast<LPCBYTE>(good.data()),
                                        static_cast<UINT>(good.size()));
  EXPECT_NE(archive, nullptr);
  EXPECT_TRUE(SciterCloseArchive(archive));
  // With no items the count check compares 0 with 0, so the header alone is enough.
  const std::string none = PackArchive({});
  archive = SciterOpenArchive(reinterpret_cast<LPCBYTE>(none.data()), static_cast<UINT>(none.size()));
  EXPECT_NE(archive, nullptr);
  EXPECT_TRUE(SciterCloseArchive(archive));
  EXPECT_FALSE(SciterCloseArchive(nullptr));
}

}  // namespace
