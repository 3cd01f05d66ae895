// A host session against a receiver written by hand over an in-process service connection: while
// its helpers (the network check, the port map's door, the punch exchange) are slow, the session
// still hears the receiver, the service and its own pause.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "direct_helpers.h"
#include "host_helpers.h"
#include "peer/errors.h"
#include "peer/host.h"
#include "wire/envelope.h"
#include "wire/keys.h"

namespace qf::peer::testing {
namespace {

using namespace std::chrono_literals;

// The service as the host sees it: what the test puts in comes out of Recv, every write is taken
// at once and noted.
struct Service : SigConn {
  Chan<wire::Msg> incoming{64};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wire::Msg> handed;

  Status Send(const Context&, const wire::Msg& m) override {
    std::lock_guard lock(mu);
    handed.push_back(m);
    cv.notify_all();
    return {};
  }
  Result<wire::Msg> Recv(const Context& ctx) override { return incoming.Recv(ctx); }
  void Close() override {}
  // The message handed at `i` once there is one; nullopt after 60 s.
  std::optional<wire::Msg> at(size_t i) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return handed.size() > i; })) return std::nullopt;
    return handed[i];
  }
};

// The receiver "A", written by hand: its proof, then sealed messages both ways.
struct Receiver {
  std::shared_ptr<Service> conn;
  wire::Share share;
  std::optional<wire::EnvelopeSealer> sealer;
  std::optional<wire::EnvelopeOpener> opener;
  size_t read = 0;  // messages of `handed` looked at

  void relay(const std::string& t, const std::string& d = "") {
    wire::Msg m;
    m.T = t;
    m.SID = "A";
    m.D = d;
    conn->incoming.TrySend(m);
  }
  void sealed(const wire::Msg& m) {
    wire::Msg enc = wire::Msg::Of(wire::MsgType::Enc);
    enc.C = sealer->Seal(AsBytes(m.Encode()));
    relay("sig", enc.Encode());
  }
  // The next message from the host to A, as sent (sealed ones still sealed).
  std::optional<wire::Msg> next() {
    for (;;) {
      auto m = conn->at(read++);
      if (!m) return std::nullopt;
      if (m->T != "sig" || m->SID != "A") continue;
      auto inner = wire::Decode(m->D);
      if (inner) return std::move(*inner);
    }
  }
  // The host's next sealed message of type `t`, opened; those before it are skipped.
  std::optional<wire::Msg> awaitSealed(wire::MsgType t) {
    for (;;) {
      auto m = next();
      if (!m) return std::nullopt;
      if (m->Type() != wire::MsgType::Enc) continue;
      auto plain = opener->Open(m->C);
      if (!plain) return std::nullopt;
      auto sm = wire::Decode(AsString(*plain));
      if (sm && sm->Type() == t) return std::move(*sm);
    }
  }
  // Joins, proves, and takes the session's keys.
  bool join() {
    relay("join");
    auto hello = next();
    if (!hello || hello->Type() != wire::MsgType::Hello) return false;
    auto hn = Base64URLDecode(hello->N);
    auto rn = wire::NewNonce();
    if (!hn || hn->size() != 16 || !rn) return false;
    wire::Keys keys = wire::DeriveKeys(share.ID, share.Secret, "");
    wire::Msg auth = wire::Msg::Of(wire::MsgType::Auth);
    auth.N = Base64URLEncode(*rn);
    auth.P = Base64URLEncode(wire::Proof(keys.Auth, wire::kProtocolVersion, false, *hn, *rn));
    relay("sig", auth.Encode());
    wire::SessionKeys sk = wire::DeriveSession(keys.Root, *hn, *rn);
    sealer.emplace(sk.Sig, wire::kFromReceiver);
    opener.emplace(sk.Sig, wire::kFromSender);
    return true;
  }
};

// Whether UDP `port` on loopback is free to bind again (its socket closed).
bool udpPortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The helper the session is left waiting for, and what ends the session meanwhile.
enum class Slow { NetCheck, Door, Exchange };
enum class Then { PeerError, Left, Paused };

// The host's clock never moves. The network check never answers (before "go"); or, after the
// receiver's "punch", the port map's gateway never does; or the punch race never ends (it runs by
// the host's clock). The session waits for each on its queue, so the receiver's error, its
// leaving and a pause still end it at once; were it blocked in the helper, none would until its
// clock moved.
TEST(HostWaits, SlowHelperDoesNotBlockTheSession) {
  LoopbackStun stun;
  portmap::testing::FakeUdp silent([](const Bytes&, const portmap::Addr4&) { return std::vector<Bytes>{}; });
  struct Case {
    Slow slow;
    Then then;
    EventKind end;
    const char* name;
  };
  std::vector<Case> cases;
  for (auto [slow, what] : {std::pair{Slow::NetCheck, "network check"}, std::pair{Slow::Door, "door"},
                            std::pair{Slow::Exchange, "punch exchange"}}) {
    cases.push_back({slow, Then::PeerError, EventKind::Failed, what});
    cases.push_back({slow, Then::Left, EventKind::Left, what});
    cases.push_back({slow, Then::Paused, EventKind::Paused, what});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", ends " + String(c.end));
    FakeClock clock;
    auto d = std::make_shared<OneDialer<Service>>();
    auto log = std::make_shared<EventLog>();
    auto checkEnded = std::make_shared<Chan<bool>>(1);
    HostOptions o = ValidHostOptions();
    o.dial = d;
    o.clk = &clock;
    o.OnEvent = [log](const Event& e) { log->add(e); };
    o.Punch = true;
    if (c.slow == Slow::NetCheck) {
      o.netClassify = [checkEnded](const Context& cx) {
        cx.WaitFor(std::chrono::hours(1));  // until the session ends
        checkEnded->TrySend(true);
        return std::string("open");
      };
    } else {
      o.netClassify = [](const Context&) { return std::string("open"); };
    }
    if (c.slow == Slow::Door) {
      o.PortMap = true;
      PortmapTestSettings t;
      t.options.Gateway = silent.Addr();
      t.options.Local = portmap::testing::kLoopback;
      t.tcp = false;
      o.portmapTest = t;
    }
    Receiver r{d->conn, o.Share};
    auto h = NewHost(std::move(o));
    ASSERT_TRUE(h);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread run([h = *h, c = ctx] { EXPECT_TRUE(h->Run(c)); });
    struct Stopper {
      CancelFunc cancel;
      std::thread& t;
      FakeClock& clock;
      ~Stopper() {
        cancel(std::nullopt);
        clock.Advance(std::chrono::hours(1));  // frees a session still blocked on its clock
        t.join();
      }
    } stop{cancel, run, clock};

    ASSERT_TRUE(r.join());
    ASSERT_TRUE(r.awaitSealed(wire::MsgType::Meta));
    uint16_t primerPort = 0;
    if (c.slow == Slow::NetCheck) {
      ASSERT_TRUE(clock.AwaitPending(1)) << "the session waits for the check on its clock";
    } else {
      auto go = r.awaitSealed(wire::MsgType::Go);
      ASSERT_TRUE(go);
      EXPECT_EQ(go->Net, "open");
      wire::Msg ask = wire::Msg::Of(wire::MsgType::Punch);
      ask.V = 1;
      ask.Role = "knock";
      ask.Addr = {"127.0.0.1"};
      r.sealed(ask);
      if (c.slow == Slow::Door) {
        ASSERT_TRUE(clock.AwaitPending(1)) << "the session waits for the door on its clock";
      } else {
        auto yes = r.awaitSealed(wire::MsgType::Punch);
        ASSERT_TRUE(yes) << "the host primes";
        ASSERT_EQ(yes->Role, "prime");
        ASSERT_EQ(yes->Addr.size(), 1u);
        auto at = punch::Addr4::Parse(yes->Addr[0]);
        ASSERT_TRUE(at);
        primerPort = at->port;
        EXPECT_FALSE(udpPortFree(primerPort)) << "the primer's socket is open while it races";
      }
    }
    switch (c.then) {
      case Then::PeerError: {
        wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
        e.Code = kClosed;
        r.sealed(e);
        break;
      }
      case Then::Left: r.relay("leave"); break;
      case Then::Paused: ASSERT_TRUE((*h)->Pause()); break;
    }
    auto end = log->end();
    if (!end) {
      ADD_FAILURE() << "the session did not end while its helper was out";
      continue;
    }
    EXPECT_EQ(end->Kind, c.end);
    if (c.then == Then::PeerError) {
      ASSERT_TRUE(end->Err);
      EXPECT_TRUE(IsCode(*end->Err, kClosed)) << end->Err->Text();
    }
    if (c.slow == Slow::NetCheck) {
      EXPECT_TRUE(checkEnded->RecvFor(Context::Background(), 60s).value_or(std::nullopt))
          << "the check ends with its session";
    }
    if (c.slow == Slow::Exchange) {
      EXPECT_TRUE(udpPortFree(primerPort)) << "the exchange's sockets are closed when its session ends";
      EXPECT_EQ(log->count(EventKind::Punch), 0) << "an exchange cut short says nothing";
    }
  }
}

}  // namespace
}  // namespace qf::peer::testing
