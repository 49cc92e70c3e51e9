#include "deflate/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "platform/check.h"

namespace surfex::deflate {
namespace {

// Length of the common prefix of `a` and `b`, at most `limit`; both may be
// read up to 7 bytes past `limit`.
unsigned CommonLength(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) noexcept {
  unsigned n = 0;
  while (n < limit) {
    const std::uint64_t diff = LoadUnaligned<std::uint64_t>(a + n) ^ LoadUnaligned<std::uint64_t>(b + n);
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

// Linking pays for itself once it saves this many steps per window of
// insertions; a step (a dependent load from the chain) costs several times
// what linking adds to an insertion. It starts once zlib's walks took
// twice as many steps that linking could have saved.
constexpr std::uint64_t kStepsWorthLinking = kWindowSize / 2;
constexpr std::uint64_t kStepsToStartLinking = 2 * kStepsWorthLinking;
// In the first window the finder judges every this many insertions, at the
// same rate of steps per insertion.
constexpr std::uint32_t kJudgeEvery = 1024;
// Entries of other strings a walk of the linked chains passes before it
// leaves the search to zlib's walk.
constexpr unsigned kMaxStrays = 32;

}  // namespace

TMatchFinder::TTable TMatchFinder::AllocateTable(std::size_t entries) {
  void* p = std::calloc(entries, sizeof(std::uint16_t));
  if (p == nullptr) throw std::bad_alloc();
  return TTable(static_cast<std::uint16_t*>(p));
}

TMatchFinder::TMatchFinder()
    : headTable_(AllocateTable(kHashSize)),
      prevTable_(AllocateTable(kWindowSize)),
      head_(headTable_.get()),
      prev_(prevTable_.get()) {}

// Without the memory, the finder goes on without the linked chains, which
// find the same matches.
bool TMatchFinder::AllocateLinks() noexcept {
  if (links_) return true;
  void* p = std::calloc(kHash4Size + kHash6Size + 3 * std::size_t{kWindowSize}, sizeof(std::uint16_t));
  if (p == nullptr) return false;
  links_.reset(static_cast<std::uint16_t*>(p));
  head4_ = links_.get();
  prev4_ = head4_ + kHash4Size;
  rank_ = prev4_ + kWindowSize;
  head6_ = rank_ + kWindowSize;
  prev6_ = head6_ + kHash6Size;
  return true;
}

void TMatchFinder::Clear() noexcept {
  // The chains need no clearing: a walk follows only positions entered
  // since, whose links were written when they were entered.
  if (!headCleared_) std::fill_n(head_, kHashSize, std::uint16_t{0});
  headCleared_ = false;
  base_ = 0;
  deepSteps_ = plainSteps_ = 0;
  firstEntered_ = judgeAt_ = kNever;
  checkAt_ = 0;
  // A finder used again keeps its judgement: the parallel encoder's
  // finders start each segment afresh, and segments of one image are alike.
  const bool link = rule_ == TLinking::Always || (rule_ == TLinking::Judged && linking_);
  linking_ = false;
  SetLinking(link, 0);
}

void TMatchFinder::SetLinking(bool on, std::uint32_t from) noexcept {
  // Fresh linked chains: positions linked from `from` on point only to
  // each other, and the old links are never followed again.
  if (on && !linking_) {
    // Fresh tables are zero already.
    const bool fresh = !links_;
    if (!AllocateLinks()) return;
    if (!fresh) {
      std::fill_n(head4_, kHash4Size, std::uint16_t{0});
      std::fill_n(head6_, kHash6Size, std::uint16_t{0});
    }
    linkedFrom_ = from;
  }
  linking_ = on;
  linkedAt_ = 0;
}

unsigned TMatchFinder::LongestPlain(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                                    std::uint32_t floor, unsigned prevLength, unsigned available,
                                    unsigned& distance) noexcept {
  unsigned chain = prevLength >= kGoodLength ? kMaxChain / 4 : kMaxChain;
  const unsigned steps = chain;
  const unsigned nice = std::min(kNiceLength, available);
  const unsigned limit = std::min(kMaxMatch, available);
  unsigned best = prevLength;
  const std::uint8_t* scan = data + pos;
  const std::uint16_t scanStart = LoadUnaligned<std::uint16_t>(scan);
  std::uint16_t scanEnd = LoadUnaligned<std::uint16_t>(scan + best - 1);
  const std::uint16_t* prev = prev_;
  const std::uint8_t* window = data + base_;
  const std::uint32_t relFloor = floor > base_ ? floor - base_ : 0;
  std::uint32_t cur = head - base_;
  do {
    const std::uint8_t* match = window + cur;
    // The two bytes around the current best length reject most candidates.
    if (LoadUnaligned<std::uint16_t>(match + best - 1) != scanEnd ||
        LoadUnaligned<std::uint16_t>(match) != scanStart) {
      continue;
    }
    const unsigned len = 2 + CommonLength(scan + 2, match + 2, limit - 2);
    if (len > best) {
      best = len;
      distance = pos - base_ - cur;
      if (len >= nice) break;
      scanEnd = LoadUnaligned<std::uint16_t>(scan + best - 1);
    }
  } while ((cur = prev[cur & (kWindowSize - 1)]) > relFloor && --chain != 0);
  // Roughly the steps taken once a match of 3 was known, which the linked
  // chains could have saved.
  if (best >= kMinMatch) plainSteps_ += steps - chain + 1;
  return best;
}

// Longest's walk taken through the linked chains once a match of 3 is known.
unsigned TMatchFinder::LongestLinked(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                                     std::uint32_t floor, unsigned prevLength, unsigned available,
                                     unsigned& distance) noexcept {
  const unsigned chain = prevLength >= kGoodLength ? kMaxChain / 4 : kMaxChain;
  const unsigned nice = std::min(kNiceLength, available);
  const unsigned limit = std::min(kMaxMatch, available);
  unsigned best = prevLength;
  const std::uint8_t* scan = data + pos;
  const std::uint16_t scanStart = LoadUnaligned<std::uint16_t>(scan);
  const std::uint8_t* window = data + base_;
  const std::uint32_t relFloor = floor > base_ ? floor - base_ : 0;
  const std::uint32_t first = head - base_;
  const unsigned distanceBefore = distance;

  // zlib's walk while nothing of 3 is known yet: every candidate may give one.
  std::uint32_t cur = first;
  unsigned index = 0;  // cur's place in the 3-byte chain
  if (best < kMinMatch) {
    for (;;) {
      const std::uint8_t* match = window + cur;
      if (LoadUnaligned<std::uint16_t>(match + best - 1) == LoadUnaligned<std::uint16_t>(scan + best - 1) &&
          LoadUnaligned<std::uint16_t>(match) == scanStart) {
        const unsigned len = 2 + CommonLength(scan + 2, match + 2, limit - 2);
        if (len > best) {
          best = len;
          distance = pos - base_ - cur;
          if (len >= nice) return best;
          break;
        }
      }
      cur = prev_[cur & (kWindowSize - 1)];
      if (cur <= relFloor || ++index == chain) return best;
    }
  }

  // The rest of zlib's walk that could beat `best`: the candidates older
  // than `cur` (or from the head on) that share the first 4 bytes, and
  // once `best` reaches kSixFrom, the first 6.
  std::uint32_t below = best == prevLength ? first + 1 : cur;
  const std::uint32_t scan4 = LoadUnaligned<std::uint32_t>(scan);
  std::uint16_t scanEnd = LoadUnaligned<std::uint16_t>(scan + best - 1);
  const std::uint16_t headRank = rank_[first & (kWindowSize - 1)];
  // Entries of other strings whose hash is the same have no place in
  // zlib's chain to stop at; where they pile up (a frequent string that
  // shares the hash), zlib's own walk is the shorter one.
  unsigned strays = 0;
  std::uint64_t steps = 0;
  unsigned reach = index;
  enum class TEnd { Done, Six, Plain };
  // Walks the chain of `links` from `c`, skipping the entries at or above
  // `below`; with `toSix`, leaves once `best` reaches kSixFrom, setting
  // `below` to the candidate that reached it.
  auto walk = [&](const std::uint16_t* links, std::uint32_t c, bool toSix) {
    for (; c >= below; c = links[c & (kWindowSize - 1)]) {
      ++steps;
      if (++strays > kMaxStrays) return TEnd::Plain;
    }
    // The head may lie one byte farther back than the rest of the chain.
    while (c > relFloor || (c == first && c != 0)) {
      ++steps;
      const std::uint8_t* match = window + c;
      if (LoadUnaligned<std::uint32_t>(match) != scan4) {
        if (++strays > kMaxStrays) return TEnd::Plain;
      } else {
        const unsigned place = static_cast<std::uint16_t>(headRank - rank_[c & (kWindowSize - 1)]);
        if (place >= chain) {
          reach = chain;
          return TEnd::Done;
        }
        reach = place;
        if (LoadUnaligned<std::uint16_t>(match + best - 1) == scanEnd) {
          const unsigned len = 4 + CommonLength(scan + 4, match + 4, limit - 4);
          if (len > best) {
            best = len;
            distance = pos - base_ - c;
            if (len >= nice) return TEnd::Done;
            scanEnd = LoadUnaligned<std::uint16_t>(scan + best - 1);
            if (toSix && best >= kSixFrom) {
              below = c;
              return TEnd::Six;
            }
          }
        }
      }
      c = links[c & (kWindowSize - 1)];
    }
    return TEnd::Done;
  };
  TEnd end = best >= kSixFrom ? TEnd::Six : walk(prev4_, head4Before_, true);
  if (end == TEnd::Six) end = walk(prev6_, head6Before_, false);
  deepSteps_ += steps;
  if (end == TEnd::Plain) {
    distance = distanceBefore;
    return LongestPlain(data, pos, head, floor, prevLength, available, distance);
  }
  plainSteps_ += reach - index + 1;
  return best;
}

void TMatchFinder::PlanCheck() noexcept {
  const std::uint64_t slideAt = std::uint64_t{base_} + kSlideAt;
  checkAt_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(slideAt, judgeAt_));
}

void TMatchFinder::Check(const std::uint8_t* data, std::uint32_t pos) noexcept {
  if (firstEntered_ == kNever) {
    firstEntered_ = searchedFrom_ = pos;
    if (rule_ == TLinking::Judged && !linking_) judgeAt_ = pos + kJudgeEvery;
  }
  if (pos - base_ >= kSlideAt) {
    SlideWindow(pos);
  } else if (pos >= judgeAt_) {
    JudgeEarly(data, pos);
  }
  PlanCheck();
}

void TMatchFinder::JudgeEarly(const std::uint8_t* data, std::uint32_t pos) noexcept {
  judgeAt_ = kNever;
  if (linking_) return;
  // A history entered without searching is not judged on.
  if (plainSteps_ == 0) {
    searchedFrom_ = pos;
  } else if (plainSteps_ * kWindowSize >= kStepsToStartLinking * (pos - searchedFrom_)) {
    LinkEntered(data, pos);
    return;
  }
  judgeAt_ = pos + kJudgeEvery;
}

// Links the positions entered since Clear that are still in the window, as
// Insert would have: each one's 3-byte link is its head then.
void TMatchFinder::LinkEntered(const std::uint8_t* data, std::uint32_t pos) noexcept {
  const std::uint32_t from = std::max(firstEntered_, pos > kWindowSize ? pos - kWindowSize + 1 : 0u);
  SetLinking(true, from);
  if (!linking_) return;
  for (std::uint32_t p = from; p < pos; ++p) Link(data, p, prev_[p & (kWindowSize - 1)]);
}

void TMatchFinder::SlideWindow(std::uint32_t pos) noexcept {
  if (rule_ == TLinking::Judged) {
    if (!linking_) {
      if (plainSteps_ >= kStepsToStartLinking) SetLinking(true, pos);
    } else if (pos - linkedFrom_ >= kSlideAt && plainSteps_ < deepSteps_ + kStepsWorthLinking) {
      // Judged on a window whose searches could all take the linked chains.
      linking_ = false;
    }
  }
  deepSteps_ = plainSteps_ = 0;
  Slide(kWindowSize);
}

void TMatchFinder::Slide(std::uint32_t delta) noexcept {
  // Always one window. In 16 bits throughout the subtraction is a
  // saturating one, which the compiler does 8 or 16 entries at a time; the
  // arrays are walked every 32 KiB of input.
  static_assert(kWindowSize <= 0xFFFF);
  SURFEX_ASSERT(delta == kWindowSize);
  const auto d = static_cast<std::uint16_t>(delta);
  auto shift = [d](std::uint16_t& p) { p = static_cast<std::uint16_t>(p > d ? p - d : 0); };
  std::for_each(head_, head_ + kHashSize, shift);
  std::for_each(prev_, prev_ + kWindowSize, shift);
  if (linking_) {
    std::for_each(head4_, head4_ + kHash4Size, shift);
    std::for_each(prev4_, prev4_ + kWindowSize, shift);
    std::for_each(head6_, head6_ + kHash6Size, shift);
    std::for_each(prev6_, prev6_ + kWindowSize, shift);
    shift(head4Before_);
    shift(head6Before_);
  }
  base_ += delta;
  judgeAt_ = kNever;
  PlanCheck();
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
  linkedFrom_ = linkedFrom_ > delta ? linkedFrom_ - delta : 0;
  linkedAt_ = linkedAt_ > delta ? linkedAt_ - delta : 0;
  PlanCheck();
}

}  // namespace surfex::deflate
