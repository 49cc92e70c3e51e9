#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deflate/symbol.h"

namespace surfex::test {

enum class TBlockType { Stored, Fixed, Dynamic };

// One block of a deflate stream as a decoder sees it.
struct TRecordedBlock {
  TBlockType type = TBlockType::Stored;
  bool last = false;
  // The block's symbols in order, END_BLOCK excluded. A stored block has
  // none: its bytes were never parsed into symbols.
  std::vector<deflate::TSymbol> symbols;
  // The bytes the block produces.
  std::vector<std::uint8_t> bytes;
  // Where the block's 3-bit header starts and where its last bit ends, in
  // bits from the start of the deflate data (the zlib header excluded).
  std::size_t startBit = 0;
  std::size_t endBit = 0;
  // A dynamic block's code lengths as sent (HLIT and HDIST entries); empty
  // for the other types.
  std::vector<std::uint8_t> literalLengths;
  std::vector<std::uint8_t> distanceLengths;
  // The code-length code's symbols (0-18) in the order sent, repeat counts
  // left out, and the code-length code's own lengths by symbol.
  std::vector<std::uint8_t> codeLengthSymbols;
  std::vector<std::uint8_t> codeLengthLengths;
};

struct TRecordedStream {
  std::vector<TRecordedBlock> blocks;
  std::vector<std::uint8_t> data;  // the whole inflated output
};

// Decodes raw deflate data into its blocks. Throws std::runtime_error on
// malformed data, on data that ends early and on bytes after the stream.
TRecordedStream RecordDeflate(std::span<const std::uint8_t> deflated);

// Decodes a zlib stream: header (no preset dictionary), deflate data and a
// matching big-endian Adler-32 that ends the input. Throws as above.
TRecordedStream RecordZlibStream(std::span<const std::uint8_t> stream);

// All symbols of the stream in order. Stored blocks contribute one literal
// per byte, which is what a parse of incompressible data looks like only
// by chance: compare stored blocks by their bytes.
std::vector<deflate::TSymbol> AllSymbols(const TRecordedStream& stream);

}  // namespace surfex::test
