#include "deflate/parallel_trace.h"

#include "deflate/parallel_segment_p.h"

namespace surfex::deflate {

TSegmentTrace* TParallelTrace::Add(std::uint64_t start, std::uint64_t stop, bool last, bool guessed) {
  TSegmentTrace& t = segments_.emplace_back();
  t.clock = clock_;
  t.start = start;
  t.stop = stop;
  t.last = last;
  t.guessed = guessed;
  // Room for every mark, so that recording one allocates nothing.
  const std::size_t marks = static_cast<std::size_t>((stop - start) / parallel::kMarkSpacing) + 4;
  t.trueMarks.reserve(marks);
  if (guessed) t.guessMarks.reserve(marks);
  return &t;
}

}  // namespace surfex::deflate
