// The service as clients see it, run once as a single instance with its state file and once as
// three instances on one Redis, by the same tests: a client's instance is named by number, and
// with three each number is another instance. Then the faults only a deployment of several has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "rendezvous/client.h"
#include "server/multi_harness.h"

namespace qf::rendezvous {
namespace {

using namespace std::chrono_literals;
using multi::Deployment;

std::string newShareID() { return Base64URLEncode(crypto::RandomBytes(16)); }
std::string code(const Error& e) {
  auto* se = As<ServerError>(e);
  return se ? se->Code : "<" + e.Text() + ">";
}

// Recv bounded in time, so a lost message fails the test instead of hanging it.
Result<wire::Msg> recvWithin(Conn& c, Duration d = 15s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto r = c.Recv(ctx);
  cancel(std::nullopt);
  return r;
}

// The connection ends (an error or a close) within `d`, without anything else arriving first
// but what `allowed` lists.
bool endsWithin(Conn& c, Duration d, std::set<std::string> allowed = {}) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return false;
    auto r = recvWithin(c, left);
    if (!r) {
      // A timeout is not an end.
      return std::chrono::steady_clock::now() < until;
    }
    if (!allowed.contains(r->T)) return false;
  }
}

class Deployed : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto d = Deployment::Start(GetParam());
    ASSERT_TRUE(d) << d.error().Text();
    dep = std::move(*d);
  }
  Context ctx = Context::Background();
  std::unique_ptr<Deployment> dep;
};

TEST_P(Deployed, RegisterJoinSigLeaveBothWays) {
  std::string share = newShareID();
  auto host = DialHost(ctx, dep->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  std::vector<Joined> js;
  std::set<std::string> sids;
  for (int i = 0; i < 4; ++i) {
    auto j = DialReceiver(ctx, dep->Base(i + 1), share);  // instances 1, 2, 0, 1
    ASSERT_TRUE(j) << i << ": " << j.error().Text();
    auto join = recvWithin(**host);
    ASSERT_TRUE(join) << join.error().Text();
    EXPECT_EQ(join->T, "join");
    EXPECT_EQ(join->SID, j->joined.SID);
    sids.insert(j->joined.SID);
    js.push_back(std::move(*j));
  }
  EXPECT_EQ(sids.size(), 4u);
  if (dep->Size() > 1) {
    // They really came in elsewhere and were piped to the host's instance.
    EXPECT_TRUE(dep->At(1).WaitForLog("piped to instance"));
    EXPECT_TRUE(dep->At(2).WaitForLog("piped to instance"));
  }

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::string up = "from joiner " + std::to_string(i), down = "to joiner " + std::to_string(i);
    ASSERT_TRUE(js[i].conn->Send(ctx, wire::Msg{.T = "sig", .SID = js[i].joined.SID, .D = up}));
    auto got = recvWithin(**host);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->T, "sig");
    EXPECT_EQ(got->SID, js[i].joined.SID);
    EXPECT_EQ(got->D, up);
    ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "sig", .SID = js[i].joined.SID, .D = down}));
    auto back = recvWithin(*js[i].conn);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->T, "sig");
    EXPECT_EQ(back->D, down);
  }

  // The host ends session 0 (on instance 1): only that joiner goes.
  ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "leave", .SID = js[0].joined.SID}));
  EXPECT_TRUE(endsWithin(*js[0].conn, 10s));
  // Joiner 1 (instance 2) leaves: the host hears it.
  js[1].conn->Close();
  auto leave = recvWithin(**host);
  ASSERT_TRUE(leave) << leave.error().Text();
  EXPECT_EQ(leave->T, "leave");
  EXPECT_EQ(leave->SID, js[1].joined.SID);
  // The host goes: the joiners left on every instance end, and the share is unknown everywhere.
  (*host)->Close();
  EXPECT_TRUE(endsWithin(*js[2].conn, 10s));
  EXPECT_TRUE(endsWithin(*js[3].conn, 10s));
  for (int i = 0; i < 3; ++i) {
    auto late = DialReceiver(ctx, dep->Base(i), share);
    ASSERT_FALSE(late) << i;
    EXPECT_EQ(code(late.error()), "not_found") << i;
  }
}

// Every joiner and the host send at once; each direction of each session keeps its order.
TEST_P(Deployed, RelayKeepsOrderUnderConcurrentSenders) {
  constexpr int kReceivers = 3, kEach = 100;
  std::string share = newShareID();
  auto host = DialHost(ctx, dep->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  std::vector<Joined> js;
  for (int i = 0; i < kReceivers; ++i) {
    auto j = DialReceiver(ctx, dep->Base(i), share);
    ASSERT_TRUE(j) << j.error().Text();
    ASSERT_TRUE(recvWithin(**host));
    js.push_back(std::move(*j));
  }
  std::vector<std::thread> senders;
  std::atomic<int> sendErrors{0};
  for (int i = 0; i < kReceivers; ++i) {
    senders.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        if (!js[i].conn->Send(ctx, wire::Msg{.T = "sig", .SID = js[i].joined.SID, .D = std::to_string(k)})) sendErrors++;
      }
    });
    senders.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        if (!(*host)->Send(ctx, wire::Msg{.T = "sig", .SID = js[i].joined.SID, .D = std::to_string(k)})) sendErrors++;
      }
    });
  }
  std::map<std::string, int> next;
  for (int n = 0; n < kReceivers * kEach; ++n) {
    auto m = recvWithin(**host);
    ASSERT_TRUE(m) << n << ": " << m.error().Text();
    ASSERT_EQ(m->T, "sig");
    ASSERT_EQ(m->D, std::to_string(next[m->SID]++)) << "from " << m->SID;
  }
  for (int i = 0; i < kReceivers; ++i) {
    for (int k = 0; k < kEach; ++k) {
      auto m = recvWithin(*js[i].conn);
      ASSERT_TRUE(m) << i << "/" << k << ": " << m.error().Text();
      ASSERT_EQ(m->D, std::to_string(k)) << "to joiner " << i;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(sendErrors.load(), 0);
}

// A host registering with the share's key on another instance takes the share over; the old
// host hears "replaced" and its joiners end; a wrong key is refused everywhere.
TEST_P(Deployed, RegistrationElsewhereReplacesTheHost) {
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  auto first = DialHost(ctx, dep->Base(0), share, key, "");
  ASSERT_TRUE(first) << first.error().Text();
  auto j = DialReceiver(ctx, dep->Base(2), share);
  ASSERT_TRUE(j) << j.error().Text();
  ASSERT_TRUE(recvWithin(**first));

  auto second = DialHost(ctx, dep->Base(1), share, key, "");
  ASSERT_TRUE(second) << second.error().Text();
  auto r = recvWithin(**first);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "replaced");
  EXPECT_TRUE(endsWithin(*j->conn, 10s));

  auto j2 = DialReceiver(ctx, dep->Base(2), share);
  ASSERT_TRUE(j2) << j2.error().Text();
  auto join = recvWithin(**second);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->SID, j2->joined.SID);

  for (int i = 0; i < 3; ++i) {
    auto wrong = DialHost(ctx, dep->Base(i), share, crypto::RandomBytes(32), "");
    ASSERT_FALSE(wrong) << i;
    EXPECT_EQ(code(wrong.error()), "forbidden") << i;
  }
  // The host that was refused took nothing: the share is still served from its instance.
  ASSERT_TRUE(j2->conn->Send(ctx, wire::Msg{.T = "sig", .SID = j2->joined.SID, .D = "still yours"}));
  auto sig = recvWithin(**second);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(sig->D, "still yours");
}

TEST_P(Deployed, BindingsSurviveARestartOfEveryInstance) {
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  auto host = DialHost(ctx, dep->Base(0), share, key, "");
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->Close();
  ASSERT_TRUE(dep->RestartAll());
  for (int i = 0; i < 3; ++i) {
    auto other = DialHost(ctx, dep->Base(i), share, crypto::RandomBytes(32), "");
    ASSERT_FALSE(other) << i;
    EXPECT_EQ(code(other.error()), "forbidden") << i;
  }
  auto back = DialHost(ctx, dep->Base(1), share, key, "");
  ASSERT_TRUE(back) << back.error().Text();
  auto j = DialReceiver(ctx, dep->Base(2), share);
  ASSERT_TRUE(j) << j.error().Text();
}

// A binding lasts as long as its host stays, and its time runs from the host's leaving. With
// bindings of 2.6 s: a host connected for three times that still holds its share against
// another key on every instance, and the share is free again a while after the host leaves.
TEST_P(Deployed, ALiveHostKeepsItsBindingPastItsLife) {
  constexpr auto kLife = 2592ms;  // --binding-days 0.00003
  auto d = Deployment::Start(GetParam(), {"--binding-days", "0.00003"});
  ASSERT_TRUE(d) << d.error().Text();
  std::string share = newShareID();
  Bytes otherKey = crypto::RandomBytes(32);
  auto host = DialHost(ctx, (*d)->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  std::this_thread::sleep_for(3 * kLife);
  for (int i = 0; i < 3; ++i) {
    auto other = DialHost(ctx, (*d)->Base(i), share, otherKey, "");
    ASSERT_FALSE(other) << i;
    EXPECT_EQ(code(other.error()), "forbidden") << i;
  }
  // Still the share's host.
  auto j = DialReceiver(ctx, (*d)->Base(2), share);
  ASSERT_TRUE(j) << j.error().Text();
  auto join = recvWithin(**host);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->T, "join");

  (*host)->Close();
  EXPECT_TRUE(endsWithin(*j->conn, 10s));
  std::this_thread::sleep_for(kLife + 1500ms);
  auto taken = DialHost(ctx, (*d)->Base(1), share, otherKey, "");
  ASSERT_TRUE(taken) << taken.error().Text();
}

// A joiner's upgrade through the trusted proxy's address, naming `caller` in X-Forwarded-For;
// the socket stays open (a live joiner) until destroyed. Status 101 means joined; 429 also
// stands for a "busy" error right after the upgrade.
class ProxiedJoin {
 public:
  ProxiedJoin(uint16_t port, const std::string& share, const std::string& caller) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 10};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /v1/join/" + share +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "X-Forwarded-For: " + caller + "\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got.starts_with("HTTP/1.1 ")) status_ = std::atoi(got.c_str() + 9);
    // After the upgrade the first message tells: "joined", or an "error" of a refusal that
    // came only then.
    if (status_ == 101) {
      got.erase(0, got.find("\r\n\r\n") + 4);
      while (got.size() < 2 || got.size() < 2 + size_t(uint8_t(got[1]) & 127)) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      if (got.find(R"("t":"joined")") == std::string::npos) status_ = got.find(R"("code":"busy")") != std::string::npos ? 429 : -2;
    }
  }
  ~ProxiedJoin() { close(fd_); }
  int Status() const { return status_; }

 private:
  int fd_ = -1;
  int status_ = -1;
};

// Limits count over every instance: joins of one address wherever they land, and the live
// joiners of one share wherever they came in.
TEST_P(Deployed, LimitsHoldAcrossInstances) {
  // Per address: a burst of 2.4 joins (12 x 0.2), then one every 5 s.
  auto d = Deployment::Start(GetParam(), {"--trusted-proxy", "127.0.0.1", "--join-rate-addr", "0.2",
                                          "--joiners-per-share", "3"});
  ASSERT_TRUE(d) << d.error().Text();
  std::string share = newShareID();
  auto host = DialHost(ctx, (*d)->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  std::vector<std::unique_ptr<ProxiedJoin>> live;
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    live.push_back(std::make_unique<ProxiedJoin>((*d)->At(i).Port(), share, "198.51.100.1"));
    statuses.push_back(live.back()->Status());
  }
  EXPECT_EQ(statuses, (std::vector<int>{101, 101, 429}));

  // Per share: callers of their own, three get in.
  std::string other = newShareID();
  auto host2 = DialHost(ctx, (*d)->Base(1), other, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host2) << host2.error().Text();
  statuses.clear();
  for (int i = 0; i < 6; ++i) {
    live.push_back(std::make_unique<ProxiedJoin>((*d)->At(i).Port(), other, "198.51.100." + std::to_string(10 + i)));
    statuses.push_back(live.back()->Status());
  }
  EXPECT_EQ(statuses, (std::vector<int>{101, 101, 101, 429, 429, 429}));
}

TEST_P(Deployed, NewSharesPerAddressHoldAcrossInstances) {
  // Two new share IDs per address, then one a minute: a third on yet another instance is refused.
  auto d = Deployment::Start(GetParam(), {"--new-shares-per-addr", "2"});
  ASSERT_TRUE(d) << d.error().Text();
  const std::vector<std::string> shares = {newShareID(), newShareID(), newShareID()};
  std::vector<Bytes> keys;
  std::vector<std::unique_ptr<Conn>> hosts;
  for (int i = 0; i < 2; ++i) {
    keys.push_back(crypto::RandomBytes(32));
    auto h = DialHost(ctx, (*d)->Base(i), shares[size_t(i)], keys.back(), "");
    ASSERT_TRUE(h) << i << ": " << h.error().Text();
    hosts.push_back(std::move(*h));
  }
  auto third = DialHost(ctx, (*d)->Base(2), shares[2], crypto::RandomBytes(32), "");
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Text().find("HTTP 429"), std::string::npos) << third.error().Text();
  // A share already bound is no new share: its host registers again, elsewhere too.
  hosts[0].reset();
  auto again = DialHost(ctx, (*d)->Base(2), shares[0], keys[0], "");
  EXPECT_TRUE(again) << again.error().Text();
}

// With --token only hosts that present it register, on every instance: not one that differs
// in its last byte, is a prefix, runs longer, or is missing.
TEST_P(Deployed, OnlyTheTokenRegisters) {
  const std::string token = "t0ken-for-hosts-0123456789abcdef";
  auto d = Deployment::Start(GetParam(), {"--token", token});
  ASSERT_TRUE(d) << d.error().Text();
  const std::string wrong[] = {"", "t0ken-for-hosts-0123456789abcdeF", "t0ken-for-hosts-0123456789abcde",
                               token + "0", "x"};
  for (int i = 0; i < 3; ++i) {
    for (const std::string& w : wrong) {
      SCOPED_TRACE(std::to_string(i) + " " + w);
      auto h = DialHost(ctx, (*d)->Base(i), newShareID(), crypto::RandomBytes(32), w);
      ASSERT_FALSE(h);
      EXPECT_EQ(code(h.error()), "forbidden");
    }
    EXPECT_TRUE(DialHost(ctx, (*d)->Base(i), newShareID(), crypto::RandomBytes(32), token)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Instances, Deployed, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == 1 ? "One" : "ThreeOnRedis"; });

// ---- faults of a deployment on Redis --------------------------------------------------------

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Deployment::Start(3, {"--redis-grace-days", "0.00035"});
    ASSERT_TRUE(d) << d.error().Text();
    dep = std::move(*d);
  }
  bool allHealthy(int want, Duration within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (int i = 0; i < 3; ++i) all = all && multi::HttpGetStatus(dep->At(i).Port(), "/healthz") == want;
      if (all) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // A host and one joiner of the same instance relay both ways.
  void expectLocalRelay(Conn& host, Joined& j, const std::string& text) {
    ASSERT_TRUE(j.conn->Send(ctx, wire::Msg{.T = "sig", .SID = j.joined.SID, .D = text}));
    auto up = recvWithin(host);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->D, text);
    ASSERT_TRUE(host.Send(ctx, wire::Msg{.T = "sig", .SID = j.joined.SID, .D = text}));
    auto down = recvWithin(*j.conn);
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_EQ(down->D, text);
  }
  Context ctx = Context::Background();
  std::unique_ptr<Deployment> dep;
};

// The host's instance dies without a word: its joiners on the other instances end within
// seconds, and the host, back on another instance, serves the share again at once.
TEST_F(Faults, KillOfTheHostsInstance) {
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  auto host = DialHost(ctx, dep->Base(0), share, key, "");
  ASSERT_TRUE(host) << host.error().Text();
  auto j1 = DialReceiver(ctx, dep->Base(1), share);
  auto j2 = DialReceiver(ctx, dep->Base(2), share);
  ASSERT_TRUE(j1 && j2);
  dep->At(0).Stop(/*kill9=*/true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(endsWithin(*j1->conn, 10s));
  EXPECT_TRUE(endsWithin(*j2->conn, 10s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s);
  RecordProperty("joiners_ended_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto again = DialHost(ctx, dep->Base(1), share, key, "");
  ASSERT_TRUE(again) << again.error().Text();
  auto j3 = DialReceiver(ctx, dep->Base(2), share);
  ASSERT_TRUE(j3) << j3.error().Text();
  auto join = recvWithin(**again);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->SID, j3->joined.SID);
  // The lost instance's share is free for nobody else: the binding stayed in Redis.
  auto thief = DialHost(ctx, dep->Base(2), share, crypto::RandomBytes(32), "");
  ASSERT_FALSE(thief);
  EXPECT_EQ(code(thief.error()), "forbidden");
}

// Redis goes away and comes back empty: sessions across instances end, those within one go
// on, and the hosts still connected are found again from every instance with their bindings.
TEST_F(Faults, RedisRestartedMidRun) {
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  auto host = DialHost(ctx, dep->Base(0), share, key, "");
  ASSERT_TRUE(host) << host.error().Text();
  auto local = DialReceiver(ctx, dep->Base(0), share);
  auto remote = DialReceiver(ctx, dep->Base(1), share);
  ASSERT_TRUE(local && remote);
  ASSERT_TRUE(recvWithin(**host));
  ASSERT_TRUE(recvWithin(**host));
  ASSERT_TRUE(dep->Redis()->Restart());
  EXPECT_TRUE(endsWithin(*remote->conn, 10s));
  auto leave = recvWithin(**host);
  ASSERT_TRUE(leave) << leave.error().Text();
  EXPECT_EQ(leave->T, "leave");
  EXPECT_EQ(leave->SID, remote->joined.SID);
  expectLocalRelay(**host, *local, "through the outage");
  ASSERT_TRUE(allHealthy(200, 15s));

  // The host's lease and binding are back: joins from anywhere reach it, other keys do not.
  Result<Joined> j = std::unexpected(Error("not tried"));
  for (int tries = 0; tries < 50 && !j; ++tries) {
    j = DialReceiver(ctx, dep->Base(2), share);
    if (!j) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(j) << j.error().Text();
  auto join = recvWithin(**host);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->SID, j->joined.SID);
  auto thief = DialHost(ctx, dep->Base(1), share, crypto::RandomBytes(32), "");
  ASSERT_FALSE(thief);
  EXPECT_EQ(code(thief.error()), "forbidden");
}

// Redis restarts without its data, and with it every binding of a share whose host is away. A
// stranger with the link must not take such a share: a binding an instance remembers is
// written back (forbidden at once), a live host keeps its own, and a share ID nobody can vouch
// for is served only while its host stays until the window is over (another key meanwhile gets
// "try_later", which the client retries), after which bindings last again.
TEST(StoreLoss, AStrangerCannotTakeAKeptShareWhoseBindingRedisLost) {
  constexpr auto kGrace = 30240ms;  // --redis-grace-days 0.00035
  auto d = Deployment::Start(3, {"--redis-grace-days", "0.00035"});
  ASSERT_TRUE(d) << d.error().Text();
  Deployment& dep = **d;
  Context ctx = Context::Background();
  auto registers = [&](int at, const std::string& share, const Bytes& key) { return DialHost(ctx, dep.Base(at), share, key, ""); };
  // Registers until it gets in, as the client does while it hears anything but forbidden/busy.
  auto registersWithin = [&](int at, const std::string& share, const Bytes& key, Duration within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto h = registers(at, share, key);
      if (h || code(h.error()) == "forbidden" || std::chrono::steady_clock::now() > until) return h;
      std::this_thread::sleep_for(500ms);
    }
  };
  const Bytes stranger = crypto::RandomBytes(32);

  // Forgotten: its owner left before every instance restarted, so only Redis knew its binding.
  const std::string forgotten = newShareID();
  const Bytes forgottenKey = crypto::RandomBytes(32);
  ASSERT_TRUE(registers(0, forgotten, forgottenKey));
  ASSERT_TRUE(dep.RestartAll());
  // Remembered: its owner registered on instance 1 and left.
  const std::string remembered = newShareID();
  const Bytes rememberedKey = crypto::RandomBytes(32);
  ASSERT_TRUE(registers(1, remembered, rememberedKey));
  // Live: its owner stays connected to instance 2.
  const std::string live = newShareID();
  const Bytes liveKey = crypto::RandomBytes(32);
  auto liveHost = registers(2, live, liveKey);
  ASSERT_TRUE(liveHost) << liveHost.error().Text();

  ASSERT_TRUE(dep.Redis()->Restart());
  auto lostAt = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dep.At(i).WaitForLog("THE STORE LOST ITS DATA", 15s)) << i;
  EXPECT_TRUE(dep.At(1).WaitForLog("1 that this instance remembers are written back", 1s));

  auto thief = registersWithin(0, remembered, stranger, 10s);
  ASSERT_FALSE(thief) << "a stranger took a remembered share";
  EXPECT_EQ(code(thief.error()), "forbidden");
  EXPECT_TRUE(registers(2, remembered, rememberedKey)) << "its owner";
  thief = registers(1, live, stranger);
  ASSERT_FALSE(thief) << "a stranger took a live host's share";
  EXPECT_EQ(code(thief.error()), "forbidden");

  // Nobody can vouch for the forgotten share: whoever registers holds it only while connected.
  auto squatter = registers(2, forgotten, stranger);
  ASSERT_TRUE(squatter) << squatter.error().Text();
  auto owner = registers(0, forgotten, forgottenKey);
  ASSERT_FALSE(owner);
  EXPECT_EQ(code(owner.error()), "try_later");
  (*squatter)->Close();
  owner = registersWithin(0, forgotten, forgottenKey, 20s);
  ASSERT_TRUE(owner) << "the owner is locked out: " << owner.error().Text();
  // The owner holds it now against the stranger, and once the window is over, for good.
  thief = registers(1, forgotten, stranger);
  ASSERT_FALSE(thief);
  EXPECT_EQ(code(thief.error()), "try_later");
  std::this_thread::sleep_for(kGrace - (std::chrono::steady_clock::now() - lostAt) + 3s);
  EXPECT_TRUE(dep.At(0).WaitForLog("has a lasting binding again", 5s));
  (*owner)->Close();
  std::this_thread::sleep_for(500ms);
  thief = registers(2, forgotten, stranger);
  ASSERT_FALSE(thief) << "a stranger took the share after the window";
  EXPECT_EQ(code(thief.error()), "forbidden");
  EXPECT_TRUE(registers(1, forgotten, forgottenKey));
}

// Emptied under the instances' feet (FLUSHALL, no reconnect): the next registration finds the
// marker gone, and the binding this instance remembers is back before that registration is
// decided.
TEST(StoreLoss, AStoreEmptiedWhileConnectedIsFoundAtTheNextRegistration) {
  auto d = Deployment::Start(3);
  ASSERT_TRUE(d) << d.error().Text();
  Deployment& dep = **d;
  Context ctx = Context::Background();
  const std::string share = newShareID();
  const Bytes key = crypto::RandomBytes(32);
  ASSERT_TRUE(DialHost(ctx, dep.Base(0), share, key, ""));
  ASSERT_EQ(dep.Redis()->Command("FLUSHALL"), "+OK");
  auto thief = DialHost(ctx, dep.Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_FALSE(thief) << "a stranger took the share";
  EXPECT_EQ(code(thief.error()), "forbidden");
  EXPECT_TRUE(dep.At(0).WaitForLog("THE STORE LOST ITS DATA", 1s));
  EXPECT_TRUE(DialHost(ctx, dep.Base(1), share, key, ""));
}

// With an append-only file Redis comes back with its data: the instances see their marker
// again, say so, and every binding holds at once, with no window.
TEST(StoreLoss, ARedisThatKeepsItsDataKeepsEveryBinding) {
  auto d = Deployment::Start(3, {}, /*aof=*/true);
  ASSERT_TRUE(d) << d.error().Text();
  Deployment& dep = **d;
  Context ctx = Context::Background();
  const std::string share = newShareID();
  const Bytes key = crypto::RandomBytes(32);
  ASSERT_TRUE(DialHost(ctx, dep.Base(0), share, key, ""));
  ASSERT_TRUE(dep.RestartAll());  // no instance remembers it: only Redis does
  ASSERT_TRUE(dep.Redis()->Restart());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dep.At(i).WaitForLog("and kept its data", 15s)) << i;
  Result<std::unique_ptr<Conn>> thief = std::unexpected(Error("not tried"));
  for (int tries = 0; tries < 50; ++tries) {
    thief = DialHost(ctx, dep.Base(1), share, crypto::RandomBytes(32), "");
    if (thief || code(thief.error()) != "busy") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(thief);
  EXPECT_EQ(code(thief.error()), "forbidden");
  EXPECT_TRUE(DialHost(ctx, dep.Base(2), share, key, ""));
  for (int i = 0; i < 3; ++i) {
    for (auto& l : dep.At(i).Logs()) {
      EXPECT_EQ(l.find("LOST ITS DATA"), std::string::npos) << l;
      EXPECT_EQ(l.find("persistence is off"), std::string::npos) << l;
    }
  }
}

// While Redis is down every instance says so: /healthz 503, new joins and registrations
// "busy", a log line; what runs within an instance goes on. When Redis is back they recover.
TEST_F(Faults, RedisStoppedRefusesClearlyAndRecovers) {
  std::string share = newShareID();
  auto host = DialHost(ctx, dep->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  auto local = DialReceiver(ctx, dep->Base(0), share);
  ASSERT_TRUE(local) << local.error().Text();
  ASSERT_TRUE(recvWithin(**host));
  dep->Redis()->Stop();
  ASSERT_TRUE(allHealthy(503, 10s));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto j = DialReceiver(ctx, dep->Base(i), share);
    ASSERT_FALSE(j);
    EXPECT_EQ(code(j.error()), "busy");
    auto h = DialHost(ctx, dep->Base(i), newShareID(), crypto::RandomBytes(32), "");
    ASSERT_FALSE(h);
    EXPECT_EQ(code(h.error()), "busy");
    EXPECT_TRUE(dep->At(i).WaitForLog("redis unreachable"));
  }
  expectLocalRelay(**host, *local, "without redis");

  ASSERT_TRUE(dep->Redis()->Restart());
  ASSERT_TRUE(allHealthy(200, 15s));
  Result<Joined> j = std::unexpected(Error("not tried"));
  for (int tries = 0; tries < 50 && !j; ++tries) {
    j = DialReceiver(ctx, dep->Base(1), share);
    if (!j) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(j) << j.error().Text();
  auto join = recvWithin(**host);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->SID, j->joined.SID);
  auto h = DialHost(ctx, dep->Base(2), newShareID(), crypto::RandomBytes(32), "");
  EXPECT_TRUE(h) << h.error().Text();
  expectLocalRelay(**host, *local, "after redis");
}

// Redis that keeps its connections but answers nothing is found out by the instances' own
// probes: they refuse as when it is gone, and recover when it answers again.
TEST_F(Faults, HungRedisIsNoticedAndOutlived) {
  std::string share = newShareID();
  auto host = DialHost(ctx, dep->Base(0), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  dep->Redis()->Freeze(true);
  EXPECT_TRUE(allHealthy(503, 15s));
  auto j = DialReceiver(ctx, dep->Base(1), share);
  ASSERT_FALSE(j);
  EXPECT_EQ(code(j.error()), "busy");
  dep->Redis()->Freeze(false);
  ASSERT_TRUE(allHealthy(200, 15s));
  Result<Joined> again = std::unexpected(Error("not tried"));
  for (int tries = 0; tries < 50 && !again; ++tries) {
    again = DialReceiver(ctx, dep->Base(1), share);
    if (!again) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(again) << again.error().Text();
  auto join = recvWithin(**host);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->SID, again->joined.SID);
}

// ---- the address of Redis ---------------------------------------------------------------------

// A --redis port beyond 65535 once wrapped around to another port, and the password went to
// whatever listened there. Now the service refuses to start, says why without quoting the
// address, and dials nothing.
TEST(RedisAddress, APortBeyondTheRangeIsRefusedAndNothingIsDialled) {
  // A listener on a port P that P + 65536 still writes in five digits.
  int lfd = -1;
  uint16_t port = 0;
  for (uint16_t p = 20000 + uint16_t(getpid() % 9000); p < 34463 && lfd < 0; p += 7) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(p)};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) {
      lfd = fd;
      port = p;
    } else {
      close(fd);
    }
  }
  ASSERT_GE(lfd, 0);
  const std::string pass = "wrap-around-pass";
  std::string url = "redis://:" + pass + "@127.0.0.1:" + std::to_string(port + 65536) + "/0";
  multi::Proc proc;
  ASSERT_TRUE(proc.Spawn({QF_RDV_BINARY, "--listen", "127.0.0.1:0", "--plain", "--redis", url}));
  bool exited = proc.WaitForLog("<exited>", 20s);
  pollfd pfd{.fd = lfd, .events = POLLIN};
  bool dialled = poll(&pfd, 1, exited ? 500 : 0) > 0;
  std::string got;
  if (dialled) {
    int c = accept(lfd, nullptr, nullptr);
    char buf[256];
    pollfd cp{.fd = c, .events = POLLIN};
    if (poll(&cp, 1, 2000) > 0) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, size_t(n));
    }
    close(c);
  }
  close(lfd);
  proc.Stop(true);
  EXPECT_TRUE(exited) << "the service started with that address";
  EXPECT_FALSE(dialled) << "port " << port << " was dialled and got: " << got;
  std::string out;
  for (auto& l : proc.Logs()) out += l + "\n";
  EXPECT_NE(out.find("port must be a number from 1 to 65535"), std::string::npos) << out;
  EXPECT_EQ(out.find(pass), std::string::npos) << out;
}

}  // namespace
}  // namespace qf::rendezvous
