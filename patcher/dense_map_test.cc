/*
 * Pins down the behaviour the patcher relies on in its hash map: entries lie in one sequence,
 * insertion appends to it, and erasure fills the hole with the last entry. The string tests check
 * that order through Keys, using small maps whose layout can be followed by hand.
 * CompareWithUnorderedMap then replays one seeded run of operations on the map and on
 * std::unordered_map, so any difference shows at a reproducible step. The last test repeats the
 * basics on the map types from reconcile.h.
 */
#include "patcher/dense_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/reconcile.h"

namespace {

using StringMap = ankerl::unordered_dense::map<std::string, int>;

// Collects the keys in iteration order, so comparing the result checks positions as well as
// contents.
std::vector<std::string> Keys(const StringMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(DenseMap, IterationFollowsInsertionWithoutErasures) {
  std::vector<std::string> order;
  for (int i = 0; i < 1000; ++i) order.push_back("key-" + std::to_string(i));
  // Shuffled so that insertion order matches neither numeric nor alphabetical order; the fixed
  // seed repeats the same run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  StringMap map;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto [it, inserted] = map.try_emplace(order[i], static_cast<int>(i));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(it->first, order[i]);
  }
  EXPECT_EQ(map.size(), order.size());
  EXPECT_EQ(Keys(map), order);  // kept across every rehash
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto it = map.find(order[i]);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, static_cast<int>(i));
  }
  EXPECT_EQ(map.find("key-1000"), map.end());
  EXPECT_FALSE(map.contains("key-1000"));
}

TEST(DenseMap, DuplicateInsertionKeepsTheFirstValue) {
  StringMap map;
  map.try_emplace("a", 1);
  map.try_emplace("b", 2);

  const auto [viaTryEmplace, firstInserted] = map.try_emplace("a", 10);
  EXPECT_FALSE(firstInserted);
  // "a" went in first, so the iterator to the existing entry is begin().
  EXPECT_EQ(viaTryEmplace, map.begin());
  const auto [viaInsert, secondInserted] = map.insert({"b", 20});
  EXPECT_FALSE(secondInserted);
  EXPECT_EQ(viaInsert->second, 2);
  EXPECT_FALSE(map.emplace("a", 30).second);
  // operator[] would add a missing key with 0; the size check below shows that it added nothing.
  EXPECT_EQ(map["b"], 2);

  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.values(), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
}

TEST(DenseMap, EraseMovesTheLastValueIntoTheHole) {
  StringMap map;
  // Each value is its key's character code, so the lookups below can tell whether a value moved
  // along with its key.
  for (const char* key : {"a", "b", "c", "d", "e"}) map[key] = key[0];

  // From a b c d e, the last entry e takes index 1, giving a e c d.
  EXPECT_EQ(map.erase("b"), 1u);
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"a", "e", "c", "d"}));

  // The returned iterator stays at the erased position, which now holds an entry not yet visited:
  // a loop that erases must not advance after it.
  const auto next = map.erase(map.find("a"));
  ASSERT_NE(next, map.end());
  EXPECT_EQ(next->first, "d");  // the value moved into the erased one's place
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"d", "e", "c"}));

  const auto afterLast = map.erase(map.find("c"));
  EXPECT_EQ(afterLast, map.end());  // the last one: nothing moves
  EXPECT_EQ(map.erase("missing"), 0u);
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"d", "e"}));
  for (const char* key : {"d", "e"}) EXPECT_EQ(map.find(key)->second, key[0]);
  for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(map.contains(key));

  // Erased keys can come back; they go to the end.
  map["b"] = 'B';
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"d", "e", "b"}));
}

// Few distinct hashes, declared avalanching so that they pick buckets as they are: long probe
// runs that wrap around the table.
struct ClusteredHash {
  using is_avalanching = void;
  std::uint64_t operator()(std::uint64_t key) const {
    // At most 64 hashes for 3000 keys: 5 and 69 collide, for example. For multiples of 64 the
    // subtraction wraps to just below 2^64, the top of the hash range, so their probes start at
    // the table's end.
    return (key % 64) * 0x9E3779B97F4A7C15ULL - 3;
  }
};

template <class Map>
void CompareWithUnorderedMap(std::uint64_t seed) {
  Map map;
  std::unordered_map<std::uint64_t, std::uint64_t> reference;
  std::mt19937_64 random(seed);
  for (int step = 0; step < 100000; ++step) {
    // Four of the eight cases can insert and two erase, so the map settles at about two thirds of
    // the 3000 keys.
    const std::uint64_t key = random() % 3000;
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {
        const bool inserted = map.try_emplace(key, step).second;
        ASSERT_EQ(inserted, reference.try_emplace(key, step).second) << step;
        break;
      }
      case 3:
        // Inserts 0 first when the key is absent, so this case covers both insertion and update.
        map[key] += 1;
        reference[key] += 1;
        break;
      case 4:
        ASSERT_EQ(map.erase(key), reference.erase(key)) << step;
        break;
      case 5: {
        const auto it = map.find(key);
        ASSERT_EQ(it != map.end(), reference.contains(key)) << step;
        if (it != map.end()) {
          // The reference goes first: it->first refers into the map's own entry, which map.erase
          // overwrites or destroys.
          reference.erase(it->first);
          map.erase(it);
        }
        break;
      }
      default: {
        const auto it = map.find(key);
        const auto expected = reference.find(key);
        ASSERT_EQ(it == map.end(), expected == reference.end()) << step;
        if (it != map.end()) {
          ASSERT_EQ(it->second, expected->second) << step;
        }
      }
    }
    if (step % 5000 == 0 || step == 99999) {
      ASSERT_EQ(map.size(), reference.size()) << step;
      for (const auto& [k, v] : map) {
        const auto expected = reference.find(k);
        ASSERT_NE(expected, reference.end()) << step;
        ASSERT_EQ(v, expected->second) << step;
      }
      // The loop above walks the stored entries; this one goes through the hash lookup, so an
      // entry that is stored but unreachable is caught too.
      for (const auto& [k, v] : reference) ASSERT_TRUE(map.contains(k)) << step;
    }
    // Step 50000 is also a checkpoint, so the contents are compared before they are dropped, and
    // the second half refills a cleared map.
    if (step == 50000) {
      map.clear();
      reference.clear();
    }
  }
}

TEST(DenseMap, RandomSequenceAgreesWithUnorderedMap) {
  CompareWithUnorderedMap<ankerl::unordered_dense::map<std::uint64_t, std::uint64_t>>(1);
  CompareWithUnorderedMap<
      ankerl::unordered_dense::map<std::uint64_t, std::uint64_t, ClusteredHash>>(2);
}

// Fills the whole array with `garbage` before copying the text over its start, so the bytes past
// the length differ between keys of equal text. The text must fit in key.text.
RelativePathKey Key(std::string_view text, char garbage) {
  RelativePathKey key;
  std::memset(key.text, garbage, sizeof key.text);
  key.length = static_cast<std::uint32_t>(text.size());
  std::memcpy(key.text, text.data(), text.size());
  return key;
}

TEST(DenseMap, WorksWithTheEnginesKeyTypes) {
  // Path keys: only the bytes within the length count.
  TopLevelFileMap files;
  EXPECT_TRUE(files.try_emplace(Key("/bin/a.dll", 'x'), 1).second);
  // The filler makes the bytes past the length continue as "/bin/a.dll", so only the length
  // separates this key from the one before.
  EXPECT_TRUE(files.try_emplace(Key("/bin/a.dl", 'l'), 2).second);
  EXPECT_TRUE(files.try_emplace(Key("", 'x'), 3).second);
  EXPECT_FALSE(files.try_emplace(Key("/bin/a.dll", 'y'), 4).second);
  EXPECT_EQ(files.find(Key("/bin/a.dll", '\0'))->second, 1u);
  EXPECT_EQ(files.find(Key("/bin/a.dl", '\0'))->second, 2u);
  EXPECT_EQ(files.find(Key("", 'z'))->second, 3u);
  EXPECT_EQ(files.erase(Key("/bin/a.dll", 'q')), 1u);
  EXPECT_FALSE(files.contains(Key("/bin/a.dll", 'x')));
  EXPECT_EQ(files.size(), 2u);

  // Hashes as their own hash: keys that differ only above the bucket bits all share one home.
  NeededHashMap needed;
  for (std::uint64_t i = 1; i <= 2000; ++i) {
    needed.try_emplace(i << 40, static_cast<std::uint32_t>(i));
  }
  // Removes the odd half from among the even keys, which must all stay reachable with their own
  // values.
  for (std::uint64_t i = 1; i <= 2000; i += 2) EXPECT_EQ(needed.erase(i << 40), 1u);
  EXPECT_EQ(needed.size(), 1000u);
  for (std::uint64_t i = 1; i <= 2000; ++i) {
    const auto it = needed.find(i << 40);
    if (i % 2 == 1) {
      EXPECT_EQ(it, needed.end()) << i;
    } else {
      ASSERT_NE(it, needed.end()) << i;
      EXPECT_EQ(it->second, i) << i;
    }
  }
}

}  // namespace
