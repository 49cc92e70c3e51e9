#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/byte_sink.h"

namespace surfex::deflate {

// The two header bytes of a zlib stream at level 7 with a 32 KiB window.
inline constexpr std::uint8_t kZlibHeader[2] = {0x78, 0xDA};

// zlib's Adler-32 of the stream so far, `adler`, carried over `bytes`;
// start from AdlerStart().
std::uint32_t AdlerStart() noexcept;
std::uint32_t AdlerUpdate(std::uint32_t adler, std::span<const std::uint8_t> bytes) noexcept;

// The zlib frame around the deflate data, the same for both encoders: the
// header sent first, the Adler-32 of the input summed as it comes, and the
// trailer after the last block.
class TZlibFrame {
 public:
  // Sends the header.
  explicit TZlibFrame(const TByteSink& sink);

  void Sum(std::span<const std::uint8_t> input) noexcept { adler_ = AdlerUpdate(adler_, input); }

  // Ends the stream after its last block: pads `bits` to a byte boundary
  // and sends what it holds with the checksum, most significant byte first.
  void Finish(TBitWriter& bits, const TByteSink& sink) const;

 private:
  std::uint32_t adler_;
};

}  // namespace surfex::deflate
