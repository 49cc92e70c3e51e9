#pragma once

#include <cstdint>

namespace surfex {

// Transparency class of a source image.
enum TAlphaKind : std::uint8_t {
  akPartial = 0,  // some counted alpha lies strictly between 0 and 255
  akBinary = 1,   // every counted alpha is 0 or 255, and at least one is 0
  akOpaque = 2,   // every counted alpha is 255, or nothing was counted
};

}  // namespace surfex
