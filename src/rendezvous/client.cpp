// All of the client's Asio/Beast code lives in this file (it is slow to compile).
#include "rendezvous/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "rendezvous/client_testing.h"

namespace qf::rendezvous {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kOpenBound = std::chrono::seconds(20);
constexpr auto kSendBound = std::chrono::seconds(15);
constexpr auto kCloseBound = std::chrono::seconds(3);
constexpr size_t kReadLimit = 65536;

std::atomic<int64_t> keepaliveNanos{std::chrono::nanoseconds(std::chrono::seconds(25)).count()};

// Go's %q for the texts of this package.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Form encoding of one value: unreserved characters stay, space becomes "+", the rest %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One path segment: a share ID text needs no escaping, anything else cannot leave its segment.
std::string pathEscape(std::string_view s) {
  std::string out = queryEscape(s);
  for (size_t i = 0; (i = out.find('+', i)) != std::string::npos;) out.replace(i, 1, "%20");
  return out;
}

Error statusErr(int code) {
  return Error::WithPayload(Sprintf("rendezvous refused the connection (HTTP %d)", code), statusError{code});
}

Error codeError(const Context& ctx, const beast::error_code& ec) {
  if (ctx.Done()) return *ctx.Err();
  return Error(ec.message());
}

struct Frame {
  bool text = false;
  std::string data;
};

// A WebSocket whose blocking calls run on an io_context thread of its own.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual Status Open(const Context& ctx, const BaseAddress& base, const std::string& target,
                      const std::string& auth) = 0;
  virtual Status Write(const Context& ctx, std::string_view text) = 0;
  virtual Result<Frame> Read(const Context& ctx) = 0;
  virtual void Close() = 0;
};

template <class Stream>
class WsConnImpl final : public WsConn {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  WsConnImpl() : work_(asio::make_work_guard(ioc_)) {
    if constexpr (kTLS) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      // OpenSSL's default store, so SSL_CERT_FILE and SSL_CERT_DIR apply.
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsConnImpl() override {
    Close();
    work_.reset();
    thread_.join();
    ws_.reset();
  }

  Status Open(const Context& ctx, const BaseAddress& base, const std::string& target,
              const std::string& auth) override {
    std::string host = base.host;
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    std::string port = !base.port.empty() ? base.port : (kTLS ? "443" : "80");

    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    auto ec = run(ctx, [&](auto done) {
      resolver.async_resolve(host, port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
        endpoints = std::move(r);
        done(e);
      });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    ec = run(ctx, [&](auto done) {
      beast::get_lowest_layer(*ws_).async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) {
        done(e);
      });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));

    if constexpr (kTLS) {
      SSL* ssl = ws_->next_layer().native_handle();
      boost::system::error_code aec;
      asio::ip::make_address(host, aec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (!aec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
      }
      ec = run(ctx, [&](auto done) {
        ws_->next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec) return std::unexpected(codeError(ctx, ec));
    }

    std::string hostHeader = base.host + (base.port.empty() ? "" : ":" + base.port);
    ws_->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      req.set(http::field::user_agent, "quillfen");
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    websocket::response_type res;
    ec = run(ctx, [&](auto done) {
      ws_->async_handshake(res, hostHeader, target, [done](beast::error_code e) { done(e); });
    });
    if (ec) {
      if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
        return std::unexpected(statusErr(res.result_int()));
      }
      return std::unexpected(codeError(ctx, ec));
    }
    ws_->read_message_max(kReadLimit);
    return {};
  }

  Status Write(const Context& ctx, std::string_view text) override {
    if (closed_) return Fail("use of closed connection");
    auto ec = run(ctx, [&](auto done) {
      ws_->text(true);
      ws_->async_write(asio::buffer(text.data(), text.size()), [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    return {};
  }

  Result<Frame> Read(const Context& ctx) override {
    if (closed_) return Fail("use of closed connection");
    beast::flat_buffer buf;
    auto ec = run(ctx, [&](auto done) {
      ws_->async_read(buf, [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    Frame f{ws_->got_text(), beast::buffers_to_string(buf.data())};
    return f;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseBound);
    if (ws_->is_open()) {
      run(ctx, [&](auto done) {
        ws_->async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                         [done](beast::error_code e) { done(e); });
      });
    }
    cancel(std::nullopt);
    asio::post(ioc_, [this] { abort(); });
  }

 private:
  // Closes the socket under every pending operation, which then completes with an error.
  void abort() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  // Starts an operation on the io thread and waits for it; when ctx ends first, the socket is
  // closed so that the operation completes (its buffers live on this stack until it does).
  template <class Start>
  beast::error_code run(const Context& ctx, Start start) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      beast::error_code ec;
    };
    auto w = std::make_shared<Wait>();
    auto done = [w](beast::error_code e) {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->ec = e;
      w->cv.notify_all();
    };
    asio::post(ioc_, [&start, done] { start(done); });
    DoneGuard guard(ctx, [this] { asio::post(ioc_, [this] { abort(); }); });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
    return w->ec;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> tls_;
  std::optional<websocket::stream<Stream>> ws_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<WsConn> newWsConn(const BaseAddress& base) {
  if (base.scheme == "https") return std::make_unique<WsConnImpl<beast::ssl_stream<beast::tcp_stream>>>();
  return std::make_unique<WsConnImpl<beast::tcp_stream>>();
}

}  // namespace

namespace testing {
void SetKeepaliveInterval(Duration d) { keepaliveNanos = d.count(); }
}  // namespace testing

std::string BaseAddress::String() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
}

Result<BaseAddress> BaseURL(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return Fail("empty rendezvous address");
  std::string s(text);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = boost::urls::parse_uri(s);
  if (!u || u->encoded_host().empty()) return Failf("invalid rendezvous address %s", quote(s).c_str());
  std::string scheme(u->scheme());
  if (scheme != "https" && scheme != "http") {
    return Fail("rendezvous address must be https (or http for local testing)");
  }
  BaseAddress b;
  b.scheme = scheme;
  b.host = std::string(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6 && !b.host.starts_with("[")) b.host = "[" + b.host + "]";
  b.port = std::string(u->port());
  b.path = std::string(u->encoded_path());
  while (!b.path.empty() && b.path.back() == '/') b.path.pop_back();
  return b;
}

std::string EndpointURL(const BaseAddress& base, std::string_view path,
                        std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string query;
  for (auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  std::string url = (base.scheme == "http" ? "ws://" : "wss://") + base.host + (base.port.empty() ? "" : ":" + base.port) +
                    base.path + std::string(path);
  if (!query.empty()) url += "?" + query;
  return url;
}

Error NewServerError(std::string code) {
  std::string text = "rendezvous: " + code;
  return Error::WithPayload(std::move(text), ServerError{std::move(code)});
}

struct Conn::Impl {
  std::unique_ptr<WsConn> ws;
  std::mutex writeMu;
  CancelFunc cancel;
  std::thread keepalive;
  std::atomic<bool> closed{false};
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() { Close(); }

Status Conn::Send(const Context& ctx, const wire::Msg& m) {
  std::string text = m.Encode();
  std::lock_guard lock(impl_->writeMu);
  auto [wctx, cancel] = Context::WithTimeout(ctx, kSendBound);
  auto st = impl_->ws->Write(wctx, text);
  cancel(std::nullopt);
  return st;
}

Result<wire::Msg> Conn::Recv(const Context& ctx) {
  for (;;) {
    auto f = impl_->ws->Read(ctx);
    if (!f) return std::unexpected(f.error());
    if (!f->text) continue;
    auto m = wire::Decode(f->data);
    if (!m) return std::unexpected(Error::Wrap("rendezvous sent malformed message: " + m.error().Text(), m.error()));
    if (m->T == "pong") continue;
    if (m->T == "error") return std::unexpected(NewServerError(m->Code));
    return m;
  }
}

void Conn::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->cancel(std::nullopt);
  if (impl_->keepalive.joinable()) impl_->keepalive.join();
  impl_->ws->Close();
}

namespace {

// Opens the WebSocket (bounded by 20 seconds) and starts the keepalive.
Result<std::unique_ptr<Conn>> dial(const Context& ctx, const BaseAddress& base, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> params, const std::string& auth) {
  std::string url = EndpointURL(base, path, params);
  // The target is the endpoint address after its authority.
  size_t start = url.find('/', url.find("://") + 3);
  std::string target = start == std::string::npos ? "/" : url.substr(start);
  auto ws = newWsConn(base);
  auto [octx, cancel] = Context::WithTimeout(ctx, kOpenBound);
  auto st = ws->Open(octx, base, target, auth);
  cancel(std::nullopt);
  if (!st) {
    if (As<statusError>(st.error()) != nullptr) return std::unexpected(st.error());
    return std::unexpected(Error::Context("connect to rendezvous", st.error()));
  }
  auto impl = std::make_unique<Conn::Impl>();
  impl->ws = std::move(ws);
  auto [kctx, kcancel] = Context::WithCancel(Context::Background());
  impl->cancel = kcancel;
  Conn::Impl* ip = impl.get();
  auto conn = std::make_unique<Conn>(std::move(impl));
  // The keepalive has a cancellation of its own: neither the dial's nor the caller's ends it.
  ip->keepalive = std::thread([kctx, c = conn.get(), every = Duration(keepaliveNanos.load())] {
    for (;;) {
      if (kctx.WaitFor(every)) return;
      (void)c->Send(kctx, wire::Msg{.T = "ping"});  // a failed ping is not the keepalive's business
    }
  });
  return conn;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialHost(const Context& ctx, const BaseAddress& base, std::string_view shareID,
                                       ByteView regKey, std::string_view token) {
  if (regKey.size() != 32) return Fail("registration key must be 32 bytes");
  std::string auth = token.empty() ? "" : "Bearer " + std::string(token);
  auto conn = dial(ctx, base, "/v1/host", {{"share", std::string(shareID)}}, auth);
  if (!conn) return conn;
  if (auto st = (*conn)->Send(ctx, wire::Msg{.T = "register", .Reg = Base64URLEncode(regKey)}); !st) {
    (*conn)->Close();
    return std::unexpected(st.error());
  }
  auto first = (*conn)->Recv(ctx);
  if (!first) {
    (*conn)->Close();
    return std::unexpected(first.error());
  }
  if (first->T != "ready") {
    (*conn)->Close();
    return Failf("unexpected first message %s", quote(first->T).c_str());
  }
  return conn;
}

Result<Joined> DialJoiner(const Context& ctx, const BaseAddress& base, std::string_view shareID) {
  auto conn = dial(ctx, base, "/v1/join/" + pathEscape(shareID), {}, "");
  if (!conn) {
    if (auto* se = As<statusError>(conn.error())) {
      if (se->code == 404) return std::unexpected(NewServerError("not_found"));
      if (se->code == 429) return std::unexpected(NewServerError("busy"));
    }
    return std::unexpected(conn.error());
  }
  auto first = (*conn)->Recv(ctx);
  if (!first) {
    (*conn)->Close();
    return std::unexpected(first.error());
  }
  if (first->T != "joined") {
    (*conn)->Close();
    return Failf("unexpected first message %s", quote(first->T).c_str());
  }
  return Joined{std::move(*conn), std::move(*first)};
}

}  // namespace qf::rendezvous
