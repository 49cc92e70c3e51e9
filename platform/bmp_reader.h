#pragma once

#include <cstdint>
#include <span>

#include "platform/bitmap.h"

namespace surfex {

// Decodes the bytes of a Windows bitmap file into an image in the file's own
// layout (or pfDevice for run-length data). A 0-byte input gives an empty
// pfDevice image. Raises EInvalidGraphic ("Bitmap image is not valid") for a
// file it refuses, EOutOfMemory when the pixels cannot be had.
TBitmapImage ReadBitmapImage(std::span<const std::uint8_t> file);

}  // namespace surfex
