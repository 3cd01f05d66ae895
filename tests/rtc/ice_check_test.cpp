// Connectivity checks answered on the batched receive path, checked with libnice's own STUN code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <cstring>

#include "rtc/layers.h"

namespace qf::rtc::detail {
namespace {

// Plays the remote peer with libnice's STUN agent and checks what answerConnectivityCheck makes of
// the raw bytes, with no socket involved. Client builds a binding request, the function under test
// gets it with our credentials, our role and a sender address, and the same agent then judges the
// reply. One test wants a reply that libnice accepts and that carries the sender's address; the
// other feeds in datagrams that must each yield an empty result.
constexpr const char* kUfrag = "Lx9q";
constexpr const char* kPwd = "local-password-0123456789";

struct Client {
  StunAgent agent;
  Client() {
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  }
  // The agent keeps a pointer to the key until the answer comes: `pwd` must outlive it.
  Bytes request(const std::string& user, const char* pwd, bool controlling) {
    uint8_t buf[512];
    StunMessage msg;
    size_t n = stun_usage_ice_conncheck_create(&agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(user.data()),
                                               user.size(), reinterpret_cast<const uint8_t*>(pwd), std::strlen(pwd),
                                               true, controlling, 1845501695, 0x1122334455667788ULL, nullptr,
                                               STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    return Bytes(buf, buf + n);
  }
};

// Key lookup that stun_agent_validate calls. It lends a pointer to kPwd, so nothing is to be
// freed; the const_cast only satisfies the callback's signature.
bool keyIsLocalPwd(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* len, void*) {
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPwd));
  *len = std::strlen(kPwd);
  return true;
}

sockaddr_storage v4(const char* ip, uint16_t port) {
  // The zero fill matters: the test compares whole address structs with memcmp, so padding and
  // unset fields must be equal too.
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return ss;
}

TEST(ConnectivityCheck, ValidCheckIsAnsweredWithTheSendersAddress) {
  for (auto from : {v4("203.0.113.7", 40123), v6("2001:db8::7", 5555)}) {
    Client c;
    // The username is the receiver's ufrag, a colon, then the sender's: "Lx9q:Rpeer". The client
    // asks as the controlled side while we answer as controlling, so the roles don't conflict.
    Bytes req = c.request(std::string(kUfrag) + ":Rpeer", kPwd, false);
    Bytes reply = answerConnectivityCheck(kUfrag, kPwd, true, req.data(), req.size(), from);
    ASSERT_FALSE(reply.empty());
    StunMessage msg;
    // This must be the agent that made the request, since it matches the reply to the transaction
    // it remembers.
    ASSERT_EQ(stun_agent_validate(&c.agent, &msg, reply.data(), reply.size(), keyIsLocalPwd, nullptr),
              STUN_VALIDATION_SUCCESS);
    EXPECT_EQ(stun_message_get_class(&msg), STUN_RESPONSE);
    sockaddr_storage mapped{};
    socklen_t mappedLen = sizeof mapped;
    ASSERT_EQ(stun_usage_ice_conncheck_process(&msg, &mapped, &mappedLen, STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
              STUN_USAGE_ICE_RETURN_SUCCESS);
    ASSERT_EQ(mapped.ss_family, from.ss_family);
    EXPECT_EQ(std::memcmp(&mapped, &from, from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)), 0);
  }
}

TEST(ConnectivityCheck, WhatIsNotOurCheckGetsNoAnswer) {
  Client c;
  std::string user = std::string(kUfrag) + ":Rpeer";
  Bytes good = c.request(user, kPwd, false);
  uint8_t indication[64];
  StunMessage ind;
  stun_agent_init_indication(&c.agent, &ind, indication, sizeof indication, STUN_BINDING);
  size_t indLen = stun_agent_finish_message(&c.agent, &ind, nullptr, 0);
  Bytes flipped = good;
  // Byte 30 lies past the 20-byte STUN header, so the header stays intact and only the content
  // covered by the integrity check changes.
  flipped[30] ^= 1;
  struct Case {
    const char* what;
    Bytes datagram;
    bool controlling;
  };
  // Most rows spoil the datagram and keep our role as controlling. The last one sends a
  // well-formed check and changes only our role, so both ends claim to be controlled.
  std::vector<Case> cases = {
      {"wrong password", c.request(user, "not-the-password-000000", false), true},
      {"another agent's ufrag", c.request("Other:Rpeer", kPwd, false), true},
      {"ufrag without the peer's", c.request(kUfrag, kPwd, false), true},
      {"ufrag as a prefix only", c.request(std::string(kUfrag) + "z:Rpeer", kPwd, false), true},
      {"binding indication", Bytes(indication, indication + indLen), true},
      {"altered byte", flipped, true},
      {"truncated", Bytes(good.begin(), good.begin() + 30), true},
      {"DTLS record", Bytes{23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"both sides controlled", c.request(user, kPwd, false), false},
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(answerConnectivityCheck(kUfrag, kPwd, k.controlling, k.datagram.data(), k.datagram.size(),
                                        v4("192.0.2.1", 9))
                    .empty())
        << k.what;
  }
}

}  // namespace
}  // namespace qf::rtc::detail
