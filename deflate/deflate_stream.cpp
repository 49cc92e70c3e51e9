#include "deflate/deflate_stream.h"

#include <zlib.h>

#include <algorithm>

#include "deflate/block_coder.h"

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

void PutAdlerTrailer(std::vector<std::uint8_t>& out, std::uint32_t adler) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

TDeflateStream::TDeflateStream(TByteSink sink)
    : sink_(std::move(sink)),
      adler_(AdlerStart()),
      parser_([this](const TBlock& block) {
        WriteBlock(bits_, block);
        Flush();
      }) {
  sink_(kZlibHeader);
}

void TDeflateStream::Feed(std::span<const std::uint8_t> piece) {
  adler_ = AdlerUpdate(adler_, piece);
  parser_.Feed(piece);
}

void TDeflateStream::Finish() {
  parser_.Finish();
  bits_.AlignToByte();
  bits_.MoveBytesTo(ready_);
  PutAdlerTrailer(ready_, adler_);
  sink_(ready_);
  ready_.clear();
}

void TDeflateStream::Flush() {
  bits_.MoveBytesTo(ready_);
  if (ready_.empty()) return;
  sink_(ready_);
  ready_.clear();
}

}  // namespace surfex::deflate
