#include "DDS/dds_reader.h"

#include <algorithm>
#include <cstring>

#include "DDS/dxt_alpha.h"
#include "DDS/dxt_block.h"
#include "platform/byte_order.h"
#include "platform/parallel_bands.h"
#include "platform/path_names.h"
#include "platform/streams.h"

namespace surfex {
namespace {

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kHeightOffset = 12;
constexpr std::size_t kWidthOffset = 16;
constexpr std::size_t kFourCCOffset = 84;

bool BytesEqual(const std::uint8_t* p, std::string_view text) {
  return std::memcmp(p, text.data(), text.size()) == 0;
}

}  // namespace

bool IsDDSFileName(std::string_view fileName, std::string_view delimiters) {
  const std::string_view ext = ExtractFileExt(fileName, delimiters);
  constexpr std::string_view kDDS = ".dds";
  return std::equal(ext.begin(), ext.end(), kDDS.begin(), kDDS.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::optional<std::uint64_t> DXTGridBytes(std::int32_t width, std::int32_t height, bool isDXT1) {
  if (width <= 0 || height <= 0) return 0;
  const std::uint64_t columns = (static_cast<std::uint64_t>(width) + 3) / 4;
  const std::uint64_t rows = (static_cast<std::uint64_t>(height) + 3) / 4;
  auto blocks = CheckedMul(columns, rows);
  if (!blocks) return std::nullopt;
  return CheckedMul(*blocks, DXTBlockSize[isDXT1]);
}

void PutBlockPixels(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y) {
  const std::int32_t width = bitmap.Width();
  const std::int32_t height = bitmap.Height();
  if (x >= width || y >= height) return;
  const std::int32_t rows = std::min<std::int32_t>(4, height - y);
  if (width - x >= 4) {
    // A whole row of the block: one fixed-size copy the compiler can inline.
    for (std::int32_t r = 0; r < rows; ++r) {
      std::memcpy(bitmap.GetScanline(y + r) + static_cast<std::size_t>(x) * 4, grid + r * 16, 16);
    }
    return;
  }
  const std::size_t visible = static_cast<std::size_t>(width - x) * 4;
  for (std::int32_t r = 0; r < rows; ++r) {
    std::memcpy(bitmap.GetScanline(y + r) + static_cast<std::size_t>(x) * 4, grid + r * 16, visible);
  }
}

void PutBlockColours(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y) {
  const std::int32_t width = bitmap.Width();
  const std::int32_t height = bitmap.Height();
  if (x >= width || y >= height) return;
  const std::int32_t rows = std::min<std::int32_t>(4, height - y);
  const std::int32_t columns = std::min<std::int32_t>(4, width - x);
  for (std::int32_t r = 0; r < rows; ++r) {
    const std::uint8_t* texel = grid + r * 16;
    std::uint8_t* out = bitmap.GetScanline(y + r) + static_cast<std::size_t>(x) * 3;
    if (columns == 4) {
      // Whole texels, each store's fourth byte overwritten by the next; the
      // last texel's three alone, so nothing past the block is touched.
      std::memcpy(out, texel, 4);
      std::memcpy(out + 3, texel + 4, 4);
      std::memcpy(out + 6, texel + 8, 4);
      std::memcpy(out + 9, texel + 12, 3);
      continue;
    }
    for (std::int32_t c = 0; c < columns; ++c, texel += 4, out += 3) std::memcpy(out, texel, 3);
  }
}

namespace {

// Block data read before the walk tells of it: a step of 1 MiB keeps the
// partial pages left at the steps' edges to a few in a thousand.
constexpr std::size_t kBlocksReadStep = std::size_t{1} << 20;

// The walk over block rows [firstRow, endRow), all its values at hand so
// that the loop keeps them in registers across the calls it makes.
void DecodeBlockRows(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                     std::int64_t firstRow, std::int64_t endRow, TBitmap& bitmap,
                     TBlockWriter writer, const TBlocksRead& blocksRead) {
  const std::size_t blockSize = DXTBlockSize[isDXT1];
  // At most 2^29 blocks each way: the row's first block is counted exactly
  // in 64 bits, and lies inside the grid before it becomes an address.
  const std::uint64_t firstBlock =
      static_cast<std::uint64_t>(firstRow) * ((static_cast<std::uint64_t>(width) + 3) / 4);
  if (firstBlock >= blocks.size() / blockSize) return;
  alignas(16) std::uint8_t grid[64];
  const std::uint8_t* block = blocks.data() + static_cast<std::size_t>(firstBlock) * blockSize;
  const std::uint8_t* const end = blocks.data() + blocks.size();
  const std::uint8_t* unreported = block;
  auto report = [&] {
    if (blocksRead && block != unreported) {
      blocksRead(std::span<const std::uint8_t>(unreported, block));
      unreported = block;
    }
  };
  // Counted in 64 bits so that sizes near the top of the 32-bit range cannot
  // wrap the position.
  for (std::int64_t y = firstRow * 4; y < endRow * 4; y += 4) {
    for (std::int64_t x = 0; x < width; x += 4) {
      if (static_cast<std::size_t>(end - block) < blockSize) {
        report();
        return;
      }
      DecodeDXTBlock(grid, block, isDXT1, 16);
      writer(bitmap, grid, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      block += blockSize;
    }
    if (static_cast<std::size_t>(block - unreported) >= kBlocksReadStep) report();
  }
  report();
}

}  // namespace

void DecodeDXTImage(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                    std::int32_t height, TBitmap& bitmap, TBlockWriter writer, unsigned threads,
                    const TBlocksRead& blocksRead) {
  if (width <= 0 || height <= 0) return;
  const std::int64_t blockRows = (static_cast<std::int64_t>(height) + 3) / 4;
  if (threads == 0) {
    // Below 2^64: both sizes are under 2^31.
    threads = BandThreads(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4);
  }
  // At most 2^29 rows of blocks: a size_t even on 32 bits.
  RunInBands(static_cast<std::size_t>(blockRows), threads, [&](std::size_t first, std::size_t end) {
    DecodeBlockRows(blocks, isDXT1, width, static_cast<std::int64_t>(first),
                    static_cast<std::int64_t>(end), bitmap, writer, blocksRead);
  });
}

std::unique_ptr<TBitmap> ReadDDSImage(std::span<const std::uint8_t> file, TAlphaKind& alphaKind,
                                      const TBlocksRead& blocksRead, TPixelFormat format) {
  if (file.size() < kHeaderSize) return nullptr;
  const std::uint8_t* header = file.data();
  if (!BytesEqual(header, "DDS ")) return nullptr;
  const std::uint8_t* fourCC = header + kFourCCOffset;
  const bool isDXT1 = BytesEqual(fourCC, "DXT1");
  if (!isDXT1 && !BytesEqual(fourCC, "DXT5")) return nullptr;
  const std::int32_t width = ReadLEInt32(header + kWidthOffset);
  const std::int32_t height = ReadLEInt32(header + kHeightOffset);

  // The block data is used in place; a file too short for its grid is refused
  // before anything reads the blocks.
  const std::span<const std::uint8_t> data = file.subspan(kHeaderSize);
  const auto gridBytes = DXTGridBytes(width, height, isDXT1);
  if (!gridBytes || *gridBytes > data.size()) return nullptr;
  const std::span<const std::uint8_t> blocks = data.first(static_cast<std::size_t>(*gridBytes));

  alphaKind = GetDXTAlphaKind(blocks, isDXT1, width, height);

  try {
    auto bitmap = std::make_unique<TBitmap>();
    const bool colours = format == pf24bit;
    bitmap->SetPixelFormat(colours ? pf24bit : pf32bit);
    bitmap->SetWidth(width);
    bitmap->SetHeight(height);
    DecodeDXTImage(blocks, isDXT1, width, height, *bitmap, colours ? PutBlockColours : PutBlockPixels,
                   0, blocksRead);
    return bitmap;
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<TBitmap> LoadDDSFile(std::string_view fileName, TAlphaKind& alphaKind,
                                     TPixelFormat format) {
  TMemoryStream stream;
  stream.LoadFromFile(fileName);
  // The bitmap's pages are mapped as the decode first writes them; giving
  // the file's back behind it keeps the sum near the larger of the two.
  return ReadDDSImage(stream.Bytes(), alphaKind,
                      [&stream](std::span<const std::uint8_t> part) { stream.DiscardBytes(part); },
                      format);
}

}  // namespace surfex
