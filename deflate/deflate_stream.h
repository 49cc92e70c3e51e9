#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/byte_sink.h"
#include "deflate/lazy_parser.h"

namespace surfex::deflate {

// The two header bytes of a zlib stream at level 7 with a 32 KiB window.
inline constexpr std::uint8_t kZlibHeader[2] = {0x78, 0xDA};

// The zlib stream that zlib's deflate writes at level 7 (window bits 15,
// memory level 8, default strategy) for input given piece by piece, each
// piece as one deflate call without flushing, then finished.
class TDeflateStream {
 public:
  explicit TDeflateStream(TByteSink sink);

  void Feed(std::span<const std::uint8_t> piece);

  // Writes the rest of the stream, the Adler-32 trailer included.
  void Finish();

 private:
  void Flush();

  TByteSink sink_;
  TBitWriter bits_;
  std::vector<std::uint8_t> ready_;
  std::uint32_t adler_;
  TLazyParser parser_;
};

// zlib's Adler-32 of the stream so far, `adler`, carried over `bytes`;
// start from AdlerStart().
std::uint32_t AdlerStart() noexcept;
std::uint32_t AdlerUpdate(std::uint32_t adler, std::span<const std::uint8_t> bytes) noexcept;

// Appends the Adler-32 trailer, most significant byte first.
void PutAdlerTrailer(std::vector<std::uint8_t>& out, std::uint32_t adler);

}  // namespace surfex::deflate
