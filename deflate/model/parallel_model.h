#pragma once

// A model of the parallel encoder's scheduler: a trace's work
// (deflate/parallel_trace.h) replayed on any number of threads and cores.
// It asks the encoder's own decisions (deflate/parallel_schedule_p.h) and
// times what they make each thread do. For the benchmarks and tests: the
// converter does not link it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate/parallel_deflate.h"
#include "deflate/parallel_trace.h"

namespace surfex::deflate::model {

// A stream's work, as a trace made with one thread gives it.
struct TStreamWork {
  std::vector<TSegmentTrace> segments;
  std::uint64_t bytes = 0;
  double feedPerByte = 0;   // the caller's own work per input byte, outside the steps above
  std::size_t patience = 0;  // the marks missed in a row before a guess is given up
  std::uint64_t lookahead = 0;  // input past a segment's end before it starts
  std::uint32_t markSpacing = 0;
};

struct TReplay {
  double wall = 0;  // seconds
  double cpu = 0;   // all work done
  double caller = 0;   // of which on the caller's own steps
  double guessUseful = 0;  // guess work from the meeting mark on
  double guessWasted = 0;  // guess work before the meeting or never met
  double truth = 0;        // true parse work
  double code = 0;
  std::size_t met = 0;      // guesses met
  std::size_t late = 0;     // guesses behind the true parse
  std::size_t unmet = 0;    // guesses run but never met
};

// The scheduler's rules that the model may vary, as the encoder has them
// by default.
struct TRules {
  // Codings the caller leaves under way once it has handed a segment's
  // coding on: the encoder leaves that one, which then codes while the
  // next segment is cut, and emits the one before, whose segment's data
  // its stored blocks point into.
  std::size_t codingsLeft = 1;  // the encoder's kCodingsLeft
};

// The work of a stream of `bytes` that the encoder, with segments of
// `segmentSize`, made on one thread with `trace` attached. `callerCpu` is
// the caller's CPU time for the whole stream: what the steps recorded
// leave of it is the caller's feeding.
TStreamWork RecordedWork(const TParallelTrace& trace, std::uint64_t bytes, double callerCpu,
                         std::size_t segmentSize = kDefaultSegmentSize);

// Replays `work` on `threads` threads and the caller's, with `cores`
// processors shared evenly among whatever runs (0: one for each).
TReplay Replay(const TStreamWork& work, unsigned threads, unsigned cores = 0, TRules rules = {});

}  // namespace surfex::deflate::model
