/*
 * Lets an attempt run at once while recent failures plus running free attempts stay below kFree;
 * past that, attempts take the single token in turn_ one by one and wait out a delay. check picks
 * the path and finish records the result under mu_, which is released while wait and attempt run.
 */
#include "peer/throttle.h"

namespace qf::peer {

Throttle::Throttle(Clock& clk) : clk_(clk) { turn_.TrySend(true); }

int Throttle::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Throttle::prune(TimePoint now) {
  while (!failures_.empty() && now - failures_.front() >= kWindow) failures_.pop_front();
}

Throttle::Outcome Throttle::finish(bool ok, bool inflight, bool waited) {
  std::lock_guard lock(mu_);
  TimePoint now = clk_.Now();
  if (inflight) --inflight_;
  if (!ok) {
    prune(now);
    failures_.push_back(now);
    ++total_;
  }
  if (waited) {
    last_ = now;
    haveLast_ = true;
  }
  return Outcome{ok, total_};
}

Result<Throttle::Outcome> Throttle::check(TimePoint arrival, const HoldFunc& wait,
                                          const std::function<bool()>& attempt) {
  {
    std::unique_lock lock(mu_);
    prune(clk_.Now());
    if (int(failures_.size()) + inflight_ < kFree) {
      ++inflight_;
      lock.unlock();
      bool ok = attempt();
      return finish(ok, true, false);
    }
  }

  if (auto st = wait(turn_); !st) return std::unexpected(st.error());
  // Whatever happens from here, the next throttled attempt gets its turn.
  struct GiveBack {
    Chan<bool>& t;
    ~GiveBack() { t.TrySend(true); }
  } back{turn_};

  Duration delay{};
  TimePoint base;
  TimePoint now;
  int n;
  {
    std::lock_guard lock(mu_);
    now = clk_.Now();
    prune(now);
    n = inflight_ + int(failures_.size());
    // The delay counts from the later of arrival and the end of the last delayed attempt, so
    // queued attempts are spaced out instead of falling due together.
    base = (haveLast_ && last_ > arrival) ? last_ : arrival;
  }
  if (n < kFree) {
    bool ok = attempt();
    return finish(ok, false, false);
  }
  int over = n - kFree;
  // With n = 7, over is 2 and the delay is 10 s * 4 = 40 s; from over = 5 on the cap applies.
  delay = over < 5 ? kFirstDelay * (int64_t(1) << over) : kMaxDelay;
  Duration remaining = base + delay - now;
  if (remaining > Duration::zero()) {
    auto due = std::make_shared<Chan<bool>>(1);
    auto timer = clk_.After(remaining, [due] { due->Close(); });
    auto st = wait(*due);
    timer->Stop();
    if (!st) return std::unexpected(st.error());
  }
  bool ok = attempt();
  return finish(ok, false, true);
}

}  // namespace qf::peer
