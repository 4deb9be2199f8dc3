// The 64-bit content hash: the wyhash variant used for installed files, cached manifests, archive
// entries, the launcher's own image and the keys of the hash maps. The values must equal the ones
// the update service publishes, so the algorithm is fixed bit for bit. It reads each byte once,
// 48 bytes per step in three independent lanes, and neither allocates nor copies the input.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ankerl::unordered_dense::detail::wyhash {

__extension__ typedef unsigned __int128 uint128;

inline constexpr std::uint64_t s0 = 0xa0761d6478bd642fULL;
inline constexpr std::uint64_t s1 = 0xe7037ed1a0b428dbULL;
inline constexpr std::uint64_t s2 = 0x8ebc6af09c88c6e3ULL;
inline constexpr std::uint64_t s3 = 0x589965cc75374cc3ULL;

// The full 128-bit product, folded: low half XOR high half.
[[nodiscard]] inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Little-endian reads of 8 and 4 bytes at any alignment.
[[nodiscard]] inline std::uint64_t r8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

[[nodiscard]] inline std::uint64_t r4(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

// 1 to 3 bytes: the first, the middle and the last byte (some of them the same byte).
[[nodiscard]] inline std::uint64_t r3(const std::uint8_t* p, std::size_t k) {
  return (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[k >> 1]) << 8) |
         p[k - 1];
}

[[nodiscard]] inline std::uint64_t hash(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t seed = s0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (length <= 16) {
    if (length >= 4) {
      const std::size_t step = (length >> 3) << 2;
      a = (r4(p) << 32) | r4(p + step);
      b = (r4(p + length - 4) << 32) | r4(p + length - 4 - step);
    } else if (length > 0) {
      a = r3(p, length);
    }
  } else {
    std::size_t i = length;
    if (i > 48) {
      std::uint64_t see1 = seed;
      std::uint64_t see2 = seed;
      do {
        seed = mix(r8(p) ^ s1, r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ s2, r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ s3, r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = mix(r8(p) ^ s1, r8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    // The last 16 bytes of the input, possibly overlapping bytes already mixed.
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  return mix(s1 ^ length, mix(a ^ s1, b ^ seed));
}

}  // namespace ankerl::unordered_dense::detail::wyhash
