#pragma once

#include <cstdint>
#include <functional>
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

// The same for a pf24bit bitmap: the texels' blue, green and red, without
// their alpha.
void PutBlockColours(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y);

// Told of block data that the walk has read for the last time: pieces of
// `blocks` that do not overlap, each band's in grid order, called from the
// bands' threads at the same time. A band that completes has told of every
// byte of its rows.
using TBlocksRead = std::function<void(std::span<const std::uint8_t>)>;

// Walks the block grid of a width x height image, decoding each block and
// handing it to `writer`. `blocks` must hold the whole grid. Bands of block
// rows go to `threads` threads (0: as many as pay for the image's size), so
// the writer is called for different rows at the same time; the failure it
// raises first in grid order is raised once every band has ended. Where set,
// `blocksRead` hears of the data as the walk leaves it behind, so that its
// memory can be given back while the bitmap fills.
void DecodeDXTImage(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                    std::int32_t height, TBitmap& bitmap, TBlockWriter writer,
                    unsigned threads = 0, const TBlocksRead& blocksRead = {});

// Whether `fileName` goes to the DDS reader: its extension (after the last
// of `delimiters`), lower-cased in ASCII, is ".dds".
bool IsDDSFileName(std::string_view fileName, std::string_view delimiters);

// Bytes of the top-level block grid of a width x height image: 0 when either
// size is 0 or less, nothing when the count does not fit in 64 bits.
std::optional<std::uint64_t> DXTGridBytes(std::int32_t width, std::int32_t height, bool isDXT1);

// The DDS file held in `file`: a new pf32bit bitmap of its top-level DXT1 or
// DXT5 image, or none when the header or the data size is refused.
// `alphaKind` is written once both are accepted, before the bitmap is made.
// `blocksRead` is told of the block data as the decode leaves it behind.
// With `format` pf24bit the bitmap holds the colours alone.
std::unique_ptr<TBitmap> ReadDDSImage(std::span<const std::uint8_t> file, TAlphaKind& alphaKind,
                                      const TBlocksRead& blocksRead = {},
                                      TPixelFormat format = pf32bit);

// Reads the top-level DXT1 or DXT5 image of a DDS file into a new pf32bit
// bitmap, writing `alphaKind` once the header and data size are accepted.
// Gives none for a file it refuses; raises only when the file cannot be read.
// The file's memory is given back as the decode passes it, so that the file
// and the bitmap are not both held whole. With `format` pf24bit the bitmap
// holds the colours alone.
std::unique_ptr<TBitmap> LoadDDSFile(std::string_view fileName, TAlphaKind& alphaKind,
                                     TPixelFormat format = pf32bit);

}  // namespace surfex
