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

namespace {

// The formats a bitmap can be sized in and converted to.
unsigned MadeBitsPerPixel(TPixelFormat format) {
  switch (format) {
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: throw EInvalidGraphic("Unsupported pixel format");
  }
}

}  // namespace

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == image_.format) return;
  const unsigned bits = MadeBitsPerPixel(format);
  if (image_.width == 0 || image_.height == 0) {
    image_.format = format;
    image_.rowBytes = static_cast<std::size_t>(*PaddedRowBytes(image_.width, bits));
    image_.bitsPerPixel = static_cast<std::uint16_t>(bits);
    return;
  }
  image_ = format == pf32bit ? ConvertImageTo32Bit(image_) : ConvertImageTo24Bit(image_);
}

void TBitmap::SetWidth(std::int32_t width) { SetSize(width, image_.height); }

void TBitmap::SetHeight(std::int32_t height) { SetSize(image_.width, height); }

void TBitmap::SetSize(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) throw EInvalidGraphic(std::string(kInvalidBitmapText));
  const unsigned bits = MadeBitsPerPixel(image_.format);
  // Below 2^33: the width is below 2^31.
  const std::uint64_t rowBytes = *PaddedRowBytes(width, bits);
  auto total = CheckedMul(rowBytes, static_cast<std::uint64_t>(height));
  if (!total) throw EOutOfMemory(std::string(kOutOfMemoryText));
  TBitmapImage resized;
  resized.format = image_.format;
  resized.width = width;
  resized.height = height;
  resized.rowBytes = static_cast<std::size_t>(rowBytes);
  resized.bitsPerPixel = static_cast<std::uint16_t>(bits);
  if (*total != 0) resized.pixels = AllocateZeroed(*total);
  image_ = std::move(resized);
}

void TBitmap::RaiseScanlineRange() { throw EInvalidGraphic("Scan line index out of range"); }

void TBitmap::LoadFromFile(std::string_view fileName) {
  TMemoryStream stream;
  stream.LoadFromFile(fileName);
  // The image's pages are mapped as its rows are copied; giving the file's
  // back behind them keeps the sum near the larger of the two.
  image_ = ReadBitmapImage(stream.Bytes(),
                           [&stream](std::span<const std::uint8_t> part) { stream.DiscardBytes(part); });
}

}  // namespace surfex
