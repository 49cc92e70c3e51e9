// The parallel encoder against one core of zlib on inputs made to be hard
// for it: guessed parses that never meet the true one (identical rows,
// whose parses step 258 bytes at a time out of step with each other), hash
// chains walked to their limit, images one or two pixels wide, periods
// near the window and near two windows, noise, and inputs too small to
// share. Each input is generated here, fed as the PNG writer feeds rows,
// compressed by zlib (level 7) and by our encoder in alternating runs; the
// table gives the medians of wall and CPU time as ratios to zlib's, and
// every run's bytes are checked against zlib's.
//
// Usage: adversarial_bench [--reps=N] [--only=NAME] [--bench-dir=FOLDER]
// The photo rows come from the benchmark textures; without them those
// inputs are left out.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "DDS/image_loader.h"
#include "deflate/deflate_stream.h"
#include "deflate/parallel_deflate.h"
#include "platform/bitmap.h"
#include "platform/system.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows of `rowBytes` each after their filter byte, as the writer feeds.
struct TInput {
  std::string name;
  std::string what;
  Bytes rows;  // filter bytes included
  std::size_t rowBytes = 0;
  int repeat = 1;  // streams per timed run, for the small inputs
};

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
  z_stream z{};
  if (deflateInit2(&z, 7, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out;
  std::vector<std::uint8_t> buffer(1 << 16);
  auto drain = [&] {
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
  };
  z.next_out = buffer.data();
  z.avail_out = static_cast<uInt>(buffer.size());
  std::size_t at = 0;
  for (const std::size_t n : pieces) {
    z.next_in = const_cast<Bytef*>(input.data() + at);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in != 0) {
      if (deflate(&z, Z_NO_FLUSH) != Z_OK) std::abort();
      drain();
    }
    at += n;
  }
  int rc;
  do {
    rc = deflate(&z, Z_FINISH);
    drain();
  } while (rc == Z_OK);
  deflateEnd(&z);
  return out;
}

template <typename TStream, typename... TArgs>
Bytes Compress(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces, TArgs... args) {
  Bytes out;
  TStream stream([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }, args...);
  std::size_t at = 0;
  for (const std::size_t n : pieces) {
    stream.Feed(input.subspan(at, n));
    at += n;
  }
  stream.Finish();
  return out;
}

// Our encoder as a conversion runs it: the sequential one on a single
// processor.
Bytes Ours(std::span<const std::uint8_t> input, const std::vector<std::size_t>& pieces, unsigned threads) {
  if (threads <= 1) return Compress<surfex::deflate::TDeflateStream>(input, pieces);
  return Compress<surfex::deflate::TParallelDeflate>(input, pieces, threads);
}

Bytes Noise(std::size_t n, unsigned alphabet, std::mt19937& rng) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

// Lays `body` out as rows with their filter bytes.
TInput AsRows(std::string name, std::string what, const Bytes& body, std::size_t rowBytes, int repeat = 1) {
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

// Identical rows: the cheapest data there is.
Bytes CheapCopies(std::size_t size, std::size_t rowBytes, std::mt19937& rng) {
  const Bytes row = Noise(rowBytes, 256, rng);
  Bytes b;
  while (b.size() < size) b.insert(b.end(), row.begin(), row.end());
  b.resize(size);
  return b;
}

Bytes Periodic(std::size_t size, std::size_t period, std::mt19937& rng) {
  const Bytes one = Noise(period, 256, rng);
  Bytes b;
  while (b.size() < size) b.insert(b.end(), one.begin(), one.end());
  b.resize(size);
  return b;
}

// The Sub-filtered RGB rows of a texture, `rows` of them.
Bytes TextureRows(const std::string& path, std::int32_t rows, std::size_t& rowBytes) {
  surfex::TAlphaKind kind{};
  std::unique_ptr<surfex::TBitmap> bitmap;
  try {
    bitmap = surfex::LoadImageFile(path, kind);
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

std::vector<TInput> MakeInputs(const std::string& benchDir) {
  constexpr std::size_t kSeg = surfex::deflate::kDefaultSegmentSize;
  std::vector<TInput> inputs;
  std::mt19937 rng(2024);
  {
    const std::size_t row = 3 * 1024;
    Bytes b = CheapCopies(kSeg, row, rng);
    const Bytes hard = HardSegment(kSeg, row, rng);
    b.insert(b.end(), hard.begin(), hard.end());
    const Bytes tail = CheapCopies(100000, row, rng);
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
                          CheapCopies(8u << 20, 3 * 1024, rng), 3 * 1024));
  std::size_t rowBytes = 0;
  const Bytes photo = TextureRows(benchDir + "/photo_4096_dxt1.dds", 1024, rowBytes);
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
  return inputs;
}

struct TTimes {
  double wall = 0;
  double cpu = 0;
};

template <typename TRun>
TTimes Time(TRun&& run) {
  const auto wall0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  run();
  const std::clock_t cpu1 = std::clock();
  const auto wall1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(wall1 - wall0).count(),
          static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::string only;
  std::string benchDir = SURFEX_BENCH_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--reps=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 7));
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--bench-dir=", 0) == 0) benchDir = a.substr(12);
  }
  const unsigned usable = surfex::UsableProcessorCount();
  const unsigned threads = std::min(std::max(usable, 1u), surfex::deflate::kMaxThreads);
  std::printf("usable processors %u, threads %u, %d alternating runs each, medians\n\n", usable, threads, reps);
  std::printf("| input | MB | zlib wall s | wall ratio | CPU ratio | bytes |\n|---|---|---|---|---|---|\n");
  double worstWall = 0;
  double worstCpu = 0;
  bool allSame = true;
  for (const TInput& in : MakeInputs(benchDir)) {
    if (!only.empty() && in.name != only) continue;
    const std::vector<std::size_t> pieces = Pieces(in);
    const Bytes expected = Zlib(in.rows, pieces);
    std::vector<double> zw, zc, ow, oc;
    bool same = true;
    for (int r = 0; r < reps; ++r) {
      Bytes z, o;
      const TTimes tz = Time([&] {
        for (int k = 0; k < in.repeat; ++k) z = Zlib(in.rows, pieces);
      });
      const TTimes to = Time([&] {
        for (int k = 0; k < in.repeat; ++k) o = Ours(in.rows, pieces, threads);
      });
      same = same && z == expected && o == expected;
      zw.push_back(tz.wall);
      zc.push_back(tz.cpu);
      ow.push_back(to.wall);
      oc.push_back(to.cpu);
    }
    const double wall = Median(ow) / Median(zw);
    const double cpu = Median(oc) / Median(zc);
    worstWall = std::max(worstWall, wall);
    worstCpu = std::max(worstCpu, cpu);
    allSame = allSame && same;
    std::printf("| %s | %.1f | %.3f | %.2f | %.2f | %s |\n", in.name.c_str(),
                static_cast<double>(in.rows.size() * static_cast<std::size_t>(in.repeat)) / 1e6, Median(zw), wall,
                cpu, same ? "zlib's" : "DIFFERENT");
    std::fflush(stdout);
  }
  std::printf("\nworst wall ratio %.2f, worst CPU ratio %.2f, bytes %s\n", worstWall, worstCpu,
              allSame ? "all zlib's" : "NOT ALL zlib's");
  return allSame ? 0 : 1;
}
