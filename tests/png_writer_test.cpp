#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "DDS/image_loader.h"
#include "deflate_oracle.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/system.h"
#include "png_writer/png_image.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::Bytes;
using test::RowFeeding;
using test::ZlibStream;

// A pf32bit bitmap from rows of blue, green, red, alpha bytes.
std::unique_ptr<TBitmap> MakeBitmap(std::int32_t width, std::int32_t height,
                                    const std::vector<std::uint8_t>& bgra) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(pf32bit);
  bitmap->SetSize(width, height);
  for (std::int32_t y = 0; y < height; ++y) {
    std::copy_n(bgra.begin() + static_cast<long>(y) * width * 4, width * 4, bitmap->GetScanline(y));
  }
  return bitmap;
}

Bytes SaveToBytes(const TBitmap* bitmap) {
  TPngImage png;
  png.Assign(bitmap);
  Bytes out;
  png.SaveToSink([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kIend = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(PngWriterTest, NothingAssignedGivesTheSignatureAlone) {
  EXPECT_EQ(SaveToBytes(nullptr), kSignature);
  TPngImage png;
  auto bitmap = MakeBitmap(1, 1, {1, 2, 3, 4});
  png.Assign(bitmap.get());
  png.Assign(nullptr);
  EXPECT_TRUE(png.Empty());
}

TEST(PngWriterTest, OnePixelFileIsByteExact) {
  auto bitmap = MakeBitmap(1, 1, {0x00, 0x00, 0xFF, 0x00});
  const Bytes expected = Cat({kSignature,
                              {0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
                               0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90,
                               0x77, 0x53, 0xDE},
                              {0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63,
                               0xFC, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x05, 0x01, 0x01, 0xDA, 0xE1,
                               0x88, 0x05},
                              kIend});
  EXPECT_EQ(SaveToBytes(bitmap.get()), expected);
  EXPECT_EQ(expected.size(), 69u);
}

TEST(PngWriterTest, TwoByTwoFileIsByteExact) {
  auto bitmap = MakeBitmap(2, 2, {0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60, 0xFF,  //
                                  0x70, 0x80, 0x90, 0x00, 0xA0, 0xB0, 0xC0, 0x40});
  const Bytes expected = Cat({kSignature,
                              {0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD,
                               0xD4, 0x9A, 0x73},
                              {0x00, 0x00, 0x00, 0x14, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63,
                               0x34, 0x50, 0x10, 0x30, 0x30, 0x30, 0x60, 0x9C, 0xD0, 0x50, 0x00,
                               0xA4, 0x00, 0x12, 0x93, 0x03, 0x03, 0xC4, 0xEA, 0x81, 0xD0},
                              kIend});
  EXPECT_EQ(SaveToBytes(bitmap.get()), expected);
  EXPECT_EQ(expected.size(), 77u);
}

TEST(PngWriterTest, AlphaNeverReachesTheFile) {
  std::vector<std::uint8_t> a = {1, 2, 3, 0, 4, 5, 6, 255, 7, 8, 9, 128};
  std::vector<std::uint8_t> b = a;
  b[3] = 77;
  b[7] = 0;
  b[11] = 1;
  EXPECT_EQ(SaveToBytes(MakeBitmap(3, 1, a).get()), SaveToBytes(MakeBitmap(3, 1, b).get()));
}

// The inflated image data: every scanline is filter byte 1 plus 3*W bytes,
// undoing the filters gives the bitmap's colours top row first.
TEST(PngWriterTest, ScanlinesAreSubFilteredRowsOfExactLength) {
  for (std::int32_t width : {1, 2, 5, 33}) {
    const std::int32_t height = 3;
    std::vector<std::uint8_t> bgra;
    Bytes expectedRgb;
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t blue = static_cast<std::uint8_t>(x * 37 + y);
        const std::uint8_t green = static_cast<std::uint8_t>(200 - x * 11);
        const std::uint8_t red = static_cast<std::uint8_t>(x % 2 == 0 ? 0xF0 : 0x10);
        bgra.insert(bgra.end(), {blue, green, red, static_cast<std::uint8_t>(x)});
        expectedRgb.insert(expectedRgb.end(), {red, green, blue});
      }
    }
    const Bytes file = SaveToBytes(MakeBitmap(width, height, bgra).get());
    const test::DecodedPng png = test::DecodePng(file);
    EXPECT_EQ(png.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(png.rgb, expectedRgb) << "width " << width;
    EXPECT_EQ(png.filterTypes, std::vector<std::uint8_t>(height, 1));

    Bytes idat;
    for (const auto& c : test::SplitPngChunks(file)) {
      if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
    }
    Bytes raw(static_cast<std::size_t>(height) * (1 + 3 * width) + 1);
    uLongf rawSize = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
    EXPECT_EQ(rawSize, raw.size() - 1) << "width " << width;
    if (width >= 2) {
      // A red of 10 to the right of a red of F0 is written as 20.
      EXPECT_EQ(raw[1 + 3], 0x20);
    }
  }
}

TEST(PngWriterTest, RowOfOneColourFiltersToZeros) {
  std::vector<std::uint8_t> bgra(6 * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = 0x12;
    bgra[i + 1] = 0x34;
    bgra[i + 2] = 0x56;
    bgra[i + 3] = 0xFF;
  }
  const Bytes file = SaveToBytes(MakeBitmap(6, 1, bgra).get());
  Bytes idat = test::SplitPngChunks(file)[1].data;
  Bytes raw(19);
  uLongf rawSize = 19;
  ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  EXPECT_EQ(raw, (Bytes{1, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PngWriterTest, LaterChangesToTheBitmapDoNotReachTheFile) {
  auto bitmap = MakeBitmap(1, 1, {0x00, 0x00, 0xFF, 0x00});
  TPngImage png;
  png.Assign(bitmap.get());
  bitmap->GetScanline(0)[2] = 0;
  Bytes out;
  png.SaveToSink([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  EXPECT_EQ(out.size(), 69u);
  EXPECT_EQ(test::DecodePng(out).rgb, (Bytes{0xFF, 0, 0}));
}

// However many threads copy the rows, the file holds the bitmap's colours,
// as zlib and an independent unfilter read them back.
TEST(PngWriterTest, RowsCopiedOnAnyNumberOfThreadsGiveTheSameImage) {
  // Rows that split unevenly on 3 and 8 threads; few enough that the four
  // saves stay cheap under the thread sanitizer.
  constexpr std::int32_t kWidth = 1001;
  constexpr std::int32_t kHeight = 97;
  std::mt19937 rng(777);
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  Bytes expected;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    expected.insert(expected.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
  }
  auto bitmap = MakeBitmap(kWidth, kHeight, bgra);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    TPngImage png;
    png.Assign(bitmap.get(), threads);
    Bytes out;
    png.SaveToSink([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
    EXPECT_TRUE(test::DecodePng(out).rgb == expected) << threads << " threads";
  }
}

// The driver's way: the image keeps the bitmap's own rows, and its file is
// the one a copy gives.
TEST(PngWriterTest, TakenBitmapKeepsItsRowsWithoutACopy) {
  std::mt19937 rng(25);
  std::vector<std::uint8_t> bgra(37 * 11 * 4);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  auto bitmap = MakeBitmap(37, 11, bgra);
  const Bytes copied = SaveToBytes(bitmap.get());
  const std::uint8_t* rows = bitmap->GetScanline(0);
  TPngImage png;
  png.Assign(std::move(bitmap));
  ASSERT_NE(png.Pixels(), nullptr);
  EXPECT_EQ(png.Pixels()->GetScanline(0), rows);
  Bytes out;
  png.SaveToSink([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  EXPECT_TRUE(out == copied);
  png.Assign(std::unique_ptr<TBitmap>());
  EXPECT_TRUE(png.Empty());
}

TEST(PngWriterTest, TakingABitmapWithoutPixelsIsRefused) {
  TPngImage png;
  auto empty = std::make_unique<TBitmap>();
  empty->SetPixelFormat(pf32bit);
  EXPECT_THROW(png.Assign(std::move(empty)), EInvalidGraphic);
  EXPECT_TRUE(png.Empty());
}

// Sub-filtered red, green, blue of blue, green, red, alpha pixels, worked out
// byte by byte: the first pixel as it is, each later one less its left
// neighbour, modulo 256.
Bytes SubFilteredColours(const std::vector<std::uint8_t>& bgra) {
  Bytes out;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    for (std::size_t channel : {2u, 1u, 0u}) {
      const std::uint8_t left = i == 0 ? 0 : bgra[i - 4 + channel];
      out.push_back(static_cast<std::uint8_t>(bgra[i + channel] - left));
    }
  }
  return out;
}

class FusedFilterTest : public testing::TestWithParam<std::size_t> {};

// Every width, in particular those around the four-pixel steps: the row's
// bytes and nothing past its end.
TEST_P(FusedFilterTest, FiltersTheColoursOfEachWidth) {
  const std::size_t width = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(width));
  for (int round = 0; round < 4; ++round) {
    std::vector<std::uint8_t> bgra(4 * width);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    constexpr std::size_t kGuard = 32;
    Bytes out(3 * width + kGuard, 0xC3);
    FilterSubPixels32(bgra, std::span<std::uint8_t>(out).first(3 * width));
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(3 * width)) ==
                SubFilteredColours(bgra))
        << "width " << width;
    EXPECT_TRUE(Bytes(out.end() - kGuard, out.end()) == Bytes(kGuard, 0xC3)) << "width " << width;

    // The same colours stored in 3 bytes a pixel filter the same.
    Bytes bgr;
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgr.insert(bgr.end(), &bgra[i], &bgra[i + 3]);
    Bytes packedOut(3 * width + kGuard, 0xC3);
    FilterSubPixels24(bgr, std::span<std::uint8_t>(packedOut).first(3 * width));
    EXPECT_TRUE(packedOut == out) << "width " << width;
  }
}

// A pf24bit bitmap gives the file its pf32bit twin gives, whatever the
// twin's alpha: the file has none.
TEST(PngWriterTest, TwentyFourBitBitmapGivesTheFileOfItsThirtyTwoBitTwin) {
  for (const auto& [width, height] : {std::pair{1, 1}, {5, 3}, {257, 131}}) {
    std::mt19937 rng(static_cast<std::uint32_t>(width));
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng() % 7 * 40);
    const auto wide = MakeBitmap(width, height, bgra);
    auto packed = std::make_unique<TBitmap>();
    packed->SetPixelFormat(pf24bit);
    packed->SetSize(width, height);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        std::copy_n(wide->GetScanline(y) + 4 * x, 3, packed->GetScanline(y) + 3 * x);
      }
    }
    TPngImage png;
    png.Assign(std::move(packed));
    Bytes out;
    png.SaveToSink([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
    EXPECT_TRUE(out == SaveToBytes(wide.get())) << width << "x" << height;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FusedFilterTest,
                         testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 17, 31, 33, 64, 255,
                                         1001, 4096));

// Rows fed to zlib one call each, the filter byte first, as the writer does.
struct GoldenCase {
  const char* name;
  int width;
  int height;
  int kind;  // 0 noise, 1 flat, 2 pattern
  std::size_t size;
  std::uint32_t crc;
};

Bytes GoldenRow(const GoldenCase& c, int y, std::mt19937& rng) {
  Bytes row(1 + 3 * static_cast<std::size_t>(c.width));
  row[0] = 1;
  for (int i = 0; i < 3 * c.width; ++i) {
    std::uint8_t v = 0;
    if (c.kind == 0) v = static_cast<std::uint8_t>(rng());
    else if (c.kind == 1) v = i < 3 ? static_cast<std::uint8_t>(0x40 + i) : 0;
    else v = static_cast<std::uint8_t>((i * 7 + y * 13) ^ (y >> 2));
    row[1 + static_cast<std::size_t>(i)] = v;
  }
  return row;
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class ZlibGoldenTest : public testing::TestWithParam<GoldenCase> {};

// Pins the compressor: a zlib whose deflate differs from the one the output
// is defined by (a different fork or a changed algorithm) fails here.
TEST_P(ZlibGoldenTest, CompressorGivesThePinnedStream) {
  const GoldenCase& c = GetParam();
  std::mt19937 rng(12345);
  Bytes stream;
  CompressRowsToChunks(
      static_cast<std::size_t>(c.height), 1 + 3 * static_cast<std::size_t>(c.width),
      [&](std::size_t y, std::span<std::uint8_t> row) {
        const Bytes r = GoldenRow(c, static_cast<int>(y), rng);
        std::copy(r.begin(), r.end(), row.begin());
      },
      CompressionLevel, MaxIdatSize,
      [&](std::span<const std::uint8_t> chunk) {
        stream.insert(stream.end(), chunk.begin(), chunk.end());
      });
  EXPECT_EQ(stream.size(), c.size) << c.name << " with zlib " << zlibVersion();
  EXPECT_EQ(crc32(0, stream.data(), static_cast<uInt>(stream.size())), c.crc)
      << c.name << " with zlib " << zlibVersion();
}

INSTANTIATE_TEST_SUITE_P(Streams, ZlibGoldenTest,
                         testing::Values(GoldenCase{"tiny", 2, 2, 2, 22, 0xCA93FB08},
                                         GoldenCase{"noise", 300, 300, 0, 270391, 0x7D70B2B1},
                                         GoldenCase{"flat", 1000, 1000, 1, 5029, 0x833AE612},
                                         GoldenCase{"pattern", 517, 389, 2, 25283, 0x9AFFC719}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PngWriterTest, LargeImageIsCutIntoFullIdatChunks) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bgra(300 * 300 * 4);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  const Bytes file = SaveToBytes(MakeBitmap(300, 300, bgra).get());
  const auto chunks = test::SplitPngChunks(file);
  ASSERT_GE(chunks.size(), 6u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 2 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].type, "IDAT");
    EXPECT_EQ(chunks[i].data.size(), 65535u);
  }
  EXPECT_EQ(chunks[chunks.size() - 2].type, "IDAT");
  EXPECT_GT(chunks[chunks.size() - 2].data.size(), 0u);
  for (const auto& c : chunks) EXPECT_TRUE(c.crcOk) << c.type;
}

// The chunk boundaries: a stream of exactly k chunks gives k chunks and no
// empty one; one byte more gives a last chunk of one byte.
TEST(PngWriterTest, ChunkCuttingAtExactMultiples) {
  auto compress = [](std::size_t chunkSize) {
    std::vector<std::size_t> sizes;
    CompressRowsToChunks(
        50, 101, [](std::size_t y, std::span<std::uint8_t> row) {
          for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * y + (i >> 3));
        },
        CompressionLevel, chunkSize, [&](std::span<const std::uint8_t> c) { sizes.push_back(c.size()); });
    return sizes;
  };
  const auto whole = compress(1 << 20);
  ASSERT_EQ(whole.size(), 1u);
  const std::size_t total = whole[0];
  std::size_t divisor = 0;
  for (std::size_t d = 2; d < total / 2 && divisor == 0; ++d) {
    if (total % d == 0) divisor = d;
  }
  ASSERT_NE(divisor, 0u) << total;
  const auto exact = compress(total / divisor);
  EXPECT_EQ(exact, std::vector<std::size_t>(divisor, total / divisor));
  const auto oneMore = compress(total - 1);
  EXPECT_EQ(oneMore, (std::vector<std::size_t>{total - 1, 1}));
}

// zlib's stream for this image differs when a row goes in as one piece
// instead of its filter byte and then its samples (the window slides where a
// chain head sits at the farthest distance), so the file shows the feeding.
TEST(PngWriterTest, EachRowIsFedAsFilterByteThenSamples) {
  TAlphaKind kind = akPartial;
  const auto bitmap = LoadImageFile((test::TestDataDir() / "writer/window-slide.bmp").string(), kind);
  ASSERT_TRUE(bitmap);
  const auto width = static_cast<std::size_t>(bitmap->Width());
  const std::size_t rowBytes = 3 * width;
  Bytes rows;
  for (std::int32_t y = 0; y < bitmap->Height(); ++y) {
    const std::uint8_t* px = bitmap->GetScanline(y);
    rows.push_back(1);
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const std::size_t channel = 2 - i % 3;  // red, green, blue from blue, green, red
      const std::uint8_t left = i < 3 ? 0 : px[(i / 3 - 1) * 4 + channel];
      rows.push_back(static_cast<std::uint8_t>(px[(i / 3) * 4 + channel] - left));
    }
  }
  const Bytes twoCalls = test::ZlibStream(rows, test::RowFeeding(rows.size(), rowBytes));
  const Bytes oneCall = test::ZlibStream(rows, test::EvenFeeding(rows.size(), rowBytes + 1));
  ASSERT_NE(twoCalls, oneCall);

  Bytes idat;
  for (const auto& chunk : test::SplitPngChunks(SaveToBytes(bitmap.get()))) {
    if (chunk.type == "IDAT") idat.insert(idat.end(), chunk.data.begin(), chunk.data.end());
  }
  EXPECT_EQ(idat, twoCalls);

  // The same feeding when zlib writes the stream alone, and through a
  // compressor that takes the rows piece by piece.
  class TPieceByPiece : public TStreamCompressor {
   public:
    explicit TPieceByPiece(TByteSink sink) : inner_(MakeOwnCompressor(std::move(sink))) {}
    void Feed(std::span<const std::uint8_t> piece) override { inner_->Feed(piece); }
    void Finish() override { inner_->Finish(); }

   private:
    std::unique_ptr<TStreamCompressor> inner_;
  };
  const std::size_t rowSize = rowBytes + 1;
  auto compressWith = [&](const TCompressorFactory& compressor) {
    Bytes out;
    CompressRowsToChunks(
        rows.size() / rowSize, rowSize,
        [&](std::size_t y, std::span<std::uint8_t> row) {
          std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y * rowSize), rowSize, row.begin());
        },
        CompressionLevel, MaxIdatSize, [&](std::span<const std::uint8_t> c) { out.insert(out.end(), c.begin(), c.end()); },
        compressor);
    return out;
  };
  EXPECT_EQ(compressWith([](TByteSink) -> std::unique_ptr<TStreamCompressor> {
              throw std::runtime_error("no compressor");
            }),
            twoCalls);
  EXPECT_EQ(compressWith([](TByteSink sink) { return std::make_unique<TPieceByPiece>(std::move(sink)); }),
            twoCalls);
}

TEST(PngWriterTest, SaveToFileReplacesALongerFile) {
  test::TempDir dir;
  const auto path = dir / "pic.png";
  test::WriteFileBytes(path, Bytes(5000, 0xEE));
  auto bitmap = MakeBitmap(1, 1, {0x00, 0x00, 0xFF, 0x00});
  TPngImage png;
  png.Assign(bitmap.get());
  png.SaveToFile(path.string());
  EXPECT_EQ(test::ReadFileBytes(path), SaveToBytes(bitmap.get()));
}

TEST(PngWriterTest, MissingDirectoryRaisesCreateError) {
  test::TempDir dir;
  const auto path = dir / "missing" / "pic.png";
  TPngImage png;
  try {
    png.SaveToFile(path.string());
    FAIL() << "no failure raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + path.string() + "\". " + test::MissingDirectoryText());
  }
}

// A save whose sink fails part of the way leaves the file it was to replace
// as it was, and nothing beside it.
TEST(PngWriterTest, FailingSaveLeavesTheOldFileAndNothingElse) {
  test::TempDir dir;
  const auto path = dir / "pic.png";
  const Bytes old = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 'o', 'l', 'd'};
  test::WriteFileBytes(path, old);
  auto bitmap = MakeBitmap(2, 2, std::vector<std::uint8_t>(16, 0x40));
  TPngImage png;
  png.Assign(bitmap.get());
  SetWriteObserver([](std::uint64_t written) {
    if (written > 20) throw EWriteError("Cannot write file. No space left on device");
  });
  EXPECT_THROW(png.SaveToFile(path.string()), EWriteError);
  SetWriteObserver(nullptr);
  EXPECT_EQ(test::ReadFileBytes(path), old);
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.push_back(e.path());
  EXPECT_EQ(entries, std::vector<std::filesystem::path>{path});
}

// The PNG writer's compression: our stream, or zlib's once ours fails.
struct TWriterRun {
  std::vector<Bytes> chunks;
  Bytes Joined() const {
    Bytes all;
    for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

constexpr std::size_t kRows = 40;
constexpr std::size_t kRowSize = 1 + 3 * 1500;

void MakeTestRow(std::size_t y, std::span<std::uint8_t> row) {
  std::mt19937 rng(static_cast<unsigned>(y / 3));
  row[0] = kFilterSub;
  for (std::size_t i = 1; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(rng() % (y % 5 == 0 ? 256 : 6));
}

TWriterRun CompressTestRows(const TCompressorFactory& compressor, std::size_t chunkSize = MaxIdatSize) {
  TWriterRun run;
  CompressRowsToChunks(kRows, kRowSize, MakeTestRow, CompressionLevel, chunkSize,
                       [&](std::span<const std::uint8_t> c) { run.chunks.emplace_back(c.begin(), c.end()); },
                       compressor);
  return run;
}

Bytes ZlibTestRows() {
  Bytes rows(kRows * kRowSize);
  for (std::size_t y = 0; y < kRows; ++y) MakeTestRow(y, std::span<std::uint8_t>(rows).subspan(y * kRowSize, kRowSize));
  return ZlibStream(rows, RowFeeding(rows.size(), kRowSize - 1));
}

// Our stream, which fails once it has handed out `failAfter` bytes.
class TFailingCompressor : public TStreamCompressor {
 public:
  TFailingCompressor(TByteSink sink, std::size_t failAfter)
      : failAfter_(failAfter),
        sink_(std::move(sink)),
        inner_(MakeOwnCompressor([this](std::span<const std::uint8_t> b) { Pass(b); })) {}
  void Feed(std::span<const std::uint8_t> piece) override { inner_->Feed(piece); }
  void Finish() override { inner_->Finish(); }

 private:
  void Pass(std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(b.size(), failAfter_ - passed_);
    sink_(b.first(n));
    passed_ += n;
    if (passed_ == failAfter_) throw std::bad_alloc();
  }
  std::size_t failAfter_;
  std::size_t passed_ = 0;
  TByteSink sink_;
  std::unique_ptr<TStreamCompressor> inner_;
};

TEST(PngWriterCompression, OwnCompressorWritesZlibsChunks) {
  const Bytes zlib = ZlibTestRows();
  ASSERT_GT(zlib.size(), MaxIdatSize);
  const TWriterRun run = CompressTestRows(MakeOwnCompressor);
  EXPECT_EQ(run.Joined(), zlib);
  ASSERT_EQ(run.chunks.size(), (zlib.size() + MaxIdatSize - 1) / MaxIdatSize);
  EXPECT_EQ(run.chunks[0].size(), MaxIdatSize);
}

// Whenever our compressor fails, before its first byte, within the first
// chunk, exactly at a chunk's end or near the stream's end, the chunks are
// still zlib's.
TEST(PngWriterCompression, FailureOfOurCompressorStillGivesZlibsChunks) {
  const Bytes zlib = ZlibTestRows();
  for (std::size_t failAfter : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, MaxIdatSize,
                                MaxIdatSize + 1, zlib.size() - 1}) {
    const TWriterRun run = CompressTestRows([failAfter](TByteSink sink) {
      return std::make_unique<TFailingCompressor>(std::move(sink), failAfter);
    });
    EXPECT_EQ(run.Joined(), zlib) << failAfter;
    for (std::size_t i = 0; i + 1 < run.chunks.size(); ++i) EXPECT_EQ(run.chunks[i].size(), MaxIdatSize);
  }
  const TWriterRun none = CompressTestRows([](TByteSink) -> std::unique_ptr<TStreamCompressor> {
    throw std::runtime_error("no compressor");
  });
  EXPECT_EQ(none.Joined(), zlib);
}

// A failing output is the caller's failure: it passes through, and zlib
// does not start over behind it.
TEST(PngWriterCompression, OutputFailurePassesThrough) {
  int calls = 0;
  EXPECT_THROW(CompressRowsToChunks(kRows, kRowSize, MakeTestRow, CompressionLevel, 1000,
                                    [&](std::span<const std::uint8_t>) {
                                      ++calls;
                                      throw std::runtime_error("disk full");
                                    }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

// Two processors already pay for the parallel encoder: taking the
// sequential one there would halve the speed on every two-core machine.
TEST(PngWriterCompression, ParallelEncoderFromTwoProcessorsOn) {
  EXPECT_FALSE(UsesParallelEncoder(1));
  EXPECT_TRUE(UsesParallelEncoder(2));
  EXPECT_TRUE(UsesParallelEncoder(8));
}

}  // namespace
}  // namespace surfex
