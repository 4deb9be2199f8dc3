/*
 * Adds up what a zstd frame's blocks could produce by walking their headers without decompressing,
 * and accepts a declared content size only if it fits both that sum and the caller's limit.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "patcher/zstd_frame.h"

unsigned long long FrameOutputBound(const std::uint8_t* frame, std::size_t size) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame, size) != 0 || header.frameType != ZSTD_frame) {
    return ZSTD_CONTENTSIZE_ERROR;
  }
  std::size_t position = header.headerSize;
  unsigned long long bound = 0;
  for (;;) {
    // `position` never passes `size`, so this unsigned subtraction cannot wrap.
    if (size - position < 3) return ZSTD_CONTENTSIZE_ERROR;
    // Little-endian 24 bits: last-block flag, two type bits, then size. Bytes 1D 00 00 give last,
    // type 2, size 3.
    const std::uint32_t blockHeader = frame[position] | (frame[position + 1] << 8) |
                                      (static_cast<std::uint32_t>(frame[position + 2]) << 16);
    position += 3;
    const std::uint32_t blockSize = blockHeader >> 3;
    const std::uint32_t blockType = (blockHeader >> 1) & 3;
    if (blockType == 3) return ZSTD_CONTENTSIZE_ERROR;  // reserved
    // An RLE block stores one byte however long its run: size 1000 advances the input by 1 but the
    // bound by 1000.
    const std::size_t input = blockType == 1 ? 1 : blockSize;
    if (size - position < input) return ZSTD_CONTENTSIZE_ERROR;
    position += input;
    // libzstd holds a compressed block's output to ZSTD_BLOCKSIZE_MAX, not to the frame's smaller
    // block size.
    bound += blockType == 2 ? ZSTD_BLOCKSIZE_MAX : blockSize;
    if (blockHeader & 1) return bound;
  }
}

unsigned long long CheckedContentSize(const std::uint8_t* frame, std::size_t size,
                                      unsigned long long maxSize) {
  const unsigned long long contentSize = ZSTD_getFrameContentSize(frame, size);
  // Both sentinels are huge values, so testing the limit first would turn unknown into an error.
  if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR) {
    return contentSize;
  }
  if (contentSize > maxSize) return ZSTD_CONTENTSIZE_ERROR;
  // Zero fits any bound, and skippable frames, which report zero, would fail the block walk.
  if (contentSize != 0) {
    const unsigned long long bound = FrameOutputBound(frame, size);
    if (bound == ZSTD_CONTENTSIZE_ERROR || contentSize > bound) return ZSTD_CONTENTSIZE_ERROR;
  }
  return contentSize;
}
