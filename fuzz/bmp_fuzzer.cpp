#include <cstddef>
#include <cstdint>
#include <span>

#include "DDS/image_loader.h"
#include "platform/bitmap.h"
#include "platform/bitmap_convert.h"
#include "platform/bmp_reader.h"
#include "platform/exceptions.h"

// Any bytes: read as a bitmap file, then converted and classified as the
// loader would. Only the program's own failures may come out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    surfex::TBitmap bitmap;
    bitmap.ReplaceImage(surfex::ReadBitmapImage(std::span<const std::uint8_t>(data, size)));
    surfex::GetBitmapAlphaKind(&bitmap);
    if (bitmap.Width() > 0 && bitmap.Height() > 0) bitmap.SetPixelFormat(surfex::pf32bit);
  } catch (const surfex::Exception&) {
  }
  return 0;
}
