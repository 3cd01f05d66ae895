// Larger packets between two of our engines: the search, the probes, and whole connections over
// paths of several sizes.
#include <gtest/gtest.h>

#include <thread>

#include "pair.h"
#include "relay.h"
#include "rtc/crc32c.h"
#include "rtc/pmtu.h"
#include "rtc/sdp.h"

namespace qf::rtc {
namespace {

using namespace std::chrono_literals;
using detail::PathSearch;
using detail::splitPacket;
using testing::Side;

constexpr size_t kBasePacket = detail::kBasePathMtu + detail::kSctpCommonHeader;

// ---- the search, on a clock of its own ----

TEST(PathSearch, ClimbsWhileAcknowledgedAndStopsAfterRepeatedLoss) {
  PathSearch s({1432, 8932, 16384}, 300ms, 3, 10s);
  PathSearch::Clock::time_point t{};
  EXPECT_EQ(s.size(), kBasePacket);
  auto p = s.due(t);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, 1432u);
  EXPECT_FALSE(s.due(t + 10ms)) << "a second probe while one is out";
  EXPECT_FALSE(s.acked(p->id + 1)) << "an echo of a probe never sent";
  EXPECT_TRUE(s.acked(p->id));
  EXPECT_EQ(s.size(), 1432u);

  // The next rung is lost: tried again after each timeout, with a fresh id each time.
  auto q = s.due(t + 20ms);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size, 8932u);
  auto q2 = s.due(t + 320ms);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->size, 8932u);
  EXPECT_NE(q2->id, q->id);
  EXPECT_FALSE(s.acked(q->id)) << "a late echo of a probe given up";
  auto q3 = s.due(t + 620ms);
  ASSERT_TRUE(q3);
  EXPECT_TRUE(s.searching());
  EXPECT_FALSE(s.due(t + 920ms));
  EXPECT_FALSE(s.searching());
  EXPECT_FALSE(s.acked(q3->id));
  EXPECT_EQ(s.size(), 1432u) << "a lost probe never lowers nor raises the size";
  EXPECT_FALSE(s.due(t + 5s));
}

TEST(PathSearch, LossThenAckGoesOn) {
  PathSearch s({1432, 8932}, 300ms, 2, 10s);
  PathSearch::Clock::time_point t{};
  auto p = s.due(t);
  ASSERT_TRUE(p);
  auto p2 = s.due(t + 300ms);  // the first was lost
  ASSERT_TRUE(p2);
  EXPECT_TRUE(s.acked(p2->id));
  auto q = s.due(t + 310ms);
  ASSERT_TRUE(q);
  EXPECT_TRUE(s.acked(q->id));
  EXPECT_EQ(s.size(), 8932u);
  EXPECT_FALSE(s.searching());
}

// After the search the size in use is checked now and then; lost a few times in a row, it
// falls back to the base once and for all.
TEST(PathSearch, SizeInUseIsConfirmedAndFallsBackWhenLost) {
  PathSearch s({1432}, 300ms, 3, 5s);
  PathSearch::Clock::time_point t{};
  auto p = s.due(t);
  ASSERT_TRUE(p);
  ASSERT_TRUE(s.acked(p->id));
  EXPECT_FALSE(s.searching());
  EXPECT_FALSE(s.due(t + 4s)) << "checked before its time";
  auto c = s.due(t + 5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size, 1432u);
  EXPECT_FALSE(s.acked(c->id)) << "a confirmation raises nothing";
  EXPECT_EQ(s.size(), 1432u);

  // Now the path drops it: three tries, one after another, then the base.
  PathSearch::Clock::time_point u = t + 10s;
  std::optional<PathSearch::Probe> last;
  for (int i = 0; i < 3; ++i) {
    last = s.due(u + i * 300ms);
    ASSERT_TRUE(last) << i;
    EXPECT_EQ(last->size, 1432u);
    EXPECT_FALSE(s.takeFallBack());
  }
  EXPECT_FALSE(s.due(u + 900ms));
  EXPECT_EQ(s.size(), kBasePacket);
  EXPECT_TRUE(s.takeFallBack());
  EXPECT_FALSE(s.takeFallBack()) << "told once";
  EXPECT_FALSE(s.active());
  EXPECT_FALSE(s.due(u + 1h));
  EXPECT_FALSE(s.acked(last->id));
}

TEST(PathSearch, LadderFollowsHeadersAndThePeersLimit) {
  struct Case {
    size_t ip, dtls, peerMax;
    std::vector<size_t> want;
  };
  std::vector<Case> cases = {
      {28, 37, detail::kMaxDatagram, {1432, 8932, 16384}},  // IPv4, AES-GCM
      {48, 37, detail::kMaxDatagram, {1412, 8912, 16384}},  // IPv6
      {28, 29, detail::kMaxDatagram, {1440, 8940, 16384}},  // ChaCha20-Poly1305
      {28, 37, 4000, {1432, 3960}},                         // a peer that reads less
      {28, 37, 1249, {}},                                   // nothing above the base
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::probeLadder(c.ip, c.dtls, c.peerMax), c.want) << c.ip << " " << c.dtls << " " << c.peerMax;
  }
}

// ---- the probe packets ----

Bytes echoOf(const Bytes& probe) {
  // What SCTP sends back for a HEARTBEAT: its chunk as a HEARTBEAT-ACK, without the padding.
  size_t chunk = size_t(probe[14]) << 8 | probe[15];
  Bytes ack(probe.begin(), probe.begin() + 12 + long(chunk));
  ack[12] = 5;
  return ack;
}

TEST(ProbePacket, IsPaddedToSizeAndItsEchoIsTakenOut) {
  Bytes p = detail::buildProbe(5000, 5001, 0xdeadbeef, 77, 1432);
  ASSERT_EQ(p.size(), 1432u);
  EXPECT_EQ(p[4], 0xde);
  EXPECT_EQ(p[12], 4) << "HEARTBEAT first";
  size_t hb = size_t(p[14]) << 8 | p[15];
  EXPECT_EQ(p[12 + hb], 0x84) << "then PAD";
  EXPECT_EQ(12 + hb + (size_t(p[12 + hb + 2]) << 8 | p[12 + hb + 3]), 1432u) << "PAD fills the packet";

  Bytes alone = echoOf(p);
  bool only = false;
  auto id = detail::takeProbeAck(alone.data(), alone.size(), only);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 77u);
  EXPECT_TRUE(only);

  // Bundled with a SACK: the SACK stays, the echo becomes padding.
  EXPECT_EQ(alone[12], 0x84) << "taken out";
  Bytes bundled = echoOf(p);
  Bytes sack = {3, 0, 0, 16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  bundled.insert(bundled.end(), sack.begin(), sack.end());
  id = detail::takeProbeAck(bundled.data(), bundled.size(), only);
  ASSERT_TRUE(id);
  EXPECT_FALSE(only);
  EXPECT_EQ(bundled[12], 0x84);
  EXPECT_EQ(bundled[12 + hb], 3);

  // SCTP's own heartbeat echoes and other packets pass untouched.
  Bytes own = echoOf(p);
  own[19] = 9;  // another magic
  id = detail::takeProbeAck(own.data(), own.size(), only);
  EXPECT_FALSE(id);
  EXPECT_EQ(own[12], 5);
  Bytes whole = echoOf(p);
  Bytes truncated(whole.begin(), whole.begin() + 20);
  EXPECT_FALSE(detail::takeProbeAck(truncated.data(), truncated.size(), only));
}

// A packet of chunks of the given lengths (padded to 4 bytes), each filled with its index.
Bytes packetOf(const std::vector<size_t>& chunks) {
  Bytes p = {0x13, 0x88, 0x13, 0x89, 1, 2, 3, 4, 0, 0, 0, 0};
  for (size_t i = 0; i < chunks.size(); ++i) {
    size_t at = p.size();
    p.resize(at + ((chunks[i] + 3) & ~size_t(3)), uint8_t(i + 1));
    p[at + 2] = uint8_t(chunks[i] >> 8);
    p[at + 3] = uint8_t(chunks[i]);
  }
  return p;
}

TEST(SplitPacket, CutsBetweenChunksUnderTheLimit) {
  struct Case {
    std::vector<size_t> chunks;
    size_t limit;
    std::vector<size_t> pieces;  // sizes handed out
  };
  std::vector<Case> cases = {
      {{1200}, 1212, {1212}},                          // fits: untouched
      {{16, 1200}, 1212, {28, 1212}},                  // a SACK ahead of a full DATA
      {{1420, 1420, 1420}, 1432, {1432, 1432, 1432}},  // one DATA each
      {{600, 600, 600, 17}, 1212, {1212, 632}},        // as many as fit; padding counts
      {{1500, 100}, 1212, {1512, 112}},                // a chunk above the limit goes alone
  };
  for (const auto& c : cases) {
    Bytes original = packetOf(c.chunks);
    Bytes p = original;
    std::vector<size_t> sizes;
    Bytes chunks;
    splitPacket(p.data(), p.size(), c.limit, [&](uint8_t* piece, size_t n) {
      sizes.push_back(n);
      EXPECT_TRUE(std::equal(piece, piece + 12, original.begin())) << "the common header";
      chunks.insert(chunks.end(), piece + 12, piece + n);
    });
    EXPECT_EQ(sizes, c.pieces) << c.limit;
    EXPECT_TRUE(std::equal(chunks.begin(), chunks.end(), original.begin() + 12, original.end()))
        << "every chunk once, in order";
  }
}

// ---- the description ----

TEST(Description, CarriesTheLargestDatagramOfOurEngineOnly) {
  SdpInfo info;
  info.ufrag = "ufrag";
  info.pwd = "password-password-12";
  info.fingerprintAlg = "sha-256";
  info.fingerprint = Bytes(32, 0xab);
  info.setup = "actpass";
  for (size_t announced : {size_t(0), size_t(1400), detail::kMaxDatagram}) {
    info.maxDatagram = announced;
    std::string sdp = buildSdp(info, 1);
    EXPECT_EQ(sdp.find("quillfen-max-datagram") != std::string::npos, announced > 0) << sdp;
    auto back = parseSdp(sdp);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->maxDatagram, announced);
  }
  // A value that is not a number counts as not announced; so does one at session level.
  info.maxDatagram = 0;
  std::string sdp = buildSdp(info, 1);
  auto bad = parseSdp(sdp + "a=quillfen-max-datagram:lots\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->maxDatagram, 0u);
  std::string session = sdp;
  session.insert(session.find("m="), "a=quillfen-max-datagram:9000\r\n");
  auto atSession = parseSdp(session);
  ASSERT_TRUE(atSession);
  EXPECT_EQ(atSession->maxDatagram, 0u);
}

// ---- whole connections ----

// Offer and answer, each without our attribute when `plain` says so (as from another engine).
void negotiate(Side& a, Side& b, bool plainOffer, bool plainAnswer) {
  auto strip = [](std::string sdp) {
    size_t at = sdp.find("a=quillfen-max-datagram:");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
    return sdp;
  };
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a.pc->SetLocalDescription(*offer));
  if (plainOffer) offer->sdp = strip(offer->sdp);
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(b.pc->SetLocalDescription(*answer));
  if (plainAnswer) answer->sdp = strip(answer->sdp);
  ASSERT_TRUE(a.pc->SetRemoteDescription(*answer));
}

// Both sides through the relay: each knows only the relay's port as the other's candidate.
void connectThrough(testing::UdpRelay& relay, Side& a, Side& b, bool plainOffer = false, bool plainAnswer = false,
                    Settings s = testing::loopbackSettings()) {
  a.make(s);
  b.make(s);
  negotiate(a, b, plainOffer, plainAnswer);
  ASSERT_TRUE(a.pc->AddICECandidate({relay.candidateFor(0), "0", 0}));
  ASSERT_TRUE(b.pc->AddICECandidate({relay.candidateFor(1), "0", 0}));
}

DataChannel::PacketSizes settled(Side& s) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (s.dc->Packets().searching && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return s.dc->Packets();
}

// Both sides through `relay`, their channels open and done probing; `plain` as from another
// engine on both sides. The relay's counts start afresh. The relay stands in for a network path,
// so the two ends are not treated as one host's.
void connectSettled(testing::UdpRelay& relay, Side& a, Side& b, bool plain) {
  Settings s = testing::loopbackSettings();
  s.loopbackPathFixed = false;
  connectThrough(relay, a, b, plain, plain, s);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  settled(a);
  settled(b);
  relay.reset();
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + seed * 7 + (i >> 11));
  return b;
}

// Messages of a session's chunk size, all of them intact and in order.
void transfer(Side& from, Side& to, int count) {
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      if (!from.dc->Send(pattern(65557, uint32_t(i)))) return;
      while (from.dc->BufferedAmount() > (1 << 20)) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < count; ++i) {
    auto r = to.inbox->RecvFor(Context::Background(), 20s);
    ASSERT_TRUE(r && *r) << "message " << i << " did not come";
    ASSERT_EQ((**r).data, pattern(65557, uint32_t(i))) << "message " << i;
  }
  sender.join();
}

struct PathCase {
  const char* name;
  size_t limit;            // the largest datagram the relay passes
  size_t packet;           // the packet size both ends settle on
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name << " (" << c.limit << " bytes)"; }

class Paths : public ::testing::TestWithParam<PathCase> {};

// Over a path that carries datagrams up to a limit, both ends settle on the largest rung that
// fits (an Ethernet link, a jumbo-frame link, or the base when even the smallest probe is lost),
// and then every data packet fits: the relay drops none.
TEST_P(Paths, SettleOnTheLargestThatFitsAndDeliver) {
  const PathCase& c = GetParam();
  testing::UdpRelay relay(c.limit);
  Side a, b;
  connectThrough(relay, a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  for (Side* s : {&a, &b}) {
    auto got = settled(*s);
    EXPECT_FALSE(got.searching);
    EXPECT_EQ(got.packet, c.packet);
    EXPECT_LE(got.datagram, c.limit);
  }
  relay.reset();
  transfer(a, b, 96);
  transfer(b, a, 16);
  EXPECT_EQ(relay.dropped(), 0u) << "data packets larger than the path";
  EXPECT_LE(relay.largest(), a.dc->Packets().datagram);
  if (c.packet > kBasePacket) {
    EXPECT_GT(relay.largest(), kBasePacket + 64) << "the larger size went unused";
  }
  // Each DATA chunk costs the same whatever it carries: on a path that takes more than an
  // Ethernet frame, the chunks grow past what one such frame holds.
  for (Side* s : {&a, &b}) {
    size_t chunk = s->dc->Packets().chunk;
    EXPECT_LE(chunk + 16 + 12, c.packet) << "a chunk must fit the packet";
    if (c.packet > 1500) {
      EXPECT_GT(chunk, 1500u) << "chunks stayed at the first rung's size";
    }
  }
  a.pc->Close();
  b.pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Engine, Paths,
                         ::testing::Values(PathCase{"Loopback", 65535, 16384}, PathCase{"Jumbo", 9000, 8932},
                                           PathCase{"Ethernet", 1500 - 28, 1432},
                                           PathCase{"JustUnderEthernet", 1468, kBasePacket},
                                           PathCase{"Small", 1300, kBasePacket}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default pair (direct, no relay) settles on the largest packet too.
TEST(Path, DirectLoopbackSettlesOnTheLargest) {
  Side a, b;
  testing::connectPair(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  EXPECT_EQ(settled(a).packet, detail::kMaxSctpPacket);
  EXPECT_EQ(settled(b).packet, detail::kMaxSctpPacket);
  transfer(a, b, 64);
  a.pc->Close();
  b.pc->Close();
}

// The path shrinks under a transfer at the largest size (a new route): both ends notice that
// the size in use no longer gets through, fall back to the base, and everything still arrives.
// (DATA that SCTP already cut for the larger size cannot be cut again: here it still fits the
// smaller path, one chunk a packet.)
TEST(Path, FallsBackWhenTheSizeInUseStopsGettingThrough) {
  testing::UdpRelay relay(65535);
  Side a, b;
  // The relay stands in for a network path, which may shrink (a loopback pair's cannot).
  Settings s = testing::loopbackSettings();
  s.loopbackPathFixed = false;
  connectThrough(relay, a, b, false, false, s);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  ASSERT_EQ(settled(a).packet, detail::kMaxSctpPacket);
  ASSERT_EQ(settled(b).packet, detail::kMaxSctpPacket);
  transfer(a, b, 8);
  relay.setLimit(1500 - 28);
  transfer(a, b, 48);
  EXPECT_EQ(a.dc->Packets().packet, kBasePacket);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (b.dc->Packets().packet != kBasePacket && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(b.dc->Packets().packet, kBasePacket);
  relay.reset();
  transfer(b, a, 8);
  EXPECT_EQ(relay.dropped(), 0u);
  a.pc->Close();
  b.pc->Close();
}

// Another engine announces nothing: the side that reads its description never probes and keeps
// the base size although the path carries far more. Each side decides from what it was told.
TEST(Path, WithoutOurAttributeTheBaseSizeStays) {
  struct Case {
    bool plainOffer, plainAnswer;
    size_t wantA, wantB;
  };
  for (Case c : {Case{true, true, kBasePacket, kBasePacket}, Case{false, true, kBasePacket, 16384},
                 Case{true, false, 16384, kBasePacket}}) {
    SCOPED_TRACE(::testing::Message() << c.plainOffer << c.plainAnswer);
    testing::UdpRelay relay(65535);
    Side a, b;
    connectThrough(relay, a, b, c.plainOffer, c.plainAnswer);
    ASSERT_TRUE(a.waitOpen());
    ASSERT_TRUE(b.waitOpen());
    EXPECT_EQ(settled(a).packet, c.wantA);
    EXPECT_EQ(settled(b).packet, c.wantB);
    relay.reset();
    transfer(c.wantA == kBasePacket ? a : b, c.wantA == kBasePacket ? b : a, 32);
    EXPECT_LE(relay.largest(), kBasePacket + 64) << "a plain peer got a packet above the base";
    a.pc->Close();
    b.pc->Close();
  }
}

// A receiver acknowledges a peer of ours every fourth packet, and any other engine every second
// as SCTP usually does: what comes back during a one-way transfer shows which. Unpaced, the
// receiver read many packets at once and acknowledged fewer either way, by as much as the load
// of the moment (this failed one run in five on a fast machine): the relay paces the data, as
// a real link does, so that packets arrive one at a time.
TEST(Path, APeerOfOursGetsFewerAcknowledgements) {
  double back[2] = {0, 0};  // packets back per packet of data: ours, another engine
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "another engine" : "ours");
    testing::UdpRelay relay(1500 - 28);
    Side a, b;
    ASSERT_NO_FATAL_FAILURE(connectSettled(relay, a, b, plain));
    relay.pace(0, 100us);
    transfer(a, b, 64);
    EXPECT_GT(relay.passed(0), 2000u);
    back[plain] = double(relay.passed(1)) / double(relay.passed(0));
    RecordProperty(plain ? "back_plain" : "back_ours", std::to_string(back[plain]));
    a.pc->Close();
    b.pc->Close();
  }
  EXPECT_LE(back[0], 0.35) << "ours";
  EXPECT_GE(back[0], 0.1) << "ours";
  EXPECT_GE(back[1], 0.25) << "another engine";
  EXPECT_LE(back[1], 0.7) << "another engine";
  EXPECT_LT(back[0], 0.75 * back[1]) << "ours " << back[0] << ", another engine " << back[1];
}

// What a new association sends before its first acknowledgement: H-TCP's own first window is
// 4380 bytes, three or four packets, which another engine still gets; a peer of ours gets
// 14600 bytes, TCP's first window, so the first chunk no longer takes five round trips.
TEST(Path, APeerOfOursGetsALargerFirstWindow) {
  size_t first[2] = {0, 0};  // bytes from the sender while nothing came back: ours, another engine
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "another engine" : "ours");
    testing::UdpRelay relay(1500 - 28);
    Side a, b;
    ASSERT_NO_FATAL_FAILURE(connectSettled(relay, a, b, plain));
    relay.hold(1, true);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.dc->Send(pattern(65557, uint32_t(i))));
    // Far below the retransmission timeout (one second at least): only the first window leaves.
    std::this_thread::sleep_for(300ms);
    first[plain] = relay.passedBytes(0);
    relay.hold(1, false);
    for (int i = 0; i < 4; ++i) {
      auto r = b.inbox->RecvFor(Context::Background(), 20s);
      ASSERT_TRUE(r && *r) << "message " << i << " did not come";
      EXPECT_EQ((**r).data, pattern(65557, uint32_t(i))) << "message " << i;
    }
    a.pc->Close();
    b.pc->Close();
  }
  EXPECT_GE(first[0], 10000u) << "ours";
  EXPECT_GT(first[1], 3000u) << "another engine";
  EXPECT_LE(first[1], 6500u) << "another engine";
}

}  // namespace
}  // namespace qf::rtc
