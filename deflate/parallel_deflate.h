#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/deflate_stream.h"
#include "deflate/lazy_parser.h"
#include "deflate/worker_pool.h"

namespace surfex::deflate {

// Input is parsed in segments of this many bytes.
inline constexpr std::size_t kDefaultSegmentSize = std::size_t{512} << 10;
// The smallest segment the driver works with: a stored block reaches back
// at most two windows, which must lie within two segments.
inline constexpr std::size_t kMinSegmentSize = std::size_t{128} << 10;
// The most threads worth starting. The caller's thread splices and cuts
// every segment, about a fourteenth of the work of parsing one, so it
// keeps up with no more than about fourteen; memory grows by two segments
// (some 4 MiB) per thread, and many conversions may run side by side.
inline constexpr unsigned kMaxThreads = 8;

// Compression threads for a process that may run on `usable` processors.
constexpr unsigned CompressionThreads(unsigned usable) noexcept {
  return usable < 1 ? 1 : usable > kMaxThreads ? kMaxThreads : usable;
}

// The same stream as TDeflateStream, made on several threads. The input is
// cut into segments; each is parsed on its own from a guessed state (no
// pending match, the window as if every byte were parsed singly), and the
// true parse, continued from the end of the segment before, replaces the
// guess until the two meet at the same position in the same state. Where
// they never meet, the true parse goes on through the whole segment. The
// blocks are then cut, coded on the threads and joined in order, so the
// bytes never depend on the number of threads or on their timing.
class TParallelDeflate {
 public:
  // `threads` 0 counts as 1, which parses on the caller's thread.
  TParallelDeflate(TOutputSink sink, unsigned threads, std::size_t segmentSize = kDefaultSegmentSize);
  ~TParallelDeflate();
  TParallelDeflate(const TParallelDeflate&) = delete;
  TParallelDeflate& operator=(const TParallelDeflate&) = delete;

  void Feed(std::span<const std::uint8_t> piece);
  void Finish();

  struct TSegment;
  struct TCoding;

 private:
  void LaunchReadySegments(bool finishing);
  void Launch(std::uint64_t stop, bool last);
  void CompleteOldest();
  void EmitOldestCoding();
  void AdvanceGuess(std::uint64_t to);
  std::vector<TSymbol> TakeSpareSymbols();
  std::future<void> Start(std::function<void()> job, bool urgent);
  // Segments parsed at a time: a thread that finishes finds the next one
  // waiting.
  std::size_t UnderWay() const noexcept { return 2 * std::size_t{threads_}; }

  TOutputSink sink_;
  unsigned threads_;
  std::size_t segmentSize_;
  std::uint32_t adler_;

  // Input not yet handed to a segment, with the window before it.
  std::vector<std::uint8_t> input_;
  std::uint64_t inputBase_ = 0;  // stream position of input_[0]
  std::uint64_t inputEnd_ = 0;
  std::uint64_t nextStart_ = 0;  // where the next segment starts
  std::deque<std::uint64_t> pieceEnds_;  // every piece end past the next segment's start

  // The guessed window at the next segment's start.
  TWindowState guess_;
  std::deque<std::uint64_t> guessEnds_;
  std::uint64_t guessPos_ = 0;

  std::deque<std::unique_ptr<TSegment>> parsing_;
  std::deque<std::unique_ptr<TCoding>> coding_;
  std::unique_ptr<TSegment> previous_;  // the last completed segment
  std::unique_ptr<TMatchFinder> finder_;  // for the true parse between segments
  std::vector<std::unique_ptr<TSegment>> spareSegments_;
  std::vector<std::vector<TSymbol>> spareSymbols_;
  struct TTrueState;
  std::unique_ptr<TTrueState> true_;
  struct TCutter;
  std::unique_ptr<TCutter> cutter_;
  TBitWriter bits_;
  std::vector<std::uint8_t> ready_;
  // Last, so that it goes first: its jobs use the segments and codings.
  std::unique_ptr<TWorkerPool> pool_;
};

}  // namespace surfex::deflate
