#include "deflate/match_finder.h"

#include <algorithm>
#include <bit>

namespace surfex::deflate {
namespace {

std::uint16_t Load16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t Load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the common prefix of `a` and `b`, at most `limit`; both may be
// read up to 7 bytes past `limit`.
unsigned CommonLength(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) noexcept {
  unsigned n = 0;
  while (n < limit) {
    const std::uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        n += static_cast<unsigned>(std::countr_zero(diff)) / 8;
      } else {
        n += static_cast<unsigned>(std::countl_zero(diff)) / 8;
      }
      return std::min(n, limit);
    }
    n += 8;
  }
  return limit;
}

}  // namespace

TMatchFinder::TMatchFinder()
    : head_(std::make_unique<std::uint16_t[]>(kHashSize)),
      prev_(std::make_unique<std::uint16_t[]>(kWindowSize)) {}

void TMatchFinder::Clear() noexcept {
  std::fill_n(head_.get(), kHashSize, std::uint16_t{0});
  std::fill_n(prev_.get(), kWindowSize, std::uint16_t{0});
  base_ = 0;
}

unsigned TMatchFinder::Longest(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                               std::uint32_t floor, unsigned prevLength, unsigned available,
                               unsigned& distance) const noexcept {
  unsigned chain = prevLength >= kGoodLength ? kMaxChain / 4 : kMaxChain;
  const unsigned nice = std::min(kNiceLength, available);
  const unsigned limit = std::min(kMaxMatch, available);
  unsigned best = prevLength;
  const std::uint8_t* scan = data + pos;
  const std::uint16_t scanStart = Load16(scan);
  std::uint16_t scanEnd = Load16(scan + best - 1);
  const std::uint16_t* prev = prev_.get();
  const std::uint8_t* window = data + base_;
  const std::uint32_t relFloor = floor > base_ ? floor - base_ : 0;
  std::uint32_t cur = head - base_;
  do {
    const std::uint8_t* match = window + cur;
    // The two bytes around the current best length reject most candidates.
    if (Load16(match + best - 1) != scanEnd || Load16(match) != scanStart) continue;
    const unsigned len = 2 + CommonLength(scan + 2, match + 2, limit - 2);
    if (len > best) {
      best = len;
      distance = pos - base_ - cur;
      if (len >= nice) break;
      scanEnd = Load16(scan + best - 1);
    }
  } while ((cur = prev[cur & (kWindowSize - 1)]) > relFloor && --chain != 0);
  return best;
}

void TMatchFinder::Slide(std::uint32_t delta) noexcept {
  auto shift = [delta](std::uint16_t& p) {
    p = p > delta ? static_cast<std::uint16_t>(p - delta) : std::uint16_t{0};
  };
  std::for_each(head_.get(), head_.get() + kHashSize, shift);
  std::for_each(prev_.get(), prev_.get() + kWindowSize, shift);
  base_ += delta;
}

void TMatchFinder::Rebase(std::uint32_t delta) noexcept {
  // Both are multiples of the window. Positions that would fall to base 0
  // or below are dropped.
  if (delta > base_) {
    const std::uint32_t drop = delta - base_;
    if (drop >= 2 * kWindowSize) {
      Clear();
      return;
    }
    Slide(drop);
  }
  base_ -= delta;
}

}  // namespace surfex::deflate
