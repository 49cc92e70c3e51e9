#include "deflate/block_coder.h"

#include <algorithm>
#include <numeric>
#include <array>
#include <bit>
#include <stdexcept>

namespace surfex::deflate {
namespace {

constexpr unsigned kLiterals = 256;
constexpr unsigned kLiteralCodes = 286;  // 256 literals, END_BLOCK, 29 lengths
constexpr unsigned kDistanceCodes = 30;
constexpr unsigned kBitLengthCodes = 19;
constexpr unsigned kEndBlock = kLiterals;
constexpr unsigned kFirstLengthCode = kEndBlock + 1;  // also the least HLIT counts from
// The fixed code has two literal/length codes more than a block may use.
constexpr unsigned kFixedLiteralCodes = 288;
// A literal or a match length less 3, as a symbol keeps either (0..255 each),
// the lengths after the literals: the index of the coder's tables.
constexpr unsigned kMatchLengths = 256;  // 3..258
constexpr unsigned kLiteralOrLengths = kLiterals + kMatchLengths;
constexpr unsigned kMaxBits = 15;
constexpr unsigned kMaxBitLengthBits = 7;
constexpr unsigned kMaxElements = kLiteralCodes;

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, kDistanceCodes> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, kBitLengthCodes> kBitLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                       0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which a dynamic header sends the code-length code's lengths.
constexpr std::array<std::uint8_t, kBitLengthCodes> kBitLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr unsigned kRepeatPrevious = 16;  // 3-6 copies of the previous length
constexpr unsigned kRepeatZero = 17;      // 3-10 zeros
constexpr unsigned kRepeatZeroLong = 18;  // 11-138 zeros

// Length code (0..28, add kFirstLengthCode for the symbol) and its base for each match
// length less 3. Length 258 has its own code although code 284 could also
// express it.
struct TLengthTable {
  std::array<std::uint8_t, kMatchLengths> code{};
  std::array<std::uint8_t, 29> base{};
  constexpr TLengthTable() {
    unsigned lc = 0;
    for (unsigned c = 0; c < 28; ++c) {
      base[c] = static_cast<std::uint8_t>(lc);
      for (unsigned k = 0; k < (1u << kLengthExtra[c]); ++k) code[lc++] = static_cast<std::uint8_t>(c);
    }
    base[28] = 255;
    code[255] = 28;
  }
};
constexpr TLengthTable kLengths;

// WriteSymbols puts a match, its length's code and extra bits and its
// distance's, in one call, and makes room for the most bytes a symbol takes.
constexpr unsigned kMaxSymbolBits = kMaxBits + *std::max_element(kLengthExtra.begin(), kLengthExtra.end()) +
                                    kMaxBits + *std::max_element(kDistanceExtra.begin(), kDistanceExtra.end());
static_assert(kMaxSymbolBits <= TBitWriter::kMaxPutBits, "a match goes out in one Put");
constexpr std::size_t kMaxSymbolBytes = (kMaxSymbolBits + 7) / 8;
static_assert(kLiteralCodes <= kFixedLiteralCodes && kFirstLengthCode + kLengthExtra.size() == kLiteralCodes,
              "the length codes follow END_BLOCK and fill the literal/length alphabet");

constexpr unsigned kNoDistance = kDistanceCodes;
constexpr TSymbol kHighestSymbol = MakeMatch(258, 32768);

// A symbol taken apart without branches, since literals and matches come
// in no predictable order: its literal/length index (the literal, or 256
// plus the length less 3), its distance code (kNoDistance for a literal)
// and the distance's extra bits.
struct TSymbolParts {
  unsigned literalOrLength;
  unsigned distanceCode;
  unsigned extraBits;
  unsigned extraValue;
};

inline TSymbolParts Split(TSymbol s) {
  const unsigned distance = DistanceOf(s);
  const unsigned match = distance != 0 ? ~0u : 0u;  // masks, not branches
  // x = distance - 1 has its top bit at position extraBits + 1; the code is
  // twice the extra bits plus the top two bits of x. For x below 4 that is x.
  const unsigned x = distance - 1;
  const unsigned width = static_cast<unsigned>(std::bit_width(x | 1u));  // | 1: no zero case
  const unsigned extra = (std::max(width, 2u) - 2) & match;
  const unsigned code = ((2 * extra + (x >> extra)) & match) | (kNoDistance & ~match);
  return {(s & 0xFFu) | (match & 256u), code, extra, x & ((1u << extra) - 1)};
}

unsigned Reverse(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1u);
  return reversed;
}

// Canonical codes for the given lengths, bit-reversed for LSB-first output.
template <std::size_t N>
void MakeCodes(const std::array<std::uint8_t, N>& lengths, std::array<std::uint16_t, N>& codes) {
  std::array<unsigned, kMaxBits + 2> count{};
  for (const std::uint8_t len : lengths) ++count[len];
  count[0] = 0;
  std::array<unsigned, kMaxBits + 2> next{};
  unsigned code = 0;
  for (unsigned bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (std::size_t n = 0; n < N; ++n) {
    const unsigned len = lengths[n];
    codes[n] = len == 0 ? 0 : static_cast<std::uint16_t>(Reverse(next[len]++, len));
  }
}

struct TFixedCodes {
  std::array<std::uint8_t, kFixedLiteralCodes> literalLengths{};
  std::array<std::uint16_t, kFixedLiteralCodes> literalCodes{};
  std::array<std::uint8_t, kDistanceCodes> distanceLengths{};
  std::array<std::uint16_t, kDistanceCodes> distanceCodes{};
  TFixedCodes() {
    for (unsigned n = 0; n < kFixedLiteralCodes; ++n)
      literalLengths[n] = static_cast<std::uint8_t>(n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8);
    MakeCodes(literalLengths, literalCodes);
    distanceLengths.fill(5);
    MakeCodes(distanceLengths, distanceCodes);
  }
};

const TFixedCodes& FixedCodes() {
  static const TFixedCodes codes;
  return codes;
}

// How a tree's leaves are priced: extra bits per code from `extraBase` on,
// and the fixed code's lengths when the tree has a fixed counterpart.
struct TTreeKind {
  unsigned elements;
  unsigned maxLength;
  const std::uint8_t* extra;
  unsigned extraBase;
  const std::uint8_t* fixedLengths;  // null for the code-length code
};

// Builds one Huffman tree the way zlib does, so that equal frequencies end
// in the same lengths: a binary heap of leaves in symbol order, ties broken
// by subtree depth and then by heap position, at least two codes, and
// lengths over the limit pushed back by moving leaves down the tree. Adds
// the block's data bits with these codes to `dynamicBits`, and with the
// fixed codes to `fixedBits`.
class TTreeBuilder {
 public:
  // Returns the largest symbol with a code.
  int Build(const TTreeKind& kind, std::span<const std::uint32_t> frequencies,
            std::span<std::uint8_t> lengths, std::int64_t& dynamicBits, std::int64_t& fixedBits,
            bool& limitHit) {
    const int elements = static_cast<int>(kind.elements);
    const int heapSize = 2 * elements + 1;
    heapLength_ = 0;
    heapMax_ = heapSize;
    int maxCode = -1;
    for (int n = 0; n < elements; ++n) {
      freq_[n] = frequencies[n];
      length_[n] = 0;
      if (freq_[n] != 0) {
        heap_[++heapLength_] = maxCode = n;
        depth_[n] = 0;
      }
    }
    // Deflate needs at least one distance code and at least one bit per
    // code: two codes at least, made up with frequency 1 and not priced.
    while (heapLength_ < 2) {
      const int node = maxCode < 2 ? ++maxCode : 0;
      heap_[++heapLength_] = node;
      freq_[node] = 1;
      depth_[node] = 0;
      dynamicBits -= 1;
      if (kind.fixedLengths != nullptr) fixedBits -= kind.fixedLengths[node];
    }
    for (int n = heapLength_ / 2; n >= 1; --n) SiftDown(n);

    int node = elements;
    do {
      const int n = heap_[1];
      heap_[1] = heap_[heapLength_--];
      SiftDown(1);
      const int m = heap_[1];
      heap_[--heapMax_] = n;  // nodes in order of increasing frequency
      heap_[--heapMax_] = m;
      freq_[node] = freq_[n] + freq_[m];
      depth_[node] = static_cast<std::uint8_t>(std::max(depth_[n], depth_[m]) + 1);
      parent_[n] = parent_[m] = node;
      heap_[1] = node++;
      SiftDown(1);
    } while (heapLength_ >= 2);
    heap_[--heapMax_] = heap_[1];

    AssignLengths(kind, maxCode, heapSize, dynamicBits, fixedBits, limitHit);
    for (int n = 0; n < elements; ++n) lengths[n] = static_cast<std::uint8_t>(length_[n]);
    return maxCode;
  }

 private:
  bool Smaller(int n, int m) const {
    return freq_[n] < freq_[m] || (freq_[n] == freq_[m] && depth_[n] <= depth_[m]);
  }

  void SiftDown(int k) {
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heapLength_) {
      if (j < heapLength_ && Smaller(heap_[j + 1], heap_[j])) ++j;
      if (Smaller(v, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
      j <<= 1;
    }
    heap_[k] = v;
  }

  void AssignLengths(const TTreeKind& kind, int maxCode, int heapSize, std::int64_t& dynamicBits,
                     std::int64_t& fixedBits, bool& limitHit) {
    const int maxLength = static_cast<int>(kind.maxLength);
    std::array<int, kMaxBits + 1> count{};
    int overflow = 0;
    length_[heap_[heapMax_]] = 0;  // the root
    for (int h = heapMax_ + 1; h < heapSize; ++h) {
      const int n = heap_[h];
      int bits = length_[parent_[n]] + 1;
      if (bits > maxLength) {
        bits = maxLength;
        ++overflow;
      }
      length_[n] = bits;
      if (n > maxCode) continue;  // an inner node
      ++count[bits];
      const unsigned extra = n >= static_cast<int>(kind.extraBase) ? kind.extra[n - kind.extraBase] : 0u;
      dynamicBits += std::int64_t{freq_[n]} * (bits + extra);
      if (kind.fixedLengths != nullptr) fixedBits += std::int64_t{freq_[n]} * (kind.fixedLengths[n] + extra);
    }
    if (overflow == 0) return;
    limitHit = true;

    // Each step moves a leaf one level down and hangs an overflowing leaf
    // beside it; the moved leaf's former sibling rises, without changing
    // the count at the limit.
    do {
      int bits = maxLength - 1;
      while (count[bits] == 0) --bits;
      --count[bits];
      count[bits + 1] += 2;
      --count[maxLength];
      overflow -= 2;
    } while (overflow > 0);

    // Hand out the new lengths again, longest to the least frequent.
    int h = heapSize;
    for (int bits = maxLength; bits != 0; --bits) {
      for (int left = count[bits]; left != 0;) {
        const int m = heap_[--h];
        if (m > maxCode) continue;
        if (length_[m] != bits) {
          dynamicBits += std::int64_t{bits - length_[m]} * freq_[m];
          length_[m] = bits;
        }
        --left;
      }
    }
  }

  std::array<std::uint32_t, 2 * kMaxElements> freq_{};
  std::array<int, 2 * kMaxElements> parent_{};
  std::array<int, 2 * kMaxElements> length_{};
  std::array<std::uint8_t, 2 * kMaxElements> depth_{};
  std::array<int, 2 * kMaxElements + 1> heap_{};
  int heapLength_ = 0;
  int heapMax_ = 0;
};

// Walks a tree's lengths 0..maxCode as a dynamic header sends them: runs of
// a non-zero length as the length and repeats of 3-6, runs of zeros as
// repeats of 3-10 or 11-138, anything shorter one by one. `emit` gets each
// code-length symbol and its repeat count.
template <typename Emit>
void WalkLengths(std::span<const std::uint8_t> lengths, int maxCode, Emit&& emit) {
  int previous = -1;
  int next = lengths[0];
  int count = 0;
  int maxCount = next == 0 ? 138 : 7;
  int minCount = next == 0 ? 3 : 4;
  for (int n = 0; n <= maxCode; ++n) {
    const int current = next;
    next = n + 1 <= maxCode ? lengths[static_cast<std::size_t>(n) + 1] : -1;
    if (++count < maxCount && current == next) continue;
    if (count < minCount) {
      for (int i = 0; i < count; ++i) emit(static_cast<unsigned>(current), 0u);
    } else if (current != 0) {
      if (current != previous) {
        emit(static_cast<unsigned>(current), 0u);
        --count;
      }
      emit(kRepeatPrevious, static_cast<unsigned>(count - 3));
    } else if (count <= 10) {
      emit(kRepeatZero, static_cast<unsigned>(count - 3));
    } else {
      emit(kRepeatZeroLong, static_cast<unsigned>(count - 11));
    }
    count = 0;
    previous = current;
    if (next == 0) {
      maxCount = 138;
      minCount = 3;
    } else if (current == next) {
      maxCount = 6;
      minCount = 3;
    } else {
      maxCount = 7;
      minCount = 4;
    }
  }
}

// Everything decided about a block before its bits are written.
struct TBlockDesign {
  TBlockKind kind = TBlockKind::Fixed;
  std::array<std::uint8_t, kLiteralCodes> literalLengths{};
  std::array<std::uint8_t, kDistanceCodes> distanceLengths{};
  std::array<std::uint8_t, kBitLengthCodes> bitLengthLengths{};
  int literalMax = 0;
  int distanceMax = 0;
  int bitLengthMax = 0;  // index into kBitLengthOrder of the last length sent
  std::int64_t dynamicBits = 0;  // without the 3 header bits
  std::int64_t fixedBits = 0;
  bool lengthLimitHit = false;
  bool bitLengthLimitHit = false;
  // Fewer than one symbol in 32 is a match, as in noise.
  bool fewMatches = false;
};

// The block's literal/length and distance code frequencies, END_BLOCK
// counted once.
struct TFrequencies {
  std::array<std::uint32_t, kLiteralCodes> literal{};
  std::array<std::uint32_t, kDistanceCodes + 1> distance{};  // and kNoDistance
};

TFrequencies CountFrequencies(const TBlock& block) {
  // Counted by literal or length-less-3 first, folded into length codes after.
  std::array<std::uint32_t, kLiteralOrLengths> literalOrLengthFreq{};
  TFrequencies f;
  for (const TSymbol s : block.symbols) {
    // Literals, most symbols of most blocks, need no taking apart.
    if (IsLiteral(s)) {
      ++literalOrLengthFreq[s];
      continue;
    }
    if (s > kHighestSymbol) throw std::invalid_argument("deflate block: match distance beyond 32768");
    const TSymbolParts p = Split(s);
    ++literalOrLengthFreq[p.literalOrLength];
    ++f.distance[p.distanceCode];
  }
  std::copy_n(literalOrLengthFreq.begin(), kLiterals, f.literal.begin());
  f.literal[kEndBlock] = 1;
  for (unsigned lc = 0; lc < kLiteralOrLengths - kLiterals; ++lc) {
    f.literal[kFirstLengthCode + kLengths.code[lc]] += literalOrLengthFreq[kLiterals + lc];
  }
  return f;
}

TBlockDesign Design(const TBlock& block) {
  const TFrequencies freq = CountFrequencies(block);
  const TFixedCodes& fixed = FixedCodes();
  TBlockDesign d;
  const std::uint64_t matches = std::accumulate(freq.distance.begin(), freq.distance.begin() + kDistanceCodes, std::uint64_t{0});
  d.fewMatches = 32 * matches < block.symbols.size();
  TTreeBuilder builder;
  d.literalMax =
      builder.Build({kLiteralCodes, kMaxBits, kLengthExtra.data(), kFirstLengthCode, fixed.literalLengths.data()},
                    freq.literal, d.literalLengths, d.dynamicBits, d.fixedBits, d.lengthLimitHit);
  d.distanceMax =
      builder.Build({kDistanceCodes, kMaxBits, kDistanceExtra.data(), 0, fixed.distanceLengths.data()},
                    std::span(freq.distance).first<kDistanceCodes>(), d.distanceLengths, d.dynamicBits, d.fixedBits,
                    d.lengthLimitHit);

  std::array<std::uint32_t, kBitLengthCodes> bitLengthFreq{};
  const auto tally = [&](unsigned symbol, unsigned) { ++bitLengthFreq[symbol]; };
  WalkLengths(d.literalLengths, d.literalMax, tally);
  WalkLengths(d.distanceLengths, d.distanceMax, tally);
  std::int64_t unused = 0;
  builder.Build({kBitLengthCodes, kMaxBitLengthBits, kBitLengthExtra.data(), 0, nullptr}, bitLengthFreq,
                d.bitLengthLengths, d.dynamicBits, unused, d.bitLengthLimitHit);
  // At least 4 code-length lengths are sent, even when zero.
  int last = kBitLengthCodes - 1;
  while (last >= 4 && d.bitLengthLengths[kBitLengthOrder[static_cast<std::size_t>(last)]] == 0) --last;
  d.bitLengthMax = last;
  d.dynamicBits += 3 * (last + 1) + 5 + 5 + 4;

  const std::uint64_t dynamicBytes = static_cast<std::uint64_t>(d.dynamicBits + 3 + 7) >> 3;
  const std::uint64_t fixedBytes = static_cast<std::uint64_t>(d.fixedBits + 3 + 7) >> 3;
  const std::uint64_t bestBytes = std::min(dynamicBytes, fixedBytes);
  // LEN is 16 bits; the sizes above keep a stored block well below that
  // anyway, since every symbol costs at most 31 bits.
  if (block.storedAllowed && block.raw.size() + 4 <= bestBytes && block.raw.size() <= 0xFFFF) {
    d.kind = TBlockKind::Stored;
  } else if (fixedBytes == bestBytes) {
    d.kind = TBlockKind::Fixed;
  } else {
    d.kind = TBlockKind::Dynamic;
  }
  return d;
}

unsigned HeaderBits(TBlockKind kind, bool last) {
  const unsigned type = kind == TBlockKind::Stored ? 0 : kind == TBlockKind::Fixed ? 1 : 2;
  return (type << 1) | (last ? 1u : 0u);
}

// Per-block code tables: the literal/length code of each literal and, from
// index 256 on, of each match length less 3 with its extra bits; the
// distance codes, with an empty code for literals at kNoDistance.
struct TCodeTables {
  std::array<std::uint32_t, kLiteralOrLengths> literalOrLengthCode{};
  std::array<std::uint8_t, kLiteralOrLengths> literalOrLengthBits{};
  std::array<std::uint16_t, kDistanceCodes + 1> distanceCode{};
  std::array<std::uint8_t, kDistanceCodes + 1> distanceBits{};
  std::uint32_t endCode = 0;
  unsigned endBits = 0;

  template <std::size_t L, std::size_t D>
  TCodeTables(const std::array<std::uint8_t, L>& litLengths, const std::array<std::uint16_t, L>& litCodes,
              const std::array<std::uint8_t, D>& distLengths, const std::array<std::uint16_t, D>& distCodes) {
    for (unsigned n = 0; n < kLiterals; ++n) {
      literalOrLengthCode[n] = litCodes[n];
      literalOrLengthBits[n] = litLengths[n];
    }
    for (unsigned lc = 0; lc < kLiteralOrLengths - kLiterals; ++lc) {
      const unsigned c = kLengths.code[lc];
      const unsigned symbol = kFirstLengthCode + c;
      literalOrLengthCode[kLiterals + lc] = litCodes[symbol] | ((lc - kLengths.base[c]) << litLengths[symbol]);
      literalOrLengthBits[kLiterals + lc] = static_cast<std::uint8_t>(litLengths[symbol] + kLengthExtra[c]);
    }
    for (unsigned n = 0; n < kDistanceCodes; ++n) {
      distanceCode[n] = distCodes[n];
      distanceBits[n] = distLengths[n];
    }
    endCode = litCodes[kEndBlock];
    endBits = litLengths[kEndBlock];
  }
};

// Symbols go out in batches of this many, each with room made for its worst
// case: a writer sized for the block's true length then never grows.
constexpr std::size_t kSymbolBatch = 512;
constexpr std::size_t kBatchRoom = kMaxSymbolBytes * kSymbolBatch + 2;

void PutSymbol(TBitWriter::TFastPut& put, TSymbol s, const TCodeTables& t) {
  const TSymbolParts p = Split(s);
  const unsigned first = t.literalOrLengthBits[p.literalOrLength];
  const unsigned distBits = t.distanceBits[p.distanceCode];
  const std::uint64_t dist = t.distanceCode[p.distanceCode] | (std::uint64_t{p.extraValue} << distBits);
  put.Put(t.literalOrLengthCode[p.literalOrLength] | (dist << first), first + distBits + p.extraBits);
}

void WriteSymbols(TBitWriter& out, std::span<const TSymbol> symbols, const TCodeTables& t, bool fewMatches) {
  while (!symbols.empty()) {
    const std::span<const TSymbol> batch = symbols.first(std::min(symbols.size(), kSymbolBatch));
    symbols = symbols.subspan(batch.size());
    TBitWriter::TFastPut put = out.BeginFastPut(kBatchRoom);
    if (fewMatches) {
      // Nearly all literals: a branch on each symbol's kind then seldom
      // mispredicts, and a literal's code and length come straight from
      // the table without taking the symbol apart.
      for (const TSymbol s : batch) {
        if (IsLiteral(s)) {
          put.Put(t.literalOrLengthCode[s], t.literalOrLengthBits[s]);
        } else {
          PutSymbol(put, s, t);
        }
      }
    } else {
      for (const TSymbol s : batch) PutSymbol(put, s, t);
    }
    out.EndFastPut(put);
  }
  out.Put(t.endCode, t.endBits);
}

void WriteDynamic(TBitWriter& out, const TBlock& block, const TBlockDesign& d) {
  out.Put(static_cast<unsigned>(d.literalMax + 1 - kFirstLengthCode), 5);
  out.Put(static_cast<unsigned>(d.distanceMax + 1 - 1), 5);
  out.Put(static_cast<unsigned>(d.bitLengthMax + 1 - 4), 4);
  for (int rank = 0; rank <= d.bitLengthMax; ++rank)
    out.Put(d.bitLengthLengths[kBitLengthOrder[static_cast<std::size_t>(rank)]], 3);

  std::array<std::uint16_t, kBitLengthCodes> bitLengthCodes{};
  MakeCodes(d.bitLengthLengths, bitLengthCodes);
  const auto send = [&](unsigned symbol, unsigned repeat) {
    out.Put(bitLengthCodes[symbol], d.bitLengthLengths[symbol]);
    if (symbol >= kRepeatPrevious) out.Put(repeat, kBitLengthExtra[symbol]);
  };
  WalkLengths(d.literalLengths, d.literalMax, send);
  WalkLengths(d.distanceLengths, d.distanceMax, send);

  std::array<std::uint16_t, kLiteralCodes> literalCodes{};
  std::array<std::uint16_t, kDistanceCodes> distanceCodes{};
  MakeCodes(d.literalLengths, literalCodes);
  MakeCodes(d.distanceLengths, distanceCodes);
  WriteSymbols(out, block.symbols, TCodeTables(d.literalLengths, literalCodes, d.distanceLengths, distanceCodes),
               d.fewMatches);
}

// A stored block's bytes after its header bits, once the stream is at a
// byte boundary: LEN and NLEN, then the raw bytes.
void PutStoredLengths(TBitWriter& out, std::size_t size) {
  const auto len = static_cast<unsigned>(size);
  const std::array<std::uint8_t, 4> lengths = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                               static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)};
  out.AlignToByte();
  out.PutAlignedBytes(lengths);
}

void PutStoredBytes(TBitWriter& out, std::span<const std::uint8_t> raw) {
  PutStoredLengths(out, raw.size());
  out.PutAlignedBytes(raw);
}

// Writes a fixed or dynamic block, or a stored block's header bits only.
void WriteCoded(TBitWriter& out, const TBlock& block, const TBlockDesign& d) {
  out.Put(HeaderBits(d.kind, block.last), 3);
  if (d.kind == TBlockKind::Fixed) {
    const TFixedCodes& fixed = FixedCodes();
    WriteSymbols(out, block.symbols,
                 TCodeTables(fixed.literalLengths, fixed.literalCodes, fixed.distanceLengths, fixed.distanceCodes),
                 d.fewMatches);
  } else if (d.kind == TBlockKind::Dynamic) {
    WriteDynamic(out, block, d);
  }
}

}  // namespace

TCodedBlock CodeBlock(const TBlock& block) {
  const TBlockDesign d = Design(block);
  TCodedBlock coded;
  coded.kind = d.kind;
  TBitWriter writer;
  // The block's own size, and the room the last batch of symbols asks for.
  const std::int64_t bits = d.kind == TBlockKind::Dynamic ? d.dynamicBits : d.kind == TBlockKind::Fixed ? d.fixedBits : 0;
  writer.Reserve(static_cast<std::size_t>(bits / 8) + 1 + kBatchRoom);
  WriteCoded(writer, block, d);
  coded.bits = writer.Release();
  if (d.kind == TBlockKind::Stored) coded.stored = block.raw;
  return coded;
}

void AppendBlockBits(TBitWriter& out, const TCodedBlock& block) {
  out.Append(block.bits);
  if (block.kind == TBlockKind::Stored) PutStoredLengths(out, block.stored.size());
}

void AppendBlock(TBitWriter& out, const TCodedBlock& block) {
  AppendBlockBits(out, block);
  if (block.kind == TBlockKind::Stored) out.PutAlignedBytes(block.stored);
}

void WriteBlock(TBitWriter& out, const TBlock& block) {
  const TBlockDesign d = Design(block);
  WriteCoded(out, block, d);
  if (d.kind == TBlockKind::Stored) PutStoredBytes(out, block.raw);
}

TBlockPlan PlanBlock(const TBlock& block) {
  const TBlockDesign d = Design(block);
  TBlockPlan plan;
  plan.kind = d.kind;
  plan.literalLengths.assign(d.literalLengths.begin(), d.literalLengths.begin() + d.literalMax + 1);
  plan.distanceLengths.assign(d.distanceLengths.begin(), d.distanceLengths.begin() + d.distanceMax + 1);
  plan.dynamicBits = static_cast<std::uint64_t>(d.dynamicBits + 3);
  plan.fixedBits = static_cast<std::uint64_t>(d.fixedBits + 3);
  plan.lengthLimitHit = d.lengthLimitHit;
  plan.bitLengthLimitHit = d.bitLengthLimitHit;
  return plan;
}

}  // namespace surfex::deflate
