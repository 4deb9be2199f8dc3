#include "patcher/chunk_cache.h"

// The cache is never opened, so it holds nothing and takes nothing.

const std::uint8_t* ChunkCache::Find(std::uint64_t, std::uint32_t) const { return nullptr; }

std::int64_t ChunkCache::Append(std::uint64_t, std::uint32_t) { return -1; }
