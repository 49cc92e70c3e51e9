#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/byte_order.h"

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
static_assert(kGoodLength <= kMaxLazy && kMaxLazy <= kMaxMatch && kNiceLength <= kMaxMatch,
              "zlib's level 7 settings lie within a match's length");
static_assert(2 * kWindowSize - kMinLookahead > kWindowSize,
              "the window slides once a position is past its first half");

// Bytes a match finder may read past the last byte it was given; buffers
// keep this many readable bytes after their data.
inline constexpr unsigned kReadSlack = 16;

// Hash chains over positions of one buffer. Position 0 stands for "none",
// which also keeps the buffer's first byte from ever being a candidate.
//
// The chains are zlib's: one per 3-byte hash, newest first, and a search
// visits the same candidates zlib's does and picks the same one. Where
// chains are long, most of their candidates cannot win: once a match of n
// is known only candidates that share the first n + 1 bytes can be longer.
// So the finder also links every position into a chain of its 4-byte hash
// and one of its 6-byte hash, and numbers each position within its 3-byte
// chain (`rank_`: one more than the position it links to). A search walks
// the 4-byte chain once a match of 3 is known and the 6-byte chain once
// one of 5 is; it skips the candidates whose first 4 bytes differ (those
// are not in the 3-byte chain or cannot win there), and reads off each
// candidate's place in the 3-byte chain as the difference of two ranks,
// which tells where zlib's walk would have stopped. The candidates it
// examines, and their order, are those of zlib's walk that could win.
//
// The other chains cost every insertion some work; where chains are short
// they do not pay. The finder counts, per window of insertions, the steps
// it saves (or, while not linking, the steps it could have saved) and
// links only while that is worth it. A walk may use the other chains only
// when every position it could reach was linked.
//
// A finder's counters change at every search, so finders used on different
// threads get cache lines of their own.
class alignas(64) TMatchFinder {
 public:
  TMatchFinder();

  // Forgets every position.
  void Clear() noexcept;

  // zlib's rolling hash of the three bytes at `p`.
  static unsigned Hash(const std::uint8_t* p) noexcept {
    return ((static_cast<unsigned>(p[0]) << 10) ^ (static_cast<unsigned>(p[1]) << 5) ^ p[2]) &
           (kHashSize - 1);
  }

  // Enters the string at `pos` and returns the previous head of its chain,
  // 0 when there is none. Three bytes must exist at `pos`, and eight must
  // be readable: the linked chains hash six, which are real data wherever
  // a later search could use them (a search from a later position walks
  // the 6-byte chain only while it needs at least 6 bytes there).
  // Positions are entered in increasing order.
  std::uint32_t Insert(const std::uint8_t* data, std::uint32_t pos) noexcept {
    return Insert(data, pos, Hash(data + pos));
  }
  // The same, with the string's hash `h` already known.
  std::uint32_t Insert(const std::uint8_t* data, std::uint32_t pos, unsigned h) noexcept {
    if (pos >= checkAt_) Check(data, pos);
    const std::uint16_t head = head_[h];
    const std::uint16_t rel = static_cast<std::uint16_t>(pos - base_);
    const unsigned slot = pos & (kWindowSize - 1);
    prev_[slot] = head;
    head_[h] = rel;
    if (linking_) Link(data, pos, head);
    return head != 0 ? base_ + head : 0;
  }

  // Starts loading the chain head for a string of hash `h`, which the next
  // Insert is likely to need.
  void Prefetch(unsigned h) const noexcept { __builtin_prefetch(head_ + h); }
  // The same for the heads of the linked chains of the string at `pos`,
  // while the finder links; the bytes there need only be readable.
  void PrefetchLinks(const std::uint8_t* data, std::uint32_t pos) const noexcept {
    if (linking_) {
      __builtin_prefetch(head4_ + Hash4(data + pos));
      __builtin_prefetch(head6_ + Hash6(data + pos));
    }
  }

  // The longest match for the string at `pos` that is longer than
  // `prevLength`, starting the chain at `head` (already accepted) and
  // following it while positions stay above `floor`. `available` bytes
  // follow `pos` (more than `prevLength`); the data must stay readable for
  // kReadSlack bytes beyond them. Returns `prevLength` when nothing longer
  // is found; otherwise sets `distance`.
  unsigned Longest(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                   std::uint32_t floor, unsigned prevLength, unsigned available,
                   unsigned& distance) noexcept {
    if (linking_ && linkedAt_ == pos && floor >= linkedFrom_) {
      return LongestLinked(data, pos, head, floor, prevLength, available, distance);
    }
    return LongestPlain(data, pos, head, floor, prevLength, available, distance);
  }

  // Moves every position down by `delta`; those at or below it become none.
  void Rebase(std::uint32_t delta) noexcept;

  // Whether the finder links as it judges best, always or never; tests
  // compare the two walks. Takes effect from the next Clear. A new finder
  // links once its walks show that linking pays.
  enum class TLinking { Judged, Always, Never };
  void SetLinkingRule(TLinking rule) noexcept { rule_ = rule; }
  bool Linking() const noexcept { return linking_; }

 private:
  // Positions are kept in 16 bits, relative to `base_`, a multiple of the
  // window: the tables then stay small enough for the fastest caches. The
  // base moves up a window once no search can reach the positions it drops.
  static constexpr std::uint32_t kSlideAt = kWindowSize + kMaxDistance + 1;
  static_assert(kSlideAt <= 0xFFFF, "positions since the base fit the 16-bit tables");
  static constexpr unsigned kHash4Bits = 15;
  static constexpr unsigned kHash6Bits = 15;
  // The length from which only candidates sharing six bytes can win.
  static constexpr unsigned kSixFrom = 5;

  static unsigned Hash4(const std::uint8_t* p) noexcept {
    return (LoadUnaligned<std::uint32_t>(p) * 2654435761u) >> (32 - kHash4Bits);
  }
  // The top two bytes shift out: the hash covers bytes 0 to 5.
  static unsigned Hash6(const std::uint8_t* p) noexcept {
    return static_cast<unsigned>(((LoadLittleEndian<std::uint64_t>(p) << 16) * 0x9E3779B97F4A7C15ull) >>
                                 (64 - kHash6Bits));
  }

  void SetLinking(bool on, std::uint32_t from) noexcept;
  void Check(const std::uint8_t* data, std::uint32_t pos) noexcept;
  void JudgeEarly(const std::uint8_t* data, std::uint32_t pos) noexcept;
  void LinkEntered(const std::uint8_t* data, std::uint32_t pos) noexcept;
  void PlanCheck() noexcept;
  void Link(const std::uint8_t* data, std::uint32_t pos, std::uint16_t head) noexcept {
    const unsigned slot = pos & (kWindowSize - 1);
    rank_[slot] = static_cast<std::uint16_t>(rank_[head & (kWindowSize - 1)] + 1);
    const auto rel = static_cast<std::uint16_t>(pos - base_);
    const unsigned h4 = Hash4(data + pos);
    head4Before_ = head4_[h4];
    prev4_[slot] = head4Before_;
    head4_[h4] = rel;
    const unsigned h6 = Hash6(data + pos);
    head6Before_ = head6_[h6];
    prev6_[slot] = head6Before_;
    head6_[h6] = rel;
    linkedAt_ = pos;
  }
  void SlideWindow(std::uint32_t pos) noexcept;
  void Slide(std::uint32_t delta) noexcept;
  unsigned LongestPlain(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                        std::uint32_t floor, unsigned prevLength, unsigned available,
                        unsigned& distance) noexcept;
  unsigned LongestLinked(const std::uint8_t* data, std::uint32_t pos, std::uint32_t head,
                         std::uint32_t floor, unsigned prevLength, unsigned available,
                         unsigned& distance) noexcept;

  static constexpr std::size_t kHash4Size = std::size_t{1} << kHash4Bits;
  static constexpr std::size_t kHash6Size = std::size_t{1} << kHash6Bits;
  // Zero-filled tables. zlib's chains come in two blocks below the size
  // that the C library maps afresh, so that a short stream costs no
  // system call; the linked chains' tables come in one block once a
  // finder first links, which a short stream never does.
  struct TFree {
    void operator()(std::uint16_t* p) const noexcept { std::free(p); }
  };
  using TTable = std::unique_ptr<std::uint16_t[], TFree>;
  static TTable AllocateTable(std::size_t entries);
  bool AllocateLinks() noexcept;

  TTable headTable_;
  TTable prevTable_;
  TTable links_;  // head4_, prev4_, rank_, head6_, prev6_
  std::uint16_t* head_;
  std::uint16_t* prev_;
  std::uint16_t* head4_ = nullptr;
  std::uint16_t* prev4_ = nullptr;
  std::uint16_t* rank_ = nullptr;
  std::uint16_t* head6_ = nullptr;
  std::uint16_t* prev6_ = nullptr;
  std::uint32_t base_ = 0;
  bool headCleared_ = true;  // head_ is all zero
  // Insert calls Check from this position on: to slide the window, to
  // judge early, or at the first insertion after Clear.
  std::uint32_t checkAt_ = 0;

  TLinking rule_ = TLinking::Judged;
  bool linking_ = false;
  std::uint32_t linkedFrom_ = 0;  // every position from here on is linked
  std::uint32_t linkedAt_ = 0;    // the last position linked,
  std::uint16_t head4Before_ = 0;  // and the heads of its chains before it
  std::uint16_t head6Before_ = 0;

  // Since the last window: the steps searches took, and the steps zlib's
  // walk would have taken, while a match of 3 was known.
  std::uint64_t deepSteps_ = 0;
  std::uint64_t plainSteps_ = 0;

  // The first window's judgement: the first position entered since Clear,
  // where the searches that count began (after a history entered without
  // searching), and the next position to judge at; kNever once judged or
  // once the window has slid.
  static constexpr std::uint32_t kNever = 0xFFFFFFFF;
  std::uint32_t firstEntered_ = kNever;
  std::uint32_t searchedFrom_ = 0;
  std::uint32_t judgeAt_ = kNever;
};

}  // namespace surfex::deflate
