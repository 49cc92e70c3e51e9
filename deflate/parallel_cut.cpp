#include "deflate/parallel_cut_p.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/check.h"

namespace surfex::deflate::parallel {

void Splice(TSegment& seg, TSpliced& out) {
  out.parts[0] = seg.truth.symbols.tokens;
  out.count = seg.truth.symbols.count;
  out.slides = std::move(seg.truth.slides);
  out.finalLiteral = seg.truth.finalLiteral;
  if (seg.met == kNone) return;
  const TMark& mark = seg.marks[seg.met];
  std::vector<TToken>& guess = seg.guess.symbols.tokens;
  SURFEX_ASSERT(mark.tokens <= guess.size() && mark.symbols <= seg.guess.symbols.count);
  std::size_t from = mark.tokens;
  if (mark.runPart != 0) {
    // The run open at the mark may go on past it: what follows is the
    // guess's.
    TToken& open = guess[mark.tokens - 1];
    SURFEX_ASSERT(IsRun(open) && RunLength(open) >= mark.runPart);
    if (RunLength(open) != mark.runPart) {
      open -= mark.runPart;
      --from;
    }
  }
  const std::size_t shift = out.count - mark.symbols;
  for (const TSlide& slide : seg.guess.slides) {
    if (slide.pos >= seg.base + mark.pos) out.slides.push_back({slide.symbols + shift, slide.pos, slide.origin});
  }
  out.parts[1] = std::span<const TToken>(guess).subspan(from);
  out.count += seg.guess.symbols.count - mark.symbols;
  out.finalLiteral = seg.guess.finalLiteral;
}

TCutter::TCutter() : symbols_(std::make_unique_for_overwrite<TSymbol[]>(kBlockSymbols)) {}

void TCutter::Cut(const TSegment& seg, const TSegment* prev, const TSpliced& spliced, TCoding& coding) {
  TPass pass{seg, prev, spliced, coding};
  for (const std::span<const TToken> part : spliced.parts) {
    for (const TToken t : part) {
      if (IsRun(t)) {
        AppendRun(pass, RunLength(t));
      } else {
        Append(pass, t);
      }
    }
  }
  SURFEX_ASSERT(pass.index == spliced.count);
  while (pass.nextSlide < spliced.slides.size()) origin_ = spliced.slides[pass.nextSlide++].origin;
  // The symbols cover the input up to the end's step, bar a byte left
  // undecided there.
  const TCursor& end = seg.End();
  SURFEX_ASSERT(covered_ + (end.state.matchAvailable ? 1 : 0) == seg.base + end.pos);
  if (seg.last) EndBlock(pass, true);
}

void TCutter::Append(TPass& pass, TToken match) {
  symbols_[count_] = match;
  covered_ += LengthOf(match);
  ++count_;
  ++pass.index;
  EndIfFull(pass);
}

// A run may be split between blocks. Every byte a segment's symbols cover
// lies in its data.
void TCutter::AppendRun(TPass& pass, std::uint32_t length) {
  const TSegment& seg = pass.seg;
  for (std::uint32_t left = length; left != 0;) {
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(kBlockSymbols - count_, left));
    SURFEX_ASSERT(covered_ >= seg.base && covered_ + take <= seg.DataEnd());
    const std::uint8_t* bytes = seg.data.data() + (covered_ - seg.base);
    TSymbol* to = symbols_.get() + count_;
    for (std::uint32_t i = 0; i < take; ++i) to[i] = MakeLiteral(bytes[i]);
    covered_ += take;
    count_ += take;
    pass.index += take;
    left -= take;
    EndIfFull(pass);
  }
}

// Ends the block once it is full, bar the stream's last literal: zlib adds
// that to the full block and makes it the last. A stream that ends with a
// match ends the full block here and an empty last block follows.
void TCutter::EndIfFull(TPass& pass) {
  if (count_ != kBlockSymbols) return;
  const TSpliced& spliced = pass.spliced;
  if (pass.seg.last && spliced.finalLiteral && pass.index == spliced.count) return;
  // The window as it stood when the block's last symbol was made.
  while (pass.nextSlide < spliced.slides.size() && spliced.slides[pass.nextSlide].symbols < pass.index) {
    origin_ = spliced.slides[pass.nextSlide++].origin;
  }
  EndBlock(pass, false);
}

void TCutter::EndBlock(const TPass& pass, bool last) {
  TOwnedBlock b;
  b.symbols = std::exchange(symbols_, std::make_unique_for_overwrite<TSymbol[]>(kBlockSymbols));
  b.count = count_;
  b.storedAllowed = blockStart_ >= origin_;
  b.last = last;
  if (b.storedAllowed) SetRaw(pass, b);
  pass.coding.blocks.push_back(std::move(b));
  count_ = 0;
  blockStart_ = covered_;
}

// The block's input bytes: a view of this segment's data, or a copy where
// they begin in the one before.
void TCutter::SetRaw(const TPass& pass, TOwnedBlock& block) const {
  const TSegment& seg = pass.seg;
  const auto size = static_cast<std::size_t>(covered_ - blockStart_);
  SURFEX_ASSERT(covered_ <= seg.DataEnd());
  if (blockStart_ >= seg.base) {
    block.raw = std::span<const std::uint8_t>(seg.data).subspan(static_cast<std::size_t>(blockStart_ - seg.base), size);
    return;
  }
  block.rawCopy.resize(size);
  for (std::uint64_t p = blockStart_; p < covered_;) {
    const TSegment& source = p >= seg.base ? seg : *pass.prev;
    SURFEX_ASSERT(p >= source.base && p < source.DataEnd());
    const std::uint64_t n = std::min(covered_, source.DataEnd()) - p;
    std::memcpy(block.rawCopy.data() + (p - blockStart_), source.data.data() + (p - source.base),
                static_cast<std::size_t>(n));
    p += n;
  }
  block.raw = block.rawCopy;
}

void CodeBlocks(TCoding& coding) {
  const TTraceSpan span(coding.trace, &TSegmentTrace::code);
  coding.coded.reserve(coding.blocks.size());
  for (const TOwnedBlock& b : coding.blocks) {
    TBlock block;
    block.symbols = std::span<const TSymbol>(b.symbols.get(), b.count);
    block.raw = b.raw;
    block.storedAllowed = b.storedAllowed;
    block.last = b.last;
    coding.coded.push_back(CodeBlock(block));
  }
}

}  // namespace surfex::deflate::parallel
