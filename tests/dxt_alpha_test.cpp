/*
 * Checks that GetDXTAlphaKind sorts a grid of DXT1 or DXT5 blocks into akPartial, akBinary or
 * akOpaque by the alpha of the texels inside width x height. Small builders pack endpoints and
 * indices into block bytes, and a table of cases joins them into grids with a known class. A
 * seeded generator then makes random grids whose expected class comes from decoding each block
 * with DecodeDXTBlockReference. That decode is the yardstick throughout, so these tests rest on
 * the reference decoder being right.
 */
#include "DDS/dxt_alpha.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "DDS/dxt_block.h"

namespace surfex {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Comparing names instead of enum values makes a failure readable. A value outside the enum gets a
// text of its own, such as "invalid 7", so it can't match an expected class.
std::string KindName(TAlphaKind kind) {
  switch (kind) {
    case akPartial:
      return "akPartial";
    case akBinary:
      return "akBinary";
    case akOpaque:
      return "akOpaque";
  }
  return "invalid " + std::to_string(static_cast<int>(kind));
}

// The class by definition: decode every block and look at the alpha of each
// texel inside the image.
TAlphaKind BruteForceAlphaKind(std::span<const std::uint8_t> blocks, bool isDXT1, int width,
                               int height) {
  const std::size_t blockSize = isDXT1 ? 8 : 16;
  bool hasZero = false;
  bool hasPartial = false;
  // Blocks are read in row order, so the span must hold ((width + 3) / 4) * ((height + 3) / 4) of
  // them.
  std::size_t offset = 0;
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      std::array<std::uint8_t, 64> grid{};
      // A pitch of 16 is four texels of four bytes, so the rows lie back to back in the 64-byte
      // grid.
      DecodeDXTBlockReference(grid.data(), blocks.data() + offset, isDXT1, 16);
      offset += blockSize;
      // The extra limits cut the blocks at the right and bottom edges. At width 9 the third block
      // starts at x = 8 and only its column 0 counts.
      for (int r = 0; r < 4 && y + r < height; ++r) {
        for (int c = 0; c < 4 && x + c < width; ++c) {
          // Alpha is the last of a texel's four bytes: row 1, column 2 is at 16 + 8 + 3 = 27.
          const std::uint8_t alpha = grid[16 * r + 4 * c + 3];
          hasZero = hasZero || alpha == 0;
          hasPartial = hasPartial || (alpha != 0 && alpha != 255);
        }
      }
    }
  }
  // Partial outranks zero, so one in-between alpha decides the class however many transparent
  // texels there are.
  if (hasPartial) {
    return akPartial;
  }
  return hasZero ? akBinary : akOpaque;
}


// Each field is stored low byte first: endpoints 0x1234 and 0x1233 become 34 12 33 12. The order
// of c0 and c1 is kept because it selects the block's colour mode.
TBytes Dxt1Block(std::uint16_t c0, std::uint16_t c1, std::uint32_t indices) {
  return {static_cast<std::uint8_t>(c0),       static_cast<std::uint8_t>(c0 >> 8),
          static_cast<std::uint8_t>(c1),       static_cast<std::uint8_t>(c1 >> 8),
          static_cast<std::uint8_t>(indices),  static_cast<std::uint8_t>(indices >> 8),
          static_cast<std::uint8_t>(indices >> 16), static_cast<std::uint8_t>(indices >> 24)};
}

// 2-bit colour indices, texel k = 4r + c at bits 2k and 2k + 1.
std::uint32_t ColourIndices(const std::array<int, 16>& indices) {
  std::uint32_t word = 0;
  for (int k = 0; k < 16; ++k) {
    // Index 3 at texel 4 becomes 3 << 8, so it lands in the second byte, which holds row 1.
    word |= static_cast<std::uint32_t>(indices[k]) << (2 * k);
  }
  return word;
}

// A DXT5 block whose colour half is a fixed opaque grey: only the alpha half counts.
TBytes Dxt5Block(std::uint8_t a0, std::uint8_t a1, const std::array<int, 16>& indices) {
  // Sixteen 3-bit indices need 48 bits, and an index may straddle two bytes, so they are gathered
  // in a 64-bit field first. Texel 11 already starts at bit 33, which is why each index is widened
  // before the shift.
  std::uint64_t field = 0;
  for (int k = 0; k < 16; ++k) {
    field |= static_cast<std::uint64_t>(indices[k]) << (3 * k);
  }
  TBytes block{a0, a1};
  for (int b = 0; b < 6; ++b) {
    block.push_back(static_cast<std::uint8_t>(field >> (8 * b)));
  }
  const TBytes colour = Dxt1Block(0x8410, 0x4208, 0xE4E4E4E4);
  block.insert(block.end(), colour.begin(), colour.end());
  return block;
}

std::array<int, 16> AllIndices(int index) {
  std::array<int, 16> indices;
  indices.fill(index);
  return indices;
}

// The array comes in by value, so the caller's copy stays as it was. Passing {} gives all zeros:
// WithIndex({}, 0, 3) has index 3 at texel 0 and 0 elsewhere.
std::array<int, 16> WithIndex(std::array<int, 16> indices, int texel, int index) {
  indices[texel] = index;
  return indices;
}

// The order of the arguments is the grid order, left to right and then down.
TBytes Concat(std::initializer_list<TBytes> blocks) {
  TBytes all;
  for (const TBytes& block : blocks) {
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}


// The blocks must fill the whole grid even where the image cuts it: 9 x 8 needs 3 * 2 = 6 blocks.
struct TCase {
  const char* name;
  bool isDXT1;
  int width;
  int height;
  TBytes blocks;
  TAlphaKind expected;
};

constexpr int kMax = std::numeric_limits<std::int32_t>::max();
constexpr int kMin = std::numeric_limits<std::int32_t>::min();

std::vector<TCase> RuleCases() {
  // Rows 0-1 at index 0 (255 here), rows 2-3 at index 1 (0 in (255, 0)).
  std::array<int, 16> topOpaqueBottomZero = AllIndices(0);
  for (int k = 8; k < 16; ++k) {
    topOpaqueBottomZero[k] = 1;
  }
  // Rows 2-3 at index 2 of (255, 0), which is 218.
  std::array<int, 16> bottomPartial = AllIndices(0);
  for (int k = 8; k < 16; ++k) {
    bottomPartial[k] = 2;
  }
  // Index 3 only in columns 2 and 3 of every row.
  const std::uint32_t rightHalfTransparent =
      ColourIndices({0, 1, 3, 3, 2, 0, 3, 3, 1, 1, 3, 3, 0, 2, 3, 3});
  // The alpha half has endpoints 0 and 5 and every index 7, which is the fixed 255 when alpha 0 is
  // not above alpha 1.
  const TBytes fixedOpaque{0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x10, 0x84, 0x08, 0x42, 0xE4, 0xE4, 0xE4, 0xE4};
  // Equal endpoints select three-colour mode, where index 3 is transparent.
  const TBytes dxt1Transparent = Dxt1Block(0x1234, 0x1234, ColourIndices(WithIndex({}, 0, 3)));
  // 0x1234 > 0x1233 selects four-colour mode, where index 3 is an ordinary opaque colour.
  const TBytes dxt1Opaque = Dxt1Block(0x1234, 0x1233, 0xFFFFFFFF);

  // Several cases come in pairs that differ only in what the image size lets through. In the (0,
  // 5) pair, index 1 means alpha 5 and sits at texel 5, which is row 1, column 1: a 4 x 4 image
  // sees it, a 1 x 4 image doesn't. The two-block cases swap the order of a partial and a
  // transparent block, so stopping at the first zero alpha would fail one of them.
  return {
      {"DXT1 equal endpoints, visible index 3", true, 4, 4, dxt1Transparent, akBinary},
      {"DXT1 three-colour without index 3", true, 4, 4,
       Dxt1Block(0x0000, 0xFFFF, 0xAA552418), akOpaque},
      {"DXT1 four-colour, every index 3", true, 4, 4, dxt1Opaque, akOpaque},
      {"DXT1 width 2, index 3 only in columns 2-3", true, 2, 4,
       Dxt1Block(0, 0, rightHalfTransparent), akOpaque},
      {"DXT1 width 3 sees column 2", true, 3, 4, Dxt1Block(0, 0, rightHalfTransparent), akBinary},
      {"DXT1 height 1 ignores rows 1-3", true, 4, 1,
       Dxt1Block(5, 6, ColourIndices(WithIndex({}, 4, 3))), akOpaque},
      {"DXT1 index 3 in the last block", true, 12, 8,
       Concat({dxt1Opaque, dxt1Opaque, dxt1Opaque, dxt1Opaque, dxt1Opaque, dxt1Transparent}),
       akBinary},
      {"DXT1 last block cut to its first column", true, 9, 8,
       Concat({dxt1Opaque, dxt1Opaque, dxt1Opaque, dxt1Opaque, dxt1Opaque,
               Dxt1Block(0, 0, ColourIndices(WithIndex({}, 1, 3)))}),
       akOpaque},

      {"DXT5 endpoints 0, 0 with every index 7", false, 4, 4, Dxt5Block(0, 0, AllIndices(7)),
       akOpaque},
      {"DXT5 indices all zero, alpha 0 128", false, 4, 4, Dxt5Block(128, 7, AllIndices(0)),
       akPartial},
      {"DXT5 indices all zero, alpha 0 zero", false, 4, 4, Dxt5Block(0, 200, AllIndices(0)),
       akBinary},
      {"DXT5 indices all zero, alpha 0 255", false, 4, 4, Dxt5Block(255, 3, AllIndices(0)),
       akOpaque},
      {"DXT5 opaque rows 0-1, transparent rows 2-3", false, 4, 4,
       Dxt5Block(255, 0, topOpaqueBottomZero), akBinary},
      {"DXT5 height 2 ignores rows 2-3", false, 4, 2, Dxt5Block(255, 0, bottomPartial), akOpaque},
      {"DXT5 height 3 sees row 2", false, 4, 3, Dxt5Block(255, 0, bottomPartial), akPartial},
      {"DXT5 partial texel 8 starts the second half", false, 4, 4,
       Dxt5Block(255, 0, WithIndex({}, 8, 4)), akPartial},
      {"DXT5 partial texel 15", false, 4, 4, Dxt5Block(255, 0, WithIndex({}, 15, 7)), akPartial},
      {"DXT5 fixed opaque pattern", false, 4, 4, fixedOpaque, akOpaque},
      {"DXT5 (0, 5) with a visible index 1", false, 4, 4,
       Dxt5Block(0, 5, WithIndex(AllIndices(7), 5, 1)), akPartial},
      {"DXT5 (0, 5) with index 1 outside the image", false, 1, 4,
       Dxt5Block(0, 5, WithIndex(AllIndices(7), 5, 1)), akOpaque},
      {"DXT5 (0, 5) with a visible index 6", false, 4, 4,
       Dxt5Block(0, 5, WithIndex(AllIndices(7), 5, 6)), akBinary},
      {"DXT5 partial first block, transparent second", false, 8, 4,
       Concat({Dxt5Block(200, 100, AllIndices(2)), Dxt5Block(0, 0, AllIndices(0))}), akPartial},
      {"DXT5 transparent first block, partial second", false, 8, 4,
       Concat({Dxt5Block(0, 0, AllIndices(0)), Dxt5Block(200, 100, AllIndices(2))}), akPartial},
      {"DXT5 transparent block among opaque ones", false, 5, 5,
       Concat({fixedOpaque, fixedOpaque, Dxt5Block(0, 255, WithIndex(AllIndices(1), 0, 6)),
               fixedOpaque}),
       akBinary},
  };
}

TEST(GetDXTAlphaKindTest, FollowsTheClassificationRules) {
  for (const TCase& c : RuleCases()) {
    const TAlphaKind kind = GetDXTAlphaKind(c.blocks, c.isDXT1, c.width, c.height);
    EXPECT_EQ(KindName(kind), KindName(c.expected)) << c.name;
    // The cases' expectations agree with decoding too.
    EXPECT_EQ(KindName(BruteForceAlphaKind(c.blocks, c.isDXT1, c.width, c.height)),
              KindName(c.expected))
        << c.name << " (brute force)";
  }
}

TEST(GetDXTAlphaKindTest, NoPositiveSizeReadsNothing) {
  // Each pair has at least one side that is zero or negative, so there are no texels and the
  // answer is akOpaque. The extreme values catch arithmetic done before the sign test, since kMax
  // + 3 overflows an int.
  const std::pair<int, int> sizes[] = {{0, 0},     {0, 4},      {4, 0},    {-1, 4},   {4, -1},
                                       {-4, -4},   {kMin, 4},   {4, kMin}, {kMax, 0}, {0, kMax},
                                       {kMax, -1}, {kMin, kMax}};
  for (const bool isDXT1 : {true, false}) {
    for (const auto& [width, height] : sizes) {
      // The span is empty, so there is no block that could be read.
      EXPECT_EQ(GetDXTAlphaKind({}, isDXT1, width, height), akOpaque)
          << width << " x " << height << (isDXT1 ? " DXT1" : " DXT5");
    }
  }
}


// Makes block sizes and contents from one seeded generator. Each draw moves the shared state on,
// so adding or removing one changes the grids that follow.
class TRandomGrids {
 public:
  explicit TRandomGrids(std::uint32_t seed) : random_(seed) {}

  int Size() {
    // Mostly small, so that cut edge blocks are common; now and then larger.
    return Below(8) == 0 ? 1 + Below(70) : 1 + Below(13);
  }

  // One DXT1 block; `rare` is the chance per mille of a block that can make
  // the image transparent.
  TBytes Dxt1(int rare) {
    const auto c0 = static_cast<std::uint16_t>(random_());
    const auto c1 = static_cast<std::uint16_t>(random_());
    // Sorting the endpoints lets the code below choose the mode by the order in which it passes
    // them.
    const std::uint16_t low = std::min(c0, c1);
    const std::uint16_t high = std::max(c0, c1);
    std::array<int, 16> indices;
    for (int& index : indices) {
      index = Below(3);
    }
    // A `rare` of 0 always takes this branch and 1000 never does. Equal endpoints fall through to
    // the three-colour form, because with them a free choice of indices could include a
    // transparent 3.
    if (Below(1000) >= rare) {
      // Four-colour with any indices, or three-colour without index 3.
      return Below(2) == 0 && low != high ? Dxt1Block(high, low, Word(AnyIndices(4)))
                                          : Dxt1Block(low, Below(4) == 0 ? low : high,
                                                      ColourIndices(indices));
    }
    switch (Below(3)) {
      case 0:  // one index 3, perhaps outside the image
        return Dxt1Block(low, high, ColourIndices(WithIndex(indices, Below(16), 3)));
      case 1:
        return Dxt1Block(low, low, Word(AnyIndices(4)));
      default:
        return Dxt1Block(c0, c1, static_cast<std::uint32_t>(random_()));
    }
  }

  // One DXT5 block; `rare` as for Dxt1, for blocks that may hold a partial alpha.
  TBytes Dxt5(int rare) {
    TBytes block;
    const bool isRare = Below(1000) < rare;
    // Cases 0 to 2 yield only alpha 0 or 255 unless isRare is set, and the default case is reached
    // only when it is. With `rare` at 0 no image can be akPartial.
    switch (Below(isRare ? 4 : 3)) {
      case 0:
        block = {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        break;
      case 1: {
        // Indices all zero: the first endpoint decides.
        const std::uint8_t first = isRare ? Byte() : (Below(2) == 0 ? 0 : 255);
        // Entry 0 is the first endpoint in both modes, so the random second endpoint must not
        // change the class.
        block = Dxt5Block(first, Byte(), AllIndices(0));
        break;
      }
      case 2: {
        // Only entries that hold 0 or 255.
        const auto a0 = static_cast<std::uint8_t>(Below(2) * 255);
        const auto a1 = static_cast<std::uint8_t>(Below(2) * 255);
        std::array<int, 16> indices = AnyIndices(8);
        for (int& index : indices) {
          // With (255, 0) only entries 0 and 1 are extreme, otherwise 0, 1, 6 and 7 are. A drawn 6
          // becomes entry 0 in the first mode and entry 6 in the second.
          index = a0 > a1 ? index % 2 : std::array<int, 4>{0, 1, 6, 7}[index % 4];
        }
        if (isRare) {
          indices[Below(16)] = Below(8);  // one texel anywhere, perhaps partial
        }
        block = Dxt5Block(a0, a1, indices);
        break;
      }
      default:
        switch (Below(3)) {
          case 0:
            // The odd texel is partial for indices 1 to 5, zero for 0 and 6, and opaque for 7.
            block = Dxt5Block(0, 5, WithIndex(AllIndices(7), Below(16), Below(8)));
            break;
          case 1:  // six-value mode, where 6 and 7 are the only fixed entries
            block = Dxt5Block(Byte(), 255, WithIndex(AllIndices(6 + Below(2)), Below(16), Below(8)));
            break;
          default:
            for (int b = 0; b < 8; ++b) {
              block.push_back(Byte());
            }
        }
    }
    // Dxt5Block returns 16 bytes, so its colour half is dropped here and random bytes take its
    // place. The colour half must have no effect on the class.
    block.resize(8);
    for (int b = 8; b < 16; ++b) {
      block.push_back(Byte());
    }
    return block;
  }

  // Gives 0 to n - 1, so n must be positive. It is public because the test draws the rarity from
  // the same generator.
  int Below(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_()); }

  std::array<int, 16> AnyIndices(int count) {
    std::array<int, 16> indices;
    for (int& index : indices) {
      index = Below(count);
    }
    return indices;
  }

  static std::uint32_t Word(const std::array<int, 16>& indices) { return ColourIndices(indices); }

  std::mt19937 random_;
};

TEST(GetDXTAlphaKindTest, AgreesWithDecodingOnRandomGrids) {
  TRandomGrids grids(1234u);
  const int rarities[] = {0, 5, 30, 200, 1000};
  for (const bool isDXT1 : {true, false}) {
    // Counted afresh for each format, so one can't make up for a class the other misses.
    std::map<std::string, int> seen;
    for (int n = 0; n < 20000; ++n) {
      const int width = grids.Size();
      const int height = grids.Size();
      const int rare = rarities[grids.Below(5)];
      TBytes blocks;
      // Rounds up to whole blocks: 13 x 5 gives 4 * 2 = 8.
      const int count = ((width + 3) / 4) * ((height + 3) / 4);
      for (int b = 0; b < count; ++b) {
        const TBytes block = isDXT1 ? grids.Dxt1(rare) : grids.Dxt5(rare);
        blocks.insert(blocks.end(), block.begin(), block.end());
      }
      const std::string expected = KindName(BruteForceAlphaKind(blocks, isDXT1, width, height));
      // Stops at the first mismatch and prints the whole grid, enough to rebuild the failing case
      // by hand.
      ASSERT_EQ(KindName(GetDXTAlphaKind(blocks, isDXT1, width, height)), expected)
          << (isDXT1 ? "DXT1 " : "DXT5 ") << width << " x " << height << ", grid "
          << testing::PrintToString(blocks);
      ++seen[expected];
    }
    // The generator must reach every class the format can give.
    EXPECT_GT(seen["akOpaque"], 1000) << (isDXT1 ? "DXT1" : "DXT5");
    EXPECT_GT(seen["akBinary"], 1000) << (isDXT1 ? "DXT1" : "DXT5");
    // A DXT1 texel is either opaque or fully transparent, so akPartial can't come up for it.
    if (!isDXT1) {
      EXPECT_GT(seen["akPartial"], 1000);
    }
  }
}

}  // namespace
}  // namespace surfex
