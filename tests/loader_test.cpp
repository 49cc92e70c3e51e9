#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "DDS/image_loader.h"
#include "bmp_builder.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::BuildBmp;
using test::TBmpFields;
using test::TBytes;

constexpr auto kUnwritten = static_cast<TAlphaKind>(0x77);

struct Loaded {
  std::unique_ptr<TBitmap> bitmap;
  TAlphaKind kind = kUnwritten;
};

Loaded Load(const TBytes& file, const std::string& name = "pic.bmp") {
  test::TempDir dir;
  test::WriteFileBytes(dir / name, file);
  Loaded result;
  result.bitmap = LoadImageFile((dir / name).string(), result.kind);
  return result;
}

// Pixels top row first as 0xAARRGGBB.
std::vector<std::uint32_t> Pixels(const TBitmap& bitmap) {
  std::vector<std::uint32_t> out;
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      std::uint32_t v;
      std::memcpy(&v, bitmap.GetScanline(y) + 4 * x, 4);
      out.push_back(v);
    }
  }
  return out;
}

// A 2x2 32-bit file, bottom-up, from pixels given top row first.
TBmpFields Bgra32(const std::array<std::uint32_t, 4>& topDown, std::uint32_t compression = 0) {
  TBmpFields fields{.width = 2, .height = 2, .bitsPerPixel = 32, .compression = compression};
  if (compression == 3) fields.masks = std::array<std::uint32_t, 3>{0x00FF0000, 0x0000FF00, 0x000000FF};
  for (int row : {1, 0}) {
    for (int x = 0; x < 2; ++x) test::PutU32(fields.data, topDown[2 * row + x]);
  }
  return fields;
}

struct AlphaCase {
  const char* name;
  std::array<std::uint32_t, 4> pixels;
  std::uint32_t compression;
  TAlphaKind kind;
  bool alphaKept;
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class BitmapAlphaTest : public testing::TestWithParam<AlphaCase> {};

TEST_P(BitmapAlphaTest, ClassifiesTheFileAsLoadedAndKeepsOnlyUnmaskedAlpha) {
  const AlphaCase& c = GetParam();
  Loaded loaded = Load(BuildBmp(Bgra32(c.pixels, c.compression)));
  ASSERT_TRUE(loaded.bitmap);
  EXPECT_EQ(static_cast<int>(loaded.kind), static_cast<int>(c.kind));
  EXPECT_EQ(loaded.bitmap->PixelFormat(), pf32bit);
  std::vector<std::uint32_t> expected(c.pixels.begin(), c.pixels.end());
  if (!c.alphaKept) {
    for (auto& p : expected) p |= 0xFF000000;
  }
  EXPECT_EQ(Pixels(*loaded.bitmap), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitmapAlphaTest,
    testing::Values(
        AlphaCase{"AllOpaque", {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0}, 0, akOpaque, true},
        AlphaCase{"SomeTransparent", {0xFF102030, 0x00405060, 0xFF708090, 0x00A0B0C0}, 0, akBinary, true},
        AlphaCase{"AllTransparent", {0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0}, 0, akBinary, true},
        AlphaCase{"PartialInLastPixel", {0xFF102030, 0x00405060, 0xFF708090, 0x80A0B0C0}, 0, akPartial, true},
        AlphaCase{"MaskedIgnoresAlpha", {0x00102030, 0x80405060, 0xFF708090, 0x00A0B0C0}, 3, akOpaque, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LoaderTest, IndexedAndTrueColourFilesBecomeOpaque32Bit) {
  // 3x2, 8 bits per pixel, rows padded to 4 bytes, stored bottom-up.
  Loaded indexed = Load(BuildBmp({.width = 3, .height = 2, .bitsPerPixel = 8, .coloursUsed = 3,
                                  .table = {0x112233, 0x445566, 0x778899},
                                  .data = {2, 1, 0, 0, 0, 1, 2, 0}}));
  ASSERT_TRUE(indexed.bitmap);
  EXPECT_EQ(indexed.kind, akOpaque);
  EXPECT_EQ(Pixels(*indexed.bitmap), (std::vector<std::uint32_t>{0xFF112233, 0xFF445566, 0xFF778899,
                                                                  0xFF778899, 0xFF445566, 0xFF112233}));
  Loaded trueColour = Load(BuildBmp({.width = 1, .height = 2, .bitsPerPixel = 24,
                                     .data = {0x01, 0x02, 0x03, 0, 0x04, 0x05, 0x06, 0}}));
  ASSERT_TRUE(trueColour.bitmap);
  EXPECT_EQ(trueColour.kind, akOpaque);
  EXPECT_EQ(Pixels(*trueColour.bitmap), (std::vector<std::uint32_t>{0xFF060504, 0xFF030201}));
}

TEST(LoaderTest, TopDownAndBottomUpFilesGiveTheSameImage) {
  TBmpFields bottomUp = Bgra32({0xFF000001, 0xFF000002, 0x00000003, 0xFF000004});
  TBmpFields topDown = bottomUp;
  topDown.height = -2;
  topDown.data.clear();
  for (std::uint32_t p : {0xFF000001u, 0xFF000002u, 0x00000003u, 0xFF000004u}) test::PutU32(topDown.data, p);
  Loaded a = Load(BuildBmp(bottomUp));
  Loaded b = Load(BuildBmp(topDown));
  ASSERT_TRUE(a.bitmap && b.bitmap);
  EXPECT_EQ(Pixels(*a.bitmap), Pixels(*b.bitmap));
  EXPECT_EQ(a.kind, akBinary);
  EXPECT_EQ(b.kind, akBinary);
}

TEST(LoaderTest, MissingTopRowsOfAShortFileAreZero) {
  TBmpFields fields = Bgra32({0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004});
  fields.data.resize(8);  // only the bottom row
  Loaded loaded = Load(BuildBmp(fields));
  ASSERT_TRUE(loaded.bitmap);
  EXPECT_EQ(loaded.kind, akBinary);
  EXPECT_EQ(Pixels(*loaded.bitmap), (std::vector<std::uint32_t>{0, 0, 0xFF000003, 0xFF000004}));
}

struct NoneCase {
  const char* name;
  TBytes file;
  TAlphaKind kind;
};

void PrintTo(const NoneCase& c, std::ostream* os) { *os << c.name; }

class LoaderNoneTest : public testing::TestWithParam<NoneCase> {};

TEST_P(LoaderNoneTest, GivesNone) {
  Loaded loaded = Load(GetParam().file);
  EXPECT_FALSE(loaded.bitmap);
  EXPECT_EQ(static_cast<int>(loaded.kind), static_cast<int>(GetParam().kind));
}

TBytes WithStart(TBytes file, char a, char b) {
  file[0] = static_cast<std::uint8_t>(a);
  file[1] = static_cast<std::uint8_t>(b);
  return file;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderNoneTest,
    testing::Values(NoneCase{"EmptyFile", {}, akOpaque},
                    NoneCase{"TenBytes", TBytes(10, 'B'), kUnwritten},
                    NoneCase{"WrongSignature", WithStart(BuildBmp({}), 'B', 'A'), kUnwritten},
                    NoneCase{"Text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '\n'},
                             kUnwritten}),
    [](const auto& param) { return std::string(param.param.name); });

// Loaded for its colours alone, every fixture gives the class and the colours
// of its 32-bit load, in 3 bytes a pixel (a file read as 32 bits stays so:
// converting it would only cost memory), or none where that gives none.
TEST(LoaderTest, ColoursAloneAgreeWithThe32BitImage) {
  int compared = 0;
  for (const char* dir : {"bmp/g", "bmp/q", "bmp/b", "bmp/x", "dds"}) {
    for (const auto& entry : std::filesystem::directory_iterator(test::TestDataDir() / dir)) {
      const std::string path = entry.path().string();
      if (entry.path().extension() == ".md" || entry.path().extension() == ".png") continue;
      SCOPED_TRACE(path);
      TAlphaKind wideKind = kUnwritten;
      TAlphaKind kind = kUnwritten;
      const auto wide = LoadImageFile(path, wideKind);
      const auto colours = LoadImageFile(path, kind, pf24bit);
      EXPECT_EQ(kind, wideKind);
      ASSERT_EQ(colours == nullptr, wide == nullptr);
      if (!wide) continue;
      ASSERT_EQ(colours->Width(), wide->Width());
      ASSERT_EQ(colours->Height(), wide->Height());
      const bool packed = colours->PixelFormat() == pf24bit;
      EXPECT_TRUE(packed || colours->PixelFormat() == pf32bit);
      const std::size_t step = packed ? 3 : 4;
      for (std::int32_t y = 0; y < wide->Height(); ++y) {
        const std::uint8_t* a = wide->GetScanline(y);
        const std::uint8_t* b = colours->GetScanline(y);
        for (std::int32_t x = 0; x < wide->Width(); ++x) {
          ASSERT_EQ(std::memcmp(a + 4 * x, b + step * x, 3), 0) << x << "," << y;
        }
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 50);
}

TEST(LoaderTest, NameThatIsNoFileLeavesTheClassAlone) {
  test::TempDir dir;
  TAlphaKind kind = kUnwritten;
  EXPECT_FALSE(LoadImageFile((dir / "missing.bmp").string(), kind));
  EXPECT_FALSE(LoadImageFile(dir.path().string(), kind));
  EXPECT_EQ(kind, kUnwritten);
}

TEST(GetBitmapAlphaKindTest, NoneAndOtherFormatsAreOpaque) {
  EXPECT_EQ(GetBitmapAlphaKind(nullptr), akOpaque);
  TBitmap empty;
  EXPECT_EQ(GetBitmapAlphaKind(&empty), akOpaque);
  TBitmap sized;
  sized.SetPixelFormat(pf32bit);
  sized.SetSize(3, 0);
  EXPECT_EQ(GetBitmapAlphaKind(&sized), akOpaque);
  sized.SetSize(3, 2);  // new pixels are all zero
  EXPECT_EQ(GetBitmapAlphaKind(&sized), akBinary);
}

}  // namespace
}  // namespace surfex
