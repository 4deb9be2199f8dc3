// An insertion-ordered dense hash map: the values live in one vector in insertion order and an
// open-addressing index (linear probing, backward-shift deletion) points into it. Erasing moves
// the last value into the erased one's place, so iteration order is insertion order only as long
// as nothing has been erased. Pointers and iterators into the values stay valid until the next
// insertion or erasure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/content_hash.h"

namespace ankerl::unordered_dense {

// The default hash: std::hash of the key, mixed once more before it picks a bucket; string keys
// take the content hash of their bytes. Hashes that declare `is_avalanching` are used as they are.
template <class Key>
struct hash {
  std::uint64_t operator()(const Key& key) const { return std::hash<Key>{}(key); }
};

template <>
struct hash<std::string> {
  using is_avalanching = void;
  std::uint64_t operator()(std::string_view text) const {
    return detail::wyhash::hash(text.data(), text.size());
  }
};

template <class Key, class T, class Hash = hash<Key>, class KeyEqual = std::equal_to<Key>>
class map {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  map() = default;

  iterator begin() { return values_.begin(); }
  iterator end() { return values_.end(); }
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::vector<value_type>& values() const { return values_; }

  float max_load_factor() const { return kMaxLoadFactor; }

  void clear() {
    values_.clear();
    buckets_.assign(buckets_.size(), Bucket{});
  }

  void reserve(std::size_t count) {
    values_.reserve(count);
    if (BucketsFor(count) > buckets_.size()) Rehash(BucketsFor(count));
  }

  iterator find(const Key& key) {
    const std::size_t bucket = FindBucket(key);
    return bucket == kNone ? values_.end() : values_.begin() + buckets_[bucket].index;
  }
  const_iterator find(const Key& key) const {
    const std::size_t bucket = FindBucket(key);
    return bucket == kNone ? values_.end() : values_.begin() + buckets_[bucket].index;
  }
  bool contains(const Key& key) const { return FindBucket(key) != kNone; }
  std::size_t count(const Key& key) const { return contains(key) ? 1 : 0; }

  // Inserts key and value unless the key is present; an existing value is left in place.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    const std::uint64_t h = Mixed(key);
    if (const std::size_t bucket = FindBucket(key, h); bucket != kNone) {
      return {values_.begin() + buckets_[bucket].index, false};
    }
    if (BucketsFor(values_.size() + 1) > buckets_.size()) {
      Rehash(BucketsFor(values_.size() + 1));
    }
    values_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::forward<Args>(args)...));
    Place(h, static_cast<std::uint32_t>(values_.size() - 1));
    return {values_.end() - 1, true};
  }
  std::pair<iterator, bool> insert(value_type value) {
    return try_emplace(value.first, std::move(value.second));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return insert(value_type(std::forward<Args>(args)...));
  }
  T& operator[](const Key& key) { return try_emplace(key).first->second; }

  // Returns the number of values erased (0 or 1).
  std::size_t erase(const Key& key) {
    const std::size_t bucket = FindBucket(key);
    if (bucket == kNone) return 0;
    EraseBucket(bucket);
    return 1;
  }
  // Erases the value at `it`; the returned iterator names the value moved into its place.
  iterator erase(iterator it) {
    const std::size_t index = static_cast<std::size_t>(it - values_.begin());
    EraseBucket(FindBucket(it->first));
    return values_.begin() + index;
  }

 private:
  static constexpr float kMaxLoadFactor = 0.8f;
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

  struct Bucket {
    std::uint32_t index = kEmpty;  // into values_
    std::uint32_t fingerprint = 0;  // the high half of the mixed hash
  };

  static std::size_t BucketsFor(std::size_t count) {
    std::size_t buckets = 8;
    while (static_cast<float>(count) > static_cast<float>(buckets) * kMaxLoadFactor) buckets *= 2;
    return buckets;
  }

  std::uint64_t Mixed(const Key& key) const {
    const std::uint64_t h = Hash{}(key);
    if constexpr (requires { typename Hash::is_avalanching; }) {
      return h;
    } else {
      return detail::wyhash::mix(h, UINT64_C(0x9E3779B97F4A7C15));
    }
  }

  std::size_t Home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (buckets_.size() - 1); }

  std::size_t FindBucket(const Key& key) const {
    return buckets_.empty() ? kNone : FindBucket(key, Mixed(key));
  }
  std::size_t FindBucket(const Key& key, std::uint64_t h) const {
    if (buckets_.empty()) return kNone;
    const std::size_t mask = buckets_.size() - 1;
    const auto fingerprint = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t b = Home(h);; b = (b + 1) & mask) {
      const Bucket& bucket = buckets_[b];
      if (bucket.index == kEmpty) return kNone;
      if (bucket.fingerprint == fingerprint && KeyEqual{}(values_[bucket.index].first, key)) {
        return b;
      }
    }
  }

  void Place(std::uint64_t h, std::uint32_t index) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = Home(h);
    while (buckets_[b].index != kEmpty) b = (b + 1) & mask;
    buckets_[b] = Bucket{index, static_cast<std::uint32_t>(h >> 32)};
  }

  void Rehash(std::size_t bucketCount) {
    buckets_.assign(bucketCount, Bucket{});
    for (std::size_t i = 0; i < values_.size(); ++i) {
      Place(Mixed(values_[i].first), static_cast<std::uint32_t>(i));
    }
  }

  void EraseBucket(std::size_t hole) {
    const std::uint32_t index = buckets_[hole].index;
    const std::size_t mask = buckets_.size() - 1;
    // Backward shift: pull later members of the probe run into the hole.
    for (std::size_t next = (hole + 1) & mask; buckets_[next].index != kEmpty;
         next = (next + 1) & mask) {
      const std::size_t home = Home(Mixed(values_[buckets_[next].index].first));
      // The member may move into the hole when its home is not in (hole, next].
      const bool homeBetween = hole <= next ? (home > hole && home <= next)
                                            : (home > hole || home <= next);
      if (!homeBetween) {
        buckets_[hole] = buckets_[next];
        hole = next;
      }
    }
    buckets_[hole] = Bucket{};

    const std::uint32_t last = static_cast<std::uint32_t>(values_.size() - 1);
    if (index != last) {
      const std::size_t lastBucket = FindBucket(values_[last].first);
      values_[index] = std::move(values_[last]);
      buckets_[lastBucket].index = index;
    }
    values_.pop_back();
  }

  std::vector<value_type> values_;
  std::vector<Bucket> buckets_;
};

}  // namespace ankerl::unordered_dense
