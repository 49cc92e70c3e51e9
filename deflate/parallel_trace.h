#pragma once

// What the parallel encoder did with each segment, for the model of its
// scheduler (deflate/model/) to replay for any number of threads.
//
// A trace is attached to one TParallelDeflate (SetTrace) by a benchmark;
// none is by default, and the encoder then pays a pointer test at each
// point below. The trace records work, not waiting: the CPU time of each
// parse from its start to each mark it passes, of each segment's splice
// and cut, coding and emitting, read from a clock the caller gives (the
// running thread's CPU time), so that the figures hold on a machine busy
// with other work. Made with one thread, every guess runs before its true
// parse, so the meetings recorded are those of the input alone, not of
// the timing; the model then decides from the parses' speeds which
// meetings would happen on more threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace surfex::deflate {

// Seconds of work done by the calling thread, from any origin.
using TTraceClock = double (*)();

inline constexpr std::size_t kNoMark = std::numeric_limits<std::size_t>::max();

// One segment's work, in seconds from the start of each parse.
struct TSegmentTrace {
  TTraceClock clock = nullptr;
  std::uint64_t start = 0;  // the segment's bytes
  std::uint64_t stop = 0;
  bool guessed = false;
  bool last = false;

  // The guessed parse: its history entered, each mark published and its
  // end, whether it gave up by itself (its last mark then is where).
  bool guessRan = false;
  double guessEntered = 0;
  std::vector<double> guessMarks;
  double guessEnd = 0;
  bool guessGaveUp = false;

  // The true parse: the first mark it can meet, its history entered, each
  // mark it passed, where it met the guess (kNoMark if not) and its end.
  std::size_t trueFirst = 0;
  double trueEntered = 0;
  std::vector<double> trueMarks;
  std::size_t met = kNoMark;
  double trueEnd = 0;

  // The caller's splice and cut, the coding, and the emitting to the sink.
  double cut = 0;
  double code = 0;
  double emit = 0;

  void GuessStart() {
    guessRan = true;
    guessFrom_ = clock();
  }
  void GuessEntered() { guessEntered = clock() - guessFrom_; }
  void GuessMark() { guessMarks.push_back(clock() - guessFrom_); }
  void GuessEnd(bool gaveUp) {
    guessEnd = clock() - guessFrom_;
    guessGaveUp = gaveUp;
  }
  void TrueStart(std::size_t firstMark) {
    trueFirst = firstMark;
    trueFrom_ = clock();
  }
  void TrueEntered() { trueEntered = clock() - trueFrom_; }
  void TrueMark() { trueMarks.push_back(clock() - trueFrom_); }
  void TrueMet(std::size_t mark) {
    met = mark;
    trueMarks.push_back(clock() - trueFrom_);
  }
  void TrueEnd() { trueEnd = clock() - trueFrom_; }

 private:
  double guessFrom_ = 0;
  double trueFrom_ = 0;
};

// Adds the time from its making to its end to a field of a segment's
// trace, if there is one.
class TTraceSpan {
 public:
  TTraceSpan(TSegmentTrace* trace, double TSegmentTrace::*field)
      : trace_(trace), field_(field), from_(trace != nullptr ? trace->clock() : 0) {}
  ~TTraceSpan() {
    if (trace_ != nullptr) trace_->*field_ += trace_->clock() - from_;
  }
  TTraceSpan(const TTraceSpan&) = delete;
  TTraceSpan& operator=(const TTraceSpan&) = delete;

 private:
  TSegmentTrace* trace_;
  double TSegmentTrace::*field_;
  double from_;
};

// The segments of one stream in launch order. Each segment's record is
// written by the threads that run its work, one field by one thread, and
// read once the stream has finished.
class TParallelTrace {
 public:
  explicit TParallelTrace(TTraceClock clock) : clock_(clock) {}

  // Called as a segment is launched, before any of its work starts.
  TSegmentTrace* Add(std::uint64_t start, std::uint64_t stop, bool last, bool guessed);

  const std::deque<TSegmentTrace>& Segments() const noexcept { return segments_; }

 private:
  TTraceClock clock_;
  std::deque<TSegmentTrace> segments_;  // a deque, so that records never move
};

}  // namespace surfex::deflate
