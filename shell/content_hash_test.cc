/*
 * Checks the one-shot hash() and the incremental ContentHasher. Fixed values pin both hash() and a
 * second, slower implementation in namespace reference, which then supplies the expected results
 * for sweeps over lengths, byte patterns and start alignments. Another test puts the input against
 * a protected page, so that a read past its end faults. The ContentHasher tests take hash() of the
 * whole input as the truth, so a fault in hash() should be looked for in the first group before
 * theirs.
 */
#include "shell/content_hash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/xorshift.h"

namespace {

using ankerl::unordered_dense::detail::wyhash::hash;

std::uint64_t HashOf(std::string_view text) { return hash(text.data(), text.size()); }

// Byte i is i modulo 256, since the counter wraps after 255: Iota(300) runs from 0 to 255 and then
// from 0 to 43.
std::vector<std::uint8_t> Iota(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// A slow, byte-at-a-time version of the same hash, written separately: words are assembled from
// single bytes and the 128-bit product is formed from 32-bit halves.
namespace reference {

constexpr std::uint64_t kSeed = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kLane0 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kLane1 = 0x8ebc6af09c88c6e3ULL;
constexpr std::uint64_t kLane2 = 0x589965cc75374cc3ULL;

// Starts at the highest address and shifts upwards, so in[at] ends as the lowest byte: 01 02 03 04
// read with width 4 gives 0x04030201 on a machine of either byte order. The caller keeps at +
// width within the input.
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& in, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int k = width - 1; k >= 0; --k) {
    value = (value << 8) | in[at + static_cast<std::size_t>(k)];
  }
  return value;
}

// Schoolbook multiplication on 32-bit halves, returning the low 64 bits of the product XORed with
// the high 64 bits. For a = b = 2^32 only hh is non-zero: low is 0, high is 1 and the result is 1.
std::uint64_t FoldedProduct(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a_lo = a & 0xffffffffULL;
  const std::uint64_t a_hi = a >> 32;
  const std::uint64_t b_lo = b & 0xffffffffULL;
  const std::uint64_t b_hi = b >> 32;
  const std::uint64_t ll = a_lo * b_lo;
  const std::uint64_t lh = a_lo * b_hi;
  const std::uint64_t hl = a_hi * b_lo;
  const std::uint64_t hh = a_hi * b_hi;
  // Three terms below 2^32 cannot overflow 64 bits. The low half of the sum becomes bits 32 to 63
  // of the product, and what lies above it is the carry that `high` adds.
  const std::uint64_t middle = (ll >> 32) + (lh & 0xffffffffULL) + (hl & 0xffffffffULL);
  const std::uint64_t low = (ll & 0xffffffffULL) | (middle << 32);
  const std::uint64_t high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
  return low ^ high;
}

// The length picks how a and b are read, and for more than 16 bytes the earlier input is first
// folded into seed. Empty input leaves a and b at 0, and so do one to three zero bytes; only n in
// the last product tells these apart.
std::uint64_t Hash(const std::vector<std::uint8_t>& in) {
  const std::size_t n = in.size();
  std::uint64_t seed = kSeed;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 1 && n <= 3) {
    // Covers every byte without a branch per length: n = 1 reads in[0] three times, n = 2 reads
    // bytes 0, 1, 1 and n = 3 reads 0, 1, 2.
    a = (std::uint64_t{in[0]} << 16) | (std::uint64_t{in[n / 2]} << 8) | in[n - 1];
  } else if (n >= 4 && n <= 16) {
    // The offset is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so the four reads overlap but
    // leave no gap. With n = 15 they start at 0, 4, 11 and 7; with n = 16 at 0, 8, 12 and 4.
    const std::size_t offset = 4 * (n / 8);
    a = (LittleEndian(in, 0, 4) << 32) | LittleEndian(in, offset, 4);
    b = (LittleEndian(in, n - 4, 4) << 32) | LittleEndian(in, n - 4 - offset, 4);
  } else if (n > 16) {
    std::size_t at = 0;
    if (n > 48) {
      std::uint64_t lane1 = seed;
      std::uint64_t lane2 = seed;
      // The comparison is strict, so 1 to 48 bytes remain afterwards: 96 bytes take one round here
      // and leave 48 to the code below. Seed serves as the first of the three lanes.
      while (n - at > 48) {
        seed = FoldedProduct(LittleEndian(in, at, 8) ^ kLane0, LittleEndian(in, at + 8, 8) ^ seed);
        lane1 = FoldedProduct(LittleEndian(in, at + 16, 8) ^ kLane1,
                              LittleEndian(in, at + 24, 8) ^ lane1);
        lane2 = FoldedProduct(LittleEndian(in, at + 32, 8) ^ kLane2,
                              LittleEndian(in, at + 40, 8) ^ lane2);
        at += 48;
      }
      seed ^= lane1 ^ lane2;
    }
    // Also strict, leaving 1 to 16 bytes for the tail. With n = 70 the lanes take 48 bytes, one
    // step here moves `at` to 64, and 6 bytes are left.
    while (n - at > 16) {
      seed = FoldedProduct(LittleEndian(in, at, 8) ^ kLane0, LittleEndian(in, at + 8, 8) ^ seed);
      at += 16;
    }
    // Reads the last 16 bytes of the whole input wherever `at` stands, so some may be hashed
    // twice: for n = 70 these are bytes 54 to 69, ten of them already used. n > 16 keeps the index
    // from going below zero.
    a = LittleEndian(in, n - 16, 8);
    b = LittleEndian(in, n - 8, 8);
  }
  return FoldedProduct(kLane0 ^ n, FoldedProduct(a ^ kLane0, b ^ seed));
}

}  // namespace reference

TEST(ContentHashTest, KnownValues) {
  EXPECT_EQ(HashOf(""), 0x42bc986dc5eec4d3ULL);
  // A null pointer with length 0 must give the same value as the empty text, so the pointer may
  // not be read.
  EXPECT_EQ(hash(nullptr, 0), 0x42bc986dc5eec4d3ULL);
  EXPECT_EQ(HashOf("a"), 0x6cf84e5a2465e867ULL);
  EXPECT_EQ(HashOf("abc"), 0xb4808df22d44ffcfULL);

  // Both pass through the three lanes, the 16-byte steps and the overlapping tail.
  const std::vector<std::uint8_t> hundred = Iota(100);
  EXPECT_EQ(hash(hundred.data(), hundred.size()), 0x79ffd87408b29cdcULL);
  const std::vector<std::uint8_t> two_hundred = Iota(200);
  EXPECT_EQ(hash(two_hundred.data(), two_hundred.size()), 0x80bbdfe868d24c00ULL);
}

// Ties the reference to the same constants as the test above; otherwise the sweep below would only
// show that two implementations agree with each other.
TEST(ContentHashTest, ReferenceAgreesOnKnownValues) {
  EXPECT_EQ(reference::Hash({}), 0x42bc986dc5eec4d3ULL);
  EXPECT_EQ(reference::Hash({'a', 'b', 'c'}), 0xb4808df22d44ffcfULL);
  EXPECT_EQ(reference::Hash(Iota(200)), 0x80bbdfe868d24c00ULL);
}

// Every length from 0 to 300 covers each branch and its boundaries (3/4, 16/17, 48/49, 96/97),
// every tail length behind the lanes and the 16-byte steps. Each pattern is also hashed from
// every start alignment within a word.
TEST(ContentHashTest, MatchesReferenceForEveryLengthUpTo300) {
  constexpr std::size_t kMaxLength = 300;
  // An xorshift state must not be zero, or it would stay zero. The fixed start makes a failure
  // repeatable.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next_random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state >> 24);
  };
  struct Pattern {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Pattern> patterns = {
      {"zeros", std::vector<std::uint8_t>(kMaxLength, 0x00)},
      {"ones", std::vector<std::uint8_t>(kMaxLength, 0xff)},
      {"counting", Iota(kMaxLength)},
      {"random", std::vector<std::uint8_t>(kMaxLength)},
  };
  // Index 3 is the "random" entry, so the order of the list above matters here.
  for (auto& byte : patterns[3].bytes) {
    byte = next_random();
  }

  // Eight spare bytes hold the largest case, offset 7 plus 300 bytes.
  std::vector<std::uint8_t> shifted(kMaxLength + 8);
  for (const Pattern& pattern : patterns) {
    for (std::size_t length = 0; length <= kMaxLength; ++length) {
      const std::vector<std::uint8_t> input(pattern.bytes.begin(),
                                            pattern.bytes.begin() + static_cast<long>(length));
      const std::uint64_t expected = reference::Hash(input);
      ASSERT_EQ(hash(input.data(), input.size()), expected)
          << pattern.name << ", length " << length;
      for (std::size_t offset = 1; offset < 8; ++offset) {
        std::copy(input.begin(), input.end(), shifted.begin() + static_cast<long>(offset));
        ASSERT_EQ(hash(shifted.data() + offset, length), expected)
            << pattern.name << ", length " << length << ", offset " << offset;
      }
    }
  }
}

// Flips the lowest bit of one byte at a time, at lengths on both sides of the branch limits. A
// byte that a branch skipped would leave the hash as it was.
TEST(ContentHashTest, EveryByteChangesTheHash) {
  for (std::size_t length : {1u, 3u, 4u, 8u, 16u, 17u, 48u, 49u, 100u, 200u}) {
    std::vector<std::uint8_t> input = Iota(length);
    const std::uint64_t original = hash(input.data(), length);
    for (std::size_t at = 0; at < length; ++at) {
      input[at] ^= 0x01;
      EXPECT_NE(hash(input.data(), length), original) << "length " << length << ", byte " << at;
      // The second XOR restores the byte, so each comparison differs from the original in one
      // place only.
      input[at] ^= 0x01;
    }
  }
}

// Input placed right before an inaccessible page: a read past the end faults.
TEST(ContentHashTest, ReadsNoByteBeyondTheLength) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mapping);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  const std::vector<std::uint8_t> bytes = Iota(300);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    // The input's last byte is the last accessible one. For length 0 this is the start of the
    // protected page itself, where even a single read faults.
    std::uint8_t* at = base + page - length;
    std::memcpy(at, bytes.data(), length);
    const std::vector<std::uint8_t> input(bytes.begin(), bytes.begin() + static_cast<long>(length));
    EXPECT_EQ(hash(at, length), reference::Hash(input)) << "length " << length;
  }
  munmap(mapping, 2 * page);
}

// The input cut at `cuts` (sorted, may repeat: empty pieces) and given piece by piece.
std::uint64_t HashInPieces(const std::vector<std::uint8_t>& input, std::vector<std::size_t> cuts) {
  // The end of the input is the last cut, so no bytes are left over and an empty list means one
  // piece. For 10 bytes and cuts {3, 3} the pieces have 3, 0 and 7 bytes.
  cuts.push_back(input.size());
  std::sort(cuts.begin(), cuts.end());
  ContentHasher hasher(input.size());
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    hasher.Update(input.data() + from, cut - from);
    from = cut;
  }
  return hasher.Finish();
}

// Every length up to 300 (each branch and boundary of hash()) and a few large ones, cut at random
// points, at every single byte and at the step boundaries shifted by one.
TEST(ContentHasherTest, PiecesOfAnySizeGiveTheHashOfTheWhole) {
  // The fixed seed repeats the same inputs and cuts in every run.
  test_support::XorShift rng{0x5eed};
  std::vector<std::size_t> lengths(301);
  std::iota(lengths.begin(), lengths.end(), std::size_t{0});
  for (std::size_t large : {1000u, 4096u + 7u, 65536u + 48u, (1u << 20) + 13u}) {
    lengths.push_back(large);
  }
  for (const std::size_t length : lengths) {
    std::vector<std::uint8_t> input(length);
    rng.Fill(input);
    const std::uint64_t expected = hash(input.data(), length);
    ASSERT_EQ(HashInPieces(input, {}), expected) << "length " << length << " in one piece";

    for (int split = 0; split < 12; ++split) {
      std::vector<std::size_t> cuts;
      // The smaller bound in the first six splits favours a few long pieces, the larger one many
      // short pieces.
      const std::uint64_t count = 1 + rng.Below(split < 6 ? 4 : 64);
      for (std::uint64_t i = 0; i < count; ++i) cuts.push_back(rng.Below(length + 1));
      ASSERT_EQ(HashInPieces(input, cuts), expected)
          << "length " << length << ", " << count << " random cuts, split " << split;
    }
    // Limited to short inputs, since cutting the largest one at every byte would take over a
    // million Update calls.
    if (length <= 300) {
      std::vector<std::size_t> everyByte(length);
      std::iota(everyByte.begin(), everyByte.end(), std::size_t{0});
      ASSERT_EQ(HashInPieces(input, everyByte), expected) << "length " << length << ", by bytes";
      std::vector<std::size_t> nearSteps;
      // Cuts at 15 and 17, 31 and 33 and so on leave a two-byte piece across each multiple of 16.
      // As at < length, at + 1 never passes the end.
      for (std::size_t at = 16; at < length; at += 16) {
        nearSteps.insert(nearSteps.end(), {at - 1, at + 1});
      }
      ASSERT_EQ(HashInPieces(input, nearSteps), expected)
          << "length " << length << ", cut beside the steps";
    }
  }
}

// Gives the hasher more bytes than the total it was constructed with, once in a single call and
// once in three. For length 150 the pieces are 75 bytes inside the total, 100 that cross it and 50
// wholly beyond it.
TEST(ContentHasherTest, BytesBeyondTheTotalLengthAreNotHashed) {
  const std::vector<std::uint8_t> input = Iota(400);
  for (std::size_t length : {0u, 5u, 16u, 40u, 49u, 150u}) {
    ContentHasher whole(length);
    whole.Update(input.data(), input.size());
    EXPECT_EQ(whole.Finish(), hash(input.data(), length)) << "length " << length;

    ContentHasher pieces(length);
    pieces.Update(input.data(), length / 2);
    pieces.Update(input.data() + length / 2, 100);
    pieces.Update(input.data() + length / 2 + 100, 50);
    EXPECT_EQ(pieces.Finish(), hash(input.data(), length)) << "length " << length;
  }
}

}  // namespace
