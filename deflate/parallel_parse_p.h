#pragma once

// The parses of a segment: the guessed one, started from a made-up state
// before the segment before it is parsed, and the true one, which starts
// from that segment's end and stops where it meets the guess.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "deflate/match_finder.h"
#include "deflate/parallel_segment_p.h"

namespace surfex::deflate::parallel {

// The hash chains as they stand at the step at index `pos` of `data`:
// every string before it that lies within reach.
void EnterHistory(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t pos);

// The guessed parse of `seg`, publishing its marks; it ends early once the
// true parse is past it, or the stream stops, or it gives up.
void ParseGuessed(TSegment& seg, TMatchFinder& finder, const std::atomic<bool>& stop);

// The true parse's test, at the top of each of its steps, for a meeting with
// the segment's guess: at the first step at or past each mark, the same
// position, parse state and window as the guess published there. It gives
// the guess up once the guess is behind it or has missed `patience` marks
// in a row, and throws TStopped once `stop` is set.
class TMeeting {
 public:
  // The true parse starts at index `from`, within kMaxMatch of the
  // segment's start.
  TMeeting(TSegment& seg, std::uint32_t from, std::size_t segmentSize, const std::atomic<bool>& stop);

  // True where the parse at `top` meets the guess: it stops there, and the
  // guess's symbols from that mark on are the true ones. RunParse's onTop.
  // Inline: most steps lie between marks.
  bool operator()(const TCursor& top, const TTokens&) { return top.pos >= markAt_ && AtMark(top); }
  // Before this index it does nothing and returns false.
  std::uint32_t NextTop() const noexcept { return markAt_; }

  // The parse has entered its history; from now on a guess still behind
  // it is given up.
  void Entered() noexcept { entered_ = true; }

  std::size_t Met() const noexcept { return met_; }  // kNone if it never met
  bool Late() const noexcept { return late_; }        // the guess was behind at its start

 private:
  bool AtMark(const TCursor& top);
  bool Compare(const TCursor& top);

  TSegment& seg_;
  const std::atomic<bool>& stop_;
  std::size_t mark_;  // the next mark to compare, kNone once there is none
  std::uint32_t markAt_;
  std::size_t patience_;
  std::size_t missed_ = 0;
  std::size_t met_ = kNone;
  bool late_ = false;
  bool entered_ = false;
};

// The true parse of `seg` from `c` to its end or to where `meeting` stops
// it: enters the history at c.pos first.
void ParseTrue(TSegment& seg, TMatchFinder& finder, TCursor& c, TMeeting& meeting);

}  // namespace surfex::deflate::parallel
