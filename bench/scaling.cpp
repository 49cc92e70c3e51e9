// The parallel encoder on many cores, by measurement and model. Each input
// is compressed on one thread with a trace attached (each segment's
// parse costs, guesses' marks and meetings, splice, cut, coding and
// emitting: deflate/parallel_trace.h; the least work of the repetitions
// stands), and the trace replayed in the model of the scheduler
// (deflate/model/parallel_model.h) for 1 to 64 threads. The model is
// checked against what the same run measures: wall time on one and two
// threads, and the CPU time of three to eight threads on this machine's
// cores (a wasted guess costs the same whether or not a core was free for
// it). Every figure is a ratio to zlib's CPU time on the same stream in the
// same run ("one core of zlib"), or of the model to the measurement.
//
// Usage: scaling [--reps=N] [--only=NAME] [--set=photos|adversarial]
//                [--bench-dir=FOLDER] [--cores=N] [--most=N]
// --cores is the processors the check shares among the threads (default:
// those the process may use); --most the most threads measured (8). On a
// machine shared with other work the wall times are theirs as much as
// ours: `nice -n -10` gives the check its cores.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/adversarial_inputs.h"
#include "deflate/deflate_stream.h"
#include "deflate/model/parallel_model.h"
#include "deflate/parallel_deflate.h"
#include "deflate/parallel_trace.h"
#include "platform/system.h"

namespace {

using namespace surfex::bench;
namespace deflate = surfex::deflate;
namespace model = surfex::deflate::model;

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The machine's load, which the check's wall times depend on.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  std::string s = read ? line : "unknown";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The least of the repetitions: the run the machine's other work disturbed
// least, as the recording that stands is the one with the least work.
double Least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One stream made on one thread with a trace: the work the model replays.
model::TStreamWork Record(const TInput& in, const std::vector<std::size_t>& pieces, const Bytes& expected, bool& same) {
  deflate::TParallelTrace trace(&ThreadCpu);
  Bytes out;
  out.reserve(expected.size());
  double caller = 0;
  {
    deflate::TParallelDeflate stream([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); },
                                     1);
    stream.SetTrace(&trace);
    const double from = ThreadCpu();
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      stream.Feed(std::span<const std::uint8_t>(in.rows).subspan(at, n));
      at += n;
    }
    stream.Finish();
    caller = ThreadCpu() - from;
  }
  same = same && out == expected;
  return model::RecordedWork(trace, in.rows.size(), caller);
}

struct TResult {
  std::string name;
  bool photo = false;
  double zlibCpu = 0;  // one stream
  double sequential = 0;  // CPU time of the sequential encoder
  std::map<unsigned, TTimes> measured;    // threads -> one stream
  std::map<unsigned, std::size_t> metMeasured;  // guesses met in the last run
  std::map<unsigned, model::TReplay> check;    // on the cores measured
  std::map<unsigned, model::TReplay> predicted;  // a core for each thread
  std::map<unsigned, model::TReplay> ahead;      // the same, one more coding left under way
  std::size_t segments = 0, guessed = 0, met = 0, gaveUp = 0;
  struct {
    double feed = 0, cut = 0, emit = 0, guess = 0, truth = 0, code = 0;
  } work;  // recorded on one thread, one stream
};

const unsigned kPredicted[] = {1, 2, 4, 8, 16, 32, 64};

void PrintCheck(const std::vector<TResult>& results, unsigned cores, unsigned most) {
  std::printf(
      "\nThe model against the measurement, model / measured: the least wall and CPU times of the runs and the"
      " guesses met in the last run; %u cores shared by the threads and the caller\n\n",
      cores);
  std::printf("| input | segments | guessed | met | 1 thread wall / CPU | 2 threads wall / CPU |");
  for (unsigned n = 3; n <= most; ++n) std::printf(" %u threads CPU |", n);
  std::printf(" met at 2 threads | met at %u threads |\n|---|---|---|---|---|---|", most);
  for (unsigned n = 3; n <= most; ++n) std::printf("---|");
  std::printf("---|---|\n");
  for (const TResult& r : results) {
    std::printf("| %s | %zu | %zu | %zu |", r.name.c_str(), r.segments, r.guessed, r.met);
    for (unsigned n = 1; n <= 2; ++n) {
      std::printf(" %.2f / %.2f |", r.check.at(n).wall / r.measured.at(n).wall, r.check.at(n).cpu / r.measured.at(n).cpu);
    }
    for (unsigned n = 3; n <= most; ++n) std::printf(" %.2f |", r.check.at(n).cpu / r.measured.at(n).cpu);
    for (const unsigned n : {2u, most}) std::printf(" %zu / %zu |", r.check.at(n).met, r.metMeasured.at(n));
    std::printf("\n");
  }
}

void PrintMeasured(const std::vector<TResult>& results, unsigned most) {
  std::printf("\nMeasured on this machine, ratios to zlib's CPU time (least wall / least CPU of the runs)\n\n");
  std::printf("| input | zlib CPU s | sequential CPU |");
  for (unsigned n = 1; n <= most; ++n) std::printf(" %u threads |", n);
  std::printf("\n|---|---|---|");
  for (unsigned n = 1; n <= most; ++n) std::printf("---|");
  std::printf("\n");
  for (const TResult& r : results) {
    std::printf("| %s | %.3f | %.2f |", r.name.c_str(), r.zlibCpu, r.sequential / r.zlibCpu);
    for (unsigned n = 1; n <= most; ++n) {
      std::printf(" %.2f / %.2f |", r.measured.at(n).wall / r.zlibCpu, r.measured.at(n).cpu / r.zlibCpu);
    }
    std::printf("\n");
  }
}

// Predicted wall time as a ratio to one core of zlib, a core for each
// thread; efficiency is the sequential encoder's CPU time over n times the
// predicted wall time.
void PrintPredicted(const std::vector<TResult>& results, bool ahead) {
  std::printf(ahead ? "\nPredicted, had the caller left two codings under way, not one\n\n"
                    : "\nPredicted wall time, ratio to one core of zlib (a core for each thread)\n\n");
  std::printf("| input | sequential |");
  for (const unsigned n : kPredicted) std::printf(" %u |", n);
  std::printf(" efficiency at 8 | CPU at 8 | wasted guess at 8 |\n|---|---|");
  for (std::size_t i = 0; i < std::size(kPredicted); ++i) std::printf("---|");
  std::printf("---|---|---|\n");
  auto row = [](const char* name, double zlib, double sequential, const std::map<unsigned, double>& wall, double cpu8,
                double wasted8) {
    std::printf("| %s | %.2f |", name, sequential / zlib);
    for (const unsigned n : kPredicted) std::printf(" %.3f |", wall.at(n) / zlib);
    std::printf(" %.2f | %.2f | %.2f |\n", sequential / (8 * wall.at(8)), cpu8 / zlib, wasted8 / zlib);
  };
  for (const bool photos : {true, false}) {
    double zlib = 0, sequential = 0, cpu8 = 0, wasted8 = 0;
    std::map<unsigned, double> wall;
    bool any = false;
    for (const TResult& r : results) {
      if (r.photo != photos) continue;
      any = true;
      std::map<unsigned, double> own;
      const std::map<unsigned, model::TReplay>& p = ahead ? r.ahead : r.predicted;
      for (const unsigned n : kPredicted) {
        own[n] = p.at(n).wall;
        wall[n] += own[n];
      }
      row(r.name.c_str(), r.zlibCpu, r.sequential, own, p.at(8).cpu, p.at(8).guessWasted);
      zlib += r.zlibCpu;
      sequential += r.sequential;
      cpu8 += p.at(8).cpu;
      wasted8 += p.at(8).guessWasted;
    }
    if (any) row(photos ? "**all photos**" : "**all adversarial**", zlib, sequential, wall, cpu8, wasted8);
  }
}

// The work of one run on one thread by kind, as shares of zlib's time:
// the caller's feeding (copying, summing, preparing segments), splicing
// and cutting, and emitting; the guesses, the true parses and the coding.
// Then, at 8 and 32 threads, the true parse's work and the caller's as
// shares of the predicted wall time: a share near 1 is a serial step that
// bounds it.
void PrintLimits(const std::vector<TResult>& results) {
  std::printf("\nWork by kind on one thread, ratio to zlib's CPU time; serial shares of the predicted wall time\n\n");
  std::printf("| input | feed | cut | emit | guesses | true parses | coding | 8: true / wall | 8: caller / wall | 32: wall"
              " | 32: true / wall | 32: caller / wall |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const TResult& r : results) {
    const double z = r.zlibCpu;
    const model::TReplay& p8 = r.predicted.at(8);
    const model::TReplay& p32 = r.predicted.at(32);
    std::printf("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %.2f | %.2f |\n", r.name.c_str(),
                r.work.feed / z, r.work.cut / z, r.work.emit / z, r.work.guess / z, r.work.truth / z, r.work.code / z,
                p8.truth / p8.wall, p8.caller / p8.wall, p32.wall / z, p32.truth / p32.wall, p32.caller / p32.wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::string only;
  std::string set;
  std::string benchDir = SURFEX_BENCH_DIR;
  unsigned cores = surfex::UsableProcessorCount();
  unsigned most = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--reps=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 7));
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--set=", 0) == 0) set = a.substr(6);
    if (a.rfind("--bench-dir=", 0) == 0) benchDir = a.substr(12);
    if (a.rfind("--most=", 0) == 0) most = static_cast<unsigned>(std::clamp(std::atoi(a.c_str() + 7), 2, 64));
    if (a.rfind("--cores=", 0) == 0) cores = static_cast<unsigned>(std::max(1, std::atoi(a.c_str() + 8)));
  }
  std::vector<TInput> inputs;
  std::vector<bool> photo;
  if (set.empty() || set == "photos") {
    for (const char* name : {"photo_4096_dxt1", "photo_4096_dxt5", "photo_smooth4096_dxt1"}) {
      std::size_t rowBytes = 0;
      const Bytes rows = TextureBody(benchDir + "/" + name + ".dds", 1 << 30, rowBytes);
      if (rows.empty()) continue;
      inputs.push_back(AsRows(name, "all rows", rows, rowBytes));
      photo.push_back(true);
    }
  }
  if (set.empty() || set == "adversarial") {
    for (TInput& in : AdversarialInputs(benchDir)) {
      // The adversarial set's photo rows are the photos' own.
      if (in.name == "photo") continue;
      inputs.push_back(std::move(in));
      photo.push_back(false);
    }
  }
  std::printf("usable processors %u, model checked on %u cores, %d runs each, least; load average at start: %s\n",
              surfex::UsableProcessorCount(), cores, reps, LoadAverage().c_str());
  std::vector<TResult> results;
  bool allSame = true;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TInput& in = inputs[i];
    if (!only.empty() && in.name != only) continue;
    const std::vector<std::size_t> pieces = Pieces(in);
    const Bytes expected = Zlib(in.rows, pieces);
    TResult r;
    r.name = in.name;
    r.photo = photo[i];
    // Recorded once a repetition; the least work stands, as the least
    // disturbed by the machine's other work.
    model::TStreamWork work;
    double least = 0;
    // Runs alternate, so that a change in the machine's load falls on all.
    std::vector<double> zc, sc;
    std::map<unsigned, std::vector<double>> mw, mc;
    const int streams = in.repeat;
    for (int rep = 0; rep < reps; ++rep) {
      model::TStreamWork recorded = Record(in, pieces, expected, allSame);
      const double total = model::Replay(recorded, 1).cpu;
      if (rep == 0 || total < least) {
        least = total;
        work = std::move(recorded);
      }
      Bytes z, s;
      zc.push_back(Time([&] {
                     for (int k = 0; k < streams; ++k) z = Zlib(in.rows, pieces);
                   }).cpu /
                   streams);
      sc.push_back(Time([&] {
                     for (int k = 0; k < streams; ++k) s = Ours(in.rows, pieces, 1);
                   }).cpu /
                   streams);
      allSame = allSame && z == expected && s == expected;
      for (unsigned n = 1; n <= most; ++n) {
        Bytes o;
        // Traced too, to count the meetings; a clock read per kilobyte
        // parsed costs next to nothing.
        std::size_t met = 0;
        const TTimes t = Time([&] {
          for (int k = 0; k < streams; ++k) {
            o.clear();
            o.reserve(expected.size());
            deflate::TParallelTrace trace(&ThreadCpu);
            deflate::TParallelDeflate stream(
                [&](std::span<const std::uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); }, n);
            stream.SetTrace(&trace);
            std::size_t at = 0;
            for (const std::size_t p : pieces) {
              stream.Feed(std::span<const std::uint8_t>(in.rows).subspan(at, p));
              at += p;
            }
            stream.Finish();
            met = 0;
            for (const deflate::TSegmentTrace& seg : trace.Segments()) met += seg.met != deflate::kNoMark ? 1 : 0;
          }
        });
        allSame = allSame && o == expected;
        r.metMeasured[n] = met;
        mw[n].push_back(t.wall / streams);
        mc[n].push_back(t.cpu / streams);
      }
    }
    r.zlibCpu = Least(zc);
    r.sequential = Least(sc);
    for (unsigned n = 1; n <= most; ++n) {
      r.measured[n] = {Least(mw[n]), Least(mc[n])};
      r.check[n] = model::Replay(work, n, cores);
    }
    for (const unsigned n : kPredicted) {
      r.predicted[n] = model::Replay(work, n);
      r.ahead[n] = model::Replay(work, n, 0, {.codingsLeft = 2});
    }
    r.segments = work.segments.size();
    r.work.feed = work.feedPerByte * static_cast<double>(work.bytes);
    for (const deflate::TSegmentTrace& t : work.segments) {
      r.work.cut += t.cut;
      r.work.emit += t.emit;
      r.work.code += t.code;
      r.work.guess += t.guessRan ? t.guessEnd : 0;
      r.work.truth += t.met != deflate::kNoMark ? t.trueMarks.back() : t.trueEnd;
      r.guessed += t.guessed ? 1 : 0;
      r.met += t.met != deflate::kNoMark ? 1 : 0;
      r.gaveUp += t.guessGaveUp ? 1 : 0;
    }
    std::fprintf(stderr, "%s: zlib %.3f s, 2 threads measured %.3f s, model %.3f s\n", r.name.c_str(), r.zlibCpu,
                 r.measured[2].wall, r.check[2].wall);
    results.push_back(std::move(r));
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  PrintCheck(results, cores, most);
  PrintMeasured(results, most);
  PrintPredicted(results, false);
  PrintLimits(results);
  PrintPredicted(results, true);
  std::printf("\nbytes %s\n", allSame ? "all zlib's" : "NOT ALL zlib's");
  return allSame ? 0 : 1;
}
