// Direct-path help on its own: predictions, roles, the network check, the punch exchange with
// fake signaling, and the port map against a fake PCP gateway on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "direct_helpers.h"
#include "peer/direct.h"
#include "peer/errors.h"
#include "peer/link.h"

namespace qf::peer::testing {
namespace {

using namespace std::chrono_literals;

// ---- prediction ----

struct PredCase {
  const char* name;
  std::string line;
  // Expected number of predicted ports above and below the candidate's own port; 0 and 0 means
  // that the line must give no predictions.
  size_t up, down;
};

TEST(Predict, CountsAndLimits) {
  // A usable line gives up to 40 ports above and 4 below, cut at the ends of the range. Port 1026
  // leaves only 1025 and 1024 below it, and 65533 leaves only 65534 and 65535 above it. From
  // "private 10/8" on, each line has one property that rules predictions out altogether.
  std::vector<PredCase> cases = {
      {"two above 1024", "candidate:1 1 udp 1686052607 203.0.113.7 1026 typ srflx raddr 10.0.0.2 rport 5000", 40, 2},
      {"two below 65535", "candidate:1 1 udp 1686052607 203.0.113.7 65533 typ srflx raddr 0.0.0.0 rport 0", 2, 4},
      {"middle, a= prefix, upper-case UDP", "a=candidate:1 1 UDP 1686052607 198.51.100.9 30000 typ srflx", 40, 4},
      {"private 10/8", "candidate:1 1 udp 1 10.1.2.3 30000 typ srflx", 0, 0},
      {"private 172.16/12", "candidate:1 1 udp 1 172.20.0.1 30000 typ srflx", 0, 0},
      {"private 192.168/16", "candidate:1 1 udp 1 192.168.1.1 30000 typ srflx", 0, 0},
      {"loopback", "candidate:1 1 udp 1 127.0.0.1 30000 typ srflx", 0, 0},
      {"link-local", "candidate:1 1 udp 1 169.254.3.4 30000 typ srflx", 0, 0},
      {"unspecified", "candidate:1 1 udp 1 0.0.0.0 30000 typ srflx", 0, 0},
      {"IPv6", "candidate:1 1 udp 1 2001:db8::1 30000 typ srflx", 0, 0},
      {"TCP", "candidate:1 1 tcp 1 203.0.113.7 30000 typ srflx tcptype passive", 0, 0},
      {"host type", "candidate:1 1 udp 1 203.0.113.7 30000 typ host", 0, 0},
      {"prflx type", "candidate:1 1 udp 1 203.0.113.7 30000 typ prflx", 0, 0},
      {"port 0", "candidate:1 1 udp 1 203.0.113.7 0 typ srflx", 0, 0},
      {"too few fields", "candidate:1 1 udp 1 203.0.113.7 30000 typ", 0, 0},
      {"no typ", "candidate:1 1 udp 1 203.0.113.7 30000 xyz srflx", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = predictedCandidates(c.line);
    size_t up = 0, down = 0;
    // delta is the signed distance from the candidate's own port. The conditional picks one of the
    // two counters as an lvalue, and the increment applies to that one.
    for (const auto& x : p) (x.delta > 0 ? up : down)++;
    EXPECT_EQ(up, c.up);
    EXPECT_EQ(down, c.down);
  }
}

TEST(Predict, ExactLines) {
  auto p = predictedCandidates("candidate:9 1 udp 1686052607 203.0.113.7 1026 typ srflx raddr 10.0.0.2 rport 5000");
  ASSERT_EQ(p.size(), 42u);
  // Ports above come first, nearest first, and the priority falls by one per step: 1677721854 for
  // 1027, and 39 less, 1677721815, for 1066. The ports below start again at 1677721854. Priority
  // and raddr of the received line are not carried over.
  EXPECT_EQ(p[0].cand, "candidate:qfp1 1 udp 1677721854 203.0.113.7 1027 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(p[0].addr, "203.0.113.7");
  EXPECT_EQ(p[0].port, 1027);
  EXPECT_EQ(p[0].delta, 1);
  EXPECT_EQ(p[39].cand, "candidate:qfp40 1 udp 1677721815 203.0.113.7 1066 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(p[40].cand, "candidate:qfpm1 1 udp 1677721854 203.0.113.7 1025 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(p[41].cand, "candidate:qfpm2 1 udp 1677721853 203.0.113.7 1024 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(p[41].delta, -2);
  auto q = predictedCandidates("candidate:9 1 udp 1 203.0.113.7 65533 typ srflx");
  ASSERT_EQ(q.size(), 6u);
  // Only two ports fit above 65533, so the ones below start at index 2, and index 5 is 65533 - 4 =
  // 65529. Its priority is the top value less 3, though the received line had priority 1.
  EXPECT_EQ(q[1].cand, "candidate:qfp2 1 udp 1677721853 203.0.113.7 65535 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(q[5].cand, "candidate:qfpm4 1 udp 1677721851 203.0.113.7 65529 typ srflx raddr 0.0.0.0 rport 0");
}

wire::Msg ice(std::string cand) {
  wire::Msg m;
  m.T = "ice";
  m.Cand = std::move(cand);
  return m;
}

TEST(Predict, NoDuplicates) {
  Predictor pr;
  auto first = pr.take(ice("candidate:1 1 udp 1 203.0.113.7 5000 typ srflx"));
  // 40 ports above (5001 to 5040) and 4 below (4996 to 4999), which the Predictor now remembers
  // together with 5000 itself.
  EXPECT_EQ(first.size(), 44u);
  // Its own port was predicted already; of its predictions only 5041 and 5042 are new.
  auto second = pr.take(ice("candidate:2 1 udp 1 203.0.113.7 5002 typ srflx"));
  // Port 5002 alone would give 5003 to 5042 and 4998 to 5001. Those up to 5040 were predicted for
  // the first candidate, and 5000 was received as that candidate.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find(" 5041 typ"), std::string::npos);
  EXPECT_NE(second[1].find(" 5042 typ"), std::string::npos);
  EXPECT_TRUE(pr.take(ice("candidate:2 1 udp 1 203.0.113.7 5002 typ srflx")).empty());

  // A candidate already received is not predicted for a neighbour.
  Predictor pr2;
  // A host candidate yields no predictions of its own, but its address and port are still
  // remembered, which the next call depends on.
  EXPECT_TRUE(pr2.take(ice("candidate:1 1 udp 1 203.0.113.8 6001 typ host")).empty());
  auto n = pr2.take(ice("candidate:1 1 udp 1 203.0.113.8 6000 typ srflx"));
  // 44 predictions less port 6001, which is already known from the host candidate.
  EXPECT_EQ(n.size(), 43u);
  for (const auto& l : n) EXPECT_EQ(l.find(" 6001 typ"), std::string::npos) << l;
}

TEST(Predict, SkippedForAnOpenPeer) {
  struct Case {
    std::string net;
    int64_t netv;
    bool want;
  } cases[] = {{"open", 2, false}, {"open", 3, false}, {"open", 1, true}, {"open", 0, true},
               {"strict-random", 2, true}, {"", 0, true}, {"unknown", 2, true}};
  // Among these cases, predictions are left out only when the peer is "open" and its version is at
  // least 2; "open" from version 0 or 1 is not enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net + " " + std::to_string(c.netv));
    EXPECT_EQ(wantPredictions(c.net, c.netv), c.want);
  }
}

TEST(SdpAttr, FirstValueTrimmed) {
  // The midx line catches a match by name prefix, the blanks around 0 check the trimming, and the
  // second mid checks that the first one wins.
  std::string sdp = "v=0\r\na=midx:no\r\na=mid: 0 \r\na=ice-ufrag:abcd\r\na=mid:1\r\n";
  EXPECT_EQ(sdpAttr(sdp, "mid"), "0");
  EXPECT_EQ(sdpAttr(sdp, "ice-ufrag"), "abcd");
  // Lines may end in a bare LF, and the last one may have no line end at all.
  EXPECT_EQ(sdpAttr("a=ice-ufrag:LF\na=mid:x", "mid"), "x");
  EXPECT_EQ(sdpAttr(sdp, "ice-pwd"), "");
  EXPECT_EQ(sdpAttr("", "mid"), "");
}

// ---- roles ----

TEST(PunchRole, Table) {
  // The role is that of the side whose class comes first: an open side primes for a random or
  // scattered peer, and such a side knocks at an open one. The version matters for knocking here:
  // 2 gives "knock" and 1 gives no role, while "prime" comes out even with version 0.
  struct Case {
    const char *mine, *theirs;
    int64_t netv;
    const char* role;
  } cases[] = {
      {"open", "open", 2, ""},
      {"strict-ordered", "open", 2, ""},
      {"open", "strict-ordered", 2, ""},
      {"open", "strict-random", 2, "prime"},
      {"open", "strict-scattered", 0, "prime"},
      {"strict-random", "open", 2, "knock"},
      {"strict-scattered", "open", 2, "knock"},
      {"strict-random", "open", 1, ""},
      {"strict-random", "strict-random", 2, ""},
      {"unknown", "strict-random", 2, ""},
      {"blocked", "open", 2, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mine) + " / " + c.theirs);
    EXPECT_EQ(punchRole(c.mine, c.theirs, c.netv), c.role);
  }
}

// ---- network check ----

// Waits (up to 10 s) until the check says its class is there.
bool told(NetCheck& nc) {
  // The callback shares ownership of the channel, so it may still run after this function has
  // given up. With room for one value, TrySend can store its signal before anyone receives.
  auto ch = std::make_shared<Chan<bool>>(1);
  nc.notify([ch] { ch->TrySend(true); });
  // The first value_or turns an error into "no value", the second turns "no value" into false, so
  // an error and a timeout both read as not told.
  return ch->RecvFor(Context::Background(), 10s).value_or(std::nullopt).value_or(false);
}

TEST(NetCheck, SameTextTwice) {
  // Atomic because the check runs apart from the test's thread, which reads the count.
  std::atomic<int> calls{0};
  auto nc = NetCheck::Start(Context::Background(), [&](const Context&) {
    ++calls;
    return std::string("strict-random");
  });
  ASSERT_TRUE(told(*nc));
  EXPECT_EQ(nc->ready(), std::optional<std::string>("strict-random"));
  EXPECT_EQ(nc->settle(), "strict-random");
  EXPECT_EQ(nc->settle(), "strict-random");
  // Neither ready nor a second settle starts the check again; both use the one class it returned.
  EXPECT_EQ(calls.load(), 1);
}

// Settled before the class came (the session's wait ran out): "unknown" for good, and the
// class that comes later changes nothing.
TEST(NetCheck, SlowCheckIsUnknownForGood) {
  // release holds the check back until the test has settled; returned tells the test that the
  // check has got past that wait.
  auto release = std::make_shared<Chan<bool>>(1);
  auto returned = std::make_shared<Chan<bool>>(1);
  auto nc = NetCheck::Start(Context::Background(), [release, returned](const Context& c) {
    (void)release->Recv(c);
    returned->TrySend(true);
    return std::string("open");
  });
  EXPECT_EQ(nc->ready(), std::nullopt) << "no class yet";
  EXPECT_EQ(nc->settle(), "unknown");
  release->TrySend(true);
  // This proves that the check went on, not that its class has been stored yet. The assertions
  // below hold in both cases, since the earlier settle fixed the answer.
  ASSERT_TRUE(returned->RecvFor(Context::Background(), 10s).value_or(std::nullopt));
  EXPECT_TRUE(told(*nc)) << "a settled check still tells at once";
  EXPECT_EQ(nc->ready(), std::optional<std::string>("unknown"));
  EXPECT_EQ(nc->settle(), "unknown");
}

// A cancelled session's check says nothing about the network: "unknown", even when the class
// came.
TEST(NetCheck, CancelledSessionGivesUnknown) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto nc = NetCheck::Start(ctx, [](const Context&) { return std::string("open"); });
  // Waiting for the class first makes sure that "unknown" comes from the cancellation and not from
  // a check that was still running.
  ASSERT_TRUE(told(*nc));
  cancel(std::nullopt);
  EXPECT_EQ(nc->settle(), "unknown");
}

// ---- punching with fake signaling ----

struct Recorder {
  // Held by both callbacks while they append. They also keep a pointer to this Recorder, so it
  // must outlive the exchange that uses them.
  std::mutex mu;
  std::vector<wire::Msg> sent;
  std::vector<std::string> events;
  SendFunc send() {
    return [this](const wire::Msg& m) -> Status {
      std::lock_guard lock(mu);
      sent.push_back(m);
      return {};
    };
  }
  EventFunc emit() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      EXPECT_EQ(e.Kind, EventKind::Punch);
      events.push_back(e.Code);
    };
  }
};

// Both ends of an exchange need the same key, so the knocker and the primer that the tests run
// themselves derive theirs from these bytes as well.
const Bytes kSig(32, 0x42);

// Version 0 with an empty role and no addresses stands for a refusal; an acceptance carries
// version 1, the answering side's role and its addresses.
wire::Msg punchOf(int64_t v, std::string role, std::vector<std::string> addr) {
  wire::Msg m;
  m.T = "punch";
  m.V = v;
  m.Role = std::move(role);
  m.Addr = std::move(addr);
  return m;
}

TEST(HostPunch, RefusesWhatItCannotAccept) {
  // The class is the host's and the role is the receiver's. A receiver that primes needs a host
  // that can knock, such as strict-random; one that knocks needs an open host to prime. Each row
  // breaks this pairing, the role, the version or the address list.
  struct Case {
    const char* name;
    const char* myClass;
    wire::Msg msg;
  } cases[] = {
      {"both open", "open", punchOf(1, "prime", {"127.0.0.1:5000"})},
      {"prime asked, host strict-ordered", "strict-ordered", punchOf(1, "prime", {"127.0.0.1:5000"})},
      {"knock asked, host strict-random", "strict-random", punchOf(1, "knock", {"127.0.0.1"})},
      {"unknown role", "open", punchOf(1, "push", {"127.0.0.1"})},
      {"version 2", "open", punchOf(2, "knock", {"127.0.0.1"})},
      {"no addresses", "open", punchOf(1, "knock", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    bool asked = false;
    // The door callback notes that it was called and would also answer yes, so a call made too
    // early shows up in asked.
    auto b = hostPunch(Context::Background(), c.myClass, [&] { return asked = true; }, kSig, r.send(), c.msg,
                       r.emit());
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(r.sent.size(), 1u);
    // A refusal is still sent, as a punch message with no further fields. joinerPunch can then
    // report "declined" at once instead of using up its wait.
    EXPECT_EQ(r.sent[0].Encode(), R"({"t":"punch"})");
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(asked) << "the door is only asked about for an acceptable proposal";
  }
}

TEST(HostPunch, DoorMeansNoPunching) {
  Recorder r;
  auto b = hostPunch(Context::Background(), "strict-random", [] { return true; }, kSig, r.send(),
                     punchOf(1, "prime", {"127.0.0.1:5000"}), r.emit());
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].Encode(), R"({"t":"punch"})");
  // The proposal itself fits here, so the door is what stops it. The event carries the host's own
  // role, the opposite of the proposed "prime".
  EXPECT_EQ(r.events, std::vector<std::string>{"knock:door"});
}

// The host primes (open), a real knocker on loopback answers: both find the path.
TEST(HostPunch, PrimesAndFindsThePath) {
  LoopbackStun stun;
  auto knocker = punch::OpenKnocker(Context::Background());
  ASSERT_TRUE(knocker) << knocker.error().Text();
  Recorder r;
  auto key = punch::Key(kSig);
  std::optional<Result<punch::Path>> knocked;
  std::thread other;
  SendFunc send = [&](const wire::Msg& m) -> Status {
    r.sent.push_back(m);
    // Only an acceptance starts the knocker: it needs the primer's address, which becomes known
    // with this answer. A refusal has version 0 and leaves the thread unstarted.
    if (m.V == 1 && !m.Addr.empty()) {
      // The thread gets its own copy of the address, because the message is only borrowed for the
      // duration of this call.
      std::string at = m.Addr[0];
      other = std::thread([&, at] { knocked = (*knocker)->Run(Context::Background(), key, at); });
    }
    return {};
  };
  auto b = hostPunch(Context::Background(), "open", [] { return false; }, kSig, send,
                     punchOf(1, "knock", (*knocker)->IPs()), r.emit());
  // The join must come before knocked is read and before the locals that the thread refers to go
  // away. After a refusal there is no thread, hence the joinable check.
  if (other.joinable()) other.join();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].V, 1);
  EXPECT_EQ(r.sent[0].Role, "prime");
  ASSERT_EQ(r.sent[0].Addr.size(), 1u);
  EXPECT_TRUE(punch::Addr4::Parse(r.sent[0].Addr[0]));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(r.events, std::vector<std::string>{"prime:path"});
  EXPECT_TRUE(b->Candidate().starts_with("candidate:")) << b->Candidate();
  // The optional shows that the knocker ran at all, and the Result inside it that it found a path.
  ASSERT_TRUE(knocked && *knocked);
}

// Fake "next": a script of answers, then timeouts; records the limits it was given.
struct Script {
  std::vector<Result<wire::Msg>> answers;
  std::vector<Duration> limits;
  size_t i = 0;
  NextFunc fn() {
    return [this](Duration limit) -> Result<wire::Msg> {
      // The limit is stored even when a scripted answer follows, so the tests can see how long
      // each call was allowed to wait.
      limits.push_back(limit);
      if (i < answers.size()) return answers[i++];
      return std::unexpected(MakeSessionError(kTimeout));
    };
  }
};

TEST(JoinerPunch, AnswersThatAreNoAcceptance) {
  LoopbackStun stun;
  struct Case {
    const char* name;
    std::string role;
    std::vector<Result<wire::Msg>> answers;
    std::string event;  // "" : the error ends it
    std::string code;
  };
  wire::Msg meta;
  meta.T = "files";
  wire::Msg err;
  err.T = "error";
  err.Code = "denied";
  std::vector<Case> cases = {
      {"refusal", "knock", {punchOf(0, "", {})}, "knock:declined", ""},
      {"same role back", "prime", {punchOf(1, "prime", {"127.0.0.1"})}, "prime:declined", ""},
      {"no addresses", "knock", {punchOf(1, "prime", {})}, "knock:declined", ""},
      {"other messages skipped, then refusal", "knock", {meta, punchOf(0, "", {})}, "knock:declined", ""},
      {"no answer", "knock", {}, "knock:no-reply", ""},
      {"the service went away", "prime", {std::unexpected(ErrCanceled)}, "prime:no-reply", ""},
      {"error while waiting", "knock", {meta, err}, "", "denied"},
      {"other session error", "knock", {std::unexpected(MakeSessionError(kProtocol))}, "", "protocol"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Script s{c.answers};
    auto got = receiverPunch(Context::Background(), c.role, kSig, r.send(), s.fn(), r.emit());
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].T, "punch");
    EXPECT_EQ(r.sent[0].V, 1);
    EXPECT_EQ(r.sent[0].Role, c.role);
    EXPECT_FALSE(r.sent[0].Addr.empty());
    ASSERT_FALSE(s.limits.empty());
    EXPECT_GT(s.limits[0], 7900ms);
    EXPECT_LE(s.limits[0], 8s);
    if (c.code.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, nullptr);
      EXPECT_EQ(r.events, std::vector<std::string>{c.event});
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsCode(got.error(), c.code)) << got.error().Text();
      EXPECT_TRUE(r.events.empty());
    }
  }
}

// Waits 8 s of its clock in all, with a "next" that honours its limit on that clock: a message
// that is not the answer does not start the wait again.
TEST(JoinerPunch, NoReplyWithinEightSeconds) {
  LoopbackStun stun;
  FakeClock clock;
  Recorder r;
  auto q = std::make_shared<Chan<std::optional<wire::Msg>>>(4);
  auto limits = std::make_shared<Chan<Duration>>(4);
  NextFunc next = [&clock, q, limits](Duration limit) -> Result<wire::Msg> {
    auto timer = clock.After(limit, [q] { q->TrySend(std::nullopt); });
    limits->TrySend(limit);
    auto m = q->Recv(Context::Background());
    timer->Stop();
    if (!m) return std::unexpected(m.error());
    if (!m->has_value()) return std::unexpected(MakeSessionError(kTimeout));
    return **m;
  };
  auto got = std::async(std::launch::async,
                        [&] { return receiverPunch(Context::Background(), "knock", kSig, r.send(), next, r.emit(), clock); });
  // A failed check below must not leave the exchange waiting for a clock nobody moves.
  struct Unstick {
    FakeClock& c;
    ~Unstick() { c.Advance(std::chrono::hours(1)); }
  } unstick{clock};
  auto first = limits->RecvFor(Context::Background(), 60s);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, kPunchAnswerWait);
  clock.Advance(5s);
  q->TrySend(wire::Msg::Of(wire::MsgType::Ice));
  auto second = limits->RecvFor(Context::Background(), 60s);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, 3s) << "what is left of the 8 s";
  clock.Advance(3s - 1ms);
  EXPECT_EQ(clock.Pending(), 1u) << "still waiting just before 8 s";
  clock.Advance(1ms);
  if (got.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no end at 8 s";
    clock.Advance(std::chrono::hours(1));
  }
  auto res = got.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, nullptr);
  EXPECT_EQ(r.events, std::vector<std::string>{"knock:no-reply"});
}

TEST(JoinerPunch, NoSocketsWithoutStun) {
  ::setenv("QUILLFEN_STUN_SERVERS", "127.0.0.1:9", 1);
  Recorder r;
  Script s;
  auto got = receiverPunch(Context::Background(), "prime", kSig, r.send(), s.fn(), r.emit());
  ::unsetenv("QUILLFEN_STUN_SERVERS");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.events, std::vector<std::string>{"prime:no-sockets"});
}

// The receiver knocks, a real primer on loopback accepts and sprays: both find the path.
TEST(JoinerPunch, KnocksAndFindsThePath) {
  LoopbackStun stun;
  auto primer = punch::OpenPrimer(Context::Background());
  ASSERT_TRUE(primer) << primer.error().Text();
  auto key = punch::Key(kSig);
  Recorder r;
  std::optional<Result<punch::Path>> primed;
  std::thread other;
  SendFunc send = [&](const wire::Msg& m) -> Status {
    r.sent.push_back(m);
    auto ips = m.Addr;
    other = std::thread([&, ips] { primed = (*primer)->Run(Context::Background(), key, ips); });
    return {};
  };
  Script s{{punchOf(1, "prime", {(*primer)->Addr()})}};
  auto got = receiverPunch(Context::Background(), "knock", kSig, send, s.fn(), r.emit());
  if (other.joinable()) other.join();
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(r.events, std::vector<std::string>{"knock:path"});
  ASSERT_TRUE(primed && *primed);
}

// ---- port mapping against a fake PCP gateway ----

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes;
  EventFunc fn() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      EXPECT_EQ(e.Kind, EventKind::Portmap);
      codes.push_back(e.Code);
      cv.notify_all();
    };
  }
  // Waits until at least n codes have come in all, counted from the start; false after 10 s.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return codes.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    auto c = codes;
    // The UDP and TCP outcomes may come in either order, so a sorted copy is what the tests
    // compare.
    std::sort(c.begin(), c.end());
    return c;
  }
};

// An engine connection with a local offer, as the sessions have when the outcome arrives.
std::shared_ptr<rtc::PeerConnection> offering() {
  auto api = newAPI([](rtc::Settings& s) {
    s.loopback = true;
    s.localAddresses = {"127.0.0.1"};
  });
  auto lk = peerConnection(api, {});
  EXPECT_TRUE(lk) << lk.error().Text();
  auto o = lk->pc->CreateOffer();
  EXPECT_TRUE(o);
  // The local description must be set, because PortMapper::end gives its candidates the mid found
  // there.
  EXPECT_TRUE(lk->pc->SetLocalDescription(*o));
  return lk->pc;
}

// The port map's door once its outcome is there (nullopt when it does not come in 60 s).
std::optional<bool> waitDoor(PortMapper& pm) {
  auto ch = std::make_shared<Chan<bool>>(1);
  pm.notify([ch] { ch->TrySend(true); });
  // A missing signal is kept apart from a door that is closed: nullopt for the first, false for
  // the second. The signal itself says nothing about the door, so that is asked afterwards.
  if (!ch->RecvFor(Context::Background(), 60s).value_or(std::nullopt)) return std::nullopt;
  return pm.doorNow();
}

TEST(PortMap, MappedDoorAdvertisedAndDeleted) {
  FakePCP gw({203, 0, 113, 7}, false, 40000);
  Events ev;
  std::shared_ptr<portmap::DoorBridge> handed;
  auto t = gw.settings();
  t.onBridge = [&](const std::shared_ptr<portmap::DoorBridge>& b) { handed = b; };
  auto pm = startPortMap(Context::Background(), t, false, ev.fn());
  EXPECT_EQ(waitDoor(*pm), std::optional<bool>(true));
  EXPECT_EQ(ev.get(), std::vector<std::string>{"pcp:mapped"});
  EXPECT_FALSE(pm->hasTCPMux());

  auto pc = offering();
  std::string sdp = pc->LocalDescription()->sdp;
  auto d = pm->ready();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->udp);
  EXPECT_FALSE(d->tcp);
  auto msgs = pm->end(std::move(*d), *pc);
  EXPECT_FALSE(pm->ready()) << "taken once";
  EXPECT_FALSE(pm->pending());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].T, "ice");
  EXPECT_EQ(msgs[0].Cand,
            "candidate:qfmap 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0");
  EXPECT_EQ(msgs[0].Mid, sdpAttr(sdp, "mid"));
  EXPECT_FALSE(msgs[0].Mid.empty());
  EXPECT_EQ(msgs[0].MLine, std::optional<uint16_t>(0));
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed, pm->bridge());
  EXPECT_EQ(pm->doorNow(), std::optional<bool>(true)) << "after end, the kept mapping answers";

  EXPECT_EQ(gw.deletes(false), 0u);
  pm->close();
  EXPECT_EQ(gw.deletes(false), 1u) << "closing removes the mapping at the gateway";
  pm->close();
  EXPECT_EQ(gw.deletes(false), 1u);
  pc->Close();
}

TEST(PortMap, TCPDoorOnTheMultiplexer) {
  FakePCP gw({203, 0, 113, 7}, false, 40000);
  Events ev;
  auto pm = startPortMap(Context::Background(), gw.settings(true), true, ev.fn());
  ASSERT_TRUE(pm->hasTCPMux());
  // hook puts the multiplexer into the engine settings. Its port is noted, because the gateway
  // must be asked to map exactly this one.
  rtc::Settings s;
  pm->hook(s);
  ASSERT_NE(s.tcpMux, nullptr);
  uint16_t listenPort = s.tcpMux->Port();

  auto pc = offering();
  auto told = std::make_shared<Chan<bool>>(1);
  pm->notify([told] { told->TrySend(true); });
  ASSERT_TRUE(told->RecvFor(Context::Background(), 60s).value_or(std::nullopt));
  EXPECT_EQ(pm->doorNow(), std::optional<bool>(true));
  auto d = pm->ready();
  ASSERT_TRUE(d);
  EXPECT_EQ(ev.get(), (std::vector<std::string>{"pcp:mapped", "tcp:pcp:mapped"}));
  ASSERT_TRUE(d->tcp);
  bool sawTCPFor = false;
  for (auto& r : gw.requests())
    if (pcpTCP(r) && pcpInternal(r) == listenPort) sawTCPFor = true;
  EXPECT_TRUE(sawTCPFor) << "the TCP door maps the listener's port";
  auto msgs = pm->end(std::move(*d), *pc);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Cand, "candidate:qfmaptcp 1 tcp 1677721855 203.0.113.7 40000 typ host tcptype passive generation 0");
  EXPECT_EQ(msgs[1].Mid, msgs[0].Mid);
  // The gateway did not grant 443, so the first TCP grant was already given back once.
  size_t tcpBefore = gw.deletes(true);
  pm->close();
  EXPECT_EQ(gw.deletes(false), 1u);
  // tcpBefore already counts the earlier give-back, so closing must add exactly one TCP delete to
  // it.
  EXPECT_EQ(gw.deletes(true), tcpBefore + 1);
  pc->Close();
}

TEST(PortMap, NoTCPDoorWhenTheTestForbidsIt) {
  FakePCP gw({203, 0, 113, 7}, false);
  Events ev;
  // The session asks for a TCP door, but the settings forbid it and win; the UDP door is still
  // mapped.
  auto pm = startPortMap(Context::Background(), gw.settings(false), true, ev.fn());
  EXPECT_FALSE(pm->hasTCPMux());
  EXPECT_EQ(waitDoor(*pm), std::optional<bool>(true));
  EXPECT_EQ(ev.get(), std::vector<std::string>{"pcp:mapped"});
}

// Close once the outcome is there but before anyone took it: the mapping still goes away at the
// gateway. (Closing while the gateway's answer is on its way cancels the attempt instead, which
// ends in "none" with a delete sent once; that is the attempt's own test.)
TEST(PortMap, CloseWithoutEndDeletes) {
  FakePCP gw({203, 0, 113, 7}, false);
  Events ev;
  auto pm = startPortMap(Context::Background(), gw.settings(), false, ev.fn());
  ASSERT_TRUE(ev.waitFor(1));
  pm->close();
  EXPECT_EQ(ev.get(), std::vector<std::string>{"pcp:mapped"});
  EXPECT_EQ(gw.deletes(false), 1u);
}

// A gateway that never answers: no outcome, and close does not hang; a closed port map has no
// door. (How long a session waits for the door is HelperWait's, tested with the sessions.)
TEST(PortMap, SilentGateway) {
  // Takes each request and returns no datagrams, so the mapping attempt gets no answer.
  portmap::testing::FakeUdp silent([](const Bytes&, const portmap::Addr4&) { return std::vector<Bytes>{}; });
  PortmapTestSettings t;
  t.options.Gateway = silent.Addr();
  t.options.Local = portmap::testing::kLoopback;
  Events ev;
  auto pm = startPortMap(Context::Background(), t, false, ev.fn());
  EXPECT_EQ(pm->doorNow(), std::nullopt) << "no outcome yet";
  EXPECT_FALSE(pm->ready());
  pm->close();
  // Before closing, nullopt meant "not known yet"; after it the answer is a definite no.
  EXPECT_EQ(pm->doorNow(), std::optional<bool>(false));
}

}  // namespace
}  // namespace qf::peer::testing
