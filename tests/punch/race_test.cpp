/*
 * Plays the two sides of a hole punch, Primer and Knocker, against each other and against sockets
 * the test drives by hand, with STUN responders on loopback. A run goes on its own thread and
 * takes its time from a FakeClock: the test waits with settled until the run is idle, then calls
 * Advance, so limits such as 2.5 s or 150 ms are checked to the millisecond without waiting for
 * them. Packets still cross real sockets, so nextPacket and ready measure their timeouts in real
 * time.
 */
#include "punch/race.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <dirent.h>

#include <future>
#include <map>
#include <thread>

#include "punch/private_net.h"
#include "punch/stun.h"
#include "punch/stun_responder.h"
#include "punch/test_util.h"

namespace qf::punch {
namespace {

using namespace std::chrono_literals;
using testing::recvWithin;
using testing::StunResponder;

// Registered during static initialisation, before the tests run, so SetUp can move the process
// into its namespace first. GoogleTest owns and deletes the object.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetEnvironment);

// Another fill stands for another session: packets made with sessionKey(4) do not parse under the
// default key.
PunchKey sessionKey(uint8_t fill = 3) { return Key(Bytes(32, fill)); }

struct Servers {
  StunResponder a, b, c;
  std::vector<std::string> List() const { return {a.Addr().String(), b.Addr().String(), c.Addr().String()}; }
};

// The TTL and kind of the next punch packet on a socket with IP_RECVTTL on.
struct Seen {
  Kind kind;
  uint16_t idx;
  Addr4 from;
  int ttl;
  SteadyClock::time_point at;
};

// Returns the next packet that parses under key and, if want is set, has that kind. Everything
// else it reads is thrown away, so a call for one kind also eats queued packets of the others. The
// order of calls in a test therefore matters.
std::optional<Seen> nextPacket(const UdpSocket& s, const PunchKey& key, std::chrono::milliseconds timeout,
                               std::optional<Kind> want = std::nullopt) {
  auto until = SteadyClock::now() + timeout;
  const int fds[1] = {s.Fd()};
  while (SteadyClock::now() < until) {
    if (!net::WaitReadable(fds, nullptr, until)[0]) continue;
    uint8_t buf[1500], cbuf[128];
    sockaddr_in sa{};
    iovec iov{buf, sizeof buf};
    // Built anew each round because recvmsg overwrites the name and control lengths with what it
    // received.
    msghdr mh{};
    mh.msg_name = &sa;
    mh.msg_namelen = sizeof sa;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(s.Fd(), &mh, MSG_DONTWAIT);
    if (n < 0) continue;
    // Stays -1 when the socket does not have IP_RECVTTL on, since the kernel then attaches no TTL.
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
    auto p = parse(key, ByteView(buf, size_t(n)));
    if (!p || (want && p->first != *want)) continue;
    return Seen{p->first, p->second, Addr4::From(sa), ttl, SteadyClock::now()};
  }
  return std::nullopt;
}

UdpSocket ttlSocket() {
  UdpSocket s = testing::loopbackSocket();
  int on = 1;
  setsockopt(s.Fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  return s;
}

// With the default of 0 ms this only polls; with a bound it waits in real time for the run to
// return.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within = 0ms) {
  return f.wait_for(within) == std::future_status::ready;
}

// The same for two runs on one clock: each waits on it (one timer each) or has ended.
template <class T, class U>
bool settledAll(const FakeClock& clock, std::future<T>& a, std::future<U>& b) {
  auto until = SteadyClock::now() + 10s;
  for (;;) {
    // Counts the runs still going, and each of them must have a timer on the clock. With one run
    // ended, one timer is enough; with both ended, none is needed.
    size_t running = size_t(!ready(a)) + size_t(!ready(b));
    if (clock.Pending() >= running) return true;
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Moves the clock past any run's own limit when it goes out of scope, so that a run a failed
// assertion left waiting ends (declare it after the run's future).
struct EndRunsOf {
  FakeClock& clock;
  // Locals are destroyed in reverse order, so this comes before the destructor of a future from
  // std::async, which blocks until its run returns. Without it a failed ASSERT would hang the
  // test.
  ~EndRunsOf() { clock.Advance(13s); }
};

// Waits until the run on `clock` waits for it again, having done everything due by the clock's
// time, or has ended; false if neither happens within a generous bound.
template <class T>
bool settled(const FakeClock& clock, std::future<T>& run) {
  auto until = SteadyClock::now() + 10s;
  while (clock.Pending() == 0 && !ready(run)) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Race, PrimerAndKnockerFindEachOther) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  auto primer = OpenPrimer(ctx, servers.List());
  ASSERT_TRUE(primer) << primer.error().Text();
  auto knocker = OpenKnocker(ctx, servers.List());
  ASSERT_TRUE(knocker) << knocker.error().Text();
  EXPECT_EQ((*knocker)->Sockets(), kMaxKnockSockets);
  // All three servers see the same address, and it is listed once.
  EXPECT_EQ((*knocker)->IPs(), std::vector<std::string>{"127.0.0.1"});

  PunchKey key = sessionKey();
  FakeClock clock;
  (*primer)->UseClock(&clock);
  (*knocker)->UseClock(&clock);
  const TimePoint t0 = clock.Now();
  // Each side gets what the other learned while opening: the primer needs only the knocker's
  // addresses, the knocker needs the primer's address with its port.
  auto primed = std::async(std::launch::async, [&] { return (*primer)->Run(ctx, key, (*knocker)->IPs()); });
  auto knockRun = std::async(std::launch::async, [&] { return (*knocker)->Run(ctx, key, (*primer)->Addr()); });
  EndRunsOf ender{clock};
  // Both runs move by the one clock, in 10 ms steps, each step once both wait for it again.
  std::optional<Duration> took;
  // At most 1000 steps of 10 ms, which is 10 s of clock time. The clock moves only when both runs
  // are idle, so neither can fall behind the other.
  for (int step = 0; step < 1000 && !took; ++step) {
    ASSERT_TRUE(settledAll(clock, primed, knockRun));
    if (ready(primed) && ready(knockRun)) {
      took = clock.Now() - t0;
      break;
    }
    clock.Advance(10ms);
  }
  ASSERT_TRUE(took) << "no path within 10 s of the clock";
  auto knocked = knockRun.get();
  auto primerPath = primed.get();
  ASSERT_TRUE(knocked) << knocked.error().Text();
  ASSERT_TRUE(primerPath) << primerPath.error().Text();
  EXPECT_EQ(knocked->Remote.String(), (*primer)->Addr());
  // The primer must have settled on the very socket the knocker kept, not on another one that also
  // knocked.
  EXPECT_EQ(primerPath->Remote.port, knocked->Conn.LocalAddr()->port);
  EXPECT_EQ((*knocker)->Sockets(), 0u) << "the other sockets are closed";
  // Knocks are held back until the 2.5 s spray is over.
  EXPECT_GE(*took, 2400ms);
  EXPECT_LT(*took, 5s);

  // The path carries data both ways.
  const uint8_t hi[] = {'h', 'i'};
  primerPath->Conn.SendTo(hi, primerPath->Remote);
  auto got = recvWithin(knocked->Conn, 1000ms);
  while (got && looksLikePacket(got->data)) got = recvWithin(knocked->Conn, 1000ms);  // spare acks
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Bytes(hi, hi + 2));
}

TEST(Race, PrimerHoldsAnswersUntilTheSprayIsOverAndTheTTLRestored) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  auto primer = OpenPrimer(ctx, servers.List());
  ASSERT_TRUE(primer);
  EXPECT_EQ((*primer)->TTL(), 2) << "answered at one hop on loopback, raised to the floor of 2";
  Addr4 primerAddr = *Addr4::Parse((*primer)->Addr());
  PunchKey key = sessionKey();
  UdpSocket fake = ttlSocket();
  // SetTTL returns the value it replaces, so this call reads the normal TTL and the next one puts
  // it back.
  const int normalTTL = *net::SetTTL(fake.Fd(), 64);
  net::SetTTL(fake.Fd(), normalTTL);

  FakeClock clock;
  (*primer)->UseClock(&clock);
  // The IPv6 address cannot be sprayed from an IPv4 socket; the run must go on with the other one.
  auto primed = std::async(std::launch::async, [&] { return (*primer)->Run(ctx, key, {"::1", "127.0.0.1"}); });
  EndRunsOf ender{clock};
  ASSERT_TRUE(settled(clock, primed));
  // The three packets carry indexes 5, 6 and 7, so the index of the answer tells which of them was
  // answered.
  fake.SendTo(packet(sessionKey(4), Kind::Knock, 5), primerAddr);  // other session
  fake.SendTo(packet(key, Kind::Reply, 6), primerAddr);           // not the primer's to answer
  fake.SendTo(packet(key, Kind::Knock, 7), primerAddr);
  // 2490 ms is still inside the 2.5 s spray; the 10 ms added further down reach its end exactly.
  clock.Advance(2490ms);
  ASSERT_TRUE(settled(clock, primed));
  // A packet the run sent by now is already queued on loopback.
  EXPECT_FALSE(nextPacket(fake, key, 1ms, Kind::Reply)) << "answered during the spray";
  clock.Advance(10ms);
  auto reply = nextPacket(fake, key, 5000ms, Kind::Reply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->idx, 7);
  EXPECT_EQ(reply->ttl, normalTTL) << "answered only after the spray's TTL was restored";

  fake.SendTo(packet(key, Kind::Select, 7), primerAddr);
  // The clock stands still here, so the four acks must go out without waiting on it.
  for (int i = 0; i < 4; ++i) {
    auto ack = nextPacket(fake, key, 5000ms, Kind::Ack);
    ASSERT_TRUE(ack) << "ack " << i;
    EXPECT_EQ(ack->idx, 7);
  }
  ASSERT_TRUE(ready(primed, 10000ms));
  auto path = primed.get();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Remote, *fake.LocalAddr());
  // Reads the TTL of the socket that is handed over: the low spray TTL must not stay on it, or
  // data would die a few hops away.
  EXPECT_EQ(*net::SetTTL(path->Conn.Fd(), 64), normalTTL);
  // The run is over: whatever it sent is queued.
  EXPECT_FALSE(nextPacket(fake, key, 1ms, Kind::Ack)) << "more than 4 acks";
  EXPECT_FALSE(nextPacket(fake, key, 1ms, Kind::Reply)) << "the other-key knock and the reply got no answer";
}

TEST(Race, SelectDuringSprayEndsTheRunAfterIt) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  auto primer = OpenPrimer(ctx, servers.List());
  ASSERT_TRUE(primer);
  FakeClock clock;
  (*primer)->UseClock(&clock);
  Addr4 primerAddr = *Addr4::Parse((*primer)->Addr());
  PunchKey key = sessionKey();
  UdpSocket fake = testing::loopbackSocket();
  auto primed = std::async(std::launch::async, [&] { return (*primer)->Run(ctx, key, {"127.0.0.1"}); });
  EndRunsOf ender{clock};
  ASSERT_TRUE(settled(clock, primed));
  // No knock went before it: a Select alone is enough to settle the peer, and one that arrives
  // during the spray must not get lost.
  fake.SendTo(packet(key, Kind::Select, 300), primerAddr);
  clock.Advance(2490ms);
  ASSERT_TRUE(settled(clock, primed));
  EXPECT_FALSE(ready(primed)) << "answered during the spray";
  clock.Advance(10ms);  // the spray's 2.5 s are over
  // The fake peer sends nothing more, so the early Select alone must end the run.
  ASSERT_TRUE(ready(primed, 10000ms));
  auto path = primed.get();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Remote, *fake.LocalAddr());
  auto ack = nextPacket(fake, key, 5000ms, Kind::Ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->idx, 300);
}

TEST(Race, KnockerKnocksFromEverySocketAndConfirmsTheFirstReply) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  auto knocker = OpenKnocker(ctx, servers.List());
  ASSERT_TRUE(knocker);
  FakeClock clock;
  (*knocker)->UseClock(&clock);
  PunchKey key = sessionKey();
  UdpSocket fakePrimer = testing::loopbackSocket();
  UdpSocket stranger = testing::loopbackSocket();
  auto run = std::async(std::launch::async,
                        [&] { return (*knocker)->Run(ctx, key, fakePrimer.LocalAddr()->String()); });
  EndRunsOf ender{clock};
  // A packet the run sent by now is already queued on loopback.
  auto nothingQueued = [&](Kind kind) { return !nextPacket(fakePrimer, key, 1ms, kind); };

  // Nothing before the primer's spray is surely over (3 s), then a knock every 2 ms, socket n
  // sending index n.
  ASSERT_TRUE(settled(clock, run));
  // Stops 1 ms short of the 3 s start, so a knock that came even slightly early would be seen.
  clock.Advance(2999ms);
  ASSERT_TRUE(settled(clock, run));
  EXPECT_TRUE(nothingQueued(Kind::Knock)) << "knocked before 3 s";
  clock.Advance(1ms);
  auto first = nextPacket(fakePrimer, key, 5000ms, Kind::Knock);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->idx, 0);
  std::map<uint16_t, Addr4> senders{{first->idx, first->from}};
  // Starts at 1 for the knock sent at 3 s sharp. Ten steps of 50 more make the 501 expected below.
  int knocks = 1;
  // One second in steps of 100 ms (a whole second's knocks at once could overflow the socket).
  for (int step = 0; step < 10; ++step) {
    ASSERT_TRUE(settled(clock, run));
    clock.Advance(100ms);
    // 100 ms at one knock every 2 ms gives 50 knocks. Reading them all before the next step keeps
    // the queue short.
    for (int i = 0; i < 50; ++i) {
      auto k = nextPacket(fakePrimer, key, 5000ms, Kind::Knock);
      ASSERT_TRUE(k) << "knock " << knocks;
      ++knocks;
      // emplace keeps an existing entry, so a later knock is compared with the first sender seen
      // for its index.
      auto [it, fresh] = senders.emplace(k->idx, k->from);
      EXPECT_EQ(it->second, k->from) << "index " << k->idx << " always comes from the same socket";
    }
  }
  ASSERT_TRUE(settled(clock, run));
  EXPECT_TRUE(nothingQueued(Kind::Knock)) << "more than 500 knocks a second";
  EXPECT_EQ(knocks, 501);
  std::map<uint16_t, uint16_t> ports;
  // Keyed by port: two indexes sent from one socket would fall together here and make ports
  // smaller than senders.
  for (auto& [idx, from] : senders) ports[from.port] = idx;
  EXPECT_EQ(ports.size(), senders.size()) << "one socket per index";
  // Must hold before the lookups below, because operator[] would quietly add an empty address for
  // a missing index.
  ASSERT_TRUE(senders.count(10) && senders.count(20));
  const Addr4 j = senders[10], k = senders[20];

  // Each of these three replies is wrong in just one way: the sender, the index or the key. Any of
  // them being accepted would show up as a Select.
  stranger.SendTo(packet(key, Kind::Reply, 10), j);         // not from the primer
  fakePrimer.SendTo(packet(key, Kind::Reply, 20), j);       // index of another socket
  fakePrimer.SendTo(packet(sessionKey(9), Kind::Reply, 10), j);  // other session
  clock.Advance(10ms);
  // 10 ms of clock time is enough for several knocks, so one must come if no reply was accepted.
  EXPECT_TRUE(nextPacket(fakePrimer, key, 5000ms, Kind::Knock)) << "still knocking: nothing chose a socket";
  EXPECT_TRUE(nothingQueued(Kind::Select));
  fakePrimer.SendTo(packet(key, Kind::Reply, 10), j);
  auto sel = nextPacket(fakePrimer, key, 5000ms, Kind::Select);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->idx, 10);
  EXPECT_EQ(sel->from, j);
  // Valid in itself, but too late: the Selects read below must keep index 10.
  fakePrimer.SendTo(packet(key, Kind::Reply, 20), k);  // a second reply does not choose again

  // Each step moves the clock by exactly one repeat interval and takes one Select, so any extra
  // one is left over for the check after the loop.
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(settled(clock, run));
    clock.Advance(150ms);
    auto s = nextPacket(fakePrimer, key, 5000ms, Kind::Select);
    ASSERT_TRUE(s) << "repeated every 150 ms";
    EXPECT_EQ(s->idx, 10);
  }
  ASSERT_TRUE(settled(clock, run));
  EXPECT_TRUE(nothingQueued(Kind::Select)) << "more often than every 150 ms";
  EXPECT_TRUE(nothingQueued(Kind::Knock)) << "knocking after the choice";
  // The ack for the chosen index, sent to the chosen socket, ends the run without the clock moving
  // again.
  fakePrimer.SendTo(packet(key, Kind::Ack, 10), j);
  ASSERT_TRUE(ready(run, 10000ms));
  auto path = run.get();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(path->Conn.LocalAddr()->port, j.port);
  EXPECT_EQ(path->Remote, *fakePrimer.LocalAddr());
}

TEST(Race, KnockerUsesTheChosenPathWhenNoAckComes) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  auto knocker = OpenKnocker(ctx, servers.List());
  ASSERT_TRUE(knocker);
  FakeClock clock;
  (*knocker)->UseClock(&clock);
  PunchKey key = sessionKey();
  UdpSocket fakePrimer = testing::loopbackSocket();
  auto run = std::async(std::launch::async,
                        [&] { return (*knocker)->Run(ctx, key, fakePrimer.LocalAddr()->String()); });
  EndRunsOf ender{clock};
  ASSERT_TRUE(settled(clock, run));
  // Jumps straight to the first knock; with no further time passing, the reply below belongs to
  // the knock just read.
  clock.Advance(3s);  // knocking starts
  auto knock = nextPacket(fakePrimer, key, 5000ms, Kind::Knock);
  ASSERT_TRUE(knock);
  fakePrimer.SendTo(packet(key, Kind::Reply, knock->idx), knock->from);
  auto sel = nextPacket(fakePrimer, key, 5000ms, Kind::Select);
  ASSERT_TRUE(sel) << "the reply chooses its socket at once";
  EXPECT_EQ(sel->idx, knock->idx);
  ASSERT_TRUE(settled(clock, run));
  // Repeats fall at 150, 300 and so on up to 1350 ms, which makes 9. A tenth would fall at 1500
  // ms, the moment the wait for the ack ends.
  clock.Advance(1499ms);
  int selects = 0;
  while (selects < 9 && nextPacket(fakePrimer, key, 5000ms, Kind::Select)) ++selects;
  EXPECT_EQ(selects, 9) << "repeated every 150 ms while waiting for the ack";
  ASSERT_TRUE(settled(clock, run));
  EXPECT_FALSE(ready(run)) << "gave up on the ack before 1.5 s";
  // Reaches 1500 ms. The knocker then takes the path without an ack, since the primer's reply has
  // already shown that packets get through.
  clock.Advance(1ms);
  ASSERT_TRUE(ready(run, 10000ms)) << "still waiting for an ack after 1.5 s";
  auto path = run.get();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Conn.LocalAddr()->port, knock->from.port);
  EXPECT_EQ(path->Remote, *fakePrimer.LocalAddr());
}

TEST(Race, CancelledRunsEndAtOnce) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  PunchKey key = sessionKey();
  for (bool primerSide : {true, false}) {
    SCOPED_TRACE(primerSide ? "primer" : "knocker");
    // Never advanced while the run waits: only the cancellation can end it.
    FakeClock clock;
    std::unique_ptr<Primer> primer;
    // Both pointers are declared before the future, so the object outlives the run that uses it,
    // even when an ASSERT leaves the loop body early.
    std::unique_ptr<Knocker> knocker;
    if (primerSide) {
      auto p = OpenPrimer(Context::Background(), servers.List());
      ASSERT_TRUE(p);
      primer = std::move(*p);
      primer->UseClock(&clock);
    } else {
      auto k = OpenKnocker(Context::Background(), servers.List());
      ASSERT_TRUE(k);
      knocker = std::move(*k);
      knocker->UseClock(&clock);
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // ctx is a structured binding, so it is copied in under a new name instead of being captured
    // by reference.
    auto run = std::async(std::launch::async, [&, c = ctx] {
      return primerSide ? primer->Run(c, key, {"127.0.0.1"}) : knocker->Run(c, key, "127.0.0.1:9");
    });
    EndRunsOf ender{clock};
    ASSERT_TRUE(settled(clock, run));
    EXPECT_FALSE(ready(run)) << "ran until cancelled";
    cancel(std::nullopt);
    ASSERT_TRUE(ready(run, 10000ms)) << "the cancellation did not wake the run";
    Result<Path> got = run.get();
    ASSERT_FALSE(got);
    // A cancelled run reports that there is no path, not an error of its own for the cancellation.
    EXPECT_TRUE(Is(got.error(), ErrNoPath));
    EXPECT_EQ(got.error().Text(), "punch: no path");
  }
}

TEST(Race, UnusableAddressesGiveNoPathAtOnce) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto ctx = Context::Background();
  PunchKey key = sessionKey();
  auto primer = OpenPrimer(ctx, servers.List());
  ASSERT_TRUE(primer);
  // An IPv6 address, a host name and an empty string: with no IPv4 address in the list there is
  // nothing to spray. No FakeClock is set, so a run that waited would take real time.
  auto got = (*primer)->Run(ctx, key, {"::1", "host.example", ""});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoPath));
  auto knocker = OpenKnocker(ctx, servers.List());
  ASSERT_TRUE(knocker);
  // A host name, an IPv6 address, an address without a port and an empty string; none is an IPv4
  // address with a port.
  for (const char* addr : {"stun.example:3478", "[::1]:5000", "127.0.0.1", ""}) {
    auto k = (*knocker)->Run(ctx, key, addr);
    ASSERT_FALSE(k);
    EXPECT_TRUE(Is(k.error(), ErrNoPath)) << addr;
  }
}

TEST(Race, OpenPrimerSetsTheSprayTTLFromTheHopCount) {
  QF_NEED_PRIVATE_NET();
  struct Case {
    const char* name;
    // Decides whether a request sent with this TTL gets an answer, which makes the responder look
    // that many hops away.
    std::function<bool(int)> answer;
    int want;
  };
  // A responder that answers from TTL 5 up looks five hops away and gives 5. The result is kept
  // between 2 and 8, so 1 becomes 2 and 10 becomes 8. One that answers only above 12 gives 4 and
  // not 8: an unknown distance is not treated as a long one.
  std::vector<Case> cases = {
      {"one hop, raised to 2", [](int) { return true; }, 2},
      {"five hops", [](int t) { return t >= 5; }, 5},
      {"ten hops, limited to 8", [](int t) { return t >= 10; }, 8},
      {"hop count unknown", [](int t) { return t > 12; }, 4},
  };
  for (const Case& c : cases) {
    StunResponder r({.answerTTL = c.answer});
    // Nothing answers at the second address, so one working server must be enough to open.
    auto primer = OpenPrimer(Context::Background(), {r.Addr().String(), "127.0.0.1:1"});
    ASSERT_TRUE(primer) << c.name;
    EXPECT_EQ((*primer)->TTL(), c.want) << c.name;
    EXPECT_EQ(Addr4::Parse((*primer)->Addr())->ip, (IP4{127, 0, 0, 1}));
  }
}

TEST(Race, OpeningFailsWithoutStunAnswers) {
  QF_NEED_PRIVATE_NET();
  UdpSocket silent = testing::loopbackSocket();
  // No usable server at all, while the list below has a valid one that stays silent; both must end
  // in the same error.
  const std::vector<std::string> none = {"bad", "127.0.0.1:0"};
  const std::vector<std::string> quiet = {silent.LocalAddr()->String()};
  for (const auto& list : {none, quiet}) {
    auto p = OpenPrimer(Context::Background(), list);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), ErrNoPath));
    auto k = OpenKnocker(Context::Background(), list);
    ASSERT_FALSE(k);
    EXPECT_TRUE(Is(k.error(), ErrNoPath));
  }
}

// Counts ".", ".." and the descriptor of the directory itself too, so the result is a little high,
// which is close enough for setting a limit.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(Race, KnockerNeedsSixtyFourSockets) {
  QF_NEED_PRIVATE_NET();
  Servers servers;
  auto list = servers.List();
  // The limit is lowered in a child process, so the other tests keep their descriptors.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The sanitizers need a descriptor of their own on their first look at a type; let them
    // take that look before the limit.
    (void)OpenKnocker(Context::Background(), {"no server"});
    // Room for about 40 more descriptors only.
    rlimit lim{rlim_t(openFds() + 40), rlim_t(openFds() + 40)};
    setrlimit(RLIMIT_NOFILE, &lim);
    // 64 sockets do not fit into the room for about 40, so opening must fail instead of going on
    // with fewer.
    auto k = OpenKnocker(Context::Background(), list);
    // The exit code carries the verdict to the parent. _exit keeps the child from running the test
    // program's own exit handlers.
    _exit(!k && Is(k.error(), ErrNoPath) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Gives the responders time to count a request the child might have sent just before it ended.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servers.a.Requests() + servers.b.Requests() + servers.c.Requests(), 0) << "nothing was sent";
}

}  // namespace
}  // namespace qf::punch
