#pragma once

// The deflate tests' oracle and helpers: zlib's own stream for an input fed
// in given pieces (support/zlib_oracle.h), our two encoders fed the same
// way, and inputs of many shapes. Inflation is test_support.h's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "DDS/image_loader.h"
#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "png_writer/png_image.h"
#include "tests/support/zlib_oracle.h"

namespace surfex::test {

using Bytes = std::vector<std::uint8_t>;
using Feeding = std::vector<std::size_t>;  // sizes of the pieces, in order

inline Feeding WholeFeeding(std::size_t size) { return Feeding{size}; }

using oracle::ZlibStream;

// Pieces of `size` bytes, the last one holding the rest.
inline Feeding EvenFeeding(std::size_t total, std::size_t size) {
  Feeding f;
  for (std::size_t at = 0; at < total; at += size) f.push_back(std::min(size, total - at));
  return f;
}

// The PNG writer's feeding: per row one filter byte, then the row's bytes.
inline Feeding RowFeeding(std::size_t total, std::size_t rowBytes) {
  Feeding f;
  for (std::size_t at = 0; at < total;) {
    f.push_back(1);
    ++at;
    const std::size_t n = std::min(rowBytes, total - at);
    if (n != 0) f.push_back(n);
    at += n;
  }
  return f;
}

// Pieces of random sizes, each up to `maxSize` bytes.
inline Feeding RandomFeeding(std::size_t total, std::size_t maxSize, std::mt19937& rng) {
  Feeding f;
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min<std::size_t>(
        total - at, std::uniform_int_distribution<std::size_t>(1, maxSize)(rng));
    f.push_back(n);
    at += n;
  }
  return f;
}

inline Bytes Noise(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Bytes from a small alphabet in runs of random length: many short and
// long matches at every distance.
inline Bytes Runs(std::size_t n, unsigned alphabet, unsigned maxRun, std::mt19937& rng) {
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const auto v = static_cast<std::uint8_t>(rng() % alphabet);
    const std::size_t run = std::min<std::size_t>(n - b.size(), 1 + rng() % maxRun);
    b.insert(b.end(), run, v);
  }
  return b;
}

// Copies of earlier stretches at random distances, with noise between:
// text-like data whose matches reach across the whole window.
inline Bytes Copies(std::size_t n, std::size_t maxDistance, std::mt19937& rng) {
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    if (b.size() < 16 || rng() % 4 == 0) {
      b.push_back(static_cast<std::uint8_t>(rng() % 8));
      continue;
    }
    const std::size_t distance = 1 + rng() % std::min(b.size(), maxDistance);
    const std::size_t length = std::min<std::size_t>(n - b.size(), 3 + rng() % 300);
    const std::size_t from = b.size() - distance;
    for (std::size_t i = 0; i < length; ++i) b.push_back(b[from + i]);
  }
  return b;
}

// Words from a small vocabulary, like text: a few dozen literals with
// matches of word and phrase length.
inline Bytes TextLike(std::size_t n, std::mt19937& rng) {
  static const char* const kWords[] = {"the ", "deflate ", "stream ", "of ", "a ", "block ", "tree ",
                                      "length ", "code, ", "Huffman ", "window\n", "bits ", "zlib. "};
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Bytes whose probabilities fall by a factor of `ratio` from one value to
// the next, which gives long and lopsided codes.
inline Bytes Skewed(std::size_t n, double ratio, std::mt19937& rng) {
  std::geometric_distribution<int> pick(1.0 - 1.0 / ratio);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(std::min(pick(rng), 255));
  return b;
}

// `period` over and over, cut at `n` bytes.
inline Bytes Repeated(std::span<const std::uint8_t> period, std::size_t n) {
  Bytes b;
  b.reserve(n);
  while (!period.empty() && b.size() < n) {
    const std::size_t take = std::min(period.size(), n - b.size());
    b.insert(b.end(), period.begin(), period.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return b;
}

// Gives `input` to `stream` in the pieces of `feeding`, without finishing.
template <typename TStream>
void FeedPieces(TStream& stream, std::span<const std::uint8_t> input, const Feeding& feeding) {
  std::size_t at = 0;
  for (std::size_t size : feeding) {
    stream.Feed(input.subspan(at, size));
    at += size;
  }
}

// Gives `input` to `stream` in the pieces of `feeding`, then finishes it.
template <typename TStream>
void FeedAndFinish(TStream& stream, std::span<const std::uint8_t> input, const Feeding& feeding) {
  FeedPieces(stream, input, feeding);
  stream.Finish();
}

// A sink that collects what it receives in `out`.
inline TByteSink CollectInto(Bytes& out) {
  return [&out](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
}

// Our sequential encoder's stream.
inline Bytes OurStream(std::span<const std::uint8_t> input, const Feeding& feeding) {
  Bytes out;
  deflate::TDeflateStream stream(CollectInto(out));
  FeedAndFinish(stream, input, feeding);
  return out;
}

// Our parallel encoder's stream, with the smallest segments unless told.
inline Bytes ParallelStream(std::span<const std::uint8_t> input, const Feeding& feeding, unsigned threads,
                            std::size_t segmentSize = deflate::kMinSegmentSize) {
  Bytes out;
  deflate::TParallelDeflate stream(CollectInto(out), threads, segmentSize);
  FeedAndFinish(stream, input, feeding);
  return out;
}

// The first `maxRows` rows of an image file, Sub-filtered RGB as the PNG
// writer feeds them, filter bytes included; `rowBytes` is set to a row's
// length after its filter byte. Empty if the file does not load.
inline Bytes TextureRows(const std::string& path, std::int32_t maxRows, std::size_t& rowBytes) {
  TAlphaKind kind{};
  const std::unique_ptr<TBitmap> bitmap = LoadImageFile(path, kind);
  if (!bitmap) return {};
  const std::int32_t rows = std::min(bitmap->Height(), maxRows);
  rowBytes = 3 * static_cast<std::size_t>(bitmap->Width());
  Bytes raw(rowBytes);
  Bytes out;
  for (std::int32_t y = 0; y < rows; ++y) {
    const std::uint8_t* p = bitmap->GetScanline(y);
    for (std::size_t x = 0; x < rowBytes / 3; ++x) {
      raw[3 * x] = p[4 * x + 2];
      raw[3 * x + 1] = p[4 * x + 1];
      raw[3 * x + 2] = p[4 * x];
    }
    out.push_back(kFilterSub);
    out.resize(out.size() + rowBytes);
    FilterSubRow(raw, std::span<std::uint8_t>(out).last(rowBytes));
  }
  return out;
}

// Names a parameterised test after its case's `name`.
struct ParamName {
  template <typename TParamInfo>
  std::string operator()(const TParamInfo& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace surfex::test
