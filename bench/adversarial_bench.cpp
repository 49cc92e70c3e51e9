// The parallel encoder against one core of zlib on inputs made to be hard
// for it: guessed parses that never meet the true one (identical rows,
// whose parses step 258 bytes at a time out of step with each other), hash
// chains walked to their limit, images one or two pixels wide, periods
// near the window and near two windows, noise, and inputs too small to
// share. Each input is generated here, fed as the PNG writer feeds rows,
// compressed by zlib (level 7) and by our encoder in alternating runs; the
// table gives the medians of wall and CPU time as ratios to zlib's, and
// every run's bytes are checked against zlib's. A last table gives the
// cost of a stream itself: many empty, one-byte and small streams, the time
// per stream as a ratio to zlib's. Between them, the sequential encoder on
// inputs where the match finder's linked chains set its pace (--only=finder).
// The inputs are in adversarial_inputs.cpp.
//
// Usage: adversarial_bench [--reps=N] [--only=NAME|finder|setup] [--bench-dir=FOLDER]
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

#include "bench/adversarial_inputs.h"
#include "deflate/parallel_deflate.h"
#include "platform/system.h"

namespace {

using namespace surfex::bench;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TRatios {
  double zlibWall = 0;
  double wall = 0;
  double cpu = 0;
  bool same = true;
};

// Medians of alternating runs of zlib and our encoder on `threads`, as
// ratios to zlib's; every run's bytes checked against zlib's.
TRatios Measure(const TInput& in, unsigned threads, int reps) {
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
  return {Median(zw), Median(ow) / Median(zw), Median(oc) / Median(zc), same};
}

void PrintRow(const TInput& in, const TRatios& r) {
  std::printf("| %s | %.1f | %.3f | %.2f | %.2f | %s |\n", in.name.c_str(),
              static_cast<double>(in.rows.size() * static_cast<std::size_t>(in.repeat)) / 1e6, r.zlibWall, r.wall,
              r.cpu, r.same ? "zlib's" : "DIFFERENT");
  std::fflush(stdout);
}

// The sequential encoder, as a conversion on one processor runs it, on the
// inputs where the match finder's linked chains set its pace. It guards
// faults that keep every byte: linking that never starts, walks that leave
// the linked chains after too few entries of other strings, and walks that
// stop taking them once the parser has moved the finder's positions down.
// That parser is the sequential encoder's alone, which the main table, on
// two processors, does not run.
bool FinderFigure(int reps) {
  std::printf("\nThe match finder's linked chains: the sequential encoder, medians\n\n");
  std::printf("| input | MB | zlib wall s | wall ratio | CPU ratio | bytes |\n|---|---|---|---|---|---|\n");
  bool allSame = true;
  for (const TInput& in : FinderInputs()) {
    const TRatios r = Measure(in, 1, reps);
    allSame = allSame && r.same;
    PrintRow(in, r);
  }
  return allSame;
}

// What a stream costs before and after its data: many small streams each,
// zlib's time per stream against the sequential encoder's and the parallel
// one's, in alternating runs; each stream's bytes checked against zlib's.
bool SetupFigure(int reps, unsigned threads) {
  struct TSize {
    std::size_t bytes;
    int streams;
  };
  const TSize sizes[] = {{0, 20000}, {1, 20000}, {1024, 5000}, {65536, 500}};
  std::printf("\nPer-stream setup: time per stream over many streams, medians\n\n");
  std::printf("| stream bytes | streams | zlib us/stream | sequential wall | sequential CPU | parallel wall | parallel CPU |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool allSame = true;
  for (const TSize& size : sizes) {
    // A smooth ramp, cheap to compress, so that what a stream costs beside
    // its data shows.
    Bytes body(size.bytes);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i % 300 + i / 300);
    // Fed as rows of 300 bytes with their filter bytes.
    const TInput in{"setup", "", body, 300, size.streams};
    const std::vector<std::size_t> pieces = Pieces(in);
    const Bytes expected = Zlib(in.rows, pieces);
    std::vector<double> zw, zc, sw, sc, pw, pc;
    for (int r = 0; r < reps; ++r) {
      Bytes z, s, p;
      const TTimes tz = Time([&] {
        for (int k = 0; k < in.repeat; ++k) z = Zlib(in.rows, pieces);
      });
      const TTimes ts = Time([&] {
        for (int k = 0; k < in.repeat; ++k) s = Ours(in.rows, pieces, 1);
      });
      const TTimes tp = Time([&] {
        for (int k = 0; k < in.repeat; ++k) p = Ours(in.rows, pieces, std::max(threads, 2u));
      });
      allSame = allSame && z == expected && s == expected && p == expected;
      zw.push_back(tz.wall);
      zc.push_back(tz.cpu);
      sw.push_back(ts.wall);
      sc.push_back(ts.cpu);
      pw.push_back(tp.wall);
      pc.push_back(tp.cpu);
    }
    std::printf("| %zu | %d | %.1f | %.2f | %.2f | %.2f | %.2f |\n", in.rows.size(), in.repeat,
                1e6 * Median(zw) / in.repeat, Median(sw) / Median(zw), Median(sc) / Median(zc), Median(pw) / Median(zw),
                Median(pc) / Median(zc));
    std::fflush(stdout);
  }
  return allSame;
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
  for (const TInput& in : AdversarialInputs(benchDir)) {
    if (!only.empty() && in.name != only) continue;
    const TRatios r = Measure(in, threads, reps);
    worstWall = std::max(worstWall, r.wall);
    worstCpu = std::max(worstCpu, r.cpu);
    allSame = allSame && r.same;
    PrintRow(in, r);
  }
  std::printf("\nworst wall ratio %.2f, worst CPU ratio %.2f, bytes %s\n", worstWall, worstCpu,
              allSame ? "all zlib's" : "NOT ALL zlib's");
  if (only.empty() || only == "finder") allSame = FinderFigure(reps) && allSame;
  if (only.empty() || only == "setup") allSame = SetupFigure(reps, threads) && allSame;
  return allSame ? 0 : 1;
}
