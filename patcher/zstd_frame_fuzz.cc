// Frame bounds on arbitrary bytes: a declared content size is accepted only within the limit and
// within what the frame's blocks can make, and a frame that decompresses never makes more than
// FrameOutputBound says. With ORVIX_FUZZ_WRITE_SEEDS=<folder> it writes its seed frames there.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "patcher/zstd_frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The limits the launcher passes: none, a top-level file or the launcher's update (32-bit sizes).
constexpr unsigned long long kLimits[] = {0, 1, 4096, 0xFFFFFFFFull, ~0ull - 2};
// Larger one-shot buffers are not tried; the streamed pass stops after this many bytes.
constexpr std::size_t kMaxOneShot = std::size_t{64} << 20;
constexpr std::size_t kMaxStreamed = std::size_t{128} << 20;

[[noreturn]] void Fail(const char* what, unsigned long long a, unsigned long long b) {
  std::fprintf(stderr, "zstd_frame_fuzz: %s (%llu, %llu)\n", what, a, b);
  std::abort();
}

ZSTD_DCtx* Context() {
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  return dctx;
}

// What the first frame makes when it decompresses, through a fixed window and zstd's default
// history limit; -1 when it fails or makes more than kMaxStreamed first.
long long StreamedSize(const std::uint8_t* data, std::size_t size) {
  static Bytes window(ZSTD_DStreamOutSize());
  ZSTD_DCtx* dctx = Context();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  ZSTD_inBuffer in{data, size, 0};
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer out{window.data(), window.size(), 0};
    const std::size_t consumed = in.pos;
    const std::size_t result = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(result)) return -1;
    produced += out.pos;
    if (result == 0) return static_cast<long long>(produced);  // the first frame is complete
    if (produced > kMaxStreamed) return -1;
    if (out.pos == 0 && in.pos == consumed) return -1;  // the input ends inside the frame
  }
}

void CheckFrame(const std::uint8_t* data, std::size_t size) {
  const unsigned long long bound = FrameOutputBound(data, size);
  const unsigned long long declared = ZSTD_getFrameContentSize(data, size);

  for (unsigned long long limit : kLimits) {
    const unsigned long long checked = CheckedContentSize(data, size, limit);
    if (checked == ZSTD_CONTENTSIZE_UNKNOWN || checked == ZSTD_CONTENTSIZE_ERROR) continue;
    if (checked != declared) Fail("accepted size is not the declared one", checked, declared);
    if (checked > limit) Fail("accepted size above the limit", checked, limit);
    if (checked != 0 && (bound == ZSTD_CONTENTSIZE_ERROR || checked > bound)) {
      Fail("accepted size above the blocks' bound", checked, bound);
    }
  }

  // The bound of a frame that decompresses covers what it makes. Only the first frame counts:
  // the callers' buffers are sized for it.
  if (bound == ZSTD_CONTENTSIZE_ERROR) return;
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(data, size);
  if (ZSTD_isError(frameSize)) return;
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<unsigned long long>(bound, kMaxOneShot)) + 1;
  const std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[capacity]);
  const std::size_t made = ZSTD_decompressDCtx(Context(), output.get(), capacity, data, frameSize);
  if (!ZSTD_isError(made)) {
    if (made > bound) Fail("frame made more than its bound", made, bound);
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && made != declared) {
      Fail("frame made other than its declared size", made, declared);
    }
    // An honest size is never refused within the limit.
    for (unsigned long long limit : kLimits) {
      if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > limit) continue;
      if (CheckedContentSize(data, size, limit) != declared) {
        Fail("the size of a frame that makes it refused", declared, limit);
      }
    }
    return;
  }
  // Too small a buffer may also be zstd's refusal of a block above the frame's block size, or of
  // a declared size above the buffer: the streamed pass tells.
  if (ZSTD_getErrorCode(made) != ZSTD_error_dstSize_tooSmall) return;
  const long long streamed = StreamedSize(data, frameSize);
  if (streamed >= 0 && static_cast<unsigned long long>(streamed) > bound) {
    Fail("streamed frame made more than its bound", static_cast<unsigned long long>(streamed),
         bound);
  }
}

// Seed frames: compressed with and without a declared size or a checksum, raw and RLE blocks,
// several blocks, a forged size, a cut frame, two frames, a skippable frame.
Bytes Compressed(const Bytes& content, bool declareSize, bool checksum, int windowLog = 0) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  if (windowLog != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size =
      ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

// Single segment with an 8-byte size; blocks of (type, size, payload).
Bytes HandFrame(std::uint64_t declared, const std::vector<std::pair<int, Bytes>>& blocks,
                std::uint32_t rleSize = 0) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& [type, payload] = blocks[b];
    const std::uint32_t size = type == 1 ? rleSize : static_cast<std::uint32_t>(payload.size());
    const std::uint32_t header =
        (size << 3) | (static_cast<std::uint32_t>(type) << 1) | (b + 1 == blocks.size() ? 1u : 0u);
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  return frame;
}

void WriteSeeds(const std::string& folder) {
  Bytes text;
  for (int i = 0; i < 600; ++i) text.push_back(static_cast<std::uint8_t>("patch data "[i % 11]));
  Bytes noise(300);
  std::uint32_t x = 7;
  for (auto& byte : noise) byte = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  Bytes repeated(20000, 0x41);

  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"compressed-sized", Compressed(text, true, false)},
      {"compressed-unsized", Compressed(text, false, false)},
      {"compressed-checksum", Compressed(text, true, true)},
      {"compressed-small-window", Compressed(repeated, false, false, 10)},
      {"noise-raw", Compressed(noise, true, false)},
      {"empty", Compressed({}, true, false)},
      {"raw-blocks", HandFrame(6, {{0, Bytes{1, 2, 3}}, {0, Bytes{4, 5, 6}}})},
      {"rle-block", HandFrame(1000, {{1, Bytes{0x5A}}}, 1000)},
      {"forged-size", HandFrame(1ull << 40, {{0, Bytes{1, 2, 3}}})},
      {"header-only", HandFrame(1ull << 20, {})},
  };
  Bytes cut = Compressed(text, true, true);
  cut.resize(cut.size() - 5);
  seeds.emplace_back("cut", cut);
  Bytes two = Compressed(text, true, false);
  const Bytes second = Compressed(noise, true, false);
  two.insert(two.end(), second.begin(), second.end());
  seeds.emplace_back("two-frames", two);
  seeds.emplace_back("skippable", Bytes{0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 9, 9});

  for (const auto& [name, bytes] : seeds) {
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ORVIX_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckFrame(data, size);
  return 0;
}
