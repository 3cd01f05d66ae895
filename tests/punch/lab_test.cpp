// NAT lab: classification behind each kind of router, and a punched path between an open
// network and one that maps ports at random.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "punch/bridge.h"
#include "punch/nat_lab.h"
#include "punch/race.h"
#include "punch/stun.h"
#include "punch/test_util.h"

namespace qf::punch {
namespace {

using namespace std::chrono_literals;
using testing::connectivityCheck;
using testing::NatLab;
using testing::recvWithin;
using testing::Router;

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::Unavailable()) GTEST_SKIP() << *why;
    // Keep the route lookup of the bridge inside the lab's "internet" too.
    setenv("QUILLFEN_PUBLIC_IP4", "203.0.113.1", 1);
  }

  std::unique_ptr<NatLab> lab;

  void Build(const std::vector<Router>& homes) {
    lab = std::make_unique<NatLab>(homes);
    ASSERT_EQ(lab->Error(), "");
  }
};

TEST_F(Lab, ClassifyNamesEachRouter) {
  const std::vector<std::pair<Router, const char*>> cases = {
      {Router::Open, "open"},          {Router::Restricted, "open"}, {Router::Random, "strict-random"},
      {Router::Scattered, "strict-scattered"}, {Router::Ordered, "strict-ordered"}, {Router::Blocked, "blocked"},
  };
  std::vector<Router> homes;
  for (auto& c : cases) homes.push_back(c.first);
  Build(homes);
  std::vector<std::future<std::string>> got;
  for (size_t i = 0; i < cases.size(); ++i) {
    got.push_back(std::async(std::launch::async, [&, i] {
      std::string cls;
      lab->InHome(i, [&] { cls = Check(Context::Background(), lab->StunServers()); });
      return cls;
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string cls = got[i].get();
    std::printf("router %-10s -> %s\n", testing::routerName(cases[i].first), cls.c_str());
    EXPECT_EQ(cls, cases[i].second) << testing::routerName(cases[i].first);
  }
}

struct Punched {
  Result<Path> primer = Fail("not run");
  Result<Path> knocker = Fail("not run");
  std::string primerAddr;
  std::vector<std::string> knockerIPs;
  double seconds = 0;
};

// Opens a primer in home 0 and a knocker in home 1 and runs both; the knocker starts after
// knockerDelay, as when the other side's "punch" answer is late.
Punched punch(const NatLab& lab, const PunchKey& key, std::chrono::milliseconds knockerDelay) {
  auto ctx = Context::Background();
  Punched out;
  Result<std::unique_ptr<Primer>> primer = Fail("not opened");
  Result<std::unique_ptr<Knocker>> knocker = Fail("not opened");
  lab.InHome(0, [&] { primer = OpenPrimer(ctx, lab.StunServers()); });
  lab.InHome(1, [&] { knocker = OpenKnocker(ctx, lab.StunServers()); });
  EXPECT_TRUE(primer) << primer.error().Text();
  EXPECT_TRUE(knocker) << knocker.error().Text();
  if (!primer || !knocker) return out;
  out.primerAddr = (*primer)->Addr();
  EXPECT_EQ(Addr4::Parse(out.primerAddr)->IPString(), lab.PublicIP(0));
  EXPECT_EQ((*primer)->TTL(), 2) << "the STUN server sits one router away";
  out.knockerIPs = (*knocker)->IPs();
  auto t0 = SteadyClock::now();
  auto primed = std::async(std::launch::async, [&] { return (*primer)->Run(ctx, key, (*knocker)->IPs()); });
  std::this_thread::sleep_for(knockerDelay);
  out.knocker = (*knocker)->Run(ctx, key, out.primerAddr);
  out.primer = primed.get();
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return out;
}

TEST_F(Lab, PrimerAndKnockerPunchFromOpenToStrictRandom) {
  Build({Router::Open, Router::Random});
  std::string primerClass, knockerClass;
  lab->InHome(0, [&] { primerClass = Check(Context::Background(), lab->StunServers()); });
  lab->InHome(1, [&] { knockerClass = Check(Context::Background(), lab->StunServers()); });
  ASSERT_EQ(primerClass, "open");
  ASSERT_EQ(knockerClass, "strict-random");

  PunchKey key = Key(Bytes(32, 0x42));
  Punched got = punch(*lab, key, 0ms);
  EXPECT_EQ(got.knockerIPs, std::vector<std::string>{lab->PublicIP(1)});
  std::printf("lab punch open <-> strict-random: primer %s, knocker %s after %.2f s\n",
              got.primer ? "path" : "none", got.knocker ? "path" : "none", got.seconds);
  ASSERT_TRUE(got.primer) << got.primer.error().Text();
  ASSERT_TRUE(got.knocker) << got.knocker.error().Text();
  EXPECT_EQ(got.primer->Remote.IPString(), lab->PublicIP(1));
  EXPECT_EQ(got.knocker->Remote.String(), got.primerAddr);
  // The short TTL kept every spray probe from reaching the knocker's router.
  std::string sprays = lab->Output(lab->RouterNamespace(1),
                                   "sh -c 'conntrack -L -p udp -s " + lab->PublicIP(0) + " 2>/dev/null | wc -l'");
  EXPECT_EQ(std::atoi(sprays.c_str()), 0) << sprays;

  // Each side's engine talks to its bridge; the datagrams cross both NATs on the punched path.
  Result<std::unique_ptr<HoleBridge>> primerBridge = Fail("none"), knockerBridge = Fail("none");
  UdpSocket primerEngine, knockerEngine;
  lab->InHome(0, [&] {
    primerBridge = NewBridge(std::move(*got.primer), key);
    primerEngine = std::move(*UdpSocket::Open());
  });
  lab->InHome(1, [&] {
    knockerBridge = NewBridge(std::move(*got.knocker), key);
    knockerEngine = std::move(*UdpSocket::Open());
  });
  ASSERT_TRUE(primerBridge && knockerBridge);
  EXPECT_EQ((*primerBridge)->Addr().IPString(), "10.1.0.2");
  EXPECT_EQ((*knockerBridge)->Addr().IPString(), "10.2.0.2");

  auto nonPunch = [](const UdpSocket& s) {
    auto d = recvWithin(s, 2000ms);
    while (d && looksLikePacket(d->data)) d = recvWithin(s, 2000ms);
    return d;
  };
  // The engines' connectivity checks (primer's fragment "pri", knocker's "kno") teach each
  // bridge its engine, as ICE's retransmitted checks do.
  knockerEngine.SendTo(connectivityCheck("pri:kno", 1), (*knockerBridge)->Addr());
  EXPECT_FALSE(recvWithin(primerEngine, 300ms)) << "the primer's bridge does not know its engine yet";
  primerEngine.SendTo(connectivityCheck("kno:pri", 2), (*primerBridge)->Addr());
  EXPECT_FALSE(recvWithin(knockerEngine, 300ms)) << "the knocker's engine has not proven itself yet";
  knockerEngine.SendTo(connectivityCheck("pri:kno", 3), (*knockerBridge)->Addr());
  auto atPrimer = nonPunch(primerEngine);
  ASSERT_TRUE(atPrimer);
  EXPECT_EQ(atPrimer->data, connectivityCheck("pri:kno", 3));
  primerEngine.SendTo(ToBytes("from the primer's engine"), (*primerBridge)->Addr());
  auto atKnocker = nonPunch(knockerEngine);
  ASSERT_TRUE(atKnocker);
  EXPECT_EQ(ToString(atKnocker->data), "from the primer's engine");
  knockerEngine.SendTo(ToBytes("from the knocker's engine"), (*knockerBridge)->Addr());
  atPrimer = nonPunch(primerEngine);
  ASSERT_TRUE(atPrimer);
  EXPECT_EQ(ToString(atPrimer->data), "from the knocker's engine");
  (*primerBridge)->Close();
  (*knockerBridge)->Close();
}

// Behind a router that only lets answers in, the spray is what opens the primer's side. Knocks
// that reach it before the spray make Linux move the primer's mapping, so the knocker holds its
// knocks until the spray is over even when both runs start together.
TEST_F(Lab, SprayOpensARestrictedRouterForLaterKnocks) {
  Build({Router::Restricted, Router::Random});
  PunchKey key = Key(Bytes(32, 0x43));
  Punched got = punch(*lab, key, 0ms);
  EXPECT_EQ(got.knockerIPs, std::vector<std::string>{lab->PublicIP(1)});
  std::printf("lab punch restricted <-> strict-random (both start together): primer %s, knocker %s after %.2f s\n",
              got.primer ? "path" : "none", got.knocker ? "path" : "none", got.seconds);
  ASSERT_TRUE(got.primer) << got.primer.error().Text();
  ASSERT_TRUE(got.knocker) << got.knocker.error().Text();
  EXPECT_EQ(got.primer->Remote.IPString(), lab->PublicIP(1));
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  got.knocker->Conn.SendTo(ping, got.knocker->Remote);
  auto d = recvWithin(got.primer->Conn, 2000ms);
  while (d && looksLikePacket(d->data)) d = recvWithin(got.primer->Conn, 2000ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, Bytes(ping, ping + 4));
}

TEST_F(Lab, KnockerBehindSeveralPublicAddresses) {
  Build({Router::Open, Router::Scattered});
  PunchKey key = Key(Bytes(32, 0x44));
  Punched got = punch(*lab, key, 0ms);
  std::printf("lab punch open <-> strict-scattered: %zu knocker addresses, primer %s, knocker %s after %.2f s\n",
              got.knockerIPs.size(), got.primer ? "path" : "none", got.knocker ? "path" : "none", got.seconds);
  // The scattered router's addresses are 198.51.100.33 to .36.
  ASSERT_FALSE(got.knockerIPs.empty());
  EXPECT_LE(got.knockerIPs.size(), 3u);
  for (const std::string& ip : got.knockerIPs) EXPECT_EQ(ip.rfind("198.51.100.3", 0), 0u) << ip;
  ASSERT_TRUE(got.primer) << got.primer.error().Text();
  ASSERT_TRUE(got.knocker) << got.knocker.error().Text();
  EXPECT_EQ(got.knocker->Remote.String(), got.primerAddr);
}

}  // namespace
}  // namespace qf::punch
