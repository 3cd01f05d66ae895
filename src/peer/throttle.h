// Slows down password guessing: after five failed proofs within 24 hours every further
// attempt waits, one at a time, for a delay that doubles up to five minutes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"

namespace qf::peer {

// Waits until the queue delivers a value (taking it) or is closed; may fail (for example
// when the waiting receiver leaves).
using HoldFunc = std::function<Status(Chan<bool>& q)>;

class Throttle {
 public:
  static constexpr int kFree = 5;
  static constexpr Duration kWindow = std::chrono::hours(24);
  static constexpr Duration kFirstDelay = std::chrono::seconds(10);
  static constexpr Duration kMaxDelay = std::chrono::seconds(300);

  explicit Throttle(Clock& clk);

  struct Outcome {
    bool accepted = false;
    int total = 0;
  };
  // Runs `attempt` (which verifies a proof) when the throttle lets it through.
  Result<Outcome> check(TimePoint arrival, const HoldFunc& wait, const std::function<bool()>& attempt);

  int total() const;

 private:
  void prune(TimePoint now);
  Outcome finish(bool ok, bool inflight, bool waited);

  Clock& clk_;
  mutable std::mutex mu_;
  std::deque<TimePoint> failures_;
  int total_ = 0;
  TimePoint last_{};
  bool haveLast_ = false;
  int inflight_ = 0;
  Chan<bool> turn_{1};
};

}  // namespace qf::peer
