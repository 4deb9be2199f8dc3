// The 64-bit content hash: the wyhash variant used for installed files, cached manifests, archive
// entries, the launcher's own image and the keys of the hash maps. The values must equal the ones
// the update service publishes, so the algorithm is fixed bit for bit. It reads each byte once,
// 48 bytes per step in three independent lanes, and neither allocates nor copies the input.
// ContentHasher gives the same value for input that arrives in pieces.
#pragma once

#include <algorithm>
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

// The content hash of `totalLength` bytes that arrive in pieces of any size: Finish gives what
// hash() gives for the whole input at once. Whole steps run straight from the caller's memory;
// only a step cut by the end of a piece waits in a buffer of its own, and the last 16 bytes are
// kept aside. Bytes beyond `totalLength` are not hashed. Nothing is allocated.
class ContentHasher {
 public:
  explicit ContentHasher(std::uint64_t totalLength)
      : total_(totalLength), tailStart_(totalLength > 16 ? totalLength - 16 : 0) {
    // hash() runs 48-byte steps while more than 48 bytes remain, then 16-byte steps while more
    // than 16 remain; the bytes behind those steps are read only through the last 16 bytes.
    if (totalLength > 48) laneEnd_ = 48 * ((totalLength - 1) / 48);
    if (totalLength > 16) stepEnd_ = laneEnd_ + 16 * ((totalLength - laneEnd_ - 1) / 16);
  }

  void Update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint64_t start = received_;
    const std::uint64_t taken = std::min<std::uint64_t>(size, total_ - start);
    if (taken == 0) return;
    received_ += taken;
    if (received_ > tailStart_) {
      const std::uint64_t from = std::max(start, tailStart_);
      std::memcpy(tail_ + (from - tailStart_), p + (from - start),
                  static_cast<std::size_t>(received_ - from));
    }
    if (start >= stepEnd_) return;
    auto left = static_cast<std::size_t>(std::min<std::uint64_t>(taken, stepEnd_ - start));

    // A step begun by an earlier piece.
    if (pendingSize_ > 0) {
      const std::size_t step = mixed_ < laneEnd_ ? 48 : 16;
      const std::size_t n = std::min(step - pendingSize_, left);
      std::memcpy(pending_ + pendingSize_, p, n);
      pendingSize_ += n;
      p += n;
      left -= n;
      if (pendingSize_ < step) return;
      pendingSize_ = 0;
      if (step == 48) {
        Lanes(pending_, 1);
      } else {
        Steps16(pending_, 1);
      }
    }
    if (mixed_ < laneEnd_) {
      const auto steps =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, laneEnd_ - mixed_) / 48);
      Lanes(p, steps);
      p += 48 * steps;
      left -= 48 * steps;
    }
    if (mixed_ >= laneEnd_) {
      const std::size_t steps = left / 16;
      Steps16(p, steps);
      p += 16 * steps;
      left -= 16 * steps;
    }
    std::memcpy(pending_, p, left);
    pendingSize_ = left;
  }

  // The hash, once all `totalLength` bytes have been given to Update.
  [[nodiscard]] std::uint64_t Finish() const {
    namespace wy = ankerl::unordered_dense::detail::wyhash;
    if (total_ <= 16) return wy::hash(tail_, static_cast<std::size_t>(total_));
    return wy::mix(wy::s1 ^ total_, wy::mix(wy::r8(tail_) ^ wy::s1, wy::r8(tail_ + 8) ^ seed_));
  }

 private:
  // `steps` 48-byte steps from `p`; the lanes are folded into the seed after the last one.
  void Lanes(const std::uint8_t* p, std::size_t steps) {
    if (steps == 0) return;
    namespace wy = ankerl::unordered_dense::detail::wyhash;
    std::uint64_t seed = seed_;
    std::uint64_t see1 = see1_;
    std::uint64_t see2 = see2_;
    for (std::size_t i = 0; i < steps; ++i, p += 48) {
      seed = wy::mix(wy::r8(p) ^ wy::s1, wy::r8(p + 8) ^ seed);
      see1 = wy::mix(wy::r8(p + 16) ^ wy::s2, wy::r8(p + 24) ^ see1);
      see2 = wy::mix(wy::r8(p + 32) ^ wy::s3, wy::r8(p + 40) ^ see2);
    }
    mixed_ += 48 * steps;
    if (mixed_ == laneEnd_) seed ^= see1 ^ see2;
    seed_ = seed;
    see1_ = see1;
    see2_ = see2;
  }

  void Steps16(const std::uint8_t* p, std::size_t steps) {
    namespace wy = ankerl::unordered_dense::detail::wyhash;
    std::uint64_t seed = seed_;
    for (std::size_t i = 0; i < steps; ++i, p += 16) {
      seed = wy::mix(wy::r8(p) ^ wy::s1, wy::r8(p + 8) ^ seed);
    }
    mixed_ += 16 * steps;
    seed_ = seed;
  }

  std::uint64_t total_;
  std::uint64_t tailStart_;    // the first of the last 16 bytes (0 for 16 bytes or fewer)
  std::uint64_t laneEnd_ = 0;  // end of the 48-byte steps
  std::uint64_t stepEnd_ = 0;  // end of the 16-byte steps
  std::uint64_t received_ = 0;
  std::uint64_t mixed_ = 0;  // bytes gone through steps
  std::uint64_t seed_ = ankerl::unordered_dense::detail::wyhash::s0;
  std::uint64_t see1_ = ankerl::unordered_dense::detail::wyhash::s0;
  std::uint64_t see2_ = ankerl::unordered_dense::detail::wyhash::s0;
  std::size_t pendingSize_ = 0;
  std::uint8_t pending_[48] = {};
  std::uint8_t tail_[16] = {};  // the last 16 bytes, or all of them when there are fewer
};
