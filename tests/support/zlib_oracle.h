#pragma once

// zlib's own level-7 stream, the oracle our encoders' bytes are held to, for
// the tests, the fuzz targets and the benchmarks alike. Header only: every
// target that includes it links zlib already.

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

namespace surfex::oracle {

// zlib's compressor at level 7, window bits 15, memory level 8: what
// deflateInit(&z, 7) sets up and the PNG writer asks of its fallback.
// Output gathers in a buffer of 65535 bytes, handed to `out` whenever it
// fills and at the end.
class TZlibLevel7 {
 public:
  TZlibLevel7() {
    if (deflateInit2(&z_, 7, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    EmptyBuffer();
  }
  ~TZlibLevel7() { deflateEnd(&z_); }
  TZlibLevel7(const TZlibLevel7&) = delete;
  TZlibLevel7& operator=(const TZlibLevel7&) = delete;

  // Starts a new stream: a reset compressor writes the bytes of a fresh one,
  // without zlib's quarter megabyte of state allocated and touched again.
  void Reset() {
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("deflateReset");
    EmptyBuffer();
  }

  // Compresses `piece` in one deflate call (and more while output is
  // pending), without flushing: zlib's bytes depend on how its input comes.
  template <typename TOut>
  void Feed(std::span<const std::uint8_t> piece, TOut&& out) {
    if (piece.size() > std::numeric_limits<uInt>::max()) throw std::length_error("zlib piece");
    z_.next_in = const_cast<Bytef*>(piece.data());
    z_.avail_in = static_cast<uInt>(piece.size());
    while (z_.avail_in != 0) {
      if (::deflate(&z_, Z_NO_FLUSH) != Z_OK) throw std::runtime_error("deflate");
      if (z_.avail_out == 0) Drain(out);
    }
  }

  template <typename TOut>
  void Finish(TOut&& out) {
    int rc;
    do {
      rc = ::deflate(&z_, Z_FINISH);
      Drain(out);
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  }

 private:
  void EmptyBuffer() {
    z_.next_out = buffer_.data();
    z_.avail_out = static_cast<uInt>(buffer_.size());
  }

  template <typename TOut>
  void Drain(TOut& out) {
    out(std::span<const std::uint8_t>(buffer_.data(), buffer_.size() - z_.avail_out));
    EmptyBuffer();
  }

  z_stream z_{};
  std::array<std::uint8_t, 65535> buffer_;
};

// zlib's stream of `input` given to `zlib`, a compressor at a stream's
// start, in pieces of the sizes `pieces` (which cover the input exactly),
// each in one call, then finished.
inline std::vector<std::uint8_t> ZlibStream(TZlibLevel7& zlib, std::span<const std::uint8_t> input,
                                            std::span<const std::size_t> pieces) {
  std::vector<std::uint8_t> out;
  const auto append = [&out](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  std::size_t fed = 0;
  for (const std::size_t size : pieces) {
    if (size > input.size() - fed) throw std::invalid_argument("pieces past the input");
    zlib.Feed(input.subspan(fed, size), append);
    fed += size;
  }
  if (fed != input.size()) throw std::invalid_argument("pieces do not cover the input");
  zlib.Finish(append);
  return out;
}

// The same from one compressor per thread, reset for every stream: tests
// that compress tens of thousands of tiny inputs would otherwise spend their
// time setting zlib up.
inline std::vector<std::uint8_t> ZlibStream(std::span<const std::uint8_t> input, std::span<const std::size_t> pieces) {
  thread_local TZlibLevel7 zlib;
  zlib.Reset();
  return ZlibStream(zlib, input, pieces);
}

// zlib's stream of `input` given in one call.
inline std::vector<std::uint8_t> ZlibStream(std::span<const std::uint8_t> input) {
  const std::size_t whole[] = {input.size()};
  return ZlibStream(input, whole);
}

}  // namespace surfex::oracle
