/*
 * These tests drive ConnWatch through a sequence of connection states on a fake clock and check
 * its three outputs: the dead verdict that update returns, the Interrupted and Resumed events it
 * emits, and the loss callback its timer runs. Time moves only through Advance, so the 15 s limit
 * is tested to the millisecond without real waiting.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "peer/link.h"

namespace qf::peer {
namespace {

using namespace std::chrono_literals;
using S = PeerConnectionState;

// The clock and the counter are declared before the watch because it uses both, and members are
// destroyed in reverse order.
struct Fixture {
  FakeClock clock;
  std::atomic<int> losses{0};
  ConnWatch w{clock, [this] { losses++; }};
  std::vector<WatchEvent> emitted;
  bool update(S s) {
    return w.update(s, [&](WatchEvent e) { emitted.push_back(e); });
  }
};

TEST(ConnWatch, SecondDisconnectDoesNotRestartTimer) {
  Fixture f;
  EXPECT_FALSE(f.update(S::Disconnected));
  f.clock.Advance(10s);
  EXPECT_FALSE(f.update(S::Disconnected));
  f.clock.Advance(4999ms);
  EXPECT_EQ(f.losses, 0);
  f.clock.Advance(1ms);  // 15 s after the first
  EXPECT_EQ(f.losses, 1);
  EXPECT_EQ(f.emitted, std::vector<WatchEvent>{WatchEvent::Interrupted});
}

// Reconnecting at 14 s must disarm the timer: the further 60 s would otherwise run it at 15 s.
TEST(ConnWatch, InterruptedThenResumed) {
  Fixture f;
  EXPECT_FALSE(f.update(S::Disconnected));
  f.clock.Advance(14s);
  EXPECT_FALSE(f.update(S::Connected));
  f.clock.Advance(60s);
  EXPECT_EQ(f.losses, 0);
  EXPECT_EQ(f.emitted, (std::vector<WatchEvent>{WatchEvent::Interrupted, WatchEvent::Resumed}));
  EXPECT_FALSE(f.w.armed());
  // a new drop starts a new 15 s
  EXPECT_FALSE(f.update(S::Disconnected));
  f.clock.Advance(15s);
  EXPECT_EQ(f.losses, 1);
}

TEST(ConnWatch, DeadStatesAndOthers) {
  struct Case { S s; bool dead; };
  for (auto c : std::vector<Case>{{S::Failed, true}, {S::Closed, true}, {S::New, false},
                                  {S::Connecting, false}, {S::Unknown, false}, {S::Connected, false}}) {
    Fixture f;
    EXPECT_EQ(f.update(c.s), c.dead) << StateName(c.s);
    EXPECT_TRUE(f.emitted.empty());
    EXPECT_EQ(f.clock.Pending(), 0u);
  }
  // failed while a drop is being watched ends at once, without waiting for the timer
  Fixture f;
  f.update(S::Disconnected);
  EXPECT_TRUE(f.update(S::Failed));
  EXPECT_EQ(f.losses, 0);
}

// The clock outlives the watch here, so a timer left behind would still fire during the 20 s.
TEST(ConnWatch, DestroyStopsTimer) {
  FakeClock clock;
  int losses = 0;
  {
    ConnWatch w(clock, [&] { losses++; });
    w.state(S::Disconnected);
    EXPECT_EQ(clock.Pending(), 1u);
  }
  clock.Advance(20s);
  EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace qf::peer
