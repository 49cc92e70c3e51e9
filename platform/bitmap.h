#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/checked_memory.h"

namespace surfex {

enum TPixelFormat : std::uint8_t {
  pfDevice,  // decoded to the display's layout (4 bytes: blue, green, red, unused), or no pixels
  pf1bit,    // indices into the colour table
  pf4bit,
  pf8bit,
  pf15bit,   // 16 bits: 5 bits each of red, green, blue
  pf16bit,   // 16 bits with channel masks giving green 6 bits (mask 07E0)
  pf24bit,   // blue, green, red
  pf32bit,   // blue, green, red, alpha; no channel masks
  pfCustom,  // any other masked layout (32-bit with masks, other 16-bit masks)
};

struct TChannelMasks {
  std::uint32_t red = 0;
  std::uint32_t green = 0;
  std::uint32_t blue = 0;
};

// One stored image: rows from the top, each `rowBytes` long.
struct TBitmapImage {
  TPixelFormat format = pfDevice;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t rowBytes = 0;
  std::uint16_t bitsPerPixel = 0;  // of one stored pixel
  TByteBuffer pixels;
  // Colour table of the indexed formats as 32-bit values 00RRGGBB (bytes blue,
  // green, red, 0). Entries past the file's table stay zero, so every index
  // a pixel can hold has an entry.
  std::array<std::uint32_t, 256> palette{};
  // Channel masks of pf15bit, pf16bit and pfCustom.
  TChannelMasks masks;
};

// Bytes in one row of `width` pixels of `bitsPerPixel`, padded to a multiple
// of 4; nothing when that does not fit in 64 bits or width is negative.
std::optional<std::uint64_t> PaddedRowBytes(std::int64_t width, unsigned bitsPerPixel);

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  std::int32_t Width() const noexcept { return image_.width; }
  std::int32_t Height() const noexcept { return image_.height; }
  TPixelFormat PixelFormat() const noexcept { return image_.format; }
  const TBitmapImage& Image() const noexcept { return image_; }

  // Setting pf32bit on an image in another format converts its pixels to
  // blue, green, red and an alpha of 255, setting pf24bit to blue, green,
  // red; raises EOutOfMemory when the new image cannot be had. Setting either
  // on an empty bitmap only records the format for later sizing. Other
  // formats raise EInvalidGraphic.
  void SetPixelFormat(TPixelFormat format);

  // Resize a pf32bit or pf24bit bitmap; every pixel of the new image is
  // zero. Negative sizes raise EInvalidGraphic; a size whose pixels cannot be
  // had raises EOutOfMemory.
  void SetWidth(std::int32_t width);
  void SetHeight(std::int32_t height);
  void SetSize(std::int32_t width, std::int32_t height);

  // Address of the first pixel of `row`, rows counted from the top. Raises
  // EInvalidGraphic for a row outside the image.
  std::uint8_t* GetScanline(std::int32_t row) {
    return const_cast<std::uint8_t*>(std::as_const(*this).GetScanline(row));
  }
  const std::uint8_t* GetScanline(std::int32_t row) const {
    if (row < 0 || row >= image_.height || !image_.pixels) RaiseScanlineRange();
    return image_.pixels.get() + static_cast<std::size_t>(row) * image_.rowBytes;
  }

  // Reads a Windows bitmap file, replacing the image. Raises on failure and
  // leaves the bitmap unchanged then.
  void LoadFromFile(std::string_view fileName);

  void ReplaceImage(TBitmapImage image) noexcept { image_ = std::move(image); }

 private:
  [[noreturn]] static void RaiseScanlineRange();

  TBitmapImage image_;
};

}  // namespace surfex
