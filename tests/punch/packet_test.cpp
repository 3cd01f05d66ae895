/*
 * Checks key derivation and the wire form of punch packets, without sockets. Key turns a 32-byte
 * session key into a punch key, packet builds a packet with it, and parse must give back kind and
 * index or refuse. A packet is 4 bytes of magic, a kind byte, a big-endian index of 2 bytes and a
 * 16-byte tag, 23 bytes in all.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "punch/punch.h"

namespace qf::punch {
namespace {

PunchKey testKey(uint8_t fill) {
  Bytes sig(32, fill);
  return Key(sig);
}

TEST(PunchKey, BothPeersDeriveTheSameKeyPerSession) {
  EXPECT_EQ(testKey(1), testKey(1));
  EXPECT_NE(testKey(1), testKey(2));
  Bytes sig(32, 1);
  EXPECT_NE(Key(sig), crypto::HmacSha256(sig, {})) << "a label is mixed in";
}

TEST(PunchKey, WrongSessionKeyLengthIsFatal) {
  EXPECT_DEATH(Key(Bytes(16, 1)), "32 bytes");
}

TEST(PunchPacket, LayoutIsMagicKindIndexAndTag) {
  PunchKey key = testKey(7);
  Packet p = packet(key, Kind::Knock, 0x1234);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "QFP1");
  EXPECT_EQ(p[4], 0x6B);
  EXPECT_EQ(p[5], 0x12);
  EXPECT_EQ(p[6], 0x34);
  // The tag is the first half of an HMAC-SHA-256 over the 7 bytes before it.
  crypto::Digest mac = crypto::HmacSha256(key, ByteView(p.data(), 7));
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 16, p.begin() + 7));
}

TEST(PunchPacket, ParseRoundTripsEveryKind) {
  PunchKey key = testKey(7);
  const std::pair<Kind, uint8_t> kinds[] = {
      {Kind::Spray, 0x70}, {Kind::Knock, 0x6B}, {Kind::Reply, 0x72}, {Kind::Select, 0x73}, {Kind::Ack, 0x61}};
  for (auto [kind, byte] : kinds) {
    for (uint16_t idx : {0, 1, 511, 999, 65535}) {
      Packet p = packet(key, kind, idx);
      EXPECT_EQ(p[4], byte);
      auto got = parse(key, p);
      ASSERT_TRUE(got) << char(byte) << idx;
      EXPECT_EQ(got->first, kind);
      EXPECT_EQ(got->second, idx);
    }
  }
}

TEST(PunchPacket, ParseRejectsAnythingNotMadeWithTheKey) {
  PunchKey key = testKey(7);
  PunchKey other = testKey(8);
  Packet good = packet(key, Kind::Select, 42);
  Packet foreign = packet(other, Kind::Select, 42);
  // Tags any head with the right key, so that a refusal can only come from the head itself.
  auto signedRaw = [&](std::array<uint8_t, 7> head) {
    Packet p{};
    std::copy(head.begin(), head.end(), p.begin());
    auto mac = crypto::HmacSha256(key, ByteView(p.data(), 7));
    std::copy(mac.begin(), mac.begin() + 16, p.begin() + 7);
    return p;
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"other key", Bytes(foreign.begin(), foreign.end())},
      {"short", Bytes(good.begin(), good.end() - 1)},
      {"long", [&] {
         Bytes b(good.begin(), good.end());
         b.push_back(0);
         return b;
       }()},
      {"empty", {}},
      {"wrong magic, tag over it", [&] {
         Packet p = signedRaw({'Q', 'F', 'P', '2', 's', 0, 42});
         return Bytes(p.begin(), p.end());
       }()},
      {"unknown kind, tag over it", [&] {
         Packet p = signedRaw({'Q', 'F', 'P', '1', 'x', 0, 42});
         return Bytes(p.begin(), p.end());
       }()},
      {"index changed", [&] {
         Bytes b(good.begin(), good.end());
         // Turns index 42 into 43 under the tag made for 42.
         b[6] ^= 1;
         return b;
       }()},
      {"kind changed", [&] {
         Bytes b(good.begin(), good.end());
         // 'a' is the valid Ack kind, so only the tag can give this change away.
         b[4] = 'a';
         return b;
       }()},
  };
  // Changes bytes 7 to 22 one at a time, which proves that the whole tag is compared and not just
  // a part.
  for (size_t i = 7; i < kPacketSize; ++i) {
    Bytes b(good.begin(), good.end());
    b[i] ^= 0x80;
    cases.push_back({"tag byte flipped", b});
  }
  for (const Case& c : cases) EXPECT_FALSE(parse(key, c.data)) << c.name;
  // This check takes no key, so a packet of another session passes it.
  EXPECT_TRUE(looksLikePacket(packet(other, Kind::Ack, 1)));
  EXPECT_FALSE(looksLikePacket(Bytes(23, 0)));
}

}  // namespace
}  // namespace qf::punch
