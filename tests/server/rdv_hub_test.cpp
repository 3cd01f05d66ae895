#include "rdv_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qf::rendezvous::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RecEp : Endpoint {
  std::vector<std::string> out;
  bool shut = false;
  size_t backlog = 0;  // as if nothing were ever written
  void Deliver(std::string text) override {
    backlog += text.size();
    out.push_back(std::move(text));
  }
  void Shutdown() override { shut = true; }
  size_t Backlog() const override { return backlog; }
  wire::Msg Last() const { return *wire::Decode(out.back()); }
  std::vector<wire::Msg> Msgs() const {
    std::vector<wire::Msg> v;
    for (auto& s : out) v.push_back(*wire::Decode(s));
    return v;
  }
};

const std::string kShare = Base64URLEncode(Bytes(16, 7));
const std::string kOther = Base64URLEncode(Bytes(16, 8));
std::string regText(uint8_t fill) { return Base64URLEncode(Bytes(32, fill)); }
std::string registerMsg(uint8_t fill) { return wire::Msg{.T = "register", .Reg = regText(fill)}.Encode(); }

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(Options o = {}) : opts(std::move(o)) { makeHub(); }
  void makeHub() {
    hub = std::make_unique<Hub>(opts, clock, [this](const std::string& l) { logs += l + "\n"; });
  }

  // Opens and registers a host; returns its id. Its socket enters its address first, as the
  // service's accept does.
  ConnID host(std::shared_ptr<RecEp> ep, uint8_t key = 1, const std::string& share = kShare,
              const std::string& bearer = "") {
    EXPECT_TRUE(hub->EnterAddr("10.0.0.1"));
    EXPECT_EQ(hub->AdmitHost(share, "10.0.0.1"), 0);
    ConnID id = hub->Open(Role::Host, share, "10.0.0.1", bearer, ep);
    hub->OnText(id, registerMsg(key));
    return id;
  }
  ConnID joiner(std::shared_ptr<RecEp> ep, const std::string& addr = "10.0.0.2") {
    EXPECT_TRUE(hub->EnterAddr(addr));
    EXPECT_EQ(hub->AdmitJoin(kShare, addr), 0);
    return hub->Open(Role::Receiver, kShare, addr, "", ep);
  }

  Options opts;
  FakeClock clock;
  std::string logs;
  std::unique_ptr<Hub> hub;
};

TEST_F(HubTest, RegisterJoinRelayAndLeave) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  EXPECT_EQ(h->out, std::vector<std::string>{R"({"t":"ready"})"});

  auto j = std::make_shared<RecEp>();
  ConnID jid = joiner(j);
  ASSERT_EQ(j->out.size(), 1u);
  wire::Msg joined = j->Last();
  EXPECT_EQ(joined.T, "joined");
  EXPECT_FALSE(joined.SID.empty());
  wire::Msg join = h->Last();
  EXPECT_EQ(join.T, "join");
  EXPECT_EQ(join.SID, joined.SID);

  // Payloads pass unchanged both ways, escapes and all; the joiner cannot pick another sid.
  std::string payload = "{\"t\":\"hello\",\"n\":\"\\u00e9\\\"x\"}\n\xC3\xA9";
  hub->OnText(jid, wire::Msg{.T = "sig", .SID = "forged", .D = payload}.Encode());
  EXPECT_EQ(h->Last().T, "sig");
  EXPECT_EQ(h->Last().SID, joined.SID);
  EXPECT_EQ(h->Last().D, payload);
  hub->OnText(hid, wire::Msg{.T = "sig", .SID = joined.SID, .D = payload}.Encode());
  EXPECT_EQ(j->Last().T, "sig");
  EXPECT_EQ(j->Last().D, payload);
  // Plain payloads take the short way to the same result.
  hub->OnText(jid, R"({"t":"sig","sid":"forged","d":"plain.payload"})");
  EXPECT_EQ(h->out.back(), R"({"t":"sig","sid":")" + joined.SID + R"(","d":"plain.payload"})");
  hub->OnText(hid, R"({"t":"sig","sid":")" + joined.SID + R"(","d":"back"})");
  EXPECT_EQ(j->Last().D, "back");
  size_t receiverMsgs = j->out.size();
  hub->OnText(hid, R"({"t":"sig","sid":"gone","d":"lost"})");  // no such joiner: dropped
  EXPECT_EQ(j->out.size(), receiverMsgs);
  EXPECT_FALSE(h->shut);

  // Host "leave" ends that joiner without echoing a leave back.
  size_t hostMsgs = h->out.size();
  hub->OnText(hid, wire::Msg{.T = "leave", .SID = joined.SID}.Encode());
  EXPECT_TRUE(j->shut);
  EXPECT_EQ(h->out.size(), hostMsgs);
  hub->OnClosed(jid);
  EXPECT_EQ(h->out.size(), hostMsgs);
  EXPECT_FALSE(h->shut);
  EXPECT_EQ(hub->GetStats().relayed, 4u);
}

TEST_F(HubTest, JoinerDisconnectTellsHost) {
  auto h = std::make_shared<RecEp>();
  host(h);
  auto j = std::make_shared<RecEp>();
  ConnID jid = joiner(j);
  std::string sid = j->Last().SID;
  hub->OnClosed(jid);
  EXPECT_EQ(h->Last().T, "leave");
  EXPECT_EQ(h->Last().SID, sid);
  hub->OnClosed(jid);  // twice is harmless
  EXPECT_EQ(std::count(h->out.begin(), h->out.end(), h->out.back()), 1);
}

TEST_F(HubTest, HostLossEndsItsJoinersAndShare) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  std::vector<std::shared_ptr<RecEp>> js;
  for (int i = 0; i < 3; ++i) {
    js.push_back(std::make_shared<RecEp>());
    joiner(js.back());
  }
  hub->OnClosed(hid);
  for (auto& j : js) EXPECT_TRUE(j->shut);
  EXPECT_EQ(hub->GetStats().conns, 0u);
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.0.0.2"), 404);
}

TEST_F(HubTest, SameKeyReplacesDifferentKeyForbidden) {
  auto h1 = std::make_shared<RecEp>();
  host(h1, 1);
  auto j = std::make_shared<RecEp>();
  joiner(j);

  auto bad = std::make_shared<RecEp>();
  host(bad, 2);
  EXPECT_EQ(bad->Last().T, "error");
  EXPECT_EQ(bad->Last().Code, "forbidden");
  EXPECT_TRUE(bad->shut);
  EXPECT_FALSE(h1->shut);

  auto h2 = std::make_shared<RecEp>();
  host(h2, 1);
  EXPECT_EQ(h2->Last().T, "ready");
  EXPECT_EQ(h1->Last().Code, "replaced");
  EXPECT_TRUE(h1->shut);
  EXPECT_TRUE(j->shut);  // the old host's joiners go with it
  // New joiners reach the new host.
  auto j2 = std::make_shared<RecEp>();
  joiner(j2);
  EXPECT_EQ(h2->Last().T, "join");
}

TEST_F(HubTest, BindingOutlivesHostFor30Days) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h, 1);
  hub->OnClosed(hid);
  clock.Advance(std::chrono::hours(24 * 29));
  auto bad = std::make_shared<RecEp>();
  host(bad, 2);
  EXPECT_EQ(bad->Last().Code, "forbidden");
  clock.Advance(std::chrono::hours(24 * 2));
  hub->Sweep();
  auto fresh = std::make_shared<RecEp>();
  host(fresh, 2);
  EXPECT_EQ(fresh->Last().T, "ready");
}

// A host that stays connected keeps its share ID bound however long it stays; once it leaves,
// the binding lasts its full time from then.
TEST_F(HubTest, LiveHostKeepsItsBinding) {
  opts.limits.idle = std::chrono::hours(48);
  makeHub();
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h, 1);
  for (int day = 0; day < 40; ++day) {
    clock.Advance(std::chrono::hours(24));
    hub->OnText(hid, R"({"t":"ping"})");
    hub->Sweep();
  }
  auto thief = std::make_shared<RecEp>();
  host(thief, 2);
  EXPECT_EQ(thief->Last().Code, "forbidden");
  EXPECT_FALSE(h->shut);
  hub->OnClosed(hid);
  clock.Advance(std::chrono::hours(24 * 29));
  hub->Sweep();
  auto early = std::make_shared<RecEp>();
  host(early, 2);
  EXPECT_EQ(early->Last().Code, "forbidden");
  clock.Advance(std::chrono::hours(24 * 2));
  hub->Sweep();
  auto late = std::make_shared<RecEp>();
  host(late, 2);
  EXPECT_EQ(late->Last().T, "ready");
}

// A loop of registrations from one address runs out of its budget long before the binding table
// fills, whether it takes new share IDs or the same one again; other addresses register as
// usual, and the budget comes back with time.
TEST_F(HubTest, RegistrationsPerAddressAreLimited) {
  opts.limits.maxBindings = 100;
  makeHub();
  auto shareID = [](uint8_t tag, int i) {
    Bytes b(16, tag);
    b[0] = uint8_t(i);
    b[1] = uint8_t(i >> 8);
    return Base64URLEncode(b);
  };
  // Register-and-close `n` times from `addr`; returns how many got "ready".
  auto churn = [&](const std::string& addr, uint8_t tag, bool newShares, int n) {
    int ready = 0;
    for (int i = 0; i < n; ++i) {
      std::string share = shareID(tag, newShares ? i : 0);
      if (hub->AdmitHost(share, addr) != 0) continue;
      auto ep = std::make_shared<RecEp>();
      ConnID id = hub->Open(Role::Host, share, addr, "", ep);
      hub->OnText(id, registerMsg(1));
      if (!ep->out.empty() && ep->Last().T == "ready") ready++;
      hub->OnClosed(id);
    }
    return ready;
  };
  int same = churn("10.6.6.6", 0x61, false, 1000);
  EXPECT_GT(same, 0);
  EXPECT_LT(same, 200);
  int fresh = churn("10.6.6.7", 0x62, true, 300);
  EXPECT_GT(fresh, 0);
  EXPECT_LT(fresh, int(opts.limits.maxBindings));
  EXPECT_EQ(churn("10.6.6.7", 0x63, true, 1), 0);
  // The table still has room for everyone else.
  EXPECT_EQ(churn("10.6.6.8", 0x64, true, 1), 1);
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(churn("10.6.6.7", 0x65, true, 1), 1);
}

TEST_F(HubTest, SessionIDsUniqueAmongLiveJoiners) {
  opts.limits.maxReceiversPerShare = 1000;
  opts.limits.joinBurstPerShare = opts.limits.joinBurstPerAddr = 1000;
  makeHub();
  auto h = std::make_shared<RecEp>();
  host(h);
  std::set<std::string> sids;
  for (int i = 0; i < 500; ++i) {
    auto j = std::make_shared<RecEp>();
    joiner(j, "10.1.0." + std::to_string(i % 200));
    sids.insert(j->Last().SID);
  }
  EXPECT_EQ(sids.size(), 500u);
}

TEST_F(HubTest, RefusalsAndBadInput) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"malformed", "{\"t\":", "bad_request"},
      {"not an object", "[1,2]", "bad_request"},
      {"no type", R"({"sid":"x"})", "bad_request"},
      {"unknown type", R"({"t":"shout"})", "unknown_type"},
      {"payload too large", wire::Msg{.T = "sig", .SID = "s", .D = std::string(16385, 'a')}.Encode(), "too_large"},
      {"message too large", std::string(65537, ' '), "too_large"},
      {"second register", registerMsg(1), "bad_request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_shared<RecEp>();
    ConnID jid = joiner(j, std::string("10.2.0.") + std::to_string(&c - cases));
    hub->OnText(jid, c.text);
    if (std::string(c.name) == "second register") {
      // Joiners do not register; hosts may only once.
      EXPECT_EQ(j->Last().Code, "unknown_type");
      auto h2 = std::make_shared<RecEp>();
      ConnID id2 = host(h2, 1, kOther);
      hub->OnText(id2, c.text);
      EXPECT_EQ(h2->Last().Code, c.code);
      continue;
    }
    EXPECT_EQ(j->Last().T, "error");
    EXPECT_EQ(j->Last().Code, c.code);
    EXPECT_TRUE(j->shut);
  }
  // A payload of exactly 16384 bytes passes.
  auto j = std::make_shared<RecEp>();
  joiner(j, "10.3.0.1");
  hub->OnText(hid, wire::Msg{.T = "sig", .SID = j->Last().SID, .D = std::string(16384, 'b')}.Encode());
  EXPECT_EQ(j->Last().D.size(), 16384u);
}

TEST_F(HubTest, WrongFirstMessageBinaryAndPing) {
  auto h = std::make_shared<RecEp>();
  ConnID id = hub->Open(Role::Host, kShare, "10.0.0.1", "", h);
  hub->OnText(id, R"({"t":"ping"})");
  EXPECT_EQ(h->Last().Code, "bad_request");
  EXPECT_TRUE(h->shut);

  auto h2 = std::make_shared<RecEp>();
  ConnID id2 = host(h2);
  hub->OnText(id2, R"({"t":"ping"})");
  EXPECT_EQ(h2->out.back(), R"({"t":"pong"})");
  hub->OnBinary(id2);
  EXPECT_EQ(h2->Last().Code, "bad_request");
  EXPECT_TRUE(h2->shut);
  EXPECT_EQ(hub->GetStats().hosts, 0u);
}

TEST_F(HubTest, RegistrationKeyMustBe32Bytes) {
  for (size_t n : {0, 31, 33}) {
    auto h = std::make_shared<RecEp>();
    ConnID id = hub->Open(Role::Host, kShare, "10.0.0.1", "", h);
    hub->OnText(id, wire::Msg{.T = "register", .Reg = Base64URLEncode(Bytes(n, 1))}.Encode());
    EXPECT_EQ(h->Last().Code, "bad_request") << n;
  }
}

TEST_F(HubTest, AdmissionLimits) {
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.0.0.2"), 404);
  EXPECT_EQ(hub->AdmitJoin("not-a-share", "10.0.0.2"), 404);
  EXPECT_EQ(hub->AdmitHost("short", "10.0.0.1"), 400);
  auto h = std::make_shared<RecEp>();
  host(h);
  // The share's join burst runs out, then refills with time.
  int admitted = 0;
  for (int i = 0; i < 100; ++i) {
    if (hub->AdmitJoin(kShare, "10.9.0." + std::to_string(i)) == 0) admitted++;
  }
  EXPECT_EQ(admitted, int(opts.limits.joinBurstPerShare));
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.9.1.1"), 429);
  clock.Advance(5s);
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.9.1.1"), 0);
}

TEST_F(HubTest, JoinersPerShareAndConnectionsPerAddress) {
  opts.limits.maxReceiversPerShare = 2;
  opts.limits.maxConnsPerAddr = 3;
  makeHub();
  auto h = std::make_shared<RecEp>();
  host(h);  // 10.0.0.1 holds one connection
  auto a = std::make_shared<RecEp>(), b = std::make_shared<RecEp>();
  joiner(a, "10.0.0.1");
  joiner(b, "10.0.0.1");
  EXPECT_EQ(hub->AdmitJoin(kShare, "10.5.5.5"), 429);  // share full
  EXPECT_TRUE(hub->EnterAddr("10.0.0.1"));
  EXPECT_EQ(hub->AdmitHost(kOther, "10.0.0.1"), 429);  // address full
  // IPv6 addresses count by /64.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hub->EnterAddr("2001:db8::" + std::to_string(i + 1)));
  EXPECT_TRUE(hub->EnterAddr("2001:db8::ff"));
  EXPECT_EQ(hub->AdmitHost(kOther, "2001:db8::ff"), 429);
  EXPECT_TRUE(hub->EnterAddr("2001:db8:0:1::1"));
  EXPECT_EQ(hub->AdmitHost(kOther, "2001:db8:0:1::1"), 0);
  // A socket leaving gives its address the place back.
  hub->LeaveAddr("2001:db8::1");
  hub->LeaveAddr("2001:db8::ff");
  EXPECT_EQ(hub->AdmitHost(kOther, "2001:db8::2"), 0);
}

TEST_F(HubTest, FloodIsCut) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  for (int i = 0; i < 1000 && !h->shut; ++i) hub->OnText(hid, R"({"t":"ping"})");
  EXPECT_TRUE(h->shut);
  EXPECT_EQ(h->Last().Code, "rate_limited");
}

TEST_F(HubTest, BusyWhenFull) {
  opts.limits.maxHosts = 1;
  makeHub();
  auto h = std::make_shared<RecEp>();
  host(h);
  auto h2 = std::make_shared<RecEp>();
  host(h2, 1, kOther);
  EXPECT_EQ(h2->Last().Code, "busy");
}

TEST_F(HubTest, TokenRequired) {
  opts.token = "s3cret-token";
  makeHub();
  for (std::string bearer : {"", "wrong", "s3cret-tokeN"}) {
    auto h = std::make_shared<RecEp>();
    host(h, 1, kShare, bearer);
    EXPECT_EQ(h->Last().Code, "forbidden") << bearer;
  }
  auto ok = std::make_shared<RecEp>();
  host(ok, 1, kShare, "s3cret-token");
  EXPECT_EQ(ok->Last().T, "ready");
  EXPECT_THAT(logs, Not(HasSubstr("s3cret")));
}

TEST_F(HubTest, IdleAndUnregisteredConnectionsClosed) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  auto lazy = std::make_shared<RecEp>();
  hub->Open(Role::Host, kOther, "10.0.0.1", "", lazy);
  clock.Advance(opts.limits.registerWithin + 1s);
  hub->OnText(hid, R"({"t":"ping"})");
  hub->Sweep();
  EXPECT_EQ(lazy->Last().Code, "timeout");
  EXPECT_FALSE(h->shut);
  clock.Advance(opts.limits.idle + 1s);
  hub->Sweep();
  EXPECT_EQ(h->Last().Code, "timeout");
}

TEST_F(HubTest, StateKeepsHashesOnlyAndRestores) {
  auto h = std::make_shared<RecEp>();
  host(h, 0x42);
  std::string state = hub->TakeStateIfDirty();
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(hub->TakeStateIfDirty(), "");
  EXPECT_THAT(state, Not(HasSubstr(regText(0x42))));
  EXPECT_THAT(state, Not(HasSubstr(HexEncode(Bytes(32, 0x42)))));
  EXPECT_THAT(logs, Not(HasSubstr(regText(0x42))));
  EXPECT_THAT(logs, Not(HasSubstr(kShare)));

  makeHub();  // a restarted service
  ASSERT_TRUE(hub->LoadState(state));
  auto bad = std::make_shared<RecEp>();
  host(bad, 0x43);
  EXPECT_EQ(bad->Last().Code, "forbidden");
  auto good = std::make_shared<RecEp>();
  host(good, 0x42);
  EXPECT_EQ(good->Last().T, "ready");
  EXPECT_FALSE(hub->LoadState("{nope"));
}

// What joiners relay to their host is budgeted: one joiner's flood ends that joiner, not the
// host, and nothing is queued for a host that already has plenty waiting.
TEST_F(HubTest, JoinersSigIsBudgeted) {
  auto h = std::make_shared<RecEp>();
  ConnID hid = host(h);
  auto flood = std::make_shared<RecEp>(), calm = std::make_shared<RecEp>();
  ConnID fid = joiner(flood, "10.0.0.3");
  ConnID cid = joiner(calm, "10.0.0.4");
  std::string big = wire::Msg{.T = "sig", .D = std::string(16000, 'f')}.Encode();
  for (int i = 0; i < 100 && !flood->shut; ++i) hub->OnText(fid, big);
  EXPECT_TRUE(flood->shut);
  EXPECT_EQ(flood->Last().Code, "rate_limited");
  EXPECT_FALSE(h->shut);
  EXPECT_LE(h->backlog, size_t(opts.limits.sigBurstPerReceiver) + 2 * big.size());
  EXPECT_EQ(h->Last().T, "leave");
  hub->OnText(cid, R"({"t":"sig","d":"calm"})");
  EXPECT_EQ(h->Last().D, "calm");
  // A host with plenty waiting unread gets no more from joiners; the joiner is ended instead.
  h->backlog = opts.limits.hostBacklog + 1;
  hub->OnText(cid, R"({"t":"sig","d":"more"})");
  EXPECT_TRUE(calm->shut);
  EXPECT_EQ(calm->Last().Code, "rate_limited");
  EXPECT_FALSE(h->shut);
  // Time refills a joiner's budget: a steady joiner within its rate is never ended.
  h->backlog = 0;
  auto steady = std::make_shared<RecEp>();
  ConnID sid = joiner(steady, "10.0.0.5");
  std::string small = wire::Msg{.T = "sig", .D = std::string(1000, 's')}.Encode();
  for (int i = 0; i < 600; ++i) {
    hub->OnText(sid, small);
    h->backlog = 0;  // this host reads
    clock.Advance(100ms);
  }
  EXPECT_FALSE(steady->shut);
  EXPECT_FALSE(h->shut);
  (void)hid;
}

// The budget counts what reaches the host. Control characters arrive as "\u0001" escapes and
// go on to the host the same way: six bytes for each byte the payload decodes to.
TEST_F(HubTest, EscapedSigCountsAtItsRelayedSize) {
  auto h = std::make_shared<RecEp>();
  host(h);
  auto flood = std::make_shared<RecEp>();
  ConnID fid = joiner(flood, "10.0.0.3");
  std::string escapes;
  for (int i = 0; i < 10000; ++i) escapes += "\\u0001";
  std::string msg = R"({"t":"sig","d":")" + escapes + R"("})";
  ASSERT_LE(msg.size(), kMaxMessage);
  size_t before = h->backlog;
  for (int i = 0; i < 100 && !flood->shut; ++i) hub->OnText(fid, msg);
  EXPECT_TRUE(flood->shut);
  EXPECT_EQ(flood->Last().Code, "rate_limited");
  EXPECT_FALSE(h->shut);
  // At most the joiner's burst, with the leave that tells the host it is gone.
  EXPECT_LE(h->backlog - before, size_t(opts.limits.sigBurstPerReceiver) + 64);
}

// The service writes its state file from a copy kept by the table's changes: that copy is the
// table, through registrations, takeovers, refreshes and expiry.
TEST_F(HubTest, StateFromChangesIsTheTable) {
  opts.limits.idle = std::chrono::hours(48);
  makeHub();
  hub->KeepChanges();
  BindingMirror mirror;
  auto a = std::make_shared<RecEp>();
  host(a, 1, kShare);
  auto b = std::make_shared<RecEp>();
  ConnID bid = host(b, 2, kOther);
  hub->OnClosed(bid);
  mirror.Apply(hub->TakeChanges());
  EXPECT_EQ(mirror.Size(), 2u);
  clock.Advance(std::chrono::hours(24 * 31));
  hub->Sweep();  // kOther expires; kShare's host was there until now
  mirror.Apply(hub->TakeChanges());
  EXPECT_EQ(mirror.Size(), 1u);
  EXPECT_EQ(hub->TakeChanges().size(), 0u);

  makeHub();
  ASSERT_TRUE(hub->LoadState(mirror.JSON()));
  auto thief = std::make_shared<RecEp>();
  host(thief, 2, kShare);
  EXPECT_EQ(thief->Last().Code, "forbidden");
  auto other = std::make_shared<RecEp>();
  host(other, 3, kOther);
  EXPECT_EQ(other->Last().T, "ready");
}

TEST(SigScanTest, TakesOnlyTextThatDecodesToTheSameBytes) {
  struct Case {
    std::string text;
    bool fast;
  } cases[] = {
      {R"({"t":"sig","sid":"AbC-_9","d":"payload 1+2=3"})", true},
      {R"({"t":"sig","d":"payload"})", true},
      {R"({"t":"sig","sid":"","d":"x"})", true},  // the relay refuses the empty sid itself
      {R"({"t":"sig","d":""})", false},          // relayed without "d"
      {R"({"t":"sig","d":"a\"b"})", false},
      {R"({"t":"sig","d":"a\\b"})", false},
      {R"({"t":"sig","d":"\u0041"})", false},
      {"{\"t\":\"sig\",\"d\":\"caf\xC3\xA9\"}", false},
      {"{\"t\":\"sig\",\"d\":\"a\tb\"}", false},
      {R"({"t":"sig","d":"x","d":"y"})", false},
      {R"({"t":"sig","d":"x"} )", false},
      {R"({"t":"sig","d":"x"}})", false},
      {R"({"t":"sig","d":"x")", false},
      {R"({"t":"sig", "d":"x"})", false},
      {R"({"d":"x","t":"sig"})", false},
      {R"({"t":"sig","sid":"s","sid":"t","d":"x"})", false},
      {R"({"t":"sig","sid":"s","d":"x","ice":[]})", false},
      {R"({"t":"sigh","d":"x"})", false},
      {R"({"t":"sig","sid":"a\"","d":"x"})", false},
  };
  for (const Case& c : cases) {
    auto f = ScanSig(c.text);
    EXPECT_EQ(f.has_value(), c.fast) << c.text;
    if (!f) continue;
    auto m = wire::Decode(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(f->sid, m->SID) << c.text;
    EXPECT_EQ(f->d, m->D) << c.text;
  }
  // Byte for byte the encoder's output, also where it must escape.
  for (auto [sid, d] : std::vector<std::pair<std::string, std::string>>{
           {"AbC-_9", "payload"}, {"s", "a\"b\\c\n\x01"}, {"s", "caf\xC3\xA9"}, {"", "x"}, {"s", ""}}) {
    EXPECT_EQ(SigText(sid, d), (wire::Msg{.T = "sig", .SID = sid, .D = d}.Encode())) << d;
  }
}

// A host's "sig" takes the short way only once registered; before, it is the wrong first message.
TEST_F(HubTest, SigBeforeRegisterRefused) {
  auto h = std::make_shared<RecEp>();
  ASSERT_EQ(hub->AdmitHost(kShare, "10.0.0.1"), 0);
  ConnID id = hub->Open(Role::Host, kShare, "10.0.0.1", "", h);
  hub->OnText(id, R"({"t":"sig","sid":"x","d":"y"})");
  ASSERT_EQ(h->out.size(), 1u);
  EXPECT_EQ(h->Last().Code, "bad_request");
  EXPECT_TRUE(h->shut);
}

TEST(ClientAddrTest, ForwardedForOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted = {"10.0.0.9", "fd00::9"};
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* want;
  } cases[] = {
      {"10.0.0.9", "203.0.113.5", "203.0.113.5"},
      {"10.0.0.9", "198.51.100.1, 203.0.113.5", "203.0.113.5"},  // the proxy's own hop is last
      {"10.0.0.9", "198.51.100.1,\t203.0.113.5 ", "203.0.113.5"},
      {"10.0.0.9", "2001:DB8::5", "2001:db8::5"},
      {"10.0.0.9", "::ffff:203.0.113.5", "203.0.113.5"},
      {"::ffff:10.0.0.9", "203.0.113.5", "203.0.113.5"},  // a dual-stack socket's view of the proxy
      {"fd00::9", "203.0.113.5", "203.0.113.5"},
      // Malformed last hops: the peer itself.
      {"10.0.0.9", "", "10.0.0.9"},
      {"10.0.0.9", "203.0.113.5,", "10.0.0.9"},
      {"10.0.0.9", "203.0.113.5:443", "10.0.0.9"},
      {"10.0.0.9", "[2001:db8::5]", "10.0.0.9"},
      {"10.0.0.9", "fe80::1%eth0", "10.0.0.9"},
      {"10.0.0.9", "unknown", "10.0.0.9"},
      {"10.0.0.9", "203.0.113.5 203.0.113.6", "10.0.0.9"},
      // Anyone else cannot name another address.
      {"10.0.0.8", "203.0.113.5", "10.0.0.8"},
      {"2001:db8::8", "203.0.113.5", "2001:db8::8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddr(c.peer, c.forwarded, trusted), c.want) << c.peer << " / " << c.forwarded;
  }
  EXPECT_EQ(ClientAddr("10.0.0.9", "203.0.113.5", {}), "10.0.0.9");
}

}  // namespace
}  // namespace qf::rendezvous::service
