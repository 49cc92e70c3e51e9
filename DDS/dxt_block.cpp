/*
 * Turns one compressed block into sixteen texels with scalar arithmetic, building small palettes
 * from the block's endpoints and then looking up each texel's index. Colour is written first with
 * the palette's own alpha; for DXT5 a second pass overwrites that alpha. No state is kept between
 * calls.
 */
#include "DDS/dxt_block.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace surfex {

namespace {

// Texel bytes in bitmap order: blue, green, red, alpha.
using TTexel = std::array<std::uint8_t, 4>;

std::uint8_t Byte(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// Widens the 5:6:5 fields by repeating their high bits below them.
TTexel ExpandEndpoint(std::uint32_t c) {
  // For example, a 5-bit 16 becomes 128 | 4 = 132, and 31 becomes 255, so full intensity is
  // reached exactly.
  const std::uint32_t r = (c >> 11) & 31;
  const std::uint32_t g = (c >> 5) & 63;
  const std::uint32_t b = c & 31;
  return {Byte((b << 3) | (b >> 2)), Byte((g << 2) | (g >> 4)), Byte((r << 3) | (r >> 2)), 255};
}

std::array<TTexel, 4> ColourPalette(const std::uint8_t* colourBlock, bool isDXT1) {
  const std::uint32_t c0 = ReadLE16(colourBlock);
  const std::uint32_t c1 = ReadLE16(colourBlock + 2);
  const TTexel e0 = ExpandEndpoint(c0);
  const TTexel e1 = ExpandEndpoint(c1);
  std::array<TTexel, 4> palette{e0, e1, TTexel{}, TTexel{}};
  // DXT5 colour uses four-colour mode whatever the endpoint order. In DXT1, equal endpoints fall
  // to the three-colour branch, where index 3 is transparent.
  if (!isDXT1 || c0 > c1) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Division truncates: channel ends 255 and 0 give 170 and 85.
      palette[2][ch] = Byte((2 * e0[ch] + e1[ch]) / 3);
      palette[3][ch] = Byte((e0[ch] + 2 * e1[ch]) / 3);
    }
    palette[2][3] = 255;
    palette[3][3] = 255;
  } else {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      palette[2][ch] = Byte((e0[ch] + e1[ch]) / 2);
    }
    palette[2][3] = 255;
    palette[3] = TTexel{0, 0, 0, 0};
  }
  return palette;
}

std::uint8_t* TexelAt(std::uint8_t* dest, std::int32_t pitch, std::uint32_t i) {
  return dest + static_cast<std::ptrdiff_t>(i / 4) * pitch + 4 * (i % 4);
}

}  // namespace

std::array<std::uint8_t, 8> DXTAlphaPalette(std::uint8_t a0, std::uint8_t a1) {
  const std::uint32_t first = a0;
  const std::uint32_t second = a1;
  std::array<std::uint8_t, 8> palette{a0, a1};
  if (first > second) {
    for (std::uint32_t i = 2; i <= 7; ++i) {
      palette[i] = Byte(((8 - i) * first + (i - 1) * second) / 7);
    }
  } else {
    for (std::uint32_t i = 2; i <= 5; ++i) {
      // Equal endpoints also land here. Endpoints 0 and 5 give entries 1, 2, 3 and 4.
      palette[i] = Byte(((6 - i) * first + (i - 1) * second) / 5);
    }
    palette[6] = 0;
    palette[7] = 255;
  }
  return palette;
}

void DecodeDXTBlockReference(std::uint8_t* dest, const std::uint8_t* block, bool isDXT1,
                             std::int32_t pitch) {
  const std::uint8_t* colourBlock = isDXT1 ? block : block + 8;
  const std::array<TTexel, 4> colours = ColourPalette(colourBlock, isDXT1);
  const std::uint32_t colourIndices = ReadLE32(colourBlock + 4);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const TTexel& texel = colours[(colourIndices >> (2 * i)) & 3];
    std::memcpy(TexelAt(dest, pitch, i), texel.data(), 4);
  }
  if (isDXT1) {
    return;
  }

  const std::array<std::uint8_t, 8> alphas = DXTAlphaPalette(block[0], block[1]);
  // Sixteen 3-bit indices fill 48 bits, and some straddle bytes (texel 2 uses bits 6 to 8), so all
  // six bytes are joined first.
  std::uint64_t alphaIndices = 0;
  for (std::uint32_t b = 0; b < 6; ++b) {
    alphaIndices |= static_cast<std::uint64_t>(block[2 + b]) << (8 * b);
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Must follow the colour loop, whose four-byte copies would otherwise reset alpha to 255.
    TexelAt(dest, pitch, i)[3] = alphas[(alphaIndices >> (3 * i)) & 7];
  }
}

}  // namespace surfex
