// The real service over TLS on loopback, driven by the real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/crypto.h"
#include "rendezvous/client.h"
#include "rendezvous/rdv_testing.h"

namespace qf::rendezvous {
namespace {

using testing::TestServer;

std::string newShareID() { return Base64URLEncode(crypto::RandomBytes(16)); }
std::string code(const Error& e) {
  auto* se = As<ServerError>(e);
  return se ? se->Code : "<" + e.Text() + ">";
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestServerOptions o;
    o.keepState = true;
    auto s = TestServer::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }
  Context ctx = Context::Background();
  std::unique_ptr<TestServer> srv;
};

TEST_F(ServiceTest, SessionIDsLeaveBothWaysAndHostLoss) {
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  std::vector<Joined> js;
  std::set<std::string> sids;
  for (int i = 0; i < 5; ++i) {
    auto j = DialJoiner(ctx, srv->Base(), share);
    ASSERT_TRUE(j) << j.error().Text();
    sids.insert(j->joined.SID);
    auto join = (*host)->Recv(ctx);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->SID, j->joined.SID);
    js.push_back(std::move(*j));
  }
  EXPECT_EQ(sids.size(), 5u);

  // Host ends session 0: that joiner's connection ends, the others stay.
  ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "leave", .SID = js[0].joined.SID}));
  EXPECT_FALSE(js[0].conn->Recv(ctx));
  // Joiner 1 goes: the host hears "leave" for it.
  js[1].conn->Close();
  auto leave = (*host)->Recv(ctx);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->T, "leave");
  EXPECT_EQ(leave->SID, js[1].joined.SID);
  // Joiner 2 still relays.
  ASSERT_TRUE(js[2].conn->Send(ctx, wire::Msg{.T = "sig", .D = "still here"}));
  auto sig = (*host)->Recv(ctx);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->SID, js[2].joined.SID);
  // The host goes: every remaining joiner's connection ends.
  (*host)->Close();
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(js[i].conn->Recv(ctx)) << i;
  auto late = DialJoiner(ctx, srv->Base(), share);
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "not_found");
}

TEST_F(ServiceTest, OversizedInputRefusedWithError) {
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host);
  auto j = DialJoiner(ctx, srv->Base(), share);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->conn->Send(ctx, wire::Msg{.T = "sig", .D = std::string(16385, 'x')}));
  auto r = j->conn->Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "too_large");

  auto j2 = DialJoiner(ctx, srv->Base(), share);
  ASSERT_TRUE(j2);
  ASSERT_TRUE(j2->conn->Send(ctx, wire::Msg{.T = "sig", .D = std::string(70000, 'x')}));
  auto r2 = j2->conn->Recv(ctx);
  ASSERT_FALSE(r2);
  EXPECT_EQ(code(r2.error()), "too_large");

  auto j3 = DialJoiner(ctx, srv->Base(), share);
  ASSERT_TRUE(j3);
  ASSERT_TRUE(j3->conn->Send(ctx, wire::Msg{.T = "hello"}));
  auto r3 = j3->conn->Recv(ctx);
  ASSERT_FALSE(r3);
  EXPECT_EQ(code(r3.error()), "unknown_type");
  // The host lived through all of it.
  ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "ping"}));
  (*host)->Close();
}

TEST_F(ServiceTest, BindingSurvivesRestart) {
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  auto host = DialHost(ctx, srv->Base(), share, key, "");
  ASSERT_TRUE(host);
  (*host)->Close();
  ASSERT_TRUE(srv->Restart());
  auto state = ReadFile(srv->Dir() / "state.json");
  ASSERT_TRUE(state);
  std::string text = ToString(*state);
  EXPECT_NE(text.find(share), std::string::npos);
  EXPECT_EQ(text.find(Base64URLEncode(key)), std::string::npos);
  EXPECT_EQ(text.find(HexEncode(key)), std::string::npos);

  auto other = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_FALSE(other);
  EXPECT_EQ(code(other.error()), "forbidden");
  auto back = DialHost(ctx, srv->Base(), share, key, "");
  ASSERT_TRUE(back) << back.error().Text();
  (*back)->Close();
}

}  // namespace
}  // namespace qf::rendezvous
