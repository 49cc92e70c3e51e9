#include "platform/bmp_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "platform/byte_order.h"
#include "platform/checked_memory.h"
#include "platform/exceptions.h"

namespace surfex {
namespace {

using TBytes = std::span<const std::uint8_t>;

constexpr std::size_t kFileHeaderSize = 14;

// The header after the file header starts with its own size, which tells the
// kind: the core header with 16-bit fields, or the 40-byte one with 32-bit
// fields, which the 108- and 124-byte ones extend. Field offsets count from
// the header's start.
constexpr std::size_t kHeaderSizeField = 4;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::size_t kCoreWidthAt = 4;
constexpr std::size_t kCoreHeightAt = 6;
constexpr std::size_t kCorePlanesAt = 8;
constexpr std::size_t kCoreBitCountAt = 10;

constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kV5HeaderSize = 124;
constexpr std::size_t kWidthAt = 4;
constexpr std::size_t kHeightAt = 8;
constexpr std::size_t kPlanesAt = 12;
constexpr std::size_t kBitCountAt = 14;
constexpr std::size_t kCompressionAt = 16;
constexpr std::size_t kImageSizeAt = 20;
constexpr std::size_t kColoursUsedAt = 32;
// Red, green and blue masks: the longer headers' own fields, or the three
// words after the 40-byte header.
constexpr std::size_t kMasksAt = kInfoHeaderSize;
constexpr std::size_t kMaskBytes = 3 * 4;
constexpr std::uint64_t kMaxColourTableBytes = 1024;

constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionRle8 = 1;
constexpr std::uint32_t kCompressionRle4 = 2;
constexpr std::uint32_t kCompressionMasks = 3;

[[noreturn]] void RaiseInvalid() { throw EInvalidGraphic(std::string(kInvalidBitmapText)); }

// Callers check that the bytes are there; a short read means a broken header.
std::uint16_t ReadU16(TBytes bytes, std::size_t at) {
  if (bytes.size() < 2 || at > bytes.size() - 2) RaiseInvalid();
  return static_cast<std::uint16_t>(ReadLE16(bytes.data() + at));
}

std::uint32_t ReadU32(TBytes bytes, std::size_t at) {
  if (bytes.size() < 4 || at > bytes.size() - 4) RaiseInvalid();
  return ReadLE32(bytes.data() + at);
}

std::int32_t ReadI32(TBytes bytes, std::size_t at) {
  return static_cast<std::int32_t>(ReadU32(bytes, at));
}

struct THeader {
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows stored from the top
  unsigned planes = 0;
  unsigned bitsPerPixel = 0;
  std::uint32_t compression = kCompressionNone;
  std::uint32_t imageSize = 0;
  std::uint32_t coloursUsed = 0;
  TChannelMasks masks;
  std::size_t tableEntrySize = 4;
  std::size_t tableStart = 0;  // offset in the file of the colour table
};

// Parses the header and locates the colour table. `file` holds at least the
// 14-byte file header.
THeader ReadHeader(TBytes file) {
  const std::uint32_t headerSize = ReadU32(file, kFileHeaderSize);
  const auto field = [](std::size_t at) { return kFileHeaderSize + at; };
  THeader h;
  if (headerSize == kCoreHeaderSize) {
    if (file.size() < kFileHeaderSize + kCoreHeaderSize) RaiseInvalid();
    h.width = ReadU16(file, field(kCoreWidthAt));
    h.height = ReadU16(file, field(kCoreHeightAt));
    h.planes = ReadU16(file, field(kCorePlanesAt));
    h.bitsPerPixel = ReadU16(file, field(kCoreBitCountAt));
    h.tableEntrySize = 3;
    h.tableStart = kFileHeaderSize + kCoreHeaderSize;
    return h;
  }
  if (headerSize != kInfoHeaderSize && headerSize != kV4HeaderSize && headerSize != kV5HeaderSize) {
    RaiseInvalid();
  }
  if (file.size() < kFileHeaderSize + headerSize) RaiseInvalid();
  h.width = ReadI32(file, field(kWidthAt));
  h.height = ReadI32(file, field(kHeightAt));
  h.planes = ReadU16(file, field(kPlanesAt));
  h.bitsPerPixel = ReadU16(file, field(kBitCountAt));
  h.compression = ReadU32(file, field(kCompressionAt));
  h.imageSize = ReadU32(file, field(kImageSizeAt));
  h.coloursUsed = ReadU32(file, field(kColoursUsedAt));
  h.tableStart = kFileHeaderSize + headerSize;
  const bool hasMasks = (h.bitsPerPixel == 16 || h.bitsPerPixel == 32) &&
                        h.compression == kCompressionMasks;
  // The longer headers hold the masks in their own fields; the 40-byte one
  // is followed by them.
  if (hasMasks || headerSize > kInfoHeaderSize) {
    if (file.size() < field(kMasksAt) + kMaskBytes) RaiseInvalid();
    h.masks = {ReadU32(file, field(kMasksAt)), ReadU32(file, field(kMasksAt + 4)),
               ReadU32(file, field(kMasksAt + 8))};
    if (headerSize == kInfoHeaderSize) h.tableStart += kMaskBytes;
  }
  return h;
}

std::uint64_t ColourTableEntries(const THeader& h) {
  if (h.coloursUsed != 0) return h.coloursUsed;
  switch (h.bitsPerPixel) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

// Entries the file does not hold stay zero.
std::array<std::uint32_t, 256> ReadColourTable(TBytes table, std::size_t entrySize) {
  std::array<std::uint32_t, 256> palette{};
  const std::size_t entries = std::min<std::size_t>(table.size() / entrySize, palette.size());
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* e = table.data() + i * entrySize;
    palette[i] = static_cast<std::uint32_t>(e[0]) | (static_cast<std::uint32_t>(e[1]) << 8) |
                 (static_cast<std::uint32_t>(e[2]) << 16);
  }
  return palette;
}

enum class TLayout { Stored, Rle8, Rle4 };

struct TFormatChoice {
  TPixelFormat format;
  TLayout layout;
};

std::optional<TFormatChoice> ChooseFormat(const THeader& h) {
  const unsigned bpp = h.bitsPerPixel;
  switch (h.compression) {
    case kCompressionNone:
      switch (bpp) {
        case 1: return TFormatChoice{pf1bit, TLayout::Stored};
        case 4: return TFormatChoice{pf4bit, TLayout::Stored};
        case 8: return TFormatChoice{pf8bit, TLayout::Stored};
        case 16: return TFormatChoice{pf15bit, TLayout::Stored};
        case 24: return TFormatChoice{pf24bit, TLayout::Stored};
        case 32: return TFormatChoice{pf32bit, TLayout::Stored};
        default: return std::nullopt;
      }
    case kCompressionMasks:
      if (bpp == 16) {
        return TFormatChoice{h.masks.green == 0x07E0 ? pf16bit : pfCustom, TLayout::Stored};
      }
      if (bpp == 32) return TFormatChoice{pfCustom, TLayout::Stored};
      return std::nullopt;
    case kCompressionRle8:
      if (bpp == 8) return TFormatChoice{pfDevice, TLayout::Rle8};
      return std::nullopt;
    case kCompressionRle4:
      if (bpp == 4) return TFormatChoice{pfDevice, TLayout::Rle4};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Copies the file's rows into a top-first image. Rows the data does not
// reach stay zero; the last one reached may be filled only in part.
void CopyStoredRows(TBytes data, std::uint8_t* pixels, std::size_t rowBytes, std::size_t rows,
                    bool topDown, const TFileBytesRead& bytesRead) {
  // Told in steps of 1 MiB, which keeps the partial pages left at the steps'
  // edges to a few in a thousand.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  std::size_t offset = 0;
  std::size_t told = 0;
  for (std::size_t fileRow = 0; fileRow < rows && offset < data.size(); ++fileRow) {
    const std::size_t count = std::min(rowBytes, data.size() - offset);
    const std::size_t imageRow = topDown ? fileRow : rows - 1 - fileRow;
    std::memcpy(pixels + imageRow * rowBytes, data.data() + offset, count);
    offset += count;
    if (bytesRead && offset - told >= kStep) {
      bytesRead(data.subspan(told, offset - told));
      told = offset;
    }
  }
  if (bytesRead && offset != told) bytesRead(data.subspan(told, offset - told));
}

// Writes run-length pixels into a top-first image of 4-byte pixels. Positions
// count from the bottom-left corner, as the encoding does; anything outside
// the image is dropped.
class TRleCanvas {
 public:
  TRleCanvas(std::uint8_t* pixels, std::size_t width, std::size_t height,
             const std::array<std::uint32_t, 256>& palette)
      : pixels_(pixels), width_(width), height_(height), palette_(palette) {}

  bool Finished() const { return y_ >= height_; }

  void Put(std::uint8_t index) {
    if (x_ < width_ && y_ < height_) {
      std::uint8_t* p = pixels_ + ((height_ - 1 - y_) * width_ + x_) * 4;
      const std::uint32_t colour = palette_[index];
      p[0] = static_cast<std::uint8_t>(colour);
      p[1] = static_cast<std::uint8_t>(colour >> 8);
      p[2] = static_cast<std::uint8_t>(colour >> 16);
    }
    ++x_;
  }

  void EndLine() {
    x_ = 0;
    ++y_;
  }

  // Both steps are at most 255, so the position cannot overflow before the
  // data runs out.
  void Move(std::uint8_t dx, std::uint8_t dy) {
    x_ += dx;
    y_ += dy;
  }

 private:
  std::uint8_t* pixels_;
  std::uint64_t width_;
  std::uint64_t height_;
  const std::array<std::uint32_t, 256>& palette_;
  std::uint64_t x_ = 0;
  std::uint64_t y_ = 0;
};

// `nibbles` selects the 4-bit encoding, where each data byte holds two
// pixels, high half first. The stream ends at its end-of-bitmap mark, at the
// end of the data, or once nothing more can land inside the image.
void DecodeRle(TBytes data, bool nibbles, TRleCanvas& canvas) {
  std::size_t at = 0;
  while (!canvas.Finished() && data.size() - at >= 2) {
    const std::uint8_t count = data[at];
    const std::uint8_t value = data[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) {
        canvas.Put(nibbles ? static_cast<std::uint8_t>((i & 1) ? value & 0x0F : value >> 4) : value);
      }
      continue;
    }
    switch (value) {
      case 0:
        canvas.EndLine();
        break;
      case 1:
        return;
      case 2:
        if (data.size() - at < 2) return;
        canvas.Move(data[at], data[at + 1]);
        at += 2;
        break;
      default: {
        // Absolute run: `value` pixels, their bytes padded to an even count.
        const std::size_t bytes = nibbles ? (value + 1u) / 2 : value;
        const std::size_t available = std::min(bytes, data.size() - at);
        for (unsigned i = 0; i < value; ++i) {
          const std::size_t byteIndex = nibbles ? i / 2 : i;
          if (byteIndex >= available) return;
          const std::uint8_t b = data[at + byteIndex];
          canvas.Put(nibbles ? static_cast<std::uint8_t>((i & 1) ? b & 0x0F : b >> 4) : b);
        }
        at += std::min(bytes + (bytes & 1), data.size() - at);
        break;
      }
    }
  }
}

}  // namespace

TBitmapImage ReadBitmapImage(std::span<const std::uint8_t> file, const TFileBytesRead& bytesRead) {
  if (file.empty()) return TBitmapImage{};
  if (file.size() < kFileHeaderSize + kHeaderSizeField) RaiseInvalid();
  if (file[0] != 'B' || file[1] != 'M') RaiseInvalid();

  const THeader h = ReadHeader(file);
  if (h.planes != 1) RaiseInvalid();

  const std::uint64_t tableEntries = ColourTableEntries(h);
  const std::uint64_t tableBytes = tableEntries * h.tableEntrySize;
  if (tableBytes > kMaxColourTableBytes) RaiseInvalid();
  if (h.tableStart > file.size() || tableBytes > file.size() - h.tableStart) RaiseInvalid();

  const std::optional<TFormatChoice> choice = ChooseFormat(h);
  if (!choice) RaiseInvalid();
  // A height of -2^31 has no positive counterpart in the header's type.
  if (h.width <= 0 || h.height == 0 || h.height == std::numeric_limits<std::int32_t>::min()) {
    RaiseInvalid();
  }
  const bool topDown = h.height < 0;
  const std::uint64_t rows = topDown ? static_cast<std::uint64_t>(-h.height)
                                     : static_cast<std::uint64_t>(h.height);
  // The encoding counts rows from the bottom only.
  if (choice->layout != TLayout::Stored && topDown) RaiseInvalid();

  const std::optional<std::uint64_t> fileRowBytes = PaddedRowBytes(h.width, h.bitsPerPixel);
  if (!fileRowBytes) RaiseInvalid();
  const std::optional<std::uint64_t> fileImageBytes = CheckedMul(*fileRowBytes, rows);
  const bool sizeFromRows = h.imageSize == 0 || h.compression == kCompressionNone;
  const std::optional<std::uint64_t> expected =
      sizeFromRows ? fileImageBytes : std::optional<std::uint64_t>(h.imageSize);

  TBitmapImage image;
  image.format = choice->format;
  image.width = static_cast<std::int32_t>(h.width);
  image.height = static_cast<std::int32_t>(rows);
  image.palette = ReadColourTable(
      file.subspan(h.tableStart, static_cast<std::size_t>(tableBytes)), h.tableEntrySize);

  const std::size_t dataStart = h.tableStart + static_cast<std::size_t>(tableBytes);
  const std::size_t available = file.size() - dataStart;
  // An expected size that does not even fit in 64 bits exceeds what the file holds.
  const std::size_t readBytes =
      expected ? static_cast<std::size_t>(std::min<std::uint64_t>(*expected, available))
               : available;
  const TBytes data = file.subspan(dataStart, readBytes);

  if (choice->layout == TLayout::Stored) {
    if (!fileImageBytes) throw EOutOfMemory(std::string(kOutOfMemoryText));
    image.pixels = AllocateZeroed(*fileImageBytes);
    // The whole image fits in memory, so its row size and row count fit size_t.
    image.rowBytes = static_cast<std::size_t>(*fileRowBytes);
    image.bitsPerPixel = static_cast<std::uint16_t>(h.bitsPerPixel);
    CopyStoredRows(data, image.pixels.get(), image.rowBytes, static_cast<std::size_t>(rows),
                   topDown, bytesRead);
    switch (image.format) {
      case pf15bit:
        image.masks = {0x7C00, 0x03E0, 0x001F};
        break;
      case pf16bit:
      case pfCustom:
        image.masks = h.masks;
        break;
      default:
        break;
    }
    return image;
  }

  const std::optional<std::uint64_t> deviceRowBytes = PaddedRowBytes(h.width, 32);
  const std::optional<std::uint64_t> deviceBytes =
      deviceRowBytes ? CheckedMul(*deviceRowBytes, rows) : std::nullopt;
  if (!deviceBytes) throw EOutOfMemory(std::string(kOutOfMemoryText));
  image.pixels = AllocateZeroed(*deviceBytes);
  image.rowBytes = static_cast<std::size_t>(*deviceRowBytes);
  image.bitsPerPixel = 32;
  TRleCanvas canvas(image.pixels.get(), static_cast<std::size_t>(h.width),
                    static_cast<std::size_t>(rows), image.palette);
  DecodeRle(data, choice->layout == TLayout::Rle4, canvas);
  return image;
}

}  // namespace surfex
