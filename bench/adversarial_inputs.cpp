#include "bench/adversarial_inputs.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "DDS/image_loader.h"
#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "deflate/parallel_segment_p.h"
#include "platform/bitmap.h"
#include "tests/support/zlib_oracle.h"

namespace surfex::bench {

namespace {

template <typename TStream, typename... TArgs>
Bytes Compress(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces, TArgs... args) {
  Bytes out;
  TStream stream([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, args...);
  // Rows (a filter byte, then the rest) go over up to 32 KiB at a time,
  // as the PNG writer hands them to our encoders; other pieces one by one.
  constexpr std::size_t kRowBatchBytes = std::size_t{32} << 10;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    if (pieces[i] == 1 && i + 1 < pieces.size()) {
      const std::size_t rowSize = 1 + pieces[i + 1];
      std::size_t rows = 0;
      while (i + 2 * rows + 1 < pieces.size() && pieces[i + 2 * rows] == 1 &&
             pieces[i + 2 * rows + 1] + 1 == rowSize && (rows == 0 || (rows + 1) * rowSize <= kRowBatchBytes)) {
        ++rows;
      }
      stream.FeedRows(input.subspan(at, rows * rowSize), rowSize);
      at += rows * rowSize;
      i += 2 * rows;
      continue;
    }
    stream.Feed(input.subspan(at, pieces[i]));
    at += pieces[i];
    ++i;
  }
  stream.Finish();
  return out;
}

Bytes Noise(std::size_t n, unsigned alphabet, std::mt19937& rng) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

// A segment's worth of trouble: a dozen copies of one row, then bytes of
// four values, whose hash chains are long and whose matches short.
Bytes HardSegment(std::size_t size, std::size_t rowBytes, std::mt19937& rng) {
  const Bytes row = Noise(rowBytes, 256, rng);
  Bytes b;
  for (int i = 0; i < 12; ++i) b.insert(b.end(), row.begin(), row.end());
  const Bytes rest = Noise(size - std::min(size, b.size()), 4, rng);
  b.insert(b.end(), rest.begin(), rest.end());
  b.resize(size);
  return b;
}

// Noise repeating every `period` bytes; with a row's length for period,
// identical rows, the cheapest data there is.
Bytes Periodic(std::size_t size, std::size_t period, std::mt19937& rng) {
  const Bytes one = Noise(period, 256, rng);
  Bytes b;
  while (b.size() < size) b.insert(b.end(), one.begin(), one.end());
  b.resize(size);
  return b;
}

// Bytes of a smooth image: each row a ramp one step on from the row above.
Bytes Gradient(std::size_t size, std::size_t rowBytes) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i % rowBytes + i / rowBytes);
  return b;
}

// A stream of exactly `total` bytes, filter bytes included, of rows of
// `rowBytes` (the last one short) from `body`, which holds enough.
TInput Sized(std::string name, std::string what, const Bytes& body, std::size_t rowBytes, std::size_t total) {
  TInput in{std::move(name), std::move(what), {}, rowBytes, 1};
  in.rows.reserve(total);
  for (std::size_t at = 0; in.rows.size() < total;) {
    in.rows.push_back(1);
    const std::size_t n = std::min(rowBytes, total - in.rows.size());
    in.rows.insert(in.rows.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return in;
}

// Inputs that zlib compresses quickly, so that any cost of our own per
// stream, per segment or per piece shows: 2 MiB +- 1 in rows of 14 and
// 341 pixels of repeats, noise and gradients; sizes just over one and two
// segments and just long enough for a second segment to start early; and
// runs of one byte a megabyte long.
void AddCheapShapes(std::vector<TInput>& inputs, std::mt19937& rng) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t pixels : {std::size_t{14}, std::size_t{341}}) {
    const std::size_t row = 3 * pixels;
    for (const int side : {-1, 1}) {
      const std::size_t total = 2 * kMiB + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(side));
      const std::string size = side < 0 ? "2MiB-1" : "2MiB+1";
      const std::string shape = std::to_string(pixels) + "px_" + size;
      inputs.push_back(Sized("repeats_" + shape, "one row of noise repeated", Periodic(total, row, rng), row, total));
      inputs.push_back(Sized("noise_" + shape, "noise", Noise(total, 256, rng), row, total));
      inputs.push_back(Sized("gradient_" + shape, "a ramp a row, one step on each row", Gradient(total, row), row, total));
    }
  }
  constexpr std::size_t kSeg = deflate::kDefaultSegmentSize;
  const std::size_t row = 3 * 1024;
  const std::pair<const char*, std::size_t> sizes[] = {
      {"seg1+1", kSeg + 1},
      {"seg1+lookahead", kSeg + deflate::parallel::kPieceLookahead + 1},
      {"seg2+1", 2 * kSeg + 1},
  };
  for (const auto& [name, total] : sizes) {
    inputs.push_back(Sized(std::string("repeats_") + name, "one row of noise repeated", Periodic(total, row, rng), row,
                           total));
    inputs.push_back(Sized(std::string("gradient_") + name, "a ramp a row, one step on each row", Gradient(total, row), row,
                           total));
  }
  Bytes runs;
  for (int i = 0; i < 8; ++i) runs.insert(runs.end(), 1000000, static_cast<std::uint8_t>(i * 37));
  inputs.push_back(AsRows("runs_1mb", "eight runs of one byte, 1 MB each", runs, row));
}

}  // namespace

std::vector<std::size_t> Pieces(const TInput& in) {
  std::vector<std::size_t> pieces;
  for (std::size_t at = 0; at < in.rows.size();) {
    pieces.push_back(1);
    ++at;
    const std::size_t n = std::min(in.rowBytes, in.rows.size() - at);
    if (n != 0) pieces.push_back(n);
    at += n;
  }
  return pieces;
}

Bytes Zlib(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces) {
  oracle::TZlibLevel7 zlib;
  return oracle::ZlibStream(zlib, input, pieces);
}


// Our encoder as a conversion runs it: the sequential one on a single
// processor.
Bytes Ours(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces, unsigned threads) {
  if (threads <= 1) return Compress<deflate::TDeflateStream>(input, pieces);
  return Compress<deflate::TParallelDeflate>(input, pieces, threads);
}


// Lays `body` out as rows with their filter bytes.
TInput AsRows(std::string name, std::string what, const Bytes& body, std::size_t rowBytes, int repeat) {
  TInput in{std::move(name), std::move(what), {}, rowBytes, repeat};
  in.rows.reserve(body.size() + body.size() / rowBytes + 1);
  for (std::size_t at = 0; at < body.size(); at += rowBytes) {
    in.rows.push_back(1);
    const std::size_t n = std::min(rowBytes, body.size() - at);
    in.rows.insert(in.rows.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return in;
}




// The Sub-filtered RGB rows of a texture, `rows` of them.
Bytes TextureBody(const std::string& path, std::int32_t rows, std::size_t& rowBytes) {
  TAlphaKind kind{};
  std::unique_ptr<TBitmap> bitmap;
  try {
    bitmap = LoadImageFile(path, kind);
  } catch (...) {
    return {};
  }
  if (!bitmap) return {};
  const std::int32_t n = std::min(bitmap->Height(), rows);
  rowBytes = 3 * static_cast<std::size_t>(bitmap->Width());
  Bytes out;
  for (std::int32_t y = 0; y < n; ++y) {
    const std::uint8_t* p = bitmap->GetScanline(y);
    std::uint8_t left[3] = {0, 0, 0};
    for (std::size_t x = 0; x < rowBytes / 3; ++x) {
      const std::uint8_t rgb[3] = {p[4 * x + 2], p[4 * x + 1], p[4 * x]};
      for (int c = 0; c < 3; ++c) {
        out.push_back(static_cast<std::uint8_t>(rgb[c] - left[c]));
        left[c] = rgb[c];
      }
    }
  }
  return out;
}

std::vector<TInput> AdversarialInputs(const std::string& benchDir) {
  constexpr std::size_t kSeg = deflate::kDefaultSegmentSize;
  std::vector<TInput> inputs;
  std::mt19937 rng(2024);
  {
    const std::size_t row = 3 * 1024;
    Bytes b = Periodic(kSeg, row, rng);
    const Bytes hard = HardSegment(kSeg, row, rng);
    b.insert(b.end(), hard.begin(), hard.end());
    const Bytes tail = Periodic(100000, row, rng);
    b.insert(b.end(), tail.begin(), tail.end());
    inputs.push_back(AsRows("one_hard_segment", "cheap copies, then one segment of a row copied 12 times and 4-value bytes",
                            b, row));
  }
  {
    const std::size_t row = 3 * 1024;
    Bytes b;
    for (int i = 0; i < 8; ++i) {
      const Bytes hard = HardSegment(kSeg, row, rng);
      b.insert(b.end(), hard.begin(), hard.end());
    }
    inputs.push_back(AsRows("hard_every_segment", "the same shape in every segment", b, row));
  }
  inputs.push_back(AsRows("black_width1", "black image 1 pixel wide", Bytes(24u << 20, 0), 3));
  inputs.push_back(AsRows("black_width2", "black image 2 pixels wide", Bytes(24u << 20, 0), 6));
  inputs.push_back(AsRows("period_32505", "noise repeating every 32,505 bytes", Periodic(8u << 20, 32505, rng), 3 * 1000));
  inputs.push_back(AsRows("period_32506", "noise repeating every 32,506 bytes", Periodic(8u << 20, 32506, rng), 3 * 1000));
  inputs.push_back(AsRows("period_32507", "noise repeating every 32,507 bytes", Periodic(8u << 20, 32507, rng), 3 * 1000));
  inputs.push_back(AsRows("period_65536", "noise repeating every 65,536 bytes", Periodic(8u << 20, 65536, rng), 3 * 1024));
  inputs.push_back(AsRows("noise", "incompressible noise", Noise(8u << 20, 256, rng), 3 * 1000));
  inputs.push_back(AsRows("hash_chains", "4-value bytes throughout", Noise(4u << 20, 4, rng), 3 * 1000));
  inputs.push_back(AsRows("tiny", "100 KB of 4-value bytes, 20 streams", Noise(100000, 4, rng), 3 * 100, 20));
  inputs.push_back(AsRows("one_segment", "600 KB of 4-value bytes, 4 streams", Noise(600000, 4, rng), 3 * 500, 4));
  inputs.push_back(AsRows("two_segments", "1.1 MB of 4-value bytes, 2 streams", Noise(1100000, 4, rng), 3 * 500, 2));
  inputs.push_back(AsRows("identical_rows", "one row of noise in every row: parses locked in 258-byte steps",
                          Periodic(8u << 20, 3 * 1024, rng), 3 * 1024));
  std::size_t rowBytes = 0;
  const Bytes photo = TextureBody(benchDir + "/photo_4096_dxt1.dds", 1024, rowBytes);
  if (!photo.empty()) {
    inputs.push_back(AsRows("photo", "photo_4096_dxt1, first 1024 rows", photo, rowBytes));
    // Each row beside its mirror image, and the rows again bottom up.
    Bytes mirrored;
    const std::size_t w = rowBytes;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t r = 0; r < 512; ++r) {
        const std::size_t y = pass == 0 ? r : 511 - r;
        const auto row = std::span<const std::uint8_t>(photo).subspan(y * w, w);
        mirrored.insert(mirrored.end(), row.begin(), row.end());
        mirrored.insert(mirrored.end(), row.rbegin(), row.rend());
      }
    }
    inputs.push_back(AsRows("photo_mirrored", "512 photo rows, each beside its mirror, then bottom up", mirrored, 2 * w));
  }
  AddCheapShapes(inputs, rng);
  return inputs;
}

std::vector<TInput> FinderInputs() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937 rng(2026);
  std::vector<TInput> inputs;
  // zlib's chains run to their limit and the matches are short: linked
  // walks take the sequential encoder to a quarter of zlib's time. It
  // takes all of zlib's if the finder never starts linking, and over half
  // if its walks stop trusting the links once the parser has moved the
  // positions down (every 128 KiB).
  inputs.push_back(AsRows("finder_4value", "1 MiB of 4-value bytes", Noise(kMiB, 4, rng), 3 * 500));
  // The 6-byte strings (46,656) outnumber the 6-byte chain's buckets, so
  // walks pass a few entries of other strings; walks that gave up at the
  // second rather than the 33rd would leave so many searches to zlib's
  // walk that the time doubles.
  inputs.push_back(AsRows("finder_6value", "1 MiB of 6-value bytes", Noise(kMiB, 6, rng), 3 * 500));
  return inputs;
}

}  // namespace surfex::bench
