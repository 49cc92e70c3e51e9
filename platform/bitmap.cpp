#include "platform/bitmap.h"

#include <string>
#include <utility>

#include "platform/bitmap_convert.h"
#include "platform/bmp_reader.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace surfex {

std::optional<std::uint64_t> PaddedRowBytes(std::int64_t width, unsigned bitsPerPixel) {
  if (width < 0) return std::nullopt;
  auto bits = CheckedMul(static_cast<std::uint64_t>(width), bitsPerPixel);
  if (!bits) return std::nullopt;
  auto padded = CheckedAdd(*bits, 31);
  if (!padded) return std::nullopt;
  return *padded / 32 * 4;
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == image_.format) return;
  if (format != pf32bit) throw EInvalidGraphic("Unsupported pixel format");
  if (image_.width == 0 || image_.height == 0) {
    image_.format = pf32bit;
    image_.rowBytes = static_cast<std::size_t>(image_.width) * 4;
    image_.bitsPerPixel = 32;
    return;
  }
  image_ = ConvertImageTo32Bit(image_);
}

void TBitmap::SetWidth(std::int32_t width) { SetSize(width, image_.height); }

void TBitmap::SetHeight(std::int32_t height) { SetSize(image_.width, height); }

void TBitmap::SetSize(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) throw EInvalidGraphic(std::string(kInvalidBitmapText));
  if (image_.format != pf32bit) throw EInvalidGraphic("Unsupported pixel format");
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 4;
  auto total = CheckedMul(rowBytes, static_cast<std::uint64_t>(height));
  if (!total) throw EOutOfMemory(std::string(kOutOfMemoryText));
  TBitmapImage resized;
  resized.format = pf32bit;
  resized.width = width;
  resized.height = height;
  resized.rowBytes = static_cast<std::size_t>(rowBytes);
  resized.bitsPerPixel = 32;
  if (*total != 0) resized.pixels = AllocateZeroed(*total);
  image_ = std::move(resized);
}

void TBitmap::RaiseScanlineRange() { throw EInvalidGraphic("Scan line index out of range"); }

void TBitmap::LoadFromFile(std::string_view fileName) {
  TMemoryStream stream;
  stream.LoadFromFile(fileName);
  image_ = ReadBitmapImage(stream.Bytes());
}

}  // namespace surfex
