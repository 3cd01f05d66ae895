#include "rendezvous/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "rendezvous/client_testing.h"
#include "rendezvous/rdv_testing.h"
#include "ws_fake.h"

namespace qf::rendezvous {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeWsServer;
using testing::TestServer;

// 16 random bytes become 22 characters of unpadded base64url, the length the host dial test
// checks.
std::string newShareID() { return Base64URLEncode(crypto::RandomBytes(16)); }
Bytes newRegKey() { return crypto::RandomBytes(32); }

std::string serverCode(const Error& e) {
  const ServerError* se = As<ServerError>(e);
  // A wrong error type gives a readable placeholder instead of a null dereference, so a failed
  // comparison prints the error that really came.
  return se ? se->Code : "<not a ServerError: " + e.Text() + ">";
}

// ---- addresses --------------------------------------------------------------------------

TEST(BaseURLTest, Normalises) {
  // A missing scheme becomes https and an explicit http is kept. Surrounding whitespace, trailing
  // slashes, the query and the fragment go, while a path such as /base stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rdv.example.org", "https://rdv.example.org"},
      {"  rdv.example.org:8443/\n", "https://rdv.example.org:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://h.example/base///", "https://h.example/base"},
      {"https://h.example/base/?share=x#frag", "https://h.example/base"},
      {"https://[::1]:9/", "https://[::1]:9"},
  };
  for (auto& c : cases) {
    auto b = BaseURL(c.in);
    ASSERT_TRUE(b) << c.in << ": " << b.error().Text();
    EXPECT_EQ(b->String(), c.want) << c.in;
  }
}

TEST(BaseURLTest, Refuses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "empty rendezvous address"},
      {" \t ", "empty rendezvous address"},
      {"https://", "invalid rendezvous address \"https://\""},
      {"bad host", "invalid rendezvous address \"https://bad host\""},
      {"ftp://h.example", "rendezvous address must be https (or http for local testing)"},
      {"wss://h.example", "rendezvous address must be https (or http for local testing)"},
  };
  for (auto& c : cases) {
    auto b = BaseURL(c.in);
    ASSERT_FALSE(b) << c.in;
    EXPECT_EQ(b.error().Text(), c.err) << c.in;
  }
}

TEST(EndpointURLTest, JoinsPathAndFormEncodesSortedQuery) {
  auto b = *BaseURL("https://h.example/base/");
  // The keys come out sorted whatever order they are given in, a space becomes + and & becomes
  // %26. The scheme follows the base, https to wss and http to ws, and the base's trailing slash
  // does not double.
  EXPECT_EQ(EndpointURL(b, "/v1/host", {{"share", "a b&c"}, {"a", "1"}}), "wss://h.example/base/v1/host?a=1&share=a+b%26c");
  // A query left on the base must not leak into the endpoint.
  auto p = *BaseURL("http://127.0.0.1:8080?x=1");
  EXPECT_EQ(EndpointURL(p, "/v1/join/ID"), "ws://127.0.0.1:8080/v1/join/ID");
}

// ---- against a scripted server ----------------------------------------------------------

TEST(ClientFakeTest, RegistrationKeyLengthCheckedBeforeConnecting) {
  FakeWsServer fake;
  auto base = *BaseURL(fake.URL());
  // The two lengths just beside 32 catch a check that tests one side alone.
  for (size_t n : {31, 33}) {
    auto c = DialHost(Context::Background(), base, newShareID(), Bytes(n, 1), "");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "registration key must be 32 bytes");
  }
  // Waits a little for a connection, because the error text alone would not show that nothing was
  // dialled.
  EXPECT_FALSE(fake.Pending(200ms));
}

TEST(ClientFakeTest, HostDialSendsRegisterTokenAndExactLengths) {
  FakeWsServer fake;
  auto base = *BaseURL(fake.URL() + "/pre/");
  std::string share = newShareID();
  Bytes key = newRegKey();
  // DialHost does not return until it has read "ready", which this thread sends further down, so
  // the two must run side by side.
  auto dial = std::async(std::launch::async, [&] { return DialHost(Context::Background(), base, share, key, "tok en"); });
  auto peer = fake.Accept();
  ASSERT_TRUE(peer);
  EXPECT_THAT(peer->Request(), StartsWith("GET /pre/v1/host?share=" + share + " HTTP/1.1\r\n"));
  EXPECT_THAT(peer->Request(), HasSubstr("Authorization: Bearer tok en\r\n"));
  auto reg = peer->Read();
  ASSERT_TRUE(reg);
  auto m = wire::Decode(reg->payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "register");
  // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters without padding.
  EXPECT_EQ(m->Reg.size(), 43u);
  EXPECT_EQ(*Base64URLDecode(m->Reg), key);
  EXPECT_EQ(share.size(), 22u);
  peer->SendText(R"({"t":"ready"})");
  auto c = dial.get();
  ASSERT_TRUE(c) << c.error().Text();
  // Close runs beside the test because it sends a close frame that this thread has to read and
  // answer.
  auto closing = std::async(std::launch::async, [&] { (*c)->Close(); });
  auto close = peer->Read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  ASSERT_GE(close->payload.size(), 2u);
  // A close payload starts with a two-byte big-endian status, here 0x03 0xE8 for 1000, followed by
  // the reason. The casts to uint8_t keep 0xE8 from being sign-extended.
  EXPECT_EQ((uint8_t(close->payload[0]) << 8) | uint8_t(close->payload[1]), 1000);
  EXPECT_EQ(close->payload.substr(2), "bye");
  peer->Send(8, close->payload.substr(0, 2));  // answered, the client need not wait for it
  peer->EndWrites();
  closing.get();
}

TEST(ClientFakeTest, UnexpectedFirstMessageClosesConnection) {
  FakeWsServer fake;
  auto base = *BaseURL(fake.URL());
  auto dial = std::async(std::launch::async, [&] { return DialReceiver(Context::Background(), base, newShareID()); });
  auto peer = fake.Accept();
  ASSERT_TRUE(peer);
  EXPECT_THAT(peer->Request(), StartsWith("GET /v1/join/"));
  EXPECT_THAT(peer->Request(), ::testing::Not(HasSubstr("Authorization")));
  peer->SendText(R"({"t":"ready"})");
  EXPECT_TRUE(peer->AnswerClose().empty());
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected first message \"ready\"");
  EXPECT_TRUE(peer->WaitEOF());  // nothing left open
}

TEST(ClientFakeTest, RefusedUpgradeStatuses) {
  struct Case {
    int status;
    const char* code;  // nullptr: a StatusError
  } cases[] = {{404, "not_found"}, {429, "busy"}, {403, nullptr}, {500, nullptr}};
  for (auto& c : cases) {
    FakeWsServer fake;
    auto base = *BaseURL(fake.URL());
    auto dial = std::async(std::launch::async, [&] { return DialReceiver(Context::Background(), base, newShareID()); });
    fake.Accept(c.status);
    auto r = dial.get();
    ASSERT_FALSE(r) << c.status;
    if (c.code != nullptr) {
      EXPECT_EQ(serverCode(r.error()), c.code);
      EXPECT_EQ(r.error().Text(), std::string("rendezvous: ") + c.code);
    } else {
      const StatusError* se = As<StatusError>(r.error());
      ASSERT_NE(se, nullptr) << r.error().Text();
      EXPECT_EQ(se->code, c.status);
      EXPECT_EQ(r.error().Text(), Format("rendezvous refused the connection (HTTP %d)", c.status));
    }
  }
  // Hosts keep every refusal as a StatusError.
  FakeWsServer fake;
  auto dial = std::async(std::launch::async,
                         [&] { return DialHost(Context::Background(), *BaseURL(fake.URL()), newShareID(), newRegKey(), ""); });
  fake.Accept(404);
  auto r = dial.get();
  ASSERT_FALSE(r);
  ASSERT_NE(As<StatusError>(r.error()), nullptr);
  EXPECT_EQ(As<StatusError>(r.error())->code, 404);
}

// A joined connection to the fake, for the Recv cases.
struct FakeJoined {
  FakeWsServer fake;
  std::unique_ptr<testing::FakePeer> peer;
  std::unique_ptr<Conn> conn;
  FakeJoined() {
    auto dial = std::async(std::launch::async,
                           [&] { return DialReceiver(Context::Background(), *BaseURL(fake.URL()), newShareID()); });
    peer = fake.Accept();
    if (peer) peer->SendText(R"({"t":"joined","sid":"s1"})");
    auto r = dial.get();
    if (r) conn = std::move(r->conn);
  }
  ~FakeJoined() {
    if (!conn || !peer) return;
    auto closing = std::async(std::launch::async, [this] { conn->Close(); });
    peer->AnswerClose(5s);
    closing.get();
  }
};

TEST(ClientFakeTest, RecvSkipsPongAndBinaryReturnsErrorsAndMalformed) {
  FakeJoined j;
  ASSERT_TRUE(j.conn);
  j.peer->SendText(R"({"t":"pong"})");
  // Opcode 2 is a binary frame. Recv must pass over it and the pong before it, and return the
  // third message.
  j.peer->Send(2, "binary stuff");
  j.peer->SendText(R"({"t":"sig","d":"x"})");
  auto m = j.conn->Recv(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->T, "sig");
  EXPECT_EQ(m->D, "x");

  // An error message surfaces as a failed Recv but does not end the connection: the later calls
  // still read what the peer sends next, including after a malformed message.
  j.peer->SendText(R"({"t":"error","code":"replaced"})");
  auto e = j.conn->Recv(Context::Background());
  ASSERT_FALSE(e);
  EXPECT_EQ(serverCode(e.error()), "replaced");
  EXPECT_EQ(e.error().Text(), "rendezvous: replaced");

  j.peer->SendText(R"({"sid":"no type"})");
  auto bad = j.conn->Recv(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "rendezvous sent malformed message: message has no type");
  j.peer->SendText("{not json");
  bad = j.conn->Recv(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("rendezvous sent malformed message: "));
  // The parser's own error stays reachable beneath the wrapping text.
  ASSERT_TRUE(bad.error().Unwrap());
}

TEST(ClientFakeTest, ReadLimitIs65536Bytes) {
  FakeJoined j;
  ASSERT_TRUE(j.conn);
  // The empty message is 18 bytes, so 65518 bytes of padding bring it to exactly 65536. The later
  // one has one more letter and is the smallest that must be refused.
  std::string pad(65536 - std::string(R"({"t":"sig","d":""})").size(), 'a');
  std::string exact = R"({"t":"sig","d":")" + pad + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  j.peer->SendText(exact);
  auto m = j.conn->Recv(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->D.size(), pad.size());
  j.peer->SendText(R"({"t":"sig","d":")" + pad + R"(a"})");
  auto big = j.conn->Recv(Context::Background());
  ASSERT_FALSE(big);
  // The refusal comes from the client's own limit, so it must not look like an error sent by the
  // service.
  EXPECT_EQ(As<ServerError>(big.error()), nullptr);
}

// Pings follow the connection's clock: one per interval, none before it, none after Close.
TEST(ClientFakeTest, KeepalivePingsUntilClose) {
  FakeClock clock;  // outlives the connection
  // The clock is set just for the connection made on the next line and taken away again, so other
  // connections do not pick it up.
  rendezvous::testing::SetKeepaliveClock(&clock);
  FakeJoined j;
  rendezvous::testing::SetKeepaliveClock(nullptr);
  ASSERT_TRUE(j.conn);
  // The texts the peer gets up to a marker sent now. Writes leave in the order they were
  // queued, and a beat the clock has fired is queued before the marker.
  auto textsUpTo = [&](const std::string& marker) {
    std::vector<std::string> texts;
    EXPECT_TRUE(j.conn->Send(Context::Background(), wire::Msg{.T = "sig", .D = marker}));
    for (;;) {
      auto f = j.peer->Read();
      if (!f) {
        ADD_FAILURE() << "no marker " << marker;
        return texts;
      }
      // Frames that are not text are left out, so they cannot upset the counts.
      if (f->opcode != 1) continue;
      texts.push_back(f->payload);
      if (f->payload.find(marker) != std::string::npos) return texts;
    }
  };
  const std::string ping = R"({"t":"ping"})";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The next beat must be armed again before the clock moves; otherwise the advance would pass
    // before there was a timer to fire.
    ASSERT_TRUE(clock.AwaitPending(1)) << "no keepalive armed";
    // Stops 1 ms short of the interval: at 24.999 s the marker must come alone, and the last
    // millisecond must bring the ping.
    clock.Advance(25s - 1ms);
    EXPECT_EQ(textsUpTo("early").size(), 1u) << "a ping before its interval";
    clock.Advance(1ms);
    auto due = textsUpTo("due");
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], ping);
  }
  auto closing = std::async(std::launch::async, [&] { j.conn->Close(); });
  EXPECT_THAT(j.peer->AnswerClose(), ::testing::IsEmpty());
  closing.get();
  EXPECT_EQ(clock.Pending(), 0u) << "the keepalive is still armed after Close";
  // An hour is 144 intervals, so a timer that survived Close would fire here, before the peer's
  // end of stream is checked.
  clock.Advance(1h);
  EXPECT_TRUE(j.peer->WaitEOF());
}

TEST(ClientFakeTest, CancelAndCloseEndABlockedRecv) {
  FakeJoined j;
  ASSERT_TRUE(j.conn);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = std::async(std::launch::async, [&, c = ctx] { return j.conn->Recv(c); });
  // Gives Recv time to block, so that the cancel meets a waiting call. If the thread is slow, Recv
  // starts with a cancelled context and must fail in the same way.
  std::this_thread::sleep_for(100ms);
  cancel(std::nullopt);
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));

  // A fresh connection, so that the effect of Close is seen apart from that of the cancel.
  FakeJoined k;
  ASSERT_TRUE(k.conn);
  auto r2 = std::async(std::launch::async, [&] { return k.conn->Recv(Context::Background()); });
  std::this_thread::sleep_for(100ms);
  auto closing = std::async(std::launch::async, [&] { k.conn->Close(); });
  k.peer->AnswerClose();
  closing.get();
  EXPECT_FALSE(r2.get());
  // After Close, sending must fail as well, not just the Recv that was waiting.
  EXPECT_FALSE(k.conn->Send(Context::Background(), wire::Msg{.T = "ping"}));
}

TEST(ClientFakeTest, NoFirstMessageWaitsForCaller) {
  FakeWsServer fake;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto dial = std::async(std::launch::async, [&, c = ctx] { return DialReceiver(c, *BaseURL(fake.URL()), newShareID()); });
  auto peer = fake.Accept();
  ASSERT_TRUE(peer);
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(peer->WaitEOF());
}

TEST(ClientFakeTest, ConnectFailureIsWrapped) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  auto base = *BaseURL("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto r = DialReceiver(Context::Background(), base, newShareID());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("connect to rendezvous: "));
  EXPECT_TRUE(r.error().Unwrap());
}

// ---- the I/O thread all connections share ------------------------------------------------

size_t taskCount() {
  size_t n = 0;
  // Linux lists one entry per thread here, including threads the test itself has started.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Voluntary plus involuntary context switches of one thread of this process.
uint64_t switchesOf(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  uint64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    // Matches both the voluntary and the nonvoluntary line of the status file: counts of 120 and 3
    // give 123. A file that cannot be opened gives 0.
    if (line.find("ctxt_switches:") != std::string::npos) sum += std::stoull(line.substr(line.find(':') + 1));
  }
  return sum;
}

// Waits (generously) until the process has at most `n` threads; the count it saw last.
size_t settleTasks(size_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  size_t now = taskCount();
  while (now > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    now = taskCount();
  }
  return now;
}

TEST(ClientSharedLoopTest, ThreadsDoNotGrowWithConnections) {
  FakeJoined first;  // the shared thread exists from here on
  ASSERT_TRUE(first.conn);
  size_t before = settleTasks(taskCount());
  std::vector<std::unique_ptr<FakeJoined>> more;
  for (int i = 0; i < 6; ++i) {
    more.push_back(std::make_unique<FakeJoined>());
    ASSERT_TRUE(more.back()->conn);
  }
  // Each FakeJoined used a short-lived thread for its dial, and settling lets those go before the
  // comparison. A thread kept by each connection would leave the count at least 6 higher.
  EXPECT_EQ(settleTasks(before), before) << "threads before the 6 connections: " << before;
  // All of them still work.
  for (auto& j : more) {
    j->peer->SendText(R"({"t":"sig","d":"hi"})");
    auto m = j->conn->Recv(Context::Background());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->D, "hi");
  }
}

// A connection whose write cannot go out (its peer reads nothing) and whose incoming messages
// nobody reads: the other connections' traffic goes on meanwhile, and the stalled write ends
// cleanly when its connection is closed or its context cancelled.
TEST(ClientSharedLoopTest, StalledConnectionHoldsNoOtherBack) {
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "closed" : "cancelled");
    FakeJoined stalled, a, b;
    ASSERT_TRUE(stalled.conn && a.conn && b.conn);
    // These pile up unread at the client, so the incoming side of the connection is stalled as
    // well as the outgoing one.
    for (int i = 0; i < 50; ++i) stalled.peer->SendText(R"({"t":"sig","d":"unread"})");
    // Far more than loopback buffers hold while the peer reads nothing.
    std::string big(32 << 20, 'x');
    auto [sctx, scancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> sendDone{false};
    // Runs on its own thread because it blocks until the connection is closed or the context
    // cancelled. The flag lets the test see that it has not returned, without waiting on the
    // future.
    auto send = std::async(std::launch::async, [&, c = sctx] {
      auto st = stalled.conn->Send(c, wire::Msg{.T = "sig", .D = big});
      sendDone = true;
      return st;
    });
    // Twenty messages go each way on both healthy connections. A loop stuck on the stalled write
    // or its unread input would hang here.
    for (int i = 0; i < 20; ++i) {
      std::string d = std::to_string(i);
      for (auto* j : {&a, &b}) {
        j->peer->SendText(R"({"t":"sig","d":")" + d + R"("})");
        auto m = j->conn->Recv(Context::Background());
        ASSERT_TRUE(m) << m.error().Text();
        EXPECT_EQ(m->D, d);
        ASSERT_TRUE(j->conn->Send(Context::Background(), wire::Msg{.T = "sig", .D = d}));
        auto f = j->peer->Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, R"({"t":"sig","d":")" + d + R"("})");
      }
    }
    EXPECT_FALSE(sendDone.load());  // it really was stalled all along
    if (byClose) {
      // Called while nobody answers the close frame, so Close must come back without the peer's
      // help.
      stalled.conn->Close();
    } else {
      scancel(std::nullopt);
    }
    auto st = send.get();
    ASSERT_FALSE(st);
    // The kind of error is fixed just for the cancelled case; a closed connection need only fail.
    if (!byClose) {
      EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
    }
    // Cancelling the blocked send ends the whole connection, not just that call. The unread
    // messages are not handed out afterwards either.
    EXPECT_FALSE(stalled.conn->Recv(Context::Background()));
    // The others are untouched by the end of that one.
    for (auto* j : {&a, &b}) {
      j->peer->SendText(R"({"t":"sig","d":"after"})");
      auto m = j->conn->Recv(Context::Background());
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->D, "after");
    }
  }
}

// An idle connection wakes the shared thread for its keepalive and for nothing else: per ping,
// a handful of handler runs and thread switches whatever the interval.
TEST(ClientSharedLoopTest, IdleConnectionWakesOnlyForKeepalive) {
  int tid = rendezvous::testing::LoopThreadID();
  // The short interval applies to the connection made next and is put back at once, so other
  // connections keep 25 s.
  rendezvous::testing::SetKeepaliveInterval(400ms);
  FakeJoined j;
  rendezvous::testing::SetKeepaliveInterval(25s);
  ASSERT_TRUE(j.conn);
  // Skips other frames until a ping comes. It gives false after 5 s without a frame, so a lost
  // keepalive fails the test instead of hanging it.
  auto nextPing = [&] {
    for (;;) {
      auto f = j.peer->Read(5s);
      if (!f) return false;
      if (f->opcode == 1 && f->payload == R"({"t":"ping"})") return true;
    }
  };
  // Starting the count at a ping keeps the connection's setup out of it and makes the measured
  // stretch cover whole intervals.
  ASSERT_TRUE(nextPing());
  uint64_t runs0 = rendezvous::testing::LoopRuns(), sw0 = switchesOf(tid);
  constexpr int kPings = 4;
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(nextPing());
  uint64_t runs = rendezvous::testing::LoopRuns() - runs0, sw = switchesOf(tid) - sw0;
  // A 20 ms poll would be 20 runs per ping here.
  EXPECT_LE(runs, uint64_t(kPings * 6)) << runs << " handler runs over " << kPings << " pings";
  EXPECT_LE(sw, uint64_t(kPings * 6)) << sw << " switches over " << kPings << " pings";
  EXPECT_GE(runs, uint64_t(kPings));
}

// ---- against the real service over TLS ---------------------------------------------------

class ClientServiceTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. A failed assertion here leaves srv null, so each test of
  // the suite checks it first.
  static void SetUpTestSuite() {
    testing::TestServerOptions o;
    o.stun = {"stun:stun.example.org:3478"};
    // A limit of two lets the third joiner be the busy one without opening many connections.
    o.extraArgs = {"--joiners-per-share", "2"};
    auto s = TestServer::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }
  static void TearDownTestSuite() { srv.reset(); }
  static inline std::unique_ptr<TestServer> srv;
};

TEST_F(ClientServiceTest, HostAndJoinerMeetAndRelay) {
  ASSERT_TRUE(srv);
  auto ctx = Context::Background();
  std::string share = newShareID();
  Bytes key = newRegKey();
  auto host = DialHost(ctx, srv->Base(), share, key, "");
  ASSERT_TRUE(host) << host.error().Text();
  auto joined = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(joined) << joined.error().Text();
  std::string sid = joined->joined.SID;
  EXPECT_FALSE(sid.empty());

  auto join = (*host)->Recv(ctx);
  ASSERT_TRUE(join) << join.error().Text();
  EXPECT_EQ(join->T, "join");
  EXPECT_EQ(join->SID, sid);
  ASSERT_EQ(join->ICE.size(), 1u);
  EXPECT_EQ(join->ICE[0].URLs, std::vector<std::string>{"stun:stun.example.org:3478"});

  std::string inner = wire::Msg{.T = "hello", .V = 1, .N = "nonce"}.Encode();
  ASSERT_TRUE(joined->conn->Send(ctx, wire::Msg{.T = "sig", .SID = sid, .D = inner}));
  auto got = (*host)->Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->T, "sig");
  EXPECT_EQ(got->SID, sid);
  EXPECT_EQ(got->D, inner);
  ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "sig", .SID = sid, .D = "back"}));
  auto back = joined->conn->Recv(ctx);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->D, "back");

  // A ping is answered with a pong that Recv never shows: the next message is the leave.
  ASSERT_TRUE(joined->conn->Send(ctx, wire::Msg{.T = "ping"}));
  joined->conn->Close();
  auto leave = (*host)->Recv(ctx);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->T, "leave");
  EXPECT_EQ(leave->SID, sid);
  (*host)->Close();
}

TEST_F(ClientServiceTest, NotFoundBusyReplacedForbidden) {
  ASSERT_TRUE(srv);
  auto ctx = Context::Background();
  std::string share = newShareID();
  auto nf = DialReceiver(ctx, srv->Base(), share);
  ASSERT_FALSE(nf);
  EXPECT_EQ(serverCode(nf.error()), "not_found");

  Bytes key = newRegKey();
  auto host = DialHost(ctx, srv->Base(), share, key, "");
  ASSERT_TRUE(host);
  auto j1 = DialReceiver(ctx, srv->Base(), share);
  auto j2 = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(j1 && j2);
  auto j3 = DialReceiver(ctx, srv->Base(), share);  // two joiners per share on this server
  ASSERT_FALSE(j3);
  EXPECT_EQ(serverCode(j3.error()), "busy");

  auto other = DialHost(ctx, srv->Base(), share, newRegKey(), "");
  ASSERT_FALSE(other);
  EXPECT_EQ(serverCode(other.error()), "forbidden");

  auto again = DialHost(ctx, srv->Base(), share, key, "");
  ASSERT_TRUE(again) << again.error().Text();
  // The old host hears the join messages, then "replaced"; its joiners are gone.
  for (;;) {
    auto m = (*host)->Recv(ctx);
    ASSERT_TRUE(m || As<ServerError>(m.error())) << m.error().Text();
    if (!m) {
      EXPECT_EQ(serverCode(m.error()), "replaced");
      break;
    }
  }
  EXPECT_FALSE(j1->conn->Recv(ctx));
  (*again)->Close();
  (*host)->Close();
}

TEST_F(ClientServiceTest, ConcurrentSendsArriveWholeAndInOrder) {
  ASSERT_TRUE(srv);
  auto ctx = Context::Background();
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, newRegKey(), "");
  ASSERT_TRUE(host);
  auto j = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(j);
  std::string sid = j->joined.SID;
  ASSERT_EQ((*host)->Recv(ctx)->T, "join");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string d = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000 + i * 50, char('a' + t));
        EXPECT_TRUE((*host)->Send(ctx, wire::Msg{.T = "sig", .SID = sid, .D = d}));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = j->conn->Recv(ctx);
    ASSERT_TRUE(m) << m.error().Text();
    int t = std::stoi(m->D);
    int i = std::stoi(m->D.substr(m->D.find(':') + 1));
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(m->D.size(), m->D.find(':', 2) + 1 + 1000 + i * 50);
  }
  for (auto& t : ts) t.join();
  (*host)->Close();
}

TEST_F(ClientServiceTest, TLSVerifiesTheCertificateAndName) {
  ASSERT_TRUE(srv);
  auto ctx = Context::Background();
  // "localhost" is on the certificate too.
  auto byName = DialReceiver(ctx, *BaseURL("https://localhost:" + std::to_string(srv->Port())), newShareID());
  ASSERT_FALSE(byName);
  EXPECT_EQ(serverCode(byName.error()), "not_found");

  // Plain http to a TLS port fails to connect.
  auto plain = DialReceiver(ctx, *BaseURL("http://127.0.0.1:" + std::to_string(srv->Port())), newShareID());
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().Text(), StartsWith("connect to rendezvous: "));
}

TEST(ClientTLSTest, RefusesUntrustedOrMismatchedCertificates) {
  // A server on 127.0.0.2 presents a certificate for 127.0.0.1, ::1 and localhost only.
  testing::TestServerOptions o;
  o.host = "127.0.0.2";
  auto s = TestServer::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  auto r = DialReceiver(Context::Background(), (*s)->Base(), newShareID());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("connect to rendezvous: "));
  EXPECT_TRUE((*s)->WaitForLog("tls handshake failed"));

  // A CA that is not trusted.
  auto t = TestServer::Start();
  ASSERT_TRUE(t);
  setenv("SSL_CERT_FILE", (*s)->CAFile().c_str(), 1);  // the other server's CA
  auto r2 = DialReceiver(Context::Background(), (*t)->Base(), newShareID());
  setenv("SSL_CERT_FILE", (*t)->CAFile().c_str(), 1);
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().Text(), StartsWith("connect to rendezvous: "));
}

TEST(ClientTokenTest, BearerTokenChecked) {
  testing::TestServerOptions o;
  o.token = "t0ken-for-tests";
  auto s = TestServer::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  auto ctx = Context::Background();
  std::string share = newShareID();
  auto bad = DialHost(ctx, (*s)->Base(), share, newRegKey(), "wrong");
  ASSERT_FALSE(bad);
  // The refusal arrives as a service error with a code, unlike the HTTP statuses a host gets when
  // the upgrade itself is refused.
  EXPECT_EQ(serverCode(bad.error()), "forbidden");
  Bytes key = newRegKey();
  auto ok = DialHost(ctx, (*s)->Base(), share, key, "t0ken-for-tests");
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();
  (*s)->Stop();
  // Read after the server has stopped. Neither the token, the encoded key nor the share may appear
  // in any line, and "t0ken" alone is searched for so that a shortened form is caught too.
  for (auto& l : (*s)->Logs()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("t0ken")));
    EXPECT_THAT(l, ::testing::Not(HasSubstr(Base64URLEncode(key))));
    EXPECT_THAT(l, ::testing::Not(HasSubstr(share)));
  }
}

// ---- against the real service, with binary frames put in its way -------------------------

// Sits between a client and the plain service and puts a binary frame in front of every frame
// the service sends, as a broken service or middlebox might.
class BinaryInjector {
 public:
  // Leaves the port at 0 if binding or listening fails, which the test checks before dialling. The
  // thread starts last, once the listening socket is ready.
  explicit BinaryInjector(uint16_t servicePort) : servicePort_(servicePort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_, 1) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    pump_ = std::thread([this] { run(); });
  }
  // The descriptors are closed after the join, because run() may be using them until then.
  ~BinaryInjector() {
    stop_ = true;
    pump_.join();
    for (int fd : {listen_, client_, service_}) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t Port() const { return port_; }
  int Injected() const { return injected_.load(); }

 private:
  bool wait(int fd) {
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN};
      // The 50 ms limit bounds how long the destructor waits for the thread to notice stop_.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  static bool sendAll(int fd, std::string_view d) {
    while (!d.empty()) {
      // send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
      // peer into an error instead of a signal that would end the test program.
      ssize_t n = send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(size_t(n));
    }
    return true;
  }

  // Carries one client connection and then ends. Client bytes pass through unchanged, while
  // service bytes are gathered in fromService until they form whole frames.
  void run() {
    if (!wait(listen_)) return;
    client_ = accept(listen_, nullptr, nullptr);
    service_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(servicePort_)};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (client_ < 0 || connect(service_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string fromService;
    bool upgraded = false;
    char buf[8192];
    while (!stop_) {
      pollfd p[2] = {{.fd = client_, .events = POLLIN}, {.fd = service_, .events = POLLIN}};
      if (poll(p, 2, 50) <= 0) continue;
      // Any event counts, not just POLLIN, so that a hangup or an error reaches recv and ends the
      // loop.
      if (p[0].revents != 0) {
        ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(service_, std::string_view(buf, size_t(n)))) break;
      }
      if (p[1].revents == 0) continue;
      ssize_t n = recv(service_, buf, sizeof buf, 0);
      if (n <= 0) break;
      fromService.append(buf, size_t(n));
      if (!upgraded) {
        // The HTTP reply to the upgrade ends with a blank line and must pass untouched. Frame
        // bytes that arrived with it stay in the buffer and are handled below.
        auto end = fromService.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (!sendAll(client_, std::string_view(fromService).substr(0, end + 4))) break;
        fromService.erase(0, end + 4);
        upgraded = true;
      }
      // Whole frames only (the service's are unmasked), each after a binary one.
      for (;;) {
        auto b = reinterpret_cast<const unsigned char*>(fromService.data());
        size_t avail = fromService.size(), hdr = 2;
        if (avail < 2) break;
        // A length below 126 is the value itself, 126 means two more bytes follow and 127 means
        // eight. For 1024 the header is 4 bytes, ending in 0x04 0x00.
        size_t len = b[1] & 127;
        if (len == 126) {
          if (avail < 4) break;
          len = size_t(b[2]) << 8 | b[3];
          hdr = 4;
        } else if (len == 127) {
          if (avail < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = len << 8 | b[i];
          hdr = 10;
        }
        // An incomplete frame stays in the buffer until more bytes come, so the injected frame
        // never lands inside another.
        if (avail < hdr + len) break;
        // 0x82 marks a complete binary frame and 0x05 its length. The payload is the start of a
        // JSON message, so a client that took it for text would report it as malformed.
        if (!sendAll(client_, std::string_view("\x82\x05{\"t\":", 7))) return;
        // Raised before the real frame is sent, so a test that has received that frame already
        // sees the count.
        injected_++;
        if (!sendAll(client_, std::string_view(fromService).substr(0, hdr + len))) return;
        fromService.erase(0, hdr + len);
      }
    }
  }

  // The thread is declared after the fields it uses, so they are initialised before it can start.
  uint16_t servicePort_, port_ = 0;
  int listen_ = -1, client_ = -1, service_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> injected_{0};
  std::thread pump_;
};

TEST(ClientPlainServiceTest, BinaryFromTheServiceNeverReachesRecv) {
  testing::TestServerOptions o;
  o.plain = true;
  auto srv = TestServer::Start(o);
  ASSERT_TRUE(srv) << srv.error().Text();
  auto ctx = Context::Background();
  std::string share = newShareID();
  auto host = DialHost(ctx, (*srv)->Base(), share, newRegKey(), "");
  ASSERT_TRUE(host) << host.error().Text();

  BinaryInjector injector((*srv)->Port());
  ASSERT_NE(injector.Port(), 0);
  // "joined" itself comes after a binary frame.
  auto j = DialReceiver(ctx, *BaseURL("http://127.0.0.1:" + std::to_string(injector.Port())), share);
  ASSERT_TRUE(j) << j.error().Text();
  auto join = (*host)->Recv(ctx);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->SID, j->joined.SID);
  for (const char* d : {"first", "second"}) {
    ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "sig", .SID = j->joined.SID, .D = d}));
    auto m = j->conn->Recv(ctx);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->T, "sig");
    EXPECT_EQ(m->D, d);
  }
  EXPECT_EQ(injector.Injected(), 3);
  j->conn->Close();
  (*host)->Close();
}

}  // namespace
}  // namespace qf::rendezvous
