#include "DDS/image_loader.h"

#include <utility>

#include "DDS/dds_reader.h"
#include "platform/system.h"

namespace surfex {

TAlphaKind GetBitmapAlphaKind(const TBitmap* bitmap) {
  if (bitmap == nullptr || bitmap->PixelFormat() != pf32bit) return akOpaque;
  const std::int32_t width = bitmap->Width();
  if (width == 0) return akOpaque;
  bool sawTransparent = false;
  for (std::int32_t y = 0; y < bitmap->Height(); ++y) {
    const std::uint8_t* alpha = bitmap->GetScanline(y) + 3;
    for (std::int32_t x = 0; x < width; ++x, alpha += 4) {
      if (*alpha == 255) continue;
      if (*alpha != 0) return akPartial;
      sawTransparent = true;
    }
  }
  return sawTransparent ? akBinary : akOpaque;
}

std::unique_ptr<TBitmap> LoadImageFile(std::string_view fileName, TAlphaKind& alphaKind,
                                       TPixelFormat format) {
  std::unique_ptr<TBitmap> result;
  if (!FileExists(fileName)) return result;
  // Any failure while reading is the file's fault, and the caller then
  // writes the signature-only PNG.
  try {
    if (IsDDSFileName(fileName, kPathDelimiters)) {
      result = LoadDDSFile(fileName, alphaKind, format);
    } else {
      result = std::make_unique<TBitmap>();
      result->LoadFromFile(fileName);
      alphaKind = GetBitmapAlphaKind(result.get());
    }
  } catch (...) {
    result.reset();
  }
  return NormaliseLoadedImage(std::move(result), format);
}

std::unique_ptr<TBitmap> NormaliseLoadedImage(std::unique_ptr<TBitmap> bitmap, TPixelFormat format) {
  if (bitmap && (bitmap->Width() == 0 || bitmap->Height() == 0)) bitmap.reset();
  if (!bitmap || bitmap->PixelFormat() == pf32bit) return bitmap;
  // The conversion makes every pixel opaque: a file without an alpha of its
  // own is never taken as transparent.
  if (format != pf24bit) {
    bitmap->SetPixelFormat(pf32bit);
  } else if (bitmap->PixelFormat() != pf24bit) {
    bitmap->SetPixelFormat(pf24bit);
  }
  return bitmap;
}

}  // namespace surfex
