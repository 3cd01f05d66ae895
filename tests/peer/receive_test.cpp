// The receiving session against a host written by hand over an in-process service connection:
// while its helpers are slow, the session still hears the peer and its own cancellation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/encoding.h"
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
  Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialJoiner(const Context&, const rendezvous::BaseAddress&,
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
};

enum class Then { PeerError, Cancel, ServiceGone };

struct SlowCase {
  const char* name;
  Then then;
  const char* code;  // the session code the attempt ends with; "" for the cancellation
};

// The network check never answers and the session's clock never moves: the session waits for
// the check on its queue, so the peer's error, the service going away and a cancellation still
// end it (were it blocked in the check, none would until its clock moved).
TEST(ReceiveWaits, SlowNetworkCheckDoesNotBlockTheSession) {
  std::vector<SlowCase> cases = {
      {"the peer's error", Then::PeerError, kClosed},
      {"cancelled", Then::Cancel, ""},
      {"the service went away", Then::ServiceGone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto dialer = std::make_shared<FakeDialer>();
    Host host;
    host.conn = dialer->conn;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto checkEnded = std::make_shared<Chan<bool>>(1);
    ReceiveOptions ro;
    ro.Share = host.share;
    ro.Rendezvous = *rendezvous::BaseURL("https://example.invalid");
    ro.dial = dialer;
    ro.Punch = true;
    ro.clock = &clock;
    ro.netClassify = [checkEnded](const Context& cx) {
      cx.WaitFor(std::chrono::hours(1));  // until the session ends
      checkEnded->TrySend(true);
      return std::string("open");
    };
    ro.Accept = [](const Context&, const Offer&) -> Result<std::unique_ptr<Output>> {
      return std::unique_ptr<Output>(std::make_unique<NullOutput>());
    };
    auto got = std::async(std::launch::async, [&, ctx = ctx] { return Receive(ctx, ro); });
    ASSERT_TRUE(host.greetAndGo());
    ASSERT_TRUE(clock.AwaitPending(1)) << "the session waits for the check on its clock";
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
      ADD_FAILURE() << "the session did not end while its check was out";
      clock.Advance(std::chrono::hours(1));
    }
    auto out = got.get();
    ASSERT_FALSE(out.ok());
    if (c.then == Then::Cancel) {
      EXPECT_TRUE(Is(*out.err, ErrCanceled)) << out.err->Text();
    } else if (*c.code) {
      EXPECT_TRUE(IsCode(*out.err, c.code)) << out.err->Text();
    }
    EXPECT_TRUE(checkEnded->RecvFor(Context::Background(), 60s).value_or(std::nullopt))
        << "the check ends with its session";
    cancel(std::nullopt);
  }
}

}  // namespace
}  // namespace qf::peer::testing
