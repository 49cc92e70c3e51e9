#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "png_writer/png_image.h"

// GCC and Clang define __SSE2__ on every x86-64 target and on 32-bit x86
// when asked for (-msse2).
#if defined(__SSE2__)
#define SURFEX_FILTER_SSE2 1
#include <emmintrin.h>
#endif

namespace surfex {

void FilterSubRow(std::span<const std::uint8_t> raw, std::span<std::uint8_t> out) {
  const std::size_t n = raw.size();
  for (std::size_t i = 0; i < n && i < 3; ++i) out[i] = raw[i];
  for (std::size_t i = 3; i < n; ++i) out[i] = static_cast<std::uint8_t>(raw[i] - raw[i - 3]);
}

namespace {

// Pixels [first, end) of the row, each needing the one before it.
void FilterSubPixelsPlain(const std::uint8_t* in, std::uint8_t* out, std::size_t first,
                          std::size_t end) {
  for (std::size_t x = first; x < end; ++x) {
    const std::uint8_t* p = in + 4 * x;
    std::uint8_t* o = out + 3 * x;
    o[0] = static_cast<std::uint8_t>(p[2] - p[-2]);
    o[1] = static_cast<std::uint8_t>(p[1] - p[-3]);
    o[2] = static_cast<std::uint8_t>(p[0] - p[-4]);
  }
}

#if defined(SURFEX_FILTER_SSE2)

// Four pixels at a time from pixel 1 on, while the last 8-byte store of a
// group stays inside the row; returns the first pixel left undone.
std::size_t FilterSubPixelsSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
  const __m128i lowByte = _mm_set1_epi32(0x000000FF);
  const __m128i midByte = _mm_set1_epi32(0x0000FF00);
  const __m128i lowPixel = _mm_set_epi32(0, -1, 0, -1);
  std::size_t x = 1;
  // A group writes bytes [3x, 3x + 14) of the 3 x width.
  for (; x + 5 <= width; x += 4) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x - 4));
    const __m128i d = _mm_sub_epi8(cur, prev);
    // Each 32-bit lane blue, green, red, alpha becomes red, green, blue, 0.
    const __m128i rgb = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(d, 16), lowByte), _mm_and_si128(d, midByte)),
        _mm_slli_epi32(_mm_and_si128(d, lowByte), 16));
    // The second pixel of each 64-bit half moved down next to the first: six
    // bytes of colour at the bottom of each half.
    const __m128i packed = _mm_or_si128(_mm_and_si128(rgb, lowPixel),
                                        _mm_srli_epi64(_mm_andnot_si128(lowPixel, rgb), 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x + 6), _mm_unpackhi_epi64(packed, packed));
  }
  return x;
}

#endif

}  // namespace

void FilterSubPixels32(std::span<const std::uint8_t> bgra, std::span<std::uint8_t> out) {
  const std::size_t width = bgra.size() / 4;
  if (width == 0) return;
  out[0] = bgra[2];
  out[1] = bgra[1];
  out[2] = bgra[0];
#if defined(SURFEX_FILTER_SSE2)
  const std::size_t done = FilterSubPixelsSse2(bgra.data(), out.data(), width);
#else
  const std::size_t done = 1;
#endif
  FilterSubPixelsPlain(bgra.data(), out.data(), done, width);
}

void FilterSubPixels24(std::span<const std::uint8_t> bgr, std::span<std::uint8_t> out) {
  const std::size_t n = bgr.size() / 3 * 3;
  if (n == 0) return;
  const std::uint8_t* p = bgr.data();
  std::uint8_t* o = out.data();
  o[0] = p[2];
  o[1] = p[1];
  o[2] = p[0];
  std::size_t i = 3;
#if defined(SURFEX_FILTER_SSE2)
  // Four pixels at a time while the 16-byte load stays inside the row. Within
  // each pixel blue and red trade places: two bytes down for red, two up for
  // blue, green staying.
  const __m128i green = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0);
  const __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0);
  const __m128i last = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0);
  for (; i + 16 <= n; i += 12) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 3));
    const __m128i d = _mm_sub_epi8(cur, prev);
    const __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_and_si128(d, green),
                                                  _mm_and_si128(_mm_srli_si128(d, 2), first)),
                                     _mm_and_si128(_mm_slli_si128(d, 2), last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + i), rgb);
    const std::uint32_t tail = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rgb, 8)));
    std::memcpy(o + i + 8, &tail, 4);
  }
#endif
  for (; i < n; i += 3) {
    o[i] = static_cast<std::uint8_t>(p[i + 2] - p[i - 1]);
    o[i + 1] = static_cast<std::uint8_t>(p[i + 1] - p[i - 2]);
    o[i + 2] = static_cast<std::uint8_t>(p[i] - p[i - 3]);
  }
}

}  // namespace surfex
