// The real service over TLS on loopback, driven by the real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/crypto.h"
#include "rendezvous/client.h"
#include "rendezvous/rdv_testing.h"
#include "server/raw_ws.h"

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
    auto j = DialReceiver(ctx, srv->Base(), share);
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
  auto late = DialReceiver(ctx, srv->Base(), share);
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "not_found");
}

TEST_F(ServiceTest, OversizedInputRefusedWithError) {
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host);
  auto j = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->conn->Send(ctx, wire::Msg{.T = "sig", .D = std::string(16385, 'x')}));
  auto r = j->conn->Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "too_large");

  auto j2 = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(j2);
  ASSERT_TRUE(j2->conn->Send(ctx, wire::Msg{.T = "sig", .D = std::string(70000, 'x')}));
  auto r2 = j2->conn->Recv(ctx);
  ASSERT_FALSE(r2);
  EXPECT_EQ(code(r2.error()), "too_large");

  auto j3 = DialReceiver(ctx, srv->Base(), share);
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

// ---- raw WebSocket, for what the real client never sends ---------------------------------

// One connection to the plain service from a chosen loopback address, framed by hand.
using RawConn = testing::RawWs;

std::unique_ptr<TestServer> startPlain(std::vector<std::string> args) {
  testing::TestServerOptions o;
  o.plain = true;
  o.extraArgs = std::move(args);
  auto s = TestServer::Start(o);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Behind a TLS proxy every caller shares the proxy's address; the proxy names the caller in
// X-Forwarded-For, and only the proxy may. With one connection allowed per address, whether an
// upgrade gets through shows which address it was counted under.
TEST(ServiceProxyTest, ForwardedForHonouredOnlyFromTheTrustedProxy) {
  auto srv = startPlain({"--trusted-proxy", "127.0.0.1", "--conns-per-addr", "1"});
  ASSERT_TRUE(srv);
  Context ctx = Context::Background();
  std::string share = newShareID();
  // The host fills 127.0.0.1's single connection.
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();

  struct Case {
    const char* from;
    const char* headers;
    int status;
    const char* counted;  // the address logged for an accepted join
  } cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n", 101, "198.51.100.7"},
      // Earlier hops are the caller's own words: the last one, the proxy's, counts (the first
      // one is full by now).
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.7, 198.51.100.8\r\n", 101, "198.51.100.8"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.7\r\nX-Forwarded-For: 2001:db8::1\r\n", 101, "2001:db8::1"},
      // Anything but a plain address falls back to the proxy's own, which is full.
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.9:4242\r\n", 429, nullptr},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.9,\r\n", 429, nullptr},
      {"127.0.0.1", "X-Forwarded-For: unknown\r\n", 429, nullptr},
      {"127.0.0.1", "", 429, nullptr},
      // From anyone else the header is ignored, both when it would refuse and when it would admit.
      {"127.0.0.2", "X-Forwarded-For: 127.0.0.1\r\n", 101, "127.0.0.2"},
      {"127.0.0.2", "X-Forwarded-For: 198.51.100.10\r\n", 429, nullptr},
  };
  std::vector<std::unique_ptr<RawConn>> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.headers);
    auto conn = std::make_unique<RawConn>(c.from, srv->Port());
    ASSERT_TRUE(conn->Ok());
    EXPECT_EQ(conn->Upgrade("/v1/join/" + share, c.headers), c.status);
    if (c.counted != nullptr) {
      EXPECT_TRUE(srv->WaitForLog(std::string("addr=") + c.counted));
      auto joined = conn->Read();
      EXPECT_EQ(joined.opcode, 1);
      EXPECT_THAT(joined.payload, ::testing::HasSubstr(R"("t":"joined")"));
    }
    open.push_back(std::move(conn));  // keeps its address's connection taken
  }
  (*host)->Close();
}

// A binary frame is not part of the protocol: the sender gets "error" "bad_request" and a
// normal close, whichever side it is on.
TEST(ServiceFramesTest, BinaryFrameRefusedWithErrorAndClose) {
  auto srv = startPlain({});
  ASSERT_TRUE(srv);
  Context ctx = Context::Background();
  auto expectRefused = [](RawConn& c) {
    auto err = c.Read();
    ASSERT_EQ(err.opcode, 1);
    auto m = wire::Decode(err.payload);
    ASSERT_TRUE(m) << err.payload;
    EXPECT_EQ(m->T, "error");
    EXPECT_EQ(m->Code, "bad_request");
    auto cl = c.Read();
    ASSERT_EQ(cl.opcode, 8);
    ASSERT_GE(cl.payload.size(), 2u);
    EXPECT_EQ(uint8_t(cl.payload[0]) << 8 | uint8_t(cl.payload[1]), 1000);
  };

  // A joiner: refused, and its host hears that it left.
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  RawConn joiner("127.0.0.1", srv->Port());
  ASSERT_EQ(joiner.Upgrade("/v1/join/" + share), 101);
  auto joined = wire::Decode(joiner.Read().payload);
  ASSERT_TRUE(joined);
  auto join = (*host)->Recv(ctx);
  ASSERT_TRUE(join);
  ASSERT_TRUE(joiner.Send(2, std::string("\x00\x01\x02binary", 9)));
  expectRefused(joiner);
  auto leave = (*host)->Recv(ctx);
  ASSERT_TRUE(leave) << leave.error().Text();
  EXPECT_EQ(leave->T, "leave");
  EXPECT_EQ(leave->SID, joined->SID);
  (*host)->Close();

  // A registered host: refused, and its share is gone.
  std::string other = newShareID();
  RawConn rawHost("127.0.0.1", srv->Port());
  ASSERT_EQ(rawHost.Upgrade("/v1/host?share=" + other), 101);
  ASSERT_TRUE(rawHost.Send(1, wire::Msg{.T = "register", .Reg = Base64URLEncode(crypto::RandomBytes(32))}.Encode()));
  auto ready = wire::Decode(rawHost.Read().payload);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->T, "ready");
  ASSERT_TRUE(rawHost.Send(2, "x"));
  expectRefused(rawHost);
  EXPECT_TRUE(srv->WaitForLog("code=bad_request (binary message)"));
  auto late = DialReceiver(ctx, srv->Base(), other);
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "not_found");
}


wire::Msg readMsg(RawConn& c) {
  auto f = c.Read();
  if (f.opcode != 1) return wire::Msg{.T = "<gone>"};
  auto m = wire::Decode(f.payload);
  return m ? *m : wire::Msg{.T = "<bad>"};
}

// Bytes the kernel holds unsent on the service's side of its loopback connections.
size_t serviceUnsent(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (local.size() < 5 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) continue;
    total += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

// A host and joiners that stop reading once set up, each with a write the service cannot
// finish: the kernel's send buffer towards each of them is full (it grows to megabytes on
// loopback), and a little more waits in the service's own queue, well short of its cut-off.
std::vector<std::unique_ptr<RawConn>> stuckCrowd(uint16_t port, int joiners) {
  std::vector<std::unique_ptr<RawConn>> out;
  std::string share = newShareID();
  auto host = std::make_unique<RawConn>("127.0.0.1", port, 2048);
  EXPECT_EQ(host->Upgrade("/v1/host?share=" + share), 101);
  host->Send(1, wire::Msg{.T = "register", .Reg = Base64URLEncode(crypto::RandomBytes(32))}.Encode());
  EXPECT_EQ(readMsg(*host).T, "ready");
  std::vector<std::string> sids;
  for (int i = 0; i < joiners; ++i) {
    auto j = std::make_unique<RawConn>("127.0.0.1", port, 2048);
    EXPECT_EQ(j->Upgrade("/v1/join/" + share), 101);
    sids.push_back(readMsg(*j).SID);
    EXPECT_EQ(readMsg(*host).T, "join");
    out.push_back(std::move(j));
  }
  std::string payload(16000, 'p');
  for (auto& sid : sids) {
    // Eight messages at a time (within the host's message rate) until the kernel takes no more.
    size_t before = serviceUnsent(port);
    for (int round = 0; round < 60; ++round) {
      for (int k = 0; k < 8; ++k) host->Send(1, wire::Msg{.T = "sig", .SID = sid, .D = payload}.Encode());
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      size_t now = serviceUnsent(port);
      if (now < before + 16000) break;
      before = now;
    }
    for (int k = 0; k < 8; ++k) host->Send(1, wire::Msg{.T = "sig", .SID = sid, .D = payload}.Encode());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  for (int k = 0; k < 10; ++k) {
    for (auto& j : out) j->Send(1, wire::Msg{.T = "sig", .D = payload}.Encode());
  }
  out.push_back(std::move(host));
  return out;
}

// Clients that never read can hold a socket only as long as the service lets a write wait:
// whether the service forgot them (they went silent) or they keep talking, their sockets close
// and the service takes new connections again.
TEST(ServiceSlowReaderTest, ClientsThatNeverReadCannotHoldTheService) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool keepPinging;
  } cases[] = {
      {"silent, forgotten after idling", {"--max-conns", "5", "--idle-timeout", "1"}, false},
      {"pinging, never reading", {"--max-conns", "5", "--write-timeout", "2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = startPlain(c.args);
    ASSERT_TRUE(srv);
    auto crowd = stuckCrowd(srv->Port(), 4);  // every one of the 5 sockets
    Context ctx = Context::Background();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
      if (c.keepPinging) {
        for (auto& r : crowd) r->Send(1, R"({"t":"ping"})");
      }
      auto [dctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(2));
      auto h = DialHost(dctx, srv->Base(), newShareID(), crypto::RandomBytes(32), "");
      cancel(std::nullopt);
      if (h) {
        served = true;
        (*h)->Close();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    EXPECT_TRUE(served) << "the stuck clients still hold every socket";
  }
}

// A joiner that floods its host with "sig" is ended; the host keeps its share and its other
// sessions, even while it reads slowly.
TEST(ServiceFloodTest, OneJoinersFloodLeavesTheHostServing) {
  auto srv = startPlain({});
  ASSERT_TRUE(srv);
  Context ctx = Context::Background();
  std::string share = newShareID();
  RawConn host("127.0.0.1", srv->Port(), 4096);
  ASSERT_EQ(host.Upgrade("/v1/host?share=" + share), 101);
  ASSERT_TRUE(host.Send(1, wire::Msg{.T = "register", .Reg = Base64URLEncode(crypto::RandomBytes(32))}.Encode()));
  ASSERT_EQ(readMsg(host).T, "ready");
  auto legit = DialReceiver(ctx, srv->Base(), share);
  ASSERT_TRUE(legit) << legit.error().Text();
  ASSERT_EQ(readMsg(host).SID, legit->joined.SID);

  RawConn flooder("127.0.0.2", srv->Port());
  ASSERT_EQ(flooder.Upgrade("/v1/join/" + share), 101);
  ASSERT_EQ(readMsg(flooder).T, "joined");
  ASSERT_EQ(readMsg(host).T, "join");
  std::string payload(16000, 'f');
  for (int k = 0; k < 300; ++k) {
    if (!flooder.Send(1, wire::Msg{.T = "sig", .D = payload}.Encode())) break;
  }
  // The flooder hears why it was ended.
  wire::Msg last;
  for (wire::Msg m = readMsg(flooder); m.T != "<gone>"; m = readMsg(flooder)) last = m;
  EXPECT_EQ(last.T, "error");
  EXPECT_EQ(last.Code, "rate_limited");

  // The host, reading again, still serves the other session.
  ASSERT_TRUE(legit->conn->Send(ctx, wire::Msg{.T = "sig", .D = "still setting up"}));
  bool heard = false;
  while (!heard) {
    wire::Msg m = readMsg(host);
    if (m.T == "<gone>") break;
    heard = m.T == "sig" && m.SID == legit->joined.SID && m.D == "still setting up";
  }
  EXPECT_TRUE(heard) << "the host was cut off";
  auto late = DialReceiver(ctx, srv->Base(), share);
  EXPECT_TRUE(late) << late.error().Text();
}

// Sockets count against their address from the moment they are accepted, before any request
// arrived: ones that never get to their request still take the address's places.
TEST(ServiceAddrTest, ConnectionsCountFromAccept) {
  auto srv = startPlain({"--conns-per-addr", "2"});
  ASSERT_TRUE(srv);
  Context ctx = Context::Background();
  std::string share = newShareID();
  auto host = DialHost(ctx, srv->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  auto idle1 = std::make_unique<RawConn>("127.0.0.3", srv->Port());
  auto idle2 = std::make_unique<RawConn>("127.0.0.3", srv->Port());
  ASSERT_TRUE(idle1->Ok() && idle2->Ok());
  RawConn third("127.0.0.3", srv->Port());
  EXPECT_EQ(third.Upgrade("/v1/join/" + share), 429);
  RawConn other("127.0.0.4", srv->Port());
  EXPECT_EQ(other.Upgrade("/v1/join/" + share), 101);
  // Once they are gone, the address has its places back.
  idle1.reset();
  idle2.reset();
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status != 101 && std::chrono::steady_clock::now() < deadline) {
    RawConn again("127.0.0.3", srv->Port());
    status = again.Upgrade("/v1/join/" + share);
    if (status != 101) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 101);
  (*host)->Close();
}

// ---- TLS as a client other than ours would speak it ---------------------------------------

struct TLSOutcome {
  bool ok = false;
  std::string cipher;
  bool renegotiated = false;
};

// One TLS 1.2 handshake offering `ciphers` in this order; with `renegotiate`, then asks for a
// new handshake on the same connection.
TLSOutcome tls12(uint16_t port, const char* ciphers, bool renegotiate) {
  TLSOutcome out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) return out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return out;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  out.ok = SSL_connect(ssl) == 1;
  if (out.ok) out.cipher = SSL_get_cipher_name(ssl);
  if (out.ok && renegotiate) {
    out.renegotiated = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
  }
  SSL_free(ssl);
  close(fd);
  return out;
}

TEST(ServiceTLSTest, TLS12OnlyForwardSecretAEADInTheServersOrder) {
  auto s = testing::TestServer::Start();
  ASSERT_TRUE(s) << s.error().Text();
  uint16_t port = (*s)->Port();
  struct Case {
    const char* ciphers;
    bool ok;
    const char* chosen;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", false, ""},
      {"ECDHE-ECDSA-AES256-SHA384", false, ""},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", true, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", true, "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    auto r = tls12(port, c.ciphers, false);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.cipher, c.chosen);
  }
  auto r = tls12(port, "ECDHE-ECDSA-AES256-GCM-SHA384", true);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.renegotiated);
  // The service's own client (TLS 1.3) still gets in.
  Context ctx = Context::Background();
  auto host = DialHost(ctx, (*s)->Base(), newShareID(), crypto::RandomBytes(32), "");
  EXPECT_TRUE(host) << host.error().Text();
}


// ---- the headers of what the service answers ------------------------------------------------

// Sends `req` over TLS (any certificate) or plain TCP to 127.0.0.1:port; returns the answer's
// head, lower-cased.
std::string answerHead(uint16_t port, bool tls, const std::string& req) {
  std::string out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return out;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      close(fd);
      return out;
    }
  }
  auto put = [&](const std::string& s) { return tls ? SSL_write(ssl, s.data(), int(s.size())) : int(send(fd, s.data(), s.size(), MSG_NOSIGNAL)); };
  auto get = [&](char* b, int n) { return tls ? SSL_read(ssl, b, n) : int(recv(fd, b, size_t(n), 0)); };
  if (put(req) == int(req.size())) {
    char buf[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
      int n = get(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  close(fd);
  out = out.substr(0, out.find("\r\n\r\n"));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every answer over TLS tells browsers to keep to TLS: the page, the health check, a refusal
// and a WebSocket upgrade. Over --plain nothing does (the proxy in front owns the scheme).
TEST(ServiceHeadersTest, StrictTransportSecurityOnTLSOnly) {
  auto tls = TestServer::Start();
  ASSERT_TRUE(tls) << tls.error().Text();
  auto plain = startPlain({});
  ASSERT_TRUE(plain);
  Context ctx = Context::Background();
  std::string share = newShareID();
  auto host = DialHost(ctx, (*tls)->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  auto hostPlain = DialHost(ctx, plain->Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(hostPlain) << hostPlain.error().Text();
  const std::string upgrade = " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string req;
    const char* status;
  } cases[] = {
      {"page", "GET /s/" + share + get, "http/1.1 200"},
      {"health", "GET /healthz" + get, "http/1.1 200"},
      {"refusal", "GET /v1/join/" + newShareID() + upgrade, "http/1.1 404"},
      {"upgrade", "GET /v1/join/" + share + upgrade, "http/1.1 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string overTLS = answerHead((*tls)->Port(), true, c.req);
    EXPECT_TRUE(overTLS.starts_with(c.status)) << overTLS;
    EXPECT_NE(overTLS.find("\r\nstrict-transport-security: max-age=31536000"), std::string::npos) << overTLS;
    std::string overPlain = answerHead(plain->Port(), false, c.req);
    EXPECT_TRUE(overPlain.starts_with(c.status)) << overPlain;
    EXPECT_EQ(overPlain.find("strict-transport-security"), std::string::npos) << overPlain;
  }
}

}  // namespace
}  // namespace qf::rendezvous
