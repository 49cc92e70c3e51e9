/*
 * Inflates a raw deflate or zlib stream and records, block by block, the symbols, code lengths,
 * bit positions and bytes it was made of. One bit reader carries the position from block to block,
 * and the output goes to one shared buffer, so a match can reach back into earlier blocks. The two
 * public readers wrap this loop and require the last block to end in the final byte of the deflate
 * data; the zlib one also checks header and checksum. Malformed input ends in a
 * std::runtime_error.
 */
#include "inflate_symbols.h"

#include <array>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace surfex::test {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("inflate_symbols: " + what);
}

// Takes bits from the least significant end of each byte, as deflate packs them; pos_ counts bits
// from the start of the data.
class TBitReader {
 public:
  explicit TBitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // The first bit read becomes the lowest: bits 1, 1, 0 give 3. A count of 0 reads nothing and
  // gives 0, which symbols without extra bits rely on.
  unsigned Bits(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) value |= Bit() << i;
    return value;
  }

  unsigned Bit() {
    if (pos_ >= data_.size() * 8) Fail("data ends inside the stream");
    const unsigned bit = (data_[pos_ / 8] >> (pos_ % 8)) & 1u;
    ++pos_;
    return bit;
  }

  // Rounds up to a byte boundary: 9 becomes 16, while 16 stays.
  void AlignToByte() { pos_ = (pos_ + 7) / 8 * 8; }
  std::size_t Position() const { return pos_; }

  std::uint8_t Byte() { return static_cast<std::uint8_t>(Bits(8)); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A canonical Huffman code, decoded bit by bit: slow and plain.
class THuffman {
 public:
  // Lengths must not exceed 15, as count_ has 16 slots. Symbols end up ordered by code length,
  // then by value: lengths 2, 1, 2 give symbols_ 1, 0, 2.
  explicit THuffman(std::span<const std::uint8_t> lengths) {
    for (const std::uint8_t len : lengths) ++count_[len];
    count_[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
      // Counts the codes of this length still free. An incomplete code passes here and fails in
      // Decode only if an unassigned code turns up.
      left = left * 2 - count_[len];
      if (left < 0) Fail("over-subscribed code");
    }
    std::array<unsigned, 16> offset{};
    for (unsigned len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count_[len];
    symbols_.resize(lengths.size());
    for (unsigned s = 0; s < lengths.size(); ++s)
      if (lengths[s] != 0) symbols_[offset[lengths[s]]++] = s;
  }

  // Here first is the lowest code of the current length and index its place in symbols_. With
  // lengths 2, 1, 2 and bits 1, 1: code 1 is past the single one-bit code, so index becomes 1 and
  // first 2; then code 3 gives symbols_[1 + 3 - 2], symbol 2.
  unsigned Decode(TBitReader& in) const {
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code |= static_cast<int>(in.Bit());
      const int count = count_[len];
      if (code - first < count) return symbols_[static_cast<std::size_t>(index + code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    Fail("invalid or incomplete code");
  }

 private:
  std::array<int, 16> count_{};
  std::vector<unsigned> symbols_;
};

// Indexed by symbol minus 257; the extra bits are added to the base, so symbol 266 with extra bit
// 1 means length 13 + 1 = 14.
constexpr std::array<unsigned, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<unsigned, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<unsigned, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void DecodeCodes(TBitReader& in, const THuffman& lit, const THuffman& dist, TRecordedBlock& block,
                 std::vector<std::uint8_t>& out) {
  for (;;) {
    const unsigned sym = lit.Decode(in);
    if (sym < 256) {
      block.symbols.push_back(deflate::MakeLiteral(static_cast<std::uint8_t>(sym)));
      out.push_back(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return;
    // The fixed code also assigns 286 and 287, which have no table entry.
    if (sym > 285) Fail("invalid length symbol");
    const unsigned length = kLengthBase[sym - 257] + in.Bits(kLengthExtra[sym - 257]);
    const unsigned dsym = dist.Decode(in);
    if (dsym > 29) Fail("invalid distance symbol");
    const unsigned distance = kDistBase[dsym] + in.Bits(kDistExtra[dsym]);
    if (distance > out.size()) Fail("distance before the start of the data");
    if (distance > 32768) Fail("distance beyond the window");
    block.symbols.push_back(deflate::MakeMatch(length, distance));
    // Copied byte by byte because a match may overlap its own output: distance 1 with length 4
    // repeats the last byte four times.
    for (unsigned i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
  }
}

void ReadDynamicHeader(TBitReader& in, TRecordedBlock& block) {
  const unsigned hlit = in.Bits(5) + 257;
  const unsigned hdist = in.Bits(5) + 1;
  const unsigned hclen = in.Bits(4) + 4;
  if (hlit > 286 || hdist > 30) Fail("too many codes");
  constexpr std::array<unsigned, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> clLengths{};
  // Lengths not sent stay 0, marking their symbols unused.
  for (unsigned i = 0; i < hclen; ++i) clLengths[kOrder[i]] = static_cast<std::uint8_t>(in.Bits(3));
  const THuffman clCode(clLengths);
  block.codeLengthLengths.assign(clLengths.begin(), clLengths.end());
  std::vector<std::uint8_t> lengths;
  // Literal and distance lengths form one sequence, so a repeat may cross from one to the other;
  // they are split only afterwards.
  while (lengths.size() < hlit + hdist) {
    const unsigned sym = clCode.Decode(in);
    block.codeLengthSymbols.push_back(static_cast<std::uint8_t>(sym));
    if (sym < 16) {
      lengths.push_back(static_cast<std::uint8_t>(sym));
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    // Symbol 16 repeats the previous length; the other two leave value at 0 and so write runs of
    // zeros.
    if (sym == 16) {
      if (lengths.empty()) Fail("repeat with no previous length");
      value = lengths.back();
      repeat = 3 + in.Bits(2);
    } else if (sym == 17) {
      repeat = 3 + in.Bits(3);
    } else {
      repeat = 11 + in.Bits(7);
    }
    // Checked before inserting, so the loop ends with exactly hlit + hdist lengths.
    if (lengths.size() + repeat > hlit + hdist) Fail("code lengths overrun");
    lengths.insert(lengths.end(), repeat, value);
  }
  // Without a code for 256 the block could not end. The index is in range because hlit is at least
  // 257.
  if (lengths[256] == 0) Fail("no end-of-block code");
  block.literalLengths.assign(lengths.begin(), lengths.begin() + hlit);
  block.distanceLengths.assign(lengths.begin() + hlit, lengths.end());
}

TRecordedStream Record(std::span<const std::uint8_t> deflated, std::size_t& endBit) {
  TBitReader in(deflated);
  TRecordedStream stream;
  for (;;) {
    TRecordedBlock block;
    block.startBit = in.Position();
    block.last = in.Bit() != 0;
    const unsigned type = in.Bits(2);
    const std::size_t before = stream.data.size();
    if (type == 0) {
      block.type = TBlockType::Stored;
      in.AlignToByte();
      const unsigned len = in.Bits(16);
      const unsigned nlen = in.Bits(16);
      // The second field is the complement of the first: length 5 needs 0xFFFA.
      if ((len ^ 0xFFFFu) != nlen) Fail("stored length check");
      for (unsigned i = 0; i < len; ++i) stream.data.push_back(in.Byte());
    } else if (type == 1) {
      block.type = TBlockType::Fixed;
      std::array<std::uint8_t, 288> litLengths{};
      for (unsigned s = 0; s < 288; ++s) litLengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      std::array<std::uint8_t, 30> distLengths{};
      // Thirty five-bit codes leave two of the 32 unassigned; reading one fails in Decode.
      distLengths.fill(5);
      DecodeCodes(in, THuffman(litLengths), THuffman(distLengths), block, stream.data);
    } else if (type == 2) {
      block.type = TBlockType::Dynamic;
      ReadDynamicHeader(in, block);
      DecodeCodes(in, THuffman(block.literalLengths), THuffman(block.distanceLengths), block,
                  stream.data);
    } else {
      Fail("reserved block type");
    }
    block.bytes.assign(stream.data.begin() + static_cast<std::ptrdiff_t>(before), stream.data.end());
    block.endBit = in.Position();
    const bool last = block.last;
    stream.blocks.push_back(std::move(block));
    if (last) break;
  }
  endBit = in.Position();
  return stream;
}

}  // namespace

TRecordedStream RecordDeflate(std::span<const std::uint8_t> deflated) {
  std::size_t endBit = 0;
  TRecordedStream stream = Record(deflated, endBit);
  // Rounding up allows at most 7 padding bits: an endBit of 17 needs exactly 3 bytes.
  if ((endBit + 7) / 8 != deflated.size()) Fail("bytes after the deflate data");
  return stream;
}

TRecordedStream RecordZlibStream(std::span<const std::uint8_t> stream) {
  // Two header bytes and a four-byte trailer; the subspans below need at least these.
  if (stream.size() < 6) Fail("too short for a zlib stream");
  if ((stream[0] & 0x0F) != 8 || (stream[0] >> 4) > 7) Fail("not a deflate zlib header");
  // For example, 0x78 0x9C is 30876, or 31 * 996.
  if ((stream[0] * 256u + stream[1]) % 31 != 0) Fail("header check");
  if (stream[1] & 0x20) Fail("preset dictionary");
  const auto body = stream.subspan(2, stream.size() - 6);
  std::size_t endBit = 0;
  TRecordedStream recorded = Record(body, endBit);
  if ((endBit + 7) / 8 != body.size()) Fail("bytes between the deflate data and the trailer");
  const auto tail = stream.subspan(stream.size() - 4);
  const std::uint32_t stored = (std::uint32_t{tail[0]} << 24) | (std::uint32_t{tail[1]} << 16) |
                               (std::uint32_t{tail[2]} << 8) | tail[3];
  uLong sum = adler32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < recorded.data.size()) {
    // Pieces keep each length within zlib's uInt.
    const std::size_t piece = std::min<std::size_t>(recorded.data.size() - done, 1u << 30);
    sum = adler32(sum, recorded.data.data() + done, static_cast<uInt>(piece));
    done += piece;
  }
  if (sum != stored) Fail("Adler-32 mismatch");
  return recorded;
}

std::vector<deflate::TSymbol> AllSymbols(const TRecordedStream& stream) {
  std::vector<deflate::TSymbol> all;
  for (const TRecordedBlock& block : stream.blocks) {
    if (block.type == TBlockType::Stored) {
      // Stored blocks record no symbols, so their bytes stand in as literals.
      for (const std::uint8_t byte : block.bytes) all.push_back(deflate::MakeLiteral(byte));
    } else {
      all.insert(all.end(), block.symbols.begin(), block.symbols.end());
    }
  }
  return all;
}

}  // namespace surfex::test
