// What the hub offers instances that share their state: a binding taken from the shared store,
// an end of a connection decided elsewhere, and the share's joiner limit kept at the opening
// too, where joiners admitted on several instances at once arrive.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "rdv_hub.h"

namespace qf::rendezvous::service {
namespace {

struct Ep : Endpoint {
  std::vector<wire::Msg> in;
  bool shut = false;
  void Deliver(std::string text) override { in.push_back(*wire::Decode(text)); }
  void Shutdown() override { shut = true; }
};

const std::string kShare = Base64URLEncode(Bytes(16, 3));
std::string registerMsg(uint8_t fill) {
  return wire::Msg{.T = "register", .Reg = Base64URLEncode(Bytes(32, fill))}.Encode();
}

class SharedHubTest : public ::testing::Test {
 protected:
  SharedHubTest() {
    Options o;
    o.limits.maxReceiversPerShare = 1;
    hub = std::make_unique<Hub>(o, clock, nullptr);
  }
  ConnID host(std::shared_ptr<Ep> ep, uint8_t key) {
    ConnID id = hub->Open(Role::Host, kShare, "10.0.0.1", "", ep);
    hub->OnText(id, registerMsg(key));
    return id;
  }
  FakeClock clock;
  std::unique_ptr<Hub> hub;
};

TEST_F(SharedHubTest, JoinersAdmittedTogetherBeyondTheLimitAreRefusedAtOpening) {
  auto h = std::make_shared<Ep>();
  host(h, 1);
  ASSERT_EQ(hub->AdmitJoin(kShare, "10.0.0.2"), 0);
  ASSERT_EQ(hub->AdmitJoin(kShare, "10.0.0.3"), 0);  // the first has not opened yet
  auto a = std::make_shared<Ep>(), b = std::make_shared<Ep>();
  EXPECT_NE(hub->Open(Role::Receiver, kShare, "10.0.0.2", "", a), 0u);
  EXPECT_EQ(hub->Open(Role::Receiver, kShare, "10.0.0.3", "", b), 0u);
  EXPECT_EQ(a->in.back().T, "joined");
  ASSERT_EQ(b->in.size(), 1u);
  EXPECT_EQ(b->in[0].T, "error");
  EXPECT_EQ(b->in[0].Code, "busy");
  EXPECT_TRUE(b->shut);
  // The host heard of one joiner only.
  int joins = 0;
  for (auto& m : h->in) joins += m.T == "join";
  EXPECT_EQ(joins, 1);
}

TEST_F(SharedHubTest, AdoptedBindingDecidesTheRegistration) {
  hub->AdoptBinding(kShare, crypto::Sha256(Bytes(32, 2)));
  auto wrong = std::make_shared<Ep>();
  host(wrong, 1);
  ASSERT_FALSE(wrong->in.empty());
  EXPECT_EQ(wrong->in.back().Code, "forbidden");
  auto right = std::make_shared<Ep>();
  host(right, 2);
  EXPECT_EQ(right->in.back().T, "ready");
}

TEST_F(SharedHubTest, CloseEndsTheHostWithItsCodeAndItsJoiners) {
  auto h = std::make_shared<Ep>();
  ConnID id = host(h, 1);
  ASSERT_EQ(hub->AdmitJoin(kShare, "10.0.0.2"), 0);
  auto j = std::make_shared<Ep>();
  ASSERT_NE(hub->Open(Role::Receiver, kShare, "10.0.0.2", "", j), 0u);
  hub->Close(id, "replaced", "taken over elsewhere");
  EXPECT_EQ(h->in.back().Code, "replaced");
  EXPECT_TRUE(h->shut);
  EXPECT_TRUE(j->shut);
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.0.0.3"), 404);
}

}  // namespace
}  // namespace qf::rendezvous::service
