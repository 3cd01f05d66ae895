// The punch exchange of the sessions between two homes behind real NAT routers (network
// namespaces made by the test): the receiver's proposal, the host's answer and both races.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "peer/direct.h"
#include "punch/nat_lab.h"

namespace qf::peer {
namespace {

using punch::testing::NatLab;
using punch::testing::Router;

// Runs one punch exchange between a host and a receiver, each on its own thread inside its own
// home of a NatLab, and checks which path event each side reports and whether it ends with a
// bridge. exchange carries the signaling over two in-memory queues and fills one Outcome per side.
// The tests choose the routers, the host's class and the receiver's role so that one side primes
// while the other knocks, then read the outcomes once both threads have been joined.
struct Outcome {
  std::vector<std::string> events;
  bool bridge = false;
};

// Home 0 is the host, home 1 the receiver; the two signaling directions are queues.
void exchange(const std::vector<Router>& homes, const std::string& hostClass, const std::string& role,
              Outcome& host, Outcome& recv) {
  NatLab lab(homes);
  ASSERT_EQ(lab.Error(), "");
  std::string list;
  for (const auto& s : lab.StunServers()) list += (list.empty() ? "" : ",") + s;
  ::setenv("QUILLFEN_STUN_SERVERS", list.c_str(), 1);
  ::setenv("QUILLFEN_PUBLIC_IP4", "203.0.113.1", 1);
  Bytes sig(32, 0x51);
  auto toHost = std::make_shared<Chan<wire::Msg>>(4);
  auto toRecv = std::make_shared<Chan<wire::Msg>>(4);
  std::unique_ptr<punch::HoleBridge> hb, rb;
  std::thread h([&] {
    lab.InHome(0, [&] {
      auto m = toHost->RecvFor(Context::Background(), std::chrono::seconds(20));
      ASSERT_TRUE(m && m->has_value());
      hb = hostPunch(
          Context::Background(), hostClass, [] { return false; }, sig,
          [&](const wire::Msg& x) -> Status { return toRecv->Send(Context::Background(), x); }, **m,
          [&](const Event& e) { host.events.push_back(e.Code); });
    });
  });
  std::thread r([&] {
    lab.InHome(1, [&] {
      auto got = receiverPunch(
          Context::Background(), role, sig,
          [&](const wire::Msg& x) -> Status { return toHost->Send(Context::Background(), x); },
          [&](Duration limit) -> Result<wire::Msg> {
            auto m = toRecv->RecvFor(Context::Background(), limit);
            if (!m) return std::unexpected(m.error());
            if (!m->has_value()) return Fail("timeout");
            return **m;
          },
          [&](const Event& e) { recv.events.push_back(e.Code); });
      ASSERT_TRUE(got);
      rb = std::move(*got);
    });
  });
  h.join();
  r.join();
  host.bridge = hb != nullptr;
  recv.bridge = rb != nullptr;
  ::unsetenv("QUILLFEN_STUN_SERVERS");
}

TEST(DirectLab, RestrictedHostPrimesRandomReceiverKnocks) {
  if (auto why = NatLab::Unavailable({Router::Restricted, Router::Random})) GTEST_SKIP() << *why;
  Outcome host, recv;
  exchange({Router::Restricted, Router::Random}, "open", "knock", host, recv);
  EXPECT_EQ(host.events, std::vector<std::string>{"prime:path"});
  EXPECT_EQ(recv.events, std::vector<std::string>{"knock:path"});
  EXPECT_TRUE(host.bridge);
  EXPECT_TRUE(recv.bridge);
}

TEST(DirectLab, RandomHostKnocksRestrictedReceiverPrimes) {
  if (auto why = NatLab::Unavailable({Router::Random, Router::Restricted})) GTEST_SKIP() << *why;
  Outcome host, recv;
  exchange({Router::Random, Router::Restricted}, "strict-random", "prime", host, recv);
  EXPECT_EQ(host.events, std::vector<std::string>{"knock:path"});
  EXPECT_EQ(recv.events, std::vector<std::string>{"prime:path"});
  EXPECT_TRUE(host.bridge);
  EXPECT_TRUE(recv.bridge);
}

}  // namespace
}  // namespace qf::peer
