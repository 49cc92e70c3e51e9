#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "DDS/alpha_kind.h"
#include "platform/bitmap.h"

namespace surfex {

// Stores one decoded 4x4 texel grid (pitch 16) whose top-left pixel is (x, y).
using TBlockWriter = void (*)(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x,
                              std::int32_t y);

// Copies the texels of `grid` that fall inside the bitmap.
void PutBlockPixels(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y);

// Walks the block grid of a width x height image, decoding each block and
// handing it to `writer`. `blocks` must hold the whole grid. Bands of block
// rows go to `threads` threads (0: as many as pay for the image's size), so
// the writer is called for different rows at the same time; the failure it
// raises first in grid order is raised once every band has ended.
void DecodeDXTImage(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                    std::int32_t height, TBitmap& bitmap, TBlockWriter writer,
                    unsigned threads = 0);

// Whether `fileName` goes to the DDS reader: its extension (after the last
// of `delimiters`), lower-cased in ASCII, is ".dds".
bool IsDDSFileName(std::string_view fileName, std::string_view delimiters);

// Bytes of the top-level block grid of a width x height image: 0 when either
// size is 0 or less, nothing when the count does not fit in 64 bits.
std::optional<std::uint64_t> DXTGridBytes(std::int32_t width, std::int32_t height, bool isDXT1);

// The DDS file held in `file`: a new pf32bit bitmap of its top-level DXT1 or
// DXT5 image, or none when the header or the data size is refused.
// `alphaKind` is written once both are accepted, before the bitmap is made.
std::unique_ptr<TBitmap> ReadDDSImage(std::span<const std::uint8_t> file, TAlphaKind& alphaKind);

// Reads the top-level DXT1 or DXT5 image of a DDS file into a new pf32bit
// bitmap, writing `alphaKind` once the header and data size are accepted.
// Gives none for a file it refuses; raises only when the file cannot be read.
std::unique_ptr<TBitmap> LoadDDSFile(std::string_view fileName, TAlphaKind& alphaKind);

}  // namespace surfex
