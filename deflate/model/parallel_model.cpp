#include "deflate/model/parallel_model.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "deflate/parallel_schedule_p.h"
#include "deflate/parallel_segment_p.h"

namespace surfex::deflate::model {

using parallel::TGuessFate;

static_assert(TRules{}.codingsLeft == parallel::kCodingsLeft, "the model's default rules are the encoder's");

namespace {

// The costs the replay asks of a segment's trace: where the trace stops
// short (a parse that met, or was met, needs no more), the rest is taken
// from the other parse, which after a meeting is the same parse.
class TCosts {
 public:
  TCosts(const TSegmentTrace& t, std::uint32_t spacing) : t_(t) {
    marks_ = static_cast<std::size_t>((t.stop - t.start + spacing - 1) / spacing);
    if (t.met == kNoMark && !t.trueMarks.empty()) marks_ = std::max(marks_, t.trueFirst + t.trueMarks.size());
    if (t.guessRan && !t.guessGaveUp) marks_ = std::max(marks_, t.guessMarks.size());
  }

  // Marks a parse of the whole segment passes.
  std::size_t Marks() const noexcept { return marks_; }

  // The guess's work up to its mark k, and to its end (k == Marks()).
  double Guess(std::size_t k) const {
    const std::vector<double>& g = t_.guessMarks;
    if (k < g.size()) return g[k];
    const double end = t_.guessGaveUp || g.empty() ? std::max(t_.guessEnd, g.empty() ? 0.0 : g.back()) : t_.guessEnd;
    if (!t_.guessGaveUp) return end;
    // A guess that gave up was not recorded further: on at its pace so far.
    const double pace = g.size() > 1 ? (g.back() - g.front()) / static_cast<double>(g.size() - 1) : 0;
    return end + pace * static_cast<double>(k - g.size());
  }

  // The true parse's work up to its mark j (j >= trueFirst), and to its
  // end (j == Marks()).
  double Truth(std::size_t j) const {
    const std::vector<double>& m = t_.trueMarks;
    const std::size_t i = j - t_.trueFirst;
    if (i < m.size()) return m[i];
    if (m.empty()) return j >= marks_ ? t_.trueEnd : 0;
    if (t_.met == kNoMark) return t_.trueEnd;
    // Past the meeting the guess's work is the true parse's.
    return m.back() + Guess(j) - Guess(t_.met);
  }

  const TSegmentTrace& trace() const noexcept { return t_; }

 private:
  const TSegmentTrace& t_;
  std::size_t marks_;
};

struct TSegmentState {
  bool launched = false;
  bool guessed = false;  // as launched: none where the true parse starts on it at once
  bool hasNext = false;  // the next segment is launched
  std::size_t published = 0;
  bool guessOver = false;
  bool guessDone = false;
  bool abandon = false;
  TGuessFate fate = TGuessFate::Running;
  std::size_t met = kNoMark;
  bool late = false;
  bool trueDone = false;
  bool coded = false;
  bool deferred = false;  // coded by the caller when emitted
  double guessWork = 0;
};

using TThen = std::function<void()>;

// One thread: a step of work under way, or a wait, or idle.
struct TAgent {
  double left = 0;
  bool working = false;
  TThen then;
  std::function<bool()> until;
};

class TReplayer {
 public:
  TReplayer(const TStreamWork& work, unsigned threads, unsigned cores, TRules rules)
      : work_(work), rules_(rules), threads_(std::max(threads, 1u)), cores_(cores), agents_(threads_ + 1), idle_(threads_ + 1, true),
        seg_(work.segments.size()) {
    costs_.reserve(work.segments.size());
    for (const TSegmentTrace& t : work.segments) costs_.emplace_back(t, work.markSpacing);
  }

  TReplay Run() {
    Caller(0);
    for (;;) {
      Settle();
      std::size_t active = 0;
      double least = std::numeric_limits<double>::infinity();
      for (const TAgent& a : agents_) {
        if (!a.working) continue;
        ++active;
        least = std::min(least, a.left);
      }
      if (active == 0) break;
      const double rate = cores_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(cores_) / static_cast<double>(active));
      out_.wall += least / rate;
      for (TAgent& a : agents_) {
        if (!a.working) continue;
        a.left -= least;
        out_.cpu += least;
      }
    }
    if (!finished_) throw std::logic_error("the replay stalled");
    for (std::size_t s = 0; s < seg_.size(); ++s) {
      if (!seg_[s].guessed) continue;
      if (seg_[s].met != kNoMark) {
        ++out_.met;
        const double before = costs_[s].Guess(seg_[s].met);
        out_.guessWasted += before;
        out_.guessUseful += seg_[s].guessWork - before;
      } else {
        out_.guessWasted += seg_[s].guessWork;
        if (seg_[s].late) ++out_.late;
        else ++out_.unmet;
      }
    }
    return out_;
  }

 private:
  static constexpr std::size_t kCaller = 0;

  void Work(std::size_t agent, double amount, TThen then) {
    TAgent& a = agents_[agent];
    a.left = std::max(amount, 0.0);
    a.working = true;
    a.then = std::move(then);
  }
  void Wait(std::size_t agent, std::function<bool()> until, TThen then) {
    TAgent& a = agents_[agent];
    a.until = std::move(until);
    a.then = std::move(then);
  }

  // Runs every step that has ended and every wait that is over, and gives
  // idle threads the queue's jobs, until nothing more changes.
  void Settle() {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < agents_.size(); ++i) {
        TAgent& a = agents_[i];
        if (a.working && a.left <= 0) {
          a.working = false;
          TThen then = std::move(a.then);
          a.then = nullptr;
          then();
          changed = true;
        } else if (a.until && a.until()) {
          a.until = nullptr;
          TThen then = std::move(a.then);
          a.then = nullptr;
          then();
          changed = true;
        }
      }
      for (std::size_t i = 1; i < agents_.size(); ++i) {
        TAgent& a = agents_[i];
        if (a.working || a.until || a.then || jobs_.empty() || !idle_[i]) continue;
        std::function<void(std::size_t)> job = std::move(jobs_.front());
        jobs_.pop_front();
        idle_[i] = false;
        job(i);
        changed = true;
      }
    }
  }

  void Submit(std::function<void(std::size_t)> job, bool urgent) {
    threadsStarted_ = true;
    if (urgent) {
      jobs_.push_front(std::move(job));
    } else {
      jobs_.push_back(std::move(job));
    }
  }
  TThen Idle(std::size_t agent) {
    return [this, agent] { idle_[agent] = true; };
  }

  std::size_t UnderWay() const noexcept { return parallel::SegmentsUnderWay(threads_); }

  // The caller: feeds the input up to what segment s needs, launches it,
  // and completes the oldest while too many are under way.
  void Caller(std::size_t s) {
    if (s == seg_.size()) return Finish();
    const TSegmentTrace& t = work_.segments[s];
    const std::uint64_t need = t.last ? work_.bytes : std::min(work_.bytes, t.stop + work_.lookahead);
    const double feed = work_.feedPerByte * static_cast<double>(need - fed_);
    fed_ = need;
    out_.caller += feed;
    Work(kCaller, feed, [this, s] { Launch(s); });
  }

  void Launch(std::size_t s) {
    if (parsing_.size() >= UnderWay()) return CompleteOldest([this, s] { Launch(s); });
    const TSegmentTrace& t = work_.segments[s];
    const parallel::TLaunchPlan plan = parallel::PlanLaunch({.threads = threads_,
                                                             .first = s == 0,
                                                             .last = t.last,
                                                             .alone = t.last && parsing_.empty() && !completedAny_,
                                                             .firstWaiting = firstWaiting_,
                                                             .trueIdle = trueIdle_,
                                                             .guessed = t.guessed});
    seg_[s].launched = true;
    if (s > 0) seg_[s - 1].hasNext = true;
    if (plan.startFirst || plan.startThis) {
      trueIdle_ = false;
      const std::size_t from = plan.startFirst ? 0 : s;
      Submit([this, from](std::size_t a) { TrueJob(from, a, Idle(a)); }, true);
    }
    if (plan.endWait) firstWaiting_ = false;
    if (plan.waitAsFirst) firstWaiting_ = true;
    seg_[s].guessed = plan.guessed;
    if (plan.guessOnThread) Submit([this, s](std::size_t a) { GuessJob(s, a, Idle(a)); }, false);
    parsing_.push_back(s);
    Caller(s + 1);
  }

  void Finish() {
    if (!parsing_.empty()) return CompleteOldest([this] { Finish(); });
    if (!coding_.empty()) return EmitOldest([this] { Finish(); });
    finished_ = true;
  }

  bool Parsed(std::size_t s) const {
    return seg_[s].trueDone && (!seg_[s].guessed || seg_[s].guessDone);
  }

  void CompleteOldest(TThen then) {
    const std::size_t s = parsing_.front();
    parsing_.pop_front();
    TThen after = [this, s, then] {
      Wait(kCaller, [this, s] { return Parsed(s); }, [this, s, then] { CutAndCode(s, then); });
    };
    const parallel::TCallerParse parse = parallel::CallerParse(threads_, trueIdle_, seg_[s].trueDone, seg_[s].guessed);
    if (parse == parallel::TCallerParse::None) return after();
    trueIdle_ = false;
    if (parse == parallel::TCallerParse::GuessThenTruth) {
      return GuessJob(s, kCaller, [this, s, after] { TrueJob(s, kCaller, after); });
    }
    TrueJob(s, kCaller, after);
  }

  // The segment is cut and its coding handed on; then the codings before
  // it go out, all but the newest rules_.codingsLeft.
  void CutAndCode(std::size_t s, TThen then) {
    completedAny_ = true;
    const TSegmentTrace& t = work_.segments[s];
    out_.caller += t.cut;
    Work(kCaller, t.cut, [this, s, then] {
      if (parallel::CallerCodes(threads_, work_.segments[s].last, threadsStarted_)) {
        seg_[s].deferred = true;
      } else {
        Submit(
            [this, s](std::size_t a) {
              out_.code += work_.segments[s].code;
              Work(a, work_.segments[s].code, [this, s, a] {
                seg_[s].coded = true;
                idle_[a] = true;
              });
            },
            true);
      }
      coding_.push_back(s);
      EmitAllBut(then);
    });
  }

  void EmitAllBut(TThen then) {
    if (coding_.size() > rules_.codingsLeft) return EmitOldest([this, then] { EmitAllBut(then); });
    then();
  }

  void EmitOldest(TThen then) {
    const std::size_t s = coding_.front();
    coding_.pop_front();
    const TSegmentTrace& t = work_.segments[s];
    TThen emit = [this, s, then] {
      out_.caller += work_.segments[s].emit;
      Work(kCaller, work_.segments[s].emit, then);
    };
    if (seg_[s].deferred) {
      out_.code += t.code;
      return Work(kCaller, t.code, emit);
    }
    Wait(kCaller, [this, s] { return seg_[s].coded; }, emit);
  }

  // The guess: publishes each mark as its work reaches it, unless the true
  // parse has given it up; a guess recorded as giving up does so there
  // unless it was met first.
  void GuessJob(std::size_t s, std::size_t a, TThen then) {
    if (seg_[s].abandon) return GuessOver(s, a, then);
    GuessStep(s, a, 0, 0, then);
  }
  void GuessStep(std::size_t s, std::size_t a, std::size_t k, double done, TThen then) {
    const TCosts& c = costs_[s];
    const double to = c.Guess(k);
    seg_[s].guessWork += to - done;
    Work(a, to - done, [this, s, a, k, to, then] {
      TSegmentState& st = seg_[s];
      const TCosts& costs = costs_[s];
      if (k == costs.Marks()) return GuessOver(s, a, then);
      if (st.abandon) return GuessOver(s, a, then);
      if (costs.trace().guessGaveUp && k == costs.trace().guessMarks.size() && st.fate == TGuessFate::Running) {
        st.fate = TGuessFate::GaveUp;
        return GuessOver(s, a, then);
      }
      st.published = k + 1;
      GuessStep(s, a, k + 1, to, then);
    });
  }
  void GuessOver(std::size_t s, std::size_t a, TThen then) {
    TSegmentState& st = seg_[s];
    st.guessOver = st.guessDone = true;
    // Met, the guess is the true parse, which goes on from here.
    if (st.met != kNoMark) return EndTrue(s, a, then);
    then();
  }

  // The true parse: at each mark, a meeting where the trace met, if the
  // guess has published that mark by then; a guess that has not is behind
  // and given up, as is one missed `patience` times in a row.
  void TrueJob(std::size_t s, std::size_t a, TThen then) {
    const std::size_t first = work_.segments[s].trueFirst;
    TrueStep(s, a, first, seg_[s].guessed ? first : kNoMark, 0, 0, false, then);
  }
  void TrueStep(std::size_t s, std::size_t a, std::size_t j, std::size_t compare, std::size_t missed, double done,
                bool entered, TThen then) {
    const TCosts& c = costs_[s];
    const double to = c.Truth(j);
    out_.truth += std::max(0.0, to - done);
    Work(a, to - done, [this, s, a, j, compare, missed, to, entered, then] {
      TrueMark(s, a, j, compare, missed, to, entered, then);
    });
  }
  void TrueMark(std::size_t s, std::size_t a, std::size_t j, std::size_t compare, std::size_t missed, double done,
                bool entered, TThen then) {
    const TCosts& c = costs_[s];
    TSegmentState& st = seg_[s];
    const TSegmentTrace& t = c.trace();
    if (j >= c.Marks()) {
      st.abandon = true;
      return EndTrue(s, a, then);
    }
    // A parse that met at once before entering its history was not timed
    // entering it: the guess's entering stands for it.
    const double history = t.trueEntered > 0 ? t.trueEntered : t.guessEntered;
    entered = entered || done >= history;
    const parallel::TGuessAtMark guess =
        compare == kNoMark ? parallel::TGuessAtMark::Over
                           : parallel::GuessAtMark(compare, st.published, st.guessOver, entered);
    if (guess == parallel::TGuessAtMark::Entering) {
      out_.truth += history - done;
      return Work(a, history - done, [this, s, a, j, compare, missed, then, history] {
        TrueMark(s, a, j, compare, missed, history, true, then);
      });
    }
    if (guess == parallel::TGuessAtMark::Behind) {
      st.abandon = true;
      st.late = true;
    }
    if (guess != parallel::TGuessAtMark::Compare) compare = kNoMark;
    if (compare != kNoMark) {
      if (j == t.met && st.fate == TGuessFate::Running) {
        st.fate = TGuessFate::Met;
        st.met = j;
        if (!st.guessDone) return then();
        return EndTrue(s, a, then);
      }
      ++compare;
      if (parallel::OutOfPatience(++missed, work_.patience)) {
        st.abandon = true;
        compare = kNoMark;
      }
    }
    TrueStep(s, a, j + 1, compare, missed, done, entered, then);
  }

  // The true state is known at the segment's end: the thread goes on with
  // the next segment's true parse if it is launched.
  void EndTrue(std::size_t s, std::size_t a, TThen then) {
    seg_[s].trueDone = true;
    if (parallel::TrueGoesOn(threads_, seg_[s].hasNext)) return TrueJob(s + 1, a, then);
    trueIdle_ = true;
    then();
  }

  const TStreamWork& work_;
  TRules rules_;
  unsigned threads_;
  unsigned cores_;
  std::vector<TAgent> agents_;
  std::vector<bool> idle_;
  std::vector<TCosts> costs_;
  std::vector<TSegmentState> seg_;
  std::deque<std::function<void(std::size_t)>> jobs_;
  std::deque<std::size_t> parsing_;
  std::deque<std::size_t> coding_;
  std::uint64_t fed_ = 0;
  bool trueIdle_ = true;
  bool firstWaiting_ = false;  // segment 0's true parse waits for a second segment
  bool completedAny_ = false;
  bool threadsStarted_ = false;
  bool finished_ = false;
  TReplay out_;
};

}  // namespace

TStreamWork RecordedWork(const TParallelTrace& trace, std::uint64_t bytes, double callerCpu, std::size_t segmentSize) {
  TStreamWork work;
  work.bytes = bytes;
  work.patience = parallel::MeetingPatience(segmentSize);
  work.lookahead = parallel::kPieceLookahead;
  work.markSpacing = parallel::kMarkSpacing;
  double steps = 0;
  for (const TSegmentTrace& t : trace.Segments()) {
    work.segments.push_back(t);
    const double truth = t.met != kNoMark ? t.trueMarks.back() : t.trueEnd;
    steps += (t.guessRan ? t.guessEnd : 0) + truth + t.cut + t.code + t.emit;
  }
  work.feedPerByte = std::max(0.0, callerCpu - steps) / static_cast<double>(std::max<std::uint64_t>(bytes, 1));
  return work;
}

TReplay Replay(const TStreamWork& work, unsigned threads, unsigned cores, TRules rules) {
  return TReplayer(work, threads, cores, rules).Run();
}

}  // namespace surfex::deflate::model
