#include "deflate/parallel_deflate.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "deflate/block_coder.h"

namespace surfex::deflate {
namespace {

// Bytes a segment keeps past its end for the matches that cross it.
constexpr std::size_t kTail = 1024;
// How far past a segment's end its piece ends must be known: zlib reads
// at most to the end of a window that starts behind the parse.
constexpr std::uint64_t kPieceLookahead = 2 * kWindowSize + 2 * kTail;
// A guessed parse keeps its states this far into its segment for the true
// parse to meet it.
constexpr std::uint32_t kMarkRange = kWindowSize;

// A guessed parse's state at the top of a step.
struct TMark {
  std::uint32_t pos;      // index in the segment's data
  std::uint32_t symbols;  // symbols the parse had made before it
  TParseState state;
  TWindowState window;
};

// The window slid at the step at `pos`, after `symbols` symbols.
struct TSlide {
  std::size_t symbols;
  std::uint64_t pos;
  std::uint64_t origin;
};

struct TCursor {
  std::uint32_t pos = 0;  // index in the segment's data
  TParseState state;
  TWindowState window;
  std::deque<std::uint64_t> ends;  // piece ends past window.readEnd
};

void DropReadEnds(std::deque<std::uint64_t>& ends, std::uint64_t readEnd) {
  while (!ends.empty() && ends.front() <= readEnd) ends.pop_front();
}

struct TOwnedBlock {
  std::span<const TSymbol> symbols;  // in the coding job's own vectors
  std::vector<std::uint8_t> raw;     // only where a stored block is allowed
  bool storedAllowed = false;
  bool last = false;
};

// Input bytes that `symbols` stand for.
std::uint64_t CoveredBytes(std::span<const TSymbol> symbols) noexcept {
  std::uint64_t n = 0;
  for (const TSymbol s : symbols) n += IsLiteral(s) ? 1 : LengthOf(s);
  return n;
}

}  // namespace

struct TParallelDeflate::TSegment {
  std::uint64_t start = 0;  // stream position of its first step
  std::uint64_t stop = 0;   // its steps end at the first one at or past this
  std::uint64_t base = 0;   // stream position of data[0]
  bool last = false;
  std::vector<std::uint8_t> data;  // the window before start, the segment, a tail, slack
  std::deque<std::uint64_t> ends;  // piece ends past start
  TWindowState guess;
  std::vector<TSymbol> symbols;
  std::vector<TMark> marks;
  std::vector<TSlide> slides;
  TCursor end;
  bool finalLiteral = false;
  std::future<void> done;
  TMatchFinder finder;

  std::uint64_t DataEnd() const noexcept { return base + data.size() - kReadSlack; }
};

struct TParallelDeflate::TCoding {
  // The symbols the blocks point into: the segment's own, and copies of
  // the blocks that began in an earlier part.
  std::vector<TSymbol> parts[2];
  std::deque<std::vector<TSymbol>> joined;
  std::vector<TOwnedBlock> blocks;
  std::vector<TCodedBlock> coded;
  std::future<void> done;
};

struct TParallelDeflate::TTrueState {
  std::uint64_t at = 0;
  TParseState state;
  TWindowState window;
};

struct TParallelDeflate::TCutter {
  std::vector<TSymbol> open;  // the open block's symbols from earlier parts
  std::size_t count = 0;      // symbols in the open block
  std::uint64_t blockStart = 0;
  std::uint64_t covered = 0;  // stream position after the last symbol
  std::uint64_t origin = 0;
};

namespace {

// Steps the parse of `seg` from `c` to its first step at or past seg.stop,
// or to the end of the input in the last segment. `onTop(c, symbolCount)`
// sees the top of every step first and ends the run by returning true.
template <typename TOnTop>
bool RunParse(const TParallelDeflate::TSegment& seg, TMatchFinder& finder, TCursor& c,
              std::vector<TSymbol>& out, std::vector<TSlide>& slides, bool& finalLiteral,
              TOnTop&& onTop) {
  const std::uint8_t* data = seg.data.data();
  const std::uint64_t stop = seg.stop - seg.base;
  for (;;) {
    if (!seg.last && c.pos >= stop) return false;
    if (onTop(std::as_const(c), out.size())) return true;
    const std::uint64_t at = seg.base + c.pos;
    if (c.window.readEnd - at < kMinLookahead) {
      const std::uint64_t origin = c.window.origin;
      c.window.Fill(at, c.ends);
      if (c.window.origin != origin) slides.push_back({out.size(), at, c.window.origin});
      if (c.window.readEnd - at < kMinLookahead && !seg.last) {
        throw std::logic_error("segment parsed without its input");
      }
      if (c.window.readEnd == at) break;
    }
    const unsigned lookahead =
        static_cast<unsigned>(std::min<std::uint64_t>(c.window.readEnd - at, 2 * kMinLookahead));
    const TFloors floors = CandidateFloors(at, c.window.origin, seg.base);
    LazyStep(finder, data, c.pos, lookahead, floors.head, floors.chain, c.state, out);
  }
  if (c.state.matchAvailable) {
    out.push_back(MakeLiteral(data[c.pos - 1]));
    c.state.matchAvailable = false;
    finalLiteral = true;
  }
  return false;
}

// The hash chains as they stand at the step at index `pos`: every string
// before it that lies within reach.
void EnterHistory(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t pos) {
  finder.Clear();
  for (std::uint32_t i = pos > kWindowSize ? pos - kWindowSize + 1 : 1; i < pos; ++i) finder.Insert(data, i);
}

void ParseGuessed(TParallelDeflate::TSegment& seg) {
  const auto start = static_cast<std::uint32_t>(seg.start - seg.base);
  EnterHistory(seg.finder, seg.data.data(), start);
  TCursor c;
  c.pos = start;
  c.window = seg.guess;
  c.ends = seg.ends;
  DropReadEnds(c.ends, c.window.readEnd);
  seg.symbols.reserve(static_cast<std::size_t>(seg.stop - seg.start) + 64);
  // The stream's first segment starts in the true state: nothing has to
  // meet it.
  const std::uint32_t markRange = seg.start == 0 ? 0 : kMarkRange;
  RunParse(seg, seg.finder, c, seg.symbols, seg.slides, seg.finalLiteral,
           [&](const TCursor& top, std::size_t count) {
             if (top.pos - start < markRange) {
               seg.marks.push_back({top.pos, static_cast<std::uint32_t>(count), top.state, top.window});
             }
             return false;
           });
  seg.end = std::move(c);
}

void CodeBlocks(TParallelDeflate::TCoding& coding) {
  coding.coded.reserve(coding.blocks.size());
  for (const TOwnedBlock& b : coding.blocks) {
    TBlock block;
    block.symbols = b.symbols;
    block.raw = b.raw;
    block.storedAllowed = b.storedAllowed;
    block.last = b.last;
    coding.coded.push_back(CodeBlock(block));
  }
  coding.blocks.clear();
}

}  // namespace

TParallelDeflate::TParallelDeflate(TOutputSink sink, unsigned threads, std::size_t segmentSize)
    : sink_(std::move(sink)),
      threads_(std::max(threads, 1u)),
      segmentSize_(std::max(segmentSize, kMinSegmentSize)),
      adler_(AdlerStart()),
      cutter_(std::make_unique<TCutter>()) {
  sink_(kZlibHeader);
}

TParallelDeflate::~TParallelDeflate() = default;

void TParallelDeflate::Feed(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  adler_ = AdlerUpdate(adler_, piece);
  input_.insert(input_.end(), piece.begin(), piece.end());
  inputEnd_ += piece.size();
  pieceEnds_.push_back(inputEnd_);
  guessEnds_.push_back(inputEnd_);
  LaunchReadySegments(false);
}

void TParallelDeflate::Finish() {
  LaunchReadySegments(true);
  while (!parsing_.empty()) CompleteOldest();
  while (!coding_.empty()) EmitOldestCoding();
  bits_.AlignToByte();
  bits_.MoveBytesTo(ready_);
  PutAdlerTrailer(ready_, adler_);
  sink_(ready_);
  ready_.clear();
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
      guess_.Fill(guessPos_, guessEnds_);
      if (guess_.readEnd - guessPos_ < kMinLookahead) {
        ++guessPos_;
        continue;
      }
    }
    guessPos_ = std::min(to, std::max(guessPos_ + 1, guess_.readEnd - (kMinLookahead - 1)));
  }
}

void TParallelDeflate::Launch(std::uint64_t stop, bool last) {
  while (parsing_.size() >= UnderWay()) CompleteOldest();

  // Buffers are reused: fresh ones would cost the kernel a page clearing
  // each.
  std::unique_ptr<TSegment> seg;
  if (!spareSegments_.empty()) {
    seg = std::move(spareSegments_.back());
    spareSegments_.pop_back();
    seg->data.clear();
    seg->marks.clear();
    seg->slides.clear();
    seg->finalLiteral = false;
    seg->end = {};
  } else {
    seg = std::make_unique<TSegment>();
  }
  seg->symbols = TakeSpareSymbols();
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
  seg->ends = pieceEnds_;
  seg->guess = guess_;

  nextStart_ = stop;
  while (!pieceEnds_.empty() && pieceEnds_.front() <= nextStart_) pieceEnds_.pop_front();
  const std::uint64_t keepFrom = nextStart_ > kWindowSize ? nextStart_ - kWindowSize : 0;
  if (keepFrom - inputBase_ >= segmentSize_) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(keepFrom - inputBase_));
    inputBase_ = keepFrom;
  }

  TSegment* s = seg.get();
  // A last segment with nothing before it in flight has nothing to run
  // beside: the caller parses it when it waits, without a thread's start.
  const bool alone = last && parsing_.empty();
  seg->done = alone ? std::async(std::launch::deferred, [s] { ParseGuessed(*s); })
                    : Start([s] { ParseGuessed(*s); }, false);
  parsing_.push_back(std::move(seg));
}

void TParallelDeflate::CompleteOldest() {
  std::unique_ptr<TSegment> seg = std::move(parsing_.front());
  parsing_.pop_front();
  seg->done.get();

  auto coding = std::make_unique<TCoding>();
  std::vector<TSymbol>& symbols = coding->parts[0];
  symbols = TakeSpareSymbols();
  std::size_t fromGuess = 0;  // where the guessed parse's symbols take over
  std::vector<TSlide> slides;
  bool finalLiteral = false;
  TCursor end;
  if (!true_) {
    // The first segment starts in the true state.
    symbols = std::move(seg->symbols);
    slides = std::move(seg->slides);
    finalLiteral = seg->finalLiteral;
    end = std::move(seg->end);
    true_ = std::make_unique<TTrueState>();
  } else {
    const auto from = static_cast<std::uint32_t>(true_->at - seg->base);
    TCursor c;
    c.pos = from;
    c.state = true_->state;
    c.window = true_->window;
    c.ends = seg->ends;
    DropReadEnds(c.ends, c.window.readEnd);
    std::size_t next = 0;
    std::size_t met = seg->marks.size();
    auto meets = [&](const TCursor& top, std::size_t) {
      while (next < seg->marks.size() && seg->marks[next].pos < top.pos) ++next;
      if (next < seg->marks.size() && seg->marks[next].pos == top.pos &&
          seg->marks[next].state == top.state && seg->marks[next].window == top.window) {
        met = next;
        return true;
      }
      return false;
    };
    if (!meets(c, 0)) {
      if (!finder_) finder_ = std::make_unique<TMatchFinder>();
      EnterHistory(*finder_, seg->data.data(), from);
      RunParse(*seg, *finder_, c, symbols, slides, finalLiteral, meets);
    }
    if (met < seg->marks.size()) {
      const TMark& mark = seg->marks[met];
      fromGuess = mark.symbols;
      const std::size_t shift = symbols.size() - fromGuess;
      for (const TSlide& slide : seg->slides) {
        if (slide.pos >= seg->base + mark.pos) {
          slides.push_back({slide.symbols + shift, slide.pos, slide.origin});
        }
      }
      coding->parts[1] = std::move(seg->symbols);
      finalLiteral = seg->finalLiteral;
      end = std::move(seg->end);
    } else {
      end = std::move(c);
    }
  }
  true_->at = seg->base + end.pos;
  true_->state = end.state;
  true_->window = end.window;
  if (seg->symbols.capacity() != 0 && spareSymbols_.size() <= UnderWay()) {
    spareSymbols_.push_back(std::move(seg->symbols));
  }
  seg->symbols = {};

  // Cut the blocks: 16,383 symbols each, bar the stream's last literal.
  TCutter& cut = *cutter_;
  const TSegment* prev = previous_.get();
  auto emit = [&](std::span<const TSymbol> run, bool lastBlock) {
    TOwnedBlock b;
    if (cut.open.empty()) {
      b.symbols = run;
    } else {
      cut.open.insert(cut.open.end(), run.begin(), run.end());
      coding->joined.push_back(std::move(cut.open));
      cut.open = {};
      b.symbols = coding->joined.back();
    }
    b.storedAllowed = cut.blockStart >= cut.origin;
    b.last = lastBlock;
    if (b.storedAllowed) {
      b.raw.resize(static_cast<std::size_t>(cut.covered - cut.blockStart));
      for (std::uint64_t p = cut.blockStart; p < cut.covered;) {
        const TSegment& source = p >= seg->base ? *seg : *prev;
        const std::uint64_t n = std::min(cut.covered, source.DataEnd()) - p;
        std::memcpy(b.raw.data() + (p - cut.blockStart), source.data.data() + (p - source.base),
                    static_cast<std::size_t>(n));
        p += n;
      }
    }
    coding->blocks.push_back(std::move(b));
    cut.count = 0;
    cut.blockStart = cut.covered;
  };
  const std::span<const TSymbol> runs[2] = {
      coding->parts[0], std::span<const TSymbol>(coding->parts[1]).subspan(
                            std::min(fromGuess, coding->parts[1].size()))};
  const std::size_t total = runs[0].size() + runs[1].size();
  std::size_t index = 0;  // symbols taken so far, both runs
  std::size_t nextSlide = 0;
  for (const std::span<const TSymbol> run : runs) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < run.size();) {
      const std::size_t take = std::min(kBlockSymbols - cut.count, run.size() - i);
      cut.covered += CoveredBytes(run.subspan(i, take));
      cut.count += take;
      i += take;
      index += take;
      const bool streamsLastLiteral = seg->last && finalLiteral && index == total;
      if (cut.count == kBlockSymbols && !streamsLastLiteral) {
        // The window as it stood when the block's last symbol was made.
        while (nextSlide < slides.size() && slides[nextSlide].symbols < index) {
          cut.origin = slides[nextSlide++].origin;
        }
        emit(run.subspan(runStart, i - runStart), false);
        runStart = i;
      }
    }
    cut.open.insert(cut.open.end(), run.begin() + static_cast<std::ptrdiff_t>(runStart), run.end());
  }
  while (nextSlide < slides.size()) cut.origin = slides[nextSlide++].origin;
  if (seg->last) emit({}, true);

  TCoding* c = coding.get();
  // The stream waits on codings in order, so they go before any parse. The
  // last segment's blocks are the last work there is: the caller codes
  // them.
  coding->done = seg->last ? std::async(std::launch::deferred, [c] { CodeBlocks(*c); })
                           : Start([c] { CodeBlocks(*c); }, true);
  coding_.push_back(std::move(coding));
  while (coding_.size() > 1) EmitOldestCoding();
  if (previous_) spareSegments_.push_back(std::move(previous_));
  previous_ = std::move(seg);
}

std::future<void> TParallelDeflate::Start(std::function<void()> job, bool urgent) {
  if (threads_ == 1) return std::async(std::launch::deferred, std::move(job));
  if (!pool_) pool_ = std::make_unique<TWorkerPool>(threads_);
  return pool_->Submit(std::move(job), urgent);
}

std::vector<TSymbol> TParallelDeflate::TakeSpareSymbols() {
  if (spareSymbols_.empty()) return {};
  std::vector<TSymbol> symbols = std::move(spareSymbols_.back());
  spareSymbols_.pop_back();
  symbols.clear();
  return symbols;
}

void TParallelDeflate::EmitOldestCoding() {
  std::unique_ptr<TCoding> coding = std::move(coding_.front());
  coding_.pop_front();
  coding->done.get();
  for (std::vector<TSymbol>& part : coding->parts) {
    if (part.capacity() != 0 && spareSymbols_.size() <= UnderWay()) spareSymbols_.push_back(std::move(part));
  }
  for (const TCodedBlock& block : coding->coded) AppendBlock(bits_, block);
  bits_.MoveBytesTo(ready_);
  if (!ready_.empty()) sink_(ready_);
  ready_.clear();
}

}  // namespace surfex::deflate
