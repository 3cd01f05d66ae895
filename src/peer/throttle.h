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
using holdFunc = std::function<Status(Chan<bool>& q)>;

class throttle {
 public:
  static constexpr int kFree = 5;
  static constexpr Duration kWindow = std::chrono::hours(24);
  static constexpr Duration kFirstDelay = std::chrono::seconds(10);
  static constexpr Duration kMaxDelay = std::chrono::seconds(300);

  explicit throttle(Clock& clk);

  struct outcome {
    bool accepted = false;
    int total = 0;
  };
  // Runs `attempt` (which verifies a proof) when the throttle lets it through.
  Result<outcome> check(TimePoint arrival, const holdFunc& wait, const std::function<bool()>& attempt);

  int total() const;

 private:
  void prune(TimePoint now);
  outcome finish(bool ok, bool inflight, bool waited);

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
