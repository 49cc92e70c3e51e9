/*
 * Checks DDS loading from file name to pixels, then the threaded block decoding beneath it. The
 * first tests build small files in memory, write them to a temporary directory, load them, and
 * compare pixels and alpha class with values worked out by hand or with sample pictures. The later
 * ones skip the file and hand random blocks straight to DecodeDXTImage, whose result must equal a
 * plain block-by-block decoding for several thread counts. Custom block writers and a callback
 * observe which thread writes which rows, which failure is raised and when input is finished with.
 * What one writer records lives in globals, which have to be cleared before the decode that fills
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DDS/dds_reader.h"
#include "DDS/dxt_block.h"
#include "DDS/image_loader.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "png_writer/png_image.h"
#include "test_support.h"

namespace surfex {
namespace {

using test::Bytes;

// Put into the class variable before a load; if it is still there afterwards, the loader stored no
// class. This tells a refusal made before classification from one made after it.
constexpr auto kUnwritten = static_cast<TAlphaKind>(0x77);

void PutLE32(Bytes& b, std::size_t at, std::uint32_t v) { StoreLittleEndian(&b.at(at), v); }

// A DDS file: 128-byte header, then `blocks` as they are.
Bytes MakeDDS(std::int32_t width, std::int32_t height, const char* fourCC, const Bytes& blocks,
              const char* magic = "DDS ") {
  // The magic and a 124-byte header make 128 bytes. Fields not set below stay zero, the pixel
  // format flags among them, and the tests still expect such files to load.
  Bytes file(128, 0);
  std::memcpy(file.data(), magic, 4);
  PutLE32(file, 4, 124);
  // Height comes before width in the header. The casts keep the bit pattern of negative sizes, so
  // -4 is stored as 0xFFFFFFFC, which the refusal cases rely on.
  PutLE32(file, 12, static_cast<std::uint32_t>(height));
  PutLE32(file, 16, static_cast<std::uint32_t>(width));
  PutLE32(file, 76, 32);
  std::memcpy(file.data() + 84, fourCC, 4);
  file.resize(128 + blocks.size());
  std::copy(blocks.begin(), blocks.end(), file.begin() + 128);
  return file;
}

// Worked blocks with their palettes as 32-bit pixels 0xAARRGGBB.
const Bytes kE1 = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0x1B, 0x00, 0xFF};
// The endpoints are 0xF800 (red) and 0x001F (blue), stored low byte first. As the first is larger,
// the block has four colours, the last two being mixes by thirds: 2 * 255 / 3 = 170 = 0xAA and 255
// / 3 = 85 = 0x55.
const std::uint32_t kE1Palette[4] = {0xFFFF0000, 0xFF0000FF, 0xFFAA0055, 0xFF5500AA};
const Bytes kE3 = {0x10, 0x84, 0x21, 0x08, 0xE4, 0xE4, 0xE4, 0xE4};
// Endpoint 0x8410 holds 16, 32 and 16 in 5, 6 and 5 bits. Repeating the top bits below widens them
// to eight: 16 gives 128 + 4 = 0x84, and 32 gives 128 + 2 = 0x82.
const std::uint32_t kE3Entry0 = 0xFF848284;

// Reads a pixel as one 32-bit word; memcpy avoids any alignment demand on the row. Nothing is
// checked here, so x and y must lie inside the bitmap.
std::uint32_t PixelAt(const TBitmap& bitmap, std::int32_t x, std::int32_t y) {
  std::uint32_t v;
  std::memcpy(&v, bitmap.GetScanline(y) + 4 * x, 4);
  return v;
}

struct Fixture {
  test::TempDir dir;
  std::string Write(const std::string& name, const Bytes& bytes) {
    test::WriteFileBytes(dir / name, bytes);
    return (dir / name).string();
  }
};

// A 5x3 image needs two blocks. Of the second only column 0 is visible, and the bottom row of both
// is cut off.
TEST(DDSReaderTest, EdgeBlocksStoreOnlyVisibleTexelsAndTrailingDataIsIgnored) {
  Fixture f;
  Bytes blocks = kE1;
  blocks.insert(blocks.end(), kE3.begin(), kE3.end());
  blocks.insert(blocks.end(), 40, 0xAB);  // a mipmap level
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadDDSFile(f.Write("t.dds", MakeDDS(5, 3, "DXT1", blocks)), kind);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(kind, akOpaque);
  EXPECT_EQ(bitmap->PixelFormat(), pf32bit);
  ASSERT_EQ(bitmap->Width(), 5);
  ASSERT_EQ(bitmap->Height(), 3);
  // Palette indices are two bits each, lowest bits first: 0xE4 is 11 10 01 00 and reads 0, 1, 2,
  // 3, while 0x1B reads 3, 2, 1, 0. The block's fourth row, 0xFF, lies below the image and must
  // not appear.
  const int entries[3][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 0, 0, 0}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(*bitmap, x, y), kE1Palette[entries[y][x]]) << x << "," << y;
    EXPECT_EQ(PixelAt(*bitmap, 4, y), kE3Entry0) << y;
  }
}

TEST(DDSReaderTest, ClassCountsOnlyVisibleTexels) {
  Fixture f;
  // Three-colour blocks whose only index-3 (transparent black) texels lie in
  // row 3, or in column 3: hidden by a height or width of 3, seen at 4.
  const Bytes row3 = {0x1F, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x00, 0xFF};
  const Bytes column3 = {0x1F, 0x00, 0x00, 0xF8, 0xC0, 0xC0, 0xC0, 0xC0};
  struct Case {
    const Bytes& block;
    std::int32_t width, height;
    TAlphaKind kind;
  } cases[] = {{row3, 4, 3, akOpaque}, {row3, 4, 4, akBinary},
               {column3, 3, 4, akOpaque}, {column3, 4, 4, akBinary}};
  for (const Case& c : cases) {
    TAlphaKind kind = kUnwritten;
    auto bitmap = LoadDDSFile(f.Write("c.dds", MakeDDS(c.width, c.height, "DXT1", c.block)), kind);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.width << "x" << c.height;
    // The last visible corner is the telling pixel: at 4x4 it has index 3 and is transparent
    // black, and with the row or column hidden it has index 0, the blue first endpoint 0x001F.
    EXPECT_EQ(PixelAt(*bitmap, c.width - 1, c.height - 1), c.kind == akBinary ? 0u : 0xFF0000FFu);
  }
}

struct Refusal {
  const char* name;
  Bytes file;
  TAlphaKind kind;  // what the class holds afterwards
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class DDSRefusalTest : public testing::TestWithParam<Refusal> {};

// The class is checked along with the refusal: it stays unwritten in the cases turned down for
// their header or length, but is already akOpaque when a negative size is refused.
TEST_P(DDSRefusalTest, GivesNone) {
  Fixture f;
  TAlphaKind kind = kUnwritten;
  EXPECT_FALSE(LoadDDSFile(f.Write("r.dds", GetParam().file), kind));
  EXPECT_EQ(kind, GetParam().kind);
}

// Works on its own copy. A size above the current one would pad with zeros instead of cutting.
Bytes Truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Several cases sit one step past a limit: 127 bytes of a 128-byte header, or 31 bytes where an
// 8x4 DXT5 image needs two blocks of 16. The unsupported formats carry enough data, so length is
// not what refuses them. The huge size asks for 2^29 by 2^29 blocks, 2^62 bytes in all, which
// 32-bit arithmetic cannot hold. The names become test names, so they may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DDSRefusalTest,
    testing::Values(
        Refusal{"Empty", {}, kUnwritten},
        Refusal{"HeaderCutShort", Truncated(MakeDDS(4, 4, "DXT1", kE1), 127), kUnwritten},
        Refusal{"LowerCaseMagic", MakeDDS(4, 4, "DXT1", kE1, "dds "), kUnwritten},
        Refusal{"MagicDDSX", MakeDDS(4, 4, "DXT1", kE1, "DDSX"), kUnwritten},
        Refusal{"LowerCaseFourCC", MakeDDS(4, 4, "dxt5", Bytes(16)), kUnwritten},
        Refusal{"DXT3", MakeDDS(4, 4, "DXT3", Bytes(16)), kUnwritten},
        Refusal{"ExtendedHeader", MakeDDS(4, 4, "DX10", Bytes(200)), kUnwritten},
        Refusal{"GridCutShort", MakeDDS(8, 4, "DXT5", Bytes(31)), kUnwritten},
        Refusal{"HugeSizeShortFile", MakeDDS(0x7FFFFFFF, 0x7FFFFFFF, "DXT5", Bytes(64)), kUnwritten},
        Refusal{"NegativeWidth", MakeDDS(-4, 4, "DXT1", kE1), akOpaque},
        Refusal{"NegativeHeight", MakeDDS(4, -2147483647 - 1, "DXT1", kE1), akOpaque}),
    [](const auto& param) { return std::string(param.param.name); });

// The two entry points differ here: LoadDDSFile returns a bitmap of width 0, while LoadImageFile
// gives none. The class is reset in between, so the second check shows that LoadImageFile stored
// it too.
TEST(DDSReaderTest, ZeroSizeIsClassifiedOpaqueAndRejectedAsEmpty) {
  Fixture f;
  const std::string name = f.Write("z.dds", MakeDDS(0, 16, "DXT1", {}));
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadDDSFile(name, kind);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->Width(), 0);
  EXPECT_EQ(kind, akOpaque);
  kind = kUnwritten;
  EXPECT_FALSE(LoadImageFile(name, kind));
  EXPECT_EQ(kind, akOpaque);
}

TEST(DDSReaderTest, FourCCDecidesWhateverThePixelFormatFlagsSay) {
  Fixture f;
  Bytes file = MakeDDS(4, 4, "DXT1", kE1);
  PutLE32(file, 80, 0x40);  // flags claiming uncompressed RGB
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadDDSFile(f.Write("f.dds", file), kind);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(PixelAt(*bitmap, 0, 0), kE1Palette[0]);
}

struct RouteCase {
  const char* name;
  // The characters that end a directory part. Passing them in lets both path conventions be tested
  // on any platform.
  const char* delimiters;
  bool toDDS;
};

void PrintTo(const RouteCase& r, std::ostream* os) { *os << r.name << " with " << r.delimiters; }

class RoutingTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, ExtensionDecides) {
  EXPECT_EQ(IsDDSFileName(GetParam().name, GetParam().delimiters), GetParam().toDDS);
}

// Only the text after the last dot counts, and a delimiter after that dot leaves no extension:
// "dir.dds\\x" has none when the backslash delimits. In "a.dds/c" with "\\:" the slash is an
// ordinary character, so the extension is "dds/c" and does not match. The last name holds a
// two-byte UTF-8 letter, which must not pass for a D; the hex escape ends at the s because that is
// no hex digit.
INSTANTIATE_TEST_SUITE_P(
    Names, RoutingTest,
    testing::Values(RouteCase{"x.DDS", "/", true}, RouteCase{"x.dDs", "/", true},
                    RouteCase{"pic.dds", "/", true}, RouteCase{"a.b/c.dds", "/", true},
                    RouteCase{"a.b/c.dds", "\\:", true}, RouteCase{"C:\\t\\x.Dds", "\\:", true},
                    RouteCase{"C:x.dds", "\\:", true}, RouteCase{"x.dds.bmp", "/", false},
                    RouteCase{"x.dds.bmp", "\\:", false}, RouteCase{"x.ddsx", "/", false},
                    RouteCase{"x.ddsx", "\\:", false}, RouteCase{"dds", "/", false},
                    RouteCase{"x.dds/c", "/", false}, RouteCase{"dir.dds\\x", "\\:", false},
                    RouteCase{"dir.dds:x", "\\:", false}, RouteCase{"a.dds/c", "\\:", false},
                    RouteCase{"x.d\xC3\xA9s", "/", false}));

// The same valid DDS bytes load under one name and are refused under the other, so the content
// does not override the extension.
TEST(RoutingTest, LoaderSendsOnlyDDSNamesToTheDDSReader) {
  Fixture f;
  const Bytes dds = MakeDDS(4, 4, "DXT1", kE1);
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadImageFile(f.Write("x.dDs", dds), kind);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(kind, akOpaque);
  kind = kUnwritten;
  EXPECT_FALSE(LoadImageFile(f.Write("x.dds.bmp", dds), kind));
  EXPECT_EQ(kind, kUnwritten);
}

// The 4x4 sample's one block has colour endpoints in three-colour order
// (c0 < c1); in a DXT5 block they still give four colours and no
// transparent black. Expected texels worked out by hand from the block.
TEST(DDSSampleTest, DXT5ColourBlockIsAlwaysFourColour) {
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadDDSFile(
      (test::TestDataDir() / "dds" / "dxt5-colorblock-alpha-issue-4142.dds").string(), kind);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(kind, akPartial);
  // Row by row as 0xAARRGGBB. The alphas run from 0x5A to 0x62, neither clear nor solid, hence
  // akPartial above.
  const std::uint32_t expected[16] = {
      0x5DC68808, 0x5DC68808, 0x5CC68A08, 0x5CC68A08, 0x62C68808, 0x60C68708,
      0x5FC68708, 0x5EC68808, 0x60C68608, 0x60C68608, 0x5EC68708, 0x5EC68808,
      0x60C68608, 0x5DC68708, 0x5AC68708, 0x5DC68A08};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(PixelAt(*bitmap, i % 4, i / 4), expected[i]) << i;
}

class DDSReferenceTest : public testing::TestWithParam<const char*> {};

// Pixels match a decoding made independently of this project.
TEST_P(DDSReferenceTest, MatchesReferenceDecoding) {
  const auto base = test::TestDataDir() / "dds" / GetParam();
  TAlphaKind kind = kUnwritten;
  auto bitmap = LoadImageFile(base.string() + ".dds", kind);
  ASSERT_TRUE(bitmap);
  // The reference yields colours only, so here the class is merely checked to have been stored.
  EXPECT_NE(kind, kUnwritten);
  const test::DecodedPng reference = test::DecodePng(test::ReadFileBytes(base.string() + ".png"));
  // Sizes must agree before the loop, which indexes the reference with the bitmap's coordinates.
  ASSERT_EQ(static_cast<std::uint32_t>(bitmap->Width()), reference.width);
  ASSERT_EQ(static_cast<std::uint32_t>(bitmap->Height()), reference.height);
  std::size_t mismatches = 0;
  for (std::int32_t y = 0; y < bitmap->Height(); ++y) {
    for (std::int32_t x = 0; x < bitmap->Width(); ++x) {
      const std::uint8_t* p = bitmap->GetScanline(y) + 4 * x;
      const std::uint8_t* r = &reference.rgb[3 * (static_cast<std::size_t>(y) * reference.width + x)];
      // The bitmap keeps blue first and the reference red first. Alpha is not compared, and
      // mismatches are counted so that a bad decode gives one failure instead of one per pixel.
      if (p[2] != r[0] || p[1] != r[1] || p[0] != r[2]) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Samples, DDSReferenceTest,
                         testing::Values("dxt1-rgb-4bbp-noalpha_MipMaps-1",
                                         "dxt5-argb-8bbp-interpolatedalpha_MipMaps-1"));

TEST(DDSSampleTest, UnsupportedSamplesAreRefused) {
  for (const char* name : {"dxt3-argb-8bbp-explicitalpha_MipMaps-1.dds", "bc1.dds"}) {
    TAlphaKind kind = kUnwritten;
    EXPECT_FALSE(LoadImageFile((test::TestDataDir() / "dds" / name).string(), kind)) << name;
    EXPECT_EQ(kind, kUnwritten) << name;
  }
}

// Random blocks for an odd-sized image: colour endpoints in both orders,
// every alpha mode.
Bytes RandomGrid(std::int32_t width, std::int32_t height, bool isDXT1, std::uint32_t seed) {
  // Sizes are rounded up to whole blocks: 1001 by 777 gives 251 by 195. With a fixed seed mt19937
  // yields the same bytes on every run.
  const std::size_t blocks = static_cast<std::size_t>((width + 3) / 4) * static_cast<std::size_t>((height + 3) / 4);
  Bytes grid(blocks * (isDXT1 ? 8 : 16));
  std::mt19937 rng(seed);
  for (auto& b : grid) b = static_cast<std::uint8_t>(rng());
  return grid;
}

// The image as the plain block decoder gives it, block by block: the
// visible texels of every whole block in `blocks`, zero elsewhere.
Bytes ReferenceImage(const Bytes& blocks, bool isDXT1, std::int32_t width, std::int32_t height) {
  Bytes image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const std::size_t blockSize = isDXT1 ? 8 : 16;
  std::size_t at = 0;
  for (std::int32_t y = 0; y < height; y += 4) {
    for (std::int32_t x = 0; x < width; x += 4, at += blockSize) {
      // Stops at the first block that is not complete. Its bytes are not decoded, and the rest of
      // the image keeps the zeros it was created with.
      if (at + blockSize > blocks.size()) return image;
      std::uint8_t grid[64];
      DecodeDXTBlockReference(grid, blocks.data() + at, isDXT1, 16);
      // Copies only texels inside the image, since blocks at the right and bottom edges reach past
      // it.
      for (std::int32_t r = 0; r < 4 && y + r < height; ++r) {
        for (std::int32_t c = 0; c < 4 && x + c < width; ++c) {
          std::memcpy(&image[(static_cast<std::size_t>(y + r) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x + c)) * 4],
                      grid + r * 16 + c * 4, 4);
        }
      }
    }
  }
  return image;
}

// Goes through GetScanline for each row, so the result is top row first and tightly packed however
// the bitmap arranges its storage.
Bytes BitmapBytes(const TBitmap& bitmap) {
  Bytes bytes;
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* row = bitmap.GetScanline(y);
    bytes.insert(bytes.end(), row, row + static_cast<std::size_t>(bitmap.Width()) * 4);
  }
  return bytes;
}

// When a grid is cut short, the tests expect zeros where no block was decoded, so a new bitmap's
// pixels must be zero by the end of the decode.
std::unique_ptr<TBitmap> NewBitmap(std::int32_t width, std::int32_t height) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(pf32bit);
  bitmap->SetSize(width, height);
  return bitmap;
}

struct BandedDecodeCase {
  bool isDXT1;
  std::size_t keptBytes;  // of the grid; the rest is cut off
};

class BandedDecodeTest : public testing::TestWithParam<BandedDecodeCase> {};

// Whatever the number of threads, an odd-sized image decodes to exactly what
// the plain decoder gives block by block, a grid cut short (mid-row, in a
// band of its own) included.
TEST_P(BandedDecodeTest, AnyThreadCountGivesThePlainDecoding) {
  const BandedDecodeCase& c = GetParam();
  constexpr std::int32_t kWidth = 1001;
  constexpr std::int32_t kHeight = 777;
  Bytes blocks = RandomGrid(kWidth, kHeight, c.isDXT1, 14);
  // The minimum keeps resize from growing the grid; the largest size_t therefore means that
  // nothing is cut.
  blocks.resize(std::min(blocks.size(), c.keptBytes));
  const Bytes expected = ReferenceImage(blocks, c.isDXT1, kWidth, kHeight);
  // The 195 rows of blocks do not divide evenly by 2 or 8, so bands of unequal height are covered.
  // Each count gets a new bitmap, or pixels from an earlier pass could hide a block that was
  // missed.
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    auto bitmap = NewBitmap(kWidth, kHeight);
    DecodeDXTImage(blocks, c.isDXT1, kWidth, kHeight, *bitmap, PutBlockPixels, threads);
    EXPECT_TRUE(BitmapBytes(*bitmap) == expected) << threads << " threads";
  }
}

// The DXT1 cut leaves 201,807 bytes: 100 rows of 2008, then 125 whole blocks and 7 bytes of
// another, which must be ignored. The DXT5 cut falls exactly between two blocks, seven into a row.
INSTANTIATE_TEST_SUITE_P(Grids, BandedDecodeTest,
                         testing::Values(BandedDecodeCase{true, ~std::size_t{0}},
                                         BandedDecodeCase{false, ~std::size_t{0}},
                                         // 100.5 of 195 rows of blocks, plus 3 bytes
                                         BandedDecodeCase{true, 251 * 8 * 201 / 2 + 3},
                                         BandedDecodeCase{false, 251 * 16 * 100 + 16 * 7}));

std::mutex gWriterMutex;
// Threads that wrote each row of blocks, keyed by the row's top pixel line. Guarded by
// gWriterMutex while a decode is running.
std::map<std::int32_t, std::set<std::thread::id>> gWriterThreads;

// Fails at two blocks, the first of which lies in the second band of four.
void FailingWriter(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y) {
  if ((x == 8 && y == 60) || (x == 0 && y == 120)) {
    throw std::runtime_error("block " + std::to_string(x) + "," + std::to_string(y));
  }
  PutBlockPixels(bitmap, grid, x, y);
}

// Pixels are written before the lock is taken, so the threads still decode side by side and only
// the bookkeeping is serialised.
void RecordingWriter(TBitmap& bitmap, const std::uint8_t* grid, std::int32_t x, std::int32_t y) {
  PutBlockPixels(bitmap, grid, x, y);
  const std::lock_guard<std::mutex> lock(gWriterMutex);
  gWriterThreads[y].insert(std::this_thread::get_id());
}

// With four threads both failing blocks may throw, in different bands and in either order of time.
// The one earlier in the grid must win, as it does with a single thread, and the coordinates in
// the message tell which it was.
TEST(BandedDecodeTest, WritersFailureFirstInGridOrderIsRaised) {
  const Bytes blocks = RandomGrid(37, 150, false, 3);
  for (unsigned threads : {1u, 4u}) {
    auto bitmap = NewBitmap(37, 150);
    try {
      DecodeDXTImage(blocks, false, 37, 150, *bitmap, FailingWriter, threads);
      ADD_FAILURE() << "nothing raised with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "block 8,60") << threads << " threads";
    }
  }
}

// Each thread writes whole contiguous bands of rows, so it is the first to
// touch the pages it fills.
TEST(BandedDecodeTest, EachThreadWritesOneContiguousBandOfRows) {
  const Bytes blocks = RandomGrid(64, 64, true, 5);
  auto bitmap = NewBitmap(64, 64);
  // The map outlives the test, so entries from an earlier run in the same process would be counted
  // as well.
  gWriterThreads.clear();
  DecodeDXTImage(blocks, true, 64, 64, *bitmap, RecordingWriter, 4);
  ASSERT_EQ(gWriterThreads.size(), 16u);
  std::set<std::thread::id> all;
  for (std::int32_t y = 0; y < 64; y += 4) {
    ASSERT_EQ(gWriterThreads[y].size(), 1u) << y;
    // With 16 rows of blocks and four threads a band is four rows, or 16 pixel lines. y / 16 * 16
    // is the band's first line, for example 16 for y = 24, and every row must have the same writer
    // as that one.
    EXPECT_EQ(gWriterThreads[y], gWriterThreads[y / 16 * 16]) << y;
    all.insert(*gWriterThreads[y].begin());
  }
  EXPECT_EQ(all.size(), 4u);
}

struct BlocksReadCase {
  bool isDXT1;
  std::int32_t width;
  std::int32_t height;
  unsigned threads;
};

class BlocksReadTest : public testing::TestWithParam<BlocksReadCase> {};

// The data the walk tells of is never read again: overwriting each piece as
// soon as it is told of leaves the decoding unchanged. Together the pieces
// are the whole grid, each byte once.
TEST_P(BlocksReadTest, ToldPiecesCoverTheGridAndAreNeverReadAgain) {
  const BlocksReadCase& c = GetParam();
  Bytes blocks = RandomGrid(c.width, c.height, c.isDXT1, 21);
  // Has to be computed before the decode, because the callback below destroys the blocks.
  const Bytes expected = ReferenceImage(blocks, c.isDXT1, c.width, c.height);
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  auto bitmap = NewBitmap(c.width, c.height);
  DecodeDXTImage(blocks, c.isDXT1, c.width, c.height, *bitmap, PutBlockPixels, c.threads,
                 [&](std::span<const std::uint8_t> piece) {
                   const auto begin = static_cast<std::size_t>(piece.data() - blocks.data());
                   // If the decoder came back to these bytes it would read 0xA5 and produce wrong
                   // pixels. The fill needs no lock as long as pieces do not overlap, which the
                   // checks below establish; the shared list does need one.
                   std::fill_n(blocks.begin() + static_cast<std::ptrdiff_t>(begin), piece.size(), 0xA5);
                   const std::lock_guard<std::mutex> lock(mutex);
                   pieces.emplace_back(begin, begin + piece.size());
                 });
  EXPECT_TRUE(BitmapBytes(*bitmap) == expected);
  // Threads report in no fixed order. Once sorted, each piece must start where the previous one
  // ended, which rules out gaps and overlaps, and no piece may be empty.
  std::sort(pieces.begin(), pieces.end());
  std::size_t covered = 0;
  for (const auto& [begin, end] : pieces) {
    EXPECT_EQ(begin, covered);
    EXPECT_LT(begin, end);
    covered = end;
  }
  EXPECT_EQ(covered, blocks.size());
}

// The small grids include a single block of 8 bytes. The last one has 1025 by 258 blocks,
// 2,115,600 bytes, with both dimensions ending in partly visible blocks.
INSTANTIATE_TEST_SUITE_P(Grids, BlocksReadTest,
                         testing::Values(BlocksReadCase{true, 1, 1, 1}, BlocksReadCase{false, 5, 3, 1},
                                         BlocksReadCase{true, 13, 37, 3},
                                         // 2.2 MiB of blocks: pieces within a band
                                         BlocksReadCase{false, 2048, 1100, 1},
                                         BlocksReadCase{false, 2048, 1100, 3},
                                         BlocksReadCase{true, 4099, 1030, 2}));

}  // namespace
}  // namespace surfex
