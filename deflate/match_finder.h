#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace surfex::deflate {

// The fixed settings of the stream we reproduce: zlib level 7 with a
// 32 KiB window and memory level 8.
inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 258;
inline constexpr unsigned kWindowSize = 32768;
inline constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
inline constexpr unsigned kMaxDistance = kWindowSize - kMinLookahead;  // 32,506
inline constexpr unsigned kTooFar = 4096;
inline constexpr unsigned kGoodLength = 8;
inline constexpr unsigned kMaxLazy = 32;
inline constexpr unsigned kNiceLength = 128;
inline constexpr unsigned kMaxChain = 256;
inline constexpr unsigned kHashBits = 15;
inline constexpr unsigned kHashSize = 1u << kHashBits;

// Bytes a match finder may read past the last byte it was given; buffers
// keep this many readable bytes after their data.
inline constexpr unsigned kReadSlack = 16;

// Hash chains over positions of one buffer. Position 0 stands for "none",
// which also keeps the buffer's first byte from ever being a candidate.
class TMatchFinder {
 public:
  TMatchFinder();

  // Forgets every position.
  void Clear() noexcept;

  // zlib's rolling hash of the three bytes at `p`.
  static unsigned Hash(const std::uint8_t* p) noexcept {
    return ((static_cast<unsigned>(p[0]) << 10) ^ (static_cast<unsigned>(p[1]) << 5) ^ p[2]) &
           (kHashSize - 1);
  }

  // Enters the string at `pos` (three bytes must exist there) and returns
  // the previous head of its chain, 0 when there is none.
  std::uint32_t Insert(const std::uint8_t* data, std::uint32_t pos) noexcept {
    if (pos - base_ >= kSlideAt) Slide(kWindowSize);
    const unsigned h = Hash(data + pos);
    const std::uint16_t head = head_[h];
    prev_[pos & (kWindowSize - 1)] = head;
    head_[h] = static_cast<std::uint16_t>(pos - base_);
    return head != 0 ? base_ + head : 0;
  }

  // Starts loading the chain head for the string at `pos`, which the next
  // Insert is likely to need; the bytes there need only be readable.
  void Prefetch(const std::uint8_t* data, std::uint32_t pos) const noexcept {
    __builtin_prefetch(head_.get() + Hash(data + pos));
  }

  // The longest match for the string at `pos` that is longer than
  // `prevLength`, starting the chain at `head` (already accepted) and
  // following it while positions stay above `floor`. `available` bytes
  // follow `pos` (more than `prevLength`); the data must stay readable for
  // kReadSlack bytes beyond them. Returns `prevLength` when nothing longer
  // is found; otherwise sets `distance`.
  unsigned Longest(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                   std::uint32_t floor, unsigned prevLength, unsigned available,
                   unsigned& distance) const noexcept;

  // Moves every position down by `delta`; those at or below it become none.
  void Rebase(std::uint32_t delta) noexcept;

 private:
  // Positions are kept in 16 bits, relative to `base_`, a multiple of the
  // window: the tables then stay small enough for the fastest caches. The
  // base moves up a window once no search can reach the positions it drops.
  static constexpr std::uint32_t kSlideAt = kWindowSize + kMaxDistance + 1;
  void Slide(std::uint32_t delta) noexcept;

  std::unique_ptr<std::uint16_t[]> head_;
  std::unique_ptr<std::uint16_t[]> prev_;
  std::uint32_t base_ = 0;
};

}  // namespace surfex::deflate
