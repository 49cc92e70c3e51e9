// The scheduler's model (deflate/model/parallel_model.h) replaying a trace
// made by hand, whose outcome on each number of threads was worked out on
// paper.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "deflate/model/parallel_model.h"

namespace surfex::deflate::model {
namespace {

// A stream of `bytes` with marks 1 KiB apart and no lookahead.
TStreamWork Stream(std::uint64_t bytes) {
  TStreamWork w;
  w.bytes = bytes;
  w.patience = 16;
  w.lookahead = 0;
  w.markSpacing = 1024;
  return w;
}

// Three segments of four marks (1 KiB apart), in seconds of work. The
// first is parsed by its true parse alone: a second a mark. The other two
// are guessed: the guess enters its history in 0.5 s, then takes 1.2 s a
// mark (marks at 0.5, 1.7, 2.9, 4.1, the end at 5.4); the true parse
// misses mark 0 and meets the guess at mark 1, 1.3 s after it starts,
// having entered its history at 0.5 s. Splicing, coding and the sink cost
// nothing, so that only the parses decide the time.
TStreamWork ThreeSegments() {
  TStreamWork w = Stream(3 * 4096);
  TSegmentTrace first;
  first.start = 0;
  first.stop = 4096;
  first.trueMarks = {0, 1, 2, 3};
  first.trueEnd = 4;
  w.segments.push_back(first);
  for (int i = 1; i <= 2; ++i) {
    TSegmentTrace t;
    t.start = static_cast<std::uint64_t>(i) * 4096;
    t.stop = t.start + 4096;
    t.last = i == 2;
    t.guessed = true;
    t.guessRan = true;
    t.guessEntered = 0.5;
    t.guessMarks = {0.5, 1.7, 2.9, 4.1};
    t.guessEnd = 5.4;
    t.trueFirst = 0;
    t.trueEntered = 0.5;
    t.trueMarks = {0, 1.3};
    t.met = 1;
    w.segments.push_back(t);
  }
  return w;
}

struct TCase {
  unsigned threads;
  double wall;
  std::size_t met;
  std::size_t late;
  double wasted;  // guess work thrown away
};

class ThreeSegmentReplay : public testing::TestWithParam<TCase> {};

// One thread: each guess whole, then its true parse to the meeting:
// 4 + 2 x (5.4 + 1.3) = 17.4.
// Two threads: the first true parse (0-4) beside the first guess (0-5.4);
// the second true parse meets it at 5.3, and the second guess starts on
// the freed thread at 5.3 (mark 0 at 5.8, mark 1 at 7.0). The guess's
// thread takes the true parse on at 5.4, enters its history by 5.9, misses
// mark 0 and reaches mark 1 at 6.7, before the guess: the guess is late,
// given up at its mark 1 (1.7 s of work), and the true parse runs to the
// end with the guess's costs past the meeting mark, 1.3 + 5.4 - 1.7 = 5.0 s
// from 5.4: 10.4. Wasted: the first guess before mark 1 and the second.
// Four threads: both guesses run from 0 and end at 5.4; the true parse of
// the last segment meets its guess at 5.4 + 1.3 = 6.7.
INSTANTIATE_TEST_SUITE_P(HandWorked, ThreeSegmentReplay,
                         testing::Values(TCase{1, 17.4, 2, 0, 3.4}, TCase{2, 10.4, 1, 1, 3.4},
                                         TCase{4, 6.7, 2, 0, 3.4}, TCase{8, 6.7, 2, 0, 3.4}),
                         [](const testing::TestParamInfo<TCase>& param) {
                           return "Threads" + std::to_string(param.param.threads);
                         });

TEST_P(ThreeSegmentReplay, TakesTheTimeWorkedOutByHand) {
  const TCase c = GetParam();
  const TReplay r = Replay(ThreeSegments(), c.threads);
  EXPECT_NEAR(r.wall, c.wall, 1e-9);
  EXPECT_EQ(r.met, c.met);
  EXPECT_EQ(r.late, c.late);
  EXPECT_NEAR(r.guessWasted, c.wasted, 1e-9);
}

// `count` segments parsed by the true parse alone, a second each, whose cut
// takes the caller a second and whose coding takes three.
TStreamWork CodedSegments(int count) {
  TStreamWork w = Stream(static_cast<std::uint64_t>(count) * 1024);
  for (int i = 0; i < count; ++i) {
    TSegmentTrace t;
    t.start = static_cast<std::uint64_t>(i) * 1024;
    t.stop = t.start + 1024;
    t.last = i == count - 1;
    t.trueMarks = {0};
    t.trueEnd = 1;
    t.cut = 1;
    t.code = 3;
    w.segments.push_back(t);
  }
  return w;
}

// Four threads. The encoder's rule, one coding left under way: segment 0
// is parsed by 1, cut 1-2 and coded 2-5; segment 1 is cut 2-3 and coded
// 3-6, and coding 0 goes out at 5; segment 2 is cut 5-6, coding 1 goes out
// at 6, and the caller codes the last segment 6-9. None left under way:
// each coding is waited for before the next cut, 1 + 3 x (1 + 3) = 13.
TEST(ScalingModel, CodingRunsWhileTheNextSegmentIsCut) {
  EXPECT_NEAR(Replay(CodedSegments(3), 4).wall, 9, 1e-9);
  EXPECT_NEAR(Replay(CodedSegments(3), 4, 0, {.codingsLeft = 0}).wall, 13, 1e-9);
}

// Two segments, each parsed by its true parse in a second, cut in a second
// and coded in three. The first segment's true parse waits for a second
// segment; the second is the last, so the caller parses both (0-2) and no
// thread is ever started: it codes both itself too. Segment 0 is cut 2-3,
// segment 1 cut 3-4, then coding 0 runs 4-7 and coding 1 7-10, whatever the
// threads.
TEST(ScalingModel, TwoSegmentsWithoutThreadsAreCodedByTheCaller) {
  for (const unsigned threads : {1u, 2u, 8u}) {
    EXPECT_NEAR(Replay(CodedSegments(2), threads).wall, 10, 1e-9) << threads << " threads";
  }
}

// On one core whatever runs shares it, so the time is all the work done.
TEST(ScalingModel, OneCoreTakesAllTheWork) {
  for (const unsigned threads : {1u, 2u, 4u}) {
    const TReplay r = Replay(ThreeSegments(), threads, 1);
    EXPECT_NEAR(r.wall, r.cpu, 1e-9) << threads << " threads";
  }
}

}  // namespace
}  // namespace surfex::deflate::model
