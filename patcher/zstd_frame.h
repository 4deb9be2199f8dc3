// Bounds of a zstd frame taken from its own block headers, for frames whose declared content
// size cannot be trusted.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>

// The most bytes the frame's blocks can produce: a raw or RLE block its size, a compressed block
// at most ZSTD_BLOCKSIZE_MAX (libzstd decodes one above the frame's block size). ZSTD_CONTENTSIZE_ERROR when the header is not a frame header or
// the blocks run past `size`. (ZSTD_decompressBound gives the declared size when there is one, so
// it cannot catch a forged size.)
unsigned long long FrameOutputBound(const std::uint8_t* frame, std::size_t size);

// The frame's declared content size when it is at most `maxSize` and no more than the frame's
// blocks can produce; ZSTD_CONTENTSIZE_UNKNOWN or ZSTD_CONTENTSIZE_ERROR otherwise. The declared
// size is untrusted: check it with this before anything is allocated for it.
unsigned long long CheckedContentSize(const std::uint8_t* frame, std::size_t size,
                                      unsigned long long maxSize);
