/*
 * Checks two decoders that turn one DXT1 or DXT5 block into 4 x 4 texels of blue, green, red and
 * alpha, and the function that builds the DXT5 alpha palette. The DecoderTest cases run both
 * decoders against texels worked out by hand. The FastDecoderTest cases then take
 * DecodeDXTBlockReference as the yardstick for endpoint sweeps and random blocks, so an error
 * shared by both decoders can only show in the worked cases. The last tests look at memory use: a
 * reused grid, a wider pitch and reads past the block's ends.
 */
#include "DDS/dxt_block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace surfex {
namespace {

using TBlock = std::vector<std::uint8_t>;
using TGrid = std::array<std::uint8_t, 64>;
using TTexel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha
using TDecodeFn = void (*)(std::uint8_t*, const std::uint8_t*, bool, std::int32_t);

struct TDecoder {
  const char* name;
  TDecodeFn decode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// TDecoder. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const TDecoder& decoder, std::ostream* os) { *os << decoder.name; }

const TDecoder kDecoders[] = {{"Fast", DecodeDXTBlock}, {"Reference", DecodeDXTBlockReference}};

// The name becomes part of the test's name, so kDecoders entries must be unique and hold only
// letters, digits and underscores.
std::string DecoderName(const testing::TestParamInfo<TDecoder>& info) { return info.param.name; }

// The block's size picks the format: 8 bytes means DXT1, anything else is decoded as DXT5. The
// grid is filled beforehand so that a byte the decoder skips keeps a known value.
TGrid Decode(TDecodeFn decode, const TBlock& block, std::uint8_t fill = 0xCD) {
  TGrid grid;
  grid.fill(fill);
  decode(grid.data(), block.data(), block.size() == 8, 16);
  return grid;
}

// Texel i is row i / 4, column i % 4. The offset 4 * i holds only for grids decoded with a pitch
// of 16.
TTexel TexelOf(const TGrid& grid, int i) {
  return {grid[4 * i], grid[4 * i + 1], grid[4 * i + 2], grid[4 * i + 3]};
}

// A DXT5 alpha half from sixteen 3-bit indices, texel i at bits 3i to 3i + 2
// of the 48-bit little-endian field.
std::array<std::uint8_t, 6> PackAlphaIndices(const std::array<int, 16>& indices) {
  std::uint64_t field = 0;
  for (int i = 0; i < 16; ++i) {
    // Sixteen indices of 2 set bits 1, 4, 7 and so on, which gives the bytes 92 24 49 92 24 49.
    field |= static_cast<std::uint64_t>(indices[i]) << (3 * i);
  }
  std::array<std::uint8_t, 6> bytes{};
  for (int b = 0; b < 6; ++b) {
    bytes[b] = static_cast<std::uint8_t>(field >> (8 * b));
  }
  return bytes;
}

// Lays out the 16 bytes in order: two alpha endpoints, six alpha index bytes, two colour endpoints
// and four colour index bytes, with the colour fields low byte first. The alpha indices come
// already packed, so tests can also pass raw patterns.
TBlock Dxt5Block(std::uint8_t a0, std::uint8_t a1, const std::array<std::uint8_t, 6>& alphaIndices,
                 std::uint16_t c0, std::uint16_t c1, std::uint32_t colourIndices) {
  TBlock block{a0, a1};
  block.insert(block.end(), alphaIndices.begin(), alphaIndices.end());
  const std::uint8_t colour[8] = {
      static_cast<std::uint8_t>(c0),            static_cast<std::uint8_t>(c0 >> 8),
      static_cast<std::uint8_t>(c1),            static_cast<std::uint8_t>(c1 >> 8),
      static_cast<std::uint8_t>(colourIndices), static_cast<std::uint8_t>(colourIndices >> 8),
      static_cast<std::uint8_t>(colourIndices >> 16),
      static_cast<std::uint8_t>(colourIndices >> 24)};
  block.insert(block.end(), colour, colour + 8);
  return block;
}

// A DXT1 block has the same layout as the colour half of a DXT5 block, so the last eight bytes are
// all it needs.
TBlock Dxt1Block(std::uint16_t c0, std::uint16_t c1, std::uint32_t colourIndices) {
  TBlock block = Dxt5Block(0, 0, {}, c0, c1, colourIndices);
  return TBlock(block.begin() + 8, block.end());
}

class DecoderTest : public testing::TestWithParam<TDecoder> {};


TEST_P(DecoderTest, ExpandsFieldsByRepeatingHighBits) {
  struct TCase {
    int bits;
    int field;
    int expected;
  };
  // A 5-bit field v expands to (v << 3) | (v >> 2) and a 6-bit one to (v << 2) | (v >> 4). So 28
  // gives 224 + 7 = 231, and 48 in six bits gives 192 + 3 = 195. The list includes both ends,
  // which must reach exactly 0 and 255.
  const TCase cases[] = {{5, 0, 0},    {5, 1, 8},    {5, 3, 24},   {5, 4, 33},
                         {5, 15, 123}, {5, 16, 132}, {5, 28, 231}, {5, 31, 255},
                         {6, 0, 0},    {6, 1, 4},    {6, 11, 44},  {6, 16, 65},
                         {6, 31, 125}, {6, 32, 130}, {6, 48, 195}, {6, 63, 255}};
  for (const TCase& c : cases) {
    // Index word 0: every texel shows entry 0, the expanded c0, whatever the mode.
    if (c.bits == 5) {
      // Blue sits in bits 0 to 4 and red in bits 11 to 15. Both are five bits wide, so one
      // expected value serves for both, and the zeros in the other channels show that nothing
      // leaks across.
      const auto blue = static_cast<std::uint16_t>(c.field);
      const auto red = static_cast<std::uint16_t>(c.field << 11);
      EXPECT_EQ(TexelOf(Decode(GetParam().decode, Dxt1Block(blue, 0, 0)), 5),
                (TTexel{static_cast<std::uint8_t>(c.expected), 0, 0, 255}))
          << "blue field " << c.field;
      EXPECT_EQ(TexelOf(Decode(GetParam().decode, Dxt1Block(red, 0, 0)), 5),
                (TTexel{0, 0, static_cast<std::uint8_t>(c.expected), 255}))
          << "red field " << c.field;
    } else {
      // Green is the six-bit field, in bits 5 to 10.
      const auto green = static_cast<std::uint16_t>(c.field << 5);
      EXPECT_EQ(TexelOf(Decode(GetParam().decode, Dxt1Block(green, 0, 0)), 5),
                (TTexel{0, static_cast<std::uint8_t>(c.expected), 0, 255}))
          << "green field " << c.field;
    }
  }
}


// A block's bytes and the 16 texels it must give, written out by hand so that the expectation
// doesn't depend on either decoder.
struct TWorkedBlock {
  const char* name;
  TBlock bytes;
  std::array<TTexel, 16> texels;
};

// Texels from a typed palette and the entry each texel shows.
std::array<TTexel, 16> FromPalette(const std::array<TTexel, 4>& palette,
                                   const std::array<int, 16>& entries) {
  std::array<TTexel, 16> texels{};
  for (int i = 0; i < 16; ++i) {
    texels[i] = palette[entries[i]];
  }
  return texels;
}

std::vector<TWorkedBlock> WorkedBlocks() {
  // Matches the index bytes E4 1B 00 FF. Each byte is one row with the leftmost texel in the low
  // bits, so E4 reads 0, 1, 2, 3 and 1B reads 3, 2, 1, 0.
  const std::array<int, 16> e1Entries{0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 0, 0, 3, 3, 3, 3};
  const std::array<int, 16> rowEntries{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
  const TTexel e5Row0[4] = {{0xFF, 0x00, 0x00, 0xFF},
                            {0x00, 0x00, 0xFF, 0x00},
                            {0xAA, 0x00, 0x55, 0xDA},
                            {0x55, 0x00, 0xAA, 0xB6}};
  const TTexel e5Row1[4] = {{0xFF, 0x00, 0x00, 0x91},
                            {0x00, 0x00, 0xFF, 0x6D},
                            {0xAA, 0x00, 0x55, 0x48},
                            {0x55, 0x00, 0xAA, 0x24}};
  const TTexel e6Row0[4] = {{0x00, 0x00, 0xFF, 0x00},
                            {0xFF, 0x00, 0x00, 0xFF},
                            {0x55, 0x00, 0xAA, 0x33},
                            {0xAA, 0x00, 0x55, 0x66}};
  const TTexel e6Row1[4] = {{0x00, 0x00, 0xFF, 0x99},
                            {0xFF, 0x00, 0x00, 0xCC},
                            {0x55, 0x00, 0xAA, 0x00},
                            {0xAA, 0x00, 0x55, 0xFF}};
  // Eight 3-bit indices fill three bytes, so an alpha field that repeats after three bytes repeats
  // every two rows. Rows 0 and 2 therefore match row0, and rows 1 and 3 match row1.
  const auto repeatRows = [](const TTexel(&row0)[4], const TTexel(&row1)[4]) {
    std::array<TTexel, 16> texels{};
    for (int i = 0; i < 16; ++i) {
      texels[i] = ((i / 4) % 2 == 0 ? row0 : row1)[i % 4];
    }
    return texels;
  };
  std::array<TTexel, 16> e7{};
  for (int i = 0; i < 16; ++i) {
    e7[i] = i < 8 ? TTexel{0, 0, 0, 0xFF} : TTexel{0, 0, 0, 0};
  }
  // E1 and E2 swap the same two endpoints and so switch DXT1 between its modes: entry 2 is a third
  // of the way in E1 and halfway, 255 / 2 = 127, in E2. E3 pins the rounding, which is down and
  // after expansion: (2 * 0x84 + 0x08) / 3 = 272 / 3 = 90 = 0x5A. E5 and E6 do the same for the
  // two alpha modes.
  return {
      {"E1",
       {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0x1B, 0x00, 0xFF},
       FromPalette({{{0x00, 0x00, 0xFF, 0xFF},
                     {0xFF, 0x00, 0x00, 0xFF},
                     {0x55, 0x00, 0xAA, 0xFF},
                     {0xAA, 0x00, 0x55, 0xFF}}},
                   e1Entries)},
      {"E2",
       {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0x1B, 0x00, 0xFF},
       FromPalette({{{0xFF, 0x00, 0x00, 0xFF},
                     {0x00, 0x00, 0xFF, 0xFF},
                     {0x7F, 0x00, 0x7F, 0xFF},
                     {0x00, 0x00, 0x00, 0x00}}},
                   e1Entries)},
      {"E3",
       {0x10, 0x84, 0x21, 0x08, 0xE4, 0xE4, 0xE4, 0xE4},
       FromPalette({{{0x84, 0x82, 0x84, 0xFF},
                     {0x08, 0x04, 0x08, 0xFF},
                     {0x5A, 0x58, 0x5A, 0xFF},
                     {0x31, 0x2E, 0x31, 0xFF}}},
                   rowEntries)},
      {"E4",
       {0x10, 0x84, 0x10, 0x84, 0xE4, 0xE4, 0xE4, 0xE4},
       FromPalette({{{0x84, 0x82, 0x84, 0xFF},
                     {0x84, 0x82, 0x84, 0xFF},
                     {0x84, 0x82, 0x84, 0xFF},
                     {0x00, 0x00, 0x00, 0x00}}},
                   rowEntries)},
      {"E5",
       {0xFF, 0x00, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0xE4,
        0xE4},
       repeatRows(e5Row0, e5Row1)},
      {"E6",
       {0x00, 0xFF, 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA, 0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4,
        0xE4},
       repeatRows(e6Row0, e6Row1)},
      {"E7",
       {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA,
        0xAA},
       e7},
  };
}

TEST_P(DecoderTest, DecodesWorkedBlocks) {
  for (const TWorkedBlock& worked : WorkedBlocks()) {
    const TGrid grid = Decode(GetParam().decode, worked.bytes);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(TexelOf(grid, i), worked.texels[i]) << worked.name << " texel " << i;
    }
  }
}

TEST_P(DecoderTest, ColourModeEdgeCases) {
  const TTexel opaqueBlack{0, 0, 0, 0xFF};
  const TTexel transparentBlack{0, 0, 0, 0};
  struct TCase {
    const char* name;
    TBlock block;
    std::array<TTexel, 4> entries;  // texels 0-3 show entries 0-3 (index byte E4)
  };
  // DXT1 compares its endpoints: c0 > c1 gives four opaque colours, anything else gives three and
  // a transparent black. DXT5 colour ignores the order and takes its alpha from the other half, so
  // equal endpoints don't make entry 3 transparent there.
  const TCase cases[] = {
      {"DXT1 both endpoints zero",
       Dxt1Block(0, 0, 0xE4E4E4E4),
       {opaqueBlack, opaqueBlack, opaqueBlack, transparentBlack}},
      // c0 < c1 stays in four-colour mode for DXT5: entries 2 and 3 are
      // thirds, opaque; the alpha block (all entry 7 of (0, 0)) gives 255.
      {"DXT5 c0 < c1",
       Dxt5Block(0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x001F, 0xF800, 0xE4E4E4E4),
       {TTexel{0xFF, 0, 0, 0xFF}, TTexel{0, 0, 0xFF, 0xFF}, TTexel{0xAA, 0, 0x55, 0xFF},
        TTexel{0x55, 0, 0xAA, 0xFF}}},
      {"DXT5 both endpoints zero",
       Dxt5Block(0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0xE4E4E4E4),
       {opaqueBlack, opaqueBlack, opaqueBlack, opaqueBlack}},
      // Equal endpoints put DXT1 in three-colour mode.
      {"DXT1 equal endpoints",
       Dxt1Block(0xFFFF, 0xFFFF, 0xE4E4E4E4),
       {TTexel{0xFF, 0xFF, 0xFF, 0xFF}, TTexel{0xFF, 0xFF, 0xFF, 0xFF},
        TTexel{0xFF, 0xFF, 0xFF, 0xFF}, transparentBlack}},
  };
  for (const TCase& c : cases) {
    const TGrid grid = Decode(GetParam().decode, c.block);
    for (int i = 0; i < 16; ++i) {
      // The index byte E4 is the same in all four rows, so column i % 4 shows entry i % 4.
      EXPECT_EQ(TexelOf(grid, i), c.entries[i % 4]) << c.name << " texel " << i;
    }
  }

  // With every index 3, both-zero endpoints give 16 transparent black texels.
  const TGrid allThree = Decode(GetParam().decode, Dxt1Block(0, 0, 0xFFFFFFFF));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(TexelOf(allThree, i), transparentBlack) << "texel " << i;
  }
}


struct TPaletteCase {
  std::uint8_t a0;
  std::uint8_t a1;
  std::array<std::uint8_t, 8> palette;
};

// With a0 > a1, entries 2 to 7 step in sevenths, rounded down: for (200, 100) entry 2 is (6 * 200
// + 100) / 7 = 185. Otherwise entries 2 to 5 step in fifths and 6 and 7 are fixed at 0 and 255, so
// (0, 5) gives 1, 2, 3, 4. Equal endpoints belong to the second mode. (255, 254) and (1, 0) have
// the smallest possible gap, where rounding up would show at once.
const TPaletteCase kPaletteCases[] = {
    {0x80, 0x80, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 255}},
    {0, 0, {0, 0, 0, 0, 0, 0, 0, 255}},
    {255, 254, {255, 254, 254, 254, 254, 254, 254, 254}},
    {1, 0, {1, 0, 0, 0, 0, 0, 0, 0}},
    {255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
    {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
    {200, 100, {200, 100, 185, 171, 157, 142, 128, 114}},
    {0, 5, {0, 5, 1, 2, 3, 4, 0, 255}},
};

TEST(DXTAlphaPaletteTest, MatchesWorkedPalettes) {
  for (const TPaletteCase& c : kPaletteCases) {
    // The braces turn the endpoints into ints, because a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(DXTAlphaPalette(c.a0, c.a1), c.palette) << int{c.a0} << ", " << int{c.a1};
  }
}

TEST_P(DecoderTest, AlphaTexelsFollowPalette) {
  // Texel i uses alpha index i mod 8, so each palette entry shows twice.
  const auto indices = PackAlphaIndices({0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7});
  // The same palettes are now read through a full decode, which also covers unpacking the 3-bit
  // indices and picking the mode.
  for (const TPaletteCase& c : kPaletteCases) {
    const TGrid grid = Decode(GetParam().decode, Dxt5Block(c.a0, c.a1, indices, 0xF800, 0x001F, 0));
    for (int i = 0; i < 16; ++i) {
      // Colour entry 0 is pure red; the alpha byte comes from the alpha block.
      EXPECT_EQ(TexelOf(grid, i), (TTexel{0, 0, 0xFF, c.palette[i % 8]}))
          << int{c.a0} << ", " << int{c.a1} << " texel " << i;
    }
  }
}

// Runs each TEST_P above once per entry of kDecoders. A decoder added to that array gets all of
// them without further changes.
INSTANTIATE_TEST_SUITE_P(Decoders, DecoderTest, testing::ValuesIn(kDecoders), DecoderName);


// Returns a result with its own message, so callers can wrap it in ASSERT_TRUE and still see the
// block and both grids. The text is built only on a mismatch, which keeps the long loops below
// cheap.
testing::AssertionResult SameDecode(const TBlock& block) {
  // Different fills show any byte that a decoder leaves unwritten.
  const TGrid fast = Decode(DecodeDXTBlock, block, 0x00);
  const TGrid reference = Decode(DecodeDXTBlockReference, block, 0xFF);
  if (fast == reference) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "block " << testing::PrintToString(block) << " gives "
                                     << testing::PrintToString(fast) << ", reference "
                                     << testing::PrintToString(reference);
}

TEST(FastDecoderTest, AgreesOnEveryAlphaEndpointPair) {
  // Mixed indices use all eight entries, and the uniform patterns suit a decoder that treats a
  // block of one index apart. The half-and-half patterns change at bit 24, where texel 8 and so
  // row 2 begins.
  const std::array<std::array<std::uint8_t, 6>, 7> indexPatterns{{
      PackAlphaIndices({0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}),
      PackAlphaIndices({7, 6, 5, 4, 3, 2, 1, 0, 3, 5, 7, 1, 6, 0, 2, 4}),
      {0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0, 0, 0, 0xFF, 0xFF, 0xFF},  // rows 0-1 index 0, rows 2-3 index 7
      {0xFF, 0xFF, 0xFF, 0, 0, 0},
      {0x92, 0x24, 0x49, 0x92, 0x24, 0x49},  // every index 2
  }};
  // The counters are ints because a std::uint8_t could never reach 256 and the loop would not end.
  // With seven patterns this makes 65536 * 7 = 458752 blocks.
  for (int a0 = 0; a0 < 256; ++a0) {
    for (int a1 = 0; a1 < 256; ++a1) {
      for (const auto& indices : indexPatterns) {
        ASSERT_TRUE(SameDecode(Dxt5Block(static_cast<std::uint8_t>(a0),
                                         static_cast<std::uint8_t>(a1), indices, 0x7BEF, 0x0821,
                                         0xE41B4E93)));
      }
    }
  }
}

TEST(FastDecoderTest, AgreesOnEveryColourEndpointOrder) {
  // The last two words differ from a uniform block in texel 0 alone: 0xFFFFFFFE has index 2 there
  // and 3 elsewhere, 0xAAAAAAAB the reverse.
  const std::uint32_t indexWords[] = {0xE4E4E4E4, 0xFFFFFFFF, 0xAAAAAAAA, 0x00000000,
                                      0x55555555, 0x1B1B1B1B, 0xFFFFFFFE, 0xAAAAAAAB};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> endpoints = {
      {0, 0}, {0xFFFF, 0xFFFF}, {0xFFFF, 0}, {0, 0xFFFF}, {0xF800, 0x001F}, {0x001F, 0xF800},
      {0x07E0, 0x07E0}, {0x8410, 0x8411}, {0x8411, 0x8410}};
  // Every value against itself and its neighbours: c0 = c1, c0 > c1, c0 < c1.
  for (std::uint32_t v = 0; v < 0x10000; v += 7) {
    const auto c = static_cast<std::uint16_t>(v);
    endpoints.push_back({c, c});
    // At v = 0 this wraps to 0xFFFF, so that pair has c0 < c1 and not c0 > c1.
    endpoints.push_back({c, static_cast<std::uint16_t>(c - 1)});
    endpoints.push_back({c, static_cast<std::uint16_t>(c + 1)});
  }
  const auto alphaIndices = PackAlphaIndices({0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0});
  for (const auto& [c0, c1] : endpoints) {
    for (const std::uint32_t word : indexWords) {
      // The same endpoints and indices go through both formats, since for c0 <= c1 they must be
      // decoded in different modes.
      ASSERT_TRUE(SameDecode(Dxt1Block(c0, c1, word)));
      ASSERT_TRUE(SameDecode(Dxt5Block(0xC8, 0x20, alphaIndices, c0, c1, word)));
    }
  }
}

TEST(FastDecoderTest, AgreesOnAMillionRandomBlocksOfEachKind) {
  // The fixed seed makes block n the same on each run, so a reported failure can be repeated.
  // Random endpoints are equal only about once in 65536 blocks, which is why the sweep above
  // covers that case on purpose.
  std::mt19937 random(20240611u);
  for (const bool isDXT1 : {true, false}) {
    TBlock block(isDXT1 ? 8 : 16);
    for (int n = 0; n < 1000000; ++n) {
      // Both block sizes are multiples of 4, so whole words fill the block exactly.
      for (std::size_t b = 0; b < block.size(); b += 4) {
        const auto word = static_cast<std::uint32_t>(random());
        std::memcpy(block.data() + b, &word, 4);
      }
      ASSERT_TRUE(SameDecode(block)) << (isDXT1 ? "DXT1" : "DXT5") << " block " << n;
    }
  }
}

TEST(FastDecoderTest, ReusedGridKeepsNothingOfThePreviousBlock) {
  std::mt19937 random(7u);
  for (const TDecoder& decoder : kDecoders) {
    for (const bool isDXT1 : {true, false}) {
      // Declared outside the loop so that each decode writes over the texels of the block before
      // it. A decoder that skipped a write, say for a transparent texel, would leave an old value
      // here.
      TGrid reused{};
      for (int n = 0; n < 20000; ++n) {
        TBlock block(isDXT1 ? 8 : 16);
        for (std::uint8_t& b : block) {
          b = static_cast<std::uint8_t>(random());
        }
        decoder.decode(reused.data(), block.data(), isDXT1, 16);
        // The expected grid is fresh each time and so can't carry the same leftovers.
        ASSERT_EQ(reused, Decode(DecodeDXTBlockReference, block, 0x5A)) << decoder.name;
      }
    }
  }
}

TEST(FastDecoderTest, WiderPitchLeavesTheGapUntouched) {
  std::mt19937 random(99u);
  for (const TDecoder& decoder : kDecoders) {
    for (const bool isDXT1 : {true, false}) {
      for (int n = 0; n < 5000; ++n) {
        TBlock block(isDXT1 ? 8 : 16);
        for (std::uint8_t& b : block) {
          b = static_cast<std::uint8_t>(random());
        }
        // Four rows of 32 bytes: 16 of texels, then a gap of 16 that belongs to the caller.
        std::array<std::uint8_t, 128> wide;
        for (std::size_t i = 0; i < wide.size(); ++i) {
          // The value wraps past 255, from 0xFF at i = 95 to 0 at i = 96, but no two of the 128
          // positions share one. A gap byte copied from elsewhere in the buffer is therefore
          // noticed too.
          wide[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        decoder.decode(wide.data(), block.data(), isDXT1, 32);
        const TGrid packed = Decode(DecodeDXTBlockReference, block);
        for (int y = 0; y < 4; ++y) {
          for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(wide[32 * y + x], packed[16 * y + x]) << decoder.name << " row " << y;
            // Works out the fill value again with the same wrap: the first gap byte of row 1 is at
            // 32 + 16 = 48 and must still be 0xA0 + 48 = 0xD0.
            ASSERT_EQ(wide[32 * y + 16 + x], static_cast<std::uint8_t>(0xA0 + 32 * y + 16 + x))
                << decoder.name << " gap of row " << y;
          }
        }
      }
    }
  }
}

#if defined(__unix__)
// Places blocks right before and right after inaccessible pages, so a read of
// even one byte outside the block faults.
TEST(FastDecoderTest, ReadsOnlyTheBlocksBytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Reserves three pages with no access at all. Only the middle one is opened below, which leaves
  // a guard page on each side.
  void* mapping = mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mapping);
  ASSERT_EQ(mprotect(base + page, page, PROT_READ | PROT_WRITE), 0);
  std::mt19937 random(3u);
  // The page must be filled before decoding, so that the blocks at its two ends hold varied data.
  for (std::size_t i = 0; i < page; ++i) {
    base[page + i] = static_cast<std::uint8_t>(random());
  }
  for (const TDecoder& decoder : kDecoders) {
    for (const bool isDXT1 : {true, false}) {
      const std::size_t size = isDXT1 ? 8 : 16;
      // The first block starts right after the lower guard page and the second ends right before
      // the upper one, so both directions are covered. The size matters here: reading 16 bytes for
      // a DXT1 block would run 8 bytes into the upper guard.
      for (const std::uint8_t* block : {base + page, base + 2 * page - size}) {
        TGrid grid;
        decoder.decode(grid.data(), block, isDXT1, 16);
        // The expected grid is decoded from a copy on the heap, away from the guard pages.
        ASSERT_EQ(grid, Decode(DecodeDXTBlockReference, TBlock(block, block + size)))
            << decoder.name;
      }
    }
  }
  munmap(mapping, 3 * page);
}
#endif

}  // namespace
}  // namespace surfex
