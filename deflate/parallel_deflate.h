#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "deflate/bit_writer.h"
#include "deflate/deflate_stream.h"
#include "deflate/lazy_parser.h"
#include "deflate/worker_pool.h"
#include "deflate/zlib_frame.h"
#include "platform/thread_cap.h"

namespace surfex::deflate {

class TParallelTrace;

// The encoder's own types, in its private headers (parallel_*_p.h).
namespace parallel {
struct TSegment;
struct TCoding;
class TCutter;
}  // namespace parallel

// Input is parsed in segments of this many bytes.
inline constexpr std::size_t kDefaultSegmentSize = std::size_t{512} << 10;
// The smallest segment the driver works with: a stored block reaches back
// at most two windows, which must lie within two segments.
inline constexpr std::size_t kMinSegmentSize = std::size_t{128} << 10;
// The most threads worth starting: the run's one cap.
using surfex::kMaxThreads;

// Compression threads for a process that may run on `usable` processors.
constexpr unsigned CompressionThreads(unsigned usable) noexcept {
  return usable < 1 ? 1 : usable > kMaxThreads ? kMaxThreads : usable;
}

// The same stream as TDeflateStream, made on several threads. The input is
// cut into segments. The true parse runs from segment to segment on
// whichever thread holds it; guessed parses of the segments ahead run on
// the others, and where the true parse meets a guess in the same state it
// takes the guess's symbols from there on. Blocks are then cut in order on
// the caller's thread, coded on the threads and joined in order, so the
// bytes never depend on the number of threads or on their timing
// (parallel_deflate.cpp tells how, and why a splice is safe).
class TParallelDeflate {
 public:
  // `threads` 0 counts as 1: every parse then runs on the caller's thread,
  // each segment's guess before its true parse, which splices as with
  // threads but does the work twice; one processor is better served by
  // TDeflateStream.
  TParallelDeflate(TByteSink sink, unsigned threads, std::size_t segmentSize = kDefaultSegmentSize);
  ~TParallelDeflate();
  TParallelDeflate(const TParallelDeflate&) = delete;
  TParallelDeflate& operator=(const TParallelDeflate&) = delete;

  void Feed(std::span<const std::uint8_t> piece);
  // Whole rows of `rowSize` bytes, each as the pieces ForEachRowPieceEnd
  // gives: the same stream as feeding those one by one.
  void FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize);
  void Finish();

  // Threads started so far: none until a second segment is under way.
  unsigned ThreadsStarted() const noexcept;

  // Records each segment's work in `trace` from the next segment on
  // (parallel_trace.h); null stops it.
  void SetTrace(TParallelTrace* trace) noexcept { trace_ = trace; }

 private:
  struct TTrueState;
  struct TFinderLoan;

  void Take(std::span<const std::uint8_t> bytes);
  void Gather(std::span<const std::uint8_t> bytes);
  void LaunchReadySegments(bool finishing);
  void Launch(std::uint64_t stop, bool last);
  std::unique_ptr<parallel::TSegment> PrepareSegment(std::uint64_t stop, bool last);
  void DropPassedEnds();
  void StartParses(std::unique_ptr<parallel::TSegment> seg);
  std::unique_ptr<parallel::TSegment> FreshSegment();
  bool WorthGuessing(std::uint64_t start, std::uint64_t stop);
  void AdvanceGuess(std::uint64_t to);

  // Runs on the threads (or on the caller's with one thread).
  void GuessJob(parallel::TSegment& seg) noexcept;
  void TrueJob(parallel::TSegment* seg) noexcept;
  parallel::TSegment* ParseTrueSegment(parallel::TSegment& seg);
  parallel::TSegment* EndTrueLocked(parallel::TSegment& seg);
  void Fail(std::exception_ptr failure) noexcept;

  // The caller's steps for the oldest segment, in order.
  void CompleteOldest();
  void WaitUntilParsed(parallel::TSegment& seg);
  void JudgeGuess(const parallel::TSegment& seg);
  void CutAndCode(parallel::TSegment& seg);
  void Recycle(std::unique_ptr<parallel::TSegment> seg);
  void EmitOldestCoding();
  std::vector<std::uint32_t> TakeSpareTokens();
  std::future<void> Submit(std::function<void()> job, bool urgent);
  std::size_t UnderWay() const noexcept;  // SegmentsUnderWay

  TByteSink sink_;
  unsigned threads_;
  std::size_t segmentSize_;
  TZlibFrame frame_;

  // Input not yet handed to a segment goes straight into the data of the
  // next segment, from the window before its start, and from the window
  // before the one after it on into that one's too: each byte is copied
  // once, and twice where two segments share it.
  TByteString gather_;      // from the next segment's base
  TByteString gatherNext_;  // from the base of the one after
  std::uint64_t inputEnd_ = 0;
  std::uint64_t nextStart_ = 0;  // where the next segment starts
  std::uint64_t adlerEnd_ = 0;   // the checksum covers the input up to here
  // Piece ends from the oldest that a walk still needs; from pieceEnd_ on
  // they lie past the next segment's start.
  std::vector<std::uint64_t> pieceEnds_;
  std::size_t pieceEnd_ = 0;

  // The guessed window at the next segment's start, its next piece end at
  // pieceEnds_[guessEnd_].
  TWindowState guess_;
  std::size_t guessEnd_ = 0;
  std::uint64_t guessPos_ = 0;
  // Guesses that came to little make the next ones wait: segments to go
  // without one, and how many failed in a row.
  unsigned guessPause_ = 0;
  unsigned guessFailures_ = 0;

  // Shared with the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable parsed_;
  std::unique_ptr<TTrueState> true_;
  bool trueIdle_ = true;  // no thread holds the true parse
  parallel::TSegment* firstWaiting_ = nullptr;  // the first segment, its true parse not yet started
  parallel::TSegment* lastLaunched_ = nullptr;
  std::exception_ptr failure_;
  std::atomic<bool> stop_{false};

  std::deque<std::unique_ptr<parallel::TSegment>> parsing_;
  std::deque<std::unique_ptr<parallel::TCoding>> coding_;
  std::unique_ptr<parallel::TSegment> previous_;  // the last completed segment
  std::vector<std::unique_ptr<parallel::TSegment>> spareSegments_;
  std::vector<std::vector<std::uint32_t>> spareTokens_;  // parses' token buffers
  std::mutex findersMutex_;
  std::vector<std::unique_ptr<TMatchFinder>> spareFinders_;  // under findersMutex_
  std::unique_ptr<parallel::TCutter> cutter_;
  TBitWriter bits_;
  TParallelTrace* trace_ = nullptr;
  // Last, so that it goes first: its jobs use the segments and codings.
  std::unique_ptr<TWorkerPool> pool_;
};

}  // namespace surfex::deflate
