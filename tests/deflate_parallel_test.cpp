#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate/parallel_cut_p.h"
#include "deflate/parallel_deflate.h"
#include "deflate/parallel_parse_p.h"
#include "deflate_oracle.h"
#include "inflate_symbols.h"

namespace surfex::test {
namespace {

constexpr std::size_t kSegment = deflate::kMinSegmentSize;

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

INSTANTIATE_TEST_SUITE_P(Cases, ParallelDeflateEdges, ::testing::ValuesIn(kEdgeCases), ParamName());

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
  deflate::TParallelDeflate stream(CollectInto(out), 2, kSegment);
  FeedPieces(stream, input, feeding);
  // More than the two bytes of the stream's header.
  EXPECT_GT(out.size(), 1000u);
  stream.Finish();
  EXPECT_EQ(out, ZlibStream(input, feeding));
}

// A compressible stream sends its blocks as each segment is coded too, not
// only when a stored block or the end forces them out.
TEST(ParallelDeflateStreaming, CompressibleStreamReachesTheSinkBeforeFinish) {
  std::mt19937 rng(72);
  const Bytes input = Runs(12 * kSegment, 4, 40, rng);
  const Feeding feeding = RowFeeding(input.size(), 3 * 1024);
  Bytes out;
  deflate::TParallelDeflate stream(CollectInto(out), 2, kSegment);
  FeedPieces(stream, input, feeding);
  EXPECT_GT(out.size(), 2u) << "more than the stream's header";
  stream.Finish();
  EXPECT_EQ(out, ZlibStream(input, feeding));
}

// An input the threads cannot share, one segment and its lookahead or less
// (launched with the stream's end, or just before it), is compressed on the
// caller's thread with no thread started; a second segment launched before
// the end starts the pool.
TEST(ParallelDeflateThreads, OneSegmentStartsNoThread) {
  std::mt19937 rng(5);
  const struct {
    std::size_t size;
    unsigned started;
  } cases[] = {{0, 0},
               {1000, 0},
               {kSegment, 0},
               {kSegment + 60000, 0},
               {kSegment + 100000, 0},
               {2 * kSegment + 100000, 2},
               {3 * kSegment, 2}};
  for (const auto& c : cases) {
    const Bytes input = Runs(c.size, 4, 3, rng);
    const Feeding feeding = RowFeeding(input.size(), 3 * 700);
    Bytes out;
    deflate::TParallelDeflate stream(CollectInto(out), 2, kSegment);
    FeedPieces(stream, input, feeding);
    stream.Finish();
    EXPECT_EQ(stream.ThreadsStarted(), c.started) << c.size;
    EXPECT_EQ(out, ZlibStream(input, feeding)) << c.size;
  }
}

// Inputs of several segments, parsed in parallel and spliced: photos,
// text-like copies, noise that gives stored blocks, and data whose guessed
// parses never meet the true one (zeros, identical rows).
struct TParallelCase {
  const char* name;
  Bytes (*make)();
  std::size_t rowBytes;
};

void PrintTo(const TParallelCase& c, std::ostream* os) { *os << c.name; }

Bytes TextureStart(const char* name, std::int32_t rows) {
  std::size_t rowBytes = 0;
  const std::string path = std::string(SURFEX_BENCH_DIR) + "/" + name;
  return std::filesystem::exists(path) ? TextureRows(path, rows, rowBytes) : Bytes{};
}

const TParallelCase kParallelCases[] = {
    // 40 rows: 492 KB, four segments, cheap enough under the thread sanitizer.
    {"photo", [] { return TextureStart("photo_4096_dxt1.dds", 40); }, 3 * 4096},
    {"smooth_photo", [] { return TextureStart("photo_smooth4096_dxt1.dds", 40); }, 3 * 4096},
    {"copies", [] { std::mt19937 r(1); return Copies(1200000, 33000, r); }, 3000},
    {"noise", [] { std::mt19937 r(2); return Noise(700000, r); }, 2999},
    {"mixed",
     [] {
       std::mt19937 r(3);
       Bytes b;
       while (b.size() < 1500000) {
         const Bytes part = r() % 3 == 0 ? Noise(r() % 50000, r) : Runs(r() % 200000, static_cast<unsigned>(1 + r() % 8), static_cast<unsigned>(1 + r() % 300), r);
         b.insert(b.end(), part.begin(), part.end());
       }
       return b;
     },
     4095},
    {"zeros", [] { return Bytes(1300000, 0); }, 3 * 1000},
    {"identical_rows",
     [] {
       std::mt19937 r(4);
       const Bytes row = Noise(3 * 700, r);
       Bytes b;
       for (int i = 0; i < 600; ++i) b.insert(b.end(), row.begin(), row.end());
       return b;
     },
     3 * 700},
};

class ParallelDeflate : public ::testing::TestWithParam<TParallelCase> {};

// Every thread count gives zlib's bytes, under the writer's feeding and
// under a random one.
TEST_P(ParallelDeflate, EveryThreadCountGivesZlibsBytes) {
  const Bytes input = GetParam().make();
  if (input.empty()) GTEST_SKIP() << "the benchmark textures are not there";
  std::mt19937 rng(11);
  for (const Feeding& feeding : {RowFeeding(input.size(), GetParam().rowBytes),
                                 RandomFeeding(input.size(), 20000, rng)}) {
    const Bytes zlib = ZlibStream(input, feeding);
    for (unsigned threads = 1; threads <= 4; ++threads) {
      ASSERT_EQ(ParallelStream(input, feeding, threads), zlib) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelDeflate, ::testing::ValuesIn(kParallelCases), ParamName());

// Segments of every size from the smallest up, and streams that end within
// the first segment or just past a segment's end.
TEST(ParallelDeflateSizes, SegmentSizesAndStreamEnds) {
  std::mt19937 rng(21);
  const Bytes input = Copies(1000000, 20000, rng);
  const Feeding feeding = RowFeeding(input.size(), 3 * 1024);
  const Bytes zlib = ZlibStream(input, feeding);
  for (std::size_t segment : {deflate::kMinSegmentSize, deflate::kMinSegmentSize + 1, std::size_t{200001}}) {
    EXPECT_EQ(ParallelStream(input, feeding, 2, segment), zlib) << segment;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, deflate::kMinSegmentSize + 2 * 65536 + 2048,
                           deflate::kMinSegmentSize + 2 * 65536 + 2049, std::size_t{700000}}) {
    const Bytes part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
    const Feeding f = RowFeeding(size, 3 * 1024);
    EXPECT_EQ(ParallelStream(part, f, 3), ZlibStream(part, f)) << size;
  }
}

// Streams whose last block holds exactly 16,383 symbols, or is empty.
TEST(ParallelDeflateSizes, LastBlockAt16383Symbols) {
  std::mt19937 rng(31);
  const Bytes noise = Noise(16383 * 17 + 140, rng);
  for (std::size_t size = 16383 * 17 + 120; size <= noise.size(); ++size) {
    const Bytes part(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(size));
    const Feeding f = WholeFeeding(size);
    ASSERT_EQ(ParallelStream(part, f, 2), ZlibStream(part, f)) << size;
  }
}

// A sink that fails mid-stream ends the encoder with its exception while
// segments and codings are under way: those not started are dropped, the
// running ones waited for, none left on freed buffers.
TEST(ParallelDeflateSizes, FailingSinkEndsTheStreamWithItsException) {
  std::mt19937 rng(41);
  const Bytes input = Noise(3000000, rng);
  for (const std::size_t failAfter : {std::size_t{100}, std::size_t{1000000}}) {
    std::size_t written = 0;
    auto run = [&] {
      deflate::TParallelDeflate stream(
          [&](std::span<const std::uint8_t> bytes) {
            written += bytes.size();
            if (written > failAfter) throw std::runtime_error("disk full");
          },
          2, deflate::kMinSegmentSize);
      for (std::size_t at = 0; at < input.size(); at += 3000) {
        stream.Feed(std::span<const std::uint8_t>(input).subspan(at, 3000));
      }
      stream.Finish();
    };
    EXPECT_THROW(run(), std::runtime_error) << failAfter;
  }
}

// A stream whose last symbol is a match that fills a block to exactly
// 16,383 symbols: zlib ends that block and adds an empty last block (only
// a last literal joins a full block). Noise, then a copy of 20 earlier
// bytes, over lengths around two blocks' worth of symbols; zlib's stream
// shows which of them end that way.
TEST(ParallelDeflateSizes, MatchThatFillsTheLastBlockIsFollowedByAnEmptyOne) {
  std::mt19937 rng(37);
  const Bytes noise = Noise(2 * 16383 + 60, rng);
  std::size_t endingThatWay = 0;
  for (std::size_t size = 2 * 16383 - 60; size <= noise.size(); ++size) {
    Bytes input(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(size));
    input.insert(input.end(), noise.begin() + 1000, noise.begin() + 1020);
    const Bytes zlib = ZlibStream(input);
    const TRecordedStream recorded = RecordZlibStream(zlib);
    if (recorded.blocks.size() == 3 && recorded.blocks.back().bytes.empty()) ++endingThatWay;
    ASSERT_EQ(ParallelStream(input, WholeFeeding(input.size()), 2), zlib) << size;
  }
  EXPECT_GT(endingThatWay, 0u) << "no input ended with a match that fills a block";
}

// The cutter and the splice, fed by hand: a segment from stream position 0
// whose parses made the tokens given.
namespace units {

using deflate::parallel::TCoding;
using deflate::parallel::TCutter;
using deflate::parallel::TSegment;
using deflate::parallel::TSlide;
using deflate::parallel::TSpliced;
using deflate::parallel::TToken;

constexpr TToken RunOf(std::uint32_t length) { return deflate::parallel::kRunFlag | length; }

// A last segment over `input` whose true parse made `tokens`.
std::unique_ptr<TSegment> SegmentOf(const Bytes& input, const std::vector<TToken>& tokens, std::size_t symbols) {
  auto seg = std::make_unique<TSegment>();
  seg->stop = input.size();
  seg->last = true;
  seg->data.assign(input.begin(), input.end());
  seg->data.resize(input.size() + deflate::kReadSlack, 0);
  seg->truth.symbols.tokens = tokens;
  seg->truth.symbols.count = symbols;
  seg->truth.end.pos = static_cast<std::uint32_t>(input.size());
  return seg;
}

TCoding CutOf(TSegment& seg, std::vector<TSlide> slides = {}) {
  TSpliced spliced;
  Splice(seg, spliced);
  spliced.slides.insert(spliced.slides.end(), slides.begin(), slides.end());
  TCoding coding;
  TCutter cutter;
  cutter.Cut(seg, nullptr, spliced, coding);
  EXPECT_EQ(cutter.Covered(), seg.data.size() - deflate::kReadSlack);
  return coding;
}

std::vector<deflate::TSymbol> SymbolsOf(const deflate::parallel::TOwnedBlock& b) {
  return {b.symbols.get(), b.symbols.get() + b.count};
}

// Runs are split where blocks end, each literal read from the segment's
// data at its own position, and a stored block gets the bytes its symbols
// cover, a match's included.
TEST(ParallelDeflateCutter, RunsAreSplitWhereBlocksEnd) {
  std::mt19937 rng(3);
  const Bytes input = Noise(40100, rng);
  const unsigned matchAt = 10000;
  auto seg = SegmentOf(input, {RunOf(10000), deflate::MakeMatch(100, 50), RunOf(30000)}, 40001);
  const TCoding coding = CutOf(*seg);
  ASSERT_EQ(coding.blocks.size(), 3u);
  std::vector<deflate::TSymbol> expected;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i == matchAt) expected.push_back(deflate::MakeMatch(100, 50));
    if (i < matchAt || i >= matchAt + 100) expected.push_back(deflate::MakeLiteral(input[i]));
  }
  const std::size_t ends[] = {16383, 2 * 16383, expected.size()};
  std::size_t from = 0;
  std::size_t bytesFrom = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& b = coding.blocks[k];
    EXPECT_EQ(SymbolsOf(b), std::vector<deflate::TSymbol>(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                                          expected.begin() + static_cast<std::ptrdiff_t>(ends[k])))
        << k;
    EXPECT_EQ(b.last, k == 2);
    const std::size_t bytes = ends[k] - from + (k == 0 ? 99 : 0);
    ASSERT_TRUE(b.storedAllowed);
    EXPECT_EQ(Bytes(b.raw.begin(), b.raw.end()), Bytes(input.begin() + static_cast<std::ptrdiff_t>(bytesFrom),
                           input.begin() + static_cast<std::ptrdiff_t>(bytesFrom + bytes)))
        << k;
    from = ends[k];
    bytesFrom += bytes;
  }
}

struct TSlideCase {
  const char* name;
  std::size_t slideSymbols;             // symbols made before the step that slid
  std::vector<bool> storedAllowed;      // block by block
};

void PrintTo(const TSlideCase& c, std::ostream* os) { *os << c.name; }

class ParallelDeflateCutterSlides : public ::testing::TestWithParam<TSlideCase> {};

// A block may be stored only while its start lies in the window as it
// stood at the block's last symbol. 40,000 literals, blocks ending after
// 16,383 and 32,766 of them, and a slide that puts window position 0 at
// the last block's start.
TEST_P(ParallelDeflateCutterSlides, StoredAllowedByTheWindowAtTheLastSymbol) {
  std::mt19937 rng(5);
  const Bytes input = Noise(40000, rng);
  auto seg = SegmentOf(input, {RunOf(40000)}, 40000);
  const TCoding coding = CutOf(*seg, {{GetParam().slideSymbols, 40000, 2 * 16383}});
  std::vector<bool> allowed;
  for (const auto& b : coding.blocks) allowed.push_back(b.storedAllowed);
  EXPECT_EQ(allowed, GetParam().storedAllowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelDeflateCutterSlides,
    ::testing::Values(
        // The step that made the first block's last symbol slid: that block
        // starts before window position 0.
        TSlideCase{"slide_at_first_blocks_last_symbol", 16382, {false, false, true}},
        // The slide came with the next block's first symbol.
        TSlideCase{"slide_after_first_block", 16383, {true, false, true}},
        TSlideCase{"slide_at_second_blocks_last_symbol", 32765, {true, false, true}},
        TSlideCase{"slide_in_last_block", 32766, {true, true, true}}),
    ParamName());

// The true parse met the guess at a mark in the middle of a run of the
// guess's: the splice takes the true parse's tokens, then the rest of that
// run and the guess's tokens after it; the guess's slides from the mark
// on, counted in the spliced symbols.
TEST(ParallelDeflateSplice, MeetingInARunTakesTheRestOfIt) {
  TSegment seg;
  seg.base = 100;
  seg.truth.symbols.tokens = {RunOf(7), deflate::MakeMatch(9, 4)};
  seg.truth.symbols.count = 8;
  seg.guess.symbols.tokens = {RunOf(1), deflate::MakeMatch(10, 5), RunOf(30), deflate::MakeMatch(20, 3), RunOf(5)};
  seg.guess.symbols.count = 1 + 1 + 30 + 1 + 5;
  seg.guess.slides = {{1, 150, 0}, {20, 250, 32768}};
  seg.marks.resize(1);
  seg.marks[0].pos = 120;
  seg.marks[0].symbols = 1 + 1 + 12;
  seg.marks[0].tokens = 3;
  seg.marks[0].runPart = 12;
  seg.met = 0;
  TSpliced spliced;
  Splice(seg, spliced);
  EXPECT_EQ(std::vector<TToken>(spliced.parts[0].begin(), spliced.parts[0].end()), seg.truth.symbols.tokens);
  EXPECT_EQ(std::vector<TToken>(spliced.parts[1].begin(), spliced.parts[1].end()),
            (std::vector<TToken>{RunOf(18), deflate::MakeMatch(20, 3), RunOf(5)}));
  EXPECT_EQ(spliced.count, 8u + 18 + 1 + 5);
  ASSERT_EQ(spliced.slides.size(), 1u);
  EXPECT_EQ(spliced.slides[0].symbols, 20u - 14 + 8);
  EXPECT_EQ(spliced.slides[0].origin, 32768u);
}

// The meeting: the same position, parse state and window as the guess's
// mark, while the guess has not given up.
struct TMeetCase {
  const char* name;
  void (*change)(deflate::parallel::TCursor& top, TSegment& seg);
  bool meets;
};

void PrintTo(const TMeetCase& c, std::ostream* os) { *os << c.name; }

class ParallelDeflateMeeting : public ::testing::TestWithParam<TMeetCase> {};

TEST_P(ParallelDeflateMeeting, MeetsOnlyInTheSameState) {
  TSegment seg;
  seg.start = 40000;
  seg.stop = 200000;
  seg.guessed = true;
  seg.marks.resize(4);
  deflate::parallel::TCursor top;
  top.pos = 40000;
  top.state.matchLength = 5;
  top.state.matchDistance = 17;
  top.state.matchAvailable = true;
  top.window = {32768, 32768 + 65536};
  seg.marks[0] = {top.pos, 10, 3, 0, top.state, top.window};
  seg.published.store(1);
  GetParam().change(top, seg);
  const std::atomic<bool> stop{false};
  deflate::parallel::TMeeting meeting(seg, 40000, deflate::kMinSegmentSize, stop);
  EXPECT_EQ(meeting(top, seg.truth.symbols), GetParam().meets);
  EXPECT_EQ(meeting.Met(), GetParam().meets ? 0 : deflate::parallel::kNone);
}

using TCursor = deflate::parallel::TCursor;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelDeflateMeeting,
    ::testing::Values(
        TMeetCase{"same_state", [](TCursor&, TSegment&) {}, true},
        // One parse slid its window at this step and the other not yet: the
        // candidate at exactly kMaxDistance is the one's and not the other's.
        TMeetCase{"window_slid_in_one", [](TCursor& top, TSegment&) { top.window.origin += 32768; }, false},
        TMeetCase{"read_further_in_one", [](TCursor& top, TSegment&) { top.window.readEnd += 100; }, false},
        TMeetCase{"other_pending_match", [](TCursor& top, TSegment&) { top.state.matchDistance = 18; }, false},
        TMeetCase{"byte_before_decided", [](TCursor& top, TSegment&) { top.state.matchAvailable = false; }, false},
        TMeetCase{"guess_gave_up",
                  [](TCursor&, TSegment& seg) { seg.fate.store(deflate::parallel::TGuessFate::GaveUp); }, false}),
    ParamName());

// A guess on identical rows steps kMaxMatch bytes at a time and, left to
// itself, gives up at its 16th mark. Once the true parse has met it (at an
// earlier mark, while both ran), it is the true parse and must run to the
// segment's end.
TEST(ParallelDeflateGuesses, LockedGuessGivesUpUnlessMet) {
  std::mt19937 rng(9);
  const Bytes row = NonZeroNoise(1000, rng);
  const Bytes input = Repeated(row, 4 * kSegment);
  for (const auto fate : {deflate::parallel::TGuessFate::Running, deflate::parallel::TGuessFate::Met}) {
    TSegment seg;
    seg.start = 2 * deflate::kWindowSize;
    seg.stop = seg.start + kSegment;
    seg.guessed = true;
    seg.data.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(seg.stop + deflate::parallel::kTail));
    seg.data.resize(seg.data.size() + deflate::kReadSlack);
    seg.ends = {input.size()};
    seg.guessWindow = {deflate::kWindowSize, 3 * deflate::kWindowSize};
    seg.marks.resize(kSegment / deflate::parallel::kMarkSpacing + 2);
    seg.fate.store(fate);
    deflate::TMatchFinder finder;
    const std::atomic<bool> stop{false};
    ParseGuessed(seg, finder, stop);
    if (fate == deflate::parallel::TGuessFate::Running) {
      EXPECT_EQ(seg.fate.load(), deflate::parallel::TGuessFate::GaveUp);
      EXPECT_EQ(seg.published.load(), deflate::parallel::kLockedMarks);
    } else {
      EXPECT_EQ(seg.fate.load(), deflate::parallel::TGuessFate::Met);
      EXPECT_GE(seg.guess.end.pos, seg.Index(seg.stop));
      EXPECT_GT(seg.published.load(), kSegment / deflate::parallel::kMarkSpacing - 1);
    }
  }
}

}  // namespace units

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
