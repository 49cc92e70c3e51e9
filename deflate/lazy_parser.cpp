#include "deflate/lazy_parser.h"

#include <algorithm>
#include <cstring>

#include "deflate/row_pieces.h"

namespace surfex::deflate {
namespace {

// Input is buffered this much at a time, so a huge piece is never held whole.
constexpr std::size_t kChunk = std::size_t{256} << 10;
// Parsed data is dropped from the buffer once this much has piled up: a
// few windows, so that a short stream touches little fresh memory and the
// moves stay a fraction of the input.
constexpr std::uint32_t kCompactAt = std::uint32_t{128} << 10;

}  // namespace

TLazyParser::TLazyParser(TBlockSink sink) : sink_(std::move(sink)) {
  finder_.Clear();
  buffer_.assign(kReadSlack, 0);
  symbols_.reserve(kBlockSymbols);
}

void TLazyParser::Feed(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  inputEnd_ += piece.size();
  pieceEnds_.push_back(inputEnd_);
  Take(piece);
}

// Knowing piece ends ahead of their data changes nothing: the parse stops
// where the buffered data does, as within a large piece, and zlib, given
// the pieces one by one, reads on into the next at the same position.
void TLazyParser::FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize) {
  ForEachRowPieceEnd(inputEnd_, rows.size(), rowSize, [this](std::uint64_t end) { pieceEnds_.push_back(end); });
  inputEnd_ += rows.size();
  Take(rows);
}

void TLazyParser::Take(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    Compact();
    const std::size_t n = std::min(bytes.size(), kChunk);
    // Not cleared first: each byte is written once, the slack by hand.
    buffer_.resize(dataEnd_ + n + kReadSlack);
    std::memcpy(buffer_.data() + dataEnd_, bytes.data(), n);
    std::memset(buffer_.data() + dataEnd_ + n, 0, kReadSlack);
    dataEnd_ += static_cast<std::uint32_t>(n);
    bytes = bytes.subspan(n);
    Run();
  }
}

void TLazyParser::Finish() {
  finishing_ = true;
  Run();
}

bool TLazyParser::Run() {
  const std::uint8_t* data = buffer_.data();
  for (;;) {
    const std::uint64_t at = bufferBase_ + pos_;
    if (window_.readEnd - at < kMinLookahead) {
      window_.Fill(at, pieceEnds_);
      if (window_.readEnd - at < kMinLookahead && !finishing_) return true;
      if (window_.readEnd == at) break;
    }
    const unsigned lookahead =
        static_cast<unsigned>(std::min<std::uint64_t>(window_.readEnd - at, kFullLookahead));
    if (dataEnd_ - pos_ < std::min(lookahead, kMinLookahead)) return false;

    const std::uint32_t origin = OriginIndex(window_.origin, bufferBase_);
    // Where zlib has read to lies within two windows of the step.
    const auto readEnd = static_cast<std::uint32_t>(window_.readEnd - bufferBase_);
    TStepResult step;
    if (readEnd - pos_ >= kMinLookahead && dataEnd_ - pos_ >= kMinLookahead) {
      // Up to where zlib reads on, or the buffered data runs short.
      const std::uint32_t end = std::min(readEnd, dataEnd_) - kMinLookahead + 1;
      step = LazyStretch(finder_, data, pos_, end, readEnd, origin, state_, symbols_, kBlockSymbols);
    } else {
      const TFloors floors = CandidateFloors(pos_, origin);
      step = LazyStep(finder_, data, pos_, lookahead, floors.head, floors.chain, state_, symbols_);
    }
    if (symbols_.size() == kBlockSymbols && step != TStepResult::Deferred) {
      EndBlock(step == TStepResult::Literal ? pos_ - 1 : pos_, false);
    }
  }
  // The pending literal joins the last block even when that one is full.
  if (state_.matchAvailable) {
    symbols_.push_back(MakeLiteral(data[pos_ - 1]));
    state_.matchAvailable = false;
  }
  EndBlock(pos_, true);
  return true;
}

void TLazyParser::EndBlock(std::uint32_t end, bool last) {
  TBlock block;
  block.symbols = symbols_;
  // zlib offers a stored block only while the block's start is still in
  // its window; past that the block's bytes are gone (Compact).
  block.storedAllowed = blockStart_ >= window_.origin;
  if (block.storedAllowed) {
    const auto start = static_cast<std::uint32_t>(blockStart_ - bufferBase_);
    block.raw = std::span<const std::uint8_t>(buffer_.data() + start, end - start);
  }
  block.last = last;
  sink_(block);
  symbols_.clear();
  blockStart_ = bufferBase_ + end;
}

void TLazyParser::Compact() {
  const std::uint32_t history = pos_ > kWindowSize ? pos_ - kWindowSize : 0;
  // The open block's bytes are kept while it may still be stored. Once the
  // window has passed its start it cannot be, and the block (which long
  // matches make cover megabytes) needs no more than the history.
  std::uint32_t keepFrom = history;
  if (blockStart_ >= window_.origin) {
    keepFrom = std::min(keepFrom, static_cast<std::uint32_t>(blockStart_ - bufferBase_));
  }
  // A multiple of the window, so the hash chains keep their slots.
  const std::uint32_t drop = keepFrom & ~(kWindowSize - 1);
  if (drop < kCompactAt) return;
  std::memmove(buffer_.data(), buffer_.data() + drop, dataEnd_ - drop + kReadSlack);
  finder_.Rebase(drop);
  bufferBase_ += drop;
  pos_ -= drop;
  dataEnd_ -= drop;
  buffer_.resize(dataEnd_ + kReadSlack);
}

}  // namespace surfex::deflate
