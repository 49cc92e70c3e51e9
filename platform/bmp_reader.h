#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/bitmap.h"

namespace surfex {

// Told of parts of the file that the reader will not read again, in file
// order, so that their memory can be given back while the image fills.
using TFileBytesRead = std::function<void(std::span<const std::uint8_t>)>;

// Decodes the bytes of a Windows bitmap file into an image in the file's own
// layout (or pfDevice for run-length data). A 0-byte input gives an empty
// pfDevice image. Raises EInvalidGraphic ("Bitmap image is not valid") for a
// file it refuses, EOutOfMemory when the pixels cannot be had. Where set,
// `bytesRead` hears of the stored rows as they are copied.
TBitmapImage ReadBitmapImage(std::span<const std::uint8_t> file,
                             const TFileBytesRead& bytesRead = {});

}  // namespace surfex
