/*
 * Tests the table of loaded modules, the lookup of an address in it, and the byte blob that
 * carries module records and stack addresses. The fixtures work on the process-wide table itself,
 * so they save it before a test and put it back afterwards. Some tests fill the table by hand to
 * get exact ranges; others load copies of a small library under chosen names and let the table be
 * rebuilt from what the process has loaded. Blobs are checked as raw bytes and by parsing them
 * back.
 */
#include "telemetry/module_table.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The record is zeroed first, so unset fields and the tail of the name have known bytes, which
// comparisons through Bytes rely on. A short name is copied with its terminator; one that fills
// the field is cut there and has none.
ModuleRecord Record(const char* name, std::uint64_t base, std::uint32_t size) {
  ModuleRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.name, name, std::min(std::strlen(name) + 1, sizeof r.name));
  r.base = base;
  r.imageSize = size;
  return r;
}

// Compares records as raw memory, so a single EXPECT_EQ covers all fields and also the name bytes
// behind the terminator.
std::string Bytes(const ModuleRecord& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The table as the lookups see it; the tests that fill it by hand put the old one back.
class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = g_moduleTable; }
  void TearDown() override { g_moduleTable = saved_; }
  std::vector<ModuleRecord> saved_;
};

// A module owns the addresses above its base, up to and including base + size. With the base left
// out and the end included, neighbours never both claim an address: 0x20100 is b's 0x20000 + 0x100
// and also c's base, and it belongs to b alone.
TEST_F(ModuleTableTest, AddressMatchesAboveTheBaseUpToTheEnd) {
  g_moduleTable = {Record("a", 0x10000, 0x1000), Record("b", 0x20000, 0x100),
                   Record("c", 0x20100, 0x100)};  // b ends where c begins
  struct Case {
    std::uint64_t address;
    const char* module;  // null: none
  };
  const Case cases[] = {
      {0, nullptr},
      {0x10000, nullptr},  // a's base itself
      {0x10001, "a"},
      {0x11000, "a"},  // a's base + size
      {0x11001, nullptr},
      {0x1ffff, nullptr},
      {0x20000, nullptr},
      {0x20100, "b"},  // b's end, c's base
      {0x20101, "c"},
      {0x20200, "c"},
      {0x20201, nullptr},
      {~std::uint64_t{0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    const ModuleRecord* found = FindModuleForAddress(c.address);
    if (c.module == nullptr) {
      // The streamed operand is evaluated only when the expectation fails, that is when `found` is
      // not null, so the name is not read through a null pointer.
      EXPECT_EQ(found, nullptr) << found->name;
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->name, c.module);
    }
  }
  g_moduleTable.clear();
  EXPECT_EQ(FindModuleForAddress(0x10001), nullptr);
}

TEST_F(ModuleTableTest, RebuiltOnlyWhenAnAddressIsInNoRecord) {
  // A made-up table that covers an address of this executable under a name of its own: as long
  // as every address is found, the table is used as it is.
  const std::uint64_t own = reinterpret_cast<std::uintptr_t>(&Record) + 1;
  // The base is own - 1 because a base itself never matches; own is then the first address the
  // record covers.
  g_moduleTable = {Record("made-up", own - 1, 16)};
  std::vector<ModuleRecord> records = CollectModuleRecords(&own, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].name, "made-up");
  ASSERT_EQ(g_moduleTable.size(), 1u);

  // An address it does not cover brings the process's real modules; the record already taken
  // for the first address stays as it was.
  const std::uint64_t libc =
      reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  ASSERT_NE(libc, 0u);
  // The order matters: `own` is looked up while the made-up table is still in place, and the miss
  // on `libc` then replaces that table.
  const std::uint64_t frames[] = {own, libc};
  records = CollectModuleRecords(frames, std::size(frames));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GT(g_moduleTable.size(), 2u);
  EXPECT_TRUE(std::none_of(g_moduleTable.begin(), g_moduleTable.end(), [](const ModuleRecord& r) {
    // strcmp is fine even on a name that fills its field without a terminator: "made-up" ends at
    // its eighth byte, so the comparison stops there at the latest.
    return std::strcmp(r.name, "made-up") == 0;
  }));
  EXPECT_LT(std::uint64_t{records[0].base}, std::uint64_t{records[1].base});
  // Which of the two modules lies lower in memory is up to the loader, so the names are sorted
  // before they are compared.
  std::vector<std::string> names = {records[0].name, records[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"libc", "made-up"}));
}

TEST_F(ModuleTableTest, ReportersAndRebuildsOfSeveralThreads) {
  // Every lookup of the unknown address rebuilds the table while the other threads look up and
  // copy records: each thread must still get whole records of the right modules.
  const std::uint64_t own = reinterpret_cast<std::uintptr_t>(&Record) + 1;
  const std::uint64_t libc =
      reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  ASSERT_NE(libc, 0u);
  // 0x10 lies in no module, so it forces a rebuild in each call and adds no record: three
  // addresses, two records.
  const std::uint64_t frames[] = {own, 0x10, libc};
  const std::vector<ModuleRecord> expected = CollectModuleRecords(frames, std::size(frames));
  ASSERT_EQ(expected.size(), 2u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::vector<ModuleRecord> got = CollectModuleRecords(frames, std::size(frames));
        // The size is compared first, so memcmp reads only as many records as both vectors hold.
        if (got.size() != expected.size() ||
            std::memcmp(got.data(), expected.data(), sizeof(ModuleRecord) * got.size()) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// Pins the serialized form. Multi-byte values have distinct bytes, so a swapped order shows: the
// base 0x0102030405060708 must appear as 08 07 06 and so on, lowest byte first.
TEST(NativeStackBlob, LayoutToTheByte) {
  ModuleRecord module = Record("kernel32", 0x0102030405060708, 0x11223344);
  module.pdbAge = 7;
  for (int i = 0; i < 16; ++i) module.pdbGuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::uint64_t frames[] = {0xAABBCCDD00112233, 5};

  std::vector<unsigned char> blob(NativeStackBlobSize(1, 2));
  // Two count bytes, then 44 per module (15 name, 1 age, 16 signature, 8 base, 4 size) and 8 per
  // frame: 62 bytes here.
  ASSERT_EQ(blob.size(), 2u + 44 + 16);
  WriteNativeStackBlob(&module, 1, frames, 2, blob.data());

  const std::vector<unsigned char> expected = {
      1, 2,                                                            // counts
      'k', 'e', 'r', 'n', 'e', 'l', '3', '2', 0, 0, 0, 0, 0, 0, 0,     // name
      7,                                                               // age
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,                  // signature
      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,                  //
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                  // base
      0x44, 0x33, 0x22, 0x11,                                          // size
      0x33, 0x22, 0x11, 0x00, 0xDD, 0xCC, 0xBB, 0xAA,                  // frames
      0x05, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(blob, expected);

  NativeStack parsed;
  ASSERT_TRUE(ParseNativeStackBlob(
      std::string_view(reinterpret_cast<char*>(blob.data()), blob.size()), &parsed));
  ASSERT_EQ(parsed.modules.size(), 1u);
  EXPECT_EQ(Bytes(parsed.modules[0]), Bytes(module));
  EXPECT_EQ(parsed.frames, std::vector<std::uint64_t>(std::begin(frames), std::end(frames)));
}

TEST(NativeStackBlob, EmptyCaptureAndMalformedBlobs) {
  // Filled with 0xFF so that the zeros checked below must come from the writer. With both counts
  // zero it is given null arrays.
  unsigned char empty[2] = {0xFF, 0xFF};
  WriteNativeStackBlob(nullptr, 0, nullptr, 0, empty);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], 0);
  NativeStack parsed;
  // The length is passed explicitly; taken as a C string, the literal would end at its first zero
  // byte.
  ASSERT_TRUE(ParseNativeStackBlob(std::string_view("\0\0", 2), &parsed));
  EXPECT_TRUE(parsed.modules.empty());
  EXPECT_TRUE(parsed.frames.empty());

  // Blobs whose length matches their counts: accepted only within the limits.
  auto sized = [](unsigned moduleCount, unsigned frameCount) {
    std::string blob(NativeStackBlobSize(moduleCount, frameCount), '\0');
    blob[0] = static_cast<char>(moduleCount);
    blob[1] = static_cast<char>(frameCount);
    return blob;
  };
  const std::string one = sized(1, 1);
  EXPECT_TRUE(ParseNativeStackBlob(one, &parsed));
  // Frames need no modules, and 64 is the highest count accepted; the next check has as many
  // modules as frames, which is also allowed.
  EXPECT_TRUE(ParseNativeStackBlob(sized(0, 64), &parsed));
  ASSERT_TRUE(ParseNativeStackBlob(sized(64, 64), &parsed));
  EXPECT_EQ(parsed.modules.size(), 64u);
  EXPECT_EQ(parsed.frames.size(), 64u);

  struct Case {
    const char* name;
    std::string blob;
  };
  // The first five have a length that doesn't fit: "frame count lies" announces one frame, which
  // needs 10 bytes, but has 2. The last four have the right length and must fail on the counts
  // alone.
  const Case cases[] = {
      {"empty", std::string()},
      {"one byte", std::string(1, '\0')},
      {"one byte short", one.substr(0, one.size() - 1)},
      {"one byte over", one + '\0'},
      {"frame count lies", std::string("\0\1", 2)},
      {"65 frames", sized(0, 65)},
      {"255 of each", sized(255, 255)},
      {"more modules than frames", sized(2, 1)},
      {"a module without frames", sized(1, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseNativeStackBlob(c.blob, &parsed)) << c.name;
  }
}

// Copies of the platform layer's probe library, loaded under names of the test's choosing.
class LoadedModulesTest : public ModuleTableTest {
 protected:
  void SetUp() override {
    ModuleTableTest::SetUp();
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/orvix-telemetry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The base class goes last: it puts back the table saved before the copies were loaded, so no
  // record of an unloaded library stays behind for later tests.
  void TearDown() override {
    for (void* library : loaded_) dlclose(library);
    fs::remove_all(dir_);
    ModuleTableTest::TearDown();
  }

  // An address inside the copy's code (above its base).
  std::uint64_t LoadCopy(const std::string& fileName) {
    // Each copy is a file of its own, so the loader maps it as a separate module; opening the same
    // file twice would give the same library again. copy_file throws if the target exists, so a
    // name can be used once per test.
    fs::copy_file(ORVIX_LAYER_PROBE, dir_ / fileName);
    void* library = dlopen((dir_ / fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    // A function that returns a value can't use ASSERT, so a failed load is recorded above and
    // reported to the caller as address 0.
    if (library == nullptr) return 0;
    loaded_.push_back(library);
    return reinterpret_cast<std::uintptr_t>(dlsym(library, "LayerProbeAnswer"));
  }

  // The record the table holds for `address` right now, copied.
  static ModuleRecord TableRecord(std::uint64_t address) {
    // The lookup returns a pointer into the table, which a rebuild would invalidate, so the shared
    // lock is held until the record is copied. This only looks up and never rebuilds; an address
    // without a module gives an all-zero record.
    AcquireSRWLockShared(&g_moduleTableLock);
    const ModuleRecord* found = FindModuleForAddress(address);
    ModuleRecord copy = found != nullptr ? *found : Record("", 0, 0);
    ReleaseSRWLockShared(&g_moduleTableLock);
    return copy;
  }

  fs::path dir_;
  std::vector<void*> loaded_;
};

TEST_F(LoadedModulesTest, NamesAreCutToFifteenBytes) {
  struct Case {
    const char* file;
    std::string stored;  // the name field's meaningful bytes
  };
  const Case cases[] = {
      {"kernel32.dll", std::string("kernel32\0", 9)},
      {"fourteen-chars.dll", std::string("fourteen-chars\0", 15)},
      {"fifteen-chars-x.dll", "fifteen-chars-x"},
      {"twenty-characters-xy.dll", "twenty-characte"},
  };
  std::vector<std::uint64_t> addresses;
  for (const Case& c : cases) addresses.push_back(LoadCopy(c.file));
  // Must run before TableRecord below: a lookup that misses here brings the new libraries into the
  // table.
  std::vector<ModuleRecord> records = CollectModuleRecords(addresses.data(), addresses.size());
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    // Looked up by address, since the collected records are ordered by base and not by the order
    // of `cases`.
    ModuleRecord record = TableRecord(addresses[i]);
    // Built with an explicit length because a 15-byte name has no terminator; for shorter names
    // the length includes the terminator, so that is checked too.
    EXPECT_EQ(std::string(record.name, cases[i].stored.size()), cases[i].stored);
    // The dynamic loader serves as an independent source for the base.
    Dl_info where;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(addresses[i]), &where), 0);
    EXPECT_EQ(std::uint64_t{record.base}, reinterpret_cast<std::uintptr_t>(where.dli_fbase));
    EXPECT_LT(addresses[i], record.base + record.imageSize);
  }
}

TEST_F(LoadedModulesTest, EachModuleOnceSortedByBaseUnknownAddressesKept) {
  // The table was built before these libraries were loaded: their addresses force a rebuild.
  RefreshModuleTable();
  const std::uint64_t first = LoadCopy("first.dll");
  const std::uint64_t second = LoadCopy("second.dll");
  const std::uint64_t own = reinterpret_cast<std::uintptr_t>(&Record) + 1;
  const std::uint64_t libc =
      reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  ASSERT_NE(libc, 0u);
  const std::uint64_t unknown = 0x10;

  // Eight addresses, four modules: second and second + 1 share a record, as do own and own + 1,
  // and both unknown entries give none.
  const std::uint64_t frames[] = {second, own, unknown, first, second + 1, libc, own + 1, unknown};
  std::vector<ModuleRecord> records = CollectModuleRecords(frames, std::size(frames));

  std::vector<std::string> expected;
  for (std::uint64_t a : {first, second, own, libc}) {
    ModuleRecord r = TableRecord(a);
    // Base 0 is TableRecord's answer for an address it did not find.
    ASSERT_NE(std::uint64_t{r.base}, 0u) << std::hex << a;
    expected.push_back(Bytes(r));
  }
  // Sorted by the base field, since the raw bytes begin with the name and would sort by that. The
  // bytes are copied into real records before the field is read.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    ModuleRecord ra, rb;
    std::memcpy(&ra, a.data(), sizeof ra);
    std::memcpy(&rb, b.data(), sizeof rb);
    return ra.base < rb.base;
  });
  std::vector<std::string> got;
  for (const ModuleRecord& r : records) got.push_back(Bytes(r));
  EXPECT_EQ(got, expected);

  // In the blob every address keeps its place, with or without a record.
  std::vector<unsigned char> blob(NativeStackBlobSize(records.size(), std::size(frames)));
  // Four records and eight addresses take 2 + 4 * 44 + 8 * 8 = 242 bytes.
  WriteNativeStackBlob(records.data(), records.size(), frames, std::size(frames), blob.data());
  NativeStack parsed;
  ASSERT_TRUE(ParseNativeStackBlob(
      std::string_view(reinterpret_cast<char*>(blob.data()), blob.size()), &parsed));
  EXPECT_EQ(parsed.frames, std::vector<std::uint64_t>(std::begin(frames), std::end(frames)));
  ASSERT_EQ(parsed.modules.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Bytes(parsed.modules[i]), expected[i]);
}

TEST_F(LoadedModulesTest, RebuiltTableIsSortedAndHoldsTheProcesssModules) {
  LoadCopy("probe.dll");
  RefreshModuleTable();
  // At least the probe copy, libc and the executable.
  ASSERT_GE(g_moduleTable.size(), 3u);
  EXPECT_TRUE(
      std::is_sorted(g_moduleTable.begin(), g_moduleTable.end(),
                     [](const ModuleRecord& a, const ModuleRecord& b) { return a.base < b.base; }));
  auto named = [](const char* name) {
    return std::count_if(g_moduleTable.begin(), g_moduleTable.end(), [name](const ModuleRecord& r) {
      // Bounded by the field size because a full name has no terminator: "telemetry_tests" is
      // exactly 15 characters long.
      return std::strncmp(r.name, name, sizeof r.name) == 0;
    });
  };
  EXPECT_EQ(named("probe"), 1);
  EXPECT_EQ(named("libc"), 1);
  EXPECT_EQ(named("telemetry_tests"), 1);  // the executable, by the name it was started as

  // A second rebuild gives the same table.
  std::vector<std::string> before;
  // Copied out as bytes, because the next refresh replaces the table's contents. The comparison
  // holds only while nothing is loaded or unloaded between the two refreshes.
  for (const ModuleRecord& r : g_moduleTable) before.push_back(Bytes(r));
  RefreshModuleTable();
  std::vector<std::string> after;
  for (const ModuleRecord& r : g_moduleTable) after.push_back(Bytes(r));
  EXPECT_EQ(after, before);
}

}  // namespace
