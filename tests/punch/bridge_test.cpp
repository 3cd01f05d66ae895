#include "punch/bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "punch/test_util.h"

namespace qf::punch {
namespace {

using namespace std::chrono_literals;
using testing::loopbackSocket;
using testing::recvWithin;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route lookup stays on loopback; the build's public address is never used by tests.
    setenv("QUILLFEN_PUBLIC_IP4", "127.0.0.1", 1);
    UdpSocket conn = loopbackSocket();
    connAddr = *conn.LocalAddr();
    auto b = NewBridge(Path{std::move(conn), *remote.LocalAddr()}, key);
    ASSERT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
  }

  Bytes text(const char* s) { return ToBytes(s); }

  PunchKey key = Key(Bytes(32, 5));
  UdpSocket remote = loopbackSocket();  // the other side's public address
  UdpSocket engine = loopbackSocket();  // the local WebRTC engine
  UdpSocket stranger = loopbackSocket();
  Addr4 connAddr;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, RelaysBothWays) {
  EXPECT_EQ(bridge->Candidate(), Sprintf("candidate:qfbridge 1 udp 2130706431 %s %d typ host generation 0",
                                         bridge->Addr().IPString().c_str(), int(bridge->Addr().port)));
  Addr4 to{IP4{127, 0, 0, 1}, bridge->Addr().port};
  // The engine is not known yet: "early" is dropped. The path is read in order, so the ack of a
  // late select sent after it shows that it was handled.
  remote.SendTo(text("early"), connAddr);
  remote.SendTo(packet(key, Kind::Select, 1), connAddr);
  auto ack = recvWithin(remote, 1000ms);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(parse(key, ack->data));
  engine.SendTo(text("check"), to);
  auto out = recvWithin(remote, 1000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, text("check"));
  EXPECT_EQ(out->from, connAddr);

  remote.SendTo(text("answer"), connAddr);
  auto in = recvWithin(engine, 1000ms);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, text("answer"));
  EXPECT_EQ(in->from.port, bridge->Addr().port);

  // The next datagram is this one: the early datagram was not kept for later either.
  Bytes big(60000, 0xAB);
  remote.SendTo(big, connAddr);
  auto bigIn = recvWithin(engine, 1000ms);
  ASSERT_TRUE(bigIn);
  EXPECT_EQ(bigIn->data, big);
}

TEST_F(BridgeTest, AnswersLateSelectsAndDropsPunchPackets) {
  engine.SendTo(text("check"), Addr4{IP4{127, 0, 0, 1}, bridge->Addr().port});
  ASSERT_TRUE(recvWithin(remote, 1000ms));

  remote.SendTo(packet(key, Kind::Select, 77), connAddr);
  auto ack = recvWithin(remote, 1000ms);
  ASSERT_TRUE(ack);
  auto p = parse(key, ack->data);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, Kind::Ack);
  EXPECT_EQ(p->second, 77);

  Bytes junk(23, 0);
  std::copy(kMagic.begin(), kMagic.end(), junk.begin());
  remote.SendTo(packet(Key(Bytes(32, 6)), Kind::Select, 78), connAddr);  // other key
  remote.SendTo(packet(key, Kind::Knock, 1), connAddr);
  remote.SendTo(junk, connAddr);
  stranger.SendTo(text("not from the peer"), connAddr);
  stranger.SendTo(packet(key, Kind::Select, 79), connAddr);
  // Handled in order: the next ack is for this select, and by then whatever the bridge did with
  // the datagrams before it is already in the sockets.
  remote.SendTo(packet(key, Kind::Select, 80), connAddr);
  ack = recvWithin(remote, 1000ms);
  ASSERT_TRUE(ack);
  p = parse(key, ack->data);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, 80) << "no ack for anything else";
  EXPECT_FALSE(recvWithin(stranger, 1ms));
  EXPECT_FALSE(recvWithin(engine, 1ms)) << "punch packets and strangers never reach the engine";
}

TEST_F(BridgeTest, CloseIsIdempotentAndStopsRelaying) {
  Addr4 to{IP4{127, 0, 0, 1}, bridge->Addr().port};
  bridge->Close();
  bridge->Close();
  // Close has joined the relay threads, so nothing can be on its way any more.
  engine.SendTo(text("after"), to);
  remote.SendTo(text("after"), connAddr);
  EXPECT_FALSE(recvWithin(remote, 1ms));
  EXPECT_FALSE(recvWithin(engine, 1ms));
  // Both ports are free again.
  EXPECT_TRUE(UdpSocket::Open(connAddr));
  EXPECT_TRUE(UdpSocket::Open(Addr4{bridge->Addr().ip, bridge->Addr().port}));
}

}  // namespace
}  // namespace qf::punch
