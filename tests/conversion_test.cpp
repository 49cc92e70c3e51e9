/*
 * Runs the built converter on fixture images, each in a temporary working directory, and compares
 * the PNG it leaves there with one assembled here. The expected file starts from a decoded
 * reference picture, whose rows are filtered, compressed through the zlib oracle, cut into chunks
 * and framed with lengths and checksums. That assembly is itself checked against fixed bytes, so a
 * mistake in it shows up apart from one in the converter. A last test covers input that cannot be
 * loaded.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "test_support.h"
#include "support/zlib_oracle.h"

// Whole conversions through the built program, on every platform it is built
// for: the output must be byte for byte the PNG that an independent encoder
// (zlib itself, level 7, Sub rows, IDAT chunks of 65535 bytes) makes of the
// reference image.
namespace surfex {
namespace {

using test::Bytes;

void AppendBigEndian32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the data alone while the checksum covers type and data, so `start` is taken
// between the two. It is an offset, not a pointer, because the inserts may move the buffer.
void AppendChunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  AppendBigEndian32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  AppendBigEndian32(out, static_cast<std::uint32_t>(
                             crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// The file that must be written for an image of `rgb` samples, top row first.
Bytes ExpectedPng(std::uint32_t width, std::uint32_t height, const Bytes& rgb) {
  const std::size_t stride = std::size_t{width} * 3;
  Bytes raw;
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back(1);
    const std::uint8_t* row = &rgb[y * stride];
    for (std::size_t i = 0; i < stride; ++i) {
      // Subtracts the same channel of the pixel to the left, modulo 256; the first pixel stays as
      // it is. 30 20 10 60 50 40 becomes 30 20 10 30 30 30, and 0x10 - 0x20 would wrap to 0xF0.
      raw.push_back(static_cast<std::uint8_t>(row[i] - (i >= 3 ? row[i - 3] : 0)));
    }
  }
  const Bytes stream = oracle::ZlibStream(raw);

  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes header;
  AppendBigEndian32(header, width);
  AppendBigEndian32(header, height);
  // Eight bits per sample, colour type 2 (RGB without alpha), the standard compression and filter
  // methods, no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  AppendChunk(png, "IHDR", header.data(), header.size());
  for (std::size_t pos = 0; pos < stream.size(); pos += 65535) {
    AppendChunk(png, "IDAT", stream.data() + pos, std::min<std::size_t>(65535, stream.size() - pos));
  }
  AppendChunk(png, "IEND", nullptr, 0);
  return png;
}

// The independent encoder itself, against a known 2x2 file.
TEST(ExpectedPngTest, MatchesTheWorkedExample) {
  const Bytes png = ExpectedPng(2, 2, {0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x90, 0x80, 0x70, 0xC0, 0xB0, 0xA0});
  // IDAT begins at 33, after 8 signature bytes and the 25 of IHDR, and takes 32: length, type, 20
  // data bytes and checksum. The 12 bytes of IEND bring the file to 77.
  const Bytes idat = {0x00, 0x00, 0x00, 0x14, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x34, 0x50, 0x10,
                      0x30, 0x30, 0x30, 0x60, 0x9C, 0xD0, 0x50, 0x00, 0xA4, 0x00, 0x12, 0x93, 0x03, 0x03,
                      0xC4, 0xEA, 0x81, 0xD0};
  ASSERT_EQ(png.size(), 77u);
  EXPECT_EQ(Bytes(png.begin() + 33, png.begin() + 65), idat);
  EXPECT_EQ(Bytes(png.end() - 4, png.end()), (Bytes{0xAE, 0x42, 0x60, 0x82}));
}

// An absolute path in the form the platform's own programs would pass.
std::string NativeArgument(const std::filesystem::path& path) {
  const auto text = std::filesystem::absolute(path).make_preferred().u8string();
  return std::string(text.begin(), text.end());
}

struct ConversionCase {
  const char* input;      // under tests/data
  const char* reference;  // an independent rendering of its image, under tests/data
  // Expected in the working directory and named after the input, not the reference: pal8rle.bmp is
  // compared with pal8.png but written as pal8rle.png.
  const char* output;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.input; }

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, WritesThePrescribedFile) {
  const ConversionCase& c = GetParam();
  test::TempDir cwd;
  const auto result = test::RunConverter({NativeArgument(test::TestDataDir() / c.input)}, cwd.path());
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.standardOutput, "");
  const auto reference = test::DecodePng(test::ReadFileBytes(test::TestDataDir() / c.reference));
  const Bytes expected = ExpectedPng(reference.width, reference.height, reference.rgb);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both whole files.
  EXPECT_TRUE(test::ReadFileBytes(cwd / c.output) == expected) << c.output << " differs";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConversionTest,
    testing::Values(
        ConversionCase{"dds/dxt1-rgb-4bbp-noalpha_MipMaps-1.dds", "dds/dxt1-rgb-4bbp-noalpha_MipMaps-1.png",
                       "dxt1-rgb-4bbp-noalpha_MipMaps-1.png"},
        ConversionCase{"dds/dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.dds",
                       "dds/dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.png",
                       "dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.png"},
        ConversionCase{"bmp/g/pal1.bmp", "bmp/ref/pal1.png", "pal1.png"},
        ConversionCase{"bmp/g/pal4rle.bmp", "bmp/ref/pal4.png", "pal4rle.png"},
        ConversionCase{"bmp/g/pal8os2.bmp", "bmp/ref/pal8.png", "pal8os2.png"},
        ConversionCase{"bmp/g/pal8rle.bmp", "bmp/ref/pal8.png", "pal8rle.png"},
        ConversionCase{"bmp/g/pal8topdown.bmp", "bmp/ref/pal8.png", "pal8topdown.png"},
        ConversionCase{"bmp/g/pal8v5.bmp", "bmp/ref/pal8.png", "pal8v5.png"},
        ConversionCase{"bmp/g/pal8w125.bmp", "bmp/ref/pal8w125.png", "pal8w125.png"},
        ConversionCase{"bmp/g/rgb24.bmp", "bmp/ref/rgb24.png", "rgb24.png"},
        ConversionCase{"bmp/g/rgb32bf.bmp", "bmp/ref/rgb24.png", "rgb32bf.png"},
        ConversionCase{"bmp/q/pal8rletrns.bmp", "bmp/ref/pal8rletrns-b.png", "pal8rletrns.png"}));

// Such a file still ends with status 0. Its name is passed relative here, so it has to be resolved
// against the working directory given to the converter.
TEST(ConversionTest, UnloadableInputGivesTheSignatureAlone) {
  test::TempDir cwd;
  test::WriteFileBytes(cwd / "notes.txt", Bytes{'h', 'i', '\n'});
  const auto result = test::RunConverter({"notes.txt"}, cwd.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(test::ReadFileBytes(cwd / "notes.png"), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
}

}  // namespace
}  // namespace surfex
