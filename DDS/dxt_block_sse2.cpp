#include "DDS/dxt_block.h"

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// GCC and Clang define __SSE2__ on every x86-64 target and on 32-bit x86
// when asked for (-msse2).
#if defined(__SSE2__)
#define SURFEX_DXT_SSE2 1
#include <emmintrin.h>
#endif

namespace surfex {

#if defined(SURFEX_DXT_SSE2)

namespace {

__m128i Broadcast16(std::int32_t v) { return _mm_set1_epi16(static_cast<short>(v)); }

// Both 5:6:5 endpoints of `endpoints` (c0 in the low half) as 16-bit lanes
// blue, green, red, alpha of c0, then the same for c1.
__m128i ExpandEndpoints(std::uint32_t endpoints, __m128i alphaLanes) {
  __m128i v = _mm_cvtsi32_si128(static_cast<int>(endpoints));
  v = _mm_unpacklo_epi16(v, v);
  v = _mm_unpacklo_epi32(v, v);
  const __m128i fields = _mm_and_si128(
      v, _mm_setr_epi16(0x001F, 0x07E0, static_cast<short>(0xF800), 0, 0x001F, 0x07E0,
                        static_cast<short>(0xF800), 0));
  // With every field at the top of its lane, shifting right by 8 gives the
  // field's bits in the upper part of the byte and a second, longer shift
  // (by 13 for 5 bits, 14 for 6 bits) repeats its high bits below them.
  const __m128i top =
      _mm_mullo_epi16(fields, _mm_setr_epi16(1 << 11, 1 << 5, 1, 0, 1 << 11, 1 << 5, 1, 0));
  const __m128i high = _mm_srli_epi16(top, 8);
  const __m128i low = _mm_mulhi_epu16(top, _mm_setr_epi16(8, 4, 8, 0, 8, 4, 8, 0));
  return _mm_or_si128(_mm_or_si128(high, low), alphaLanes);
}

// Entries 2 and 3 of four-colour mode as 16-bit lanes, entry 2 in the low
// half: floor((2a + b) / 3) with a multiply by 0x5556 that is exact for sums
// up to 765.
__m128i Thirds(__m128i ends, __m128i swapped) {
  const __m128i sums = _mm_add_epi16(_mm_add_epi16(ends, ends), swapped);
  return _mm_mulhi_epu16(sums, _mm_set1_epi16(0x5556));
}

// Palette entries (4 texels of 4 bytes, entry 0 lowest) picked per texel by
// the 2-bit indices in bits 0-7 of each lane of `indices` (texel x at bits
// 2x and 2x + 1).
struct TColourSelect {
  __m128i entry0;
  __m128i entry2;
  __m128i flip01;  // entry0 ^ entry1
  __m128i flip23;  // entry2 ^ entry3

  explicit TColourSelect(__m128i palette)
      : entry0(_mm_shuffle_epi32(palette, 0x00)),
        entry2(_mm_shuffle_epi32(palette, 0xAA)),
        flip01(_mm_xor_si128(entry0, _mm_shuffle_epi32(palette, 0x55))),
        flip23(_mm_xor_si128(entry2, _mm_shuffle_epi32(palette, 0xFF))) {}

  __m128i Row(__m128i indices) const {
    const __m128i bit0 = _mm_setr_epi32(1, 4, 16, 64);
    const __m128i bit1 = _mm_setr_epi32(2, 8, 32, 128);
    const __m128i low = _mm_cmpeq_epi32(_mm_and_si128(indices, bit0), bit0);
    const __m128i high = _mm_cmpeq_epi32(_mm_and_si128(indices, bit1), bit1);
    const __m128i from01 = _mm_xor_si128(entry0, _mm_and_si128(flip01, low));
    const __m128i from23 = _mm_xor_si128(entry2, _mm_and_si128(flip23, low));
    return _mm_xor_si128(from01, _mm_and_si128(_mm_xor_si128(from01, from23), high));
  }
};

struct TGridRows {
  __m128i row[4];
};

TGridRows ColourRows(__m128i palette, std::uint32_t indexWord) {
  const TColourSelect select(palette);
  const __m128i indices = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(indexWord)), 0);
  return {{select.Row(indices), select.Row(_mm_srli_epi32(indices, 8)),
           select.Row(_mm_srli_epi32(indices, 16)), select.Row(_mm_srli_epi32(indices, 24))}};
}

void StoreRows(std::uint8_t* dest, std::ptrdiff_t pitch, const TGridRows& rows) {
  for (int r = 0; r < 4; ++r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + r * pitch), rows.row[r]);
  }
}

// Per-mode constants of the alpha arithmetic, indexed by a0 > a1: the number
// of steps n between the endpoints, its reciprocal (0x3334 is exact for
// fifths up to 1275, 0x2493 for sevenths up to 1785), and the index limits
// above which six-value mode gives 0 (indices 6 and 7) and 255 (index 7).
struct TAlphaMode {
  alignas(16) std::int16_t steps[8];
  alignas(16) std::int16_t reciprocal[8];
  alignas(16) std::int16_t fixedAbove[8];
  alignas(16) std::int16_t opaqueAbove[8];
};

constexpr TAlphaMode kAlphaModes[2] = {
    {{5, 5, 5, 5, 5, 5, 5, 5},
     {0x3334, 0x3334, 0x3334, 0x3334, 0x3334, 0x3334, 0x3334, 0x3334},
     {5, 5, 5, 5, 5, 5, 5, 5},
     {6, 6, 6, 6, 6, 6, 6, 6}},
    {{7, 7, 7, 7, 7, 7, 7, 7},
     {0x2493, 0x2493, 0x2493, 0x2493, 0x2493, 0x2493, 0x2493, 0x2493},
     {7, 7, 7, 7, 7, 7, 7, 7},
     {7, 7, 7, 7, 7, 7, 7, 7}},
};

__m128i Load(const std::int16_t* lanes) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
}

// Alpha of eight texels from their 3-bit indices `j` in 16-bit lanes. Entry j
// is floor((n * a0 + t * (a1 - a0)) / n), where t is the weight of a1 in n
// steps: 0 for j = 0, n for j = 1 and j - 1 otherwise; six-value mode then
// fixes indices 6 and 7 to 0 and 255. This is the palette formula written
// per texel, so no palette lookup is needed.
struct TAlphaArithmetic {
  __m128i steps;
  __m128i reciprocal;
  __m128i fixedAbove;
  __m128i opaqueAbove;
  __m128i base;  // n * a0
  __m128i span;  // a1 - a0

  TAlphaArithmetic(std::int32_t a0, std::int32_t a1) {
    const TAlphaMode& mode = kAlphaModes[a0 > a1 ? 1 : 0];
    steps = Load(mode.steps);
    reciprocal = Load(mode.reciprocal);
    fixedAbove = Load(mode.fixedAbove);
    opaqueAbove = Load(mode.opaqueAbove);
    base = Broadcast16((a0 > a1 ? 7 : 5) * a0);
    span = Broadcast16(a1 - a0);
  }

  __m128i Alphas(__m128i j) const {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i isFirst = _mm_cmpeq_epi16(j, _mm_setzero_si128());
    const __m128i isSecond = _mm_cmpeq_epi16(j, one);
    // j - 1, with j = 0 lifted to 0 (isFirst is -1) and j = 1 raised to n.
    const __m128i weight = _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(j, one), isFirst),
                                         _mm_and_si128(isSecond, steps));
    const __m128i sum = _mm_add_epi16(base, _mm_mullo_epi16(weight, span));
    const __m128i alpha = _mm_mulhi_epu16(sum, reciprocal);
    const __m128i fixed = _mm_cmpgt_epi16(j, fixedAbove);
    const __m128i opaque = _mm_srli_epi16(_mm_cmpgt_epi16(j, opaqueAbove), 8);
    return _mm_or_si128(_mm_andnot_si128(fixed, alpha), opaque);
  }
};

// Adds the alpha bytes of a DXT5 block to colour rows whose alpha is 0.
void AddAlphas(const std::uint8_t* block, TGridRows& rows) {
  const std::uint32_t firstHalf = ReadLE32(block + 2) & 0xFFFFFF;  // texels 0-7
  const std::uint32_t secondHalf = ReadLE32(block + 4) >> 8;       // texels 8-15
  // A 24-bit half as its low and its high 16 bits: every 3-bit index then lies
  // whole inside one of the two.
  const auto split = [](std::uint32_t half) {
    return static_cast<int>((half & 0xFFFF) | ((half << 8) & 0xFFFF0000u));
  };
  __m128i words =
      _mm_unpacklo_epi32(_mm_cvtsi32_si128(split(firstHalf)), _mm_cvtsi32_si128(split(secondHalf)));
  words = _mm_unpacklo_epi16(words, words);
  // Lanes 0-3 take texels 0-3 from the low word, lanes 4-7 texels 4-7 from the
  // high word; the multiply lifts each index to bits 13-15 of its lane.
  const __m128i toTop = _mm_setr_epi16(1 << 13, 1 << 10, 1 << 7, 1 << 4, 1 << 9, 1 << 6, 1 << 3, 1);
  const __m128i indices01 = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi32(words, words), toTop), 13);
  const __m128i indices23 = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi32(words, words), toTop), 13);

  const TAlphaArithmetic arithmetic(block[0], block[1]);
  const __m128i alphas01 = _mm_slli_epi16(arithmetic.Alphas(indices01), 8);
  const __m128i alphas23 = _mm_slli_epi16(arithmetic.Alphas(indices23), 8);
  const __m128i zero = _mm_setzero_si128();
  rows.row[0] = _mm_or_si128(rows.row[0], _mm_unpacklo_epi16(zero, alphas01));
  rows.row[1] = _mm_or_si128(rows.row[1], _mm_unpackhi_epi16(zero, alphas01));
  rows.row[2] = _mm_or_si128(rows.row[2], _mm_unpacklo_epi16(zero, alphas23));
  rows.row[3] = _mm_or_si128(rows.row[3], _mm_unpackhi_epi16(zero, alphas23));
}

void DecodeDXT1(std::uint8_t* dest, const std::uint8_t* block, std::ptrdiff_t pitch) {
  const std::uint32_t endpoints = ReadLE32(block);
  const __m128i ends = ExpandEndpoints(endpoints, _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255));
  const __m128i swapped = _mm_shuffle_epi32(ends, 0x4E);
  const __m128i fourColour = Thirds(ends, swapped);
  // Three-colour mode: the midpoint, then transparent black.
  const __m128i threeColour = _mm_move_epi64(_mm_srli_epi16(_mm_add_epi16(ends, swapped), 1));
  // Chosen without a branch: both modes are common in real textures.
  const bool isFourColour = (endpoints & 0xFFFF) > (endpoints >> 16);
  const __m128i useFour = _mm_set1_epi32(isFourColour ? -1 : 0);
  const __m128i upper =
      _mm_xor_si128(threeColour, _mm_and_si128(_mm_xor_si128(threeColour, fourColour), useFour));
  const __m128i palette = _mm_packus_epi16(ends, upper);
  StoreRows(dest, pitch, ColourRows(palette, ReadLE32(block + 4)));
}

void DecodeDXT5(std::uint8_t* dest, const std::uint8_t* block, std::ptrdiff_t pitch) {
  // The colour entries get alpha 0 here; the alpha block supplies it.
  const __m128i ends = ExpandEndpoints(ReadLE32(block + 8), _mm_setzero_si128());
  const __m128i fourColour = Thirds(ends, _mm_shuffle_epi32(ends, 0x4E));
  const __m128i palette = _mm_packus_epi16(ends, fourColour);
  TGridRows rows = ColourRows(palette, ReadLE32(block + 12));
  AddAlphas(block, rows);
  StoreRows(dest, pitch, rows);
}

}  // namespace

void DecodeDXTBlock(std::uint8_t* dest, const std::uint8_t* block, bool isDXT1, std::int32_t pitch) {
  if (isDXT1) {
    DecodeDXT1(dest, block, pitch);
  } else {
    DecodeDXT5(dest, block, pitch);
  }
}

#else

void DecodeDXTBlock(std::uint8_t* dest, const std::uint8_t* block, bool isDXT1, std::int32_t pitch) {
  DecodeDXTBlockReference(dest, block, isDXT1, pitch);
}

#endif

}  // namespace surfex
