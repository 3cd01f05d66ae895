// Time as the session logic sees it: a real clock and a fake one for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qf {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A pending callback of Clock::After; Stop() prevents it from running if it has not started.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once after d, on a thread of the clock's choosing (never the caller's, for the real
  // clock; the advancing thread, for the fake one). Callers post from fn to their own strand.
  virtual std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) = 0;
};

// The system clock; its timers run on one shared timer thread.
Clock& SystemClock();

// A clock that moves only when a test advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint Now() const override;
  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) override;
  // Moves time forward, running every timer that falls due in order of its due time.
  void Advance(Duration d);
  // How many timers are waiting (lets tests wait until a task has armed its timer).
  size_t Pending() const;
  // Waits (woken by each new timer) until at least `n` timers are waiting; false when `guard`
  // of real time passed first (a hung task, not a slow one).
  bool AwaitPending(size_t n, std::chrono::steady_clock::duration guard = std::chrono::seconds(60)) const;

 private:
  struct Entry;
  class Handle;
  mutable std::mutex mu_;
  mutable std::condition_variable armed_;
  TimePoint now_;
  uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
};

}  // namespace qf
