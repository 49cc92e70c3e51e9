#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deflate/parallel_deflate.h"
#include "deflate/worker_pool.h"
#include "deflate_oracle.h"

namespace surfex::test {
namespace {

constexpr std::size_t kSegment = deflate::kMinSegmentSize;

// Feeds `input` in the pieces of `feeding`, without finishing.
void FeedPieces(deflate::TParallelDeflate& stream, const Bytes& input, const Feeding& feeding) {
  std::size_t at = 0;
  for (std::size_t size : feeding) {
    stream.Feed(std::span<const std::uint8_t>(input).subspan(at, size));
    at += size;
  }
}

Bytes ParallelStream(const Bytes& input, const Feeding& feeding, unsigned threads) {
  Bytes out;
  deflate::TParallelDeflate stream(
      [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, threads, kSegment);
  FeedPieces(stream, input, feeding);
  stream.Finish();
  return out;
}

// Random bytes, none of them zero: the zeros a buffer holds past its data
// then never extend a match.
Bytes NonZeroNoise(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(1 + rng() % 255);
  return b;
}

void Put(Bytes& to, std::size_t at, std::span<const std::uint8_t> what) {
  std::copy(what.begin(), what.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
}

// A case placed at a segment boundary `edge` of noise.
struct TEdgeCase {
  const char* name;
  void (*place)(Bytes& input, std::size_t edge, std::mt19937& rng);
};

void PrintTo(const TEdgeCase& c, std::ostream* os) { *os << c.name; }

const TEdgeCase kEdgeCases[] = {
    // The longest match, starting at the segment's last byte, ends 257
    // bytes into the next segment.
    {"longest_match_from_last_byte",
     [](Bytes& b, std::size_t edge, std::mt19937& rng) {
       const Bytes copied = NonZeroNoise(300, rng);
       Put(b, edge - 1 - 2000, copied);
       Put(b, edge - 1, copied);
     }},
    // The segment's first step finds its only candidate as far back as
    // zlib looks.
    {"first_step_reaches_farthest_back",
     [](Bytes& b, std::size_t edge, std::mt19937& rng) {
       const Bytes copied = NonZeroNoise(40, rng);
       Put(b, edge - 32506, copied);
       Put(b, edge, copied);
     }},
    {"run_across_the_edge",
     [](Bytes& b, std::size_t edge, std::mt19937&) {
       std::fill(b.begin() + static_cast<std::ptrdiff_t>(edge - 100),
                 b.begin() + static_cast<std::ptrdiff_t>(edge + 1000), std::uint8_t{0x55});
     }},
    // A match of 4 at the segment's last byte, then one of 20 at the next
    // segment's first: the first becomes a literal.
    {"lazy_decision_across_the_edge",
     [](Bytes& b, std::size_t edge, std::mt19937& rng) {
       const Bytes c = NonZeroNoise(21, rng);
       Put(b, edge - 1, c);
       const std::size_t shortCopy = edge - 1 - 3000;
       Put(b, shortCopy, std::span<const std::uint8_t>(c).first(4));
       b[shortCopy + 4] = static_cast<std::uint8_t>(c[4] ^ 0x5A);
       const std::size_t longCopy = edge - 6001;
       Put(b, longCopy, std::span<const std::uint8_t>(c).subspan(1));
       b[longCopy + 20] = static_cast<std::uint8_t>(b[edge + 20] ^ 0x5A);
     }},
};

class ParallelDeflateEdges : public ::testing::TestWithParam<TEdgeCase> {};

// With the smallest segments, each case at the first three segment ends,
// under the writer's feeding and in one piece, on one to three threads.
TEST_P(ParallelDeflateEdges, GiveZlibsBytes) {
  std::mt19937 rng(61);
  Bytes input = NonZeroNoise(4 * kSegment + 5000, rng);
  for (std::size_t edge = kSegment; edge <= 3 * kSegment; edge += kSegment) GetParam().place(input, edge, rng);
  for (const Feeding& feeding : {RowFeeding(input.size(), 3 * 1000), WholeFeeding(input.size())}) {
    const Bytes zlib = ZlibStream(input, feeding);
    for (unsigned threads = 1; threads <= 3; ++threads) {
      ASSERT_EQ(ParallelStream(input, feeding, threads), zlib) << threads << " threads";
    }
  }
}

std::string EdgeCaseName(const ::testing::TestParamInfo<TEdgeCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ParallelDeflateEdges, ::testing::ValuesIn(kEdgeCases), EdgeCaseName);

// Identical rows: once the first row is copied every parse steps 258 bytes
// at a time, and a guess that does nothing else gives up after a while.
// With this row length the true parse's steps fall on the second
// segment's start (its searches are at one past the row length, position 0
// being no candidate, plus multiples of 258), so it meets that guess at the
// guess's second mark, and the guess, now the true parse, must not give up.
TEST(ParallelDeflateGuesses, LockedGuessMetInStepRunsToTheSegmentsEnd) {
  constexpr std::size_t kRow = 7 + 258 * 100;
  static_assert((kSegment - 1 - kRow) % 258 == 0, "the true parse's searches fall on a segment's start");
  std::mt19937 rng(71);
  const Bytes row = NonZeroNoise(kRow, rng);
  Bytes input;
  while (input.size() < 4 * kSegment) input.insert(input.end(), row.begin(), row.end());
  for (const Feeding& feeding : {WholeFeeding(input.size()), RowFeeding(input.size(), kRow)}) {
    const Bytes zlib = ZlibStream(input, feeding);
    for (unsigned threads = 1; threads <= 3; ++threads) {
      ASSERT_EQ(ParallelStream(input, feeding, threads), zlib) << threads << " threads";
    }
  }
}

// Output leaves the encoder while input still comes: a long stream is not
// held until its end. (Noise: blocks of 16,383 symbols each end within a
// segment.)
TEST(ParallelDeflateStreaming, SinkReceivesOutputBeforeFinish) {
  std::mt19937 rng(71);
  const Bytes input = Noise(12 * kSegment, rng);
  const Feeding feeding = RowFeeding(input.size(), 3 * 1024);
  Bytes out;
  deflate::TParallelDeflate stream(
      [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, 2, kSegment);
  FeedPieces(stream, input, feeding);
  // More than the two bytes of the stream's header.
  EXPECT_GT(out.size(), 1000u);
  stream.Finish();
  EXPECT_EQ(out, ZlibStream(input, feeding));
}

// An input the threads cannot share, one segment or less, is compressed on
// the caller's thread with no thread started; more start the pool.
TEST(ParallelDeflateThreads, OneSegmentStartsNoThread) {
  std::mt19937 rng(5);
  const struct {
    std::size_t size;
    unsigned started;
  } cases[] = {{0, 0}, {1000, 0}, {kSegment, 0}, {kSegment + 60000, 0}, {3 * kSegment, 2}};
  for (const auto& c : cases) {
    const Bytes input = Runs(c.size, 4, 3, rng);
    const Feeding feeding = RowFeeding(input.size(), 3 * 700);
    Bytes out;
    deflate::TParallelDeflate stream(
        [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, 2, kSegment);
    FeedPieces(stream, input, feeding);
    stream.Finish();
    EXPECT_EQ(stream.ThreadsStarted(), c.started) << c.size;
    EXPECT_EQ(out, ZlibStream(input, feeding)) << c.size;
  }
}

// N jobs that each wait for all N to have started finish only when N
// threads run them; many more jobs start no further thread.
TEST(WorkerPool, RunsExactlyItsThreadsWhateverTheJobs) {
  for (const unsigned n : {1u, 3u}) {
    deflate::TWorkerPool pool(n);
    EXPECT_EQ(pool.ThreadCount(), 0u) << "threads start with the first job";
    std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> sawAll{0};  // jobs that saw every other one start beside them
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    auto record = [&] {
      const std::lock_guard lock(idsMutex);
      ids.insert(std::this_thread::get_id());
    };
    std::vector<std::future<void>> done;
    for (unsigned i = 0; i < n; ++i) {
      done.push_back(pool.Submit([&] {
        record();
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (arrived == n) ++sawAll;
      }));
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(sawAll, n);
    EXPECT_EQ(pool.ThreadCount(), n);
    done.clear();
    for (unsigned i = 0; i < 200; ++i) done.push_back(pool.Submit(record));
    for (auto& d : done) d.get();
    EXPECT_EQ(pool.ThreadCount(), n);
    EXPECT_EQ(ids.size(), n);
  }
}

// A conversion compresses on as many threads as it may use processors, up
// to eight.
TEST(ParallelDeflateThreads, ThreadsForUsableProcessors) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {8, 8}, {9, 8}, {64, 8}};
  for (const auto& [usable, threads] : cases) {
    EXPECT_EQ(deflate::CompressionThreads(usable), threads) << usable;
  }
}

}  // namespace
}  // namespace surfex::test
