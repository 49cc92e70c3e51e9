#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/parallel_bands.h"

namespace surfex {
namespace {

using TRange = std::pair<std::size_t, std::size_t>;

struct BandsCase {
  std::size_t count;
  unsigned threads;
  std::vector<TRange> bands;  // worked out by hand, in order
};

class RunInBandsTest : public testing::TestWithParam<BandsCase> {};

// Every index is visited exactly once, in the bands given, each on a thread
// of its own, the first on the caller's.
TEST_P(RunInBandsTest, CoversEveryIndexOnceInContiguousBands) {
  const BandsCase& c = GetParam();
  std::vector<std::atomic<int>> visits(c.count);
  std::mutex mutex;
  std::vector<TRange> seen;
  std::vector<std::thread::id> threadOf;
  RunInBands(c.count, c.threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++visits[i];
    const std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(begin, end);
    threadOf.push_back(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(visits[i].load(), 1) << "index " << i;
  std::vector<TRange> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, c.bands);
  EXPECT_EQ(std::set<std::thread::id>(threadOf.begin(), threadOf.end()).size(), c.bands.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (seen[k].first == 0) {
      EXPECT_EQ(threadOf[k], std::this_thread::get_id());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AwkwardCounts, RunInBandsTest,
    testing::Values(BandsCase{0, 4, {}}, BandsCase{1, 4, {{0, 1}}},
                    BandsCase{3, 8, {{0, 1}, {1, 2}, {2, 3}}},
                    BandsCase{7, 3, {{0, 3}, {3, 5}, {5, 7}}},
                    BandsCase{10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
                    BandsCase{8, 2, {{0, 4}, {4, 8}}}, BandsCase{5, 1, {{0, 5}}},
                    BandsCase{5, 0, {{0, 5}}},
                    BandsCase{20, 30, {{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 14}, {14, 16},
                                       {16, 18}, {18, 20}}}));

struct FailureCase {
  std::vector<std::size_t> throwingBands;  // by first index
  std::string raised;
};

class RunInBandsFailureTest : public testing::TestWithParam<FailureCase> {};

// The failure of the first band that threw is raised, and only after every
// other band has run to its end.
TEST_P(RunInBandsFailureTest, FirstFailingBandIsRaisedAfterAllEnd) {
  const FailureCase& c = GetParam();
  std::vector<std::atomic<int>> visits(16);
  try {
    RunInBands(16, 4, [&](std::size_t begin, std::size_t end) {
      if (std::find(c.throwingBands.begin(), c.throwingBands.end(), begin) != c.throwingBands.end()) {
        throw std::runtime_error("band at " + std::to_string(begin));
      }
      // Slow enough that a raise before the others end would be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (std::size_t i = begin; i < end; ++i) ++visits[i];
    });
    FAIL() << "nothing raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.raised);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const bool thrown = std::find(c.throwingBands.begin(), c.throwingBands.end(), i / 4 * 4) !=
                        c.throwingBands.end();
    EXPECT_EQ(visits[i].load(), thrown ? 0 : 1) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Bands, RunInBandsFailureTest,
                         testing::Values(FailureCase{{0}, "band at 0"},
                                         FailureCase{{12}, "band at 12"},
                                         FailureCase{{12, 4}, "band at 4"},
                                         FailureCase{{0, 4, 8, 12}, "band at 0"}));

TEST(RunInBandsTest, OneThreadRaisesStraightThrough) {
  EXPECT_THROW(RunInBands(3, 1, [](std::size_t, std::size_t) { throw std::logic_error("x"); }),
               std::logic_error);
}

// Thread starts that fail as a system out of threads (or holding the user
// to one process) makes them fail: every band, or the even ones.
std::jthread StartNone(TBandRun, void*, unsigned) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
std::jthread StartOddOnly(TBandRun run, void* context, unsigned band) {
  if (band % 2 == 0) StartNone(run, context, band);
  return StartBandThread(run, context, band);
}

// A band whose thread cannot start is run on the caller's thread: every
// index is still visited once, and a failure there is still raised.
TEST(RunInBandsTest, BandsWhoseThreadsCannotStartRunOnTheCaller) {
  for (const TBandThreadStart start : {StartNone, StartOddOnly}) {
    std::vector<std::atomic<int>> visits(10);
    RunInBands(
        10, 4, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) ++visits[i];
        },
        start);
    for (std::size_t i = 0; i < visits.size(); ++i) EXPECT_EQ(visits[i].load(), 1) << "index " << i;
    EXPECT_THROW(RunInBands(
                     10, 4, [](std::size_t begin, std::size_t) {
                       if (begin == 6) throw std::runtime_error("band at 6");
                     },
                     start),
                 std::runtime_error);
  }
}

struct ThreadsCase {
  std::uint64_t bytes;
  unsigned usable;
  unsigned threads;
};

class BandThreadsTest : public testing::TestWithParam<ThreadsCase> {};

TEST_P(BandThreadsTest, OneThreadPerQuarterMebibyteUpToTheProcessorsAndEight) {
  const ThreadsCase& c = GetParam();
  EXPECT_EQ(BandThreadsFor(c.bytes, c.usable), c.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BandThreadsTest,
    testing::Values(ThreadsCase{0, 4, 1}, ThreadsCase{262143, 4, 1}, ThreadsCase{262144, 4, 1},
                    ThreadsCase{524287, 4, 1}, ThreadsCase{524288, 4, 2},
                    ThreadsCase{67108864, 2, 2}, ThreadsCase{67108864, 1, 1},
                    ThreadsCase{67108864, 0, 1}, ThreadsCase{67108864, 16, 8},
                    ThreadsCase{~std::uint64_t{0}, 64, 8}));

}  // namespace
}  // namespace surfex
