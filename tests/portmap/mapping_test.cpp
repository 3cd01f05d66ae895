// mapPort, renewal, Close and the bridge against small fake PCP / NAT-PMP gateways on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "portmap/fakes.h"
#include "portmap/portmap.h"

namespace qf::portmap {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::FakeUdp;
using testing::kLoopback;

Options loopbackOptions(const FakeUdp& gw) {
  Options o;
  o.Gateway = gw.Addr();
  o.Local = kLoopback;
  return o;
}

// A MAP response to `req` (nonce, protocol and internal port copied from it).
Bytes pcpAnswer(const Bytes& req, uint8_t result, uint32_t lifetime, uint16_t port, IP4 ext) {
  Bytes b(60, 0);
  b[0] = 2;
  b[1] = 0x81;
  b[3] = result;
  PutU32BE(&b[4], lifetime);
  std::copy(req.begin() + 24, req.begin() + 44, b.begin() + 24);
  PutU16BE(&b[42], port);
  auto m = mapped4(ext);
  std::copy(m.begin(), m.end(), b.begin() + 44);
  return b;
}

Bytes natpmpMapAnswer(const Bytes& req, uint16_t result, uint16_t ext, uint32_t lifetime) {
  Bytes b(16, 0);
  b[1] = uint8_t(0x80 | req[1]);
  PutU16BE(&b[2], result);
  PutU32BE(&b[4], 1234);
  b[8] = req[4];
  b[9] = req[5];
  PutU16BE(&b[10], ext);
  PutU32BE(&b[12], lifetime);
  return b;
}

Bytes natpmpExtAnswer(IP4 ip) { return Bytes{0, 0x80, 0, 0, 0, 0, 4, 210, ip[0], ip[1], ip[2], ip[3]}; }
// What a NAT-PMP-only gateway says to a PCP request: unsupported version.
Bytes unsupportedVersion(const Bytes& req) { return Bytes{0, uint8_t(0x80 | req[1]), 0, 1, 0, 0, 4, 210}; }

bool isPCP(const Bytes& p) { return p.size() == 60 && p[0] == 2; }
bool isNatpmpMap(const Bytes& p) { return p.size() == 12 && p[0] == 0 && (p[1] == 1 || p[1] == 2); }
bool isNatpmpExt(const Bytes& p) { return p == Bytes{0, 0}; }

const IP4 kPublic{203, 0, 113, 7};

// A NAT-PMP gateway that does not speak PCP; `ext` empty means it never answers the address request.
FakeUdp::Handler natpmpOnly(std::optional<IP4> ext, std::function<uint16_t(const Bytes&)> port = nullptr) {
  return [ext, port](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    if (isPCP(p)) return {unsupportedVersion(p)};
    if (isNatpmpExt(p)) return ext ? std::vector<Bytes>{natpmpExtAnswer(*ext)} : std::vector<Bytes>{};
    if (isNatpmpMap(p)) {
      uint32_t life = GetU32BE(&p[8]);
      return {natpmpMapAnswer(p, 0, life == 0 ? 0 : (port ? port(p) : 40001), life == 0 ? 0 : 3600)};
    }
    return {};
  };
}

FakeUdp::Handler pcpGateway(IP4 ext, uint32_t lifetime = 7200, std::function<uint16_t(const Bytes&)> port = nullptr) {
  return [=](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    if (!isPCP(p)) return {};
    uint32_t asked = GetU32BE(&p[4]);
    return {pcpAnswer(p, 0, asked == 0 ? 0 : lifetime, asked == 0 ? 0 : (port ? port(p) : 40000), ext)};
  };
}

std::vector<Bytes> packetsOf(const std::vector<Datagram>& ds, bool (*pred)(const Bytes&)) {
  std::vector<Bytes> out;
  for (const auto& d : ds)
    if (pred(d.data)) out.push_back(d.data);
  return out;
}

TEST(MapPort, PCPGrantThenCloseDeletes) {
  FakeUdp gw(pcpGateway(kPublic));
  auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
  ASSERT_EQ(out.text, "pcp:mapped");
  ASSERT_TRUE(out.mapping);
  auto& m = *out.mapping;
  EXPECT_EQ(m.Proto, "pcp");
  EXPECT_EQ(m.External, (Addr4{kPublic, 40000}));
  EXPECT_EQ(m.Candidate(), "candidate:qfmap 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0");
  EXPECT_EQ(m.Candidates().size(), 1u);

  auto sent = gw.Received();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes req = sent[0].data;
  uint16_t local = m.LocalAddr().port;
  EXPECT_EQ(sent[0].from, m.LocalAddr()) << "requests go out from the mapped socket";
  EXPECT_EQ(pcpMapRequest(kLoopback, ByteView(req).subspan(24, 12), false, local, local, 120), req);

  m.Close();
  sent = gw.Received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(pcpMapRequest(kLoopback, ByteView(req).subspan(24, 12), false, local, local, 0), sent[1].data);
  m.Close();
  EXPECT_EQ(gw.Received().size(), 2u) << "a second Close does nothing";
}

TEST(MapPort, RefusedPCPSwitchesToNATPMPAtOnce) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> pcpReply;
  } cases[] = {
      {"NAT-PMP-only gateway", unsupportedVersion},
      {"PCP error result", [](const Bytes& p) { return pcpAnswer(p, 2, 0, 0, IP4{}); }},
      {"PCP error for another request", [](const Bytes& p) { Bytes b = pcpAnswer(p, 8, 0, 0, IP4{}); b[24] ^= 1; return b; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = natpmpOnly(kPublic);
    FakeUdp gw([&](const Bytes& p, const Addr4& from) -> std::vector<Bytes> {
      if (isPCP(p)) return {c.pcpReply(p)};
      return base(p, from);
    });
    auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
    ASSERT_EQ(out.text, "natpmp:mapped");
    auto& m = *out.mapping;
    EXPECT_EQ(m.Proto, "natpmp");
    EXPECT_EQ(m.External, (Addr4{kPublic, 40001}));
    auto got = gw.Received();
    ASSERT_EQ(packetsOf(got, isPCP).size(), 1u) << "no second PCP pass";
    ASSERT_GE(got.size(), 3u);
    EXPECT_LT(got[1].at - got[0].at, 200ms) << "well before a second PCP pass";
    uint16_t local = m.LocalAddr().port;
    auto maps = packetsOf(got, isNatpmpMap);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0], natpmpMapRequest(false, local, local, 120));
    EXPECT_EQ(packetsOf(got, isNatpmpExt).size(), 1u);
    m.Close();
    auto after = packetsOf(gw.Received(), isNatpmpMap);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], natpmpDeleteRequest(false, local));
  }
}

TEST(MapPort, SilentExternalAddressGivesNoneAndDeletes) {
  FakeUdp gw(natpmpOnly(std::nullopt));
  auto start = std::chrono::steady_clock::now();
  auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
  EXPECT_EQ(out.text, "none");
  EXPECT_FALSE(out.mapping);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(gw.WaitFor(5));
  auto maps = packetsOf(gw.Received(), isNatpmpMap);
  ASSERT_GE(maps.size(), 2u);
  EXPECT_EQ(GetU32BE(&maps[0][8]), 120u);
  EXPECT_EQ(maps.back(), natpmpDeleteRequest(false, GetU16BE(&maps[0][4])));
  EXPECT_EQ(packetsOf(gw.Received(), isNatpmpExt).size(), 2u) << "asked in both passes";
}

TEST(MapPort, SilentGatewayTriesEachProtocolTwice) {
  FakeUdp gw;
  auto start = std::chrono::steady_clock::now();
  auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text, "none");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2000ms);
  auto got = gw.Received();
  EXPECT_EQ(packetsOf(got, isPCP).size(), 2u);
  EXPECT_EQ(packetsOf(got, isNatpmpMap).size(), 2u);
  EXPECT_EQ(packetsOf(got, isNatpmpExt).size(), 2u);
}

TEST(MapPort, AnswersFromAnotherAddressAreIgnored) {
  FakeUdp impostor(nullptr, IP4{127, 0, 0, 2});
  FakeUdp gw([&](const Bytes& p, const Addr4& from) -> std::vector<Bytes> {
    if (isPCP(p)) impostor.Conn().SendTo(pcpAnswer(p, 0, 3600, 40000, kPublic), from);
    return {};
  });
  auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
  EXPECT_EQ(out.text, "none");
}

TEST(MapPort, ExternalAddressMustBePublic) {
  struct Case {
    const char* name;
    bool pcp;
    IP4 ext;
    bool any;
    const char* want;
  } cases[] = {
      {"PCP shared space", true, {100, 64, 1, 1}, false, "not-public"},
      {"PCP private", true, {10, 1, 2, 3}, false, "not-public"},
      {"NAT-PMP shared space", false, {100, 64, 1, 1}, false, "not-public"},
      {"NAT-PMP private", false, {10, 1, 2, 3}, false, "not-public"},
      {"PCP private with AnyExternal", true, {10, 1, 2, 3}, true, "pcp:mapped"},
      {"NAT-PMP unspecified with AnyExternal", false, {0, 0, 0, 0}, true, "not-public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdp gw(c.pcp ? pcpGateway(c.ext) : natpmpOnly(c.ext));
    Options o = loopbackOptions(gw);
    o.AnyExternal = c.any;
    auto out = mapPort(Context::Background(), o, MapRequest::UDP());
    EXPECT_EQ(out.text, c.want);
    if (out.mapping) {
      EXPECT_EQ(out.mapping->External.ip, c.ext);
      out.mapping->Close();
      continue;
    }
    ASSERT_TRUE(gw.WaitFor(c.pcp ? 2 : 4));
    auto last = gw.Received().back().data;
    if (c.pcp) EXPECT_EQ(GetU32BE(&last[4]), 0u) << "the grant is deleted";
    else EXPECT_EQ(last, natpmpDeleteRequest(false, GetU16BE(&last[4])));
  }
}

// The session closes while the gateway's answer is still on its way: the attempt ends with
// "none" at once and asks the gateway once, without waiting, to delete what it may have made.
TEST(MapPort, CancelledBeforeTheAnswerDeletesOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  FakeUdp gw([cancel = cancel](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    if (isPCP(p) && GetU32BE(&p[4]) != 0) cancel(std::nullopt);
    return {};
  });
  auto out = mapPort(ctx, loopbackOptions(gw), MapRequest::UDP());
  EXPECT_EQ(out.text, "none");
  EXPECT_FALSE(out.mapping);
  ASSERT_TRUE(gw.WaitFor(2));
  auto got = gw.Received();
  ASSERT_EQ(got.size(), 2u) << "no second pass and no NAT-PMP after the cancel";
  ASSERT_TRUE(isPCP(got[0].data) && isPCP(got[1].data));
  EXPECT_EQ(GetU32BE(&got[0].data[4]), 120u);
  EXPECT_EQ(GetU32BE(&got[1].data[4]), 0u) << "the second request deletes";
  EXPECT_TRUE(std::equal(got[0].data.begin() + 24, got[0].data.begin() + 36, got[1].data.begin() + 24))
      << "for the same mapping";
}

TEST(MapPort, TCPGrantOnAnotherPortIsAskedAgainWithTheInternalPort) {
  const uint16_t internal = 31000;
  for (bool pcp : {true, false}) {
    SCOPED_TRACE(pcp ? "PCP" : "NAT-PMP");
    int grants = 0;
    auto pickPort = [&](const Bytes&) -> uint16_t { return ++grants == 1 ? 5000 : 6000; };
    FakeUdp gw(pcp ? pcpGateway(kPublic, 7200, pickPort) : natpmpOnly(kPublic, pickPort));
    auto out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::TCP(internal, 443));
    ASSERT_EQ(out.text, pcp ? "pcp:mapped" : "natpmp:mapped");
    EXPECT_EQ(out.mapping->External, (Addr4{kPublic, 6000}));
    EXPECT_EQ(out.mapping->Candidate(), "candidate:qfmaptcp 1 tcp 1677721855 203.0.113.7 6000 typ host tcptype passive generation 0");
    auto got = gw.Received();
    std::vector<Bytes> reqs = packetsOf(got, pcp ? isPCP : isNatpmpMap);
    ASSERT_EQ(reqs.size(), 3u);
    auto suggest = [&](const Bytes& r) { return GetU16BE(&r[pcp ? 42 : 6]); };
    auto lifetime = [&](const Bytes& r) { return GetU32BE(&r[pcp ? 4 : 8]); };
    auto iport = [&](const Bytes& r) { return GetU16BE(&r[pcp ? 40 : 4]); };
    EXPECT_EQ(suggest(reqs[0]), 443);
    EXPECT_EQ(lifetime(reqs[0]), 120u);
    EXPECT_EQ(lifetime(reqs[1]), 0u) << "the unwanted grant is deleted first";
    EXPECT_EQ(suggest(reqs[2]), internal);
    EXPECT_EQ(lifetime(reqs[2]), 120u);
    for (const auto& r : reqs) EXPECT_EQ(iport(r), internal);
    if (pcp) {
      EXPECT_EQ(reqs[0][36], 6);
      EXPECT_FALSE(std::equal(reqs[0].begin() + 24, reqs[0].begin() + 36, reqs[2].begin() + 24)) << "fresh nonce";
    } else {
      EXPECT_EQ(reqs[0][1], 2);
    }
    out.mapping->Close();
  }
}

// Waits until the mapping's renewal task has armed its timer.
void waitArmed(FakeClock& clock, size_t n = 1) {
  for (int i = 0; i < 400 && clock.Pending() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock.Pending(), n);
}

TEST(Renewal, FollowsGrantedLifetimeAndRetriesSooner) {
  FakeClock clock;
  std::atomic<bool> answer{true};
  FakeUdp gw(pcpGateway(kPublic, 120));
  Options o = loopbackOptions(gw);
  o.clock = &clock;
  auto out = mapPort(Context::Background(), o, MapRequest::UDP());
  ASSERT_EQ(out.text, "pcp:mapped");
  Bytes granted = gw.Received()[0].data;
  gw.SetHandler([&](const Bytes& p, const Addr4&) -> std::vector<Bytes> {
    if (!answer) return {};
    return {pcpAnswer(p, 0, 100, 40000, kPublic)};
  });

  // First renewal after half the granted lifetime (120 s).
  waitArmed(clock);
  clock.Advance(59s);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(gw.Received().size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(gw.WaitFor(2));
  EXPECT_EQ(gw.Received()[1].data, granted) << "the very same request";

  // The answer said 100 s: next renewal after 50 s, and this time nobody answers.
  waitArmed(clock);
  answer = false;
  clock.Advance(49s);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(gw.Received().size(), 2u);
  clock.Advance(1s);
  ASSERT_TRUE(gw.WaitFor(4)) << "two sends";

  // Unanswered: retry after a quarter of the first lifetime, capped at 5 s.
  waitArmed(clock);
  clock.Advance(4900ms);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(gw.Received().size(), 4u);
  clock.Advance(100ms);
  ASSERT_TRUE(gw.WaitFor(6));
  EXPECT_EQ(out.mapping->External, (Addr4{kPublic, 40000})) << "renewal does not change the address";

  // Close while the renewal waits ends it at once: the fake clock never reaches the 5 s wait, so
  // a Close that waited for it would never return.
  waitArmed(clock);
  answer = true;
  out.mapping->Close();
  EXPECT_EQ(GetU32BE(&gw.Received().back().data[4]), 0u);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Renewal, OneSecondLifetimeRenewsAtHalfAndRetriesAtAQuarter) {
  FakeClock clock;
  FakeUdp gw(pcpGateway(kPublic, 1));
  Options o = loopbackOptions(gw);
  o.clock = &clock;
  auto out = mapPort(Context::Background(), o, MapRequest::UDP());
  ASSERT_EQ(out.text, "pcp:mapped");
  waitArmed(clock);
  clock.Advance(499ms);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(gw.Received().size(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(gw.WaitFor(2));
  gw.SetHandler(nullptr);
  waitArmed(clock);
  clock.Advance(500ms);
  ASSERT_TRUE(gw.WaitFor(4));
  waitArmed(clock);
  clock.Advance(249ms);
  EXPECT_EQ(clock.Pending(), 1u) << "the renewal is not due yet";
  EXPECT_EQ(gw.Received().size(), 4u);
  clock.Advance(1ms);
  EXPECT_TRUE(gw.WaitFor(5));
  out.mapping->Close();
}

// The bridge on a granted mapping: `peer` stands for the other device, `engine` for the local
// WebRTC engine's socket.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = mapPort(Context::Background(), loopbackOptions(gw), MapRequest::UDP());
    ASSERT_EQ(out.text, "pcp:mapped");
    peer = *UdpConn::Open(Addr4{kLoopback, 0});
    engine = *UdpConn::Open(Addr4{kLoopback, 0});
  }
  void TearDown() override {
    if (out.mapping) out.mapping->Close();
  }
  static std::optional<Bytes> readWithin(UdpConn& c, std::chrono::milliseconds d) {
    c.SetReadDeadline(SystemClock().Now() + d);
    std::vector<uint8_t> buf(2048);
    auto r = c.ReadFrom(buf);
    if (r.status != ReadStatus::Ok) return std::nullopt;
    return Bytes(buf.begin(), buf.begin() + long(r.n));
  }
  static Bytes binding(const std::string& user) {
    Bytes b(20, 0);
    b[1] = 1;
    PutU32BE(&b[4], 0x2112A442);
    b.resize(24 + ((user.size() + 3) & ~size_t(3)), 0);
    PutU16BE(&b[20], 6);
    PutU16BE(&b[22], uint16_t(user.size()));
    std::copy(user.begin(), user.end(), b.begin() + 24);
    PutU16BE(&b[2], uint16_t(b.size() - 20));
    return b;
  }
  template <typename F>
  static bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  FakeUdp gw{pcpGateway(kPublic)};
  MapOutcome out;
  std::shared_ptr<UdpConn> peer, engine;
};

TEST_F(BridgeTest, RelaysBothWaysOnceRemoteAndPeerAreKnown) {
  auto b = out.mapping->Bridge("locl");
  ASSERT_TRUE(b) << b.error().Text();
  Addr4 ba = (*b)->Addr();
  EXPECT_EQ(ba.ip, kLoopback);
  EXPECT_EQ((*b)->Candidate(), Format("candidate:qfbridge 1 udp 2130706431 127.0.0.1 %u typ host generation 0", unsigned(ba.port)));
  Addr4 mapped = out.mapping->LocalAddr();

  // The right fragment sets the remote; what it sends before the engine has spoken is dropped.
  // A binding request with the fragment from a new address moves the bridge there, and the
  // mapped socket is read in order: once the remote has moved away and back, "early" was handled.
  auto stranger = *UdpConn::Open(Addr4{kLoopback, 0});
  Bytes req = binding("locl:remt");
  peer->SendTo(req, mapped);
  ASSERT_TRUE(eventually([&] { return (*b)->Remote() == peer->LocalAddr(); }));
  peer->SendTo(ToBytes("early"), mapped);
  stranger->SendTo(req, mapped);
  ASSERT_TRUE(eventually([&] { return (*b)->Remote() == stranger->LocalAddr(); }));
  peer->SendTo(req, mapped);
  ASSERT_TRUE(eventually([&] { return (*b)->Remote() == peer->LocalAddr(); }));

  // Engine -> peer, through the mapped socket: first the engine's check, then anything.
  Bytes check = binding("remt:locl");
  engine->SendTo(check, ba);
  auto atPeer = readWithin(*peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(*atPeer, check);
  Bytes hello = ToBytes("from engine");
  engine->SendTo(hello, ba);
  atPeer = readWithin(*peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(*atPeer, hello);

  // Peer -> engine now flows. A third party's datagrams, and binding requests with wrong
  // fragments, neither reach the engine nor move the remote: the first thing the engine gets is
  // what the peer sent after them.
  stranger->SendTo(binding("other:remt"), mapped);
  stranger->SendTo(binding("loclremt"), mapped);
  stranger->SendTo(ToBytes("stranger"), mapped);
  peer->SendTo(ToBytes("from peer"), mapped);
  auto atEngine = readWithin(*engine, 1000ms);
  ASSERT_TRUE(atEngine);
  EXPECT_EQ(ToString(*atEngine), "from peer");
  EXPECT_EQ((*b)->Remote(), peer->LocalAddr());
}

// Anyone on the local network can send to the bridge socket; only our engine's connectivity
// checks (USERNAME ending in ":" and our fragment) make a sender the bridge's peer.
TEST_F(BridgeTest, OnlyOurEnginesCheckMakesTheLocalPeer) {
  auto b = out.mapping->Bridge("locl");
  ASSERT_TRUE(b) << b.error().Text();
  Addr4 ba = (*b)->Addr();
  Addr4 mapped = out.mapping->LocalAddr();
  peer->SendTo(binding("locl:remt"), mapped);
  ASSERT_TRUE(eventually([&] { return (*b)->Remote() == peer->LocalAddr(); }));

  Bytes check = binding("remt:locl");
  engine->SendTo(check, ba);
  auto atPeer = readWithin(*peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(*atPeer, check);

  // A host on the local network tries to take the engine's place.
  auto lan = *UdpConn::Open(Addr4{kLoopback, 0});
  for (const Bytes& d : {ToBytes("hijack"), binding("locl:remt"), binding("remt:other"), binding("remt:locl2"),
                         binding("xlocl"), binding(":locl")})
    lan->SendTo(d, ba);
  // The bridge reads its socket in order: once the engine's next datagram is through, the
  // intruder's were handled, and none of them went out.
  engine->SendTo(ToBytes("marker"), ba);
  atPeer = readWithin(*peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(ToString(*atPeer), "marker");

  peer->SendTo(ToBytes("from peer"), mapped);
  auto atEngine = readWithin(*engine, 1000ms);
  ASSERT_TRUE(atEngine);
  EXPECT_EQ(ToString(*atEngine), "from peer");
}

TEST_F(BridgeTest, OneBridgePerOpenMapping) {
  auto none = out.mapping->Bridge("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "portmap: no ICE username fragment");
  auto first = out.mapping->Bridge("abc");
  ASSERT_TRUE(first);
  auto second = out.mapping->Bridge("abc");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "portmap: the mapping is closed or has a bridge");

  // Closing the bridge detaches it, so a new one may be made.
  (*first)->Close();
  (*first)->Close();
  auto third = out.mapping->Bridge("abc");
  ASSERT_TRUE(third);
  out.mapping->Close();
  auto late = out.mapping->Bridge("abc");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "portmap: the mapping is closed or has a bridge");
}

}  // namespace
}  // namespace qf::portmap
