#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deflate/match_finder.h"
#include "deflate/symbol.h"

namespace surfex::deflate {

// A block ends once it holds this many symbols.
inline constexpr std::size_t kBlockSymbols = 16383;

// zlib's window as its input arrives: where window position 0 lies in the
// stream and how far zlib has read, replayed from the sizes of the pieces
// it was given. Both decide which old positions zlib still sees.
struct TWindowState {
  std::uint64_t origin = 0;    // stream position of window position 0
  std::uint64_t readEnd = 0;   // stream position zlib has read up to
  std::uint64_t inputEnd = 0;  // end of the input given so far

  // What zlib does when its lookahead at `pos` runs short: slide the
  // window once `pos` reaches 65,274 within it, then read from the input
  // up to the end of the window until 262 bytes lie ahead or the input is
  // used up.
  void Fill(std::uint64_t pos) noexcept {
    do {
      if (pos - origin >= 2 * kWindowSize - kMinLookahead) origin += kWindowSize;
      if (readEnd == inputEnd) break;
      readEnd = std::min(inputEnd, origin + 2 * kWindowSize);
    } while (readEnd - pos < kMinLookahead && readEnd != inputEnd);
  }

  friend bool operator==(const TWindowState&, const TWindowState&) = default;
};

// zlib's lazy parse (deflate_slow at level 7) of a stream given in pieces;
// hands out each block as zlib ends it.
class TLazyParser {
 public:
  using TBlockSink = std::function<void(const TBlock&)>;

  explicit TLazyParser(TBlockSink sink);

  // Takes the next piece of input, as one call of zlib's deflate without
  // flushing would. Empty pieces change nothing.
  void Feed(std::span<const std::uint8_t> piece);

  // Ends the input: parses the rest and hands out the last block.
  void Finish();

  std::uint64_t TotalIn() const noexcept { return window_.inputEnd; }

 private:
  // Parses as far as zlib would with what is known; false when it stopped
  // only for want of buffered data.
  bool Run();
  void EndBlock(bool last);
  void Compact();

  TBlockSink sink_;
  TMatchFinder finder_;
  TWindowState window_;
  std::vector<std::uint8_t> buffer_;  // data, then kReadSlack bytes
  std::uint64_t bufferBase_ = 0;      // stream position of buffer_[0]
  std::uint32_t dataEnd_ = 0;         // buffer index where data ends
  std::uint32_t pos_ = 0;             // buffer index of zlib's strstart
  std::uint64_t blockStart_ = 0;
  unsigned matchLength_ = kMinMatch - 1;
  unsigned matchDistance_ = 0;
  bool matchAvailable_ = false;
  bool finishing_ = false;
  std::vector<TSymbol> symbols_;
};

}  // namespace surfex::deflate
