#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "DDS/dds_reader.h"
#include "DDS/image_loader.h"
#include "platform/bitmap.h"
#include "platform/bmp_reader.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "png_writer/png_image.h"

namespace {

using surfex::LoadBigEndian;
using surfex::ReadLE16;
using surfex::ReadLE32;
using surfex::ReadLEInt32;

struct TDeclaredSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// The size the file's header declares, read here on its own so that the
// PNG is checked against the input rather than against the reader.
TDeclaredSize DeclaredSize(std::span<const std::uint8_t> file, bool isDDS) {
  if (isDDS) {
    if (file.size() < 20) return {};
    return {ReadLEInt32(file.data() + 16), ReadLEInt32(file.data() + 12)};
  }
  if (file.size() < 26) return {};
  if (ReadLE32(file.data() + 14) == 12) return {ReadLE16(file.data() + 18), ReadLE16(file.data() + 20)};
  const std::int64_t height = ReadLEInt32(file.data() + 22);
  return {ReadLEInt32(file.data() + 18), height < 0 ? -height : height};
}

// The file must be the signature, IHDR, full IDAT chunks but the last, IEND,
// every CRC right, and its data must inflate to the bitmap's rows, each
// Sub-filtered.
void CheckPng(const std::vector<std::uint8_t>& png, const surfex::TBitmap* bitmap,
              TDeclaredSize declared) {
  static const std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Check(png.size() >= 8 && std::memcmp(png.data(), kSignature, 8) == 0);
  if (bitmap == nullptr) {
    Check(png.size() == 8);
    return;
  }
  const auto width = static_cast<std::size_t>(bitmap->Width());
  const auto height = static_cast<std::size_t>(bitmap->Height());
  Check(static_cast<std::int64_t>(width) == declared.width &&
        static_cast<std::int64_t>(height) == declared.height);

  std::vector<std::uint8_t> compressed;
  std::size_t pos = 8;
  int index = 0;
  bool sawShortIdat = false;
  bool sawEnd = false;
  while (pos < png.size()) {
    Check(!sawEnd && png.size() - pos >= 12);
    const std::uint32_t length = LoadBigEndian<std::uint32_t>(&png[pos]);
    Check(length <= png.size() - pos - 12);
    const std::uint8_t* type = &png[pos + 4];
    const std::uint8_t* body = &png[pos + 8];
    Check(crc32(0, type, 4 + length) == LoadBigEndian<std::uint32_t>(body + length));
    if (index == 0) {
      Check(std::memcmp(type, "IHDR", 4) == 0 && length == 13);
      Check(LoadBigEndian<std::uint32_t>(body) == width && LoadBigEndian<std::uint32_t>(body + 4) == height);
      static const std::uint8_t kRest[5] = {8, 2, 0, 0, 0};
      Check(std::memcmp(body + 8, kRest, 5) == 0);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      Check(!sawShortIdat && length > 0 && length <= 65535);
      sawShortIdat = length < 65535;
      compressed.insert(compressed.end(), body, body + length);
    } else {
      Check(std::memcmp(type, "IEND", 4) == 0 && length == 0 && !compressed.empty());
      sawEnd = true;
    }
    pos += 12 + length;
    ++index;
  }
  Check(sawEnd);

  const std::size_t stride = 1 + 3 * width;
  std::vector<std::uint8_t> raw(stride * height + 1);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  Check(uncompress(raw.data(), &rawSize, compressed.data(), static_cast<uLong>(compressed.size())) ==
        Z_OK);
  Check(rawSize == stride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* line = &raw[y * stride];
    Check(line[0] == 1);
    const std::uint8_t* pixel = bitmap->GetScanline(static_cast<std::int32_t>(y));
    std::uint8_t left[3] = {0, 0, 0};
    for (std::size_t x = 0; x < width; ++x, pixel += 4) {
      for (int c = 0; c < 3; ++c) {
        const auto value = static_cast<std::uint8_t>(line[1 + 3 * x + c] + left[c]);
        Check(value == pixel[2 - c]);
        left[c] = value;
      }
    }
  }
}

}  // namespace

// Any bytes, as the whole program would take them: a DDS texture when they
// start like one, otherwise a bitmap file; then the PNG the driver would
// write, checked byte by byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const bool isDDS = size >= 3 && std::memcmp(data, "DDS", 3) == 0;
  const TDeclaredSize declared = DeclaredSize(file, isDDS);
  // Valid sizes can take gigabytes; the fuzzer looks for faults, not for
  // large allocations.
  if (declared.width > 4096 || declared.height > 4096 || declared.width * declared.height > (1 << 22)) {
    return 0;
  }
  try {
    std::unique_ptr<surfex::TBitmap> bitmap;
    try {
      if (isDDS) {
        surfex::TAlphaKind kind = surfex::akPartial;
        bitmap = surfex::ReadDDSImage(file, kind);
      } else {
        bitmap = std::make_unique<surfex::TBitmap>();
        bitmap->ReplaceImage(surfex::ReadBitmapImage(file));
        surfex::GetBitmapAlphaKind(bitmap.get());
      }
    } catch (const surfex::Exception&) {
      bitmap.reset();
    }
    bitmap = surfex::NormaliseLoadedImage(std::move(bitmap));
    surfex::TPngImage image;
    image.Assign(bitmap.get());
    std::vector<std::uint8_t> png;
    image.SaveToSink([&png](std::span<const std::uint8_t> bytes) {
      png.insert(png.end(), bytes.begin(), bytes.end());
    });
    CheckPng(png, bitmap.get(), declared);
  } catch (const surfex::EOutOfMemory&) {
  }
  return 0;
}
