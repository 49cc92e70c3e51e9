#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate/symbol.h"
#include "inflate_symbols.h"

namespace surfex::test {
namespace {

using deflate::MakeLiteral;
using deflate::MakeMatch;
using deflate::TSymbol;
using Bytes = std::vector<std::uint8_t>;

// zlib's stream at the encoder's settings, the input fed in one call.
Bytes ZlibDeflate(const Bytes& input) {
  z_stream z{};
  if (deflateInit2(&z, 7, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 16);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  return out;
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(InflateSymbols, EmptyStreamIsOneEmptyFixedLastBlock) {
  const TRecordedStream s = RecordZlibStream(Bytes{0x78, 0xDA, 0x03, 0x00, 0, 0, 0, 1});
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].type, TBlockType::Fixed);
  EXPECT_TRUE(s.blocks[0].last);
  EXPECT_TRUE(s.blocks[0].symbols.empty());
  EXPECT_EQ(s.blocks[0].startBit, 0u);
  EXPECT_EQ(s.blocks[0].endBit, 10u);
}

TEST(InflateSymbols, StoredBlockGivesItsBytesAndNoSymbols) {
  const TRecordedStream s = RecordDeflate(Bytes{0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'});
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].type, TBlockType::Stored);
  EXPECT_EQ(s.blocks[0].bytes, FromString("abc"));
  EXPECT_TRUE(s.blocks[0].symbols.empty());
  EXPECT_EQ(s.blocks[0].endBit, 64u);
  EXPECT_EQ(AllSymbols(s), (std::vector<TSymbol>{'a', 'b', 'c'}));
}

// zlib never matches against the first byte of the window, so the run's
// match starts at its third byte.
TEST(InflateSymbols, RunIsTwoLiteralsThenAMatchAtDistanceOne) {
  const TRecordedStream s = RecordZlibStream(ZlibDeflate(FromString("aaaaaaaaaa")));
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].type, TBlockType::Fixed);
  EXPECT_EQ(s.blocks[0].symbols,
            (std::vector<TSymbol>{MakeLiteral('a'), MakeLiteral('a'), MakeMatch(8, 1)}));
  EXPECT_EQ(s.data, FromString("aaaaaaaaaa"));
}

TEST(InflateSymbols, DynamicBlockDecodesToItsInput) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "row " + std::to_string(i * 7919 % 1000) + " of the table; ";
  const Bytes input = FromString(text);
  const TRecordedStream s = RecordZlibStream(ZlibDeflate(input));
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].type, TBlockType::Dynamic);
  EXPECT_GE(s.blocks[0].literalLengths.size(), 257u);
  EXPECT_EQ(s.data, input);
  EXPECT_EQ(s.blocks[0].bytes, input);
}

TEST(InflateSymbols, DamagedStreamsThrow) {
  Bytes good = ZlibDeflate(FromString("some text, some text, some more text"));
  Bytes truncated(good.begin(), good.end() - 6);
  EXPECT_THROW(RecordZlibStream(truncated), std::runtime_error);
  Bytes badSum = good;
  badSum.back() ^= 1;
  EXPECT_THROW(RecordZlibStream(badSum), std::runtime_error);
  EXPECT_THROW(RecordDeflate(Bytes{0x07}), std::runtime_error);  // reserved type
}

}  // namespace
}  // namespace surfex::test
