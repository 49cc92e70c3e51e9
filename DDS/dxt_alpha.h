#pragma once

#include <cstdint>
#include <span>

#include "DDS/alpha_kind.h"

namespace surfex {

// Transparency class of a grid of DXT1 or DXT5 blocks (rows of blocks from the
// top, ceil(width/4) blocks to a row), counting only texels inside width x
// height. `blocks` must hold the whole grid; the caller checks that. A width
// or height of 0 or less gives akOpaque and reads nothing.
TAlphaKind GetDXTAlphaKind(std::span<const std::uint8_t> blocks, bool isDXT1, std::int32_t width,
                           std::int32_t height);

}  // namespace surfex
