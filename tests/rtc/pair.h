// Two peer connections wired together in one process, signaling by direct calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/chan.h"
#include "peer/link.h"

namespace qf::rtc::testing {
using namespace qf::peer;

inline Settings loopbackSettings() {
  Settings s = newAPI().settings();
  s.loopback = true;
  s.localAddresses = {"127.0.0.1"};
  s.udp6 = false;
  s.tcp4 = false;
  return s;
}

struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> dc;
  std::shared_ptr<Chan<DataChannelMessage>> inbox = std::make_shared<Chan<DataChannelMessage>>(1 << 16);
  std::shared_ptr<Chan<PeerConnectionState>> states = std::make_shared<Chan<PeerConnectionState>>(1024);
  std::shared_ptr<std::promise<void>> opened = std::make_shared<std::promise<void>>();
  // Initialized from `opened`, so it must stay declared after it. Being a shared future, it can be
  // waited on repeatedly.
  std::shared_future<void> openedF = opened->get_future().share();

  void make(const Settings& s) {
    auto pcr = PeerConnection::New(s, {});
    ASSERT_TRUE(pcr) << pcr.error().Text();
    pc = *pcr;
    auto dcr = pc->CreateDataChannel(kChannelLabel, 0);
    ASSERT_TRUE(dcr) << dcr.error().Text();
    dc = *dcr;
    // The handlers capture the shared objects, not the Side, so they stay valid even if they run
    // after it is gone.
    dc->OnMessage([in = inbox](DataChannelMessage m) { (void)in->Send(Context::Background(), std::move(m)); });
    dc->OnOpen([o = opened] { o->set_value(); });
    pc->OnConnectionStateChange([st = states](PeerConnectionState s) { st->TrySend(s); });
  }
  bool waitOpen(std::chrono::seconds d = std::chrono::seconds(20)) {
    return openedF.wait_for(d) == std::future_status::ready;
  }
  // Waits for a state; false when it does not come in time.
  bool waitState(PeerConnectionState want, std::chrono::seconds d = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      // Each state read is used up, so states must be awaited in the order they occur. The short
      // wait lets the loop recheck its deadline.
      auto r = states->RecvFor(Context::Background(), std::chrono::milliseconds(100));
      if (r && *r && **r == want) return true;
    }
    return false;
  }
};

// Trickles each side's candidates to the other.
inline void trickle(Side& from, Side& to) {
  // Weak, so that trickling both ways doesn't make the two connections keep each other alive.
  std::weak_ptr<PeerConnection> peer = to.pc;
  from.pc->OnICECandidate([peer](std::optional<ICECandidate> c) {
    auto p = peer.lock();
    if (!p || !c) return;
    (void)p->AddICECandidate({c->line, c->mid, c->mlineIndex});
  });
}

// Offer from a, answer from b; `tamper` may change the answer before a applies it.
inline void negotiate(Side& a, Side& b, const std::function<void(std::string&)>& tamper = {}) {
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Text();
  ASSERT_TRUE(a.pc->SetLocalDescription(*offer));
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(b.pc->SetLocalDescription(*answer));
  // b has already applied its own answer unchanged, so only a sees the tampered text.
  if (tamper) tamper(answer->sdp);
  auto st = a.pc->SetRemoteDescription(*answer);
  ASSERT_TRUE(st) << st.error().Text();
}

// Returns once the descriptions are exchanged, not when the channel is open: call waitOpen on both
// sides before sending. Trickling is set up before negotiating so that early candidates find a
// handler.
inline void connectPair(Side& a, Side& b, const Settings& s = loopbackSettings()) {
  a.make(s);
  b.make(s);
  trickle(a, b);
  trickle(b, a);
  negotiate(a, b);
}

}  // namespace qf::rtc::testing
