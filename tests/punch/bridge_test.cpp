#include "punch/bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "punch/test_util.h"

namespace qf::punch {
namespace {

using namespace std::chrono_literals;
using testing::connectivityCheck;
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
  Addr4 bridgeAddr() const { return Addr4{IP4{127, 0, 0, 1}, bridge->Addr().port}; }

  // Handled in order: once the ack of this select is back, whatever the peer sent before it has
  // been dealt with.
  void syncInbound(uint32_t n) {
    remote.SendTo(packet(key, Kind::Select, n), connAddr);
    auto ack = recvWithin(remote, 1000ms);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(parse(key, ack->data));
  }

  // The peer's engine checks ours over the path ("loc:rem"), then our engine answers with its own
  // check ("rem:loc"), which goes out and makes it the engine.
  void adoptEngine() {
    remote.SendTo(connectivityCheck("loc:rem"), connAddr);
    syncInbound(200);
    engine.SendTo(connectivityCheck("rem:loc", 9), bridgeAddr());
    auto out = recvWithin(remote, 1000ms);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->data, connectivityCheck("rem:loc", 9));
  }

  PunchKey key = Key(Bytes(32, 5));
  UdpSocket remote = loopbackSocket();  // the other side's public address
  UdpSocket engine = loopbackSocket();  // the local WebRTC engine
  UdpSocket stranger = loopbackSocket();
  Addr4 connAddr;
  std::unique_ptr<HoleBridge> bridge;
};

TEST_F(BridgeTest, RelaysBothWays) {
  EXPECT_EQ(bridge->Candidate(), Format("candidate:qfbridge 1 udp 2130706431 %s %d typ host generation 0",
                                         bridge->Addr().IPString().c_str(), int(bridge->Addr().port)));
  Addr4 to = bridgeAddr();
  // The engine is not known yet: "early" is dropped.
  remote.SendTo(text("early"), connAddr);
  syncInbound(1);
  // Before the peer's first check, our engine's check goes out all the same (the peer's bridge
  // waits for it), but does not yet make its sender the engine.
  engine.SendTo(connectivityCheck("rem:loc"), to);
  auto out = recvWithin(remote, 1000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, connectivityCheck("rem:loc"));
  EXPECT_EQ(out->from, connAddr);
  remote.SendTo(text("not yet"), connAddr);
  syncInbound(2);
  EXPECT_FALSE(recvWithin(engine, 1ms));

  // The peer's check names both fragments; the engine's next check proves it is ours.
  remote.SendTo(connectivityCheck("loc:rem"), connAddr);
  syncInbound(3);
  engine.SendTo(connectivityCheck("rem:loc", 2), to);
  out = recvWithin(remote, 1000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, connectivityCheck("rem:loc", 2));

  remote.SendTo(text("answer"), connAddr);
  auto in = recvWithin(engine, 1000ms);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, text("answer"));
  EXPECT_EQ(in->from.port, bridge->Addr().port);
  // Once proven, anything the engine sends is relayed (DTLS and SCTP after the checks).
  engine.SendTo(text("dtls"), to);
  out = recvWithin(remote, 1000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, text("dtls"));

  // The next datagram is this one: the early datagram was not kept for later either.
  Bytes big(60000, 0xAB);
  remote.SendTo(big, connAddr);
  auto bigIn = recvWithin(engine, 1000ms);
  ASSERT_TRUE(bigIn);
  EXPECT_EQ(bigIn->data, big);
}

// Others on the local network can reach the bridge socket. None of them is relayed or becomes
// the engine without a check of this session's credentials: not plain data, not a check of
// other credentials, not the peer's direction of our credentials, not a check before the
// engine's and not one after it.
TEST_F(BridgeTest, AdoptsOnlyThisSessionsEngine) {
  Addr4 to = bridgeAddr();
  remote.SendTo(connectivityCheck("loc:rem"), connAddr);
  syncInbound(1);
  stranger.SendTo(text("hello"), to);
  stranger.SendTo(connectivityCheck("rem:evil"), to);
  stranger.SendTo(connectivityCheck("loc:rem"), to);
  stranger.SendTo(connectivityCheck("rem"), to);
  Bytes truncated = connectivityCheck("rem:loc");
  truncated.resize(truncated.size() - 4);
  stranger.SendTo(truncated, to);
  // The bridge reads its socket in order: the first datagram out is the engine's.
  engine.SendTo(connectivityCheck("rem:loc"), to);
  auto out = recvWithin(remote, 1000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, connectivityCheck("rem:loc")) << "a stranger's datagram was relayed";
  EXPECT_FALSE(recvWithin(remote, 1ms));
  remote.SendTo(text("for the engine"), connAddr);
  auto in = recvWithin(engine, 1000ms);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, text("for the engine"));

  // A stranger that speaks after the engine does not take the peer's traffic either.
  stranger.SendTo(text("me now"), to);
  stranger.SendTo(connectivityCheck("rem:evil", 2), to);
  EXPECT_FALSE(recvWithin(remote, 200ms)) << "a stranger's datagram was relayed";
  remote.SendTo(text("still for the engine"), connAddr);
  in = recvWithin(engine, 1000ms);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, text("still for the engine"));
  EXPECT_FALSE(recvWithin(stranger, 1ms));
}

TEST_F(BridgeTest, AnswersLateSelectsAndDropsPunchPackets) {
  adoptEngine();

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
