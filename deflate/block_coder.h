#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/symbol.h"

namespace surfex::deflate {

enum class TBlockKind { Stored, Fixed, Dynamic };

// One block coded on its own, ready to be joined to the stream at any bit
// position. Blocks are independent of each other: blocks may be coded in
// any order and on any thread, then joined in stream order with AppendBlock.
struct TCodedBlock {
  TBlockKind kind = TBlockKind::Fixed;
  // Fixed and dynamic blocks: all of the block's bits. Stored blocks: the
  // 3 header bits only; the stream is then padded to a byte boundary and
  // LEN, NLEN and the `stored` bytes follow. `stored` borrows the block's
  // raw bytes, which must outlive the coded block.
  TBitString bits;
  std::span<const std::uint8_t> stored;
};

// Codes one block exactly as zlib 1.2.11-1.2.13's trees.c does at level 7
// with the default strategy: Huffman trees built from the symbol
// frequencies (END_BLOCK counted once), code lengths limited to 15 bits (7
// for the code-length code) and the stored, fixed or dynamic form, the
// smallest by zlib's reckoning, fixed winning ties with dynamic and stored
// winning ties with both. Stored is considered only when
// block.storedAllowed; block.raw must then hold the bytes the symbols
// produce, and a stored block keeps pointing at them. block.last sets the
// final-block bit. Throws std::invalid_argument for a match distance beyond
// 32768.
TCodedBlock CodeBlock(const TBlock& block);

// Joins a coded block to the stream after the blocks already written.
void AppendBlock(TBitWriter& out, const TCodedBlock& block);

// The same, bar a stored block's bytes: the writer ends at a byte boundary
// after LEN and NLEN, and the caller sends `block.stored` on after the
// writer's bytes.
void AppendBlockBits(TBitWriter& out, const TCodedBlock& block);

// Codes the block straight into the stream, the same bits as CodeBlock
// followed by AppendBlock, for a caller that codes in stream order.
void WriteBlock(TBitWriter& out, const TBlock& block);

// A stream ends after its last block with zero bits up to a byte boundary
// (the zlib trailer follows): call out.AlignToByte().

// What the coder decided for a block, for tests and diagnostics.
struct TBlockPlan {
  TBlockKind kind = TBlockKind::Fixed;
  std::vector<std::uint8_t> literalLengths;   // HLIT entries as a dynamic block sends them
  std::vector<std::uint8_t> distanceLengths;  // HDIST entries
  std::uint64_t dynamicBits = 0;  // a dynamic block's size in bits, header included
  std::uint64_t fixedBits = 0;    // the same block in the fixed form
  bool lengthLimitHit = false;     // a literal or distance code needed more than 15 bits
  bool bitLengthLimitHit = false;  // a code-length code needed more than 7 bits
};
TBlockPlan PlanBlock(const TBlock& block);

}  // namespace surfex::deflate
