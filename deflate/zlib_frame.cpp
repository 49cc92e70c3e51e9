#include "deflate/zlib_frame.h"

#include <zlib.h>

#include <algorithm>

namespace surfex::deflate {

std::uint32_t AdlerStart() noexcept { return static_cast<std::uint32_t>(adler32(0L, nullptr, 0)); }

std::uint32_t AdlerUpdate(std::uint32_t adler, std::span<const std::uint8_t> bytes) noexcept {
  // zlib counts in uInt; slices keep each count in range.
  for (std::size_t at = 0; at < bytes.size(); at += kMaxInputSlice) {
    const std::size_t n = std::min(kMaxInputSlice, bytes.size() - at);
    adler = static_cast<std::uint32_t>(adler32(adler, bytes.data() + at, static_cast<uInt>(n)));
  }
  return adler;
}

TZlibFrame::TZlibFrame(const TByteSink& sink) : adler_(AdlerStart()) { sink(kZlibHeader); }

void TZlibFrame::Finish(TBitWriter& bits, const TByteSink& sink) const {
  bits.AlignToByte();
  std::vector<std::uint8_t> out;
  bits.MoveBytesTo(out);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler_ >> shift));
  sink(out);
}

}  // namespace surfex::deflate
