// All of the service's Asio/Beast code lives in this file (it is slow to compile).
#include "rdv_server.h"

#include <atomic>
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
#include <optional>
#include <pthread.h>
#include <thread>

#include "base/files.h"
#include "rdv_cluster.h"
#include "web_static.h"

namespace qf::rendezvous::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Once the hub has let a connection go, what is still queued for it gets this long to go out.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A receiver that lets this much pile up unread is cut off rather than held in memory.
constexpr size_t kMaxQueued = 1 << 20;
// TLS 1.2 suites: forward secret and AEAD only, strongest first (TLS 1.3's are all of that).
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

struct Shared {
  Shared(Front& f, Server::Logger l, std::vector<std::string> proxies, std::chrono::milliseconds wt)
      : front(f), log(std::move(l)), trustedProxies(std::move(proxies)), writeTimeout(wt) {}
  Front& front;
  Server::Logger log;
  const std::vector<std::string> trustedProxies;
  const std::chrono::milliseconds writeTimeout;
  std::atomic<size_t> live{0};

  bool TrustedProxy(const std::string& addr) const {
    if (trustedProxies.empty()) return false;
    auto canon = CanonicalIP(addr);
    return canon && std::find(trustedProxies.begin(), trustedProxies.end(), *canon) != trustedProxies.end();
  }
};

template <class Next>
class Session : public Endpoint, public std::enable_shared_from_this<Session<Next>> {
  static constexpr bool kTLS = !std::is_same_v<Next, beast::tcp_stream>;
  // Browsers that once reached the service over TLS keep to it (the page and its links are
  // https). Over --plain the TLS proxy in front says it, the service cannot know the scheme.
  static constexpr std::string_view kHSTS = "max-age=31536000";

 public:
  // `counted`: the accept has entered `addr` with the hub already.
  template <class... Args>
  Session(std::shared_ptr<Shared> sh, std::string addr, bool counted, Args&&... args)
      : sh_(std::move(sh)),
        addr_(std::move(addr)),
        ws_(std::forward<Args>(args)...),
        writeTimer_(ws_.get_executor()),
        closeTimer_(ws_.get_executor()) {
    if (counted) slot_ = addr_;
  }
  // The socket closes with the stream: only now does the address get its place back.
  ~Session() override {
    if (!slot_.empty()) sh_->front.LeaveAddr(slot_);
    sh_->live--;
  }

  void Run() {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->start(); });
  }

  // Both run on the sender's thread with the hub's lock held. Messages wait in the inbox and
  // one posted drain moves all of them, so a busy receiver costs one wake-up per batch.
  void Deliver(std::string text) override {
    bool kick;
    backlog_ += text.size();
    {
      std::lock_guard lock(inMu_);
      inbox_.push_back(std::move(text));
      kick = !drainPosted_;
      drainPosted_ = true;
    }
    if (kick) postDrain();
  }
  void Shutdown() override {
    bool kick;
    {
      std::lock_guard lock(inMu_);
      shutdownAsked_ = true;
      kick = !drainPosted_;
      drainPosted_ = true;
    }
    if (kick) postDrain();
  }
  size_t Backlog() const override { return backlog_.load(std::memory_order_relaxed); }

 private:
  void start() {
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->logf("tls handshake failed addr=%s: %s", self->addr_.c_str(), ec.message().c_str());
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), hbuf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;  // scanners and half-open sockets: nothing to say
                       self->onRequest();
                     });
  }

  void onRequest() {
    auto& req = parser_->get();
    auto u = boost::urls::parse_origin_form(req.target());
    if (!u) return respond(http::status::bad_request, "bad request\n");
    std::string path(u->encoded_path());
    if (path == "/healthz" && !websocket::is_upgrade(req)) {
      return sh_->front.Healthy() ? respond(http::status::ok, "ok\n")
                                  : respond(http::status::service_unavailable, "shared state unreachable\n");
    }
    if (auto page = websocket::is_upgrade(req) ? std::nullopt : web::Find(req.method_string(), path)) {
      auto res = std::make_shared<http::response<http::string_body>>(http::int_to_status(unsigned(page->status)), req.version());
      for (auto& [k, v] : page->headers) res->set(k, v);
      if constexpr (kTLS) res->set(http::field::strict_transport_security, kHSTS);
      res->keep_alive(false);
      res->body() = std::string(page->body);
      res->prepare_payload();
      http::async_write(ws_.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).close();
      });
      return;
    }
    std::string share;
    if (path == "/v1/host") {
      role_ = Role::Host;
      for (auto p : u->params()) {
        if (p.key == "share") share = p.value;
      }
    } else if (path.starts_with("/v1/join/")) {
      role_ = Role::Receiver;
      share = path.substr(9);
    } else {
      return respond(http::status::not_found, "not found\n");
    }
    if (!websocket::is_upgrade(req)) return respond(http::status::upgrade_required, "WebSocket only\n");
    if (!sh_->trustedProxies.empty()) {
      // Every X-Forwarded-For line, in order: a proxy may append a line instead of a hop.
      std::string fwd;
      auto [from, to] = req.equal_range("X-Forwarded-For");
      for (auto it = from; it != to; ++it) {
        if (!fwd.empty()) fwd += ',';
        fwd.append(it->value());
      }
      addr_ = ClientAddr(addr_, fwd, sh_->trustedProxies);
    }
    if (slot_.empty()) {
      // Through a trusted proxy: the caller is known only now.
      if (!sh_->front.EnterAddr(addr_)) return respond(http::status::too_many_requests, "refused\n");
      slot_ = addr_;
    }
    share_ = std::move(share);
    sh_->front.Admit(role_, share_, addr_, [self = this->shared_from_this()](Admission st, std::string route) {
      asio::dispatch(self->ws_.get_executor(), [self, st, route = std::move(route)]() mutable {
        self->admitted(st, std::move(route));
      });
    });
  }

  void admitted(Admission st, std::string route) {
    if (st != 0) return respond(http::int_to_status(unsigned(st)), "refused\n");
    route_ = std::move(route);
    auto& req = parser_->get();
    auto auth = req[http::field::authorization];
    if (auth.starts_with("Bearer ")) bearer_ = std::string(auth.substr(7));

    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = kHandshakeTimeout;
    to.idle_timeout = websocket::stream_base::none();  // the hub closes idle connections
    to.keep_alive_pings = false;
    ws_.set_option(to);
    // Our own limit (in read_some) answers with an "error"; this one only bounds memory.
    ws_.read_message_max(4 * kMaxMessage);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) {
          res.set(http::field::server, "quillfen-rendezvous");
          if constexpr (kTLS) res.set(http::field::strict_transport_security, kHSTS);
        }));
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->onOpen();
    });
  }

  void respond(http::status status, const char* body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::server, "quillfen-rendezvous");
    res->set(http::field::content_type, "text/plain");
    if constexpr (kTLS) res->set(http::field::strict_transport_security, kHSTS);
    res->keep_alive(false);
    res->body() = body;
    res->prepare_payload();
    if (status != http::status::ok) logf("refuse http addr=%s status=%d", addr_.c_str(), int(status));
    http::async_write(ws_.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void onOpen() {
    parser_.reset();
    std::string bearer = std::move(bearer_);
    bearer_.clear();
    id_ = sh_->front.Open(role_, share_, addr_, bearer, route_, this->shared_from_this());
    read();
  }

  void read() {
    ws_.async_read_some(rbuf_, 16384, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      // Whatever is still queued has no reader: the socket goes now, not when a write ends.
      sh_->front.OnClosed(id_);
      abort();
      return;
    }
    if (rbuf_.size() > kMaxMessage) {
      sh_->front.OnTooLarge(id_);
      rbuf_.consume(rbuf_.size());
      rbuf_.shrink_to_fit();
      return;  // the close that follows reads what is left
    }
    if (ws_.is_message_done()) {
      if (ws_.got_text()) {
        auto d = rbuf_.data();
        sh_->front.OnText(id_, std::string_view(static_cast<const char*>(d.data()), d.size()));
      } else {
        sh_->front.OnBinary(id_);
      }
      rbuf_.consume(rbuf_.size());
      if (rbuf_.capacity() > 32768) rbuf_.shrink_to_fit();
    }
    read();
  }

  void postDrain() {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drain(); });
  }

  void drain() {
    bool shut;
    {
      std::lock_guard lock(inMu_);
      taken_.swap(inbox_);
      shut = shutdownAsked_;
      drainPosted_ = false;
    }
    for (auto& t : taken_) {
      size_t n = t.size();
      if (!enqueue(std::move(t))) backlog_ -= n;
    }
    taken_.clear();
    if (shut && !closing_ && !dead_) {
      closing_ = true;
      closeTimer_.expires_after(std::min<std::chrono::milliseconds>(kCloseGrace, sh_->writeTimeout));
      closeTimer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
        if (e || self->dead_) return;
        self->logf("drop conn=%llu addr=%s (close timed out)", (unsigned long long)self->id_, self->addr_.c_str());
        self->abort();
      });
      if (!writing_) close();
    }
  }

  // False when the connection is gone.
  bool enqueue(std::string text) {
    if (dead_ || closeStarted_) return false;
    queued_ += text.size();
    q_.push_back(std::move(text));
    if (queued_ > kMaxQueued) {
      logf("close slow receiver conn=%llu addr=%s", (unsigned long long)id_, addr_.c_str());
      sh_->front.OnClosed(id_);
      abort();
      return true;  // counted in the queue, dropped with it
    }
    if (!writing_) write();
    return true;
  }

  void write() {
    writing_ = true;
    ws_.text(true);
    // A receiver that takes no data for this long is not going to.
    uint64_t seq = ++writeSeq_;
    writeTimer_.expires_after(sh_->writeTimeout);
    writeTimer_.async_wait([self = this->shared_from_this(), seq](beast::error_code e) {
      if (e || self->dead_ || !self->writing_ || self->writeSeq_ != seq) return;
      self->logf("drop conn=%llu addr=%s (write timed out)", (unsigned long long)self->id_, self->addr_.c_str());
      self->sh_->front.OnClosed(self->id_);
      self->abort();
    });
    ws_.async_write(asio::buffer(q_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    size_t n = q_.front().size();
    queued_ -= n;
    backlog_ -= n;
    q_.pop_front();
    if (ec || dead_) {
      sh_->front.OnClosed(id_);
      abort();
      return;
    }
    if (!q_.empty()) return write();
    if (closing_) close();
  }

  void close() {
    if (closeStarted_ || dead_) return;
    closeStarted_ = true;
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {
      self->abort();
    });
  }

  // Closes the socket at once: pending reads and writes end with an error, the queue is
  // dropped (but for a message a write still holds) and the timers stop.
  void abort() {
    dead_ = true;
    while (q_.size() > (writing_ ? 1u : 0u)) {
      queued_ -= q_.back().size();
      backlog_ -= q_.back().size();
      q_.pop_back();
    }
    writeTimer_.cancel();
    closeTimer_.cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

  void logf(const char* fmt, ...) __attribute__((format(QF_PRINTF, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (sh_->log) sh_->log(buf);
  }

  std::shared_ptr<Shared> sh_;
  std::string addr_;
  std::string slot_;  // the address this socket counts against, once entered
  websocket::stream<Next> ws_;
  asio::steady_timer writeTimer_, closeTimer_;
  uint64_t writeSeq_ = 0;
  std::atomic<size_t> backlog_{0};
  beast::flat_buffer hbuf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_buffer rbuf_;
  Role role_ = Role::Receiver;
  std::string share_, bearer_;
  std::string route_;  // with shared state: the instance that serves the share, when not this one
  ConnID id_ = 0;
  std::deque<std::string> q_;
  std::mutex inMu_;
  std::vector<std::string> inbox_, taken_;
  bool drainPosted_ = false, shutdownAsked_ = false;
  size_t queued_ = 0;
  bool writing_ = false, closing_ = false, closeStarted_ = false, dead_ = false;
};

Result<tcp::endpoint> parseListen(const std::string& text) {
  std::string host, port;
  if (text.starts_with("[")) {
    auto end = text.find("]:");
    if (end == std::string::npos) return Failf("bad listen address %s", text.c_str());
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return Failf("bad listen address %s (want ADDR:PORT)", text.c_str());
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Failf("bad listen address %s: %s", text.c_str(), ec.message().c_str());
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return Failf("bad listen port in %s", text.c_str());
  return tcp::endpoint(addr, uint16_t(p));
}

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerConfig cfg, Logger log)
      : cfg_(std::move(cfg)),
        hub_(std::make_unique<Hub>(cfg_.hub, SystemClock(), log)),
        front_(makeFront(log)),
        shared_(std::make_shared<Shared>(*front_, log, cfg_.trustedProxies, cfg_.writeTimeout)),
        ioc_(cfg_.threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
        acceptor_(ioc_),
        sweep_(ioc_),
        retry_(ioc_) {}

  ~ServerImpl() override { Stop(); }

  Status Init() {
    if (!cfg_.plain) {
      boost::system::error_code ec;
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      // Idle connections are the common case here: give their record buffers back between reads.
      SSL_CTX_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_set_options(tls_->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      if (SSL_CTX_set_cipher_list(tls_->native_handle(), kTLS12Ciphers) != 1) return Fail("tls: cipher list refused");
      tls_->use_certificate_chain_file(cfg_.certFile.string(), ec);
      if (ec) return Failf("tls certificate %s: %s", PathText(cfg_.certFile).c_str(), ec.message().c_str());
      tls_->use_private_key_file(cfg_.keyFile.string(), ssl::context::pem, ec);
      if (ec) return Failf("tls key %s: %s", PathText(cfg_.keyFile).c_str(), ec.message().c_str());
    }
    if (!cfg_.stateFile.empty()) {
      std::error_code fec;
      hub_->KeepChanges();
      if (std::filesystem::exists(cfg_.stateFile, fec)) {
        auto data = ReadFile(cfg_.stateFile);
        if (!data) return std::unexpected(Error::Context("state", data.error()));
        // A damaged file must not silently free every share ID for takeover.
        if (auto st = hub_->LoadState(AsString(*data)); !st) return st;
      }
    }
    auto ep = parseListen(cfg_.listen);
    if (!ep) return std::unexpected(ep.error());
    boost::system::error_code ec;
    acceptor_.open(ep->protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(*ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen on %s: %s", cfg_.listen.c_str(), ec.message().c_str());
    bound_ = acceptor_.local_endpoint();
    accept();
    sweep();
    int n = std::max(1, cfg_.threads);
    // Named, so that per-thread CPU (top -H, /proc/PID/task) tells the service's parts apart.
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "rdv-net");
        ioc_.run();
      });
    }
    if (!cfg_.stateFile.empty()) {
      stateThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "rdv-state");
        stateLoop();
      });
    }
    return {};
  }

  std::string Address() const override {
    auto a = bound_.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(bound_.port())
                     : a.to_string() + ":" + std::to_string(bound_.port());
  }
  uint16_t Port() const override { return bound_.port(); }
  Hub& GetHub() override { return *hub_; }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      sweep_.cancel();
      retry_.cancel();
    });
    hub_->CloseAll();
    if (cluster_ != nullptr) cluster_->Stop();
    // Give close frames a moment to go out.
    for (int i = 0; i < 50 && shared_->live.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    {
      std::lock_guard lock(stateMu_);
      stateStop_ = true;
    }
    stateCv_.notify_all();
    if (stateThread_.joinable()) stateThread_.join();
  }

 private:
  std::unique_ptr<Front> makeFront(const Logger& log) {
    if (!cfg_.redis) return std::make_unique<LocalFront>(*hub_);
    auto c = Cluster::Start(*hub_, cfg_.hub, *cfg_.redis, log);
    cluster_ = c.get();
    return c;
  }

  void accept() {
    auto onAccept = [this](beast::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      boost::system::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      if (rec) return accept();
      if (shared_->live.load() >= cfg_.maxConnections) {
        sock.close(rec);
        return accept();
      }
      std::string addr = remote.address().to_string();
      // Counted from here, before any handshake: a trusted proxy's callers once they are named.
      bool counted = !shared_->TrustedProxy(addr);
      if (counted && !front_->EnterAddr(addr)) {
        sock.close(rec);
        return accept();
      }
      // Signaling is many small messages, often two in a row: with Nagle's algorithm the second
      // waited for the peer's delayed ACK, 40 ms or a round trip, at every step of a setup.
      sock.set_option(tcp::no_delay(true), rec);
      shared_->live++;
      if (tls_) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(addr), counted,
                                                                        std::move(sock), *tls_)
            ->Run();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(addr), counted, std::move(sock))->Run();
      }
      accept();
    };
    // One network thread runs every handler in turn: a strand per connection would only add
    // a lock and a hop to each message.
    if (cfg_.threads <= 1) {
      acceptor_.async_accept(ioc_, std::move(onAccept));
    } else {
      acceptor_.async_accept(asio::make_strand(ioc_), std::move(onAccept));
    }
  }

  void sweep() {
    sweep_.expires_after(std::chrono::seconds(1));
    sweep_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      hub_->Sweep();
      sweep();
    });
  }

  // Writes the bindings at most once a second, off the network threads and without the hub's
  // lock (from a copy kept up to date by the table's changes); and once at the end.
  void stateLoop() {
    BindingMirror mirror;
    std::chrono::steady_clock::duration pause = std::chrono::seconds(1);
    std::unique_lock lock(stateMu_);
    for (;;) {
      bool stop = stateCv_.wait_for(lock, pause, [this] { return stateStop_; });
      lock.unlock();
      auto changes = hub_->TakeChanges();
      if (!changes.empty()) {
        auto t0 = std::chrono::steady_clock::now();
        mirror.Apply(changes);
        std::string s = mirror.JSON();
        if (auto st = WriteFileAtomic(cfg_.stateFile, AsBytes(s)); !st) {
          if (shared_->log) shared_->log("state write failed: " + st.error().Text());
        }
        // A huge table is written less often, so writing it takes a tenth of the time at most.
        pause = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                              10 * (std::chrono::steady_clock::now() - t0));
      }
      lock.lock();
      if (stop) return;
    }
  }

  ServerConfig cfg_;
  std::unique_ptr<Hub> hub_;
  Cluster* cluster_ = nullptr;  // with shared state: the front below
  std::unique_ptr<Front> front_;
  std::shared_ptr<Shared> shared_;
  std::optional<ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweep_, retry_;
  tcp::endpoint bound_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::thread stateThread_;
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool stateStop_ = false;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerConfig cfg, Logger log) {
  auto s = std::make_unique<ServerImpl>(std::move(cfg), std::move(log));
  if (auto st = s->Init(); !st) {
    s->Stop();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace qf::rendezvous::service
