#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/match_finder.h"
#include "deflate/symbol.h"
#include "platform/check.h"

namespace surfex::deflate {

// A block ends once it holds this many symbols.
inline constexpr std::size_t kBlockSymbols = 16383;

// zlib's window as its input arrives: where window position 0 lies in the
// stream and how far zlib has read, replayed from the sizes of the pieces
// it was given. Both decide which old positions zlib still sees.
struct TWindowState {
  std::uint64_t origin = 0;   // stream position of window position 0
  std::uint64_t readEnd = 0;  // stream position zlib has read up to

  // What zlib does when its lookahead at `pos` runs short: slide the
  // window once `pos` reaches 65,274 within it, then read from the current
  // piece up to the end of the window, piece after piece, until 262 bytes
  // lie ahead or the known input is used up. `pieceEnds` holds the stream
  // positions where pieces end, ascending, from the one after `readEnd`
  // on; the entries passed are dropped from its front.
  template <typename TEnds>
  void Fill(std::uint64_t pos, TEnds& pieceEnds) noexcept {
    do {
      if (pos - origin >= 2 * kWindowSize - kMinLookahead) origin += kWindowSize;
      if (pieceEnds.empty()) break;
      readEnd = std::min(pieceEnds.front(), origin + 2 * kWindowSize);
      if (readEnd == pieceEnds.front()) pieceEnds.pop_front();
    } while (readEnd - pos < kMinLookahead && !pieceEnds.empty());
  }

  friend bool operator==(const TWindowState&, const TWindowState&) = default;
};

// The lazy parse's state between two steps, besides the position.
struct TParseState {
  unsigned matchLength = kMinMatch - 1;  // match found at the previous position
  unsigned matchDistance = 0;
  bool matchAvailable = false;  // the previous byte is still undecided

  friend bool operator==(const TParseState& a, const TParseState& b) noexcept {
    return a.matchLength == b.matchLength && a.matchAvailable == b.matchAvailable &&
           (a.matchLength < kMinMatch || a.matchDistance == b.matchDistance);
  }
};

enum class TStepResult { Deferred, Literal, Match };

// One step of zlib's deflate_slow at `pos` of `data`, `lookahead` bytes
// (at least one) ahead; candidates lie above `headFloor` (the chain's
// head) and `chainFloor` (the rest). Appends at most one symbol to `out`
// and moves `pos` on; `out` takes symbols by push_back. `hash` is the hash
// of the string at `pos` and is left as the one at the new position, so
// that a loop of steps hashes each position once.
// Inline: the parse loops keep the state in registers.
template <typename TSymbolOut>
inline TStepResult LazyStep(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t& pos,
                            unsigned lookahead, std::uint32_t headFloor, std::uint32_t chainFloor,
                            TParseState& state, TSymbolOut& out, unsigned& hash) {
  std::uint32_t head = 0;
  if (lookahead >= kMinMatch) head = finder.Insert(data, pos, hash);
  const unsigned nextHash = TMatchFinder::Hash(data + pos + 1);
  finder.Prefetch(nextHash);
  finder.PrefetchLinks(data, pos + 1);

  const unsigned prevLength = state.matchLength;
  const unsigned prevDistance = state.matchDistance;
  state.matchLength = kMinMatch - 1;
  if (head > headFloor && prevLength < kMaxLazy && prevLength < lookahead) {
    state.matchLength =
        finder.Longest(data, pos, head, chainFloor, prevLength, lookahead, state.matchDistance);
    if (state.matchLength == kMinMatch && state.matchDistance > kTooFar) {
      state.matchLength = kMinMatch - 1;
    }
  }

  if (prevLength >= kMinMatch && state.matchLength <= prevLength) {
    out.push_back(MakeMatch(prevLength, prevDistance));
    // Every string inside the match goes into the hash, except those
    // within the last three bytes of the input.
    const std::uint32_t next = pos + prevLength - 1;
    hash = TMatchFinder::Hash(data + next);
    finder.Prefetch(hash);
    const std::uint32_t lastInsert = std::min(next - 1, pos + lookahead - kMinMatch);
    for (std::uint32_t p = pos + 1; p <= lastInsert; ++p) finder.Insert(data, p);
    state.matchAvailable = false;
    state.matchLength = kMinMatch - 1;
    pos = next;
    return TStepResult::Match;
  }
  hash = nextHash;
  if (state.matchAvailable) {
    out.push_back(MakeLiteral(data[pos - 1]));
    ++pos;
    return TStepResult::Literal;
  }
  state.matchAvailable = true;
  ++pos;
  return TStepResult::Deferred;
}

template <typename TSymbolOut>
inline TStepResult LazyStep(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t& pos,
                            unsigned lookahead, std::uint32_t headFloor, std::uint32_t chainFloor,
                            TParseState& state, TSymbolOut& out) {
  unsigned hash = TMatchFinder::Hash(data + pos);
  return LazyStep(finder, data, pos, lookahead, headFloor, chainFloor, state, out, hash);
}

// Window position 0 as an index of a buffer whose index 0 is stream
// position `base`; 0 while it lies before the buffer.
inline std::uint32_t OriginIndex(std::uint64_t origin, std::uint64_t base) noexcept {
  // The origin never passes the step, whose index fits.
  return origin > base ? static_cast<std::uint32_t>(origin - base) : std::uint32_t{0};
}

// The floors of LazyStep for the step at buffer index `pos`, window
// position 0 at buffer index `origin` (OriginIndex).
struct TFloors {
  std::uint32_t head;
  std::uint32_t chain;
};
inline TFloors CandidateFloors(std::uint32_t pos, std::uint32_t origin) noexcept {
  // zlib sees only positions above window position 0, the head up to
  // kMaxDistance back and the rest of the chain one byte less. Taken in
  // the buffer's indexes, where a floor before the buffer is 0.
  constexpr std::uint32_t kHeadReach = kMaxDistance + 1;
  return {std::max(origin, pos > kHeadReach ? pos - kHeadReach : 0u),
          std::max(origin, pos > kMaxDistance ? pos - kMaxDistance : 0u)};
}

// The most lookahead a step is given: zlib's lookahead runs to the end of
// what it has read, and a match is never longer than kMaxMatch.
inline constexpr unsigned kFullLookahead = 2 * kMinLookahead;

// LazySteps over a stretch in which nothing but the steps changes: zlib
// has read up to buffer index `readEnd` and reads no more before `end`
// (every step before it has kMinLookahead bytes or more ahead), and window
// position 0 stays at buffer index `origin`. Most of a stream is parsed
// here, without the checks each step needs where zlib reads on. Takes at
// least one step, and stops at `end` or after a step that leaves `full`
// symbols in `out`; returns the last step's result.
template <typename TSymbolOut>
inline TStepResult LazyStretch(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t& pos,
                               std::uint32_t end, std::uint32_t readEnd, std::uint32_t origin,
                               TParseState& state, TSymbolOut& out, std::size_t full) {
  unsigned hash = TMatchFinder::Hash(data + pos);
  TStepResult step;
  do {
    const unsigned lookahead = std::min(readEnd - pos, kFullLookahead);
    // Lets the step drop the tests a short lookahead needs.
    SURFEX_ASSERT(lookahead >= kMinLookahead);
    if (lookahead < kMinLookahead) __builtin_unreachable();
    const TFloors floors = CandidateFloors(pos, origin);
    step = LazyStep(finder, data, pos, lookahead, floors.head, floors.chain, state, out, hash);
  } while (pos < end && out.size() < full);
  return step;
}

// zlib's lazy parse (deflate_slow at level 7) of a stream given in pieces;
// hands out each block as zlib ends it.
class TLazyParser {
 public:
  using TBlockSink = std::function<void(const TBlock&)>;

  explicit TLazyParser(TBlockSink sink);

  // Takes the next piece of input, as one call of zlib's deflate without
  // flushing would. Empty pieces change nothing.
  void Feed(std::span<const std::uint8_t> piece);

  // Takes whole rows of `rowSize` bytes, each as the pieces
  // ForEachRowPieceEnd gives, as feeding those one by one would.
  void FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize);

  // Ends the input: parses the rest and hands out the last block.
  void Finish();

  std::uint64_t TotalIn() const noexcept { return inputEnd_; }

 private:
  // Parses as far as zlib would with what is known; false when it stopped
  // only for want of buffered data.
  bool Run();
  // Buffers and parses input whose piece ends are already known.
  void Take(std::span<const std::uint8_t> bytes);
  void EndBlock(std::uint32_t end, bool last);
  void Compact();

  TBlockSink sink_;
  TMatchFinder finder_;
  TWindowState window_;
  std::deque<std::uint64_t> pieceEnds_;
  std::uint64_t inputEnd_ = 0;
  TByteString buffer_;                // data, then kReadSlack zero bytes
  std::uint64_t bufferBase_ = 0;      // stream position of buffer_[0]
  std::uint32_t dataEnd_ = 0;         // buffer index where data ends
  std::uint32_t pos_ = 0;             // buffer index of zlib's strstart
  std::uint64_t blockStart_ = 0;
  TParseState state_;
  bool finishing_ = false;
  std::vector<TSymbol> symbols_;
};

}  // namespace surfex::deflate
