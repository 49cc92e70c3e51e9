#include "platform/bitmap_convert.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/byte_order.h"
#include "platform/checked_memory.h"
#include "platform/exceptions.h"

namespace surfex {
namespace {

constexpr std::uint8_t kOpaque = 255;

// Spreads a `bits`-wide value over 8 bits by repeating it from the top, so
// that 0 stays 0 and the largest value becomes 255.
std::uint8_t WidenField(std::uint32_t value, unsigned bits) {
  if (bits == 0) return 0;
  if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
  std::uint32_t out = 0;
  for (int pos = 8 - static_cast<int>(bits); pos > -static_cast<int>(bits);
       pos -= static_cast<int>(bits)) {
    out |= pos >= 0 ? value << pos : value >> -pos;
  }
  return static_cast<std::uint8_t>(out);
}

// One colour channel of a masked pixel: the bits under the mask, from its
// lowest to its highest set bit, widened to 8 bits.
class TChannel {
 public:
  explicit TChannel(std::uint32_t mask)
      : mask_(mask),
        shift_(mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask))),
        bits_(mask == 0 ? 0 : static_cast<unsigned>(std::bit_width(mask >> shift_))) {
    if (bits_ <= 8) {
      for (std::uint32_t v = 0; v < (1u << bits_); ++v) widened_[v] = WidenField(v, bits_);
    }
  }

  std::uint8_t operator()(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask_) >> shift_;
    if (bits_ > 8) return static_cast<std::uint8_t>(value >> (bits_ - 8));
    return widened_[value];
  }

 private:
  std::uint32_t mask_;
  unsigned shift_;
  unsigned bits_;
  std::array<std::uint8_t, 256> widened_{};
};

// A new pixel is blue, green, red and, in 4 bytes, an opaque alpha.
template <std::size_t kOut>
void PutColour(std::uint8_t* d, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  d[0] = blue;
  d[1] = green;
  d[2] = red;
  if constexpr (kOut == 4) d[3] = kOpaque;
}

template <std::size_t kOut>
void PutColour(std::uint8_t* d, std::uint32_t colour) {
  PutColour<kOut>(d, static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                  static_cast<std::uint8_t>(colour >> 16));
}

unsigned StoredBitsPerPixel(const TBitmapImage& image) {
  switch (image.format) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pfCustom: return image.bitsPerPixel == 16 ? 16 : 32;
    case pf24bit: return 24;
    case pf32bit:
    case pfDevice: return 32;
  }
  return 32;
}

template <std::size_t kOut>
void ConvertIndexedRow(const std::uint8_t* s, std::uint8_t* d, std::size_t width, unsigned bits,
                       const std::array<std::uint32_t, 256>& palette) {
  // Pixels fill each byte from its high bits.
  const unsigned perByte = 8 / bits;
  const unsigned valueMask = (1u << bits) - 1;
  for (std::size_t x = 0; x < width; ++x, d += kOut) {
    const unsigned slot = static_cast<unsigned>(x % perByte);
    const unsigned index = (s[x / perByte] >> (8 - bits * (slot + 1))) & valueMask;
    PutColour<kOut>(d, palette[index]);
  }
}

template <std::size_t kOut>
void ConvertMaskedRow(const std::uint8_t* s, std::uint8_t* d, std::size_t width,
                      unsigned pixelBytes, const TChannel& red, const TChannel& green,
                      const TChannel& blue) {
  for (std::size_t x = 0; x < width; ++x, s += pixelBytes, d += kOut) {
    const std::uint32_t pixel = pixelBytes == 2 ? ReadLE16(s) : ReadLE32(s);
    PutColour<kOut>(d, blue(pixel), green(pixel), red(pixel));
  }
}

// Pixels whose first three bytes are blue, green, red, `kSourceBytes` apart.
template <std::size_t kSourceBytes, std::size_t kOut>
void ConvertBgrRow(const std::uint8_t* s, std::uint8_t* d, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x, s += kSourceBytes, d += kOut) {
    PutColour<kOut>(d, s[0], s[1], s[2]);
  }
}

// The image in pf32bit (kOut 4) or pf24bit (kOut 3), rows padded as a
// bitmap's are.
template <std::size_t kOut>
TBitmapImage ConvertImage(const TBitmapImage& source) {
  TBitmapImage result;
  result.format = kOut == 4 ? pf32bit : pf24bit;
  result.bitsPerPixel = kOut * 8;
  result.width = source.width;
  result.height = source.height;
  if (source.width <= 0 || source.height <= 0) return result;

  const std::uint64_t width = static_cast<std::uint64_t>(source.width);
  const std::uint64_t height = static_cast<std::uint64_t>(source.height);
  // Width is below 2^31, so neither product can overflow.
  const std::uint64_t sourceRowNeeded = (width * StoredBitsPerPixel(source) + 7) / 8;
  if (!source.pixels || source.rowBytes < sourceRowNeeded) {
    throw EInvalidGraphic(std::string(kInvalidBitmapText));
  }
  // Below 2^33: the width is below 2^31.
  const std::uint64_t rowBytes = (width * kOut + 3) / 4 * 4;
  const std::optional<std::uint64_t> total = CheckedMul(rowBytes, height);
  if (!total) throw EOutOfMemory(std::string(kOutOfMemoryText));
  result.pixels = AllocateZeroed(*total);
  // The new image fits in memory, so every size below fits size_t.
  result.rowBytes = static_cast<std::size_t>(rowBytes);

  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t rows = static_cast<std::size_t>(height);
  const std::uint8_t* src = source.pixels.get();
  std::uint8_t* dst = result.pixels.get();
  const std::size_t srcStride = source.rowBytes;
  const std::size_t dstStride = result.rowBytes;

  switch (source.format) {
    case pf1bit:
    case pf4bit:
    case pf8bit: {
      const unsigned bits = StoredBitsPerPixel(source);
      for (std::size_t y = 0; y < rows; ++y) {
        ConvertIndexedRow<kOut>(src + y * srcStride, dst + y * dstStride, w, bits, source.palette);
      }
      break;
    }
    case pf15bit:
    case pf16bit:
    case pfCustom: {
      const TChannel red(source.masks.red);
      const TChannel green(source.masks.green);
      const TChannel blue(source.masks.blue);
      const unsigned pixelBytes = StoredBitsPerPixel(source) / 8;
      for (std::size_t y = 0; y < rows; ++y) {
        ConvertMaskedRow<kOut>(src + y * srcStride, dst + y * dstStride, w, pixelBytes, red, green,
                         blue);
      }
      break;
    }
    case pf24bit:
      for (std::size_t y = 0; y < rows; ++y) {
        ConvertBgrRow<3, kOut>(src + y * srcStride, dst + y * dstStride, w);
      }
      break;
    case pf32bit:
    case pfDevice:
      for (std::size_t y = 0; y < rows; ++y) {
        ConvertBgrRow<4, kOut>(src + y * srcStride, dst + y * dstStride, w);
      }
      break;
  }
  return result;
}

}  // namespace

TBitmapImage ConvertImageTo32Bit(const TBitmapImage& source) { return ConvertImage<4>(source); }

TBitmapImage ConvertImageTo24Bit(const TBitmapImage& source) { return ConvertImage<3>(source); }

}  // namespace surfex
