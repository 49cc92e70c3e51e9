#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "tests/deflate_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fuzz data: a header that says how to grow the input and how to feed
// it (or, for a second byte from 0xC0 on, which hard shape to make), then
// the input's seed bytes. Growing tiles the seed with changes, so
// small fuzz inputs reach window slides, long matches and many blocks.
struct TCase {
  Bytes input;
  std::vector<std::size_t> pieces;
  // Where the pieces are rows (a filter byte, then the rest) of this many
  // bytes, the whole ones go to our encoders by FeedRows, up to
  // `batchRows` at a time.
  std::size_t rowSize = 0;
  std::size_t batchRows = 1;
};

// Rows of `rowBytes` after a filter byte each, as the PNG writer feeds.
void FeedAsRows(TCase& c, std::size_t rowBytes) {
  c.rowSize = rowBytes + 1;
  for (std::size_t at = 0; at < c.input.size();) {
    c.pieces.push_back(1);
    ++at;
    const std::size_t n = std::min(rowBytes, c.input.size() - at);
    if (n != 0) c.pieces.push_back(n);
    at += n;
  }
}

// Inputs shaped to be hard for the parallel encoder, two and a half
// segments of the smallest size long, their bytes drawn from the seed: guessed parses that
// never meet the true one (runs, identical rows, periods just inside and
// outside the farthest distance and at two windows), long hash chains,
// alone and between noise, images one or two pixels wide.
TCase MakeShape(unsigned shape, unsigned param, std::span<const std::uint8_t> seed) {
  TCase c;
  std::uint32_t rng = param * 2654435761u + shape;
  std::size_t s = 0;
  auto next = [&] {
    rng = rng * 1103515245u + 12345u;
    const std::uint8_t fromSeed = seed.empty() ? 0 : seed[s++ % seed.size()];
    return static_cast<std::uint8_t>((rng >> 24) ^ fromSeed);
  };
  // Past two segments' ends, yet quick enough under the sanitizers.
  const std::size_t size = 2 * surfex::deflate::kMinSegmentSize + 80000 + (param % 4096) * 8;
  std::size_t rowBytes = 3 * (1 + param % 1500);
  switch (shape) {
    case 0: {  // black or near-black narrow images
      rowBytes = 3 * (1 + param % 2);
      c.input.assign(size, 0);
      for (const std::uint8_t b : seed) c.input[(b * 2654435761u + s++) % size] = b;
      break;
    }
    case 1: {  // noise with periods about the farthest distance and two windows
      const std::size_t periods[] = {32505, 32506, 32507, 65536, 65535};
      std::vector<std::uint8_t> one(periods[param % 5]);
      for (auto& b : one) b = next();
      while (c.input.size() < size) c.input.insert(c.input.end(), one.begin(), one.end());
      c.input.resize(size);
      break;
    }
    case 2: {  // identical rows, then a row copied a dozen times and four-value bytes
      std::vector<std::uint8_t> row(rowBytes);
      for (auto& b : row) b = next();
      while (c.input.size() < surfex::deflate::kMinSegmentSize + param % 4096) {
        c.input.insert(c.input.end(), row.begin(), row.end());
      }
      for (auto& b : row) b = next();
      for (int i = 0; i < 12; ++i) c.input.insert(c.input.end(), row.begin(), row.end());
      while (c.input.size() < size) c.input.push_back(next() & 3);
      c.input.resize(size);
      break;
    }
    case 3: {  // stretches of long hash chains between noise: the match finder
               // starts and stops its second chain as it goes
      bool chains = param % 2 == 0;
      while (c.input.size() < size) {
        const std::size_t stretch = 20000 + (next() * 397u + param) % 80000;
        for (std::size_t i = 0; i < stretch; ++i) {
          c.input.push_back(static_cast<std::uint8_t>(chains ? next() & 3 : next()));
        }
        chains = !chains;
      }
      c.input.resize(size);
      break;
    }
    default: {  // runs of seed bytes of every length, some across segment ends
      while (c.input.size() < size) {
        const std::uint8_t b = next();
        c.input.insert(c.input.end(), 1 + (b * 7u + next()) % 600, b & 7);
      }
      c.input.resize(size);
      break;
    }
  }
  FeedAsRows(c, rowBytes);
  c.batchRows = 1 + (param >> 3) % 97;
  return c;
}

// The most bytes tiling grows a case to before its last tile: several
// windows and segments of the smallest size.
constexpr std::size_t kMaxGrown = std::size_t{384} << 10;

TCase MakeCase(const std::uint8_t* data, std::size_t size) {
  TCase c;
  if (size >= 4 && data[1] >= 0xC0) {
    return MakeShape(data[0] % 5, data[2] | (data[3] << 8), std::span<const std::uint8_t>(data + 4, size - 4));
  }
  if (size < 4) {
    c.input.assign(data, data + size);
    if (size != 0) c.pieces.push_back(size);
    return c;
  }
  const unsigned copies = 1 + data[0] % 64;
  const unsigned mode = data[1] % 4;
  const unsigned param = data[2] | (data[3] << 8);
  std::span<const std::uint8_t> seed(data + 4, size - 4);
  std::uint32_t rng = param * 2654435761u + copies;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u; };
  // Tiles stop at kMaxGrown bytes: past it a unit only grows slower (three
  // compressions of many megabytes under the sanitizers), not harder.
  for (unsigned i = 0; i < copies && c.input.size() < kMaxGrown; ++i) {
    c.input.insert(c.input.end(), seed.begin(), seed.end());
    // An edit per copy keeps the tiles from being all alike.
    if (!c.input.empty() && i % 2 == 1) c.input[next() % c.input.size()] ^= static_cast<std::uint8_t>(next() >> 24);
  }
  const std::size_t total = c.input.size();
  for (std::size_t at = 0; at < total;) {
    std::size_t n = total - at;
    switch (mode) {
      case 0:
        break;
      case 1:
        n = 1 + param % 4096;
        break;
      case 2:  // rows: a filter byte, then the row
        n = c.pieces.size() % 2 == 0 ? 1 : 1 + param % 8192;
        c.rowSize = 2 + param % 8192;
        c.batchRows = 1 + copies % 7;
        break;
      default:
        n = 1 + (next() >> 8) % (1 + param % 2048);
        break;
    }
    n = std::min(n, total - at);
    c.pieces.push_back(n);
    at += n;
  }
  return c;
}

Bytes Zlib(const TCase& c) { return surfex::test::ZlibStream(c.input, c.pieces); }

template <typename TStream, typename... TArgs>
Bytes Ours(const TCase& c, TArgs... args) {
  Bytes out;
  TStream stream([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); },
                 args...);
  std::size_t at = 0;
  std::size_t piece = 0;
  if (c.rowSize != 0) {
    const std::size_t whole = c.input.size() / c.rowSize * c.rowSize;
    while (at < whole) {
      const std::size_t n = std::min(whole - at, c.batchRows * c.rowSize);
      stream.FeedRows(std::span<const std::uint8_t>(c.input).subspan(at, n), c.rowSize);
      at += n;
    }
    piece = 2 * (whole / c.rowSize);  // every row is two pieces
  }
  for (; piece < c.pieces.size(); ++piece) {
    stream.Feed(std::span<const std::uint8_t>(c.input).subspan(at, c.pieces[piece]));
    at += c.pieces[piece];
  }
  stream.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TCase c = MakeCase(data, size);
  const Bytes zlib = Zlib(c);
  if (Ours<surfex::deflate::TDeflateStream>(c) != zlib) std::abort();
  if (Ours<surfex::deflate::TParallelDeflate>(c, 2u, surfex::deflate::kMinSegmentSize) != zlib) std::abort();
  // zlib's own stream must inflate back, so ours, being the same, does.
  Bytes back(c.input.size() + 1);
  uLongf backSize = static_cast<uLongf>(back.size());
  if (uncompress(back.data(), &backSize, zlib.data(), static_cast<uLong>(zlib.size())) != Z_OK ||
      backSize != c.input.size() || !std::equal(c.input.begin(), c.input.end(), back.begin())) {
    std::abort();
  }
  return 0;
}
