/*
 * Sums input for the trailer, then parses it; each block the parser ends is coded into bits_ and
 * its ready bytes sent on.
 */
#include "deflate/deflate_stream.h"

#include <algorithm>

#include "deflate/block_coder.h"

namespace surfex::deflate {

TDeflateStream::TDeflateStream(TByteSink sink)
    : sink_(std::move(sink)),
      frame_(sink_),
      parser_([this](const TBlock& block) {
        WriteBlock(bits_, block);
        Flush();
      }) {}

void TDeflateStream::Feed(std::span<const std::uint8_t> piece) {
  frame_.Sum(piece);
  parser_.Feed(piece);
}

void TDeflateStream::FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize) {
  frame_.Sum(rows);
  parser_.FeedRows(rows, rowSize);
}

void TDeflateStream::Finish() {
  // The last block must be in bits_ before the frame closes the stream behind it.
  parser_.Finish();
  frame_.Finish(bits_, sink_);
}

void TDeflateStream::Flush() {
  bits_.MoveBytesTo(ready_);
  if (ready_.empty()) return;
  sink_(ready_);
  ready_.clear();
}

}  // namespace surfex::deflate
