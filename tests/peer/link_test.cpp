/*
 * Runs pairs of real connections inside one process and checks how engine events reach a queue,
 * first through a full exchange and then under a burst with no reader. Descriptions pass between
 * the sides as text and candidates as "ice" messages, so the tests stand in for the signalling
 * service. Handlers are attached before descriptions are set, and events are then taken from the
 * queues in the order they came. The last test covers channels that the engine refuses to create.
 */
#include <gtest/gtest.h>

#include "peer/link_queue.h"
#include "peer/session_queue.h"
#include "rtc/pair.h"

namespace qf::peer {
namespace {

using namespace std::chrono_literals;

API loopbackAPI() {
  return newAPI([](Settings& s) {
    s.loopback = true;
    s.localAddresses = {"127.0.0.1"};
    s.udp6 = false;
    s.tcp4 = false;
  });
}

// Events of other kinds that come before the wanted one are taken and lost, so a test must not ask
// for a later kind while it still needs an earlier event.
std::optional<LinkEvent> next(LinkEventQueue& q, LinkEventKind want, Duration d = 20s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    auto r = q.RecvFor(Context::Background(), 100ms);
    if (r && *r && (*r)->Kind == want) return std::move(**r);
  }
  return std::nullopt;
}

// The sessions' way: events on queues, candidates as "ice" messages, descriptions as text.
TEST(Link, EventsCarryTheWholeExchange) {
  auto api = loopbackAPI();
  auto a = peerConnection(api, {{{"turn:relay.example.org"}, "u", "p"}});  // no STUN: host only
  auto b = peerConnection(api, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dc->Label(), "quillfen");
  EXPECT_EQ(a->dc->ID(), 0);
  auto qa = newEventQueue(), qb = newEventQueue();
  auto [doneA, cancelA] = Context::WithCancel(Context::Background());
  auto [doneB, cancelB] = Context::WithCancel(Context::Background());
  // Attached before SetLocalDescription, which starts gathering; candidates found earlier than the
  // handler would not be queued.
  wireEvents(*a->pc, *a->dc, qa, doneA);
  wireEvents(*b->pc, *b->dc, qb, doneB);

  auto offer = a->pc->CreateOffer();
  ASSERT_TRUE(a->pc->SetLocalDescription(*offer));
  std::string offerText = localSDP(*a->pc, false);
  EXPECT_NE(offerText.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  // The offer leaves the DTLS role open with actpass, and the answer below settles it by choosing
  // active.
  EXPECT_NE(offerText.find("a=setup:actpass"), std::string::npos);
  EXPECT_NE(offerText.find("a=max-message-size:262144"), std::string::npos);
  ASSERT_TRUE(b->pc->SetRemoteDescription({SessionDescription::Type::Offer, offerText}));
  auto answer = b->pc->CreateAnswer();
  ASSERT_TRUE(b->pc->SetLocalDescription(*answer));
  std::string answerText = localSDP(*b->pc, false);
  EXPECT_NE(answerText.find("a=setup:active"), std::string::npos);
  ASSERT_TRUE(a->pc->SetRemoteDescription({SessionDescription::Type::Answer, answerText}));

  // Pump: candidates become "ice" messages for the other side, until both channels open.
  bool openA = false, openB = false, endA = false;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!(openA && openB) && std::chrono::steady_clock::now() < until) {
    for (auto* side : {&qa, &qb}) {
      auto r = (*side)->RecvFor(Context::Background(), 20ms);
      if (!r || !*r) continue;
      LinkEvent ev = std::move(**r);
      // What one side's queue yields is meant for the other side, so a candidate from a is added
      // to b and the reverse.
      auto& peer = side == &qa ? b->pc : a->pc;
      if (ev.Kind == LinkEventKind::Candidate && ev.Cand) {
        auto m = candidateMsg(*ev.Cand, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->T, "ice");
        EXPECT_EQ(m->Mid, "0");
        EXPECT_EQ(m->MLine, std::optional<uint16_t>(0));
        EXPECT_FALSE(candidateMsg(*ev.Cand, true)) << "host candidates never leave with the IP hidden";
        (void)peer->AddICECandidate({m->Cand, m->Mid, m->MLine});
      } else if (ev.Kind == LinkEventKind::Candidate) {
        // Remembered because the pump has now consumed the end marker; waiting for it again after
        // the loop could run into the 20 s limit.
        if (side == &qa) endA = true;
      } else if (ev.Kind == LinkEventKind::Open) {
        (side == &qa ? openA : openB) = true;
      }
    }
  }
  ASSERT_TRUE(openA && openB);
  // After gathering the description lists the candidates and their end.
  if (!endA) {
    ASSERT_TRUE(next(*qa, LinkEventKind::Candidate));
  }
  std::string full = localSDP(*a->pc, false);
  EXPECT_NE(full.find("a=candidate:"), std::string::npos);
  std::string hidden = localSDP(*a->pc, true);
  EXPECT_EQ(hidden.find("a=candidate:"), std::string::npos);
  EXPECT_NE(hidden.find("c=IN IP4 0.0.0.0"), std::string::npos);

  ASSERT_TRUE(a->dc->SendText("hello"));
  ASSERT_TRUE(b->dc->Send(Bytes{1, 2, 3}));
  auto mb = next(*qb, LinkEventKind::Message);
  ASSERT_TRUE(mb);
  EXPECT_TRUE(mb->Text);
  EXPECT_EQ(ToString(mb->Data), "hello");
  auto ma = next(*qa, LinkEventKind::Message);
  ASSERT_TRUE(ma);
  EXPECT_FALSE(ma->Text);
  EXPECT_EQ(ma->Data, (Bytes{1, 2, 3}));
  auto path = a->pc->SelectedCandidatePair();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->local.address, "127.0.0.1");

  // b closes: a hears its channel close first, and only then the connection's state change,
  // which waits for b's closing handshake.
  b->pc->Close();
  bool channelClosed = false, stateClosed = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  // One loop watches both events because their order is under test: asking next for the state
  // would discard the channel's close on the way.
  while (!stateClosed && std::chrono::steady_clock::now() < end) {
    auto r = qa->RecvFor(Context::Background(), 100ms);
    if (!r || !*r) continue;
    if ((*r)->Kind == LinkEventKind::Closed) {
      EXPECT_FALSE(channelClosed) << "the channel closed twice";
      channelClosed = true;
    }
    if ((*r)->Kind == LinkEventKind::State && (*r)->State == PeerConnectionState::Closed) {
      EXPECT_TRUE(channelClosed) << "the connection's state came before the channel's close";
      stateClosed = true;
    }
  }
  EXPECT_TRUE(channelClosed) << "the peer's close never reached the channel";
  EXPECT_TRUE(stateClosed) << "the connection never closed";

  // Ending both contexts before a closes means that its last events are dropped.
  cancelA(std::nullopt);
  cancelB(std::nullopt);
  a->pc->Close();
}

// The engine's hand-off never waits for the session: with nobody taking events, far more
// messages than any fixed room arrive, all of them and in order, and closing does not hang.
TEST(Link, PostsNeverWaitAndNothingIsDropped) {
  rtc::testing::Side a, b;
  rtc::testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen() && b.waitOpen());
  auto q = NewSessionQueue();
  // The handler holds its own reference to the queue, so a late event still finds it alive.
  wireEvents(*b.pc, *b.dc, [q](LinkEvent ev) { q->Post(SessionEvent::FromLink(std::move(ev))); });
  constexpr int kCount = 600;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.dc->SendText("m" + std::to_string(i)));
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Reading starts after the 600 sends, so messages can pile up with nobody taking them. One 20 s
  // deadline covers the whole loop, and an empty result means that it has passed. Other link
  // events are taken but not counted.
  while (int(got.size()) < kCount) {
    auto r = q->Wait(Context::Background(), until);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << "only " << got.size() << " messages arrived";
    if ((*r)->Link.Kind == LinkEventKind::Message) got.push_back(ToString((*r)->Link.Data));
  }
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[size_t(i)], "m" + std::to_string(i));
  auto t0 = std::chrono::steady_clock::now();
  // The queue closes before the connections, so events raised by their closing meet a closed
  // queue. A post that waited there would hold up Close and break the 5 s limit.
  q->Close();
  b.pc->Close();
  a.pc->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Link, PeerConnectionErrorsWrap) {
  // A data channel on another stream is refused by the engine; the wrapper keeps the cause.
  auto pc = PeerConnection::New(rtc::testing::loopbackSettings(), {});
  ASSERT_TRUE(pc);
  // This is the connection's first channel, so the refusal is due to stream 1 and not to a channel
  // that already exists.
  auto dc = (*pc)->CreateDataChannel("quillfen", 1);
  ASSERT_FALSE(dc);
  (*pc)->Close();
  auto api = loopbackAPI();
  auto l = peerConnection(api, {});
  ASSERT_TRUE(l);
  // Stream 0 is right this time, but peerConnection has already created the channel, so a second
  // one is refused.
  auto again = l->pc->CreateDataChannel("quillfen", 0);
  ASSERT_FALSE(again);  // only one channel per connection
  l->pc->Close();
}

}  // namespace
}  // namespace qf::peer
