#include "deflate/parallel_parse_p.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "deflate/parallel_schedule_p.h"
#include "platform/check.h"

namespace surfex::deflate::parallel {

namespace {

// Steps the parse of `seg` from `c` to its first step at or past seg.stop,
// or to the end of the input in the last segment. `onTop(c, symbols)` sees
// the top of every step first and ends the run by returning true; before
// index onTop.NextTop() it returns false and changes nothing, so it is
// asked only at the top of each stretch and from there on.
template <typename TOnTop>
void RunParse(const TSegment& seg, TMatchFinder& finder, TCursor& c, TParsed& out, TOnTop&& onTop) {
  const std::uint8_t* data = seg.data.data();
  const std::uint64_t stop = seg.stop - seg.base;
  for (;;) {
    if (!seg.last && c.pos >= stop) return;
    if (onTop(std::as_const(c), std::as_const(out.symbols))) return;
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
        static_cast<unsigned>(std::min<std::uint64_t>(c.window.readEnd - at, kFullLookahead));
    SURFEX_ASSERT(seg.base == 0 || at - seg.base > kMaxDistance);
    const std::uint32_t origin = OriginIndex(c.window.origin, seg.base);
    if (c.window.readEnd - at >= kMinLookahead) {
      // Up to where zlib reads on, the segment's stop or what onTop wants to see.
      const auto readEnd = static_cast<std::uint32_t>(c.window.readEnd - seg.base);
      std::uint64_t end = std::min(readEnd - kMinLookahead + 1, onTop.NextTop());
      if (!seg.last) end = std::min(end, stop);
      const std::uint64_t lastStep = std::max<std::uint64_t>(end, c.pos + 1) - 1;
      SURFEX_ASSERT(seg.last || lastStep + std::min<std::uint64_t>(readEnd - lastStep, kMaxMatch) <=
                                    seg.DataEnd() - seg.base);
      LazyStretch(finder, data, c.pos, static_cast<std::uint32_t>(end), readEnd, origin, c.state, out.symbols,
                  std::numeric_limits<std::size_t>::max());
    } else {
      SURFEX_ASSERT(seg.last || c.pos + std::min(lookahead, kMaxMatch) <= seg.DataEnd() - seg.base);
      const TFloors floors = CandidateFloors(c.pos, origin);
      LazyStep(finder, data, c.pos, lookahead, floors.head, floors.chain, c.state, out.symbols);
    }
  }
  // The stream's end: the byte left undecided is a literal.
  if (c.state.matchAvailable) {
    out.symbols.push_back(MakeLiteral(data[c.pos - 1]));
    c.state.matchAvailable = false;
    out.finalLiteral = true;
  }
}

// The guess's side of the meeting: publishes its state at the first step
// past every kMarkSpacing bytes, and gives up where it has stepped only
// kMaxMatch bytes at a time for its first kLockedMarks marks.
class TMarkPublisher {
 public:
  TMarkPublisher(TSegment& seg, std::uint32_t start, const std::atomic<bool>& stop)
      : seg_(seg), stop_(stop), markAt_(start) {}

  std::uint32_t NextTop() const noexcept { return markAt_; }

  bool operator()(const TCursor& top, const TTokens& made) {
    if (top.pos < markAt_) return false;
    if (seg_.abandon.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) return true;
    if (GivesUp(made)) return true;
    SURFEX_ASSERT(mark_ < seg_.marks.size() && top.pos - markAt_ < kMaxMatch);
    const std::uint32_t runPart = !made.tokens.empty() && IsRun(made.tokens.back()) ? RunLength(made.tokens.back()) : 0;
    const auto symbols = static_cast<std::uint32_t>(made.count);
    const auto tokens = static_cast<std::uint32_t>(made.tokens.size());
    seg_.marks[mark_] = {top.pos, symbols, tokens, runPart, top.state, top.window};
    seg_.published.store(++mark_, std::memory_order_release);
    if (seg_.trace != nullptr) seg_.trace->GuessMark();
    markAt_ += kMarkSpacing;
    return false;
  }

 private:
  // Two parses that step kMaxMatch bytes at a time meet only where their
  // steps fall on the same bytes, which the true parse, arriving from
  // elsewhere, seldom does; a guess that has done nothing else for a while
  // gives up, unless the true parse has met it already.
  bool GivesUp(const TTokens& made) {
    for (; locked_ && read_ < made.tokens.size(); ++read_) {
      locked_ = !IsRun(made.tokens[read_]) && LengthOf(made.tokens[read_]) == kMaxMatch;
    }
    if (!locked_ || mark_ != kLockedMarks) return false;
    TGuessFate running = TGuessFate::Running;
    if (seg_.fate.compare_exchange_strong(running, TGuessFate::GaveUp)) return true;
    locked_ = false;
    return false;
  }

  TSegment& seg_;
  const std::atomic<bool>& stop_;
  std::size_t mark_ = 0;
  std::uint32_t markAt_;
  // Tokens after the first two (the byte before the segment, and what
  // follows it) that were read, and whether all were matches of kMaxMatch.
  std::size_t read_ = 2;
  bool locked_ = true;
};

}  // namespace

void EnterHistory(TMatchFinder& finder, const std::uint8_t* data, std::uint32_t pos) {
  finder.Clear();
  for (std::uint32_t i = pos > kWindowSize ? pos - kWindowSize + 1 : 1; i < pos; ++i) finder.Insert(data, i);
}

void ParseGuessed(TSegment& seg, TMatchFinder& finder, const std::atomic<bool>& stop) {
  const std::uint32_t start = seg.Index(seg.start);
  if (seg.abandon.load(std::memory_order_relaxed)) return;
  if (seg.trace != nullptr) seg.trace->GuessStart();
  EnterHistory(finder, seg.data.data(), start);
  if (seg.trace != nullptr) seg.trace->GuessEntered();
  TCursor c;
  c.pos = start;
  // Its first step decides the byte before the segment; a guessed segment
  // never starts the stream, so there is one.
  c.state.matchAvailable = true;
  c.window = seg.guessWindow;
  c.ends = EndsPast(seg.ends, c.window.readEnd);
  seg.guess.symbols.tokens.reserve(static_cast<std::size_t>(seg.stop - seg.start) + 64);
  RunParse(seg, finder, c, seg.guess, TMarkPublisher(seg, start, stop));
  if (seg.trace != nullptr) seg.trace->GuessEnd(seg.fate.load() == TGuessFate::GaveUp);
  seg.guess.end = std::move(c);
}

TMeeting::TMeeting(TSegment& seg, std::uint32_t from, std::size_t segmentSize, const std::atomic<bool>& stop)
    : seg_(seg), stop_(stop), patience_(MeetingPatience(segmentSize)) {
  // The first mark this parse can meet; past each it checks for the end of
  // the stream too.
  const std::uint32_t start = seg.Index(seg.start);
  const std::size_t first = (from - start + kMarkSpacing - 1) / kMarkSpacing;
  mark_ = seg.guessed ? first : kNone;
  markAt_ = start + static_cast<std::uint32_t>(first * kMarkSpacing);
  if (seg.trace != nullptr) seg.trace->TrueStart(first);
}

bool TMeeting::AtMark(const TCursor& top) {
  if (stop_.load(std::memory_order_relaxed)) throw TStopped{};
  if (mark_ != kNone) {
    const std::size_t published = seg_.published.load(std::memory_order_acquire);
    const bool over = mark_ >= published && seg_.guessOver.load(std::memory_order_acquire);
    switch (GuessAtMark(mark_, published, over, entered_)) {
      case TGuessAtMark::Compare:
        if (Compare(top)) return true;
        break;
      case TGuessAtMark::Entering:
        return false;
      case TGuessAtMark::Behind:
        seg_.abandon.store(true, std::memory_order_relaxed);
        late_ = true;
        mark_ = kNone;
        break;
      case TGuessAtMark::Over:
        mark_ = kNone;
        break;
    }
  }
  if (seg_.trace != nullptr) seg_.trace->TrueMark();
  markAt_ += kMarkSpacing;
  return false;
}

bool TMeeting::Compare(const TCursor& top) {
  const TMark& m = seg_.marks[mark_];
  TGuessFate running = TGuessFate::Running;
  if (m.pos == top.pos && m.state == top.state && m.window == top.window &&
      seg_.fate.compare_exchange_strong(running, TGuessFate::Met)) {
    met_ = mark_;
    if (seg_.trace != nullptr) seg_.trace->TrueMet(mark_);
    return true;
  }
  ++mark_;
  if (OutOfPatience(++missed_, patience_)) {
    seg_.abandon.store(true, std::memory_order_relaxed);
    mark_ = kNone;
  }
  return false;
}

void ParseTrue(TSegment& seg, TMatchFinder& finder, TCursor& c, TMeeting& meeting) {
  EnterHistory(finder, seg.data.data(), c.pos);
  meeting.Entered();
  if (seg.trace != nullptr) seg.trace->TrueEntered();
  RunParse(seg, finder, c, seg.truth, meeting);
  if (seg.trace != nullptr) seg.trace->TrueEnd();
}

}  // namespace surfex::deflate::parallel
