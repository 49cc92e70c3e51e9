#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "deflate_oracle.h"
#include "test_support.h"

namespace surfex::test {
namespace {

void ExpectZlibBytes(const Bytes& input, const Feeding& feeding) {
  const Bytes ours = OurStream(input, feeding);
  ASSERT_EQ(ours, ZlibStream(input, feeding)) << "input of " << input.size() << " bytes";
  ASSERT_EQ(Inflate(ours, input.size()), input);
}

// A 2x2 image whose top row holds the pixels (blue, green, red) 10 20 30 and
// 40 50 60, its bottom row 70 80 90 and A0 B0 C0: its two Sub-filtered
// scanlines, 01 30 20 10 30 30 30 and 01 90 80 70 30 30 30, are the 20-byte
// stream below at level 7 (zlib's bytes; the PNG writer's tests check the
// whole 77-byte file around it).
TEST(DeflateStream, TwoByTwoImageGivesZlibsBytes) {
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

INSTANTIATE_TEST_SUITE_P(Inputs, DeflateStreamRandom, ::testing::ValuesIn(kStreamCases), ParamName());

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

// Rows with their filter bytes, `rowSize` bytes each, for FeedRows.
struct TRowsCase {
  const char* name;
  Bytes (*make)(std::mt19937&, std::size_t& rowSize);
  bool piecesShow;  // zlib's stream differs when each row is one piece
};

void PrintTo(const TRowsCase& c, std::ostream* os) { *os << c.name; }

Bytes WithFilterBytes(const Bytes& body, std::size_t rowBytes) {
  Bytes rows;
  for (std::size_t at = 0; at < body.size(); at += rowBytes) {
    rows.push_back(1);
    rows.insert(rows.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                body.begin() + static_cast<std::ptrdiff_t>(at + rowBytes));
  }
  return rows;
}

const TRowsCase kRowsCases[] = {
    {"window_slide",
     [](std::mt19937&, std::size_t& rowSize) {
       std::size_t rowBytes = 0;
       const Bytes rows = TextureRows((TestDataDir() / "writer/window-slide.bmp").string(), 1 << 30, rowBytes);
       rowSize = rowBytes + 1;
       return rows;
     },
     true},
    {"noise_14px",
     [](std::mt19937& r, std::size_t& rowSize) {
       rowSize = 43;
       return WithFilterBytes(Noise(42 * 4000, r), 42);
     },
     false},
    {"repeats_341px",
     [](std::mt19937& r, std::size_t& rowSize) {
       rowSize = 1024;
       return WithFilterBytes(Repeated(Noise(1023, r), 1023 * 300), 1023);
     },
     false},
    {"runs_1px",
     [](std::mt19937& r, std::size_t& rowSize) {
       rowSize = 4;
       return WithFilterBytes(Runs(3 * 60000, 5, 40, r), 3);
     },
     false},
};

// Rows handed over `maxBatch` rows or fewer at a time.
template <typename TStream, typename... TArgs>
Bytes FedByRows(const Bytes& rows, std::size_t rowSize, std::size_t maxBatch, std::mt19937& rng, TArgs... args) {
  Bytes out;
  TStream stream(CollectInto(out), args...);
  for (std::size_t at = 0; at < rows.size();) {
    const std::size_t n = rowSize * std::uniform_int_distribution<std::size_t>(1, maxBatch)(rng);
    const std::span<const std::uint8_t> batch = std::span<const std::uint8_t>(rows).subspan(at, std::min(n, rows.size() - at));
    stream.FeedRows(batch, rowSize);
    at += batch.size();
  }
  stream.Finish();
  return out;
}

class DeflateStreamRows : public ::testing::TestWithParam<TRowsCase> {};

// Many rows in one call still end a piece after each filter byte and each
// row: the stream is zlib's with the pieces given one by one, whatever the
// batches, on both encoders.
TEST_P(DeflateStreamRows, RowsInBatchesGiveZlibsStreamOfTheirPieces) {
  std::mt19937 rng(33);
  std::size_t rowSize = 0;
  const Bytes rows = GetParam().make(rng, rowSize);
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.size() % rowSize, 0u);
  const Bytes zlib = ZlibStream(rows, RowFeeding(rows.size(), rowSize - 1));
  if (GetParam().piecesShow) {
    ASSERT_NE(zlib, ZlibStream(rows, EvenFeeding(rows.size(), rowSize)));
  }
  for (const std::size_t maxBatch : {std::size_t{1}, std::size_t{300}, rows.size() / rowSize}) {
    SCOPED_TRACE(maxBatch);
    EXPECT_EQ(FedByRows<deflate::TDeflateStream>(rows, rowSize, maxBatch, rng), zlib);
    EXPECT_EQ(FedByRows<deflate::TParallelDeflate>(rows, rowSize, maxBatch, rng, 2u, deflate::kMinSegmentSize), zlib);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeflateStreamRows, ::testing::ValuesIn(kRowsCases), ParamName());

// The benchmark textures' Sub-filtered rows as the PNG writer feeds them
// (the 4096-pixel ones cut to their first rows, to keep the suite quick).
class DeflateStreamTexture : public ::testing::TestWithParam<const char*> {};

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

}  // namespace
}  // namespace surfex::test
