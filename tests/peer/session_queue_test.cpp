// A session's event queue: posts never wait, the backlog of channel bytes drives the water hook,
// the bound on relayed messages, and waits that end on an event, a deadline or cancellation.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "peer/session_queue.h"

namespace qf::peer {
namespace {

using namespace std::chrono_literals;

SessionEvent chunk(size_t n) {
  LinkEvent ev;
  ev.Kind = LinkEventKind::Message;
  ev.Data = Bytes(n, 7);
  return SessionEvent::FromLink(std::move(ev));
}

TEST(SessionQueue, BacklogDrivesTheWaterHook) {
  SessionQueue q;
  std::mutex mu;
  std::vector<bool> told;
  q.SetWaterHook([&](bool above) {
    std::lock_guard lock(mu);
    told.push_back(above);
  });
  constexpr size_t kMiB = size_t(1) << 20;
  for (size_t i = 0; i < kBacklogHigh / kMiB - 1; ++i) ASSERT_TRUE(q.Post(chunk(kMiB)));
  // Events without channel bytes weigh nothing.
  ASSERT_TRUE(q.Post(SessionEvent::Of(SessionEventKind::PortMap)));
  ASSERT_TRUE(q.Post(SessionEvent::FromSignal(wire::Msg::Of(wire::MsgType::Ice))));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(q.Post(chunk(kMiB)));
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(q.Backlog(), kBacklogHigh);
  ASSERT_TRUE(q.Post(chunk(kMiB)));  // more while above: nothing new to tell
  EXPECT_EQ(told, std::vector<bool>{true});
  while (q.Backlog() > kBacklogLow + kMiB) ASSERT_TRUE(q.TryTake());
  EXPECT_EQ(told, std::vector<bool>{true});
  ASSERT_TRUE(q.Wait(Context::Background()));
  EXPECT_EQ(q.Backlog(), kBacklogLow);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  EXPECT_EQ(q.Size(), kBacklogLow / kMiB + 2);
}

TEST(SessionQueue, RelayedMessagesAreBounded) {
  SessionQueue q(2);
  auto sig = [] { return SessionEvent::FromSignal(wire::Msg::Of(wire::MsgType::Ice)); };
  EXPECT_TRUE(q.Post(sig()));
  EXPECT_TRUE(q.Post(sig()));
  EXPECT_FALSE(q.Post(sig()));
  EXPECT_TRUE(q.Post(chunk(10))) << "only relayed messages count";
  ASSERT_TRUE(q.TryTake());
  EXPECT_TRUE(q.Post(sig()));
  q.Close();
  EXPECT_FALSE(q.Post(chunk(1)));
  EXPECT_EQ(q.Size(), 3u) << "what was queued is still there";
}

TEST(SessionQueue, WaitEndsOnEventDeadlineOrCancel) {
  SessionQueue q;
  auto passed = std::chrono::steady_clock::now() - 1ms;
  auto r = q.Wait(Context::Background(), passed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(q.Post(SessionEvent::Of(SessionEventKind::Loss)));
  r = q.Wait(Context::Background(), passed);
  ASSERT_TRUE(r && *r) << "a queued event comes before a passed deadline";
  EXPECT_EQ((*r)->Kind, SessionEventKind::Loss);

  // No deadline: only the cancel can end this wait.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&q, c = ctx] { return q.Wait(c); });
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  cancel(std::nullopt);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));

  // A post from another thread wakes a waiter.
  auto fut2 = std::async(std::launch::async, [&q] { return q.Wait(Context::Background()); });
  ASSERT_TRUE(q.Post(SessionEvent::Of(SessionEventKind::StreamDone)));
  ASSERT_EQ(fut2.wait_for(10s), std::future_status::ready);
  auto ev = fut2.get();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->Kind, SessionEventKind::StreamDone);
}

}  // namespace
}  // namespace qf::peer
