#pragma once

// The scheduler's decisions as pure functions of what it knows at the
// time: who starts a true parse, who parses and codes a segment, whether a
// guess runs and when the true parse gives it up. The encoder
// (parallel_deflate.cpp, parallel_parse.cpp) acts on them, and the model
// that replays a trace (deflate/model/) asks the same functions, so that
// the two cannot tell different stories.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deflate/parallel_segment_p.h"

namespace surfex::deflate::parallel {

// Segments launched and not yet completed, at most: a thread that finishes
// finds the next one waiting.
constexpr std::size_t SegmentsUnderWay(unsigned threads) noexcept { return 2 * std::size_t{threads}; }

// Codings the caller leaves under way once it has handed a segment's
// coding on: that one codes while the next segment is cut, and the one
// before it goes out, its segment's data (which its stored blocks point
// into) still kept.
inline constexpr std::size_t kCodingsLeft = 1;

// What the scheduler knows as it launches a segment.
struct TLaunchState {
  unsigned threads = 1;
  bool first = false;         // the stream's first segment
  bool last = false;          // the stream's last
  bool alone = false;         // the last, with no segment before it launched
  bool firstWaiting = false;  // the first segment's true parse waits for a second
  bool trueIdle = true;       // no thread holds the true parse
  bool guessed = false;       // the segment was prepared with a guess
};

// What launching it starts.
struct TLaunchPlan {
  bool startFirst = false;   // the waiting first segment's true parse, on a thread
  bool startThis = false;    // this segment's true parse, on a thread
  bool waitAsFirst = false;  // this, the first segment, waits for a second
  bool endWait = false;      // the first segment waits no more
  bool guessed = false;      // the segment keeps its guess
  bool guessOnThread = false;  // ... and runs it on a thread now
};

// A lone segment has nothing to run beside: the caller parses it when it
// waits, and no thread starts. The first segment's true parse waits for a
// second, so that a stream that ends first starts no thread; where the
// second is the last, the caller parses both, as it would one. A segment
// launched while no thread holds the true parse has caught up with the
// input: its true parse starts now, and a guess would be met nowhere but
// would still cost entering its history. With one thread every parse runs
// on the caller's, the guess first.
constexpr TLaunchPlan PlanLaunch(const TLaunchState& s) noexcept {
  TLaunchPlan p;
  p.guessed = s.guessed;
  if (s.threads > 1 && !s.alone) {
    if (s.firstWaiting) {
      p.endWait = true;
      if (s.last) {
        p.guessed = false;
      } else {
        p.startFirst = true;
      }
    } else if (s.trueIdle && s.first) {
      p.waitAsFirst = true;
    } else if (s.trueIdle) {
      p.startThis = true;
      p.guessed = false;
    }
  }
  p.guessOnThread = p.guessed && s.threads > 1;
  return p;
}

// Whether the thread that ended a segment's true parse goes on with the
// next segment's: with threads, once that one is launched.
constexpr bool TrueGoesOn(unsigned threads, bool nextLaunched) noexcept { return threads > 1 && nextLaunched; }

// Who runs a segment's parses once the caller waits for it.
enum class TCallerParse : std::uint8_t {
  None,            // the threads do
  Truth,           // no thread holds the true parse: the caller runs it
  GuessThenTruth,  // one thread: the caller runs both, the guess first so that the true parse can meet it
};

constexpr TCallerParse CallerParse(unsigned threads, bool trueIdle, bool trueDone, bool guessed) noexcept {
  if (threads > 1 && !(trueIdle && !trueDone)) return TCallerParse::None;
  return guessed && threads == 1 ? TCallerParse::GuessThenTruth : TCallerParse::Truth;
}

// Whether the caller codes a segment's blocks itself, when they go out:
// codings go before any parse, the last segment's blocks are the last work
// there is, and a stream that started no thread has none to give them to.
constexpr bool CallerCodes(unsigned threads, bool last, bool threadsStarted) noexcept {
  return last || threads == 1 || !threadsStarted;
}

// The marks the true parse misses in a row before it gives a guess up:
// parses that have not met in a quarter of a segment seldom meet later.
constexpr std::size_t MeetingPatience(std::size_t segmentSize) noexcept {
  return std::max<std::size_t>(16, segmentSize / (4 * kMarkSpacing));
}

// The guess as the true parse finds it at the guess's mark `mark`, of
// which `published` are out.
enum class TGuessAtMark : std::uint8_t {
  Compare,   // published: their states are compared
  Over,      // the guess publishes no more: nothing to compare from here on
  Entering,  // not yet, and this parse has not entered its history: asked again once it has
  Behind,    // not yet: the guess never catches up, and is given up
};

// A guess that started at about the same time as the true parse may still
// be entering its history; it is asked again once the true parse has
// entered its own, the time it would have taken anyway.
constexpr TGuessAtMark GuessAtMark(std::size_t mark, std::size_t published, bool guessOver, bool entered) noexcept {
  if (mark < published) return TGuessAtMark::Compare;
  if (guessOver) return TGuessAtMark::Over;
  return entered ? TGuessAtMark::Behind : TGuessAtMark::Entering;
}

// Whether the true parse, having missed `missed` marks in a row, gives the
// guess up.
constexpr bool OutOfPatience(std::size_t missed, std::size_t patience) noexcept { return missed >= patience; }

}  // namespace surfex::deflate::parallel
