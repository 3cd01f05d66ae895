// nginx in front of two instances on one Redis: TLS ends at the proxy, which spreads the
// connections over the instances and names each caller in X-Forwarded-For.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "dev_tls.h"
#include "rendezvous/client.h"
#include "server/multi_harness.h"

namespace qf::rendezvous {
namespace {

using namespace std::chrono_literals;

Result<wire::Msg> recvWithin(Conn& c, Duration d = 15s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto r = c.Recv(ctx);
  cancel(std::nullopt);
  return r;
}

class Proxy {
 public:
  ~Proxy() {
    proc_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Status Start(const std::vector<uint16_t>& upstreams) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qf-nginx-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
    dir_ = tmpl;
    auto tls = service::EnsureDevTLS(dir_ / "tls");
    if (!tls) return std::unexpected(tls.error());
    ca_ = tls->ca;
    port_ = multi::FreePort();
    std::string servers;
    for (uint16_t p : upstreams) servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\nevents { worker_connections 256; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        << "  upstream rdv {\n" << servers << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << tls->cert.string() << ";\n    ssl_certificate_key " << tls->key.string() << ";\n"
        << "    location / {\n      proxy_pass http://rdv;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection $connection_upgrade;\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        << "      proxy_read_timeout 120s;\n    }\n  }\n}\n";
    if (auto st = proc_.Spawn({"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", (dir_ / "nginx.conf").string()}); !st) return st;
    for (int i = 0; i < 100; ++i) {
      if (multi::HttpGetStatus(port_, "/") != -1 || !proc_.Running()) break;
      std::this_thread::sleep_for(50ms);
    }
    // The proxy speaks TLS only: a plain request gets nginx's own 400.
    if (multi::HttpGetStatus(port_, "/") != 400) return Fail("nginx did not start");
    return {};
  }
  BaseAddress Base() const { return *BaseURL("https://127.0.0.1:" + std::to_string(port_)); }
  std::filesystem::path CA() const { return ca_; }

 private:
  std::filesystem::path dir_, ca_;
  uint16_t port_ = 0;
  multi::Proc proc_;
};

TEST(BehindProxy, TwoInstancesServeEveryShareThroughOneName) {
  auto dep = multi::Deployment::Start(2, {"--trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(dep) << dep.error().Text();
  Proxy proxy;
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

}  // namespace
}  // namespace qf::rendezvous
