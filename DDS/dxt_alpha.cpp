#include "DDS/dxt_alpha.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "DDS/dxt_block.h"
#include "platform/byte_order.h"
#include "platform/check.h"

namespace surfex {

namespace {

// Which texels of a block lie inside the image, as a mask with `bitsPerTexel`
// bits for texel k = 4r + c at bit bitsPerTexel * k; `columns` and `rows` are
// the visible ones, 1 to 4 each.
std::uint32_t VisibleTexels(std::int64_t columns, std::int64_t rows, std::uint32_t bitsPerTexel) {
  const std::uint32_t rowMask = (1u << (bitsPerTexel * columns)) - 1;
  std::uint32_t mask = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    mask |= rowMask << (4 * bitsPerTexel * r);
  }
  return mask;
}

// Whether a visible texel of a three-colour DXT1 block selects entry 3,
// transparent black. A four-colour block is passed over on its endpoints alone.
bool HasTransparentTexel(const std::uint8_t* block, std::int64_t columns, std::int64_t rows) {
  if (ReadLE16(block) > ReadLE16(block + 2)) {
    return false;
  }
  const std::uint32_t indices = ReadLE32(block + 4);
  // Bit 2k is set where texel k has index 3.
  const std::uint32_t entry3 = indices & (indices >> 1) & 0x55555555u;
  return (entry3 & VisibleTexels(columns, rows, 2)) != 0;
}

enum class TBlockAlpha { kOpaque, kHasZero, kPartial };

TBlockAlpha ClassifyAlphaValue(std::uint8_t v) {
  if (v == 0) {
    return TBlockAlpha::kHasZero;
  }
  return v == 255 ? TBlockAlpha::kOpaque : TBlockAlpha::kPartial;
}

// Alpha class of the visible texels of one DXT5 block, from its first eight
// bytes only.
TBlockAlpha ClassifyDXT5Block(const std::uint8_t* block, std::int64_t columns, std::int64_t rows) {
  // The encoders' fixed opaque block: endpoints (0, 5), every index 7.
  static constexpr std::array<std::uint8_t, 8> kOpaquePattern{0x00, 0x05, 0xFF, 0xFF,
                                                              0xFF, 0xFF, 0xFF, 0xFF};
  if (std::equal(kOpaquePattern.begin(), kOpaquePattern.end(), block)) {
    return TBlockAlpha::kOpaque;
  }
  static constexpr std::array<std::uint8_t, 8> kPalette05{0, 5, 1, 2, 3, 4, 0, 255};
  const std::array<std::uint8_t, 8> palette =
      (block[0] == 0 && block[1] == 5) ? kPalette05 : DXTAlphaPalette(block[0], block[1]);

  const std::uint32_t firstHalf = ReadLE24(block + 2);
  const std::uint32_t secondHalf = ReadLE24(block + 5);
  if (firstHalf == 0 && secondHalf == 0) {
    return ClassifyAlphaValue(palette[0]);
  }

  // The ones above the current half mark its end: the word drops to 255
  // exactly when its 24 index bits have been shifted out.
  const std::uint32_t visible = VisibleTexels(columns, rows, 1);
  std::uint32_t word = firstHalf | 0xFF000000u;
  TBlockAlpha result = TBlockAlpha::kOpaque;
  for (std::uint32_t k = 0; k < 16; ++k) {
    if (word == 255) {
      word = secondHalf | 0xFF000000u;
    }
    const std::uint32_t index = word & 7;
    word >>= 3;
    if (((visible >> k) & 1) == 0) {
      continue;
    }
    const TBlockAlpha texel = ClassifyAlphaValue(palette[index]);
    if (texel == TBlockAlpha::kPartial) {
      return texel;
    }
    if (texel == TBlockAlpha::kHasZero) {
      result = texel;
    }
  }
  return result;
}

}  // namespace

TAlphaKind GetDXTAlphaKind(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                           std::int32_t height) {
  if (width <= 0 || height <= 0) {
    return akOpaque;
  }
  const std::size_t blockSize = DXTBlockSize[isDXT1 ? 1 : 0];
  // At most 2^29 blocks each way and 16 bytes a block: fits in 64 bits.
  const std::uint64_t gridBytes = ((static_cast<std::uint64_t>(width) + 3) / 4) *
                                  ((static_cast<std::uint64_t>(height) + 3) / 4) * blockSize;
  // The caller passes the whole block grid.
  SURFEX_ASSERT(gridBytes <= blocks.size());

  bool hasZero = false;
  std::size_t offset = 0;
  for (std::int64_t y = 0; y < height; y += 4) {
    const std::int64_t visibleRows = std::min<std::int64_t>(4, height - y);
    for (std::int64_t x = 0; x < width; x += 4) {
      // A grid cut short by the caller ends the walk rather than being read past.
      if (blocks.size() - offset < blockSize) {
        return hasZero ? akBinary : akOpaque;
      }
      const std::uint8_t* block = blocks.data() + offset;
      offset += blockSize;
      const std::int64_t visibleColumns = std::min<std::int64_t>(4, width - x);
      if (isDXT1) {
        if (HasTransparentTexel(block, visibleColumns, visibleRows)) {
          return akBinary;
        }
        continue;
      }
      const TBlockAlpha blockAlpha = ClassifyDXT5Block(block, visibleColumns, visibleRows);
      if (blockAlpha == TBlockAlpha::kPartial) {
        return akPartial;
      }
      hasZero = hasZero || blockAlpha == TBlockAlpha::kHasZero;
    }
  }
  return hasZero ? akBinary : akOpaque;
}

}  // namespace surfex
