/*
 * Tests the STUN client on loopback, from building requests and reading responses to classifying
 * mappings and counting hops. Messages made by stunResponse feed the parser directly, while the
 * network tests aim the client at StunResponder threads or at a bound socket that stays silent.
 * Where time matters, the call runs in std::async on a FakeClock and the test thread keeps a fixed
 * order: wait until the timers are armed, wait until the expected answers are counted and read,
 * then advance. Advancing before the timers are armed would leave the call waiting for time that
 * has already passed.
 */
#include "punch/stun.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "punch/stun_responder.h"

namespace qf::punch {
namespace {

using testing::StunResponder;
using testing::stunResponse;
using namespace std::chrono_literals;

const Addr4 kPub{{203, 0, 113, 5}, 40000};  // 203.0.113.5:40000

// Waits (in 1 ms steps, at most 10 s) until `pred` holds; whether it did.
template <class Pred>
bool eventually(Pred pred) {
  auto until = SteadyClock::now() + 10s;
  while (!pred()) {
    // The deadline is looked at after a failed check, so a predicate that holds at once succeeds
    // without sleeping.
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Nothing waits in the socket's queue: what came has been read.
bool drained(const UdpSocket& s) {
  int n = 0;
  // A failed ioctl counts as not drained, so a bad descriptor makes the waiting test time out
  // instead of passing.
  return ioctl(s.Fd(), FIONREAD, &n) == 0 && n == 0;
}

std::vector<std::string> texts(std::initializer_list<Addr4> as) {
  std::vector<std::string> out;
  for (const Addr4& a : as) out.push_back(a.String());
  return out;
}

TEST(Stun, BindingRequestIsTwentyBytesWithCookieAndFreshID) {
  StunRequest a = bindingRequest();
  StunRequest b = bindingRequest();
  EXPECT_EQ(GetU16BE(a.msg.data()), 0x0001);
  EXPECT_EQ(GetU16BE(a.msg.data() + 2), 0);
  EXPECT_EQ(GetU32BE(a.msg.data() + 4), 0x2112A442u);
  EXPECT_TRUE(std::equal(a.txid.begin(), a.txid.end(), a.msg.begin() + 8));
  // Two requests in a row must differ in ID, or an answer to one could be taken for an answer to
  // the other.
  EXPECT_NE(a.txid, b.txid);
}

TEST(Stun, MappedAddressReadsAttributes) {
  const std::array<uint8_t, 12> tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Addr4 other{{198, 51, 100, 1}, 1234};  // 198.51.100.1:1234
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::optional<Addr4> want;
  };
  auto withType = [&](uint16_t type) {
    auto m = stunResponse(tx, std::nullopt, kPub);
    PutU16BE(m.data(), type);
    return m;
  };
  // stunResponse puts the plain attribute first, so the reverse order is spliced: the second
  // message loses its 20-byte header, its attribute is appended, and the length goes from 12 to
  // 24.
  auto xorThenPlain = [&] {
    auto x = stunResponse(tx, std::nullopt, kPub);
    auto p = stunResponse(tx, other, std::nullopt);
    x.insert(x.end(), p.begin() + 20, p.end());
    PutU16BE(x.data() + 2, uint16_t(x.size() - 20));
    return x;
  };
  auto ipv6First = [&] {
    auto m = stunResponse(tx, std::nullopt, kPub);
    // 4 bytes of attribute header and a 20-byte value: family 2 with its port, then a 16-byte
    // address. It goes in ahead of the IPv4 attribute, so the parser has to step over it to find
    // kPub.
    std::vector<uint8_t> v6(24, 0);
    PutU16BE(v6.data(), 0x0020);
    PutU16BE(v6.data() + 2, 20);
    v6[5] = 2;
    m.insert(m.begin() + 20, v6.begin(), v6.end());
    return m;
  };
  auto truncatedXor = [&] {
    auto m = stunResponse(tx, other, kPub);
    // 44 bytes become 40: the plain attribute at 20 to 31 is whole, but the XORed one at 32 has 8
    // of its 12 bytes. The parser must keep the plain address it already has.
    m.resize(m.size() - 4);  // the XOR attribute no longer fits
    return m;
  };
  auto badCookie = [&] {
    auto m = stunResponse(tx, std::nullopt, kPub);
    m[4] ^= 1;
    return m;
  };
  auto shortFamily = [&] {
    auto m = stunResponse(tx, std::nullopt, kPub);
    // Offset 22 is the length field of the first attribute, 2 bytes past the header. A value of 4
    // has room for family and port but not for the address.
    PutU16BE(m.data() + 22, 4);  // value shorter than 8 bytes
    return m;
  };
  std::vector<Case> cases = {
      {"xor only", stunResponse(tx, std::nullopt, kPub), kPub},
      {"plain only", stunResponse(tx, other, std::nullopt), other},
      {"plain then xor gives xor", stunResponse(tx, other, kPub), kPub},
      {"xor then plain gives xor", xorThenPlain(), kPub},
      {"ipv6 skipped", ipv6First(), kPub},
      {"truncated attribute stops the walk", truncatedXor(), other},
      {"no attributes", stunResponse(tx, std::nullopt, std::nullopt), std::nullopt},
      {"error response", withType(0x0111), std::nullopt},
      {"request type", withType(0x0001), std::nullopt},
      {"bad cookie", badCookie(), std::nullopt},
      {"short value", shortFamily(), std::nullopt},
      {"too short", std::vector<uint8_t>(19, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mappedAddress(c.msg, tx), c.want) << c.name;
  }
  auto msg = stunResponse(tx, std::nullopt, kPub);
  std::array<uint8_t, 12> otherTx = tx;
  // One changed bit in the last byte checks that the whole ID is compared, not just its start. An
  // empty ID, as used below, turns the comparison off.
  otherTx[11] ^= 1;
  EXPECT_EQ(mappedAddress(msg, otherTx), std::nullopt) << "transaction ID not asked for";
  EXPECT_EQ(mappedAddress(msg, ByteView()), kPub) << "no transaction ID given";
}

TEST(Stun, ClassifyFollowsTheRulesInOrder) {
  const Addr4 p = kPub;
  // The sum is computed as int and narrowed back; the offsets used here stay far below 65535.
  auto port = [&](int d) { return Addr4{p.ip, uint16_t(p.port + d)}; };
  const Addr4 otherIP{{203, 0, 113, 6}, p.port};
  const Addr4 otherIPPort{{203, 0, 113, 6}, uint16_t(p.port + 7)};
  struct Case {
    const char* name;
    std::vector<std::string> in;
    const char* want;
  };
  // The pairs at 32 and 33 pin the edge between ordered and random. With ports 40000, 40003 and
  // 40040 the last is 37 from its neighbour, yet the result is ordered, so one close pair is
  // enough. Different ports count as scattered once the addresses differ too, while a shared port
  // stays open even then.
  std::vector<Case> cases = {
      {"same port thrice", texts({p, p, p}), "open"},
      {"one answer", {"", p.String(), ""}, "open"},
      {"ports P and P+1", texts({p, port(1)}), "strict-ordered"},
      {"ports P and P+100", texts({p, port(100)}), "strict-random"},
      {"ports P and P+32", texts({p, port(32)}), "strict-ordered"},
      {"ports P and P+33", texts({p, port(33)}), "strict-random"},
      {"three ports close", texts({p, port(3), port(40)}), "strict-ordered"},
      {"same port two addresses", texts({p, otherIP}), "open"},
      {"two ports two addresses", texts({p, otherIPPort}), "strict-scattered"},
      {"nothing", {"", "", ""}, "blocked"},
      {"empty list", {}, "blocked"},
      {"ipv6 and junk ignored", {"[2001:db8::1]:5000", "junk", p.String()}, "open"},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.in), c.want) << c.name;
  // The overload taking parsed addresses must agree with the one taking text; nullopt plays the
  // part of the empty string.
  EXPECT_EQ(Classify(std::vector<std::optional<Addr4>>{std::nullopt, p, port(100)}), "strict-random");
}

TEST(Stun, BindingsGetsEachServersAnswer) {
  // Servers a and c report the sender's own address and b a fixed one, so a result stored under
  // the wrong index would show.
  StunResponder a, b({.report = kPub}), c;
  auto sock = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  ASSERT_TRUE(sock);
  Addr4 local = *sock->LocalAddr();
  FakeClock clock;  // never advanced: only the answers can end the exchange
  auto run = std::async(std::launch::async,
                        [&] { return bindings(Context::Background(), *sock, {a.Addr(), b.Addr(), c.Addr()}, 2000ms, 0, clock); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "did not stop once all had answered";
  auto got = run.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], local);
  EXPECT_EQ(got[1], kPub);
  EXPECT_EQ(got[2], local);
  // One request means that the exchange ended on the answers without a second round.
  EXPECT_EQ(a.Requests(), 1);
}

TEST(Stun, BindingsIgnoresForeignAnswersAndRetriesSilentServers) {
  // Both misbehaving servers do answer, so their empty results below come from the client
  // rejecting what it received, not from silence.
  StunResponder good, wrongTx({.wrongTxid = true}), otherSender({.fromOtherSocket = true});
  auto silent = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});  // receives, never answers
  auto sock = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  ASSERT_TRUE(sock && silent);
  FakeClock clock;
  auto run = std::async(std::launch::async, [&] {
    return bindings(Context::Background(), *sock,
                    {good.Addr(), wrongTx.Addr(), otherSender.Addr(), *silent->LocalAddr()}, 1000ms, 0, clock);
  });
  // Each round: the requests are out (the exchange's end and the round's end are armed), every
  // answer has come and been read; then 300 ms pass and the unanswered are asked again.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(clock.AwaitPending(2));
    // The good server's count must stay at 1 while the other two grow by one per round. Waiting
    // for the drained socket makes sure the bad answers were read, and so refused, before time
    // moves on.
    ASSERT_TRUE(eventually([&] {
      return good.Answers() == 1 && wrongTx.Answers() == round && otherSender.Answers() == round && drained(*sock);
    }));
    ASSERT_EQ(run.wait_for(0s), std::future_status::timeout) << "ended before its time";
    // Three steps of 300 ms and one of 100 ms add up to the 1000 ms limit, so the last advance
    // ends the exchange and starts no fifth round.
    clock.Advance(round < 4 ? 300ms : 100ms);
  }
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "went on past its time";
  auto got = run.get();
  EXPECT_TRUE(got[0].has_value());
  EXPECT_FALSE(got[1].has_value()) << "transaction ID not asked for";
  EXPECT_FALSE(got[2].has_value()) << "answer from an address that was not asked";
  EXPECT_FALSE(got[3].has_value());
  // Asked at 0, 300, 600 and 900 ms while unanswered; the answered one only once.
  EXPECT_EQ(wrongTx.Requests(), 4);
  EXPECT_EQ(good.Requests(), 1);
}

TEST(Stun, BindingsSetsAndRestoresTTL) {
  // Written on the responder's thread and read here, hence atomic. It is declared before the
  // responder so that it outlives the thread calling the lambda.
  std::atomic<int> seen{-1};
  StunResponder r({.answerTTL = [&](int ttl) {
    seen = ttl;
    return true;
  }});
  auto sock = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  ASSERT_TRUE(net::SetTTL(sock->Fd(), 64));
  auto got = bindings(Context::Background(), *sock, {r.Addr()}, 1000ms, 3);
  EXPECT_TRUE(got[0].has_value());
  EXPECT_EQ(seen.load(), 3);
  // SetTTL returns the value it replaces, so setting 64 again shows that bindings put the old
  // limit back after sending with 3.
  EXPECT_EQ(*net::SetTTL(sock->Fd(), 64), 64);
}

TEST(Stun, BindingsEndsWhenCancelled) {
  auto silent = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  auto sock = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels once the request is out, so the cancel meets an exchange waiting for its answer.
  std::thread t([&silent, c = cancel] {
    const int fds[1] = {silent->Fd()};
    (void)net::WaitReadable(fds, nullptr, SteadyClock::now() + 10s);
    // Also runs when the 10 s wait ends without a request, so the exchange is cancelled in either
    // case and the join below can finish.
    c(std::nullopt);
  });
  FakeClock clock;  // never advanced: only the cancel can end the exchange
  auto run = std::async(std::launch::async, [&, c = ctx] { return bindings(c, *sock, {*silent->LocalAddr()}, 5000ms, 0, clock); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the cancel did not end it";
  EXPECT_FALSE(run.get()[0].has_value());
  t.join();
}

TEST(Stun, CheckClassifiesWhatTheServersSee) {
  const Addr4 p = kPub;
  struct Case {
    const char* name;
    std::vector<Addr4> reports;
    const char* want;
  };
  // The ordered ports are 1 apart. The random ones, 40000, 51000 and 2000, are at least 11000
  // apart, and the scattered case has those same ports on three addresses.
  std::vector<Case> cases = {
      {"open", {p, p, p}, "open"},
      {"ordered", {p, {p.ip, uint16_t(p.port + 1)}, {p.ip, uint16_t(p.port + 2)}}, "strict-ordered"},
      {"random", {p, {p.ip, 51000}, {p.ip, 2000}}, "strict-random"},
      {"scattered", {p, {{203, 0, 113, 6}, 51000}, {{203, 0, 113, 7}, 2000}}, "strict-scattered"},
  };
  for (const Case& c : cases) {
    StunResponder a({.report = c.reports[0]}), b({.report = c.reports[1]}), d({.report = c.reports[2]});
    EXPECT_EQ(Check(Context::Background(), {a.Addr().String(), b.Addr().String(), d.Addr().String()}), c.want)
        << c.name;
  }
}

// A server that was asked and stayed silent gives "blocked"; a list with no usable server gives
// "unknown", because nothing could be asked.
TEST(Stun, CheckWithoutAnswersOrServers) {
  auto silent = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  FakeClock clock;
  auto blocked = std::async(std::launch::async, [&] { return Check(Context::Background(), {silent->LocalAddr()->String()}, clock); });
  // Both timers must be armed before the clock moves, or the 2 s would pass before the exchange
  // started counting.
  ASSERT_TRUE(clock.AwaitPending(2));
  clock.Advance(2s);
  EXPECT_EQ(blocked.get(), "blocked");
  EXPECT_EQ(Check(Context::Background(), {"not an endpoint", "127.0.0.1:0"}), "unknown");
  EXPECT_EQ(Check(Context::Background(), {}), "unknown");
}

// Three of the seven entries survive, in their input order. Port 70000 is out of range, two
// entries have no port number, and the IPv6 one cannot be expressed as an Addr4.
TEST(Stun, ResolveKeepsOrderAndSkipsFailures) {
  auto got = resolve4(Context::Background(),
                      {"127.0.0.2:3478", "localhost:443", "127.0.0.1:70000", "noport", "127.0.0.3:", "[::1]:3478",
                       "127.0.0.4:3479"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].String(), "127.0.0.2:3478");
  EXPECT_EQ(got[1].String(), "127.0.0.1:443");
  EXPECT_EQ(got[2].String(), "127.0.0.4:3479");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so even a name that resolved a moment ago must give nothing.
  cancel(std::nullopt);
  EXPECT_TRUE(resolve4(ctx, {"localhost:3478"}).empty());
}

// Twelve limits are tried and the responder answers 5, 6 and 7, so the result must be the minimum,
// 5, and not the first answer to arrive or the number of answers.
TEST(Stun, HopsIsTheSmallestAnsweredLimit) {
  StunResponder r({.answerTTL = [](int ttl) { return ttl >= 5 && ttl <= 7; }});
  auto sock = UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0});
  ASSERT_TRUE(net::SetTTL(sock->Fd(), 64));
  FakeClock clock;
  auto run = std::async(std::launch::async, [&] { return hops(*sock, r.Addr(), clock); });
  ASSERT_TRUE(clock.AwaitPending(1));  // all twelve asked
  // Every answer there will be has come and been read, and still it waits out its time.
  ASSERT_TRUE(eventually([&] { return r.Requests() == 12 && r.Answers() == 3 && drained(*sock); }));
  ASSERT_EQ(run.wait_for(0s), std::future_status::timeout) << "ended before its time";
  clock.Advance(800ms);
  EXPECT_EQ(run.get(), 5);
  EXPECT_EQ(*net::SetTTL(sock->Fd(), 64), 64) << "time-to-live restored";

  StunResponder never({.answerTTL = [](int) { return false; }});
  auto none = std::async(std::launch::async, [&] { return hops(*sock, never.Addr(), clock); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(800ms);
  EXPECT_EQ(none.get(), 0);
  // The responder counts on its own thread and may still be reading when hops returns, so the
  // count is waited for.
  EXPECT_TRUE(eventually([&] { return never.Requests() == 12; })) << never.Requests();
}

TEST(Stun, SetTTLReturnsThePreviousValue) {
  auto sock = UdpSocket::Open();
  ASSERT_TRUE(sock);
  // The chain sets 9, then 3, then 3 again; each call must return what the one before it set: 9,
  // then 3.
  ASSERT_TRUE(net::SetTTL(sock->Fd(), 9));
  EXPECT_EQ(*net::SetTTL(sock->Fd(), 3), 9);
  EXPECT_EQ(*net::SetTTL(sock->Fd(), 3), 3);
  EXPECT_FALSE(net::SetTTL(-1, 3));
  EXPECT_FALSE(net::SetTTL(sock->Fd(), 0)) << "the kernel refuses 0";
}

TEST(LocalIP4, TheRouteTowardsThePublicAddressOrLoopback) {
  setenv("QUILLFEN_PUBLIC_IP4", "127.0.0.1", 1);
  EXPECT_EQ(localIP4(), (IP4{127, 0, 0, 1}));
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("QUILLFEN_PUBLIC_IP4");
}

}  // namespace
}  // namespace qf::punch
