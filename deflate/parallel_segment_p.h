#pragma once

// The parallel encoder's own types: a segment of the input and what its
// parses make of it. The scheduler (parallel_deflate.cpp), the parses
// (parallel_parse.cpp) and the cutter (parallel_cut.cpp) share them; the
// encoder's callers see none of it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "deflate/block_coder.h"
#include "deflate/lazy_parser.h"
#include "deflate/parallel_deflate.h"
#include "deflate/parallel_trace.h"
#include "platform/check.h"

namespace surfex::deflate::parallel {

// Bytes a segment keeps past its end for the matches that cross it.
inline constexpr std::size_t kTail = 1024;
static_assert(kTail >= kMaxMatch - 1, "a match from a segment's last byte must lie in its data");
// How far past a segment's end its piece ends must be known.
inline constexpr std::uint64_t kPieceLookahead = 2 * kWindowSize + 2 * kTail;
static_assert(kPieceLookahead >= 2 * kWindowSize + kMaxMatch, "zlib reads two windows past a step");
static_assert(kWindowSize > kMaxDistance, "a segment's history must hold its farthest candidate");
static_assert(kMinSegmentSize >= 2 * kWindowSize, "a stored block reaches back at most two windows");
static_assert(kMinSegmentSize > kWindowSize + kPieceLookahead,
              "a segment launches before the input reaches the base of the one after next");
// A guessed parse publishes its state at the first step past every this
// many bytes of its segment.
inline constexpr std::uint32_t kMarkSpacing = 1024;
static_assert(kMarkSpacing > kMaxMatch, "one step passes at most one mark");
// Marks a guess publishes in steps of kMaxMatch bytes alone before it gives
// up.
inline constexpr std::size_t kLockedMarks = 16;
static_assert(2 * kLockedMarks * kMarkSpacing <= kMinSegmentSize,
              "a locked guess gives up within the half of a segment where a meeting pays");
// Guesses after failures in a row wait for up to 2^this - 1 segments.
inline constexpr unsigned kMaxGuessBackoff = 5;
inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A parse's symbols as a segment keeps them: a match as its TSymbol, and a
// run of literals as one token of its length, the bytes being the
// segment's own. Noise then leaves a few tokens a segment rather than four
// bytes a byte: memory that the kernel would have to clear on first touch
// and the caches to carry to the cutter.
using TToken = std::uint32_t;
inline constexpr TToken kRunFlag = TToken{1} << 31;
static_assert(MakeMatch(kMaxMatch, kWindowSize) < kRunFlag, "a match never reads as a run");
constexpr bool IsRun(TToken t) noexcept { return (t & kRunFlag) != 0; }
constexpr std::uint32_t RunLength(TToken t) noexcept { return t & ~kRunFlag; }

struct TTokens {
  std::vector<TToken> tokens;
  std::size_t count = 0;  // symbols

  // LazyStep's output.
  void push_back(TSymbol s) {
    ++count;
    if (!IsLiteral(s)) {
      tokens.push_back(s);
    } else if (!tokens.empty() && IsRun(tokens.back()) && tokens.back() != ~TToken{0}) {
      ++tokens.back();
    } else {
      tokens.push_back(kRunFlag | 1);
    }
  }
  void clear() noexcept {
    tokens.clear();
    count = 0;
  }
  std::size_t size() const noexcept { return count; }
};

// A guessed parse's state at the top of a step.
struct TMark {
  std::uint32_t pos;      // index in the segment's data
  std::uint32_t symbols;  // symbols the parse had made before it
  std::uint32_t tokens;   // tokens holding them
  std::uint32_t runPart;  // literals before the mark in the last token, if a run
  TParseState state;
  TWindowState window;
};

// Piece ends read from front to back, in a buffer that outlives it.
struct TEndsView {
  const std::uint64_t* next = nullptr;
  const std::uint64_t* end = nullptr;

  bool empty() const noexcept { return next == end; }
  std::uint64_t front() const noexcept { return *next; }
  void pop_front() noexcept { ++next; }
};

// The piece ends of `ends` past `readEnd`.
inline TEndsView EndsPast(const std::vector<std::uint64_t>& ends, std::uint64_t readEnd) noexcept {
  TEndsView view{ends.data(), ends.data() + ends.size()};
  view.next = std::upper_bound(view.next, view.end, readEnd);
  return view;
}

// A parse at the top of a step.
struct TCursor {
  std::uint32_t pos = 0;  // index in the segment's data
  TParseState state;
  TWindowState window;
  TEndsView ends;  // piece ends past window.readEnd
};

// The window slid at the step at `pos`, after `symbols` symbols.
struct TSlide {
  std::size_t symbols;
  std::uint64_t pos;
  std::uint64_t origin;
};

// One parse's output over a segment.
struct TParsed {
  TTokens symbols;
  std::vector<TSlide> slides;
  TCursor end;
  bool finalLiteral = false;  // the stream's last symbol, the byte left undecided at its end
};

// Unwinds a parse once the stream is being torn down.
struct TStopped {};

// Whether the true parse met the guess or the guess gave up, whichever came
// first: a guess met is the true parse and runs to the end.
enum class TGuessFate : std::uint8_t { Running, Met, GaveUp };

// A segment's life on the caller's thread: launched with its parses,
// parsed, cut into blocks whose coding is handed on, kept as the one before
// the next (whose stored blocks may begin in it), then a spare whose buffers
// serve a later segment. It moves one stage on at a time, and only a spare
// starts over.
enum class TStage : std::uint8_t { Prepared, Launched, Parsed, Cut, Kept, Spare };

struct TSegment {
  // Fixed before launch: the caller's thread sets these before any job
  // starts, and they are read-only while jobs run.
  std::uint64_t start = 0;  // stream position of its first step
  std::uint64_t stop = 0;   // its steps end at the first one at or past this
  std::uint64_t base = 0;   // stream position of data[0]
  bool last = false;
  bool guessed = false;
  TByteString data;                 // the window before start, the segment, a tail, slack
  std::vector<std::uint64_t> ends;  // piece ends past start, all that its parses may read
  TWindowState guessWindow;

  // The guess's atomics, which the guess and the true parse read and write
  // without a lock. marks[0, published) are final: the guess writes each
  // mark before it publishes it (release), the true parse reads it after
  // (acquire).
  std::vector<TMark> marks;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> guessOver{false};  // it publishes no more
  std::atomic<bool> abandon{false};    // the true parse is past it
  std::atomic<TGuessFate> fate{TGuessFate::Running};

  // Each parse's own output, written by that parse alone and read by
  // others once its job has returned (under the driver's mutex).
  TParsed guess;
  TParsed truth;  // up to where it met the guess, or to the end

  // Under the driver's mutex.
  TSegment* next = nullptr;
  std::size_t met = kNone;  // the mark where the true parse met the guess
  bool guessDone = false;   // the guess job has returned
  bool late = false;        // the true parse was past the guess's start
  bool trueDone = false;
  TSegmentTrace* trace = nullptr;  // a benchmark's record of its work, if any

  // The caller's alone.
  TStage stage = TStage::Prepared;

  std::uint64_t DataEnd() const noexcept { return base + data.size() - kReadSlack; }
  std::uint32_t Index(std::uint64_t pos) const noexcept { return static_cast<std::uint32_t>(pos - base); }
  bool Parsed() const noexcept { return trueDone && (!guessed || guessDone); }
  // Where the segment's true symbols end: the guess's end once met.
  const TCursor& End() const noexcept { return met != kNone ? guess.end : truth.end; }

  void MoveTo(TStage to) noexcept {
    SURFEX_ASSERT(static_cast<int>(to) == static_cast<int>(stage) + 1);
    stage = to;
  }
};

// A block's symbols, at most kBlockSymbols; filled through a bare pointer,
// since the cutter writes every symbol of the stream once.
using TBlockSymbols = std::unique_ptr<TSymbol[]>;

struct TOwnedBlock {
  TBlockSymbols symbols;
  std::size_t count = 0;
  // Only where a stored block is allowed, the block's bytes, which a
  // stored coded block points into: in the segment's own data, which lives
  // until the block has gone out, or in rawCopy where they begin in the
  // segment before, whose buffer may serve a new segment meanwhile.
  std::span<const std::uint8_t> raw;
  std::vector<std::uint8_t> rawCopy;
  bool storedAllowed = false;
  bool last = false;
};

// A segment's blocks, cut in order on the caller's thread and coded on
// any.
struct TCoding {
  std::vector<TOwnedBlock> blocks;
  std::vector<TCodedBlock> coded;
  std::future<void> done;
  TSegmentTrace* trace = nullptr;  // its segment's
};

}  // namespace surfex::deflate::parallel
