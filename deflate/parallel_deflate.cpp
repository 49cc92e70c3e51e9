// Why splicing gives zlib's bytes.
//
// zlib's lazy parse is a function of its state at the top of a step: the
// position, the pending match (its length, its distance, whether the byte
// before is still undecided), the window (where window position 0 lies and
// how far input has been read, which decide the candidates it may take and
// the lookahead), and the hash chains. Two parses of the same input whose
// states agree at the top of a step make the same symbols from there on.
//
// The hash chains need no comparing. Before the end of the input every
// step has at least 262 bytes ahead (the window is refilled below that,
// and a segment knows its piece ends two windows past its end), so every
// position is entered into the chains, the positions inside a match
// included: whichever parse got there, the chains at a position hold every
// earlier position, newest first. At the end of the input the positions
// left out are those of the last two bytes, which have no three bytes to
// hash in any parse. A parse that starts mid-stream therefore enters the
// window behind it into fresh chains and has zlib's chains from its first
// step. So the states compared are the position, the pending match and the
// window (`TMark`). Nor need two parses agree on whether their match
// finders keep the 4-byte chain: a search finds the same match either way.
//
// A segment's data holds one whole window before its start: at the
// segment's first step the farthest candidate lies kMaxDistance (32,506)
// bytes back, and index 0 of a buffer stands for "no candidate", so the
// history must be longer than that. Its steps end at the first one at or
// past its end; the last starts at most one byte before the end and may
// compare up to kMaxMatch bytes from there, so the data must run at least
// kMaxMatch - 1 bytes past the end (the tail). A step never reads ahead of
// what zlib has read, and zlib reads to at most two windows past its
// position, so a segment is launched once the piece ends are known that
// far past its tail.
//
// The true state is the state at the top of the first step of the next
// segment that no parse has made yet: it is known once the true parse of
// the segment before has ended. The true parse of a segment starts there
// at once, on the thread that ended the one before. A guessed parse of the
// segment, started earlier from a made-up state (the byte before it still
// undecided with no match, as amid literals, and the window as if every
// byte were a step), publishes its state at the first step past every
// kMarkSpacing bytes; amid literals the true parse meets it at its first
// step, before entering any history of its own (or, where the guess is
// still entering its own, once it has). Where the true parse, at the same
// mark, finds the same state, it stops: the guess's symbols from that mark
// on are the true ones, and the guess, running on, is the true parse from
// then on. Where the true parse reaches a mark the guess has not, the
// guess is behind and can never help: it is told to stop. The true parse
// never waits for a guess.
//
// A guess that is never met is work thrown away. A guess that has stepped
// only kMaxMatch bytes at a time for its first marks (identical rows) gives
// up by itself: the true parse, stepping the same way, meets it only where
// their steps happen to fall on the same bytes. A guess met must run to
// its end, so meeting and giving up are settled by one atomic exchange of
// the guess's fate, whichever comes first. A guess is given up once the
// true parse has missed a quarter of a segment of its marks in a row, and
// after guesses that failed (not met in the first half of their segment)
// the next segments get none, for 1, 3, 7 ... 31 segments: where guesses
// never meet, the cost tends to that of the sequential encoder.
//
// Blocks are cut on the caller's thread in stream order from the spliced
// symbols, 16,383 symbols each (zlib's count), with the window's origin as
// it stood at each block's last symbol deciding whether a stored block is
// allowed; the codings run on the threads and are joined in order.

#include "deflate/parallel_deflate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "deflate/block_coder.h"
#include "deflate/check.h"

namespace surfex::deflate {

// The window slid at the step at `pos`, after `symbols` symbols.
struct TParallelDeflate::TSlide {
  std::size_t symbols;
  std::uint64_t pos;
  std::uint64_t origin;
};

namespace {

// Bytes a segment keeps past its end for the matches that cross it.
constexpr std::size_t kTail = 1024;
static_assert(kTail >= kMaxMatch - 1, "a match from a segment's last byte must lie in its data");
// How far past a segment's end its piece ends must be known.
constexpr std::uint64_t kPieceLookahead = 2 * kWindowSize + 2 * kTail;
static_assert(kPieceLookahead >= 2 * kWindowSize + kMaxMatch, "zlib reads two windows past a step");
static_assert(kWindowSize > kMaxDistance, "a segment's history must hold its farthest candidate");
static_assert(kMinSegmentSize >= 2 * kWindowSize, "a stored block reaches back at most two windows");
// A guessed parse publishes its state at the first step past every this
// many bytes of its segment.
constexpr std::uint32_t kMarkSpacing = 1024;
static_assert(kMarkSpacing > kMaxMatch, "one step passes at most one mark");
// Marks a guess publishes in steps of kMaxMatch bytes alone before it gives
// up.
constexpr std::size_t kLockedMarks = 16;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// A guess's fate (TSegment::fate).
enum : int { kGuessRunning, kGuessMet, kGuessGaveUp };
// Guesses after failures in a row wait for up to 2^this - 1 segments.
constexpr unsigned kMaxGuessBackoff = 5;

// A parse's symbols as a segment keeps them: a match as its TSymbol, and a
// run of literals as one token of its length, the bytes being the
// segment's own. Noise then leaves a few tokens a segment rather than four
// bytes a byte: memory that the kernel would have to clear on first touch
// and the caches to carry to the cutter.
using TToken = std::uint32_t;
constexpr TToken kRunFlag = TToken{1} << 31;
static_assert(MakeMatch(kMaxMatch, kWindowSize) < kRunFlag, "a match never reads as a run");
constexpr bool IsRun(TToken t) noexcept { return (t & kRunFlag) != 0; }
constexpr std::uint32_t RunLength(TToken t) noexcept { return t & ~kRunFlag; }

struct TTokens {
  std::vector<TToken> tokens;
  std::size_t count = 0;  // symbols

  // LazyStep's output.
  void push_back(TSymbol s) {
    ++count;
    if (!IsLiteral(s)) {
      tokens.push_back(s);
    } else if (!tokens.empty() && IsRun(tokens.back()) && tokens.back() != ~TToken{0}) {
      ++tokens.back();
    } else {
      tokens.push_back(kRunFlag | 1);
    }
  }
  void clear() noexcept {
    tokens.clear();
    count = 0;
  }
};

// A guessed parse's state at the top of a step.
struct TMark {
  std::uint32_t pos;      // index in the segment's data
  std::uint32_t symbols;  // symbols the parse had made before it
  std::uint32_t tokens;   // tokens holding them
  std::uint32_t runPart;  // literals before the mark in the last token, if a run
  TParseState state;
  TWindowState window;
};

// Piece ends read from front to back, in a buffer that outlives it.
struct TEndsView {
  const std::uint64_t* next = nullptr;
  const std::uint64_t* end = nullptr;

  bool empty() const noexcept { return next == end; }
  std::uint64_t front() const noexcept { return *next; }
  void pop_front() noexcept { ++next; }
};

struct TCursor {
  std::uint32_t pos = 0;  // index in the segment's data
  TParseState state;
  TWindowState window;
  TEndsView ends;  // piece ends past window.readEnd
};

// The piece ends of `ends` past `readEnd`.
TEndsView EndsPast(const std::vector<std::uint64_t>& ends, std::uint64_t readEnd) noexcept {
  TEndsView view{ends.data(), ends.data() + ends.size()};
  view.next = std::upper_bound(view.next, view.end, readEnd);
  return view;
}

// A block's symbols, at most kBlockSymbols; filled through a bare pointer,
// since the cutter writes every symbol of the stream once.
using TBlockSymbols = std::unique_ptr<TSymbol[]>;

struct TOwnedBlock {
  TBlockSymbols symbols;
  std::size_t count = 0;
  std::vector<std::uint8_t> raw;  // only where a stored block is allowed; a
                                  // stored coded block points into it
  bool storedAllowed = false;
  bool last = false;
};

// Unwinds a parse once the stream is being torn down.
struct TStopped {};

// One parse's output over a segment.
struct TParsed {
  TTokens symbols;
  std::vector<TParallelDeflate::TSlide> slides;
  TCursor end;
  bool finalLiteral = false;
};

}  // namespace


struct TParallelDeflate::TSegment {
  // Set before any job starts, read-only then.
  std::uint64_t start = 0;  // stream position of its first step
  std::uint64_t stop = 0;   // its steps end at the first one at or past this
  std::uint64_t base = 0;   // stream position of data[0]
  bool last = false;
  bool guessed = false;
  std::vector<std::uint8_t> data;  // the window before start, the segment, a tail, slack
  std::vector<std::uint64_t> ends;  // piece ends past start, all that its parses may read
  TWindowState guessWindow;
  TSegment* next = nullptr;  // under the driver's mutex

  // The guess: marks[0, published) are final.
  std::vector<TMark> marks;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> guessOver{false};  // it publishes no more
  std::atomic<bool> abandon{false};    // the true parse is past it
  // Whether the true parse met the guess or the guess gave up, whichever
  // came first: a guess met is the true parse and runs to the end.
  std::atomic<int> fate{kGuessRunning};
  TParsed guess;

  // The true parse up to where it met the guess, or to the end.
  TParsed truth;

  // Under the driver's mutex.
  std::size_t met = kNone;  // the mark where the true parse met the guess
  bool guessDone = false;   // the guess job has returned
  bool late = false;        // the true parse was past the guess's start
  bool trueDone = false;

  std::uint64_t DataEnd() const noexcept { return base + data.size() - kReadSlack; }
  std::uint32_t Index(std::uint64_t pos) const noexcept { return static_cast<std::uint32_t>(pos - base); }
  bool Parsed() const noexcept { return trueDone && (!guessed || guessDone); }
};

struct TParallelDeflate::TCoding {
  std::vector<TOwnedBlock> blocks;
  std::vector<TCodedBlock> coded;
  std::future<void> done;
};

struct TParallelDeflate::TTrueState {
  std::uint64_t at = 0;
  TParseState state;
  TWindowState window;
};

// A segment's true symbols: the true parse's up to where it met the guess,
// the guess's from there.
struct TParallelDeflate::TSpliced {
  std::span<const TToken> parts[2];
  std::size_t count = 0;  // symbols in both
  std::vector<TSlide> slides;
  bool finalLiteral = false;
};

struct TParallelDeflate::TCutter {
  TBlockSymbols symbols = std::make_unique_for_overwrite<TSymbol[]>(kBlockSymbols);  // the open block's
  std::size_t count = 0;  // symbols in the open block
  std::uint64_t blockStart = 0;
  std::uint64_t covered = 0;  // stream position after the last symbol
  std::uint64_t origin = 0;
};

namespace {

// Steps the parse of `seg` from `c` to its first step at or past seg.stop,
// or to the end of the input in the last segment. `onTop(c, symbolCount)`
// sees the top of every step first and ends the run by returning true.
template <typename TOnTop>
bool RunParse(const TParallelDeflate::TSegment& seg, TMatchFinder& finder, TCursor& c, TParsed& out,
              TOnTop&& onTop) {
  const std::uint8_t* data = seg.data.data();
  const std::uint64_t stop = seg.stop - seg.base;
  for (;;) {
    if (!seg.last && c.pos >= stop) return false;
    if (onTop(std::as_const(c), std::as_const(out.symbols))) return true;
    const std::uint64_t at = seg.base + c.pos;
    if (c.window.readEnd - at < kMinLookahead) {
      const std::uint64_t origin = c.window.origin;
      c.window.Fill(at, c.ends);
      if (c.window.origin != origin) out.slides.push_back({out.symbols.count, at, c.window.origin});
      if (c.window.readEnd - at < kMinLookahead && !seg.last) {
        throw std::logic_error("segment parsed without its input");
      }
      if (c.window.readEnd == at) break;
    }
    const unsigned lookahead =
        static_cast<unsigned>(std::min<std::uint64_t>(c.window.readEnd - at, 2 * kMinLookahead));
    SURFEX_ASSERT(seg.last || c.pos + std::min(lookahead, kMaxMatch) <= seg.DataEnd() - seg.base);
    const TFloors floors = CandidateFloors(c.pos, OriginIndex(c.window.origin, seg.base));
    SURFEX_ASSERT(seg.base == 0 || at - seg.base > kMaxDistance);
    LazyStep(finder, data, c.pos, lookahead, floors.head, floors.chain, c.state, out.symbols);
  }
  if (c.state.matchAvailable) {
    out.symbols.push_back(MakeLiteral(data[c.pos - 1]));
    c.state.matchAvailable = false;
    out.finalLiteral = true;
  }
  return false;
}

// The hash chains as they stand at the step at index `pos`: every string
// before it that lies within reach.
void EnterHistory(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t pos) {
  finder.Clear();
  for (std::uint32_t i = pos > kWindowSize ? pos - kWindowSize + 1 : 1; i < pos; ++i) finder.Insert(data, i);
}

// The guessed parse of `seg`, publishing its marks; it ends early once the
// true parse is past it or the stream stops.
void ParseGuessed(TParallelDeflate::TSegment& seg, TMatchFinder& finder, const std::atomic<bool>& stop) {
  const std::uint32_t start = seg.Index(seg.start);
  if (seg.abandon.load(std::memory_order_relaxed)) return;
  EnterHistory(finder, seg.data.data(), start);
  TCursor c;
  c.pos = start;
  // Its first step decides the byte before the segment; a guessed segment
  // never starts the stream, so there is one.
  c.state.matchAvailable = true;
  c.window = seg.guessWindow;
  c.ends = EndsPast(seg.ends, c.window.readEnd);
  seg.guess.symbols.tokens.reserve(static_cast<std::size_t>(seg.stop - seg.start) + 64);
  std::size_t mark = 0;
  std::uint32_t markAt = start;
  // Tokens after the first two (the byte before the segment, and what
  // follows it) that were read, and whether all were matches of kMaxMatch.
  std::size_t read = 2;
  bool locked = true;
  RunParse(seg, finder, c, seg.guess, [&](const TCursor& top, const TTokens& out) {
    if (top.pos < markAt) return false;
    if (seg.abandon.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) return true;
    for (; locked && read < out.tokens.size(); ++read) {
      locked = !IsRun(out.tokens[read]) && LengthOf(out.tokens[read]) == kMaxMatch;
    }
    // Two parses that step kMaxMatch bytes at a time meet only where their
    // steps fall on the same bytes, which the true parse, arriving from
    // elsewhere, seldom does; a guess that has done nothing else for a
    // while gives up.
    if (locked && mark == kLockedMarks) {
      int running = kGuessRunning;
      if (seg.fate.compare_exchange_strong(running, kGuessGaveUp)) return true;
      locked = false;
    }
    SURFEX_ASSERT(mark < seg.marks.size() && top.pos - markAt < kMaxMatch);
    const std::uint32_t runPart = !out.tokens.empty() && IsRun(out.tokens.back()) ? RunLength(out.tokens.back()) : 0;
    seg.marks[mark] = {top.pos, static_cast<std::uint32_t>(out.count), static_cast<std::uint32_t>(out.tokens.size()),
                       runPart, top.state, top.window};
    seg.published.store(++mark, std::memory_order_release);
    markAt += kMarkSpacing;
    return false;
  });
  seg.guess.end = std::move(c);
}

void CodeBlocks(TParallelDeflate::TCoding& coding) {
  coding.coded.reserve(coding.blocks.size());
  for (const TOwnedBlock& b : coding.blocks) {
    TBlock block;
    block.symbols = std::span<const TSymbol>(b.symbols.get(), b.count);
    block.raw = b.raw;
    block.storedAllowed = b.storedAllowed;
    block.last = b.last;
    coding.coded.push_back(CodeBlock(block));
  }
}

}  // namespace

TParallelDeflate::TParallelDeflate(TByteSink sink, unsigned threads, std::size_t segmentSize)
    : sink_(std::move(sink)),
      threads_(std::max(threads, 1u)),
      segmentSize_(std::max(segmentSize, kMinSegmentSize)),
      adler_(AdlerStart()),
      true_(std::make_unique<TTrueState>()),
      cutter_(std::make_unique<TCutter>()) {
  // What the input buffer holds at most while pieces are smaller than a
  // segment: a segment being gathered, the lookahead past it, the window
  // before it, and up to a segment already launched. Reserved at once, so
  // that growing it does not touch twice the memory it uses.
  input_.reserve(2 * segmentSize_ + kPieceLookahead + kWindowSize);
  sink_(kZlibHeader);
}

TParallelDeflate::~TParallelDeflate() {
  // Running parses end at their next mark; the pool, going first, drops
  // the jobs not started and waits for the rest.
  stop_.store(true);
}

void TParallelDeflate::Feed(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  // A row of a narrow image is a few bytes: no call for those.
  if (piece.size() <= 16) {
    for (const std::uint8_t b : piece) input_.push_back(b);
  } else {
    input_.insert(input_.end(), piece.begin(), piece.end());
  }
  inputEnd_ += piece.size();
  pieceEnds_.push_back(inputEnd_);
  LaunchReadySegments(false);
}

void TParallelDeflate::Finish() {
  LaunchReadySegments(true);
  UpdateAdler();
  while (!parsing_.empty()) CompleteOldest();
  while (!coding_.empty()) EmitOldestCoding();
  bits_.AlignToByte();
  bits_.MoveBytesTo(ready_);
  PutAdlerTrailer(ready_, adler_);
  sink_(ready_);
  ready_.clear();
}

// The checksum over the input not yet summed, in one call rather than one
// a piece.
void TParallelDeflate::UpdateAdler() {
  if (adlerEnd_ == inputEnd_) return;
  adler_ = AdlerUpdate(adler_, std::span<const std::uint8_t>(input_).subspan(
                                   static_cast<std::size_t>(adlerEnd_ - inputBase_)));
  adlerEnd_ = inputEnd_;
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

std::unique_ptr<TParallelDeflate::TSegment> TParallelDeflate::FreshSegment() {
  if (spareSegments_.empty()) return std::make_unique<TSegment>();
  // Buffers are reused: fresh ones would cost the kernel a page clearing
  // each.
  std::unique_ptr<TSegment> seg = std::move(spareSegments_.back());
  spareSegments_.pop_back();
  seg->data.clear();
  seg->next = nullptr;
  seg->published.store(0, std::memory_order_relaxed);
  seg->guessOver.store(false, std::memory_order_relaxed);
  seg->abandon.store(false, std::memory_order_relaxed);
  seg->fate.store(kGuessRunning, std::memory_order_relaxed);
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

  std::unique_ptr<TSegment> seg = FreshSegment();
  seg->truth.symbols.tokens = TakeSpareTokens();
  AdvanceGuess(nextStart_);
  seg->start = nextStart_;
  seg->stop = stop;
  seg->last = last;
  seg->base = nextStart_ > kWindowSize ? nextStart_ - kWindowSize : 0;
  const std::uint64_t dataEnd = last ? inputEnd_ : stop + kTail;
  seg->data.resize(static_cast<std::size_t>(dataEnd - seg->base) + kReadSlack);
  // An empty input has no buffer to copy from; memcpy must not see its null.
  if (dataEnd != seg->base) {
    std::memcpy(seg->data.data(), input_.data() + (seg->base - inputBase_),
                static_cast<std::size_t>(dataEnd - seg->base));
  }
  // The piece ends its parses may read: to two windows past its last step.
  {
    const auto first = pieceEnds_.begin() + static_cast<std::ptrdiff_t>(pieceEnd_);
    const auto upto = last ? pieceEnds_.end() : std::upper_bound(first, pieceEnds_.end(), stop + kPieceLookahead);
    seg->ends.assign(first, upto == pieceEnds_.end() ? upto : upto + 1);
  }
  seg->guessWindow = guess_;
  seg->guessed = WorthGuessing(seg->start, dataEnd);
  if (seg->guessed) {
    seg->guess.symbols.tokens = TakeSpareTokens();
    seg->marks.resize(static_cast<std::size_t>((dataEnd - seg->start) / kMarkSpacing) + 2);
  }

  nextStart_ = stop;
  pieceEnd_ = static_cast<std::size_t>(
      std::upper_bound(pieceEnds_.begin() + static_cast<std::ptrdiff_t>(pieceEnd_), pieceEnds_.end(), nextStart_) -
      pieceEnds_.begin());
  // Ends both walks have passed go, once they are the larger part.
  const std::size_t passed = std::min(pieceEnd_, guessEnd_);
  if (passed > pieceEnds_.size() / 2) {
    pieceEnds_.erase(pieceEnds_.begin(), pieceEnds_.begin() + static_cast<std::ptrdiff_t>(passed));
    pieceEnd_ -= passed;
    guessEnd_ -= passed;
  }
  UpdateAdler();
  const std::uint64_t keepFrom = nextStart_ > kWindowSize ? nextStart_ - kWindowSize : 0;
  if (keepFrom - inputBase_ >= segmentSize_) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(keepFrom - inputBase_));
    inputBase_ = keepFrom;
  }

  TSegment* s = seg.get();
  // A lone segment has nothing to run beside: the caller parses it when it
  // waits, with no thread started.
  const bool alone = last && parsing_.empty() && previous_ == nullptr;
  bool startTrue = false;
  {
    const std::lock_guard lock(mutex_);
    if (lastLaunched_ != nullptr) lastLaunched_->next = s;
    lastLaunched_ = s;
    if (trueIdle_ && threads_ > 1 && !alone) {
      trueIdle_ = false;
      startTrue = true;
    }
  }
  parsing_.push_back(std::move(seg));
  if (startTrue) Submit([this, s] { TrueJob(s); }, true);
  if (s->guessed && threads_ > 1) Submit([this, s] { GuessJob(*s); }, false);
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
    while (seg != nullptr) seg = ParseTrue(*seg);
  } catch (const TStopped&) {
  } catch (...) {
    Fail(std::current_exception());
  }
}

TParallelDeflate::TSegment* TParallelDeflate::ParseTrue(TSegment& seg) {
  TCursor c;
  {
    const std::lock_guard lock(mutex_);
    c.pos = seg.Index(true_->at);
    c.state = true_->state;
    c.window = true_->window;
  }
  SURFEX_ASSERT(c.pos >= seg.Index(seg.start) && c.pos - seg.Index(seg.start) < kMaxMatch);
  c.ends = EndsPast(seg.ends, c.window.readEnd);

  // The first mark this parse can meet; past each it checks for the end
  // of the stream too.
  const std::uint32_t start = seg.Index(seg.start);
  const std::size_t first = (c.pos - start + kMarkSpacing - 1) / kMarkSpacing;
  std::size_t mark = seg.guessed ? first : kNone;
  std::uint32_t markAt = start + static_cast<std::uint32_t>(first * kMarkSpacing);
  std::size_t met = kNone;
  bool late = false;
  // Marks missed in a row before the guess is given up: parses that have
  // not met in a quarter of a segment seldom meet later.
  const std::size_t patience = std::max<std::size_t>(16, segmentSize_ / (4 * kMarkSpacing));
  std::size_t missed = 0;
  bool entered = false;  // this parse's finder holds its history
  auto meets = [&](const TCursor& top, const TTokens&) {
    if (top.pos < markAt) return false;
    if (stop_.load(std::memory_order_relaxed)) throw TStopped{};
    if (mark != kNone && mark >= seg.published.load(std::memory_order_acquire)) {
      // The guess publishes no more, or is behind and never catches up.
      if (!seg.guessOver.load(std::memory_order_acquire)) {
        // A guess that started at about the same time is still entering
        // its history: it is asked again once this parse has entered its
        // own, the time it would have taken anyway.
        if (!entered) return false;
        seg.abandon.store(true, std::memory_order_relaxed);
        late = true;
      }
      mark = kNone;
    }
    if (mark != kNone) {
      const TMark& m = seg.marks[mark];
      int running = kGuessRunning;
      if (m.pos == top.pos && m.state == top.state && m.window == top.window &&
          seg.fate.compare_exchange_strong(running, kGuessMet)) {
        met = mark;
        return true;
      }
      ++mark;
      if (++missed == patience) {
        seg.abandon.store(true, std::memory_order_relaxed);
        mark = kNone;
      }
    }
    markAt += kMarkSpacing;
    return false;
  };
  if (!meets(c, seg.truth.symbols)) {
    const TFinderLoan finder(*this);
    EnterHistory(*finder.finder, seg.data.data(), c.pos);
    entered = true;
    RunParse(seg, *finder.finder, c, seg.truth, meets);
  }

  const std::lock_guard lock(mutex_);
  seg.late = late;
  if (met != kNone) {
    seg.met = met;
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
TParallelDeflate::TSegment* TParallelDeflate::EndTrueLocked(TSegment& seg) {
  const TCursor& end = seg.met != kNone ? seg.guess.end : seg.truth.end;
  SURFEX_ASSERT(seg.last || (end.pos >= seg.Index(seg.stop) && end.pos - seg.Index(seg.stop) < kMaxMatch));
  true_->at = seg.base + end.pos;
  true_->state = end.state;
  true_->window = end.window;
  seg.trueDone = true;
  if (seg.next != nullptr && threads_ > 1 && !stop_.load()) return seg.next;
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
  if (threads_ == 1 || (trueIdle_ && !seg.trueDone)) {
    // Nothing runs this segment's parses: the caller does, the guess
    // first so that the true parse can meet it.
    trueIdle_ = false;
    lock.unlock();
    if (seg.guessed && threads_ == 1) GuessJob(seg);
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
  {
    const std::lock_guard lock(mutex_);
    if (lastLaunched_ == seg.get()) lastLaunched_ = nullptr;
  }

  if (seg->guessed && !seg->late) {
    // A guess pays when the true parse met it in the segment's first half;
    // one that started too late tells nothing.
    const bool paid = seg->met != kNone && 2 * seg->met * kMarkSpacing < seg->stop - seg->start;
    guessFailures_ = paid ? 0 : std::min(guessFailures_ + 1, kMaxGuessBackoff);
    guessPause_ = (1u << guessFailures_) - 1;
  }

  // The segment before was coded while this one was parsed: its blocks go
  // out first, so that their memory serves the blocks cut next.
  while (!coding_.empty()) EmitOldestCoding();
  auto coding = std::make_unique<TCoding>();
  TSpliced spliced;
  Splice(*seg, spliced);
  Cut(*seg, spliced, *coding);

  TCoding* c = coding.get();
  // The stream waits on codings in order, so they go before any parse. The
  // last segment's blocks are the last work there is: the caller codes
  // them.
  if (seg->last || threads_ == 1) {
    coding->done = std::async(std::launch::deferred, [c] { CodeBlocks(*c); });
  } else {
    coding->done = Submit([c] { CodeBlocks(*c); }, true);
  }
  coding_.push_back(std::move(coding));
  Recycle(std::move(seg));
}

// The true symbols of the segment: the true parse's up to where it met the
// guess, the guess's from there.
void TParallelDeflate::Splice(TSegment& seg, TSpliced& out) {
  out.parts[0] = seg.truth.symbols.tokens;
  out.count = seg.truth.symbols.count;
  out.slides = std::move(seg.truth.slides);
  out.finalLiteral = seg.truth.finalLiteral;
  if (seg.met == kNone) return;
  const TMark& mark = seg.marks[seg.met];
  std::vector<TToken>& guess = seg.guess.symbols.tokens;
  SURFEX_ASSERT(mark.tokens <= guess.size() && mark.symbols <= seg.guess.symbols.count);
  std::size_t from = mark.tokens;
  if (mark.runPart != 0) {
    // The run open at the mark may go on past it: what follows is the
    // guess's.
    TToken& open = guess[mark.tokens - 1];
    SURFEX_ASSERT(IsRun(open) && RunLength(open) >= mark.runPart);
    if (RunLength(open) != mark.runPart) {
      open -= mark.runPart;
      --from;
    }
  }
  const std::size_t shift = out.count - mark.symbols;
  for (const TSlide& slide : seg.guess.slides) {
    if (slide.pos >= seg.base + mark.pos) out.slides.push_back({slide.symbols + shift, slide.pos, slide.origin});
  }
  out.parts[1] = std::span<const TToken>(guess).subspan(from);
  out.count += seg.guess.symbols.count - mark.symbols;
  out.finalLiteral = seg.guess.finalLiteral;
}

// Cuts the blocks: 16,383 symbols each, bar the stream's last literal.
// Each block gets its symbols of its own, literal bytes read from the
// segment's data, so that the segment's buffers are free again once it is
// cut.
void TParallelDeflate::Cut(const TSegment& seg, const TSpliced& spliced, TCoding& coding) {
  TCutter& cut = *cutter_;
  const TSegment* prev = previous_.get();
  auto emit = [&](bool lastBlock) {
    TOwnedBlock b;
    b.symbols = std::exchange(cut.symbols, std::make_unique_for_overwrite<TSymbol[]>(kBlockSymbols));
    b.count = cut.count;
    b.storedAllowed = cut.blockStart >= cut.origin;
    b.last = lastBlock;
    if (b.storedAllowed) {
      b.raw.resize(static_cast<std::size_t>(cut.covered - cut.blockStart));
      for (std::uint64_t p = cut.blockStart; p < cut.covered;) {
        const TSegment& source = p >= seg.base ? seg : *prev;
        SURFEX_ASSERT(p >= source.base && p < source.DataEnd());
        const std::uint64_t n = std::min(cut.covered, source.DataEnd()) - p;
        std::memcpy(b.raw.data() + (p - cut.blockStart), source.data.data() + (p - source.base),
                    static_cast<std::size_t>(n));
        p += n;
      }
    }
    coding.blocks.push_back(std::move(b));
    cut.count = 0;
    cut.blockStart = cut.covered;
  };
  std::size_t index = 0;  // symbols taken so far, both parts
  std::size_t nextSlide = 0;
  // Ends the block once it is full, bar the stream's last literal.
  auto endIfFull = [&] {
    if (cut.count != kBlockSymbols) return;
    if (seg.last && spliced.finalLiteral && index == spliced.count) return;
    // The window as it stood when the block's last symbol was made.
    while (nextSlide < spliced.slides.size() && spliced.slides[nextSlide].symbols < index) {
      cut.origin = spliced.slides[nextSlide++].origin;
    }
    emit(false);
  };
  const std::uint8_t* data = seg.data.data();
  for (const std::span<const TToken> part : spliced.parts) {
    for (const TToken t : part) {
      if (!IsRun(t)) {
        cut.symbols[cut.count] = t;
        cut.covered += LengthOf(t);
        ++cut.count;
        ++index;
        endIfFull();
        continue;
      }
      // A run may be split between blocks. Every byte a segment's symbols
      // cover lies in its data.
      for (std::uint32_t left = RunLength(t); left != 0;) {
        const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(kBlockSymbols - cut.count, left));
        SURFEX_ASSERT(cut.covered >= seg.base && cut.covered + take <= seg.DataEnd());
        const std::uint8_t* bytes = data + (cut.covered - seg.base);
        TSymbol* to = cut.symbols.get() + cut.count;
        for (std::uint32_t i = 0; i < take; ++i) to[i] = MakeLiteral(bytes[i]);
        cut.covered += take;
        cut.count += take;
        index += take;
        left -= take;
        endIfFull();
      }
    }
  }
  SURFEX_ASSERT(index == spliced.count);
  while (nextSlide < spliced.slides.size()) cut.origin = spliced.slides[nextSlide++].origin;
  // The symbols cover the input up to the end's step, bar a byte left
  // undecided there.
  const TCursor& end = seg.met != kNone ? seg.guess.end : seg.truth.end;
  SURFEX_ASSERT(cut.covered + (end.state.matchAvailable ? 1 : 0) == seg.base + end.pos);
  if (seg.last) emit(true);
}

// Keeps the segment as the one before the next (stored blocks copy from
// it) and its buffers for later segments.
void TParallelDeflate::Recycle(std::unique_ptr<TSegment> seg) {
  for (TParsed* parsed : {&seg->truth, &seg->guess}) {
    std::vector<TToken>& tokens = parsed->symbols.tokens;
    if (tokens.capacity() != 0 && spareTokens_.size() <= UnderWay()) spareTokens_.push_back(std::move(tokens));
    tokens = {};
  }
  if (previous_) spareSegments_.push_back(std::move(previous_));
  previous_ = std::move(seg);
}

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
