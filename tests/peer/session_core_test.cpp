// What each end makes of the frames the service relays, through the one session core.
#include "peer/session_core.h"

#include <gtest/gtest.h>

#include "peer/errors.h"
#include "wire/envelope.h"

namespace qf::peer {
namespace {

using namespace std::chrono_literals;

// The two ends run the same core and differ only in these flags, so a case that behaves
// differently for host and receiver does so because of them.
const SignalPolicy kHost{.leaveEnds = true, .plainErrors = true, .badSealedFails = true};
const SignalPolicy kReceiver{.badPayloadFails = true, .plainUntilSealed = true};

// Core, peer sealer and the opener in the last test all use this one fixed key; envelopes open
// only because both sides agree on it.
wire::Key sigKey() {
  wire::Key k;
  k.fill(7);
  return k;
}

// Wraps a payload the way the service relays it. The session id must match the one End gives its
// core.
wire::Msg sigOf(const std::string& d) {
  wire::Msg m = wire::Msg::Of(wire::MsgType::Sig);
  m.SID = "s1";
  m.D = d;
  return m;
}

// The message travels directly in the relayed frame, with no sealed envelope around it.
wire::Msg plain(wire::MsgType t, std::string code = "") {
  wire::Msg m = wire::Msg::Of(t);
  m.Code = std::move(code);
  return sigOf(m.Encode());
}

// The session core of one end, its queue, and the peer's sealer towards it.
struct End {
  // The queue, list and counters are declared before the core because members are built in that
  // order and the core is given the queue.
  std::shared_ptr<SessionQueue> q = NewSessionQueue();
  std::vector<wire::Msg> sent;
  int held = 0;
  int overflows = 0;
  SessionCore core;
  wire::EnvelopeSealer peer;

  // The hooks capture this, so an End must stay where it was constructed; a copy or move would
  // leave them pointing at the old object.
  End(SignalPolicy p, uint8_t mine, uint8_t theirs, size_t maxEarly = SIZE_MAX)
      : core(SessionCore::Options{
            .ctx = Context::Background(),
            .queue = q,
            .clock = &SystemClock(),
            .sid = "s1",
            .policy = p,
            .send =
                [this](const wire::Msg& m) -> Status {
                  sent.push_back(m);
                  return {};
                },
            .maxEarly = maxEarly,
            .overflow = [this] { ++overflows; },
            .held = [this] { ++held; },
        }),
        peer(sigKey(), theirs) {
    // The core seals in its own direction and opens in the other, which is the direction the peer
    // sealer was built with.
    core.keys(sigKey(), mine, theirs);
  }
  void post(const wire::Msg& frame) { q->Post(SessionEvent::FromSignal(frame)); }
  // The sealer keeps its place from call to call, so hand frames to the core in the order they
  // were made here.
  wire::Msg sealed(wire::MsgType t) {
    wire::Msg enc = wire::Msg::Of(wire::MsgType::Enc);
    enc.C = peer.Seal(AsBytes(wire::Msg::Of(t).Encode()));
    return sigOf(enc.Encode());
  }
  // Frames are queued before the wait starts, so only the row without frames runs to this
  // real-time deadline.
  SteadyTime soon() const { return std::chrono::steady_clock::now() + 200ms; }
};

// Returned without a copy or move, which the captured this in the hooks depends on.
End host() { return End(kHost, wire::kFromSender, wire::kFromReceiver); }
End receiver() { return End(kReceiver, wire::kFromReceiver, wire::kFromSender); }

TEST(SessionCore, PlainWaitsReadTheServiceByTheEndsPolicy) {
  struct Case {
    const char* what;
    bool host;
    std::vector<wire::Msg> frames;
    std::string wantType;  // the message returned, or
    std::string wantErr;   // the error's text
  };
  const Case cases[] = {
      {"host: the service's leave is the receiver leaving", true, {wire::Msg::Of(wire::MsgType::Leave)}, "",
       errReceiverLeft.Text()},
      {"receiver: a leave is not the host's", false,
       {wire::Msg::Of(wire::MsgType::Leave), plain(wire::MsgType::Hello)}, "hello", ""},
      {"host: an unreadable payload is a plain protocol error", true, {sigOf("not json")}, "error", ""},
      {"receiver: an unreadable payload ends the wait", false, {sigOf("not json")}, "", "protocol"},
      {"nothing: the wait ends at its deadline", true, {}, "", "timeout"},
  };
  for (const Case& c : cases) {
    End e = c.host ? host() : receiver();
    for (const auto& f : c.frames) e.post(f);
    auto m = e.core.nextPlain(e.soon());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m) << c.what << ": " << m.error().Text();
      EXPECT_EQ(m->T, c.wantType) << c.what;
    } else {
      ASSERT_FALSE(m) << c.what;
      // The expected string may be a full error text, as for the receiver leaving, or a short code
      // such as "timeout", so either match passes.
      EXPECT_TRUE(m.error().Text() == c.wantErr || IsCode(m.error(), c.wantErr)) << c.what << ": " << m.error().Text();
    }
  }
}

TEST(SessionCore, SealedWaitsOpenAndHoldBackByTheEndsPolicy) {
  // Before the first sealed message the receiver hears the host's plain words; the host never
  // takes the receiver's plain words there.
  {
    End r = receiver();
    r.post(plain(wire::MsgType::Wait));
    r.post(plain(wire::MsgType::Error, "bad_auth"));
    auto m = r.core.nextSealed(r.soon(), 1s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(IsCode(m.error(), "bad_auth")) << m.error().Text();
    // The plain "wait" did not end the call; it ran the held hook once, and the error behind it
    // was then reported with its code.
    EXPECT_EQ(r.held, 1);
  }
  {
    End h = host();
    // The same plain error is passed over by the host, which goes on to the sealed offer queued
    // behind it.
    h.post(plain(wire::MsgType::Error, "bad_auth"));
    h.post(h.sealed(wire::MsgType::Offer));
    auto m = h.core.nextSealed(h.soon());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->T, "offer");
  }
  // A first envelope that does not open is a wrong link; a later one breaks the protocol.
  {
    // A readable frame whose content cannot be opened, so the failure comes from the envelope and
    // not from decoding.
    End r = receiver();
    wire::Msg bad = wire::Msg::Of(wire::MsgType::Enc);
    bad.C = "AAAA";
    r.post(sigOf(bad.Encode()));
    auto first = r.core.nextSealed(r.soon());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), errThisLinkIsNotValid.Text());
    // The failed envelope leaves the opener usable: a genuine one still opens. After it, the same
    // bad frame counts as a protocol error.
    r.post(r.sealed(wire::MsgType::Meta));
    ASSERT_TRUE(r.core.nextSealed(r.soon()));
    r.post(sigOf(bad.Encode()));
    auto later = r.core.nextSealed(r.soon());
    ASSERT_FALSE(later);
    EXPECT_TRUE(IsCode(later.error(), kProtocol)) << later.error().Text();
  }
  // Held back while a helper is awaited, then handed out first; the peer's error ends the wait.
  {
    End r = receiver();
    // Ice is kept directly while go sits in the queue, so getting ice first shows that kept
    // messages come before queued ones.
    ASSERT_TRUE(r.core.keep(r.sealed(wire::MsgType::Ice)));
    r.post(r.sealed(wire::MsgType::Go));
    auto m = r.core.nextSealed(r.soon());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->T, "ice");
    auto next = r.core.nextSealed(r.soon());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->T, "go");
    // Sealed by hand because the helper carries only a type and this error needs a code. The code
    // comes back from keep itself, with no later wait.
    wire::Msg err = wire::Msg::Of(wire::MsgType::Error);
    err.Code = "denied";
    wire::Msg enc = wire::Msg::Of(wire::MsgType::Enc);
    enc.C = r.peer.Seal(AsBytes(err.Encode()));
    auto st = r.core.keep(sigOf(enc.Encode()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCode(st.error(), "denied"));
  }
  // The host holds back no more than its bound.
  {
    // With a bound of 2 the third keep fails and the overflow hook runs once.
    End h(kHost, wire::kFromSender, wire::kFromReceiver, 2);
    ASSERT_TRUE(h.core.keep(h.sealed(wire::MsgType::Ice)));
    ASSERT_TRUE(h.core.keep(h.sealed(wire::MsgType::Ice)));
    EXPECT_FALSE(h.core.keep(h.sealed(wire::MsgType::Ice)));
    EXPECT_EQ(h.overflows, 1);
  }
}

TEST(SessionCore, WhatGoesOutIsWrappedAndSealedInOrder) {
  End h = host();
  ASSERT_TRUE(h.core.sig(wire::Msg::Of(wire::MsgType::Hello)));
  ASSERT_TRUE(h.core.sealedSend(wire::Msg::Of(wire::MsgType::Go)));
  ASSERT_TRUE(h.core.sealedSend(wire::Msg::Of(wire::MsgType::Answer)));
  ASSERT_EQ(h.sent.size(), 3u);
  for (const auto& m : h.sent) {
    EXPECT_EQ(m.T, "sig");
    EXPECT_EQ(m.SID, "s1");
  }
  // Hello sits directly in the relayed frame, readable without a key.
  EXPECT_EQ(wire::Decode(h.sent[0].D)->T, "hello");
  // The receiver's opener takes the envelopes in the order they were sealed.
  wire::EnvelopeOpener open(sigKey(), wire::kFromSender);
  for (const char* want : {"go", "answer"}) {
    size_t i = std::string(want) == "go" ? 1 : 2;
    // Entries 1 and 2 have one more layer: the frame's payload decodes to an envelope, and opening
    // that gives the message.
    auto enc = wire::Decode(h.sent[i].D);
    ASSERT_TRUE(enc);
    auto p = open.Open(enc->C);
    ASSERT_TRUE(p) << want;
    EXPECT_EQ(wire::Decode(AsString(*p))->T, want);
  }
}

}  // namespace
}  // namespace qf::peer
