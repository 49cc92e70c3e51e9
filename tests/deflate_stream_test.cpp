#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "DDS/image_loader.h"
#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "deflate_oracle.h"
#include "png_writer/png_image.h"

namespace surfex::test {
namespace {

// Gives `input` to `stream` in the pieces of `feeding`, then finishes it.
template <typename TStream>
void FeedAndFinish(TStream& stream, const Bytes& input, const Feeding& feeding) {
  std::size_t at = 0;
  for (std::size_t size : feeding) {
    stream.Feed(std::span<const std::uint8_t>(input).subspan(at, size));
    at += size;
  }
  stream.Finish();
}

Bytes OurStream(const Bytes& input, const Feeding& feeding) {
  Bytes out;
  deflate::TDeflateStream stream([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  FeedAndFinish(stream, input, feeding);
  return out;
}

Bytes Inflate(const Bytes& stream, std::size_t size) {
  Bytes out(size + 1);
  uLongf outSize = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &outSize, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
    return {};
  out.resize(outSize);
  return out;
}

Bytes ParallelStream(const Bytes& input, const Feeding& feeding, unsigned threads,
                     std::size_t segmentSize = deflate::kMinSegmentSize) {
  Bytes out;
  deflate::TParallelDeflate stream(
      [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, threads,
      segmentSize);
  FeedAndFinish(stream, input, feeding);
  return out;
}

void ExpectZlibBytes(const Bytes& input, const Feeding& feeding) {
  const Bytes ours = OurStream(input, feeding);
  ASSERT_EQ(ours, ZlibStream(input, feeding)) << "input of " << input.size() << " bytes";
  ASSERT_EQ(Inflate(ours, input.size()), input);
}

// The design's worked example: two Sub-filtered scanlines of a 2x2 image.
TEST(DeflateStream, WorkedExampleGivesTheDesignsBytes) {
  const Bytes rows = {0x01, 0x30, 0x20, 0x10, 0x30, 0x30, 0x30, 0x01, 0x90, 0x80, 0x70, 0x30, 0x30, 0x30};
  EXPECT_EQ(OurStream(rows, RowFeeding(rows.size(), 6)),
            (Bytes{0x78, 0xDA, 0x63, 0x34, 0x50, 0x10, 0x30, 0x30, 0x30, 0x60, 0x9C, 0xD0, 0x50,
                   0x00, 0xA4, 0x00, 0x12, 0x93, 0x03, 0x03}));
}

TEST(DeflateStream, EmptyInputIsHeaderEmptyBlockAndTrailer) {
  EXPECT_EQ(OurStream({}, {}), (Bytes{0x78, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(ParallelStream({}, {}, 2), (Bytes{0x78, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(DeflateStream, ExhaustiveSmallInputsMatchZlib) {
  for (std::size_t length = 0; length <= 11; ++length) {
    for (std::size_t code = 0; code < (std::size_t{1} << length); ++code) {
      Bytes input;
      for (std::size_t i = 0; i < length; ++i) input.push_back((code >> i) & 1 ? 'b' : 'a');
      ExpectZlibBytes(input, WholeFeeding(length));
      if (HasFatalFailure()) return;
    }
  }
}

struct TStreamCase {
  const char* name;
  Bytes (*make)(std::mt19937&);
};

void PrintTo(const TStreamCase& c, std::ostream* os) { *os << c.name; }

// Periods longer than the window, the last match running into the end of
// the input, incompressible stretches between compressible ones (stored
// blocks next to coded ones at every bit alignment) and many blocks.
const TStreamCase kStreamCases[] = {
    {"noise", [](std::mt19937& r) { return Noise(1 + r() % 100000, r); }},
    {"noise16", [](std::mt19937& r) { return Runs(1 + r() % 100000, 16, 1, r); }},
    {"runs", [](std::mt19937& r) { return Runs(1 + r() % 200000, 5, 40, r); }},
    {"copies", [](std::mt19937& r) { return Copies(1 + r() % 200000, 33000, r); }},
    {"long_period",
     [](std::mt19937& r) {
       const Bytes period = Runs(32500 + r() % 600, 200, 2, r);
       return Repeated(period, 3 * period.size());
     }},
    {"ends_in_match",
     [](std::mt19937& r) {
       Bytes b = Noise(2000 + r() % 3000, r);
       const std::size_t from = r() % 1000;
       b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
                b.begin() + static_cast<std::ptrdiff_t>(from + 3 + r() % 400));
       return b;
     }},
    {"mixed",
     [](std::mt19937& r) {
       Bytes b;
       while (b.size() < 150000) {
         const Bytes part = r() % 2 ? Noise(r() % 20000, r) : Copies(r() % 40000, 5000, r);
         b.insert(b.end(), part.begin(), part.end());
       }
       return b;
     }},
};

class DeflateStreamRandom : public ::testing::TestWithParam<TStreamCase> {};

TEST_P(DeflateStreamRandom, MatchesZlibUnderEveryFeeding) {
  std::mt19937 rng(777);
  for (int round = 0; round < 6; ++round) {
    const Bytes input = GetParam().make(rng);
    SCOPED_TRACE(round);
    ExpectZlibBytes(input, WholeFeeding(input.size()));
    ExpectZlibBytes(input, RowFeeding(input.size(), 1 + rng() % 20000));
    ExpectZlibBytes(input, RandomFeeding(input.size(), 1 + rng() % 5000, rng));
    if (HasFatalFailure()) return;
  }
}

std::string StreamCaseName(const ::testing::TestParamInfo<TStreamCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Inputs, DeflateStreamRandom, ::testing::ValuesIn(kStreamCases),
                         StreamCaseName);

// Every piece size from 1 to 300 bytes, on input with matches across
// piece ends.
TEST(DeflateStream, EveryPieceSizeMatchesZlib) {
  std::mt19937 rng(5);
  const Bytes input = Copies(70000, 2000, rng);
  for (std::size_t size = 1; size <= 300; size += size < 40 ? 1 : 13) {
    ExpectZlibBytes(input, EvenFeeding(input.size(), size));
    if (HasFatalFailure()) return;
  }
}

// The benchmark textures' Sub-filtered rows as the PNG writer feeds them
// (the 4096-pixel ones cut to their first rows, to keep the suite quick).
class DeflateStreamTexture : public ::testing::TestWithParam<const char*> {};

Bytes TextureRows(const std::string& path, std::int32_t maxRows, std::size_t& rowBytes) {
  TAlphaKind kind{};
  const std::unique_ptr<TBitmap> bitmap = LoadImageFile(path, kind);
  if (!bitmap) return {};
  const std::int32_t rows = std::min(bitmap->Height(), maxRows);
  rowBytes = 3 * static_cast<std::size_t>(bitmap->Width());
  Bytes raw(rowBytes);
  Bytes out;
  for (std::int32_t y = 0; y < rows; ++y) {
    const std::uint8_t* p = bitmap->GetScanline(y);
    for (std::size_t x = 0; x < rowBytes / 3; ++x) {
      raw[3 * x] = p[4 * x + 2];
      raw[3 * x + 1] = p[4 * x + 1];
      raw[3 * x + 2] = p[4 * x];
    }
    out.push_back(kFilterSub);
    out.resize(out.size() + rowBytes);
    FilterSubRow(raw, std::span<std::uint8_t>(out).last(rowBytes));
  }
  return out;
}

TEST_P(DeflateStreamTexture, SubFilteredRowsMatchZlib) {
  const std::string path = std::string(SURFEX_BENCH_DIR) + "/" + GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not there";
  std::size_t rowBytes = 0;
  const Bytes rows = TextureRows(path, 400, rowBytes);
  ASSERT_FALSE(rows.empty());
  ExpectZlibBytes(rows, RowFeeding(rows.size(), rowBytes));
}

INSTANTIATE_TEST_SUITE_P(Bench, DeflateStreamTexture,
                         ::testing::Values("photo_4096_dxt1.dds", "photo_4096_dxt5.dds",
                                           "photo_smooth4096_dxt1.dds", "photo_1001x777_dxt1.dds",
                                           "photo_1001x777_dxt5.dds", "random_257x131_dxt1.dds",
                                           "random_257x131_dxt5.dds"));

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
    {"photo", [] { return TextureStart("photo_4096_dxt1.dds", 120); }, 3 * 4096},
    {"smooth_photo", [] { return TextureStart("photo_smooth4096_dxt1.dds", 120); }, 3 * 4096},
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

std::string ParallelCaseName(const ::testing::TestParamInfo<TParallelCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelDeflate, ::testing::ValuesIn(kParallelCases), ParallelCaseName);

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

TEST(WorkerPool, UrgentJobsGoFirstAndFailuresReachTheFuture) {
  deflate::TWorkerPool pool(1);
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::vector<int> order;  // written by the pool's one thread only
  std::future<void> busy = pool.Submit([gate] { gate.wait(); });
  std::future<void> first = pool.Submit([&] { order.push_back(1); });
  std::future<void> failing = pool.Submit([] { throw std::runtime_error("job failed"); });
  std::future<void> urgent = pool.Submit([&] { order.push_back(3); }, true);
  release.set_value();
  busy.get();
  first.get();
  urgent.get();
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace surfex::test
