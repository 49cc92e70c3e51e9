/*
 * Checks the BMP reader and the conversion of its images to 32-bit pixels. Small files are
 * described as field sets, turned into bytes by BuildBmp, read by ReadBitmapImage, widened by
 * ConvertImageTo32Bit and flattened by Pixels32 for comparison with literal colours. Further tests
 * cover malformed input, oversized dimensions, cut run-length streams and direct conversion of
 * images built in memory. The corpus tests then read files from kCorpus and compare them with a
 * table of outcomes, with reference PNGs, and with ModelPixels, a second decoder kept here.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/bitmap_convert.h"
#include "platform/bmp_reader.h"
#include "platform/exceptions.h"
#include "bmp_builder.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::BuildBmp;
using test::PutU16;
using test::PutU32;
using test::TBmpFields;
using test::TBytes;

// Pixels of a pf32bit image, top row first, as 0xAARRGGBB.
std::vector<std::uint32_t> Pixels32(const TBitmapImage& image) {
  // Rows are found through rowBytes rather than width, so padding at the end of a row never enters
  // the result. The output therefore has exactly width * height entries, and pixel (x, y) sits at
  // y * width + x.
  std::vector<std::uint32_t> out;
  for (std::int32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.get() + static_cast<std::size_t>(y) * image.rowBytes;
    for (std::int32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      // Memory order is blue, green, red, alpha. Only the alpha byte needs the cast: a byte
      // promotes to int, and shifting 0x80 or more left by 24 would reach the sign bit.
      out.push_back(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    }
  }
  return out;
}

// 256 distinct entries, for 8-bit files whose table count defaults to 256.
std::vector<std::uint32_t> Ramp256() {
  // Entry i has red i, green 255 - i and blue i / 2, so a wrong index or swapped channels show in
  // the colour. Entry 7 is 0x07F803 and entry 255 is 0xFF007F, the values that the 8-bit variants
  // expect.
  std::vector<std::uint32_t> t;
  for (std::uint32_t i = 0; i < 256; ++i) t.push_back((i << 16) | ((255 - i) << 8) | (i / 2));
  return t;
}

// One readable file and what must come of it. The format and rowBytes describe the image as the
// reader returns it, before conversion; only the expected colours refer to the 32-bit result.
struct TVariant {
  std::string name;
  TBmpFields fields;
  TPixelFormat format;
  std::size_t rowBytes;
  std::vector<std::uint32_t> expected;  // after conversion, top row first
};

// File data is written bottom row first while the expected colours start with the top row, so the
// two lists in an entry run in opposite row order. Padding bytes are often non-zero, which makes a
// reader that takes them for pixels fail.
std::vector<TVariant> Variants() {
  constexpr std::uint32_t K = 0xFF000000;  // black, and the opaque alpha
  std::vector<TVariant> v;
  const std::vector<std::uint8_t> rgb16Pixels = {
      0xFF, 0x7F, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB,  // bottom: 7FFF, 0001, 0000, pad
      0x10, 0x42, 0x00, 0x7C, 0xE0, 0x03, 0x00, 0x00,  // top: 4210, 7C00, 03E0, pad
  };
  // Five-bit fields widen by repeating their bits: in 0x4210 each field is 10000b, which becomes
  // 10000100b or 0x84, and the blue 00001b of 0x0001 becomes 00001000b or 0x08.
  const std::vector<std::uint32_t> rgb555Expected = {0xFF848484, 0xFFFF0000, 0xFF00FF00,
                                                     0xFFFFFFFF, 0xFF000008, K};
  // Nine one-bit pixels need two bytes, padded to a four-byte row. The bottom row 0xAA 0x80
  // alternates between entries 1 and 0 and takes its ninth pixel from the top bit of the second
  // byte; the top row 0xC0 starts with two pixels of entry 1.
  v.push_back({"Pal1",
               {.width = 9, .height = 2, .bitsPerPixel = 1, .coloursUsed = 2,
                .table = {0x102030, 0xA0B0C0},
                .data = {0xAA, 0x80, 0, 0, 0xC0, 0x00, 0, 0}},
               pf1bit, 4,
               {0xFFA0B0C0, 0xFFA0B0C0, 0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030,
                0xFF102030, 0xFF102030, 0xFF102030,
                0xFFA0B0C0, 0xFF102030, 0xFFA0B0C0, 0xFF102030, 0xFFA0B0C0, 0xFF102030,
                0xFFA0B0C0, 0xFF102030, 0xFFA0B0C0}});
  // Index 5 lies past the file's three entries and reads as black.
  v.push_back({"Pal4ShortTable",
               {.width = 3, .height = 2, .bitsPerPixel = 4, .coloursUsed = 3,
                .table = {0x0000FF, 0x00FF00, 0xFF0000},
                .data = {0x01, 0x20, 0, 0, 0x25, 0x10, 0, 0}},
               pf4bit, 4,
               {0xFFFF0000, K, 0xFF00FF00, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000}});
  // No colour count is set, so the table has the full 256 entries. The bottom row uses indices 0,
  // 7 and 255, both ends of the table, and each row ends in a 0xEE pad byte that must not appear
  // as a pixel.
  v.push_back({"Pal8DefaultTable",
               {.width = 3, .height = 2, .bitsPerPixel = 8, .table = Ramp256(),
                .data = {0, 7, 255, 0xEE, 1, 1, 1, 0xEE}},
               pf8bit, 4,
               {0xFF01FE00, 0xFF01FE00, 0xFF01FE00, 0xFF00FF00, 0xFF07F803, 0xFFFF007F}});
  // The 12-byte header is the short form, with 16-bit dimensions and three-byte table entries
  // instead of four. Reading its table with the wrong entry size would shift the colours of
  // entries 7 and 255.
  v.push_back({"CoreHeaderPal8",
               {.headerSize = 12, .width = 2, .height = 1, .bitsPerPixel = 8,
                .table = Ramp256(), .data = {7, 255, 0, 0}},
               pf8bit, 4, {0xFF07F803, 0xFFFF007F}});
  v.push_back({"Rgb555", {.width = 3, .height = 2, .bitsPerPixel = 16, .data = rgb16Pixels},
               pf15bit, 8, rgb555Expected});
  // The same pixels and the same 5-5-5 layout as the previous entry, but spelled out as masks. The
  // colours must be equal while the reported format is pfCustom, not pf15bit.
  v.push_back({"Rgb555AsMasks",
               {.width = 3, .height = 2, .bitsPerPixel = 16, .compression = 3,
                .masks = std::array<std::uint32_t, 3>{0x7C00, 0x03E0, 0x001F},
                .data = rgb16Pixels},
               pfCustom, 8, rgb555Expected});
  const std::vector<std::uint8_t> rgb565Pixels = {0xE0, 0x07, 0x20, 0x00,   // 07E0, 0020
                                                   0x00, 0xF8, 0x10, 0x84};  // F800, 8410
  // Green has six bits here and so widens differently from red and blue: 0x8410 holds 10000b,
  // 100000b and 10000b, giving 0x84, 0x82 and 0x84. The lone green bit of 0x0020 becomes
  // 00000100b, or 0x04.
  const std::vector<std::uint32_t> rgb565Expected = {0xFFFF0000, 0xFF848284, 0xFF00FF00,
                                                     0xFF000400};
  // With a 40-byte header the masks follow the header, while the 108 and 124-byte headers contain
  // them as fields. The pixels must come out the same wherever the masks are found.
  for (std::uint32_t headerSize : {40u, 108u, 124u}) {
    v.push_back({"Rgb565Header" + std::to_string(headerSize),
                 {.headerSize = headerSize, .width = 2, .height = 2, .bitsPerPixel = 16,
                  .compression = 3, .masks = std::array<std::uint32_t, 3>{0xF800, 0x07E0, 0x001F},
                  .data = rgb565Pixels},
                 pf16bit, 4, rgb565Expected});
  }
  // Fields of 2, 3 and 1 bits: 10b -> 10101010, 101b -> 10110110, 1b -> 11111111.
  v.push_back({"Rgb16OddFields",
               {.width = 1, .height = 1, .bitsPerPixel = 16, .compression = 3,
                .masks = std::array<std::uint32_t, 3>{0x0030, 0x000E, 0x0001},
                .data = {0x2B, 0x00, 0x00, 0x00}},
               pfCustom, 4, {0xFFAAB6FF}});
  // Two pixels fill six bytes and the row is padded to eight. Bytes are stored blue first, so 7,
  // 8, 9 reads as 0x090807.
  v.push_back({"Rgb24",
               {.width = 2, .height = 2, .bitsPerPixel = 24,
                .data = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE}},
               pf24bit, 8, {0xFF090807, 0xFF0C0B0A, 0xFF030201, 0xFF060504}});
  // The fourth bytes, 0x80 and 0, must have no effect on the converted pixels: both come out
  // opaque.
  v.push_back({"Rgb32",
               {.width = 2, .height = 1, .bitsPerPixel = 32, .data = {1, 2, 3, 0x80, 4, 5, 6, 0}},
               pf32bit, 8, {0xFF030201, 0xFF060504}});
  v.push_back({"Rgb32Masks",
               {.width = 2, .height = 1, .bitsPerPixel = 32, .compression = 3,
                .masks = std::array<std::uint32_t, 3>{0x00FF0000, 0x0000FF00, 0x000000FF},
                .data = {1, 2, 3, 0x80, 4, 5, 6, 0}},
               pfCustom, 8, {0xFF030201, 0xFF060504}});
  // 10-bit fields keep their top 8 bits: 3FF -> FF, 200 -> 80, 001 -> 00.
  v.push_back({"Rgb32TenBitFields",
               {.headerSize = 124, .width = 1, .height = 1, .bitsPerPixel = 32, .compression = 3,
                .masks = std::array<std::uint32_t, 3>{0x3FF00000, 0x000FFC00, 0x000003FF},
                .data = {0x01, 0x00, 0xF8, 0x3F}},
               pfCustom, 4, {0xFFFF8000}});
  // A 16-bit masked file whose image-size field covers only its bottom row.
  v.push_back({"ImageSizeFieldLimitsMaskedData",
               {.width = 2, .height = 2, .bitsPerPixel = 16, .compression = 3, .imageSize = 4,
                .masks = std::array<std::uint32_t, 3>{0xF800, 0x07E0, 0x001F},
                .data = rgb565Pixels},
               pf16bit, 4, {K, K, 0xFF00FF00, 0xFF000400}});
  // A bottom-up file that stops a few bytes into its middle row: the top row
  // and the rest of the middle row stay zero.
  v.push_back({"ShortFile24",
               {.width = 2, .height = 3, .bitsPerPixel = 24,
                .data = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11}},
               pf24bit, 8, {K, K, 0xFF090807, 0xFF000B0A, 0xFF030201, 0xFF060504}});
  // Entry n has every channel equal to (n + 1) * 0x11, so the index can be read off an expected
  // colour. No entry is black, which keeps a pixel of index 0 apart from one that the run-length
  // data never painted.
  const std::vector<std::uint32_t> grey4 = {0x111111, 0x222222, 0x333333, 0x444444};
  // The first line paints 1 1 1 2 3 and drops the sixth pixel. The second asks for seven pixels
  // and keeps five. The third skips one pixel and paints two, so the pixels around them stay black
  // instead of taking entry 0. The image comes back with four bytes per pixel, hence 20 bytes for
  // a row of five.
  v.push_back({"Rle8",
               {.width = 5, .height = 3, .bitsPerPixel = 8, .compression = 1, .imageSize = 24,
                .coloursUsed = 4,
                .table = grey4,
                .data = {
                    0x03, 0x01,                          // three of 1
                    0x00, 0x03, 0x02, 0x03, 0x01, 0x00,  // absolute 2 3 1, the 1 past the edge
                    0x00, 0x00,                          // end of line
                    0x07, 0x00,                          // seven of 0, five visible
                    0x00, 0x00,                          // end of line
                    0x00, 0x02, 0x01, 0x00,              // skip one pixel right
                    0x02, 0x03,                          // two of 3
                    0x00, 0x01,                          // end of bitmap
                    0x05, 0x02,                          // ignored
                }},
               pfDevice, 20,
               {K, 0xFF444444, 0xFF444444, K, K,
                0xFF111111, 0xFF111111, 0xFF111111, 0xFF111111, 0xFF111111,
                0xFF222222, 0xFF222222, 0xFF222222, 0xFF333333, 0xFF444444}});
  // One pixel of index 1 is drawn at the bottom left, which leaves the position at x = 1. The
  // delta of 1 right and 2 up moves it to x = 2 in the top row, where index 2 is drawn. A delta is
  // relative and does not go back to the line's start.
  v.push_back({"Rle8DeltaUpward",
               {.width = 3, .height = 3, .bitsPerPixel = 8, .compression = 1, .coloursUsed = 4,
                .table = grey4,
                .data = {0x01, 0x01, 0x00, 0x02, 0x01, 0x02, 0x01, 0x02, 0x00, 0x01}},
               pfDevice, 12,
               {K, K, 0xFF333333, K, K, K, 0xFF222222, K, K}});
  // Each byte carries two pixels, high nibble first. The absolute run of five pixels takes three
  // bytes and a pad byte to reach an even length; the encoded run 0x03 0x21 alternates 2, 1, 2.
  // The whole stream is 12 bytes, the size that the Rle4 entry declares.
  const std::vector<std::uint8_t> rle4 = {
      0x00, 0x05, 0x12, 0x01, 0x20, 0x00,  // absolute 1 2 0 1 2, padded
      0x00, 0x00,                          // end of line
      0x03, 0x21,                          // 2 1 2
      0x00, 0x01,                          // end of bitmap
  };
  const std::vector<std::uint32_t> rle4Bottom = {0xFF00FF00, 0xFFFF0000, 0xFF0000FF, 0xFF00FF00,
                                                 0xFFFF0000};
  // The top line paints only three pixels, so its last two stay black. The bottom line is kept
  // apart because the shortened variant below draws that line in full too.
  std::vector<std::uint32_t> rle4Expected = {0xFFFF0000, 0xFF00FF00, 0xFFFF0000, K, K};
  rle4Expected.insert(rle4Expected.end(), rle4Bottom.begin(), rle4Bottom.end());
  v.push_back({"Rle4",
               {.width = 5, .height = 2, .bitsPerPixel = 4, .compression = 2, .imageSize = 12,
                .coloursUsed = 3, .table = {0x0000FF, 0x00FF00, 0xFF0000}, .data = rle4},
               pfDevice, 20, rle4Expected});
  // Without an image-size field only as many bytes as the unpacked rows
  // would take are read: 2 rows of 4 bytes end before the second line's run.
  std::vector<std::uint32_t> rle4Cut = {K, K, K, K, K};
  rle4Cut.insert(rle4Cut.end(), rle4Bottom.begin(), rle4Bottom.end());
  v.push_back({"Rle4SizeFromRowsWhenFieldIsZero",
               {.width = 5, .height = 2, .bitsPerPixel = 4, .compression = 2, .coloursUsed = 3,
                .table = {0x0000FF, 0x00FF00, 0xFF0000}, .data = rle4},
               pfDevice, 20, rle4Cut});
  // Data that ends inside an absolute run: what is there is drawn.
  v.push_back({"Rle8CutInAbsoluteRun",
               {.width = 4, .height = 1, .bitsPerPixel = 8, .compression = 1, .coloursUsed = 4,
                .table = grey4, .data = {0x00, 0x04, 0x03, 0x02}},
               pfDevice, 16, {0xFF444444, 0xFF333333, K, K}});
  // Without compression the rows decide how much is read, not the field.
  v.push_back({"StoredImageSizeFieldSmallerThanRows",
               {.width = 2, .height = 2, .bitsPerPixel = 8, .imageSize = 4, .coloursUsed = 4,
                .table = grey4, .data = {0, 1, 0, 0, 2, 3, 0, 0}},
               pf8bit, 4, {0xFF333333, 0xFF444444, 0xFF111111, 0xFF222222}});
  // The row would take four bytes but the file holds only two, and no end mark follows. The run is
  // still drawn and the third pixel stays black.
  v.push_back({"Rle8EndsInARunWithoutEndMark",
               {.width = 3, .height = 1, .bitsPerPixel = 8, .compression = 1, .coloursUsed = 4,
                .table = grey4, .data = {0x02, 0x03}},
               pfDevice, 12, {0xFF444444, 0xFF444444, K}});
  // The run of three alternates the nibbles of 0x12 and gives 1, 2, 1. Here too the data stops
  // without an end mark, this time with the row complete.
  v.push_back({"Rle4EndsInARunWithoutEndMark",
               {.width = 3, .height = 1, .bitsPerPixel = 4, .compression = 2, .coloursUsed = 3,
                .table = {0x0000FF, 0x00FF00, 0xFF0000}, .data = {0x03, 0x12}},
               pfDevice, 12, {0xFF00FF00, 0xFFFF0000, 0xFF00FF00}});
  // The image-size field ends the data inside a delta escape; the bytes
  // after it (a run of four) belong to the file but not to the image.
  v.push_back({"Rle8DeltaCutByImageSize",
               {.width = 4, .height = 1, .bitsPerPixel = 8, .compression = 1, .imageSize = 3,
                .coloursUsed = 4, .table = grey4, .data = {0x00, 0x02, 0x00, 0x00, 0x04, 0x03}},
               pfDevice, 16, {K, K, K, K}});
  return v;
}

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in messages. Without it, a struct like this one would be printed as raw bytes.
void PrintTo(const TVariant& c, std::ostream* os) { *os << c.name; }

class BmpVariantTest : public testing::TestWithParam<TVariant> {};

TEST_P(BmpVariantTest, ReadsFormatAndConvertsPixels) {
  const TVariant& c = GetParam();
  const TBytes file = BuildBmp(c.fields);
  // The file bytes must outlive the read only; the checks on format and rowBytes look at this
  // image, since after conversion those values are the same for every variant's format.
  const TBitmapImage image = ReadBitmapImage(file);
  EXPECT_EQ(image.format, c.format);
  EXPECT_EQ(image.width, c.fields.width);
  // A negative height in a file marks top-down rows, but the image reports the number of rows as a
  // positive value, so the sign is dropped before comparing.
  EXPECT_EQ(image.height, std::abs(c.fields.height));
  EXPECT_EQ(image.rowBytes, c.rowBytes);
  const TBitmapImage converted = ConvertImageTo32Bit(image);
  EXPECT_EQ(converted.format, pf32bit);
  ASSERT_EQ(converted.width, image.width);
  ASSERT_EQ(converted.height, image.height);
  // Converted rows are packed: four bytes for each pixel and no padding.
  EXPECT_EQ(converted.rowBytes, static_cast<std::size_t>(image.width) * 4);
  EXPECT_EQ(Pixels32(converted), c.expected);
}

// The variant's name becomes part of the test name, so each one has to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Variants, BmpVariantTest, testing::ValuesIn(Variants()),
                         [](const auto& param) { return param.param.name; });

// No bytes at all is a valid input that yields an image without pixels, whereas a single byte is
// already refused, as the OneByte entry in Refusals shows.
TEST(BmpReaderTest, EmptyFileGivesEmptyDeviceImage) {
  const TBitmapImage image = ReadBitmapImage({});
  EXPECT_EQ(image.format, pfDevice);
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.height, 0);
  EXPECT_EQ(image.pixels, nullptr);
}

// The reader turns the rows round but leaves the bytes within a row alone, padding included. The
// pad bytes 0xA1 to 0xA3 differ from row to row, so they also show which row each one came from.
TEST(BmpReaderTest, StoredRowsKeepFileBytesTopFirst) {
  const TBmpFields fields{.width = 1, .height = 3, .bitsPerPixel = 24,
                      .data = {1, 2, 3, 0xA1, 4, 5, 6, 0xA2, 7, 8, 9, 0xA3}};
  const TBitmapImage image = ReadBitmapImage(BuildBmp(fields));
  ASSERT_EQ(image.rowBytes, 4u);
  const TBytes expected = {7, 8, 9, 0xA3, 4, 5, 6, 0xA2, 1, 2, 3, 0xA1};
  EXPECT_EQ(TBytes(image.pixels.get(), image.pixels.get() + 12), expected);
}

// The reader hands on the fourth byte as it is in the file, and it is the conversion that makes
// each pixel opaque. The three alpha values 0x80, 0 and 255 show that neither step treats zero or
// full alpha specially.
TEST(BmpReaderTest, Rgb32WithoutMasksKeepsAlphaUntilConverted) {
  const TBmpFields fields{.width = 3, .height = 1, .bitsPerPixel = 32,
                      .data = {1, 2, 3, 0x80, 4, 5, 6, 0, 7, 8, 9, 255}};
  const TBitmapImage image = ReadBitmapImage(BuildBmp(fields));
  ASSERT_EQ(image.format, pf32bit);
  EXPECT_EQ(TBytes(image.pixels.get(), image.pixels.get() + 12), fields.data);
  EXPECT_EQ(Pixels32(ConvertImageTo32Bit(image)),
            (std::vector<std::uint32_t>{0xFF030201, 0xFF060504, 0xFF090807}));
}

TEST(BmpReaderTest, TopDownAndBottomUpGiveTheSameImage) {
  const std::vector<std::uint8_t> top = {0, 1, 2, 3, 4, 0, 0, 0};
  const std::vector<std::uint8_t> bottom = {5, 6, 7, 8, 9, 0, 0, 0};
  // Entry i of the table is the colour i, and the indices count from 0 at the top left to 9 at the
  // bottom right. Each converted colour therefore equals the pixel's position in the image.
  TBmpFields bottomUp{.width = 5, .height = 2, .bitsPerPixel = 8, .coloursUsed = 10,
                    .table = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  bottomUp.data = bottom;
  bottomUp.data.insert(bottomUp.data.end(), top.begin(), top.end());
  TBmpFields topDown = bottomUp;
  // The negative height tells the reader that the first stored row is the top one, so the data is
  // laid out in the other order to describe the same picture.
  topDown.height = -2;
  topDown.data = top;
  topDown.data.insert(topDown.data.end(), bottom.begin(), bottom.end());

  const TBitmapImage a = ReadBitmapImage(BuildBmp(bottomUp));
  const TBitmapImage b = ReadBitmapImage(BuildBmp(topDown));
  EXPECT_EQ(b.height, 2);
  // Sixteen bytes are two rows of five pixels, each padded to eight, so the stored form is
  // compared as well as the colours.
  EXPECT_EQ(TBytes(a.pixels.get(), a.pixels.get() + 16), TBytes(b.pixels.get(), b.pixels.get() + 16));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 10; ++i) expected.push_back(0xFF000000 | i);
  EXPECT_EQ(Pixels32(ConvertImageTo32Bit(b)), expected);
}

struct TRefusal {
  std::string name;
  TBytes file;
};

// Meant for shortening: resize would fill up with zero bytes if the size were larger than the
// file, and a test for missing data would then no longer test that.
TBytes Truncated(TBytes file, std::size_t size) {
  file.resize(size);
  return file;
}

std::vector<TRefusal> Refusals() {
  // The base file is a readable 4-bit image with its table of 16 entries. Most cases below differ
  // from it by one change, so that the refusal comes from that change alone.
  const TBmpFields pal4{.width = 2, .height = 1, .bitsPerPixel = 4, .coloursUsed = 16,
                      .table = std::vector<std::uint32_t>(16, 0x123456), .data = {0x01, 0, 0, 0}};
  const TBytes valid = BuildBmp(pal4);
  // Each call changes its own copy of the base fields, so the cases cannot affect one another.
  auto with = [&pal4](auto change) {
    TBmpFields s = pal4;
    change(s);
    return BuildBmp(s);
  };
  TBytes ba = valid;
  ba[1] = 'A';
  // The truncated sizes fall into successive parts of a file: 10 and 13 inside the 14-byte file
  // header, 16 inside the header-size field at 14 to 17, 40 inside the 40-byte header that ends at
  // 54, 60 inside the masks that follow it, and 94 after ten of the sixteen table entries.
  return {
      {"OneByte", {'B'}},
      {"TenBytes", Truncated(valid, 10)},
      {"ThirteenBytes", Truncated(valid, 13)},
      {"EndsInHeaderSize", Truncated(valid, 16)},
      {"EndsInHeader", Truncated(valid, 40)},
      {"EndsInMasks", Truncated(BuildBmp({.bitsPerPixel = 16, .compression = 3,
                                          .masks = std::array<std::uint32_t, 3>{1, 2, 4},
                                          .data = {0, 0, 0, 0}}),
                                60)},
      {"SignatureBA", ba},
      {"TwoPlanes", with([](TBmpFields& s) { s.planes = 2; })},
      {"CoreHeaderTwoPlanes",
       BuildBmp({.headerSize = 12, .width = 1, .height = 1, .planes = 2, .data = {0, 0, 0, 0}})},
      {"TableOf300", with([](TBmpFields& s) {
         // The table is filled to match the count, so the refusal rests on the count itself and
         // not on table bytes that are absent.
         s.coloursUsed = 300;
         s.table.assign(300, 0);
       })},
      {"TableOf257", with([](TBmpFields& s) {
         s.coloursUsed = 257;
         s.table.assign(257, 0);
       })},
      {"TableCutShort", Truncated(valid, 14 + 40 + 10 * 4)},
      {"HeaderSize64", with([](TBmpFields& s) { s.headerSize = 64; })},
      {"HeaderSize16", with([](TBmpFields& s) { s.headerSize = 16; })},
      {"TwoBitsPerPixel", with([](TBmpFields& s) { s.bitsPerPixel = 2; })},
      {"SixtyFourBitsPerPixel", with([](TBmpFields& s) { s.bitsPerPixel = 64; })},
      {"NegativeWidth", with([](TBmpFields& s) { s.width = -2; })},
      {"ZeroWidth", with([](TBmpFields& s) { s.width = 0; })},
      {"ZeroHeight", with([](TBmpFields& s) { s.height = 0; })},
      {"HeightInt32Min",
       with([](TBmpFields& s) { s.height = std::numeric_limits<std::int32_t>::min(); })},
      {"Rle4OnEightBits", with([](TBmpFields& s) {
         // Compression 2 belongs to 4-bit pixels. The base file already has 4 bits, so the depth
         // has to change as well to make the pair disagree.
         s.compression = 2;
         s.bitsPerPixel = 8;
       })},
      {"Rle8OnFourBits", with([](TBmpFields& s) { s.compression = 1; })},
      {"MasksOnFourBits", with([](TBmpFields& s) { s.compression = 3; })},
      {"MasksOn24Bits", BuildBmp({.compression = 3, .data = {0, 0, 0, 0}})},
      {"Compression4", BuildBmp({.compression = 4, .data = {0, 0, 0, 0}})},
      {"Compression6", BuildBmp({.bitsPerPixel = 32, .compression = 6, .data = {0, 0, 0, 0}})},
      {"RleTopDown", BuildBmp({.height = -1, .bitsPerPixel = 8, .compression = 1,
                               .coloursUsed = 1, .table = {0}, .data = {0, 1}})},
  };
}

void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.name; }

class BmpRefusalTest : public testing::TestWithParam<TRefusal> {};

TEST_P(BmpRefusalTest, RaisesInvalidGraphic) {
  // A plain try block is used because the message is checked along with the type. FAIL is reached
  // only if the read returns; an exception of another type passes this handler and GoogleTest
  // reports it as a failure.
  try {
    ReadBitmapImage(GetParam().file);
    FAIL() << "accepted";
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(e.Message(), kInvalidBitmapText);
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, BmpRefusalTest, testing::ValuesIn(Refusals()),
                         [](const auto& param) { return param.param.name; });

// Sizes whose pixels no machine can hold must fail before anything that
// large is asked of the system, whatever little data the file carries.
TEST(BmpReaderTest, HugeDeclaredSizesRaiseOutOfMemory) {
  // The first needs rows of 9,000,000 bytes times 2,000,000, about 18 terabytes. The second needs
  // 4 * (2^31 - 1)^2 bytes, which is 2^64 - 2^34 + 4: it only just fits an unsigned 64-bit product
  // and overflows a signed one. The third declares a similar size through a run-length file of
  // four data bytes.
  const std::vector<TBmpFields> fieldSets = {
      {.width = 3000000, .height = 2000000, .bitsPerPixel = 24, .data = TBytes(64, 0x55)},
      {.width = 0x7FFFFFFF, .height = -0x7FFFFFFF, .bitsPerPixel = 32, .data = TBytes(64, 1)},
      {.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .bitsPerPixel = 8, .compression = 1,
       .coloursUsed = 1, .table = {0}, .data = {2, 0, 0, 1}},
  };
  for (const TBmpFields& fields : fieldSets) {
    SCOPED_TRACE(fields.width);
    EXPECT_THROW(ReadBitmapImage(BuildBmp(fields)), EOutOfMemory);
  }
}

// A broken run-length stream must neither run past its data nor loop: each
// prefix of a stream that moves far past the image and back is decoded.
TEST(BmpReaderTest, RunLengthPrefixesDecodeWithinBounds) {
  // The stream holds, in order, a delta of 255 by 255, a run of 255, an absolute run of seven
  // pixels in four bytes, two line ends, a run of eight, a delta of 255 rows, and the start of an
  // absolute run with no pixels behind it. The image it addresses is only 4 by 4.
  TBmpFields fields{.width = 4, .height = 4, .bitsPerPixel = 4, .compression = 2, .imageSize = 24,
                .coloursUsed = 2,
                .table = {0x000000, 0xFFFFFF},
                .data = {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x11, 0x00, 0x07, 0x11, 0x11,
                         0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x08, 0x11, 0x00, 0x02,
                         0x00, 0xFF, 0x00, 0x03}};
  const TBytes full = BuildBmp(fields);
  // The loop starts at the length where no pixel data is left and ends with the whole file, so a
  // cut falls after every byte of the stream. The header keeps declaring 24 bytes throughout, more
  // than the shortened files hold.
  for (std::size_t size = full.size() - fields.data.size(); size <= full.size(); ++size) {
    SCOPED_TRACE(size);
    const TBitmapImage image = ReadBitmapImage(Truncated(full, size));
    EXPECT_EQ(image.format, pfDevice);
    // Colours are left unchecked on purpose of scope: the test asks only that each prefix is
    // decoded to an image of the declared width.
    EXPECT_EQ(ConvertImageTo32Bit(image).width, 4);
  }
}

// The bits of `value` written out `bits` wide and repeated until 8 digits.
std::uint8_t ReplicatedByBits(std::uint32_t value, unsigned bits) {
  std::string digits;
  // Digits are produced from the highest bit down. The value 101b in three bits gives "101", then
  // "101101101", whose first eight digits 10110110b are 0xB6. Working on text keeps this apart
  // from the arithmetic being tested.
  for (unsigned i = bits; i-- > 0;) digits += ((value >> i) & 1) ? '1' : '0';
  if (bits > 8) return static_cast<std::uint8_t>(std::stoul(digits.substr(0, 8), nullptr, 2));
  // At least one bit is required, since an empty digit string would never reach eight characters.
  // The test below starts at one bit, and ExpectedChannel returns before the call when a field has
  // none.
  std::string repeated;
  while (repeated.size() < 8) repeated += digits;
  return static_cast<std::uint8_t>(std::stoul(repeated.substr(0, 8), nullptr, 2));
}

TEST(BitmapConvertTest, MaskedFieldsWidenByRepeatingTheirBits) {
  for (unsigned bits = 1; bits <= 12; ++bits) {
    // The shifts put the field at the bottom of the pixel, at an offset that is not a byte
    // boundary, and against the top bit. At 12 bits the last shift is 20.
    for (unsigned shift : {0u, 3u, 32u - bits}) {
      const std::uint32_t fieldMax = (1u << bits) - 1;
      // Fields of up to eight bits are tried with every value they can hold. Wider ones are
      // limited to 256 samples.
      const std::uint32_t count = std::min<std::uint32_t>(fieldMax + 1, 256);
      TBitmapImage image;
      image.format = pfCustom;
      image.width = static_cast<std::int32_t>(count);
      image.height = 1;
      image.rowBytes = count * 4;
      // Only red has a mask, so green and blue must come out as zero and the expected pixel holds
      // nothing but alpha and the red byte.
      image.masks = {fieldMax << shift, 0, 0};
      image.pixels = AllocateZeroed(image.rowBytes);
      std::vector<std::uint32_t> values;
      for (std::uint32_t i = 0; i < count; ++i) {
        // For wide fields the samples are spread over the range with both ends included: at 12
        // bits, i = 1 gives 4095 / 255 = 16 and i = 255 gives 4095.
        const std::uint32_t v = count > fieldMax ? i : i * fieldMax / (count - 1);
        values.push_back(v);
        // The other bits are set so that only the mask decides.
        const std::uint32_t pixel = (v << shift) | ~(fieldMax << shift);
        // The pixel is stored with its lowest byte first, the order that the masks refer to.
        for (unsigned b = 0; b < 4; ++b) image.pixels[i * 4 + b] = (pixel >> (8 * b)) & 0xFF;
      }
      const std::vector<std::uint32_t> out = Pixels32(ConvertImageTo32Bit(image));
      for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], 0xFF000000u | (static_cast<std::uint32_t>(ReplicatedByBits(values[i], bits)) << 16))
            << "bits " << bits << " shift " << shift << " value " << values[i];
      }
    }
  }
}

// A mask of zero has no bits to repeat, and its channel must be 0 even though the pixel has every
// bit set. Green shows that the mask beside it still works, and alpha is opaque as usual.
TEST(BitmapConvertTest, EmptyMaskGivesZero) {
  TBitmapImage image;
  image.format = pfCustom;
  image.width = 1;
  image.height = 1;
  image.rowBytes = 4;
  image.masks = {0, 0x0000FF00, 0};
  image.pixels = AllocateZeroed(4);
  for (int b = 0; b < 4; ++b) image.pixels[b] = 0xFF;
  EXPECT_EQ(Pixels32(ConvertImageTo32Bit(image)), std::vector<std::uint32_t>{0xFF00FF00});
}

TEST(BitmapConvertTest, LargeImagesConvertEveryRow) {
  for (TPixelFormat format : {pf24bit, pf32bit}) {
    const unsigned pixelBytes = format == pf24bit ? 3 : 4;
    TBitmapImage image;
    image.format = format;
    image.width = 4096;
    image.height = 4096;
    image.rowBytes = 4096 * pixelBytes;
    image.pixels = AllocateZeroed(std::uint64_t{image.rowBytes} * 4096);
    for (std::size_t y = 0; y < 4096; ++y) {
      std::uint8_t* row = image.pixels.get() + y * image.rowBytes;
      for (std::size_t x = 0; x < 4096; ++x) {
        // Blue follows the column, green the row, and red the exclusive or of both, so a displaced
        // row or column changes the colours. In the 32-bit case the fourth byte is left zero,
        // which makes the later test for 255 prove that the conversion sets it.
        row[x * pixelBytes] = static_cast<std::uint8_t>(x);
        row[x * pixelBytes + 1] = static_cast<std::uint8_t>(y);
        row[x * pixelBytes + 2] = static_cast<std::uint8_t>(x ^ y);
      }
    }
    const TBitmapImage out = ConvertImageTo32Bit(image);
    // Mismatches are counted and checked once, because each format has more than 16 million pixels
    // and a failed check for each would flood the output.
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < 4096; ++y) {
      const std::uint8_t* row = out.pixels.get() + y * out.rowBytes;
      for (std::size_t x = 0; x < 4096; ++x) {
        const std::uint8_t* p = row + 4 * x;
        wrong += p[0] != static_cast<std::uint8_t>(x) || p[1] != static_cast<std::uint8_t>(y) ||
                 p[2] != static_cast<std::uint8_t>(x ^ y) || p[3] != 255;
      }
    }
    EXPECT_EQ(wrong, 0u) << "format " << int{format};
  }
}

// The generated conformance corpus.

const std::filesystem::path kCorpus = std::filesystem::path(SURFEX_TEST_DATA_DIR) / "bmp";

// The three outcomes stand for a normal return, an EInvalidGraphic and an EOutOfMemory, as the
// switch in the corpus test applies them.
enum class TOutcome { Loads, Refused, OutOfMemory };

struct TCorpusExpectation {
  TOutcome outcome;
  // Read only when the outcome is Loads; for the other two there is no image and the default has
  // no meaning.
  TPixelFormat format = pfDevice;
};

constexpr TCorpusExpectation Loads(TPixelFormat f) { return {TOutcome::Loads, f}; }
constexpr TCorpusExpectation kRefused{TOutcome::Refused};

// Keys are the directory, a slash and the file name, as the corpus test composes them. The map is
// built on the first call and returned by reference, so the results of find and end taken in
// separate calls belong to the same map and may be compared.
const std::map<std::string, TCorpusExpectation>& CorpusExpectations() {
  static const std::map<std::string, TCorpusExpectation> table = {
      {"g/pal1.bmp", Loads(pf1bit)},
      {"g/pal1bg.bmp", Loads(pf1bit)},
      {"g/pal1wb.bmp", Loads(pf1bit)},
      {"g/pal4.bmp", Loads(pf4bit)},
      {"g/pal4gs.bmp", Loads(pf4bit)},
      {"g/pal4rle.bmp", Loads(pfDevice)},
      {"g/pal8-0.bmp", Loads(pf8bit)},
      {"g/pal8.bmp", Loads(pf8bit)},
      {"g/pal8gs.bmp", Loads(pf8bit)},
      {"g/pal8nonsquare.bmp", Loads(pf8bit)},
      {"g/pal8os2.bmp", Loads(pf8bit)},
      {"g/pal8rle.bmp", Loads(pfDevice)},
      {"g/pal8topdown.bmp", Loads(pf8bit)},
      {"g/pal8v4.bmp", Loads(pf8bit)},
      {"g/pal8v5.bmp", Loads(pf8bit)},
      {"g/pal8w124.bmp", Loads(pf8bit)},
      {"g/pal8w125.bmp", Loads(pf8bit)},
      {"g/pal8w126.bmp", Loads(pf8bit)},
      {"g/rgb16-565.bmp", Loads(pf16bit)},
      {"g/rgb16-565pal.bmp", Loads(pf16bit)},
      {"g/rgb16.bmp", Loads(pf15bit)},
      {"g/rgb16bfdef.bmp", Loads(pfCustom)},
      {"g/rgb24.bmp", Loads(pf24bit)},
      {"g/rgb24pal.bmp", Loads(pf24bit)},
      {"g/rgb32.bmp", Loads(pf32bit)},
      {"g/rgb32bf.bmp", Loads(pfCustom)},
      {"g/rgb32bfdef.bmp", Loads(pfCustom)},
      {"q/pal1huffmsb.bmp", kRefused},  // 64-byte header
      {"q/pal1p1.bmp", Loads(pf1bit)},
      {"q/pal2.bmp", kRefused},
      {"q/pal2color.bmp", kRefused},
      {"q/pal4rlecut.bmp", Loads(pfDevice)},
      {"q/pal4rletrns.bmp", Loads(pfDevice)},
      {"q/pal8offs.bmp", Loads(pf8bit)},
      {"q/pal8os2-hs.bmp", Loads(pf8bit)},
      {"q/pal8os2-sz.bmp", Loads(pf8bit)},
      {"q/pal8os2sp.bmp", Loads(pf8bit)},
      {"q/pal8os2v2-16.bmp", kRefused},
      {"q/pal8os2v2-40sz.bmp", Loads(pf8bit)},
      {"q/pal8os2v2-sz.bmp", kRefused},
      {"q/pal8os2v2.bmp", kRefused},
      {"q/pal8oversizepal.bmp", kRefused},  // 300 entries
      {"q/pal8rlecut.bmp", Loads(pfDevice)},
      {"q/pal8rletrns.bmp", Loads(pfDevice)},
      {"q/rgb16-231.bmp", Loads(pfCustom)},
      {"q/rgb16-3103.bmp", Loads(pfCustom)},
      {"q/rgb16faketrns.bmp", Loads(pf15bit)},
      {"q/rgb24jpeg.bmp", kRefused},
      {"q/rgb24largepal.bmp", kRefused},  // 300 entries
      {"q/rgb24lprof.bmp", Loads(pf24bit)},
      {"q/rgb24png.bmp", kRefused},
      {"q/rgb24prof.bmp", Loads(pf24bit)},
      {"q/rgb24prof2.bmp", Loads(pf24bit)},
      {"q/rgb24rle24.bmp", kRefused},
      {"q/rgb32-111110.bmp", Loads(pfCustom)},
      {"q/rgb32-7187.bmp", Loads(pfCustom)},
      {"q/rgb32-xbgr.bmp", Loads(pfCustom)},
      {"q/rgb32fakealpha.bmp", Loads(pf32bit)},
      {"q/rgb32h52.bmp", kRefused},
      {"q/rgba16-1924.bmp", Loads(pfCustom)},
      {"q/rgba16-4444.bmp", Loads(pfCustom)},
      {"q/rgba16-5551.bmp", Loads(pfCustom)},
      {"q/rgba32-1.bmp", Loads(pfCustom)},
      {"q/rgba32-1010102.bmp", Loads(pfCustom)},
      {"q/rgba32-2.bmp", Loads(pfCustom)},
      {"q/rgba32-61754.bmp", Loads(pfCustom)},
      {"q/rgba32-81284.bmp", Loads(pfCustom)},
      {"q/rgba32abf.bmp", kRefused},
      {"q/rgba32h56.bmp", kRefused},
      {"q/rgba64.bmp", kRefused},
      {"b/badbitcount.bmp", kRefused},
      {"b/badbitssize.bmp", Loads(pf1bit)},  // the size field is not used without compression
      {"b/baddens1.bmp", Loads(pf1bit)},
      {"b/baddens2.bmp", Loads(pf1bit)},
      {"b/badfilesize.bmp", Loads(pf1bit)},
      {"b/badheadersize.bmp", kRefused},
      {"b/badpalettesize.bmp", kRefused},
      {"b/badplanes.bmp", kRefused},
      {"b/badrle.bmp", Loads(pfDevice)},
      {"b/badrle4.bmp", Loads(pfDevice)},
      {"b/badrle4bis.bmp", Loads(pfDevice)},
      {"b/badrle4ter.bmp", Loads(pfDevice)},
      {"b/badrlebis.bmp", Loads(pfDevice)},
      {"b/badrleter.bmp", Loads(pfDevice)},
      {"b/badwidth.bmp", kRefused},
      {"b/pal8badindex.bmp", Loads(pf8bit)},
      {"b/reallybig.bmp", {TOutcome::OutOfMemory}},
      {"b/rgb16-880.bmp", Loads(pfCustom)},
      {"b/rletopdown.bmp", kRefused},
      {"b/shortfile.bmp", Loads(pf1bit)},
      {"x/ba-bm.bmp", kRefused},
  };
  return table;
}

TEST(BmpCorpusTest, EveryFileHasItsExpectedOutcome) {
  std::size_t seen = 0;
  for (const char* dir : {"g", "q", "b", "x"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus / dir)) {
      const std::string name = std::string(dir) + "/" + entry.path().filename().string();
      SCOPED_TRACE(name);
      const auto expectation = CorpusExpectations().find(name);
      // This must stop the test, as the iterator is dereferenced just below. It also means that a
      // file added to the corpus needs an entry in the table.
      ASSERT_NE(expectation, CorpusExpectations().end()) << "no expected outcome";
      ++seen;
      const TBytes file = test::ReadFileBytes(entry.path());
      switch (expectation->second.outcome) {
        // The braces give the two images their own scope; without them the later case labels would
        // jump over their initialisation, which C++ does not allow.
        case TOutcome::Loads: {
          const TBitmapImage image = ReadBitmapImage(file);
          EXPECT_EQ(image.format, expectation->second.format);
          const TBitmapImage converted = ConvertImageTo32Bit(image);
          EXPECT_EQ(converted.width, image.width);
          EXPECT_EQ(converted.height, image.height);
          break;
        }
        case TOutcome::Refused:
          EXPECT_THROW(ReadBitmapImage(file), EInvalidGraphic);
          break;
        case TOutcome::OutOfMemory:
          EXPECT_THROW(ReadBitmapImage(file), EOutOfMemory);
          break;
      }
    }
  }
  // The loop catches files without an entry, and this catches entries without a file. Each name is
  // met once, so equal counts mean that every entry was used.
  EXPECT_EQ(seen, CorpusExpectations().size());
}

// A reference rendering scales each colour field to its full range, while
// the conversion repeats the field's bits. A field of up to 8 bits is
// recovered from the reference exactly and must come out as its bits
// repeated; a wider one keeps its top 8 bits, within 1 of the scaled value.
unsigned ExpectedChannel(unsigned reference, unsigned maxSample, unsigned fieldBits) {
  // A channel without a mask is zero in the converted image. Returning here also keeps
  // ReplicatedByBits from being called with zero bits.
  if (fieldBits == 0) return 0;
  if (fieldBits > 8) return (reference * 255 + maxSample / 2) / maxSample;
  const unsigned fieldMax = (1u << fieldBits) - 1;
  // Adding half of maxSample rounds to the nearest field value. With five bits and a maxSample of
  // 255, field 3 is rendered as 25; (25 * 31 + 127) / 255 gives 3 again, and its repeated bits are
  // 00011000b, or 24. Comparing with the reference's 25 directly would fail.
  const unsigned field = (reference * fieldMax + maxSample / 2) / maxSample;
  return ReplicatedByBits(field, fieldBits);
}

// The bmp path includes its directory below kCorpus, while the png name is looked up in the ref
// directory.
struct TReference {
  std::string bmp;
  std::string png;
  // Eight bits suit table colours and whole-byte channels: with a maxSample of 255 ExpectedChannel
  // then returns the reference value unchanged. Files with other masks must state their widths,
  // since these decide both the rounding and the tolerance.
  std::array<unsigned, 3> fieldBits = {8, 8, 8};  // red, green, blue
};

void PrintTo(const TReference& c, std::ostream* os) { *os << c.bmp << " against " << c.png; }

class BmpReferenceTest : public testing::TestWithParam<TReference> {};

TEST_P(BmpReferenceTest, MatchesReferenceRendering) {
  const TReference& c = GetParam();
  const test::TRefImage reference = test::DecodeReferencePng(test::ReadFileBytes(kCorpus / "ref" / c.png));
  const TBitmapImage image = ConvertImageTo32Bit(ReadBitmapImage(test::ReadFileBytes(kCorpus / c.bmp)));
  // Both sizes have to match before the loop, which uses an index taken from our pixels to reach
  // into the reference's.
  ASSERT_EQ(image.width, static_cast<std::int32_t>(reference.width));
  ASSERT_EQ(image.height, static_cast<std::int32_t>(reference.height));
  const std::vector<std::uint32_t> pixels = Pixels32(image);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto& ref = reference.pixels[i];
    // Fully transparent reference pixels carry no colour.
    if (ref[3] == 0) continue;
    for (unsigned ch = 0; ch < 3; ++ch) {
      // Channels run red, green, blue, as in the reference, so the shift goes 16, 8, 0 through a
      // 0xAARRGGBB value.
      const unsigned ours = (pixels[i] >> (16 - 8 * ch)) & 0xFF;
      const unsigned expected = ExpectedChannel(ref[ch], reference.maxSample, c.fieldBits[ch]);
      const unsigned tolerance = c.fieldBits[ch] > 8 ? 1 : 0;
      // The values are unsigned, so the smaller is subtracted from the larger; the other way round
      // would wrap to a huge number.
      ASSERT_LE(ours > expected ? ours - expected : expected - ours, tolerance)
          << "pixel " << i % reference.width << "," << i / reference.width << " channel " << ch
          << " reference " << ref[ch];
    }
  }
}

// Test names may hold only letters, digits and underscores, so "g/pal8-0.bmp" becomes
// "g_pal8_0_bmp". The cast matters because isalnum is undefined for negative char values.
std::string ReferenceName(const testing::TestParamInfo<TReference>& info) {
  std::string name;
  for (char c : info.param.bmp) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Several files share one PNG because they store the same picture in different ways, for example
// compressed, top-down or with another header. The number lists are field widths in red, green,
// blue order; the 0 in {8, 8, 0} marks a channel that must be zero throughout.
INSTANTIATE_TEST_SUITE_P(
    Corpus, BmpReferenceTest,
    testing::Values(
        TReference{"g/pal1.bmp", "pal1.png"}, TReference{"g/pal1bg.bmp", "pal1bg.png"},
        TReference{"g/pal1wb.bmp", "pal1.png"}, TReference{"q/pal1p1.bmp", "pal1p1.png"},
        TReference{"g/pal4.bmp", "pal4.png"}, TReference{"g/pal4gs.bmp", "pal4gs.png"},
        TReference{"g/pal4rle.bmp", "pal4.png"},
        TReference{"q/pal4rlecut.bmp", "pal4rlecut-b.png"},
        TReference{"q/pal4rletrns.bmp", "pal4rletrns-b.png"},
        TReference{"g/pal8.bmp", "pal8.png"}, TReference{"g/pal8-0.bmp", "pal8.png"},
        TReference{"g/pal8gs.bmp", "pal8gs.png"},
        TReference{"g/pal8nonsquare.bmp", "pal8nonsquare-e.png"},
        TReference{"g/pal8os2.bmp", "pal8.png"}, TReference{"g/pal8rle.bmp", "pal8.png"},
        TReference{"q/pal8rlecut.bmp", "pal8rlecut-b.png"},
        TReference{"q/pal8rletrns.bmp", "pal8rletrns-b.png"},
        TReference{"g/pal8topdown.bmp", "pal8.png"}, TReference{"g/pal8v4.bmp", "pal8.png"},
        TReference{"g/pal8v5.bmp", "pal8.png"}, TReference{"g/pal8w124.bmp", "pal8w124.png"},
        TReference{"g/pal8w125.bmp", "pal8w125.png"},
        TReference{"g/pal8w126.bmp", "pal8w126.png"},
        TReference{"g/rgb16.bmp", "rgb16.png", {5, 5, 5}},
        TReference{"g/rgb16bfdef.bmp", "rgb16.png", {5, 5, 5}},
        TReference{"q/rgb16faketrns.bmp", "rgb16faketrns.png", {5, 5, 5}},
        TReference{"g/rgb16-565.bmp", "rgb16-565.png", {5, 6, 5}},
        TReference{"g/rgb16-565pal.bmp", "rgb16-565.png", {5, 6, 5}},
        TReference{"q/rgb16-231.bmp", "rgb16-231.png", {2, 3, 1}},
        TReference{"q/rgb16-3103.bmp", "rgb16-3103.png", {3, 10, 3}},
        TReference{"b/rgb16-880.bmp", "rgb16-880.png", {8, 8, 0}},
        TReference{"q/rgba16-4444.bmp", "rgba16-4444.png", {4, 4, 4}},
        TReference{"q/rgba16-5551.bmp", "rgba16-5551.png", {5, 5, 5}},
        TReference{"q/rgba16-1924.bmp", "rgba16-1924.png", {1, 9, 2}},
        TReference{"g/rgb24.bmp", "rgb24.png"}, TReference{"g/rgb24pal.bmp", "rgb24.png"},
        TReference{"g/rgb32.bmp", "rgb24.png"}, TReference{"g/rgb32bf.bmp", "rgb24.png"},
        TReference{"g/rgb32bfdef.bmp", "rgb24.png"},
        TReference{"q/rgb32-7187.bmp", "rgb32-7187.png", {7, 18, 7}},
        TReference{"q/rgba32-1.bmp", "rgba32.png"},
        TReference{"q/rgba32-1010102.bmp", "rgba32-1010102.png", {10, 10, 10}},
        TReference{"q/rgba32-61754.bmp", "rgba32-61754.png", {6, 17, 5}},
        TReference{"q/rgba32-81284.bmp", "rgba32-81284.png", {8, 12, 8}},
        TReference{"q/pal8os2-hs.bmp", "pal8.png"}, TReference{"q/pal8os2-sz.bmp", "pal8.png"},
        TReference{"q/pal8os2v2-40sz.bmp", "pal8.png"},
        TReference{"q/rgb24lprof.bmp", "rgb24.png"}, TReference{"q/rgb24prof.bmp", "rgb24.png"},
        TReference{"q/rgb32-111110.bmp", "rgb24.png", {11, 11, 10}},
        TReference{"q/rgb32-xbgr.bmp", "rgb24.png"}, TReference{"q/rgb32fakealpha.bmp", "rgb24.png"},
        TReference{"q/rgba32-2.bmp", "rgba32.png"},
        TReference{"b/badbitssize.bmp", "pal1.png"}, TReference{"b/baddens1.bmp", "pal1.png"},
        TReference{"b/baddens2.bmp", "pal1.png"}, TReference{"b/badfilesize.bmp", "pal1.png"}),
    ReferenceName);


// A small decoder written apart from the reader, after the rules the
// remaining corpus files exercise: the pixel data follows the colour table at
// once (the header's data offset is not used), rows run from the bottom, the
// expected size is the rows' unless a compressed file gives its own, indices
// past the table are black, bytes the file does not hold are zero, and
// run-length data paints only what it reaches before its end mark, the end of
// its data or the top of the image.
std::vector<std::uint32_t> ModelPixels(const TBytes& file) {
  // Header fields are assembled from little-endian bytes without bounds checks. The files given to
  // this function must therefore hold a complete header and colour table.
  auto u16 = [&file](std::size_t at) { return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::uint32_t headerSize = u32(14);
  // The file header takes 14 bytes, so the header size is at offset 14. A 12-byte header has
  // 16-bit dimensions and no fields for compression, image size or colour count, which are taken
  // as 0.
  const bool core = headerSize == 12;
  const std::size_t width = core ? u16(18) : u32(18);
  // The height is read as unsigned, so this model handles bottom-up files only; a negative height
  // would turn into a huge row count.
  const std::size_t height = core ? u16(20) : u32(22);
  const unsigned bpp = core ? u16(24) : u16(28);
  const std::uint32_t compression = core ? 0 : u32(30);
  const std::uint32_t imageSize = core ? 0 : u32(34);
  const std::uint32_t used = core ? 0 : u32(46);
  // A count of zero means a full table for up to 8 bits, such as 256 entries at 8 bits or 2 at 1
  // bit, and no table for deeper files.
  const std::size_t entries = used != 0 ? used : bpp <= 8 ? std::size_t{1} << bpp : 0;
  const std::size_t entrySize = core ? 3 : 4;
  const std::size_t tableStart = 14 + headerSize;
  // All 256 places start as opaque black, so any index of up to eight bits can be looked up and
  // one past the file's entries gives black. The loop writes by position, so a file may have at
  // most 256 entries.
  std::vector<std::uint32_t> table(256, 0xFF000000);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = tableStart + i * entrySize;
    table[i] = 0xFF000000 | file[e + 2] << 16 | file[e + 1] << 8 | file[e];
  }
  const std::size_t dataStart = tableStart + entries * entrySize;
  // Rounds a row up to whole 32-bit units: 127 pixels of 8 bits are 1016 bits, (1016 + 31) / 32 is
  // 32, and the row takes 128 bytes.
  const std::size_t rowBytes = (width * bpp + 31) / 32 * 4;
  const std::size_t expected = imageSize == 0 || compression == 0 ? rowBytes * height : imageSize;
  // The subtraction is unsigned and needs the table to end within the file. From here on dataSize
  // is the only limit, whether the file or the declared size is the shorter.
  const std::size_t dataSize = std::min(expected, file.size() - dataStart);
  // In an uncompressed file, absent bytes thus read as index 0 and take the colour of the first
  // table entry, which need not be black.
  auto byteAt = [&](std::size_t i) -> unsigned { return i < dataSize ? file[dataStart + i] : 0; };

  // Run-length files keep this black wherever the stream paints nothing; uncompressed files
  // overwrite every pixel.
  std::vector<std::uint32_t> pixels(width * height, 0xFF000000);
  if (compression == 0) {
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t row = r * rowBytes;
        // Row r counts from the bottom, as stored, while the result starts at the top.
        std::uint32_t& out = pixels[(height - 1 - r) * width + x];
        if (bpp == 24) {
          out = 0xFF000000 | byteAt(row + 3 * x + 2) << 16 | byteAt(row + 3 * x + 1) << 8 | byteAt(row + 3 * x);
        } else {
          const std::size_t bit = x * bpp;
          // The leftmost pixel is in the highest bits, and the shift is done before the mask. With
          // one bit per pixel, x = 9 reads byte 1 shifted right by 6; with four bits, x = 1 reads
          // byte 0 shifted by 0, its low nibble.
          const unsigned index = byteAt(row + bit / 8) >> (8 - bpp - bit % 8) & ((1u << bpp) - 1);
          out = table[index];
        }
      }
    }
    return pixels;
  }
  const bool nibbles = compression == 2;
  std::size_t x = 0, y = 0, at = 0;
  // Pixels outside the image are dropped, yet x still advances, so an overlong run keeps its place
  // until the next line end resets it.
  auto put = [&](unsigned index) {
    if (x < width && y < height) pixels[(height - 1 - y) * width + x] = table[index];
    ++x;
  };
  // Every pass takes at least the two bytes of a pair, so the loop ends even on a broken stream. A
  // single byte left over is not enough for a pair and is ignored.
  while (y < height && at + 2 <= dataSize) {
    const unsigned count = byteAt(at), value = byteAt(at + 1);
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count; ++i) put(nibbles ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      // The two offsets of a delta must both be present; otherwise decoding stops and the position
      // is not moved.
      if (at + 2 > dataSize) break;
      x += byteAt(at);
      y += byteAt(at + 1);
      at += 2;
    } else {
      // Five nibble pixels take three bytes. The skip after the run adds one more to reach an even
      // length, while the loop below reads only the bytes that hold pixels.
      const std::size_t bytes = nibbles ? (value + 1) / 2 : value;
      bool cut = false;
      for (unsigned i = 0; i < value && !cut; ++i) {
        const std::size_t b = at + (nibbles ? i / 2 : i);
        // The check is made for each pixel, so those before the cut are already painted when
        // decoding stops.
        cut = b >= dataSize;
        if (!cut) put(nibbles ? (i % 2 == 0 ? byteAt(b) >> 4 : byteAt(b) & 15) : byteAt(b));
      }
      if (cut) break;
      at += bytes + bytes % 2;
    }
  }
  return pixels;
}

// The parameter is a file path relative to kCorpus.
class BmpModelTest : public testing::TestWithParam<std::string> {};

// Loadable corpus files without a rendering that applies to them.
TEST_P(BmpModelTest, MatchesTheIndependentDecoder) {
  const TBytes file = test::ReadFileBytes(kCorpus / GetParam());
  const TBitmapImage image = ConvertImageTo32Bit(ReadBitmapImage(file));
  const std::vector<std::uint32_t> model = ModelPixels(file);
  // The casts come before the multiplication so that it is done in size_t. The test stops on a
  // mismatch because the loop uses the model's length to index the reader's pixels.
  ASSERT_EQ(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), model.size());
  const std::vector<std::uint32_t> pixels = Pixels32(image);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < model.size(); ++i) wrong += pixels[i] != model[i];
  EXPECT_EQ(wrong, 0u);
}

// The files from the g directory also appear in the reference suite, so for them the same reader
// output is checked against both a PNG and the model, and an error in the model would show as a
// disagreement here.
INSTANTIATE_TEST_SUITE_P(
    Corpus, BmpModelTest,
    testing::Values("q/pal8offs.bmp", "q/pal8os2sp.bmp", "q/rgb24prof2.bmp", "b/pal8badindex.bmp",
                    "b/shortfile.bmp", "b/badrle.bmp", "b/badrlebis.bmp", "b/badrleter.bmp",
                    "b/badrle4.bmp", "b/badrle4bis.bmp", "b/badrle4ter.bmp", "g/pal8rle.bmp",
                    "g/pal4rle.bmp", "g/pal8.bmp", "g/rgb24.bmp", "g/pal1.bmp"),
    [](const auto& param) {
      std::string name;
      for (char c : param.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace surfex
