#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/byte_sink.h"
#include "deflate/lazy_parser.h"
#include "deflate/zlib_frame.h"

namespace surfex::deflate {

// The zlib stream that zlib's deflate writes at level 7 (window bits 15,
// memory level 8, default strategy) for input given piece by piece, each
// piece as one deflate call without flushing, then finished.
class TDeflateStream {
 public:
  explicit TDeflateStream(TByteSink sink);

  void Feed(std::span<const std::uint8_t> piece);

  // Whole rows of `rowSize` bytes, each row as the pieces ForEachRowPieceEnd
  // gives: the same stream as feeding those pieces one by one.
  void FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize);

  // Writes the rest of the stream, the Adler-32 trailer included.
  void Finish();

 private:
  void Flush();

  TByteSink sink_;
  TBitWriter bits_;
  std::vector<std::uint8_t> ready_;
  TZlibFrame frame_;
  TLazyParser parser_;
};

}  // namespace surfex::deflate
