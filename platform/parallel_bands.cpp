#include "platform/parallel_bands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "platform/system.h"

namespace surfex {

unsigned BandThreads(std::uint64_t bytes) noexcept {
  return BandThreadsFor(bytes, UsableProcessorCount());
}

namespace {

// One call of RunBands: the bands and the failure each met.
struct TBandsRun {
  std::size_t count;
  unsigned bands;
  TBandCall call;
  const void* body;
  std::array<std::exception_ptr, kMaxThreads> failures{};

  void Run(unsigned band) noexcept {
    try {
      const TBand b = BandOf(count, bands, band);
      call(body, b.begin, b.end);
    } catch (...) {
      failures[band] = std::current_exception();
    }
  }

  static void RunBand(void* context, unsigned band) { static_cast<TBandsRun*>(context)->Run(band); }
};

}  // namespace

std::jthread StartBandThread(TBandRun run, void* context, unsigned band) { return std::jthread(run, context, band); }

void RunBands(std::size_t count, unsigned threads, TBandCall call, const void* body, TBandThreadStart start) {
  const unsigned bands = static_cast<unsigned>(
      std::min<std::uint64_t>({count, threads, kMaxThreads}));
  if (bands <= 1) {
    if (count != 0) call(body, 0, count);
    return;
  }
  TBandsRun run{count, bands, call, body};
  {
    std::array<std::jthread, kMaxThreads> workers;
    for (unsigned band = 1; band < bands; ++band) {
      try {
        workers[band] = start(TBandsRun::RunBand, &run, band);
      } catch (...) {
        // Left unstarted; run below on this thread.
      }
    }
    run.Run(0);
    for (unsigned band = 1; band < bands; ++band) {
      if (workers[band].joinable()) {
        workers[band].join();
      } else {
        run.Run(band);
      }
    }
  }
  for (const std::exception_ptr& failure : run.failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace surfex
