#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>

#include "platform/thread_cap.h"

namespace surfex {

// Fresh bytes a thread must have to write before starting it pays.
inline constexpr std::uint64_t kMinBandBytes = std::uint64_t{256} << 10;

// Threads worth splitting the writing of `bytes` fresh bytes over on a
// process that may run on `usable` processors: one per kMinBandBytes, at most
// `usable` and kMaxThreads, at least 1.
constexpr unsigned BandThreadsFor(std::uint64_t bytes, unsigned usable) noexcept {
  std::uint64_t threads = bytes / kMinBandBytes;
  if (threads > usable) threads = usable;
  if (threads > kMaxThreads) threads = kMaxThreads;
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

// The same for the processors this process may use now.
unsigned BandThreads(std::uint64_t bytes) noexcept;

// Band `band` of [0, count) cut into `bands` contiguous bands whose sizes
// differ by at most one, the larger ones first.
struct TBand {
  std::size_t begin;
  std::size_t end;
};
constexpr TBand BandOf(std::size_t count, unsigned bands, unsigned band) noexcept {
  const std::size_t base = count / bands;
  const std::size_t extra = count % bands;
  const std::size_t begin = band * base + (band < extra ? band : extra);
  return {begin, begin + base + (band < extra ? 1 : 0)};
}

using TBandCall = void (*)(const void* body, std::size_t begin, std::size_t end);

// Starts a thread that calls run(context, band). Throws, as std::jthread
// does (std::system_error), where the system has no thread to give; tests
// pass one that fails.
using TBandRun = void (*)(void* context, unsigned band);
using TBandThreadStart = std::jthread (*)(TBandRun run, void* context, unsigned band);
std::jthread StartBandThread(TBandRun run, void* context, unsigned band);

void RunBands(std::size_t count, unsigned threads, TBandCall call, const void* body,
              TBandThreadStart start = StartBandThread);

// Calls body(begin, end) once for each of at most `threads` contiguous bands
// that together cover [0, count), each band on a thread of its own (the first
// on the caller's), and returns when all have ended. Bands are as fresh
// memory is best written: each thread first-touches the pages it fills.
// A band that throws does not stop the others; once all have ended, the
// failure of the first band that threw is raised, which is the failure a
// single pass from 0 would have met. A thread that cannot be started has its
// band run on the caller's thread instead.
template <typename TBody>
void RunInBands(std::size_t count, unsigned threads, const TBody& body,
                TBandThreadStart start = StartBandThread) {
  RunBands(
      count, threads,
      [](const void* b, std::size_t begin, std::size_t end) {
        (*static_cast<const TBody*>(b))(begin, end);
      },
      std::addressof(body), start);
}

}  // namespace surfex
