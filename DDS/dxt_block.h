#pragma once

#include <array>
#include <cstdint>

namespace surfex {

// Size in bytes of one block, indexed by the DXT1 flag.
inline constexpr std::uint32_t DXTBlockSize[2] = {16, 8};

// The eight alpha values a DXT5 block's 3-bit indices select from, given its
// two alpha endpoints: eight-value mode when a0 > a1, six-value mode (with 0
// and 255 as entries 6 and 7) otherwise.
std::array<std::uint8_t, 8> DXTAlphaPalette(std::uint8_t a0, std::uint8_t a1);

// Decodes one DXT1 (8-byte) or DXT5 (16-byte) block into a 4x4 texel grid:
// row y starts `pitch` bytes after row y-1, texels are 4 bytes each in the
// order blue, green, red, alpha. Reads exactly the block's bytes and writes
// all 16 texels; `pitch` must be 16 or more. This is the fast version.
void DecodeDXTBlock(std::uint8_t* dest, const std::uint8_t* block, bool isDXT1, std::int32_t pitch);

// The plain version, written as the decoding rules read; the fast version
// must agree with it on every block.
void DecodeDXTBlockReference(std::uint8_t* dest, const std::uint8_t* block, bool isDXT1,
                             std::int32_t pitch);

}  // namespace surfex
