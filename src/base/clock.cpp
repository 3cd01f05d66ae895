/*
 * Supplies time and one-shot timers in two forms: a process-wide clock whose timers run on a
 * detached thread, and a manual one whose timers run inside Advance. Both keep pending timers in a
 * map keyed by due time plus a sequence number, so the first element is the next to run and equal
 * due times run in order of creation. Callbacks run with the mutex released, so they may arm or
 * stop further timers. Stopping does not wait for a callback already taken from the queue.
 */
#include "base/clock.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace qf {

namespace {

// One thread runs every system timer; callbacks are expected to be short (they post elsewhere).
class TimerThread {
 public:
  struct Entry {
    std::function<void()> fn;
    bool stopped = false;
  };

  TimerThread() : thread_([this] { run(); }) { thread_.detach(); }

  std::shared_ptr<Entry> Add(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lock(mu_);
      queue_.emplace(std::make_pair(due, seq_++), e);
    }
    // The new timer may be due before the one the thread is sleeping for, so it must wake and look
    // again.
    cv_.notify_one();
    return e;
  }

  // Leaves the entry in the queue, where run() drops it at its due time; clearing fn releases what
  // the callback captured right away.
  void Stop(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu_);
    e->stopped = true;
    e->fn = nullptr;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      if (e->stopped || !e->fn) continue;
      auto fn = std::move(e->fn);
      e->stopped = true;
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::shared_ptr<Entry>> queue_;
  // Declared last because members are built in declaration order and the thread uses the mutex and
  // the queue at once.
  std::thread thread_;
};

TimerThread& timerThread() {
  static TimerThread* t = new TimerThread();  // lives for the whole process
  return *t;
}

class SystemTimerHandle : public TimerHandle {
 public:
  explicit SystemTimerHandle(std::shared_ptr<TimerThread::Entry> e) : e_(std::move(e)) {}
  void Stop() override { timerThread().Stop(e_); }

 private:
  std::shared_ptr<TimerThread::Entry> e_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) override {
    // Due times use the steady clock, so setting the wall clock does not shift timers, although
    // Now() follows it.
    auto due = std::chrono::steady_clock::now() + d;
    return std::make_shared<SystemTimerHandle>(timerThread().Add(due, std::move(fn)));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

struct FakeClock::Entry {
  std::function<void()> fn;
};

class FakeClock::Handle : public TimerHandle {
 public:
  Handle(FakeClock* c, std::pair<TimePoint, uint64_t> key) : c_(c), key_(key) {}
  void Stop() override {
    std::lock_guard lock(c_->mu_);
    c_->timers_.erase(key_);
  }

 private:
  // Not owned: the clock must outlive the calls to Stop() on its handles.
  FakeClock* c_;
  std::pair<TimePoint, uint64_t> key_;
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<TimerHandle> FakeClock::After(Duration d, std::function<void()> fn) {
  std::pair<TimePoint, uint64_t> key;
  {
    std::lock_guard lock(mu_);
    key = std::make_pair(now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d), seq_++);
    timers_.emplace(key, std::make_shared<Entry>(Entry{std::move(fn)}));
  }
  armed_.notify_all();
  return std::make_shared<Handle>(this, key);
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    // Fixed before any callback runs. With Advance(10s), a timer at 4s that arms another for 5s
    // later also gets that one run, at 9s.
    target = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        now_ = target;
        return;
      }
      // Set before the callback runs, so Now() inside it reads the timer's own due time, not the
      // target.
      now_ = it->first.first;
      e = it->second;
      timers_.erase(it);
    }
    e->fn();
  }
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::AwaitPending(size_t n, std::chrono::steady_clock::duration guard) const {
  std::unique_lock lock(mu_);
  return armed_.wait_for(lock, guard, [&] { return timers_.size() >= n; });
}

}  // namespace qf
