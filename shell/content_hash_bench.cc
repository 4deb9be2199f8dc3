// Throughput of the content hash beside a plain memcpy of the same buffer: 64 KiB stays in cache,
// 256 MiB streams from memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "shell/content_hash.h"

namespace {

// Each byte is the top one of a 64-bit multiply-and-add state, because the low bits of such a
// generator repeat after short periods. The fixed start value gives both benchmarks the same bytes
// in every run.
std::vector<std::uint8_t> Filled(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = 0x2545f4914f6cdd1dULL;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

void BM_ContentHash(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> input = Filled(size);
  for (auto _ : state) {
    // Lets the buffer's address escape, so the compiler cannot work out the hash once and reuse it
    // for later iterations.
    benchmark::DoNotOptimize(input.data());
    std::uint64_t value = ankerl::unordered_dense::detail::wyhash::hash(input.data(), size);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> input = Filled(size);
  // Filling with zeros touches the output's pages before timing starts, so their first-use page
  // faults stay out of the loop.
  std::vector<std::uint8_t> output(size, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    std::memcpy(output.data(), input.data(), size);
    benchmark::DoNotOptimize(output.data());
    // Makes the copied bytes count as observed; without it the memcpy could be dropped as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

constexpr std::int64_t kInCache = 64 << 10;
constexpr std::int64_t kOutOfCache = std::int64_t{256} << 20;

BENCHMARK(BM_ContentHash)->Arg(kInCache)->Arg(kOutOfCache);
BENCHMARK(BM_Memcpy)->Arg(kInCache)->Arg(kOutOfCache);

}  // namespace
