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
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/system.h"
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
std::atomic<Clock*> keepaliveClock{nullptr};  // the system clock when null

// A text quoted for an error: in double quotes, with escapes for quotes, backslashes and control bytes.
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
          out += Format("\\x%02x", c);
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
  return Error::WithPayload(Format("rendezvous refused the connection (HTTP %d)", code), StatusError{code});
}

Error codeError(const Context& ctx, const beast::error_code& ec) {
  if (ctx.Done()) return *ctx.Err();
  return Error(ec.message());
}

struct Frame {
  bool text = false;
  std::string data;
};

// The I/O thread every connection of the process shares. It lives as long as the process: an
// idle io_context costs no wake-ups, and stopping it with the last connection would mean joining
// it from whichever thread drops that connection, the I/O thread itself included.
// Only this one thread runs the io_context, so it is the implicit strand of every connection:
// state touched only from handlers needs no lock. Handlers never wait; a caller's blocking call
// waits on its own thread.
struct Loop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::atomic<uint64_t> runs{0};
  std::atomic<int> tid{0};
  std::thread thread;

  Loop() {
    thread = std::thread([this] {
      tid = int(ThreadID());
      while (ioc.run_one() != 0) runs.fetch_add(1, std::memory_order_relaxed);
    });
  }
};

Loop& loop() {
  static Loop* l = new Loop();  // never destroyed, see above
  return *l;
}

using Done = std::function<void(beast::error_code)>;

// A WebSocket on the shared I/O thread with blocking calls for its owner's threads.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual Status Open(const Context& ctx, const BaseAddress& base, const std::string& target,
                      const std::string& auth) = 0;
  virtual Status Write(const Context& ctx, std::string_view text) = 0;
  virtual Result<Frame> Read(const Context& ctx) = 0;
  // Sends {"t":"ping"} every `every` of `clock` until Close, skipping a beat while a write is
  // pending.
  virtual void StartKeepalive(Clock& clock, Duration every) = 0;
  virtual void Close() = 0;
};

// What the I/O thread's handlers use: shared with every pending operation, so it outlives the
// owner's WsConnImpl until the last handler has run. Touched only on the I/O thread once open.
template <class Stream>
struct WsCore : std::enable_shared_from_this<WsCore<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  struct Out {
    std::string text;
    Done done;  // empty for keepalive pings
  };

  explicit WsCore(asio::io_context& ioc) : ioc(ioc) {
    if constexpr (kTLS) {
      tls.emplace(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      // OpenSSL's default store, so SSL_CERT_FILE and SSL_CERT_DIR apply.
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      ws.emplace(ioc, *tls);
    } else {
      ws.emplace(ioc);
    }
  }

  // Writes go out one at a time, in the order queued (Beast allows one write in flight).
  void enqueue(Out o) {
    if (dead) {
      if (o.done) o.done(asio::error::not_connected);
      return;
    }
    outq.push_back(std::move(o));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (outq.empty() || dead) {
      writing = false;
      failQueued(asio::error::not_connected);
      return;
    }
    writing = true;
    ws->text(true);
    ws->async_write(asio::buffer(outq.front().text), [self = this->shared_from_this()](beast::error_code e, size_t) {
      Out o = std::move(self->outq.front());
      self->outq.pop_front();
      if (o.done) o.done(e);
      if (e) self->dead = true;
      self->writeNext();
    });
  }

  void failQueued(beast::error_code e) {
    while (!outq.empty() && !(writing && outq.size() == 1)) {
      Out o = std::move(outq.back());
      outq.pop_back();
      if (o.done) o.done(e);
    }
  }

  // The clock's timer only posts the beat to the I/O thread; the next one is armed there.
  void keepalive(Clock& clock, Duration every) {
    std::weak_ptr<WsCore> weak = this->weak_from_this();
    keepTimer = clock.After(every, [weak, &clock, every] {
      auto self = weak.lock();
      if (!self) return;
      auto& io = self->ioc;
      // The reference goes with the handler: it is dropped on the I/O thread, not here.
      asio::post(io, [self = std::move(self), &clock, every] {
        if (self->stopped) return;
        if (!self->writing) self->enqueue(Out{wire::Msg{.T = "ping"}.Encode(), nullptr});
        self->keepalive(clock, every);
      });
    });
  }

  void stopKeepalive() {
    stopped = true;
    if (keepTimer) keepTimer->Stop();
    keepTimer.reset();
  }

  // Closes the socket under every pending operation, which then completes with an error;
  // writes still queued fail at once.
  void abort() {
    stopKeepalive();
    dead = true;
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    failQueued(asio::error::operation_aborted);
  }

  asio::io_context& ioc;
  std::shared_ptr<TimerHandle> keepTimer;  // the next keepalive beat
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<Stream>> ws;
  std::deque<Out> outq;
  bool writing = false;
  bool dead = false;     // no more writes
  bool stopped = false;  // no more keepalive
};

template <class Stream>
class WsConnImpl final : public WsConn {
  static constexpr bool kTLS = WsCore<Stream>::kTLS;
  using Core = WsCore<Stream>;

 public:
  WsConnImpl() : ioc_(loop().ioc), core_(std::make_shared<Core>(ioc_)) {}

  ~WsConnImpl() override {
    Close();
    // The last reference goes on the I/O thread, after any handler still holding one.
    asio::post(ioc_, [c = std::move(core_)] {});
  }

  Status Open(const Context& ctx, const BaseAddress& base, const std::string& target,
              const std::string& auth) override {
    std::string host = base.host;
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    std::string port = !base.port.empty() ? base.port : (kTLS ? "443" : "80");
    auto& ws = core_->ws;

    // An address literal needs no resolver (whose lookups run on a thread of their own).
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto literal = asio::ip::make_address(host, aec);
    bool numericPort = !port.empty() && port.size() <= 5 &&
                       std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoul(port) <= 65535;
    if (!aec && numericPort) {
      endpoints.emplace_back(literal, uint16_t(std::stoul(port)));
    } else {
      auto resolver = std::make_shared<tcp::resolver>(ioc_);
      auto ec = run(ctx, [&](Done done) {
        resolver->async_resolve(host, port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
          for (auto& entry : r) endpoints.push_back(entry.endpoint());
          done(e);
        });
      }, [resolver] { resolver->cancel(); });
      if (ec) return std::unexpected(codeError(ctx, ec));
    }
    auto ec = run(ctx, [&](Done done) {
      beast::get_lowest_layer(*ws).async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) {
        done(e);
      });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    // Small messages leave at once (Nagle's algorithm held the second of two for the service's
    // delayed ACK).
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (kTLS) {
      SSL* ssl = ws->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (!aec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
      }
      ec = run(ctx, [&](Done done) {
        ws->next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec) return std::unexpected(codeError(ctx, ec));
    }

    std::string hostHeader = base.host + (base.port.empty() ? "" : ":" + base.port);
    websocket::response_type res;
    ec = run(ctx, [&](Done done) {
      ws->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
        req.set(http::field::user_agent, "quillfen");
        if (!auth.empty()) req.set(http::field::authorization, auth);
      }));
      ws->read_message_max(kReadLimit);
      ws->async_handshake(res, hostHeader, target, [done](beast::error_code e) { done(e); });
    });
    if (ec) {
      if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
        return std::unexpected(statusErr(res.result_int()));
      }
      return std::unexpected(codeError(ctx, ec));
    }
    return {};
  }

  Status Write(const Context& ctx, std::string_view text) override {
    if (closed_) return Fail("use of closed connection");
    auto ec = run(ctx, [&, t = std::string(text)](Done done) mutable {
      core_->enqueue(typename Core::Out{std::move(t), std::move(done)});
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    return {};
  }

  Result<Frame> Read(const Context& ctx) override {
    if (closed_) return Fail("use of closed connection");
    beast::flat_buffer buf;
    bool text = false;
    auto ec = run(ctx, [&](Done done) {
      core_->ws->async_read(buf, [&, c = core_, done](beast::error_code e, size_t) {
        text = c->ws->got_text();
        done(e);
      });
    });
    if (ec) return std::unexpected(codeError(ctx, ec));
    return Frame{text, beast::buffers_to_string(buf.data())};
  }

  void StartKeepalive(Clock& clock, Duration every) override {
    asio::post(ioc_, [c = core_, &clock, every] {
      if (!c->stopped) c->keepalive(clock, every);
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCloseBound);
    run(ctx, [&](Done done) {
      core_->stopKeepalive();
      if (!core_->ws->is_open()) return done({});
      core_->ws->async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                             [c = core_, done](beast::error_code e) { done(e); });
    });
    cancel(std::nullopt);
    asio::post(ioc_, [c = core_] { c->abort(); });
  }

 private:
  // Starts an operation on the I/O thread and waits for it; when ctx ends first, `onCancel`
  // (by default closing the socket) makes the operation complete. The caller's buffers live on
  // this stack until it has.
  template <class Start>
  beast::error_code run(const Context& ctx, Start start, std::function<void()> onCancel = nullptr) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      beast::error_code ec;
    };
    auto w = std::make_shared<Wait>();
    Done done = [w](beast::error_code e) {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->ec = e;
      w->cv.notify_all();
    };
    asio::post(ioc_, [&start, done]() mutable { start(std::move(done)); });
    if (!onCancel) onCancel = [c = core_] { c->abort(); };
    DoneGuard guard(ctx, [onCancel] { asio::post(loop().ioc, onCancel); });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
    return w->ec;
  }

  asio::io_context& ioc_;
  std::shared_ptr<Core> core_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<WsConn> newWsConn(const BaseAddress& base) {
  if (base.scheme == "https") return std::make_unique<WsConnImpl<beast::ssl_stream<beast::tcp_stream>>>();
  return std::make_unique<WsConnImpl<beast::tcp_stream>>();
}

}  // namespace

namespace testing {
void SetKeepaliveInterval(Duration d) { keepaliveNanos = d.count(); }
void SetKeepaliveClock(Clock* clock) { keepaliveClock = clock; }
uint64_t LoopRuns() { return loop().runs.load(); }
int LoopThreadID() {
  auto& l = loop();
  while (l.tid.load() == 0) std::this_thread::yield();
  return l.tid.load();
}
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
    // Only the type: what a message carries may be a nonce, a proof or an address.
    QF_LOG(Debug, "rendezvous", "received \"%s\" (%zu bytes)", m->T.c_str(), f->data.size());
    if (m->T == "error") return std::unexpected(NewServerError(m->Code));
    return m;
  }
}

void Conn::Close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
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
  // The path names the share; only its kind is logged.
  const char* kind = path.starts_with("/v1/host") ? "host" : "join";
  QF_LOG(Info, "rendezvous", "connecting to %s as %s", base.host.c_str(), kind);
  auto st = ws->Open(octx, base, target, auth);
  cancel(std::nullopt);
  if (!st) {
    QF_LOG(Info, "rendezvous", "connection failed: %s", st.error().what());
    if (As<StatusError>(st.error()) != nullptr) return std::unexpected(st.error());
    return std::unexpected(Error::Context("connect to rendezvous", st.error()));
  }
  QF_LOG(Info, "rendezvous", "connected");
  // The keepalive is the connection's own: neither the dial's nor the caller's context ends it.
  Clock* clock = keepaliveClock.load();
  ws->StartKeepalive(clock ? *clock : SystemClock(), Duration(keepaliveNanos.load()));
  auto impl = std::make_unique<Conn::Impl>();
  impl->ws = std::move(ws);
  auto conn = std::make_unique<Conn>(std::move(impl));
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

Result<Joined> DialReceiver(const Context& ctx, const BaseAddress& base, std::string_view shareID) {
  auto conn = dial(ctx, base, "/v1/join/" + pathEscape(shareID), {}, "");
  if (!conn) {
    if (auto* se = As<StatusError>(conn.error())) {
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
