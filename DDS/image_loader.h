#pragma once

#include <memory>
#include <string_view>

#include "DDS/alpha_kind.h"
#include "platform/bitmap.h"

namespace surfex {

// Turns an existing image file into a new pf32bit bitmap of at least 1x1
// pixels, or none when the file cannot be loaded. `alphaKind` is written only
// once the loader has classified the image. Raises only when converting a
// loaded image to 32 bits fails.
// With `format` pf24bit the caller needs the colours alone: the bitmap is
// pf24bit, or pf32bit where the file was read so (the alpha is then there
// but means nothing to the caller), so that no image holds a byte a pixel
// more than it must.
std::unique_ptr<TBitmap> LoadImageFile(std::string_view fileName, TAlphaKind& alphaKind,
                                       TPixelFormat format = pf32bit);

// What the loader does after reading, outside its guarded step: none for an
// image without pixels, any other image converted to pf32bit (or, with
// `format` pf24bit, any image in neither pf24bit nor pf32bit converted to
// pf24bit). Raises when the conversion fails.
std::unique_ptr<TBitmap> NormaliseLoadedImage(std::unique_ptr<TBitmap> bitmap,
                                              TPixelFormat format = pf32bit);

// Transparency class of a pf32bit bitmap from its alpha bytes; akOpaque for
// none and for any other pixel format.
TAlphaKind GetBitmapAlphaKind(const TBitmap* bitmap);

}  // namespace surfex
