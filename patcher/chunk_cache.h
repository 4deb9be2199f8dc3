// The store of downloaded pieces keyed by content hash. The launcher's cache is created closed and
// never opened: it finds nothing and keeps nothing.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

class ChunkCache {
 public:
  // The cached bytes of a piece, or null when the cache does not hold it.
  const std::uint8_t* Find(std::uint64_t contentHash, std::uint32_t size) const;
  // Where a piece of that hash and size will be kept; -1 when it will not be kept.
  std::int64_t Append(std::uint64_t contentHash, std::uint32_t size);

  bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  [[maybe_unused]] std::int64_t endOffset_ = 0;  // where the next piece would go once opened
};
