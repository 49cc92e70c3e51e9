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

void RunBands(std::size_t count, unsigned threads, TBandCall call, const void* body) {
  const unsigned bands = static_cast<unsigned>(
      std::min<std::uint64_t>({count, threads, kMaxBandThreads}));
  if (bands <= 1) {
    if (count != 0) call(body, 0, count);
    return;
  }
  std::array<std::exception_ptr, kMaxBandThreads> failures;
  auto run = [&](unsigned band) noexcept {
    try {
      const TBand b = BandOf(count, bands, band);
      call(body, b.begin, b.end);
    } catch (...) {
      failures[band] = std::current_exception();
    }
  };
  {
    std::array<std::jthread, kMaxBandThreads> workers;
    for (unsigned band = 1; band < bands; ++band) {
      try {
        workers[band] = std::jthread(run, band);
      } catch (...) {
        // Left unstarted; run below on this thread.
      }
    }
    run(0);
    for (unsigned band = 1; band < bands; ++band) {
      if (workers[band].joinable()) {
        workers[band].join();
      } else {
        run(band);
      }
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace surfex
