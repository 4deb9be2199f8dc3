// A fast seeded generator of pseudo-random numbers and bytes for test data and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support {

struct XorShift {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;

  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  void Fill(std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t value = Next();
      std::memcpy(bytes.data() + i, &value, 8);
    }
    for (; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(Next());
  }
};

}  // namespace test_support
