// The password-guessing throttle on a fake clock, and holding a receiver while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "peer/errors.h"
#include "peer/hold.h"
#include "peer/session_queue.h"
#include "peer/throttle.h"

namespace qf::peer {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, for at most 10 s of real time.
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Harness {
  FakeClock clk;
  Throttle thr{clk};
  Context ctx = Context::Background();
  std::atomic<int> waits{0};

  HoldFunc hold() {
    return [this](Chan<bool>& q) -> Status {
      ++waits;
      auto r = q.Recv(ctx);
      if (!r && !Is(r.error(), ErrClosed)) return std::unexpected(r.error());
      return {};
    };
  }
  Result<Throttle::Outcome> attempt(bool ok, TimePoint arrival) {
    return thr.check(arrival, hold(), [ok] { return ok; });
  }
  Result<Throttle::Outcome> attempt(bool ok) { return attempt(ok, clk.Now()); }
};

TEST(Throttle, FiveFreeThenDoublingDelays) {
  Harness h;
  for (int i = 1; i <= 5; ++i) {
    auto r = h.attempt(false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->total, i);
  }
  EXPECT_EQ(h.clk.Pending(), 0u);

  const Duration delays[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  int total = 5;
  for (Duration d : delays) {
    TimePoint arrival = h.clk.Now();
    auto fut = std::async(std::launch::async, [&] { return h.attempt(false, arrival); });
    ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
    h.clk.Advance(d - 1ms);
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout) << "ran before " << d.count();
    h.clk.Advance(1ms);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->total, ++total);
  }
  EXPECT_EQ(h.thr.total(), total);
}

TEST(Throttle, DelayCountsFromLaterOfLastWaitAndArrival) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.attempt(false));
  TimePoint t0 = h.clk.Now();
  // The sixth waits 10 s from its arrival.
  auto first = std::async(std::launch::async, [&] { return h.attempt(false, t0); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(10s);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(first.get());
  // The seventh arrived at t0+5, during that wait: its 20 s count from the last wait (t0+10).
  auto second = std::async(std::launch::async, [&] { return h.attempt(false, t0 + 5s); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(15s);  // t0+25: arrival + 20 s, not yet
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  h.clk.Advance(5s);  // t0+30
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(second.get());
  // The eighth arrives 100 s after the last wait: its 40 s count from its own arrival.
  h.clk.Advance(100s);
  auto third = std::async(std::launch::async, [&] { return h.attempt(true); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(39s);
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  h.clk.Advance(1s);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  auto r = third.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->accepted);  // a right password after the wait is let in
  EXPECT_EQ(r->total, 7);
}

TEST(Throttle, AlreadyPassedDelayDoesNotWait) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.attempt(false));
  TimePoint arrival = h.clk.Now();
  h.clk.Advance(11s);  // e.g. the turn took that long
  auto r = h.attempt(true, arrival);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(h.clk.Pending(), 0u);
}

TEST(Throttle, FailuresOlderThanADayNoLongerCount) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.attempt(false));
  h.clk.Advance(24h);
  auto r = h.attempt(false);  // free again: no timer
  ASSERT_TRUE(r);
  EXPECT_EQ(h.clk.Pending(), 0u);
  EXPECT_EQ(r->total, 6);
  // Now one failure is recent, four more make five: the next one waits again.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.attempt(false));
  auto fut = std::async(std::launch::async, [&] { return h.attempt(true); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(10s);
  EXPECT_TRUE(fut.get()->accepted);
}

TEST(Throttle, FailedWaitIsReturnedAndTurnGivenBack) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.attempt(false));
  std::atomic<bool> ran{false};
  auto r = h.thr.check(h.clk.Now(), [](Chan<bool>&) -> Status { return Fail(errReceiverLeft); },
                       [&] { return ran = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errReceiverLeft));
  EXPECT_FALSE(ran);
  // The turn survives a failed wait on the delay too.
  int calls = 0;
  auto r2 = h.thr.check(h.clk.Now(),
                        [&](Chan<bool>& q) -> Status {
                          if (++calls == 2) return Fail(errReceiverLeft);
                          return q.TryRecv() ? Status{} : Fail("no token");
                        },
                        [&] { return true; });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), errReceiverLeft));
  EXPECT_EQ(h.clk.Pending(), 0u);  // the delay timer was stopped
  auto fut = std::async(std::launch::async, [&] { return h.attempt(true); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(10s);
  EXPECT_TRUE(fut.get()->accepted);
}

TEST(Throttle, OnlyOneThrottledAttemptAtATime) {
  Harness h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.attempt(false));
  auto a = std::async(std::launch::async, [&] { return h.attempt(false); });
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  auto b = std::async(std::launch::async, [&] { return h.attempt(false); });
  ASSERT_TRUE(eventually([&] { return h.waits.load() == 3; }));  // a: turn + delay, b: turn
  EXPECT_EQ(h.clk.Pending(), 1u);                                // b waits for its turn only
  h.clk.Advance(10s);
  ASSERT_TRUE(a.get());
  // b now has the turn: six failures, 20 s from a's wait.
  ASSERT_TRUE(eventually([&] { return h.clk.Pending() == 1; }));
  h.clk.Advance(20s);
  EXPECT_EQ(b.get()->total, 7);
}

// A fake clock that counts its timers: the hold arms one for each wait it starts, so once the
// count has grown, the hold has taken everything before and waits for that timer. Timers that
// fire are counted as Advance runs them.
class WatchedClock : public FakeClock {
 public:
  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) override {
    auto h = FakeClock::After(d, [this, fn = std::move(fn)] {
      ++fired_;
      fn();
    });
    {
      std::lock_guard lock(armMu_);
      ++arms_;
    }
    armCv_.notify_all();
    return h;
  }
  // Waits until `n` timers have been armed in all; false after 10 s.
  bool waitArms(size_t n) {
    std::unique_lock lock(armMu_);
    return armCv_.wait_for(lock, 10s, [&] { return arms_ >= n; });
  }
  size_t fired() const { return fired_.load(); }

 private:
  std::mutex armMu_;
  std::condition_variable armCv_;
  size_t arms_ = 0;
  std::atomic<size_t> fired_{0};
};

struct HoldHarness {
  WatchedClock clk;
  SessionQueue in;
  std::mutex mu;
  std::vector<std::string> sent;
  Chan<bool> q{1};
  std::function<Status(const wire::Msg&)> send = [this](const wire::Msg& m) -> Status {
    std::lock_guard lock(mu);
    sent.push_back(m.T);
    return {};
  };
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  void relay(const std::string& t) {
    wire::Msg m;
    m.T = t;
    in.Post(SessionEvent::FromSignal(m));
  }
};

TEST(SessionHold, ReadyAtOnceSendsNothing) {
  HoldHarness h;
  h.q.TrySend(true);
  EXPECT_TRUE(sessionHold(Context::Background(), h.clk, h.in, h.send, h.q));
  Chan<bool> closed(1);
  closed.Close();
  EXPECT_TRUE(sessionHold(Context::Background(), h.clk, h.in, h.send, closed));
  EXPECT_EQ(h.count(), 0u);
}

TEST(SessionHold, WaitAtStartAndEverySixtySeconds) {
  HoldHarness h;
  auto fut = std::async(std::launch::async,
                        [&] { return sessionHold(Context::Background(), h.clk, h.in, h.send, h.q); });
  ASSERT_TRUE(h.clk.waitArms(1));
  EXPECT_EQ(h.count(), 1u);
  h.clk.Advance(59s);
  EXPECT_EQ(h.clk.fired(), 0u);
  h.clk.Advance(1s);
  ASSERT_TRUE(h.clk.waitArms(2));
  EXPECT_EQ(h.count(), 2u);
  // A stray message restarts the 60 s.
  h.clk.Advance(30s);
  h.relay("auth");
  ASSERT_TRUE(h.clk.waitArms(3));
  EXPECT_EQ(h.in.Size(), 0u) << "the message is taken";
  h.clk.Advance(59s);
  EXPECT_EQ(h.clk.fired(), 1u) << "the 60 s count from the stray message";
  h.clk.Advance(1s);
  ASSERT_TRUE(h.clk.waitArms(4));
  EXPECT_EQ(h.count(), 3u);
  h.q.Close();
  EXPECT_TRUE(fut.get());
  for (const auto& t : h.sent) EXPECT_EQ(t, "wait");
}

// A receiver is not held without end: after the limit the hold gives up with "timeout".
TEST(SessionHold, GivesUpAfterTheLimit) {
  HoldHarness h;
  auto fut = std::async(std::launch::async,
                        [&] { return sessionHold(Context::Background(), h.clk, h.in, h.send, h.q); });
  ASSERT_TRUE(h.clk.waitArms(1));
  h.clk.Advance(kHoldLimit - 1s);
  ASSERT_TRUE(eventually([&] { return h.count() >= 2; }));
  h.clk.Advance(1s);
  bool ended = fut.wait_for(30s) == std::future_status::ready;
  if (!ended) h.q.Close();  // lets the hold return so the test can end
  ASSERT_TRUE(ended) << "still holding after the limit";
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), kTimeout)) << st.error().Text();
}

TEST(SessionHold, LeaveAndCancel) {
  HoldHarness h;
  auto fut = std::async(std::launch::async,
                        [&] { return sessionHold(Context::Background(), h.clk, h.in, h.send, h.q); });
  h.relay("leave");
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errReceiverLeft));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut2 = std::async(std::launch::async, [&, c = ctx] { return sessionHold(c, h.clk, h.in, h.send, h.q); });
  cancel(std::nullopt);
  auto st2 = fut2.get();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), ErrCanceled));
}

}  // namespace
}  // namespace qf::peer
