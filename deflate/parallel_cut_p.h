#pragma once

// From parses to blocks: a segment's true symbols spliced from its two
// parses, then cut into blocks in stream order, as zlib ends them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deflate/parallel_segment_p.h"

namespace surfex::deflate::parallel {

// A segment's true symbols: the true parse's up to where it met the guess,
// the guess's from there.
struct TSpliced {
  std::span<const TToken> parts[2];
  std::size_t count = 0;  // symbols in both
  std::vector<TSlide> slides;
  bool finalLiteral = false;
};

// Splices the symbols of `seg`, whose parses have ended; the run open at
// the meeting's mark is shortened in place to what follows it.
void Splice(TSegment& seg, TSpliced& out);

// Cuts the stream's symbols into blocks as zlib does: kBlockSymbols each,
// bar the stream's last literal, which zlib adds to a full block. Each
// block holds its own symbols and, where a stored block is allowed (its
// start still within the window as it stood at its last symbol), its own
// input bytes, so that a segment's buffers are free once it is cut.
class TCutter {
 public:
  TCutter();

  // Cuts the spliced symbols of `seg` into `coding.blocks`, the blocks
  // after those of the segments before; `prev`, the segment before, holds
  // the bytes of a block that began there. The last segment's blocks end
  // with the stream's last block.
  void Cut(const TSegment& seg, const TSegment* prev, const TSpliced& spliced, TCoding& coding);

  std::uint64_t Covered() const noexcept { return covered_; }  // the input the symbols cover
  std::uint64_t Origin() const noexcept { return origin_; }    // window position 0 at the last symbol

 private:
  struct TPass {
    const TSegment& seg;
    const TSegment* prev;
    const TSpliced& spliced;
    TCoding& coding;
    std::size_t index = 0;  // symbols taken so far, both parts
    std::size_t nextSlide = 0;
  };

  void Append(TPass& pass, TToken match);
  void AppendRun(TPass& pass, std::uint32_t length);
  void EndIfFull(TPass& pass);
  void EndBlock(const TPass& pass, bool last);
  void SetRaw(const TPass& pass, TOwnedBlock& block) const;

  TBlockSymbols symbols_;  // the open block's
  std::size_t count_ = 0;  // symbols in the open block
  std::uint64_t blockStart_ = 0;
  std::uint64_t covered_ = 0;  // stream position after the last symbol
  std::uint64_t origin_ = 0;
};

// Codes the blocks of `coding` into coding.coded.
void CodeBlocks(TCoding& coding);

}  // namespace surfex::deflate::parallel
