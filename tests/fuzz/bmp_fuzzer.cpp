#include <cstddef>
#include <cstdint>
#include <span>

#include "DDS/image_loader.h"
#include "platform/bitmap.h"
#include "platform/bitmap_convert.h"
#include "platform/bmp_reader.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"

namespace {

using surfex::ReadLE16;
using surfex::ReadLE32;
using surfex::ReadLEInt32;

// Images of valid sizes can take gigabytes, which the reader grants when the
// system has them; the fuzzer looks for faults, not for large allocations.
bool DeclaresHugeImage(const std::uint8_t* data, std::size_t size) {
  if (size < 26) return false;
  const bool core = ReadLE32(data + 14) == 12;
  const std::int64_t width = core ? ReadLE16(data + 18) : ReadLEInt32(data + 18);
  const std::int64_t height = core ? ReadLE16(data + 20) : ReadLEInt32(data + 22);
  const std::int64_t absHeight = height < 0 ? -height : height;
  return width > 4096 || absHeight > 4096 || width * absHeight > (std::int64_t{1} << 22);
}

}  // namespace

// Any bytes: read as a bitmap file, then converted and classified as the
// loader would. Only the program's own failures may come out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (DeclaresHugeImage(data, size)) return 0;
  try {
    surfex::TBitmap bitmap;
    bitmap.ReplaceImage(surfex::ReadBitmapImage(std::span<const std::uint8_t>(data, size)));
    surfex::GetBitmapAlphaKind(&bitmap);
    if (bitmap.Width() > 0 && bitmap.Height() > 0) bitmap.SetPixelFormat(surfex::pf32bit);
  } catch (const surfex::Exception&) {
  }
  return 0;
}
