#pragma once

#include "platform/bitmap.h"

namespace surfex {

// A pf32bit image (blue, green, red, then a fourth byte set to 255) of the
// same size, holding each pixel's colour as `source` defines it. Raises
// EOutOfMemory when the new image cannot be had.
TBitmapImage ConvertImageTo32Bit(const TBitmapImage& source);

// The same colours in a pf24bit image (blue, green, red; rows padded to 4
// bytes), for an image whose alpha nothing reads.
TBitmapImage ConvertImageTo24Bit(const TBitmapImage& source);

}  // namespace surfex
