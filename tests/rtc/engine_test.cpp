#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pair.h"
#include "rtc/sdp.h"

namespace qf::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Side;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
  return b;
}

DataChannelMessage recv(Side& s) {
  auto r = s.inbox->RecvFor(Context::Background(), 20s);
  EXPECT_TRUE(r && *r) << "no message";
  if (!r || !*r) return {};
  return std::move(**r);
}

TEST(Engine, MessagesBothWaysInOrder) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  EXPECT_EQ(a.pc->ConnectionState(), PeerConnectionState::Connected);
  EXPECT_EQ(a.dc->Label(), "quillfen");
  EXPECT_EQ(a.dc->State(), DataChannel::ReadyState::Open);

  struct Case { size_t size; bool text; };
  std::vector<Case> cases = {{5, true}, {0, true}, {0, false}, {1, false}, {65557, false},
                             {262144, false}, {262144, true}, {1200, false}, {3, true}};
  for (Side* from : {&a, &b}) {
    Side* to = from == &a ? &b : &a;
    for (size_t i = 0; i < cases.size(); ++i) {
      Bytes m = pattern(cases[i].size, uint8_t(i));
      auto st = cases[i].text ? from->dc->SendText(AsString(m)) : from->dc->Send(m);
      ASSERT_TRUE(st) << st.error().Text();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      auto got = recv(*to);
      EXPECT_EQ(got.isString, cases[i].text) << i;
      EXPECT_EQ(got.data, pattern(cases[i].size, uint8_t(i))) << i;
    }
  }
  // One byte over the limit is refused whole; the channel carries on.
  Bytes big(262145, 7);
  EXPECT_FALSE(a.dc->Send(big));
  EXPECT_FALSE(a.dc->SendText(AsString(big)));
  ASSERT_TRUE(a.dc->SendText("after"));
  auto got = recv(b);
  EXPECT_EQ(ToString(got.data), "after");

  auto pair = a.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_GT(pair->remote.port, 0);
  a.pc->Close();
  b.pc->Close();
}

// A desktop program makes one connection after another; every one must open and close, also
// after all earlier ones are gone (the SCTP stack is shared by the whole process).
TEST(Engine, ConnectionsOneAfterAnother) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      // A connection whose channel was never made comes and goes in between.
      auto bare = PeerConnection::New(testing::loopbackSettings(), {});
      ASSERT_TRUE(bare);
      (*bare)->Close();
    }
    Side a, b;
    testing::connectPair(a, b);
    ASSERT_TRUE(a.waitOpen() && b.waitOpen());
    ASSERT_TRUE(a.dc->SendText("round " + std::to_string(round)));
    EXPECT_EQ(ToString(recv(b).data), "round " + std::to_string(round));
    a.pc->Close();
    b.pc->Close();
  }
}

TEST(Engine, WrongFingerprintFails) {
  Side a, b;
  a.make(testing::loopbackSettings());
  b.make(testing::loopbackSettings());
  testing::trickle(a, b);
  testing::trickle(b, a);
  testing::negotiate(a, b, [](std::string& sdp) {
    auto pos = sdp.find("a=fingerprint:sha-256 ");
    ASSERT_NE(pos, std::string::npos);
    pos += 22;
    sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
  });
  EXPECT_TRUE(a.waitState(PeerConnectionState::Failed));
  EXPECT_FALSE(a.waitOpen(1s));
  a.pc->Close();
  b.pc->Close();
}

TEST(Engine, RemoteCandidatesOfOurOwnAccepted) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  struct Case { const char* line; bool ok; };
  for (auto c : std::vector<Case>{
           {"candidate:qfbridge 1 udp 2130706431 127.0.0.1 9 typ host generation 0", true},
           {"candidate:qfmap 1 udp 1694498815 127.0.0.2 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0", true},
           {"candidate:qfp3 1 udp 1677721852 127.0.0.3 40003 typ srflx raddr 0.0.0.0 rport 0", true},
           {"a=candidate:qfpm2 1 udp 1677721853 127.0.0.3 39998 typ srflx raddr 0.0.0.0 rport 0", true},
           {"candidate:1 1 udp 2130706431 4f2a6c1e-aaaa.local 5000 typ host", false},
           {"candidate:1 1 udp 2130706431", false},
       }) {
    auto st = a.pc->AddICECandidate({c.line, "0", 0});
    EXPECT_EQ(st.has_value(), c.ok) << c.line << (st ? "" : ": " + st.error().Text());
  }
  a.pc->Close();
  b.pc->Close();
}

TEST(Engine, CandidatesBeforeRemoteDescriptionWait) {
  Side a, b;
  auto s = testing::loopbackSettings();
  a.make(s);
  b.make(s);
  // b's candidates reach a only after the whole exchange; a's reach b before b has the offer.
  std::vector<ICECandidate> fromA;
  std::mutex mu;
  std::condition_variable cv;
  a.pc->OnICECandidate([&](std::optional<ICECandidate> c) {
    std::lock_guard lk(mu);
    if (c) fromA.push_back(*c);
    cv.notify_all();
  });
  testing::trickle(b, a);
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(a.pc->SetLocalDescription(*offer));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !fromA.empty(); })) << "a gathered nothing";
    for (auto& c : fromA) ASSERT_TRUE(b.pc->AddICECandidate({c.line, c.mid, c.mlineIndex}));
  }
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(b.pc->SetLocalDescription(*answer));
  ASSERT_TRUE(a.pc->SetRemoteDescription(*answer));
  EXPECT_TRUE(a.waitOpen());
  EXPECT_TRUE(b.waitOpen());
  a.pc->Close();
  b.pc->Close();
}

// ICE over TCP only (RFC 6544 candidates, IPv4).
TEST(Engine, TcpOnly) {
  auto s = testing::loopbackSettings();
  s.udp4 = false;
  s.tcp4 = true;
  Side a, b;
  testing::connectPair(a, b, s);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  Bytes m = pattern(262144, 9);
  ASSERT_TRUE(a.dc->Send(m));
  EXPECT_EQ(recv(b).data, m);
  auto pair = a.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.transport, "tcp");
  a.pc->Close();
  b.pc->Close();
}

TEST(Engine, CloseDuringTransfer) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Bytes chunk(65557, 1);
    while (!stop) {
      if (!a.dc->Send(chunk)) break;
      while (!stop && a.dc->BufferedAmount() > (1 << 20)) std::this_thread::sleep_for(1ms);
    }
  });
  // let data flow, then close both ends while it does
  for (int i = 0; i < 8; ++i) {
    auto got = b.inbox->RecvFor(Context::Background(), 20s);
    ASSERT_TRUE(got && *got);
  }
  b.pc->Close();
  a.pc->Close();
  stop = true;
  sender.join();
  EXPECT_FALSE(a.dc->Send(Bytes(10)));
  EXPECT_EQ(a.pc->ConnectionState(), PeerConnectionState::Closed);
}

// Messages the peer sent before closing are delivered before the connection reports Closed,
// even when they and the close arrive in one batch of datagrams.
TEST(Engine, MessagesBeforeCloseComeFirst) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  constexpr int kCount = 10;
  auto got = std::make_shared<std::atomic<int>>(0);
  auto atClose = std::make_shared<std::atomic<int>>(-1);
  b.dc->OnMessage([got](DataChannelMessage) { got->fetch_add(1); });
  b.pc->OnConnectionStateChange([got, atClose, st = b.states](PeerConnectionState s) {
    if (s == PeerConnectionState::Closed) atClose->store(got->load());
    st->TrySend(s);
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.dc->Send(Bytes(65557, uint8_t(i))));
  while (a.dc->BufferedAmount() > 0) std::this_thread::sleep_for(1ms);
  a.pc->Close();
  ASSERT_TRUE(b.waitState(PeerConnectionState::Closed));
  EXPECT_EQ(atClose->load(), kCount);
  b.pc->Close();
}

// A sender that ends a transfer says why as its last message, then closes. With a slow reader
// much is still unacknowledged when the queue is empty; only once Delivered() does the close
// keep the last message.
TEST(Engine, DeliveredMessagesSurviveTheClose) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  auto got = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<std::atomic<bool>>(false);
  b.dc->OnMessage([got, last](DataChannelMessage m) {
    std::this_thread::sleep_for(2ms);  // a slow disk
    got->fetch_add(1);
    if (m.isString && ToString(m.data) == "last") last->store(true);
  });
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(a.dc->Send(Bytes(65557, uint8_t(i))));
    while (a.dc->BufferedAmount() > (4 << 20)) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(a.dc->SendText("last"));
  EXPECT_FALSE(a.dc->Delivered());
  ASSERT_TRUE(a.dc->WaitDelivered(60s));
  a.pc->Close();
  ASSERT_TRUE(b.waitState(PeerConnectionState::Closed));
  EXPECT_EQ(got->load(), kCount + 1);
  EXPECT_TRUE(last->load());
  b.pc->Close();
  EXPECT_TRUE(a.dc->Delivered()) << "a closed connection has nothing left to deliver";
}

// Waits until the sender's buffered amount stops moving: the paused receiver's window is shut.
size_t settledBuffered(Side& s) {
  size_t last = s.dc->BufferedAmount();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(300ms);
    size_t now = s.dc->BufferedAmount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Two connections on loopback with their channel open; closed when the test ends.
class OpenPair : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::connectPair(a, b);
    ASSERT_TRUE(a.waitOpen());
    ASSERT_TRUE(b.waitOpen());
  }
  void TearDown() override {
    if (a.pc) a.pc->Close();
    if (b.pc) b.pc->Close();
  }
  Side a, b;
};

// A paused receiver reads nothing and the sender is held back by the closed window; once
// resumed, every message arrives in order and whole.
TEST_F(OpenPair, PausedReceiverHoldsTheSenderBack) {
  b.dc->SetReceivePaused(true);
  constexpr int kCount = 600;  // ~39 MB: far more than both sides' buffers hold
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.dc->Send(pattern(65557, uint8_t(i))));
  size_t held = settledBuffered(a);
  EXPECT_GT(held, 0u) << "everything went out although the receiver read nothing";
  EXPECT_EQ(b.inbox->Size(), 0u) << "a message was delivered while paused";
  // The sender's queue stays above the threshold until the receiver resumes: told once.
  auto emptied = std::make_shared<std::promise<void>>();
  auto emptiedF = emptied->get_future();
  a.dc->SetBufferedAmountLowThreshold(0);
  a.dc->OnBufferedAmountLow([emptied] { emptied->set_value(); });

  b.dc->SetReceivePaused(false);
  for (int i = 0; i < kCount; ++i) {
    auto got = recv(b);
    ASSERT_EQ(got.data, pattern(65557, uint8_t(i))) << "message " << i;
  }
  ASSERT_EQ(emptiedF.wait_for(20s), std::future_status::ready) << "the sender's queue never emptied";
  EXPECT_EQ(a.dc->BufferedAmount(), 0u);
}

// The way a session uses it: its message callback never blocks, it only queues, and pauses at
// high water from inside the callback; a slow consumer resumes at low water.
TEST_F(OpenPair, ConsumerPausingAtHighWaterGetsEverything) {
  constexpr size_t kHigh = 32, kLow = 8;
  constexpr int kCount = 400;
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<DataChannelMessage> q;
    size_t most = 0;
  };
  auto q = std::make_shared<Queue>();
  std::weak_ptr<DataChannel> wdc = b.dc;
  b.dc->OnMessage([q, wdc](DataChannelMessage m) {
    std::lock_guard lk(q->mu);
    q->q.push_back(std::move(m));
    q->most = std::max(q->most, q->q.size());
    if (q->q.size() >= kHigh) {
      if (auto dc = wdc.lock()) dc->SetReceivePaused(true);
    }
    q->cv.notify_one();
  });
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!a.dc->Send(pattern(65557, uint8_t(i)))) return;
      while (a.dc->BufferedAmount() > (4 << 20)) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    DataChannelMessage m;
    {
      std::unique_lock lk(q->mu);
      ASSERT_TRUE(q->cv.wait_for(lk, 20s, [&] { return !q->q.empty(); })) << "stalled at " << i;
      m = std::move(q->q.front());
      q->q.pop_front();
      if (q->q.size() == kLow) b.dc->SetReceivePaused(false);
    }
    ASSERT_EQ(m.data, pattern(65557, uint8_t(i))) << "message " << i;
    std::this_thread::sleep_for(1ms);  // a slow disk
  }
  sender.join();
  // Pausing takes effect before the next message: the queue never grows past the high water.
  EXPECT_LE(q->most, kHigh);
}

// A close the peer makes while reading is paused waits for what it sent before it.
TEST_F(OpenPair, CloseWhilePausedComesAfterTheMessages) {
  constexpr int kCount = 10;
  auto got = std::make_shared<std::atomic<int>>(0);
  auto atClose = std::make_shared<std::atomic<int>>(-1);
  b.dc->OnMessage([got](DataChannelMessage) { got->fetch_add(1); });
  b.pc->OnConnectionStateChange([got, atClose, st = b.states](PeerConnectionState s) {
    if (s == PeerConnectionState::Closed) atClose->store(got->load());
    st->TrySend(s);
  });
  b.dc->SetReceivePaused(true);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.dc->Send(Bytes(65557, uint8_t(i))));
  ASSERT_TRUE(a.dc->WaitDelivered(20s));
  a.pc->Close();
  EXPECT_FALSE(b.waitState(PeerConnectionState::Closed, 1s)) << "closed with messages still unread";
  EXPECT_EQ(got->load(), 0);
  b.dc->SetReceivePaused(false);
  ASSERT_TRUE(b.waitState(PeerConnectionState::Closed));
  EXPECT_EQ(atClose->load(), kCount);
}

// What a sender that ends a transfer relies on: the wait for the peer's acknowledgement ends
// when it comes (the sender-dry event), long before its limit, with everything at the peer.
TEST_F(OpenPair, WaitDeliveredEndsOnceThePeerAcknowledged) {
  constexpr int kCount = 100;  // ~6.5 MB: more than the send buffer, so some waits in our queue
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.dc->Send(pattern(65557, uint8_t(i))));
  ASSERT_TRUE(a.dc->SendText("last"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.dc->WaitDelivered(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended by its limit, not by the acknowledgement";
  EXPECT_TRUE(a.dc->Delivered());
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(recv(b).data, pattern(65557, uint8_t(i))) << "message " << i;
  EXPECT_EQ(ToString(recv(b).data), "last");
}

// More than both sides' buffers hold, to a receiver that reads nothing: never all acknowledged.
void fillTowardsPausedPeer(Side& from, Side& to) {
  to.dc->SetReceivePaused(true);
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(from.dc->Send(pattern(65557, uint8_t(i))));  // ~10.5 MB
}

TEST_F(OpenPair, WaitDeliveredEndsAtItsLimitWhenThePeerStopsReading) {
  fillTowardsPausedPeer(a, b);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.dc->WaitDelivered(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(a.dc->Delivered());
}

// A close on either side ends the wait at once: nothing more will be acknowledged.
TEST_F(OpenPair, WaitDeliveredEndsWhenTheConnectionCloses) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "closed here" : "closed by the peer");
    if (!local) {
      TearDown();
      a = Side();
      b = Side();
      SetUp();
    }
    fillTowardsPausedPeer(a, b);
    std::promise<bool> waited;
    auto waitedF = waited.get_future();
    std::thread waiter([&] { waited.set_value(a.dc->WaitDelivered(60s)); });
    ASSERT_EQ(waitedF.wait_for(300ms), std::future_status::timeout) << "delivered to a peer that reads nothing";
    auto start = std::chrono::steady_clock::now();
    (local ? a : b).pc->Close();
    EXPECT_EQ(waitedF.wait_for(30s), std::future_status::ready) << "the wait went on after the close";
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(waitedF.get()) << "a closed connection has nothing left to deliver";
  }
}

// A peer that never ends its message must not make the receiver hold it without limit: past
// the largest message size the connection ends, and the channel's user learns why.
TEST(Engine, UnendedMessageOverTheLimitEndsTheConnection) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  auto closed = std::make_shared<std::promise<void>>();
  auto closedF = closed->get_future();
  b.dc->OnClose([closed] { closed->set_value(); });

  // Four times the limit: enough that the receiver sees more than the limit of one message.
  Bytes piece = pattern(65536, 1);
  size_t sent = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (sent < 4 * 262144 && std::chrono::steady_clock::now() < until) {
    if (detail::sendUnended(*a.dc, piece)) {
      sent += piece.size();
    } else if (a.dc->State() != DataChannel::ReadyState::Open ||
               closedF.wait_for(10ms) == std::future_status::ready) {
      break;  // refused: the receiver has already ended it
    }
  }
  ASSERT_EQ(closedF.wait_for(20s), std::future_status::ready) << "the receiver kept the message open";
  auto why = b.dc->Failure();
  ASSERT_TRUE(why);
  EXPECT_NE(why->Text().find("262144"), std::string::npos) << why->Text();
  EXPECT_TRUE(b.waitState(PeerConnectionState::Closed));
  EXPECT_TRUE(a.waitState(PeerConnectionState::Closed));
  EXPECT_EQ(b.inbox->Size(), 0u) << "no part of the message is delivered";
  a.pc->Close();
  b.pc->Close();
}

}  // namespace
}  // namespace qf::rtc
