// The parallel encoder: zlib's stream from parses run side by side. The
// terms are those of doc/glossary.md.
//
// Algorithm
//
// The input is cut into segments of `segmentSize` bytes (kDefaultSegmentSize,
// at least kMinSegmentSize), at most SegmentsUnderWay of them in flight. The
// true state is the state at the top of the first step of the next segment
// that no parse has made yet: it is known once the true parse of the
// segment before has ended. The true parse of a segment starts there at once, on the
// thread that ended the one before (TrueJob); the first segment's waits for
// a second, so that a stream of one segment and its lookahead starts no
// thread and is parsed by the caller (PlanLaunch). A guessed parse of the
// segment, started earlier from a made-up state (the byte before it still
// undecided with no match, as amid literals, and the window as if every byte
// were a step: AdvanceGuess), publishes its state at the first step past
// every kMarkSpacing bytes (parallel_parse.cpp). Where the true parse, at
// the same mark, finds the same state, it stops (TMeeting): the guess's
// symbols from that mark on are the true ones, and the guess, running on,
// is the true parse from then on. Where the true parse reaches a mark the
// guess has not, the guess is behind and can never help: it is told to
// stop. The true parse never waits for a guess.
//
// Blocks are cut on the caller's thread in stream order from the spliced
// symbols (parallel_cut.cpp), kBlockSymbols each as zlib counts them, with
// the window's origin as it stood at each block's last symbol deciding
// whether a stored block is allowed; the codings run on the threads and are
// joined in order. So the bytes never depend on the number of threads
// (kMaxThreads at most) or on their timing.
//
// Why a splice is safe
//
// zlib's lazy parse is a function of its state at the top of a step: the
// position, the pending match (its length, its distance, whether the byte
// before is still undecided), the window (where window position 0 lies and
// how far input has been read, which decide the candidates it may take and
// the lookahead), and the hash chains. Two parses of the same input whose
// states agree at the top of a step make the same symbols from there on.
//
// The hash chains need no comparing. Before the end of the input every step
// has at least kMinLookahead (262) bytes ahead (the window is refilled below
// that, and a segment knows its piece ends kPieceLookahead past its end), so
// every position is entered into the chains, the positions inside a match
// included: whichever parse got there, the chains at a position hold every
// earlier position, newest first. At the end of the input the positions
// left out are those of the last two bytes, which have no three bytes to
// hash in any parse. A parse that starts mid-stream therefore enters the
// window behind it into fresh chains (EnterHistory) and has zlib's chains
// from its first step. So the states compared are the position, the pending
// match and the window (TMark, compared in TMeeting::Compare). Nor need two
// parses agree on whether their match finders keep the linked chains: a
// search finds the same match either way.
//
// Bounds
//
// A segment's data holds one whole window before its start: at the
// segment's first step the farthest candidate lies kMaxDistance (32,506)
// bytes back, and index 0 of a buffer stands for "no candidate", so the
// history must be longer than that (static_assert kWindowSize >
// kMaxDistance). Its steps end at the first one at or past its end; the last
// starts at most one byte before the end and may compare up to kMaxMatch
// bytes from there, so the data runs kTail bytes past the end (static_assert
// kTail >= kMaxMatch - 1). A step never reads ahead of what zlib has read,
// and zlib reads to at most two windows past its position, so a segment is
// launched once the piece ends are known kPieceLookahead past its end
// (static_assert kPieceLookahead >= 2 * kWindowSize + kMaxMatch). A stored
// block reaches back at most two windows, which lie within the segment and
// the one before it (static_assert kMinSegmentSize >= 2 * kWindowSize). One
// step passes at most one mark (static_assert kMarkSpacing > kMaxMatch).
//
// When a guess gives up
//
// A guess that is never met is work thrown away. A guess that has stepped
// only kMaxMatch bytes at a time for its first kLockedMarks marks (identical
// rows) gives up by itself: the true parse, stepping the same way, meets it
// only where their steps happen to fall on the same bytes. A guess met must
// run to its end, so meeting and giving up are settled by one exchange of
// the guess's fate (TGuessFate), whichever comes first. A guess is given up
// once the true parse has missed a quarter of a segment of its marks in a
// row (MeetingPatience), and after guesses that failed (not met in the
// first half of their segment) the next segments get none, for 1, 3, 7 ...
// 2^kMaxGuessBackoff - 1 segments: where guesses never meet, the cost tends
// to that of the sequential encoder. A segment launched while the true
// parse waits for input gets no guess at all: the true parse starts on it
// at once, and a guess could only be late (cheap streams, where the parse
// keeps up with the rows coming in).

#include "deflate/parallel_deflate.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "deflate/block_coder.h"
#include "platform/check.h"
#include "deflate/parallel_cut_p.h"
#include "deflate/parallel_parse_p.h"
#include "deflate/parallel_schedule_p.h"
#include "deflate/parallel_segment_p.h"
#include "deflate/row_pieces.h"

namespace surfex::deflate {

using namespace parallel;

namespace {

// Whether a block of a coding under way holds bytes of `data`: the block
// would be written from them when its coding goes out.
[[maybe_unused]] bool AnyCodingPointsInto(const std::deque<std::unique_ptr<TCoding>>& codings,
                                          std::span<const std::uint8_t> data) {
  const std::less<const std::uint8_t*> before;
  for (const auto& coding : codings) {
    for (const TOwnedBlock& block : coding->blocks) {
      if (!block.raw.empty() && !data.empty() && before(block.raw.data(), data.data() + data.size()) &&
          before(data.data(), block.raw.data() + block.raw.size()))
        return true;
    }
  }
  return false;
}

}  // namespace

struct TParallelDeflate::TTrueState {
  std::uint64_t at = 0;
  TParseState state;
  TWindowState window;
};

TParallelDeflate::TParallelDeflate(TByteSink sink, unsigned threads, std::size_t segmentSize)
    : sink_(std::move(sink)),
      threads_(std::max(threads, 1u)),
      segmentSize_(std::max(segmentSize, kMinSegmentSize)),
      frame_(sink_),
      true_(std::make_unique<TTrueState>()),
      cutter_(std::make_unique<TCutter>()) {}

TParallelDeflate::~TParallelDeflate() {
  // Running parses end at their next mark; the pool, going first, drops
  // the jobs not started and waits for the rest.
  stop_.store(true);
}

void TParallelDeflate::Feed(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  pieceEnds_.push_back(inputEnd_ + piece.size());
  Take(piece);
}

// Ends known ahead of the data are as a large piece's end: a segment
// copies those up to its lookahead's end and one past it either way.
void TParallelDeflate::FeedRows(std::span<const std::uint8_t> rows, std::size_t rowSize) {
  ForEachRowPieceEnd(inputEnd_, rows.size(), rowSize, [this](std::uint64_t end) { pieceEnds_.push_back(end); });
  Take(rows);
}

// A large input is gathered a segment at a time, so that no more than two
// segments' data gathers at once.
void TParallelDeflate::Take(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::uint64_t launchAt = nextStart_ + segmentSize_ + kPieceLookahead;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), launchAt - inputEnd_));
    Gather(bytes.first(n));
    bytes = bytes.subspan(n);
    LaunchReadySegments(false);
  }
}

void TParallelDeflate::Finish() {
  LaunchReadySegments(true);
  while (!parsing_.empty()) CompleteOldest();
  while (!coding_.empty()) EmitOldestCoding();
  frame_.Finish(bits_, sink_);
}

void TParallelDeflate::Gather(std::span<const std::uint8_t> bytes) {
  auto append = [this](TByteString& to, std::span<const std::uint8_t> from) {
    // Room for a short stream, then for the largest segment at once:
    // growing by halves would copy and touch its memory twice.
    if (to.capacity() - to.size() < from.size()) {
      const std::size_t small = std::size_t{64} << 10;
      to.reserve(to.size() + from.size() <= small ? small : kWindowSize + segmentSize_ + kPieceLookahead + kReadSlack);
    }
    // A row of a narrow image is a few bytes: no call for those.
    if (from.size() <= 16) {
      for (const std::uint8_t b : from) to.push_back(b);
    } else {
      to.insert(to.end(), from.begin(), from.end());
    }
  };
  append(gather_, bytes);
  const std::uint64_t nextBase = nextStart_ + segmentSize_ - kWindowSize;
  const std::uint64_t end = inputEnd_ + bytes.size();
  if (end > nextBase) append(gatherNext_, bytes.last(static_cast<std::size_t>(end - std::max(inputEnd_, nextBase))));
  inputEnd_ = end;
}

void TParallelDeflate::LaunchReadySegments(bool finishing) {
  for (;;) {
    const std::uint64_t stop = nextStart_ + segmentSize_;
    if (inputEnd_ >= stop + kPieceLookahead) {
      Launch(stop, false);
    } else {
      if (finishing) Launch(inputEnd_, true);
      return;
    }
  }
}

// Walks the window as if every byte were a step of its own, which is the
// guess a segment starts from.
void TParallelDeflate::AdvanceGuess(std::uint64_t to) {
  while (guessPos_ < to) {
    if (guess_.readEnd - guessPos_ < kMinLookahead) {
      TEndsView ends{pieceEnds_.data() + guessEnd_, pieceEnds_.data() + pieceEnds_.size()};
      guess_.Fill(guessPos_, ends);
      guessEnd_ = static_cast<std::size_t>(ends.next - pieceEnds_.data());
      if (guess_.readEnd - guessPos_ < kMinLookahead) {
        ++guessPos_;
        continue;
      }
    }
    guessPos_ = std::min(to, std::max(guessPos_ + 1, guess_.readEnd - (kMinLookahead - 1)));
  }
}

// A guess pays where the true parse is not at the segment's start already
// and the segment is long enough to share; after failures the guesses
// pause, longer the more failed in a row.
bool TParallelDeflate::WorthGuessing(std::uint64_t start, std::uint64_t stop) {
  if (start == 0 || stop - start < segmentSize_ / 4) return false;
  if (guessPause_ != 0) {
    --guessPause_;
    return false;
  }
  return true;
}

std::unique_ptr<TSegment> TParallelDeflate::FreshSegment() {
  if (spareSegments_.empty()) return std::make_unique<TSegment>();
  // Buffers are reused: fresh ones would cost the kernel a page clearing
  // each.
  std::unique_ptr<TSegment> seg = std::move(spareSegments_.back());
  spareSegments_.pop_back();
  SURFEX_ASSERT(seg->stage == TStage::Spare && !AnyCodingPointsInto(coding_, seg->data));
  seg->stage = TStage::Prepared;
  seg->data.clear();
  seg->next = nullptr;
  seg->published.store(0, std::memory_order_relaxed);
  seg->guessOver.store(false, std::memory_order_relaxed);
  seg->abandon.store(false, std::memory_order_relaxed);
  seg->fate.store(TGuessFate::Running, std::memory_order_relaxed);
  for (TParsed* parsed : {&seg->guess, &seg->truth}) {
    parsed->symbols.clear();
    parsed->slides.clear();
    parsed->end = {};
    parsed->finalLiteral = false;
  }
  seg->met = kNone;
  seg->guessDone = seg->trueDone = seg->late = false;
  return seg;
}

void TParallelDeflate::Launch(std::uint64_t stop, bool last) {
  while (parsing_.size() >= UnderWay()) CompleteOldest();
  std::unique_ptr<TSegment> seg = PrepareSegment(stop, last);
  nextStart_ = stop;
  DropPassedEnds();
  StartParses(std::move(seg));
}

// A segment from nextStart_ to `stop` with its data, the piece ends its
// parses may read and the guess's window, not yet shared with any thread.
std::unique_ptr<TSegment> TParallelDeflate::PrepareSegment(std::uint64_t stop, bool last) {
  std::unique_ptr<TSegment> seg = FreshSegment();
  seg->truth.symbols.tokens = TakeSpareTokens();
  AdvanceGuess(nextStart_);
  seg->start = nextStart_;
  seg->stop = stop;
  seg->last = last;
  seg->base = nextStart_ > kWindowSize ? nextStart_ - kWindowSize : 0;
  const std::uint64_t dataEnd = last ? inputEnd_ : stop + kTail;
  // The gathered data becomes the segment's, the one after's is gathered
  // next, and the spare buffer gathers the one after that.
  SURFEX_ASSERT(gather_.size() == inputEnd_ - seg->base && dataEnd <= inputEnd_ && adlerEnd_ >= seg->base);
  std::swap(seg->data, gather_);
  std::swap(gather_, gatherNext_);
  gatherNext_.clear();
  const auto size = static_cast<std::size_t>(dataEnd - seg->base);
  frame_.Sum(std::span<const std::uint8_t>(seg->data).subspan(static_cast<std::size_t>(adlerEnd_ - seg->base),
                                                              static_cast<std::size_t>(dataEnd - adlerEnd_)));
  adlerEnd_ = dataEnd;
  // The slack reads as zeros, whatever the buffer held before.
  seg->data.resize(size);
  seg->data.resize(size + kReadSlack, 0);
  // The piece ends its parses may read: to two windows past its last step.
  const auto first = pieceEnds_.begin() + static_cast<std::ptrdiff_t>(pieceEnd_);
  const auto upto = last ? pieceEnds_.end() : std::upper_bound(first, pieceEnds_.end(), stop + kPieceLookahead);
  seg->ends.assign(first, upto == pieceEnds_.end() ? upto : upto + 1);
  seg->guessWindow = guess_;
  seg->guessed = WorthGuessing(seg->start, dataEnd);
  if (seg->guessed) {
    seg->guess.symbols.tokens = TakeSpareTokens();
    seg->marks.resize(static_cast<std::size_t>((dataEnd - seg->start) / kMarkSpacing) + 2);
  }
  seg->trace = trace_ != nullptr ? trace_->Add(seg->start, seg->stop, seg->last, seg->guessed) : nullptr;
  return seg;
}

// Drops the piece ends that no segment from nextStart_ on needs, once they
// are the larger part.
void TParallelDeflate::DropPassedEnds() {
  pieceEnd_ = static_cast<std::size_t>(
      std::upper_bound(pieceEnds_.begin() + static_cast<std::ptrdiff_t>(pieceEnd_), pieceEnds_.end(), nextStart_) -
      pieceEnds_.begin());
  // Ends both walks have passed go.
  const std::size_t passed = std::min(pieceEnd_, guessEnd_);
  if (passed > pieceEnds_.size() / 2) {
    pieceEnds_.erase(pieceEnds_.begin(), pieceEnds_.begin() + static_cast<std::ptrdiff_t>(passed));
    pieceEnd_ -= passed;
    guessEnd_ -= passed;
  }
}

// Hands the segment to the threads as PlanLaunch says: a true parse, if
// no thread holds the true parse, and its guess.
void TParallelDeflate::StartParses(std::unique_ptr<TSegment> seg) {
  TSegment* s = seg.get();
  s->MoveTo(TStage::Launched);
  TSegment* startTrue = nullptr;
  bool guessOnThread = false;
  {
    const std::lock_guard lock(mutex_);
    if (lastLaunched_ != nullptr) lastLaunched_->next = s;
    lastLaunched_ = s;
    const TLaunchPlan plan = PlanLaunch({.threads = threads_,
                                         .first = s->start == 0,
                                         .last = s->last,
                                         .alone = s->last && parsing_.empty() && previous_ == nullptr,
                                         .firstWaiting = firstWaiting_ != nullptr,
                                         .trueIdle = trueIdle_,
                                         .guessed = s->guessed});
    if (plan.startFirst) startTrue = firstWaiting_;
    if (plan.startThis) startTrue = s;
    SURFEX_ASSERT(startTrue == nullptr || trueIdle_);
    if (startTrue != nullptr) trueIdle_ = false;
    if (plan.endWait) firstWaiting_ = nullptr;
    if (plan.waitAsFirst) firstWaiting_ = s;
    s->guessed = plan.guessed;
    guessOnThread = plan.guessOnThread;
  }
  parsing_.push_back(std::move(seg));
  if (startTrue != nullptr) Submit([this, startTrue] { TrueJob(startTrue); }, true);
  if (guessOnThread) Submit([this, s] { GuessJob(*s); }, false);
}

// Match finders go from parse to parse rather than living with segments:
// there are only as many as parses run at a time, which is memory a short
// stream would otherwise have the kernel clear for it. A reused finder
// keeps its judgement on linking.
struct TParallelDeflate::TFinderLoan {
  TParallelDeflate& owner;
  std::unique_ptr<TMatchFinder> finder;

  explicit TFinderLoan(TParallelDeflate& o) : owner(o) {
    {
      const std::lock_guard lock(owner.findersMutex_);
      if (!owner.spareFinders_.empty()) {
        finder = std::move(owner.spareFinders_.back());
        owner.spareFinders_.pop_back();
      }
    }
    if (!finder) finder = std::make_unique<TMatchFinder>();
  }
  ~TFinderLoan() {
    const std::lock_guard lock(owner.findersMutex_);
    try {
      owner.spareFinders_.push_back(std::move(finder));
    } catch (...) {
      // Without room to keep it the finder simply goes.
    }
  }
  TFinderLoan(const TFinderLoan&) = delete;
  TFinderLoan& operator=(const TFinderLoan&) = delete;
};

void TParallelDeflate::GuessJob(TSegment& seg) noexcept {
  TSegment* next = nullptr;
  try {
    const TFinderLoan finder(*this);
    ParseGuessed(seg, *finder.finder, stop_);
  } catch (...) {
    Fail(std::current_exception());
  }
  seg.guessOver.store(true, std::memory_order_release);
  {
    const std::lock_guard lock(mutex_);
    seg.guessDone = true;
    // The true parse met this guess and left the rest to it.
    if (seg.met != kNone && !stop_.load()) next = EndTrueLocked(seg);
  }
  parsed_.notify_all();
  if (next != nullptr) TrueJob(next);
}

// Runs the true parse from segment to segment for as long as the next one
// is there to take it.
void TParallelDeflate::TrueJob(TSegment* seg) noexcept {
  try {
    while (seg != nullptr) seg = ParseTrueSegment(*seg);
  } catch (const TStopped&) {
  } catch (...) {
    Fail(std::current_exception());
  }
}

TSegment* TParallelDeflate::ParseTrueSegment(TSegment& seg) {
  TCursor c;
  {
    const std::lock_guard lock(mutex_);
    c.pos = seg.Index(true_->at);
    c.state = true_->state;
    c.window = true_->window;
  }
  SURFEX_ASSERT(c.pos >= seg.Index(seg.start) && c.pos - seg.Index(seg.start) < kMaxMatch);
  c.ends = EndsPast(seg.ends, c.window.readEnd);
  TMeeting meeting(seg, c.pos, segmentSize_, stop_);
  if (!meeting(c, seg.truth.symbols)) {
    const TFinderLoan finder(*this);
    ParseTrue(seg, *finder.finder, c, meeting);
  }

  const std::lock_guard lock(mutex_);
  seg.late = meeting.Late();
  if (meeting.Met() != kNone) {
    seg.met = meeting.Met();
    // The guess, still running, is the true parse now: it ends it.
    if (!seg.guessDone) return nullptr;
  } else {
    seg.abandon.store(true, std::memory_order_relaxed);
    seg.truth.end = std::move(c);
  }
  TSegment* next = EndTrueLocked(seg);
  parsed_.notify_all();
  return next;
}

// Records the true state at the segment's end; returns the segment whose
// true parse the calling thread goes on with, if any.
TSegment* TParallelDeflate::EndTrueLocked(TSegment& seg) {
  SURFEX_ASSERT(seg.met == kNone || seg.guessed);
  const TCursor& end = seg.End();
  SURFEX_ASSERT(seg.last || (end.pos >= seg.Index(seg.stop) && end.pos - seg.Index(seg.stop) < kMaxMatch));
  true_->at = seg.base + end.pos;
  true_->state = end.state;
  true_->window = end.window;
  seg.trueDone = true;
  if (TrueGoesOn(threads_, seg.next != nullptr) && !stop_.load()) return seg.next;
  trueIdle_ = true;
  return nullptr;
}

void TParallelDeflate::Fail(std::exception_ptr failure) noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (failure_ == nullptr) failure_ = std::move(failure);
    stop_.store(true);
  }
  parsed_.notify_all();
}

void TParallelDeflate::WaitUntilParsed(TSegment& seg) {
  std::unique_lock lock(mutex_);
  const TCallerParse parse = CallerParse(threads_, trueIdle_, seg.trueDone, seg.guessed);
  if (parse != TCallerParse::None) {
    SURFEX_ASSERT(trueIdle_);
    trueIdle_ = false;
    lock.unlock();
    if (parse == TCallerParse::GuessThenTruth) GuessJob(seg);
    TrueJob(&seg);
    lock.lock();
  }
  parsed_.wait(lock, [&] { return failure_ != nullptr || seg.Parsed(); });
  if (failure_ != nullptr) std::rethrow_exception(failure_);
}

void TParallelDeflate::CompleteOldest() {
  std::unique_ptr<TSegment> seg = std::move(parsing_.front());
  parsing_.pop_front();
  WaitUntilParsed(*seg);
  seg->MoveTo(TStage::Parsed);
  {
    const std::lock_guard lock(mutex_);
    if (lastLaunched_ == seg.get()) lastLaunched_ = nullptr;
  }

  JudgeGuess(*seg);

  // The segment before may still be coding: it codes while this one is
  // cut, and its blocks go out once this one's coding is handed on. The
  // caller's cut and a worker's coding then overlap, which on many cores
  // is the stream's longest chain of serial work.
  CutAndCode(*seg);
  // Before the segment before goes to the spares: its stored blocks point
  // into its data.
  while (coding_.size() > kCodingsLeft) EmitOldestCoding();
  Recycle(std::move(seg));
}

void TParallelDeflate::CutAndCode(TSegment& seg) {
  const TTraceSpan cutSpan(seg.trace, &TSegmentTrace::cut);
  auto coding = std::make_unique<TCoding>();
  coding->trace = seg.trace;
  TSpliced spliced;
  Splice(seg, spliced);
  cutter_->Cut(seg, previous_.get(), spliced, *coding);
  seg.MoveTo(TStage::Cut);

  TCoding* c = coding.get();
  // The stream waits on codings in order, so they go before any parse.
  if (CallerCodes(threads_, seg.last, pool_ != nullptr)) {
    coding->done = std::async(std::launch::deferred, [c] { CodeBlocks(*c); });
  } else {
    coding->done = Submit([c] { CodeBlocks(*c); }, true);
  }
  coding_.push_back(std::move(coding));
}

// A guess pays when the true parse met it in the segment's first half; one
// that started too late tells nothing. After failures the guesses pause.
void TParallelDeflate::JudgeGuess(const TSegment& seg) {
  if (!seg.guessed || seg.late) return;
  const bool paid = seg.met != kNone && 2 * seg.met * kMarkSpacing < seg.stop - seg.start;
  guessFailures_ = paid ? 0 : std::min(guessFailures_ + 1, kMaxGuessBackoff);
  guessPause_ = (1u << guessFailures_) - 1;
}

// Keeps the segment as the one before the next (stored blocks copy from
// it) and its buffers for later segments.
void TParallelDeflate::Recycle(std::unique_ptr<TSegment> seg) {
  for (TParsed* parsed : {&seg->truth, &seg->guess}) {
    std::vector<TToken>& tokens = parsed->symbols.tokens;
    if (tokens.capacity() != 0 && spareTokens_.size() <= UnderWay()) spareTokens_.push_back(std::move(tokens));
    tokens = {};
  }
  if (previous_) {
    previous_->MoveTo(TStage::Spare);
    spareSegments_.push_back(std::move(previous_));
  }
  seg->MoveTo(TStage::Kept);
  previous_ = std::move(seg);
}

std::size_t TParallelDeflate::UnderWay() const noexcept { return SegmentsUnderWay(threads_); }

unsigned TParallelDeflate::ThreadsStarted() const noexcept { return pool_ ? pool_->ThreadCount() : 0; }

std::future<void> TParallelDeflate::Submit(std::function<void()> job, bool urgent) {
  if (!pool_) pool_ = std::make_unique<TWorkerPool>(threads_);
  return pool_->Submit(std::move(job), urgent);
}

std::vector<std::uint32_t> TParallelDeflate::TakeSpareTokens() {
  if (spareTokens_.empty()) return {};
  std::vector<std::uint32_t> tokens = std::move(spareTokens_.back());
  spareTokens_.pop_back();
  tokens.clear();
  return tokens;
}

void TParallelDeflate::EmitOldestCoding() {
  std::unique_ptr<TCoding> coding = std::move(coding_.front());
  coding_.pop_front();
  coding->done.get();
  const TTraceSpan emitSpan(coding->trace, &TSegmentTrace::emit);
  // Straight from the writer's buffer and from stored blocks' own bytes:
  // a copy of all the output would cost memory the size of a segment.
  auto send = [this](std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) sink_(bytes);
  };
  for (const TCodedBlock& block : coding->coded) {
    AppendBlockBits(bits_, block);
    if (block.kind != TBlockKind::Stored) continue;
    send(bits_.TakeBytes());
    send(block.stored);
  }
  send(bits_.TakeBytes());
}

}  // namespace surfex::deflate
