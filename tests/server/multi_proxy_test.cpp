// nginx with the site of server/deploy/ in front of two instances on one Redis: TLS ends at the
// proxy, which spreads the connections over the instances and names each caller in
// X-Forwarded-For.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "dev_tls.h"
#include "rendezvous/client.h"
#include "server/multi_harness.h"

namespace qf::rendezvous {
namespace {

using namespace std::chrono_literals;

// Bounds the wait with a context timeout. When it runs out, the failed Result comes back like any
// other receive error, so a lost message fails an assertion instead of hanging the run.
Result<wire::Msg> recvWithin(Conn& c, Duration d = 15s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto r = c.Recv(ctx);
  cancel(std::nullopt);
  return r;
}

TEST(BehindProxy, TwoInstancesServeEveryShareThroughOneName) {
  auto dep = multi::Deployment::Start(2, {"--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(dep) << dep.error().Text();
  multi::Proxy proxy;
  ASSERT_TRUE(proxy.Start({(*dep)->At(0).Port(), (*dep)->At(1).Port()}));
  setenv("SSL_CERT_FILE", proxy.CA().c_str(), 1);
  Context ctx = Context::Background();

  std::string share = Base64URLEncode(crypto::RandomBytes(16));
  auto host = DialHost(ctx, proxy.Base(), share, crypto::RandomBytes(32), "");
  ASSERT_TRUE(host) << host.error().Text();
  // Round robin: the joiners land on both instances, so some are piped to the host's.
  std::vector<Joined> js;
  for (int i = 0; i < 4; ++i) {
    auto j = DialReceiver(ctx, proxy.Base(), share);
    ASSERT_TRUE(j) << j.error().Text();
    auto join = recvWithin(**host);
    ASSERT_TRUE(join) << join.error().Text();
    EXPECT_EQ(join->SID, j->joined.SID);
    js.push_back(std::move(*j));
  }
  for (auto& j : js) {
    ASSERT_TRUE(j.conn->Send(ctx, wire::Msg{.T = "sig", .SID = j.joined.SID, .D = "up " + j.joined.SID}));
    auto up = recvWithin(**host);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(up->D, "up " + j.joined.SID);
    ASSERT_TRUE((*host)->Send(ctx, wire::Msg{.T = "sig", .SID = j.joined.SID, .D = "down"}));
    auto down = recvWithin(*j.conn);
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_EQ(down->D, "down");
  }
  // The joiners were spread: some reached the instance without the host and were piped.
  EXPECT_TRUE((*dep)->At(0).WaitForLog("piped to instance", 1s) || (*dep)->At(1).WaitForLog("piped to instance", 1s));
  (*host)->Close();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The header lines of an answer's head, lower-cased, without the status line and without
// what differs between two answers by nature.
std::vector<std::string> headerLines(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(lower(head));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* skip : {"date:", "server:", "connection:", "content-length:", "strict-transport-security:"}) {
      if (line.starts_with(skip)) line.clear();
    }
    if (!line.empty()) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// As documented: the shipped site in front of two instances on Redis. A real transfer runs
// through it (quillfen send, quillfen receive), the page keeps the service's own security
// headers and gains HSTS, plain HTTP is sent to TLS, and callers are counted under their own
// address whatever they claim in X-Forwarded-For.
TEST(BehindProxy, TheShippedSiteServesATransferAndThePage) {
  auto dep = multi::Deployment::Start(2, {"--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(dep) << dep.error().Text();
  multi::Proxy proxy;
  ASSERT_TRUE(proxy.Start({(*dep)->At(0).Port(), (*dep)->At(1).Port()}));

  // quillfen send -> quillfen receive, by the proxy's name only.
  auto dir = std::filesystem::temp_directory_path() / ("qf-deployed-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "send");
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "home");
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  Bytes content = crypto::RandomBytes(3 * 65536 + 123);
  {
    std::ofstream f(dir / "send" / "notes.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(proxy.Port());
  std::vector<std::string> env = {"QUILLFEN_ICE_LOOPBACK=1", "QUILLFEN_RENDEZVOUS=" + base,
                                  "SSL_CERT_FILE=" + proxy.CA().string(),
                                  "XDG_DATA_HOME=" + (dir / "home" / "data").string(), "HOME=" + (dir / "home").string(),
                                  "QUILLFEN_RETRY_EVERY_MS=100", "QUILLFEN_STUN_SERVERS=127.0.0.1:9",
                                  "QUILLFEN_PUBLIC_IP4=127.0.0.1", "QUILLFEN_PORTMAP=0", "QUILLFEN_PUNCH=0",
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:", "PATH=/usr/bin:/bin"};
  multi::Proc sender, receiver;
  ASSERT_TRUE(sender.Spawn({QF_QUILLFEN_BINARY, "send", "--downloads", "1", (dir / "send" / "notes.bin").string()}, env));
  ASSERT_TRUE(sender.WaitForLog("Ready.", 60s)) << [&] {
    std::string o;
    for (auto& l : sender.Logs()) o += l + "\n";
    return o;
  }();
  std::string link;
  for (auto& l : sender.Logs()) {
    auto at = l.find("Link: ");
    if (at != std::string::npos) link = l.substr(at + 6, l.find(' ', at + 6) - at - 6);
  }
  ASSERT_TRUE(link.starts_with(base + "/s/")) << link;
  ASSERT_TRUE(receiver.Spawn({QF_QUILLFEN_BINARY, "receive", "--yes", "--out", (dir / "out").string(), link}, env));
  EXPECT_TRUE(receiver.WaitForLog("<exited>", 120s));
  EXPECT_TRUE(sender.WaitForLog("<exited>", 30s));
  std::ifstream got(dir / "out" / "notes.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes.size() == content.size() && memcmp(bytes.data(), content.data(), bytes.size()) == 0)
      << "received " << bytes.size() << " bytes of " << content.size() << [&] {
           std::string o = "\nreceiver:\n";
           for (auto& l : receiver.Logs()) o += l + "\n";
           return o;
         }();
  // The secret after "#" never reached the service.
  std::string secret = link.substr(link.find('#') + 1);
  for (int i = 0; i < 2; ++i) {
    for (auto& l : (*dep)->At(i).Logs()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }

  // The page through the proxy: the service's own headers unchanged, HSTS added once.
  const std::string pagePath = link.substr(base.size(), link.find('#') - base.size());
  const std::string get = "GET " + pagePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string viaProxy = multi::RequestHead(proxy.Port(), get, true);
  std::string direct = multi::RequestHead((*dep)->At(0).Port(), get, false);
  ASSERT_TRUE(viaProxy.starts_with("HTTP/1.1 200")) << viaProxy;
  ASSERT_TRUE(direct.starts_with("HTTP/1.1 200")) << direct;
  EXPECT_NE(lower(direct).find("content-security-policy:"), std::string::npos) << direct;
  EXPECT_EQ(headerLines(viaProxy), headerLines(direct)) << viaProxy << "\n----\n" << direct;
  EXPECT_EQ(count(lower(viaProxy), "\nstrict-transport-security: max-age=31536000"), 1u) << viaProxy;
  // Plain HTTP on the site's other port goes to TLS.
  std::string redirect = multi::RequestHead(proxy.PlainPort(), get, false);
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 301")) << redirect;
  EXPECT_NE(redirect.find("Location: https://127.0.0.1" + pagePath), std::string::npos) << redirect;

  // A caller from 127.0.0.2 that claims to be someone else is logged under 127.0.0.2.
  std::string share = Base64URLEncode(crypto::RandomBytes(16));
  std::string upgrade = "GET /v1/join/" + share +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        "X-Forwarded-For: 198.51.100.7\r\n\r\n";
  std::string refused = multi::RequestHead(proxy.Port(), upgrade, true, "127.0.0.2");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 404")) << refused;
  bool named = (*dep)->At(0).WaitForLog("addr=127.0.0.2", 2s) || (*dep)->At(1).WaitForLog("addr=127.0.0.2", 1s);
  EXPECT_TRUE(named);
  for (int i = 0; i < 2; ++i) {
    for (auto& l : (*dep)->At(i).Logs()) EXPECT_EQ(l.find("198.51.100.7"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace qf::rendezvous
