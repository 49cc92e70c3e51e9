#include "deflate/lazy_parser.h"

#include <algorithm>
#include <cstring>

namespace surfex::deflate {
namespace {

// Input is buffered this much at a time, so a huge piece is never held whole.
constexpr std::size_t kChunk = std::size_t{256} << 10;
// Parsed data is dropped from the buffer once this much has piled up.
constexpr std::uint32_t kCompactAt = std::uint32_t{1} << 20;

}  // namespace

TLazyParser::TLazyParser(TBlockSink sink) : sink_(std::move(sink)) {
  finder_.Clear();
  buffer_.resize(kReadSlack);
  symbols_.reserve(kBlockSymbols);
}

void TLazyParser::Feed(std::span<const std::uint8_t> piece) {
  window_.inputEnd += piece.size();
  while (!piece.empty()) {
    Compact();
    const std::size_t n = std::min(piece.size(), kChunk);
    buffer_.resize(dataEnd_ + n + kReadSlack);
    std::memcpy(buffer_.data() + dataEnd_, piece.data(), n);
    dataEnd_ += static_cast<std::uint32_t>(n);
    piece = piece.subspan(n);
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
      window_.Fill(at);
      if (window_.readEnd - at < kMinLookahead && !finishing_) return true;
      if (window_.readEnd == at) break;
    }
    const unsigned lookahead =
        static_cast<unsigned>(std::min<std::uint64_t>(window_.readEnd - at, 2 * kMinLookahead));
    if (dataEnd_ - pos_ < std::min(lookahead, kMinLookahead)) return false;

    std::uint32_t head = 0;
    if (lookahead >= kMinMatch) head = finder_.Insert(data, pos_);

    const unsigned prevLength = matchLength_;
    const unsigned prevDistance = matchDistance_;
    matchLength_ = kMinMatch - 1;
    if (head != 0 && prevLength < kMaxLazy && prevLength < lookahead) {
      // zlib sees only positions above window position 0, the head up to
      // kMaxDistance back and the rest of the chain one byte less.
      const std::uint64_t headAt = bufferBase_ + head;
      if (headAt > window_.origin && at - headAt <= kMaxDistance) {
        std::uint64_t floorAt = std::max(window_.origin, at > kMaxDistance ? at - kMaxDistance : 0);
        const std::uint32_t floor =
            floorAt > bufferBase_ ? static_cast<std::uint32_t>(floorAt - bufferBase_) : 0;
        matchLength_ = finder_.Longest(data, pos_, head, floor, prevLength, lookahead, matchDistance_);
        if (matchLength_ == kMinMatch && matchDistance_ > kTooFar) matchLength_ = kMinMatch - 1;
      }
    }

    if (prevLength >= kMinMatch && matchLength_ <= prevLength) {
      symbols_.push_back(MakeMatch(prevLength, prevDistance));
      // Every string inside the match goes into the hash, except those
      // within the last three bytes of the input.
      const std::uint32_t next = pos_ + prevLength - 1;
      const std::uint32_t lastInsert = std::min(next - 1, pos_ + lookahead - kMinMatch);
      for (std::uint32_t p = pos_ + 1; p <= lastInsert; ++p) finder_.Insert(data, p);
      matchAvailable_ = false;
      matchLength_ = kMinMatch - 1;
      pos_ = next;
      if (symbols_.size() == kBlockSymbols) EndBlock(false);
    } else if (matchAvailable_) {
      symbols_.push_back(MakeLiteral(data[pos_ - 1]));
      if (symbols_.size() == kBlockSymbols) EndBlock(false);
      ++pos_;
    } else {
      matchAvailable_ = true;
      ++pos_;
    }
  }
  // The pending literal joins the last block even when that one is full.
  if (matchAvailable_) {
    symbols_.push_back(MakeLiteral(data[pos_ - 1]));
    matchAvailable_ = false;
  }
  EndBlock(true);
  return true;
}

void TLazyParser::EndBlock(bool last) {
  const auto start = static_cast<std::uint32_t>(blockStart_ - bufferBase_);
  TBlock block;
  block.symbols = symbols_;
  block.raw = std::span<const std::uint8_t>(buffer_.data() + start, pos_ - start);
  // zlib offers a stored block only while the block's start is still in
  // its window.
  block.storedAllowed = blockStart_ >= window_.origin;
  block.last = last;
  sink_(block);
  symbols_.clear();
  blockStart_ = bufferBase_ + pos_;
}

void TLazyParser::Compact() {
  const std::uint32_t blockStart = static_cast<std::uint32_t>(blockStart_ - bufferBase_);
  const std::uint32_t history = pos_ > kWindowSize ? pos_ - kWindowSize : 0;
  // A multiple of the window, so the hash chains keep their slots.
  const std::uint32_t drop = std::min(history, blockStart) & ~(kWindowSize - 1);
  if (drop < kCompactAt) return;
  std::memmove(buffer_.data(), buffer_.data() + drop, dataEnd_ - drop + kReadSlack);
  finder_.Rebase(drop);
  bufferBase_ += drop;
  pos_ -= drop;
  dataEnd_ -= drop;
  buffer_.resize(dataEnd_ + kReadSlack);
}

}  // namespace surfex::deflate
