// The receiving session against a host written by hand over an in-process service connection:
// while its helpers (the network check, the port map's door, the punch exchange) are slow, the
// session still hears the peer, the service and its own cancellation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "direct_helpers.h"
#include "peer/errors.h"
#include "peer/receive.h"
#include "wire/envelope.h"
#include "wire/keys.h"

namespace qf::peer::testing {
namespace {

using namespace std::chrono_literals;

// One end of the service as the receiver sees it; the test plays the host on the other.
struct FakeConn : SigConn {
  Chan<wire::Msg> toReceiver{64};
  Chan<wire::Msg> fromReceiver{64};
  std::pair<Context, CancelFunc> closed = Context::WithCancel(Context::Background());

  Status Send(const Context&, const wire::Msg& m) override {
    fromReceiver.TrySend(m);
    return {};
  }
  Result<wire::Msg> Recv(const Context& ctx) override {
    auto [c, cancel] = Context::WithCancel(ctx);
    DoneGuard g(closed.first, [cancel = cancel] { cancel(std::nullopt); });
    auto m = toReceiver.Recv(c);
    cancel(std::nullopt);
    if (!m && closed.first.Done()) return Fail("connection closed");
    return m;
  }
  void Close() override { closed.second(std::nullopt); }
};

struct FakeDialer : Dialer {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  Result<std::shared_ptr<SigConn>> DialHost(const Context&, const rendezvous::BaseAddress&, const std::string&,
                                            const Bytes&, const std::string&) override {
    return Fail("not a host");
  }
  Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialReceiver(const Context&, const rendezvous::BaseAddress&,
                                                                   const std::string&) override {
    wire::Msg joined;
    joined.SID = "s1";
    return std::pair<std::shared_ptr<SigConn>, wire::Msg>{conn, joined};
  }
};

struct NullOutput : Output {
  Status Write(ByteView) override { return {}; }
  Status Close() override { return {}; }
};

// The host's side up to "go", written by hand.
struct Host {
  wire::Share share = *wire::NewShare();
  std::shared_ptr<FakeConn> conn;
  std::optional<wire::EnvelopeSealer> sealer;
  std::optional<wire::EnvelopeOpener> opener;

  void send(const wire::Msg& m) {
    wire::Msg s = wire::Msg::Of(wire::MsgType::Sig);
    s.SID = "s1";
    s.D = m.Encode();
    conn->toReceiver.TrySend(s);
  }
  void sealed(const wire::Msg& m) {
    wire::Msg enc = wire::Msg::Of(wire::MsgType::Enc);
    enc.C = sealer->Seal(AsBytes(m.Encode()));
    send(enc);
  }
  // Hello, the receiver's proof, the offer's description and "go" with a host that punches.
  bool greetAndGo() {
    auto hn = *wire::NewNonce();
    wire::Msg h = wire::Msg::Of(wire::MsgType::Hello);
    h.V = 1;
    h.PW = false;
    h.N = Base64URLEncode(hn);
    send(h);
    auto m = conn->fromReceiver.RecvFor(Context::Background(), 60s);
    if (!m || !m->has_value()) return false;
    auto auth = wire::Decode((*m)->D);
    if (!auth || auth->Type() != wire::MsgType::Auth) return false;
    auto rn = Base64URLDecode(auth->N);
    if (!rn) return false;
    wire::Keys keys = wire::DeriveKeys(share.ID, share.Secret, "");
    wire::SessionKeys sk = wire::DeriveSession(keys.Root, hn, *rn);
    sealer.emplace(sk.Sig, wire::kFromSender);
    opener.emplace(sk.Sig, wire::kFromReceiver);
    wire::Msg meta = wire::Msg::Of(wire::MsgType::Meta);
    meta.Name = "x.bin";
    meta.Size = 10;
    meta.Mime = "application/octet-stream";
    meta.Approval = false;
    meta.Chunk = 65536;
    sealed(meta);
    wire::Msg go = wire::Msg::Of(wire::MsgType::Go);
    go.PV = 1;
    go.Net = "open";
    go.NetV = 2;
    sealed(go);
    return true;
  }
  // The receiver's next sealed message of type `t` within `wait`, opened; those before it are
  // skipped.
  std::optional<wire::Msg> awaitSealed(wire::MsgType t, Duration wait = 60s) {
    for (;;) {
      auto m = conn->fromReceiver.RecvFor(Context::Background(), wait);
      if (!m || !m->has_value()) return std::nullopt;
      auto inner = wire::Decode((*m)->D);
      if (!inner || inner->Type() != wire::MsgType::Enc) continue;
      auto plain = opener->Open(inner->C);
      if (!plain) return std::nullopt;
      auto sm = wire::Decode(AsString(*plain));
      if (sm && sm->Type() == t) return std::move(*sm);
    }
  }
};

// The helper the session is left waiting for.
enum class Slow { NetCheck, Door, Exchange };
enum class Then { PeerError, Cancel, ServiceGone };

struct SlowCase {
  const char* name;
  Slow slow;
  Then then;
  const char* code;  // the session code the attempt ends with; "" when it is not one
};

// The session's clock never moves. The network check never answers; or the port map's gateway
// never does; or the punch race, which runs by that clock, never ends. The session waits
// for each on its queue, so the peer's error, the service going away and a cancellation still
// end it at once (were it blocked in the helper, none would until its clock moved).
TEST(ReceiveWaits, SlowHelperDoesNotBlockTheSession) {
  LoopbackStun stun;
  portmap::testing::FakeUdp silent([](const Bytes&, const portmap::Addr4&) { return std::vector<Bytes>{}; });
  std::vector<SlowCase> cases;
  for (auto [slow, what] : {std::pair{Slow::NetCheck, "network check"}, std::pair{Slow::Door, "door"},
                            std::pair{Slow::Exchange, "punch exchange"}}) {
    cases.push_back({what, slow, Then::PeerError, kClosed});
    cases.push_back({what, slow, Then::Cancel, ""});
    cases.push_back({what, slow, Then::ServiceGone, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.then == Then::PeerError ? ", the peer's error"
                                        : c.then == Then::Cancel  ? ", cancelled"
                                                                  : ", the service went away"));
    FakeClock clock;
    // Where the host's side of the race would be: it never answers.
    portmap::testing::FakeUdp primer([](const Bytes&, const portmap::Addr4&) { return std::vector<Bytes>{}; });
    auto dialer = std::make_shared<FakeDialer>();
    Host host;
    host.conn = dialer->conn;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto checkEnded = std::make_shared<Chan<bool>>(1);
    auto connecting = std::make_shared<Chan<bool>>(1);
    auto punchEvents = std::make_shared<std::atomic<int>>(0);
    ReceiveOptions ro;
    ro.Share = host.share;
    ro.Rendezvous = *rendezvous::BaseURL("https://example.invalid");
    ro.dial = dialer;
    ro.Punch = true;
    ro.clock = &clock;
    ro.OnEvent = [connecting, punchEvents](const Event& ev) {
      if (ev.Kind == EventKind::Connecting) connecting->TrySend(true);
      if (ev.Kind == EventKind::Punch) ++*punchEvents;
    };
    if (c.slow == Slow::NetCheck) {
      ro.netClassify = [checkEnded](const Context& cx) {
        cx.WaitFor(std::chrono::hours(1));  // until the session ends
        checkEnded->TrySend(true);
        return std::string("open");
      };
    } else {
      // Knocks towards an open host.
      ro.netClassify = [](const Context&) { return std::string("strict-random"); };
    }
    if (c.slow == Slow::Door) {
      ro.PortMap = true;
      PortmapTestSettings t;
      t.options.Gateway = silent.Addr();
      t.options.Local = portmap::testing::kLoopback;
      t.tcp = false;
      ro.portmapTest = t;
    }
    ro.Accept = [](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
      return std::unique_ptr<Output>(std::make_unique<NullOutput>());
    };
    auto got = std::async(std::launch::async, [&, ctx = ctx] { return Receive(ctx, ro); });
    ASSERT_TRUE(host.greetAndGo());
    switch (c.slow) {
      case Slow::NetCheck: ASSERT_TRUE(clock.AwaitPending(1)) << "the session waits for the check on its clock"; break;
      case Slow::Door:
        ASSERT_TRUE(connecting->RecvFor(Context::Background(), 60s).value_or(std::nullopt));
        ASSERT_TRUE(clock.AwaitPending(1)) << "the session waits for the door on its clock";
        break;
      case Slow::Exchange: {
        auto ask = host.awaitSealed(wire::MsgType::Punch);
        ASSERT_TRUE(ask) << "the exchange asks";
        EXPECT_EQ(ask->Role, "knock");
        wire::Msg yes = wire::Msg::Of(wire::MsgType::Punch);
        yes.V = 1;
        yes.Role = "prime";
        yes.Addr = {primer.Addr().String()};
        // The answer is handled before what the test sends next: the session is racing then.
        host.sealed(yes);
        break;
      }
    }
    switch (c.then) {
      case Then::PeerError: {
        wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
        e.Code = kClosed;
        host.sealed(e);
        break;
      }
      case Then::Cancel: cancel(std::nullopt); break;
      case Then::ServiceGone: dialer->conn->Close(); break;
    }
    if (got.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end while its helper was out";
      clock.Advance(std::chrono::hours(1));
    }
    auto out = got.get();
    ASSERT_FALSE(out.ok());
    if (c.then == Then::Cancel) {
      EXPECT_TRUE(Is(*out.err, ErrCanceled)) << out.err->Text();
    } else if (*c.code) {
      EXPECT_TRUE(IsCode(*out.err, c.code)) << out.err->Text();
    }
    if (c.slow == Slow::NetCheck) {
      EXPECT_TRUE(checkEnded->RecvFor(Context::Background(), 60s).value_or(std::nullopt))
          << "the check ends with its session";
    }
    if (c.slow == Slow::Door) {
      EXPECT_FALSE(host.awaitSealed(wire::MsgType::Punch, 0s)) << "the session went on past the door it waited for";
    }
    EXPECT_EQ(punchEvents->load(), 0) << "an exchange cut short says nothing";
    cancel(std::nullopt);
  }
}

}  // namespace
}  // namespace qf::peer::testing
