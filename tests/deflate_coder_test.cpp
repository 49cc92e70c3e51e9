#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <queue>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/block_coder.h"
#include "deflate/symbol.h"
#include "deflate_oracle.h"
#include "inflate_symbols.h"

namespace surfex::test {
namespace {

using deflate::AppendBlock;
using deflate::CodeBlock;
using deflate::MakeLiteral;
using deflate::TBitString;
using deflate::TBitWriter;
using deflate::TBlock;
using deflate::TCodedBlock;
using deflate::WriteBlock;
using deflate::MakeMatch;
using deflate::TSymbol;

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
  const TRecordedStream s = RecordZlibStream(ZlibStream(FromString("aaaaaaaaaa")));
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
  const TRecordedStream s = RecordZlibStream(ZlibStream(input));
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].type, TBlockType::Dynamic);
  EXPECT_GE(s.blocks[0].literalLengths.size(), 257u);
  EXPECT_EQ(s.data, input);
  EXPECT_EQ(s.blocks[0].bytes, input);
}

TEST(InflateSymbols, DamagedStreamsThrow) {
  Bytes good = ZlibStream(FromString("some text, some text, some more text"));
  Bytes truncated(good.begin(), good.end() - 6);
  EXPECT_THROW(RecordZlibStream(truncated), std::runtime_error);
  Bytes badSum = good;
  badSum.back() ^= 1;
  EXPECT_THROW(RecordZlibStream(badSum), std::runtime_error);
  EXPECT_THROW(RecordDeflate(Bytes{0x07}), std::runtime_error);  // reserved type
}


// Bit writer against a plain list of bits.

std::vector<bool> BitsOf(std::span<const std::uint8_t> bytes, std::size_t count) {
  std::vector<bool> bits;
  for (std::size_t i = 0; i < count; ++i) bits.push_back(((bytes[i / 8] >> (i % 8)) & 1) != 0);
  return bits;
}

TEST(BitWriter, PutPacksLeastSignificantBitFirst) {
  TBitWriter w;
  w.Put(0x5, 3);   // 101
  w.Put(0x0, 2);   // 00
  w.Put(0x1FF, 9);  // nine ones
  w.Put(0x2, 2);   // 0 then 1
  EXPECT_EQ(w.BitCount(), 16u);
  Bytes out;
  w.MoveBytesTo(out);
  EXPECT_EQ(out, (Bytes{0xE5, 0xBF}));
}

TEST(BitWriter, RandomPutsMatchAPlainBitList) {
  std::mt19937 rng(7);
  TBitWriter w;
  std::vector<bool> expected;
  Bytes out;
  for (int i = 0; i < 20000; ++i) {
    const auto count = static_cast<unsigned>(rng() % 57);
    const std::uint64_t value = count == 0 ? 0 : (std::uint64_t{rng()} << 32 | rng()) >> (64 - count);
    w.Put(value, count);
    for (unsigned b = 0; b < count; ++b) expected.push_back(((value >> b) & 1) != 0);
    if (i % 1000 == 0) w.MoveBytesTo(out);
  }
  EXPECT_EQ(w.BitCount(), expected.size());
  w.MoveBytesTo(out);
  const TBitString rest = w.Release();
  EXPECT_EQ(out.size() * 8 + rest.bitCount, expected.size());
  out.insert(out.end(), rest.bytes.begin(), rest.bytes.end());
  EXPECT_EQ(BitsOf(out, expected.size()), expected);
}

// Joining bit strings at every bit offset, with every tail length.
TEST(BitWriter, AppendJoinsAtAnyBitPosition) {
  std::mt19937 rng(11);
  for (unsigned offset = 0; offset < 8; ++offset) {
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 55u, 56u, 57u, 64u, 1001u}) {
      TBitString piece;
      piece.bitCount = length;
      piece.bytes.resize((length + 7) / 8);
      for (auto& b : piece.bytes) b = static_cast<std::uint8_t>(rng());
      if (length % 8 != 0) piece.bytes.back() &= static_cast<std::uint8_t>((1u << (length % 8)) - 1);
      TBitWriter w;
      w.Put(0x55u & ((1u << offset) - 1), offset);
      w.Append(piece);
      w.Put(0x3, 2);
      const TBitString all = w.Release();
      std::vector<bool> expected;
      for (unsigned b = 0; b < offset; ++b) expected.push_back(((0x55u >> b) & 1) != 0);
      const std::vector<bool> pieceBits = BitsOf(piece.bytes, length);
      expected.insert(expected.end(), pieceBits.begin(), pieceBits.end());
      expected.push_back(true);
      expected.push_back(true);
      ASSERT_EQ(all.bitCount, expected.size());
      EXPECT_EQ(BitsOf(all.bytes, all.bitCount), expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(BitWriter, AlignPadsWithZerosAndBytesFollow) {
  TBitWriter w;
  w.Put(0x7, 3);
  w.AlignToByte();
  w.AlignToByte();
  w.PutAlignedBytes(Bytes{0xAB, 0xCD});
  Bytes out;
  w.MoveBytesTo(out);
  EXPECT_EQ(out, (Bytes{0x07, 0xAB, 0xCD}));
}

// The coder against zlib: zlib's stream is decoded into blocks, each block
// is coded again, and the result must be zlib's stream byte for byte.

// A stored block in zlib's stream was allowed. Any other block was coded in
// `bits` bits; zlib would have stored it if allowed when its bytes plus 4
// fit in that size rounded up to bytes, so only then was storing barred.
bool StoredAllowed(const TRecordedBlock& block) {
  if (block.type == TBlockType::Stored) return true;
  return block.bytes.size() + 4 > (block.endBit - block.startBit + 7) / 8;
}

std::vector<TSymbol> SymbolsOf(const TRecordedBlock& block) {
  if (block.type != TBlockType::Stored) return block.symbols;
  std::vector<TSymbol> literals;
  for (const std::uint8_t b : block.bytes) literals.push_back(MakeLiteral(b));
  return literals;
}

void PutTrailer(TBitWriter& w, const Bytes& data) {
  w.AlignToByte();
  const uLong sum = adler32(adler32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) w.Put((sum >> shift) & 0xFF, 8);
}

enum class TJoin { InOrder, CodedBackwards, Sequential };

Bytes Recode(const TRecordedStream& recorded, TJoin join) {
  std::vector<std::vector<TSymbol>> symbols;
  std::vector<TBlock> blocks;
  symbols.reserve(recorded.blocks.size());
  for (const TRecordedBlock& r : recorded.blocks) {
    symbols.push_back(SymbolsOf(r));
    blocks.push_back(TBlock{symbols.back(), r.bytes, StoredAllowed(r), r.last});
  }
  TBitWriter w;
  w.Put(0x78, 8);
  w.Put(0xDA, 8);
  if (join == TJoin::Sequential) {
    for (const TBlock& b : blocks) WriteBlock(w, b);
  } else {
    std::vector<TCodedBlock> coded(blocks.size());
    if (join == TJoin::InOrder) {
      for (std::size_t i = 0; i < blocks.size(); ++i) coded[i] = CodeBlock(blocks[i]);
    } else {
      for (std::size_t i = blocks.size(); i-- > 0;) coded[i] = CodeBlock(blocks[i]);
    }
    for (const TCodedBlock& c : coded) AppendBlock(w, c);
  }
  PutTrailer(w, recorded.data);
  Bytes out;
  w.MoveBytesTo(out);
  return out;
}

// Compares the re-coded stream with zlib's, both by whole bytes and, on a
// mismatch, by the first block that differs.
void ExpectRecodesToZlib(const Bytes& zlibStream, const Bytes& input, TJoin join = TJoin::InOrder) {
  const TRecordedStream recorded = RecordZlibStream(zlibStream);
  ASSERT_EQ(recorded.data, input);
  // The coder's sizes for the form zlib chose are the block's size in zlib's stream.
  for (const TRecordedBlock& b : recorded.blocks) {
    if (b.type == TBlockType::Stored) continue;
    const deflate::TBlockPlan plan = deflate::PlanBlock(TBlock{b.symbols, b.bytes, false, b.last});
    EXPECT_EQ(b.type == TBlockType::Dynamic ? plan.dynamicBits : plan.fixedBits, b.endBit - b.startBit);
  }
  const Bytes ours = Recode(recorded, join);
  if (ours == zlibStream) return;
  const TRecordedStream mine = RecordZlibStream(ours);
  ASSERT_EQ(mine.data, input) << "our stream does not inflate to the input";
  for (std::size_t i = 0; i < recorded.blocks.size() && i < mine.blocks.size(); ++i) {
    const TRecordedBlock& z = recorded.blocks[i];
    const TRecordedBlock& m = mine.blocks[i];
    ASSERT_EQ(m.type, z.type) << "block " << i << " of " << recorded.blocks.size();
    ASSERT_EQ(m.literalLengths, z.literalLengths) << "block " << i;
    ASSERT_EQ(m.distanceLengths, z.distanceLengths) << "block " << i;
    ASSERT_EQ(m.endBit - m.startBit, z.endBit - z.startBit) << "block " << i;
  }
  FAIL() << "streams differ (" << ours.size() << " bytes against zlib's " << zlibStream.size() << ")";
}

constexpr unsigned kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// Distance code k used by Fibonacci(17 - k) matches, for k = 0..16: a
// period of random bytes repeated, so that each 258 bytes after the first
// period are one match at the period's distance. Such frequencies make an
// unlimited Huffman code 16 bits long, and the code lengths sent for them
// need a code-length code deeper than 7 bits.
Bytes FibonacciDistances() {
  std::mt19937 rng(1);
  Bytes b;
  unsigned f0 = 1, f1 = 1;
  std::vector<unsigned> weights;
  for (int k = 0; k < 17; ++k) {
    weights.insert(weights.begin(), f0);
    const unsigned next = f0 + f1;
    f0 = f1;
    f1 = next;
  }
  for (std::size_t k = 0; k < weights.size(); ++k) {
    Bytes period(kDistanceBase[k]);
    for (auto& x : period) x = static_cast<std::uint8_t>(rng());
    const std::size_t n = period.size() + std::size_t{weights[k]} * 258;
    for (std::size_t i = 0; i < n; ++i) b.push_back(period[i % period.size()]);
  }
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The decompressed image data of a PNG file in the test data: rows of
// filtered pixels behind their filter-type bytes.
Bytes ImageRows(const std::string& name) {
  std::ifstream f(std::string(SURFEX_TEST_DATA_DIR) + "/dds/" + name, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Bytes idat;
  for (std::size_t pos = 8; pos + 12 <= file.size();) {
    const std::size_t len = (std::size_t{file[pos]} << 24) | (std::size_t{file[pos + 1]} << 16) |
                            (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
    if (std::string(file.begin() + static_cast<std::ptrdiff_t>(pos) + 4, file.begin() + static_cast<std::ptrdiff_t>(pos) + 8) == "IDAT")
      idat.insert(idat.end(), file.begin() + static_cast<std::ptrdiff_t>(pos) + 8, file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + len));
    pos += 12 + len;
  }
  Bytes rows(1 << 22);
  uLongf size = static_cast<uLongf>(rows.size());
  if (uncompress(rows.data(), &size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK)
    throw std::runtime_error("cannot read " + name);
  rows.resize(size);
  return rows;
}

// Which kinds of block a zlib stream holds, one bit per TBlockType.
enum : unsigned { kStored = 1, kFixed = 2, kDynamic = 4 };

unsigned BlockKinds(const TRecordedStream& stream) {
  unsigned kinds = 0;
  for (const TRecordedBlock& b : stream.blocks) kinds |= 1u << static_cast<unsigned>(b.type);
  return kinds;
}

struct TInputCase {
  const char* name;
  Bytes (*make)(std::mt19937& rng);
  // The kinds of block zlib makes of the input, so that a changed input
  // cannot quietly stop covering what the case is named for.
  unsigned kinds;
  // 0: fed in one call. Otherwise the input is whole rows of this many
  // bytes behind a filter byte each, and is also fed row by row as the
  // PNG writer does.
  std::size_t rowBytes = 0;
};

void PrintTo(const TInputCase& c, std::ostream* os) { *os << c.name; }

class CoderMatchesZlib : public ::testing::TestWithParam<TInputCase> {
 protected:
  // Re-codes zlib's stream of the case's input under each of its feedings.
  void ExpectRecodes(TJoin join) {
    const TInputCase& c = GetParam();
    std::mt19937 rng(1);
    const Bytes input = c.make(rng);
    std::vector<Feeding> feedings{WholeFeeding(input.size())};
    if (c.rowBytes != 0) {
      ASSERT_EQ(input.size() % (1 + c.rowBytes), 0u) << "not whole rows of " << c.rowBytes << " bytes";
      feedings.push_back(RowFeeding(input.size(), c.rowBytes));
    }
    for (const Feeding& feeding : feedings) {
      SCOPED_TRACE(testing::Message() << "fed in " << feeding.size() << " pieces");
      const Bytes zlibStream = ZlibStream(input, feeding);
      ASSERT_EQ(BlockKinds(RecordZlibStream(zlibStream)), c.kinds) << "kinds of block: 1 stored, 2 fixed, 4 dynamic";
      ExpectRecodesToZlib(zlibStream, input, join);
    }
  }
};

TEST_P(CoderMatchesZlib, ByteForByte) { ExpectRecodes(TJoin::InOrder); }
TEST_P(CoderMatchesZlib, BlocksCodedOutOfOrderAndJoined) { ExpectRecodes(TJoin::CodedBackwards); }
TEST_P(CoderMatchesZlib, BlocksWrittenInStreamOrder) { ExpectRecodes(TJoin::Sequential); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, CoderMatchesZlib,
    ::testing::Values(
        TInputCase{"Empty", [](std::mt19937&) { return Bytes{}; }, kFixed},
        TInputCase{"OneByte", [](std::mt19937&) { return Bytes{0x41}; }, kFixed},
        TInputCase{"Noise1M", [](std::mt19937& r) { return Noise(1 << 20, r); }, kStored},
        TInputCase{"Text300K", [](std::mt19937& r) { return TextLike(300000, r); }, kDynamic},
        TInputCase{"Runs500K", [](std::mt19937& r) { return Runs(500000, 256, 300, r); }, kDynamic},
        TInputCase{"Zeros2M", [](std::mt19937&) { return Bytes(2 << 20, 0); }, kDynamic},
        TInputCase{"Skewed400K", [](std::mt19937& r) { return Skewed(400000, 1.3, r); }, kDynamic},
        TInputCase{"SkewedSteep200K", [](std::mt19937& r) { return Skewed(200000, 1.7, r); }, kDynamic},
        TInputCase{"LongPeriod300K", [](std::mt19937& r) { return Repeated(Noise(40000, r), 300000); }, kStored},
        TInputCase{"Mixed", [](std::mt19937& r) { return Concat({TextLike(70000, r), Noise(90000, r), Bytes(100000, 9), Runs(50000, 256, 300, r), Noise(20000, r)}); }, kStored | kDynamic},
        TInputCase{"ZerosThenNoise", [](std::mt19937& r) { return Concat({Bytes(200000, 0), Noise(300000, r)}); }, kStored | kDynamic},
        TInputCase{"FibonacciDistances", [](std::mt19937&) { return FibonacciDistances(); }, kDynamic},
        // Literal lengths that start with a long run of zeros.
        TInputCase{"HighBytes300K", [](std::mt19937& r) { Bytes b = Skewed(300000, 1.5, r); for (auto& x : b) x = static_cast<std::uint8_t>(std::min(150 + x, 255)); return b; }, kDynamic},
        // A distance code 1 alone: zlib makes up a second code after it.
        TInputCase{"PeriodTwo2M", [](std::mt19937&) { Bytes b(2 << 20); for (std::size_t i = 0; i < b.size(); ++i) b[i] = i % 2 ? 'b' : 'a'; return b; }, kDynamic},
        TInputCase{"ImageRowsRgb", [](std::mt19937&) { return ImageRows("dxt1-rgb-4bbp-noalpha_MipMaps-1.png"); }, kDynamic, 3 * 256},
        TInputCase{"ImageRowsRgba", [](std::mt19937&) { return ImageRows("dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.png"); }, kDynamic, 4 * 256}),
    ParamName());

// The longest code an unlimited Huffman code would give these frequencies.
unsigned UnlimitedDepth(const std::vector<unsigned>& frequencies) {
  using TNode = std::pair<unsigned, unsigned>;  // weight, depth below
  std::priority_queue<TNode, std::vector<TNode>, std::greater<>> heap;
  for (const unsigned f : frequencies)
    if (f != 0) heap.push({f, 0});
  while (heap.size() > 1) {
    const TNode a = heap.top();
    heap.pop();
    const TNode b = heap.top();
    heap.pop();
    heap.push({a.first + b.first, std::max(a.second, b.second) + 1});
  }
  return heap.top().second;
}

unsigned DistanceCodeOf(unsigned distance) {
  unsigned code = 0;
  while (code + 1 < 30 && kDistanceBase[code + 1] <= distance) ++code;
  return code;
}

// The input that forces both length limits really does: checked on zlib's
// own block, then the block must come out as zlib's.
TEST(CoderMatchesZlib, BlockOverBothLengthLimits) {
  const Bytes input = FibonacciDistances();
  const Bytes z = ZlibStream(input);
  const TRecordedStream recorded = RecordZlibStream(z);
  ASSERT_EQ(recorded.blocks.size(), 1u);
  const TRecordedBlock& block = recorded.blocks[0];
  ASSERT_EQ(block.type, TBlockType::Dynamic);
  std::vector<unsigned> distanceFreq(30);
  for (const TSymbol s : block.symbols)
    if (!deflate::IsLiteral(s)) ++distanceFreq[DistanceCodeOf(deflate::DistanceOf(s))];
  std::vector<unsigned> codeLengthFreq(19);
  for (const std::uint8_t s : block.codeLengthSymbols) ++codeLengthFreq[s];
  ASSERT_GT(UnlimitedDepth(distanceFreq), 15u);
  ASSERT_GT(UnlimitedDepth(codeLengthFreq), 7u);
  EXPECT_EQ(*std::max_element(block.distanceLengths.begin(), block.distanceLengths.end()), 15);
  EXPECT_EQ(*std::max_element(block.codeLengthLengths.begin(), block.codeLengthLengths.end()), 7);
  EXPECT_EQ(Recode(recorded, TJoin::InOrder), z);
}

// Random bytes in which no 3-byte string occurs twice: zlib finds no match
// in them and codes them as literals, 16,383 to a block.
Bytes NoRepeats(std::size_t n) {
  std::mt19937 rng(17);
  std::vector<bool> seen(1u << 24);
  Bytes b{0, 0};
  while (b.size() < n) {
    const auto byte = static_cast<std::uint8_t>(rng());
    const std::size_t key = (std::size_t{b[b.size() - 2]} << 16) | (std::size_t{b.back()} << 8) | byte;
    if (seen[key]) continue;
    seen[key] = true;
    b.push_back(byte);
  }
  return b;
}

// A last block of one match, for every match length and for the first and
// last distance of every distance code zlib reaches (up to 32,506): two
// full blocks of literals, then a copy of earlier bytes.
TEST(CoderMatchesZlib, BlocksOfOneMatch) {
  const Bytes prefix = NoRepeats(2 * 16383);
  std::vector<std::pair<unsigned, unsigned>> cases;  // length, distance
  for (unsigned length = 3; length <= 258; ++length) cases.push_back({length, 1 + (length * 997) % 4096});
  for (unsigned code = 0; code < 30; ++code) {
    const unsigned first = kDistanceBase[code];
    const unsigned last = std::min(code + 1 < 30 ? kDistanceBase[code + 1] - 1 : 32768u, 32506u);
    for (const unsigned distance : {first, last})
      for (const unsigned length : {4u, 17u, 258u}) cases.push_back({length, distance});
  }
  std::size_t checked = 0;
  for (const auto& [length, distance] : cases) {
    Bytes input = prefix;
    for (unsigned i = 0; i < length; ++i) input.push_back(input[input.size() - distance]);
    const Bytes z = ZlibStream(input);
    const TRecordedStream recorded = RecordZlibStream(z);
    if (recorded.blocks.size() != 3 ||
        recorded.blocks[2].symbols != std::vector<TSymbol>{MakeMatch(length, distance)})
      continue;  // zlib parsed it otherwise: not a one-match block
    ++checked;
    ASSERT_EQ(Recode(recorded, TJoin::InOrder), z) << "length " << length << " distance " << distance;
  }
  EXPECT_GE(checked, cases.size() * 9 / 10);
}

// Short text where the dynamic form is a few bits smaller than the fixed one
// but takes the same number of whole bytes: zlib then takes the fixed form.
TEST(CoderMatchesZlib, FixedWinsWhenBothTakeTheSameBytes) {
  int ties = 0;
  for (std::uint32_t seed = 0; seed < 600; ++seed) {
    std::mt19937 rng(seed);
    const Bytes input = TextLike(100 + seed % 150, rng);
    const Bytes z = ZlibStream(input);
    const TRecordedStream recorded = RecordZlibStream(z);
    ASSERT_EQ(Recode(recorded, TJoin::InOrder), z) << "seed " << seed;
    for (const TRecordedBlock& b : recorded.blocks) {
      const deflate::TBlockPlan plan = deflate::PlanBlock(TBlock{b.symbols, b.bytes, false, b.last});
      if (plan.dynamicBits < plan.fixedBits && (plan.dynamicBits + 7) / 8 == (plan.fixedBits + 7) / 8) ++ties;
    }
  }
  EXPECT_GT(ties, 0) << "no input came out as a tie";
}

// Blocks zlib never writes (distances up to 32,768, any mix of symbols)
// still decode to their symbols and bytes, joined at every bit position.
TEST(BlockCoder, RandomBlocksInflateToTheirSymbols) {
  std::mt19937 rng(23);
  for (int round = 0; round < 20; ++round) {
    Bytes data = Noise(32768, rng);
    std::vector<std::vector<TSymbol>> symbols;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // raw bytes of each block
    const int blockCount = 1 + static_cast<int>(rng() % 5);
    for (int b = 0; b < blockCount; ++b) {
      const std::size_t start = data.size();
      std::vector<TSymbol> block;
      const auto matchShare = static_cast<unsigned>(rng() % 101);  // percent
      const std::size_t count = rng() % 3 == 0 ? rng() % 20 : rng() % 16384;
      for (std::size_t i = 0; i < count; ++i) {
        if (rng() % 100 < matchShare) {
          const unsigned length = rng() % 4 == 0 ? 258 : 3 + static_cast<unsigned>(rng() % 256);
          const unsigned distance = rng() % 4 == 0 ? 32768 - static_cast<unsigned>(rng() % 300) : 1 + static_cast<unsigned>(rng() % 32768);
          block.push_back(MakeMatch(length, distance));
          for (unsigned k = 0; k < length; ++k) data.push_back(data[data.size() - distance]);
        } else {
          const auto byte = static_cast<std::uint8_t>(rng() % (1 + rng() % 256));
          block.push_back(MakeLiteral(byte));
          data.push_back(byte);
        }
      }
      symbols.push_back(std::move(block));
      spans.push_back({start, data.size() - start});
    }
    // The history before the first block goes in as one stored block.
    TBitWriter w;
    w.Put(0, 3);
    w.AlignToByte();
    w.PutAlignedBytes(Bytes{0x00, 0x80, 0xFF, 0x7F});
    w.PutAlignedBytes(std::span(data).first(32768));
    for (int b = 0; b < blockCount; ++b) {
      const auto raw = std::span<const std::uint8_t>(data).subspan(spans[b].first, spans[b].second);
      AppendBlock(w, CodeBlock(TBlock{symbols[b], raw, rng() % 2 == 0, b + 1 == blockCount}));
    }
    w.AlignToByte();
    Bytes stream;
    w.MoveBytesTo(stream);
    const TRecordedStream decoded = RecordDeflate(stream);
    ASSERT_EQ(decoded.data, data) << "round " << round;
    ASSERT_EQ(decoded.blocks.size(), static_cast<std::size_t>(blockCount) + 1);
    for (int b = 0; b < blockCount; ++b) {
      const TRecordedBlock& got = decoded.blocks[static_cast<std::size_t>(b) + 1];
      if (got.type != TBlockType::Stored) {
        EXPECT_EQ(got.symbols, symbols[b]) << "round " << round << " block " << b;
      }
    }
  }
}

TEST(BlockCoder, DistanceBeyondTheWindowIsRefused) {
  const std::vector<TSymbol> symbols{MakeLiteral('a'), MakeMatch(3, 32768), MakeMatch(3, 32769)};
  const Bytes raw(7, 'a');
  EXPECT_NO_THROW(CodeBlock(TBlock{std::span(symbols).first(2), raw, false, true}));
  EXPECT_THROW(CodeBlock(TBlock{symbols, raw, false, true}), std::invalid_argument);
  TBitWriter w;
  EXPECT_THROW(WriteBlock(w, TBlock{symbols, raw, false, true}), std::invalid_argument);
}

// Small noise of every size from 0 to 400 bytes: the switch from the fixed
// form to stored blocks.
TEST(CoderMatchesZlib, SmallNoiseOfEverySize) {
  for (std::size_t n = 0; n <= 400; ++n) {
    std::mt19937 rng(static_cast<std::uint32_t>(100 + n));
    const Bytes input = Noise(n, rng);
    ASSERT_NO_FATAL_FAILURE(ExpectRecodesToZlib(ZlibStream(input), input)) << n << " bytes";
  }
}

TEST(CoderMatchesZlib, EveryInputOfOneAndTwoBytes) {
  for (unsigned v = 0; v < 256 + 65536; ++v) {
    const Bytes input = v < 256 ? Bytes{static_cast<std::uint8_t>(v)}
                                : Bytes{static_cast<std::uint8_t>((v - 256) >> 8), static_cast<std::uint8_t>(v - 256)};
    const Bytes z = ZlibStream(input);
    const Bytes ours = Recode(RecordZlibStream(z), TJoin::InOrder);
    if (ours != z) FAIL() << "input of " << input.size() << " bytes, value " << v;
  }
}

TEST(CoderMatchesZlib, RandomThreeByteInputs) {
  std::mt19937 rng(13);
  for (int i = 0; i < 50000; ++i) {
    const unsigned v = rng() & 0xFFFFFF;
    const Bytes input{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    const Bytes z = ZlibStream(input);
    if (Recode(RecordZlibStream(z), TJoin::InOrder) != z) FAIL() << "value " << v;
  }
}

}  // namespace
}  // namespace surfex::test
