#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "deflate/lazy_parser.h"
#include "deflate_oracle.h"
#include "inflate_symbols.h"

namespace surfex::test {
namespace {

using deflate::MakeLiteral;
using deflate::MakeMatch;
using deflate::TBlock;
using deflate::TLazyParser;
using deflate::TSymbol;

struct TParsedBlock {
  std::vector<TSymbol> symbols;
  Bytes raw;
  bool storedAllowed = false;
  bool last = false;
};

std::vector<TParsedBlock> Parse(const Bytes& input, const Feeding& feeding) {
  std::vector<TParsedBlock> blocks;
  TLazyParser parser([&](const TBlock& b) {
    blocks.push_back({{b.symbols.begin(), b.symbols.end()},
                      {b.raw.begin(), b.raw.end()},
                      b.storedAllowed,
                      b.last});
  });
  std::size_t at = 0;
  for (std::size_t size : feeding) {
    parser.Feed(std::span<const std::uint8_t>(input).subspan(at, size));
    at += size;
  }
  parser.Finish();
  return blocks;
}

// Our parse against the blocks of zlib's stream for the same input and
// feeding: the same cuts, the same symbols in every block zlib codes, and
// stored blocks only where we allow them.
void ExpectZlibParse(const Bytes& input, const Feeding& feeding) {
  const TRecordedStream zlib = RecordZlibStream(ZlibStream(input, feeding));
  const std::vector<TParsedBlock> ours = Parse(input, feeding);
  ASSERT_EQ(ours.size(), zlib.blocks.size()) << "input of " << input.size() << " bytes";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const TRecordedBlock& z = zlib.blocks[i];
    // The bytes come with a block only while it may still be stored.
    if (ours[i].storedAllowed) {
      ASSERT_EQ(ours[i].raw, z.bytes) << "block " << i;
    } else {
      ASSERT_TRUE(ours[i].raw.empty()) << "block " << i;
    }
    ASSERT_EQ(ours[i].last, z.last) << "block " << i;
    if (z.type == TBlockType::Stored) {
      ASSERT_TRUE(ours[i].storedAllowed) << "block " << i;
    } else {
      ASSERT_EQ(ours[i].symbols, z.symbols) << "block " << i;
    }
  }
}

TEST(LazyParser, EmptyInputGivesOneEmptyLastBlock) {
  const std::vector<TParsedBlock> blocks = Parse({}, {});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].symbols.empty());
  EXPECT_TRUE(blocks[0].last);
}

// The first byte of the stream is never a candidate, so a run's match
// starts at its third byte; the match is deferred once and kept.
TEST(LazyParser, RunMatchesFromItsThirdByte) {
  const Bytes input(10, 'a');
  const std::vector<TParsedBlock> blocks = Parse(input, WholeFeeding(input.size()));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].symbols,
            (std::vector<TSymbol>{MakeLiteral('a'), MakeLiteral('a'), MakeMatch(8, 1)}));
  EXPECT_EQ(blocks[0].raw, input);
  EXPECT_TRUE(blocks[0].storedAllowed);
}

// A 3-byte match is kept up to 4,096 bytes back and dropped beyond.
TEST(LazyParser, ThreeByteMatchesEndAtDistance4096) {
  for (std::size_t distance : {4095u, 4096u, 4097u}) {
    Bytes input(distance + 3, 0);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    input[1] = 'x', input[2] = 'y', input[3] = 'z';
    input[distance + 1] = 'x', input[distance + 2] = 'y';
    input.push_back('z');
    const std::vector<TParsedBlock> blocks = Parse(input, WholeFeeding(input.size()));
    ASSERT_EQ(blocks.size(), 1u);
    const bool matched = blocks[0].symbols.back() == MakeMatch(3, static_cast<unsigned>(distance));
    EXPECT_EQ(matched, distance <= 4096) << distance;
    ExpectZlibParse(input, WholeFeeding(input.size()));
  }
}

// zlib offers a stored block only while the block's start is in its
// window: a run of zeros is one block, which has left the window once the
// input outgrows the window's first fill of 65,536 bytes.
TEST(LazyParser, StoredAllowedWhileTheBlockStartIsInTheWindow) {
  for (std::size_t size : {60000u, 70000u}) {
    const std::vector<TParsedBlock> blocks = Parse(Bytes(size, 0), WholeFeeding(size));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].storedAllowed, size < 65536) << size;
  }
}

// Noise is nearly all literals, so among these lengths the parse ends with
// exactly 16,383 symbols, once by a pending literal (which joins the full
// block) and once by a step (which ends the block and leaves an empty last
// block).
TEST(LazyParser, BlocksEndAfter16383SymbolsExceptForTheLastLiteral) {
  std::mt19937 rng(8);
  const Bytes noise = Noise(16420, rng);
  for (std::size_t size = 16370; size <= noise.size(); ++size) {
    ExpectZlibParse(Bytes(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(size)),
                    WholeFeeding(size));
    if (HasFatalFailure()) return;
  }
}

// Noise of 16 byte values with "aQWERTy" planted at `from` and "bQWERTz"
// `distance` bytes later, so the only match there is "QWERT"; a decoy may
// put "QWEXX" (same hash, shorter match) between them. No triple of the
// noise shares the hash of "QWE", and the noise compresses, so zlib codes
// its symbols rather than storing them.
Bytes PlantedPair(std::size_t from, std::size_t distance, std::size_t decoy = 0) {
  std::mt19937 rng(99);
  Bytes input(from + distance + 2000);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 16);
  std::copy_n("aQWERTy", 7, input.begin() + from - 1);
  std::copy_n("bQWERTz", 7, input.begin() + from + distance - 1);
  if (decoy != 0) std::copy_n("QWEXX", 5, input.begin() + decoy);
  return input;
}

bool HasMatch(const std::vector<TParsedBlock>& blocks, unsigned length, unsigned distance) {
  for (const TParsedBlock& b : blocks)
    for (TSymbol s : b.symbols)
      if (s == MakeMatch(length, distance)) return true;
  return false;
}

// The chain's head is taken up to 32,506 bytes back, later entries only up
// to 32,505.
TEST(LazyParser, FarthestHeadAndChainEntries) {
  struct TCase {
    std::size_t distance;
    bool decoy;
    bool found;
  };
  for (const TCase& c : {TCase{32506, false, true}, TCase{32507, false, false},
                         TCase{32505, true, true}, TCase{32506, true, false}}) {
    const Bytes input = PlantedPair(1000, c.distance, c.decoy ? 20000 : 0);
    const std::vector<TParsedBlock> blocks = Parse(input, WholeFeeding(input.size()));
    EXPECT_EQ(HasMatch(blocks, 5, static_cast<unsigned>(c.distance)), c.found)
        << c.distance << (c.decoy ? " behind a decoy" : "");
    ExpectZlibParse(input, WholeFeeding(input.size()));
  }
}

// Fed a byte at a time, zlib slides its window exactly when the parse
// reaches window position 65,274 and so loses the head 32,506 bytes back;
// fed whole, it slides later and finds that match.
TEST(LazyParser, SlideAtWindowPosition65274DependsOnFeeding) {
  const Bytes input = PlantedPair(32768, 32506);
  const std::vector<TParsedBlock> whole = Parse(input, WholeFeeding(input.size()));
  const std::vector<TParsedBlock> bytewise = Parse(input, EvenFeeding(input.size(), 1));
  EXPECT_TRUE(HasMatch(whole, 5, 32506));
  EXPECT_FALSE(HasMatch(bytewise, 5, 32506));
  EXPECT_TRUE(HasMatch(bytewise, 4, 32506));
  EXPECT_NE(ZlibStream(input, WholeFeeding(input.size())),
            ZlibStream(input, EvenFeeding(input.size(), 1)));
  ExpectZlibParse(input, WholeFeeding(input.size()));
  ExpectZlibParse(input, EvenFeeding(input.size(), 1));
}

// Moving a finder's positions down, as the parser does when it drops old
// input, keeps every match in reach at its distance, whether the move stays
// within the finder's 16-bit range, leaves it, or leaves it entirely.
TEST(MatchFinder, RebaseKeepsPositionsWithinReach) {
  const std::uint32_t at = 150000;
  const Bytes input = PlantedPair(at - 1000, 1000);
  for (const std::uint32_t delta : {32768u, 65536u, 98304u, 131072u}) {
    deflate::TMatchFinder finder;
    finder.Clear();
    for (std::uint32_t p = 1; p < at; ++p) finder.Insert(input.data(), p);
    finder.Rebase(delta);
    const std::uint8_t* moved = input.data() + delta;
    const std::uint32_t head = finder.Insert(moved, at - delta);
    ASSERT_EQ(head, at - 1000 - delta) << delta;
    unsigned distance = 0;
    EXPECT_EQ(finder.Longest(moved, at - delta, head, 0, 2, 1000, distance), 5u) << delta;
    EXPECT_EQ(distance, 1000u) << delta;
  }
}

// The search through the linked chains against zlib's plain walk: at every
// position of inputs with long and short chains, with the floors, lengths
// already found and lookaheads a parse passes, both find the same match.
TEST(MatchFinder, LinkedSearchFindsWhatThePlainWalkFinds) {
  using deflate::TMatchFinder;
  std::mt19937 rng(777);
  // 01 01 50 14 and 00 00 00 01 share their 4-byte hash: the first's
  // walks meet the second's thousands of times.
  Bytes sharedHash;
  while (sharedHash.size() < 150000) {
    for (int i = 0; i < 40; ++i) sharedHash.insert(sharedHash.end(), {0x00, 0x00, 0x00, 0x01});
    sharedHash.insert(sharedHash.end(), {0x01, 0x01, 0x50, 0x14, static_cast<std::uint8_t>(rng())});
  }
  // 00 00 00 00 00 01, 01 01 F3 93 C1 09 and 00 00 00 00 3D 74 share their
  // 6-byte hash: the first is everywhere, the others' walks through the
  // 6-byte chain meet it, and the third shares its first 4 bytes too.
  Bytes sharedSixHash;
  while (sharedSixHash.size() < 150000) {
    for (int i = 0; i < 40; ++i) sharedSixHash.insert(sharedSixHash.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    sharedSixHash.insert(sharedSixHash.end(), {0x01, 0x01, 0xF3, 0x93, 0xC1, 0x09, static_cast<std::uint8_t>(rng())});
    sharedSixHash.insert(sharedSixHash.end(), {0x00, 0x00, 0x00, 0x00, 0x3D, 0x74, static_cast<std::uint8_t>(rng())});
  }
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"shared_hash", sharedHash},
      {"shared_six_hash", sharedSixHash},
      {"four_letters", Runs(150000, 4, 1, rng)},
      {"short_runs", Runs(150000, 3, 5, rng)},
      {"copies", Copies(150000, 33000, rng)},
      {"text", TextLike(150000, rng)},
      {"skewed", Skewed(150000, 0.9, rng)},
  };
  const unsigned prevLengths[] = {2, 2, 2, 3, 4, 5, 6, 7, 8, 31};
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    TMatchFinder linked;
    TMatchFinder plain;
    linked.SetLinkingRule(TMatchFinder::TLinking::Always);
    plain.SetLinkingRule(TMatchFinder::TLinking::Never);
    linked.Clear();
    plain.Clear();
    Bytes data = input;
    data.resize(input.size() + deflate::kReadSlack);
    std::size_t searches = 0;
    for (std::uint32_t pos = 1; pos + 4 <= input.size(); ++pos) {
      const std::uint32_t head = linked.Insert(data.data(), pos);
      ASSERT_EQ(plain.Insert(data.data(), pos), head);
      if (head == 0) continue;
      const unsigned available = static_cast<unsigned>(std::min<std::size_t>(input.size() - pos, 1 + rng() % 300));
      const unsigned prevLength = prevLengths[rng() % std::size(prevLengths)];
      if (prevLength >= available) continue;
      // The window's own floor, or one that cuts the chain shorter.
      std::uint32_t floor = pos > deflate::kMaxDistance ? pos - deflate::kMaxDistance : 0;
      if (rng() % 4 == 0) floor = std::max(floor, pos - std::min(pos, static_cast<std::uint32_t>(rng() % 2000)));
      if (head < floor) continue;
      unsigned linkedDistance = 0;
      unsigned plainDistance = 0;
      const unsigned linkedLength =
          linked.Longest(data.data(), pos, head, floor, prevLength, available, linkedDistance);
      const unsigned plainLength = plain.Longest(data.data(), pos, head, floor, prevLength, available, plainDistance);
      ASSERT_EQ(linkedLength, plainLength) << "at " << pos;
      ASSERT_EQ(linkedDistance, plainDistance) << "at " << pos;
      ++searches;
    }
    EXPECT_TRUE(linked.Linking());
    EXPECT_FALSE(plain.Linking());
    EXPECT_GT(searches, input.size() / 4);
  }
}

// Every input of up to 12 bytes over two letters and up to 7 over three.
TEST(LazyParser, ExhaustiveSmallInputsMatchZlib) {
  for (unsigned letters : {2u, 3u}) {
    const std::size_t maxLength = letters == 2 ? 12 : 7;
    for (std::size_t length = 0; length <= maxLength; ++length) {
      std::size_t count = 1;
      for (std::size_t i = 0; i < length; ++i) count *= letters;
      for (std::size_t code = 0; code < count; ++code) {
        Bytes input(length);
        std::size_t c = code;
        for (auto& b : input) b = static_cast<std::uint8_t>('a' + c % letters), c /= letters;
        ExpectZlibParse(input, WholeFeeding(length));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The parser drops what it has parsed once a megabyte has piled up, but
// keeps the open block's bytes while the block may still be stored: blocks
// of a few tens of kilobytes (short runs) that straddle a drop must keep
// theirs, and blocks of megabytes (identical rows) that have left the
// window keep none.
TEST(LazyParser, DroppingParsedBytesKeepsWhatAStoredBlockNeeds) {
  std::mt19937 rng(21);
  const Bytes row = Noise(3072, rng);
  Bytes rows;
  while (rows.size() < (3u << 20)) rows.insert(rows.end(), row.begin(), row.end());
  for (const Bytes& input : {Runs(3u << 20, 4, 6, rng), Runs(3u << 20, 16, 1, rng), rows}) {
    ExpectZlibParse(input, WholeFeeding(input.size()));
    ExpectZlibParse(input, RowFeeding(input.size(), 3073));
    if (HasFatalFailure()) return;
  }
}

struct TRandomCase {
  const char* name;
  Bytes (*make)(std::mt19937&);
};

const TRandomCase kRandomCases[] = {
    {"noise", [](std::mt19937& r) { return Noise(1 + r() % 70000, r); }},
    {"noise16", [](std::mt19937& r) { return Runs(1 + r() % 70000, 16, 1, r); }},
    {"short_runs", [](std::mt19937& r) { return Runs(1 + r() % 70000, 4, 6, r); }},
    {"long_runs", [](std::mt19937& r) { return Runs(1 + r() % 150000, 3, 600, r); }},
    {"copies", [](std::mt19937& r) { return Copies(1 + r() % 150000, 33000, r); }},
    {"near_copies", [](std::mt19937& r) { return Copies(1 + r() % 20000, 300, r); }},
    {"zeros", [](std::mt19937& r) { return Bytes(1 + r() % 200000, 0); }},
    // Stretches where long chains make the 4-byte chain pay, between noise
    // where it does not: the finder starts and stops it as it goes.
    {"switching", [](std::mt19937& r) {
       Bytes b;
       while (b.size() < 300000) {
         const Bytes part = b.size() / 70000 % 2 == 0 ? Runs(70000, 4, 2, r) : Noise(70000, r);
         b.insert(b.end(), part.begin(), part.end());
       }
       b.resize(b.size() - r() % 50000);
       return b;
     }},
};

void PrintTo(const TRandomCase& c, std::ostream* os) { *os << c.name; }

class LazyParserRandom : public ::testing::TestWithParam<TRandomCase> {};

// Random inputs, each under the whole, the row and a random feeding.
TEST_P(LazyParserRandom, MatchesZlibUnderEveryFeeding) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    const Bytes input = GetParam().make(rng);
    SCOPED_TRACE(round);
    ExpectZlibParse(input, WholeFeeding(input.size()));
    ExpectZlibParse(input, RowFeeding(input.size(), 1 + rng() % 3000));
    ExpectZlibParse(input, RandomFeeding(input.size(), 1 + rng() % 2000, rng));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, LazyParserRandom, ::testing::ValuesIn(kRandomCases), ParamName());

}  // namespace
}  // namespace surfex::test
