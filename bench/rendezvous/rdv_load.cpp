// Load test of quillfen-rendezvous on loopback: many host/joiner pairs relaying "sig" messages.
// Prints the connections held, relayed messages per second, p50/p99 relay latency, the
// service's memory per connection and where its CPU went (by thread, and Redis's).
//
//   rdv_load --pairs 5000 --rate 50000 --seconds 10            # starts the service itself
//   rdv_load --pairs 5000 --rate 0 --window 4                  # closed loop: the most it relays
//   rdv_load --pairs 5000 --rate 0 --instances 1,3             # one instance, then three on Redis
// Latency runs from the moment a message is made (its send time is its payload) to its arrival
// at the other end of the pair; only messages that arrived count.
//
// With several instances they share a private redis-server started on a free loopback port;
// each pair's host goes to one instance and its joiner to the next, so every relayed message
// crosses Redis. Each deployment of --instances runs in turn, and the figures stand side by side.
//
//   options: --tls (dev TLS instead of --plain), --threads N (service threads per instance),
//            --payload BYTES, --server-bin PATH
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "bench_proc.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;
namespace bench = qf::bench;

namespace {

struct Config {
  int pairs = 5000;
  double rate = 50000;  // relayed messages per second in all; 0: closed loop
  int window = 4;       // closed loop: messages in flight per pair
  int seconds = 10;
  int payload = 200;
  bool tls = false;
  int threads = 1;
  std::vector<int> instances = {1};
  std::string serverBin;
};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count(); }

std::string b64url(const unsigned char* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      out += a[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

std::string randomText(std::mt19937_64& rng, size_t n) {
  std::vector<unsigned char> b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b64url(b.data(), n);
}

struct Stats {
  uint64_t received = 0;
  bool measuring = false;
  std::vector<uint32_t> latUs;
};

template <class Stream>
struct Peer {
  explicit Peer(asio::io_context& ioc, ssl::context* tls) : ws(make(ioc, tls)) {}
  static websocket::stream<Stream> make(asio::io_context& ioc, ssl::context* tls) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      (void)tls;
      return websocket::stream<Stream>(ioc);
    } else {
      return websocket::stream<Stream>(ioc, *tls);
    }
  }
  websocket::stream<Stream> ws;
  std::deque<std::string> q;
  bool writing = false;
  // Plain runs, once the pair is set up: raw frames in and out.
  std::vector<char> in;
  size_t inLen = 0;
  std::string out;
  bool dirty = false;
  std::string sid;  // the joiner's session (on both ends of the pair)
  Peer* other = nullptr;
  bool isHost = false;
};

// CPU seconds used so far by the processes of a run.
struct Usage {
  std::map<std::string, double> threads;  // the instances' threads by name, over every instance
  double instances = 0, redis = 0, self = 0;
  // Runnable but waiting for a CPU: how much the rest of the machine held them back.
  double instancesWait = 0, redisWait = 0, selfWait = 0;
};

struct Procs {
  std::vector<int> instances;
  int redis = -1;
  Usage Now() const {
    Usage u;
    for (int pid : instances) {
      u.instances += bench::CpuSeconds(pid);
      u.instancesWait += bench::RunqueueWait(pid);
      bench::ThreadCpu(pid, u.threads);
    }
    if (redis > 0) {
      u.redis = bench::CpuSeconds(redis);
      u.redisWait = bench::RunqueueWait(redis);
    }
    u.self = bench::CpuSeconds(getpid());
    u.selfWait = bench::RunqueueWait(getpid());
    return u;
  }
};

template <class Stream>
class Load {
 public:
  Load(asio::io_context& ioc, ssl::context* tls, const Config& cfg, std::vector<uint16_t> ports, Stats& st)
      : ioc_(ioc), tls_(tls), cfg_(cfg), ports_(std::move(ports)), st_(st) {}

  std::vector<std::unique_ptr<Peer<Stream>>> peers;  // host, joiner, host, joiner, ...
  int connected = 0, failed = 0;

  awaitable<void> open(Peer<Stream>& p, const std::string& target, uint16_t port) {
    auto& low = beast::get_lowest_layer(p.ws);
    co_await low.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await p.ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    }
    co_await p.ws.async_handshake("127.0.0.1", target, use_awaitable);
  }

  awaitable<std::string> readText(Peer<Stream>& p) {
    beast::flat_buffer b;
    co_await p.ws.async_read(b, use_awaitable);
    co_return beast::buffers_to_string(b.data());
  }

  awaitable<void> setupPairs(std::shared_ptr<int> next, std::mt19937_64 rng) {
    for (;;) {
      int i = (*next)++;
      if (i >= cfg_.pairs) co_return;
      auto& h = *peers[2 * i];
      auto& j = *peers[2 * i + 1];
      try {
        std::string share = randomText(rng, 16), reg = randomText(rng, 32);
        // The joiner on the next instance: with several, every relay crosses between them.
        uint16_t hostPort = ports_[size_t(i) % ports_.size()], joinPort = ports_[size_t(i + 1) % ports_.size()];
        co_await open(h, "/v1/host?share=" + share, hostPort);
        std::string regMsg = R"({"t":"register","reg":")" + reg + R"("})";
        co_await h.ws.async_write(asio::buffer(regMsg), use_awaitable);
        std::string ready = co_await readText(h);
        if (ready.find("ready") == std::string::npos) throw std::runtime_error("no ready: " + ready);
        co_await open(j, "/v1/join/" + share, joinPort);
        auto joined = boost::json::parse(co_await readText(j)).as_object();
        j.sid = h.sid = std::string(joined.at("sid").as_string());
        (void)co_await readText(h);  // "join"
        connected += 2;
      } catch (const std::exception& e) {
        if (failed++ < 5) fprintf(stderr, "pair %d: %s\n", i, e.what());
      }
    }
  }

  // A plain run leaves Beast and Asio once a pair is set up, so that the load generator costs
  // less than the service it measures: one epoll loop reads each ready socket once, frames and
  // parses messages itself, and sends what one batch queued for a connection in one write.
  // Client frames carry the mask key 0 (any key is valid; the service unmasks every frame).
  static constexpr bool kRaw = std::is_same_v<Stream, beast::tcp_stream>;

  void send(Peer<Stream>& p, std::string msg) {
    if constexpr (kRaw) {
      appendFrame(p.out, msg);
      if (!p.dirty) {
        p.dirty = true;
        dirty_.push_back(&p);
      }
    } else {
      p.q.push_back(std::move(msg));
      if (!p.writing) writeNext(p);
    }
  }

  static void appendFrame(std::string& out, const std::string& msg) {
    size_t n = msg.size();
    out.push_back(char(0x81));  // final frame, text
    if (n < 126) {
      out.push_back(char(0x80 | n));
    } else if (n < 65536) {
      out.push_back(char(0x80 | 126));
      out.push_back(char(n >> 8));
      out.push_back(char(n & 255));
    } else {
      out.push_back(char(0x80 | 127));
      for (int i = 7; i >= 0; --i) out.push_back(char((uint64_t(n) >> (8 * i)) & 255));
    }
    out.append(4, '\0');
    out.append(msg);
  }

  static int fd(Peer<Stream>& p) { return beast::get_lowest_layer(p.ws).socket().native_handle(); }

  void flushDirty() {
    std::vector<Peer<Stream>*> again;
    for (Peer<Stream>* p : dirty_) {
      ssize_t n = ::send(fd(*p), p->out.data(), p->out.size(), MSG_NOSIGNAL);
      if (n > 0) p->out.erase(0, size_t(n));
      if (p->out.empty() || (n < 0 && errno != EAGAIN)) {
        p->out.clear();
        p->dirty = false;
      } else {
        again.push_back(p);  // the socket is full: the rest on the next round
      }
    }
    dirty_.swap(again);
  }

  // One read; false when the connection is gone.
  bool readOnce(Peer<Stream>& p) {
    if (p.in.size() - p.inLen < 1024) p.in.resize(std::max<size_t>(2 * p.in.size(), 4096));
    ssize_t n = ::recv(fd(p), p.in.data() + p.inLen, p.in.size() - p.inLen, 0);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    p.inLen += size_t(n);
    size_t at = 0;
    for (;;) {
      size_t avail = p.inLen - at;
      auto* b = reinterpret_cast<const unsigned char*>(p.in.data() + at);
      if (avail < 2) break;
      size_t len = b[1] & 127, hdr = 2;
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
      if (avail < hdr + len) {
        if (hdr + len > p.in.size()) p.in.resize(hdr + len + 1024);
        break;
      }
      int op = b[0] & 15;
      if (op == 8) return false;  // the service closed this connection
      if (op == 1) onMessage(p, std::string_view(p.in.data() + at + hdr, len));
      at += hdr + len;
    }
    std::memmove(p.in.data(), p.in.data() + at, p.inLen - at);
    p.inLen -= at;
    return true;
  }

  struct Measured {
    double secs = 0;
    Usage before, after;
  };

  // The measuring phase of a plain run: warm-up, then the measured seconds.
  Measured runRaw(const Procs& procs) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Peer<Stream>*> live;
    for (auto& p : peers) {
      if (p->sid.empty()) continue;
      int f = fd(*p);
      fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
      epoll_event ev{.events = EPOLLIN, .data = {.ptr = p.get()}};
      epoll_ctl(ep, EPOLL_CTL_ADD, f, &ev);
      live.push_back(p.get());
    }
    if (cfg_.rate == 0) {
      for (auto* p : live) {
        if (p->isHost) continue;
        for (int w = 0; w < cfg_.window; ++w) send(*p, sigFrom(*p));
      }
    }
    using namespace std::chrono;
    auto start = SteadyClock::now(), warm = start + seconds(2), end = warm + seconds(cfg_.seconds);
    auto nextTick = start + milliseconds(1);
    size_t cursor = 0;
    double owed = 0;
    Measured m;
    SteadyClock::time_point m0;
    std::vector<epoll_event> evs(512);
    for (;;) {
      auto now = SteadyClock::now();
      if (!st_.measuring && now >= warm) {
        st_.measuring = true;
        m.before = procs.Now();
        m0 = now;
      }
      if (now >= end) break;
      // Open loop: each millisecond its share of the rate, round-robin over the connections.
      while (cfg_.rate > 0 && now >= nextTick && !live.empty()) {
        owed += cfg_.rate / 1000.0;
        for (; owed >= 1; owed -= 1) {
          auto& p = *live[cursor++ % live.size()];
          send(p, sigFrom(p));
        }
        nextTick += milliseconds(1);
      }
      flushDirty();
      int timeout = dirty_.empty() ? 1 : 0;
      int n = epoll_wait(ep, evs.data(), int(evs.size()), timeout);
      for (int i = 0; i < n; ++i) {
        auto* p = static_cast<Peer<Stream>*>(evs[size_t(i)].data.ptr);
        if (!readOnce(*p)) epoll_ctl(ep, EPOLL_CTL_DEL, fd(*p), nullptr);
      }
    }
    st_.measuring = false;
    m.secs = duration<double>(SteadyClock::now() - m0).count();
    m.after = procs.Now();
    close(ep);
    return m;
  }

  void onMessage(Peer<Stream>& p, std::string_view s) {
    auto at = s.find("\"d\":\"");
    if (at == std::string_view::npos) return;
    int64_t sent = std::strtoll(s.data() + at + 5, nullptr, 10);
    if (st_.measuring) {
      st_.received++;
      st_.latUs.push_back(uint32_t(std::max<int64_t>(0, nowNs() - sent) / 1000));
    }
    if (cfg_.rate == 0) send(*p.other, sigFrom(*p.other));  // closed loop: answer at once
  }

  void writeNext(Peer<Stream>& p) {
    p.writing = true;
    p.ws.async_write(asio::buffer(p.q.front()), [this, &p](beast::error_code ec, size_t) {
      p.writing = false;
      if (ec) return;
      p.q.pop_front();
      if (!p.q.empty()) writeNext(p);
    });
  }

  std::string sigFrom(Peer<Stream>& p) {
    std::string d = std::to_string(nowNs());
    d.resize(size_t(cfg_.payload), '.');
    if (p.isHost) return R"({"t":"sig","sid":")" + p.sid + R"(","d":")" + d + R"("})";
    return R"({"t":"sig","d":")" + d + R"("})";
  }

  awaitable<void> reader(Peer<Stream>& p) {
    beast::flat_buffer b;
    for (;;) {
      beast::error_code ec;
      co_await p.ws.async_read(b, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      onMessage(p, std::string_view(static_cast<const char*>(b.data().data()), b.size()));
      b.consume(b.size());
    }
  }

 private:
  asio::io_context& ioc_;
  ssl::context* tls_;
  const Config& cfg_;
  std::vector<uint16_t> ports_;
  Stats& st_;
  std::vector<Peer<Stream>*> dirty_;  // connections with frames waiting to go out
};

// What one deployment showed.
struct Figures {
  int instances = 1;
  int connected = 0, failed = 0;
  double setupSecs = 0;
  long instKiB = 0, redisKiB = 0;  // resident memory that the held connections added
  uint64_t received = 0;
  double secs = 0;
  double p50 = 0, p99 = 0, pmax = 0;
  Usage used;  // during the measured seconds
  std::string load;
};

template <class Stream>
Figures run(const Config& cfg, const std::vector<uint16_t>& ports, const Procs& procs, ssl::context* tls) {
  asio::io_context ioc(1);
  Stats st;
  Load<Stream> load(ioc, tls, cfg, ports, st);
  for (int i = 0; i < cfg.pairs; ++i) {
    auto h = std::make_unique<Peer<Stream>>(ioc, tls);
    auto j = std::make_unique<Peer<Stream>>(ioc, tls);
    h->isHost = true;
    h->other = j.get();
    j->other = h.get();
    load.peers.push_back(std::move(h));
    load.peers.push_back(std::move(j));
  }
  auto rss = [&] {
    long inst = 0;
    for (int pid : procs.instances) inst += bench::RssKiB(pid);
    return std::pair(inst, procs.redis > 0 ? bench::RssKiB(procs.redis) : 0L);
  };
  auto rssBefore = rss();
  auto t0 = SteadyClock::now();
  auto next = std::make_shared<int>(0);
  for (int w = 0; w < 64; ++w) asio::co_spawn(ioc, load.setupPairs(next, std::mt19937_64(w + 1)), asio::detached);
  ioc.run();
  ioc.restart();
  Figures f;
  f.instances = int(ports.size());
  f.setupSecs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  auto rssAfter = rss();
  f.connected = load.connected;
  f.failed = load.failed;
  f.instKiB = rssAfter.first - rssBefore.first;
  f.redisKiB = rssAfter.second - rssBefore.second;

  Usage before, after;
  if constexpr (Load<Stream>::kRaw) {
    auto m = load.runRaw(procs);
    f.secs = m.secs;
    before = m.before;
    after = m.after;
  } else {
    for (auto& p : load.peers) {
      if (!p->sid.empty()) asio::co_spawn(ioc, load.reader(*p), asio::detached);
    }
    // Open loop: a tick every millisecond sends its share of the rate, round-robin over the peers.
    asio::steady_timer tick(ioc);
    size_t cursor = 0;
    double owed = 0;
    bool stop = false;
    std::function<void()> onTick = [&] {
      if (stop) return;
      owed += cfg.rate / 1000.0;
      while (owed >= 1) {
        owed -= 1;
        for (size_t tries = 0; tries < load.peers.size(); ++tries) {
          auto& p = *load.peers[cursor++ % load.peers.size()];
          if (p.sid.empty()) continue;
          load.send(p, load.sigFrom(p));
          break;
        }
      }
      tick.expires_at(tick.expiry() + std::chrono::milliseconds(1));
      tick.async_wait([&](beast::error_code ec) {
        if (!ec) onTick();
      });
    };
    if (cfg.rate > 0) {
      tick.expires_after(std::chrono::milliseconds(1));
      tick.async_wait([&](beast::error_code ec) {
        if (!ec) onTick();
      });
    } else {
      for (size_t i = 1; i < load.peers.size(); i += 2) {
        auto& j = *load.peers[i];
        if (j.sid.empty()) continue;
        for (int w = 0; w < cfg.window; ++w) load.send(j, load.sigFrom(j));
      }
    }
    asio::steady_timer phase(ioc);
    SteadyClock::time_point m0;
    phase.expires_after(std::chrono::seconds(2));  // warm-up
    phase.async_wait([&](beast::error_code) {
      st.measuring = true;
      before = procs.Now();
      m0 = SteadyClock::now();
      phase.expires_after(std::chrono::seconds(cfg.seconds));
      phase.async_wait([&](beast::error_code) {
        st.measuring = false;
        stop = true;
        ioc.stop();
      });
    });
    ioc.run();
    f.secs = std::chrono::duration<double>(SteadyClock::now() - m0).count();
    after = procs.Now();
  }
  f.load = bench::LoadAverage();
  f.received = st.received;
  f.used.instances = after.instances - before.instances;
  f.used.redis = after.redis - before.redis;
  f.used.self = after.self - before.self;
  f.used.instancesWait = after.instancesWait - before.instancesWait;
  f.used.redisWait = after.redisWait - before.redisWait;
  f.used.selfWait = after.selfWait - before.selfWait;
  for (auto& [name, s] : after.threads) f.used.threads[name] = s - before.threads[name];
  std::sort(st.latUs.begin(), st.latUs.end());
  auto pct = [&](double q) { return st.latUs.empty() ? 0.0 : st.latUs[size_t(q * double(st.latUs.size() - 1))] / 1000.0; };
  f.p50 = pct(0.5);
  f.p99 = pct(0.99);
  f.pmax = pct(1.0);
  // Sockets close with the Load; the service sees them all go.
  return f;
}

// Starts `n` instances (on a Redis of their own when n > 1), runs the load against them, stops them.
std::optional<Figures> deployment(const Config& cfg, int n, const std::string& dir) {
  bench::Redis redis;
  if (n > 1 && !redis.Start(dir)) return std::nullopt;
  std::string conns = std::to_string(4 * cfg.pairs + 100);
  std::vector<bench::Child> kids(static_cast<size_t>(n));
  std::vector<std::thread> drains;
  std::vector<uint16_t> ports;
  Procs procs;
  procs.redis = n > 1 ? redis.Pid() : -1;
  bool ok = true;
  for (auto& kid : kids) {
    std::vector<std::string> args = {cfg.serverBin, "--listen", "127.0.0.1:0", "--threads", std::to_string(cfg.threads),
                                     "--max-conns", conns, "--max-hosts", conns, "--conns-per-addr", conns,
                                     "--join-rate-addr", "1000000", "--msg-rate", "1000000",
                                     "--regs-per-addr", "1000000", "--new-shares-per-addr", "1000000"};
    if (cfg.tls) {
      args.insert(args.end(), {"--dev-tls", dir + "/tls"});
    } else {
      args.push_back("--plain");
    }
    if (n > 1) args.insert(args.end(), {"--redis", redis.URL()});
    if (!kid.Spawn(args)) {
      ok = false;
      break;
    }
    // The port from the first line; the rest of the log goes nowhere.
    FILE* out = fdopen(kid.out, "r");
    uint16_t port = bench::ListeningPort(out);
    drains.emplace_back([out] {
      char buf[65536];
      while (fread(buf, 1, sizeof buf, out) > 0) {
      }
      fclose(out);
    });
    if (port == 0) {
      ok = false;
      break;
    }
    ports.push_back(port);
    procs.instances.push_back(kid.pid);
  }
  std::optional<Figures> f;
  if (ok) {
    // Until Redis answers, an instance refuses registrations: wait for each to say it can serve.
    // (TLS runs have no plain /healthz to ask: a second is plenty on loopback.)
    for (uint16_t port : ports) {
      for (int i = 0; n > 1 && i < 500; ++i) {
        if (cfg.tls) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          break;
        }
        if (bench::HttpStatus(port, "/healthz") == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (cfg.tls) {
      ssl::context tls(ssl::context::tls_client);
      tls.load_verify_file(dir + "/tls/ca.pem");
      tls.set_verify_mode(ssl::verify_peer);
      f = run<beast::ssl_stream<beast::tcp_stream>>(cfg, ports, procs, &tls);
    } else {
      f = run<beast::tcp_stream>(cfg, ports, procs, nullptr);
    }
  }
  for (auto& kid : kids) kid.Stop();
  for (auto& t : drains) t.join();
  redis.Stop();
  return f;
}

void print(const Config& cfg, const std::vector<Figures>& runs) {
  using bench::Fmt;
  bench::Table t(28);
  std::vector<std::string> heads;
  for (auto& f : runs) heads.push_back(f.instances == 1 ? "1 instance" : Fmt("%d instances on Redis", f.instances));
  t.Columns(heads);
  auto row = [&](const std::string& label, auto cell) {
    std::vector<std::string> v;
    for (auto& f : runs) v.push_back(cell(f));
    t.Row(label, std::move(v));
  };
  t.Row("mode", {Fmt("%s, payload %d bytes, %s, %d thread(s) per instance",
                     cfg.rate > 0 ? Fmt("open loop at %d msg/s", int(cfg.rate)).c_str()
                                  : Fmt("closed loop, window %d", cfg.window).c_str(),
                     cfg.payload, cfg.tls ? "TLS" : "plain", cfg.threads)});
  row("connections held", [](const Figures& f) {
    return Fmt("%d (%d pairs failed) in %.1f s", f.connected, f.failed, f.setupSecs);
  });
  row("service memory", [](const Figures& f) {
    return f.connected ? Fmt("%.1f KiB per connection", double(f.instKiB) / f.connected) : std::string("-");
  });
  row("redis memory", [](const Figures& f) {
    return f.instances > 1 && f.connected ? Fmt("%.1f KiB per connection", double(f.redisKiB) / f.connected)
                                          : std::string("-");
  });
  row("relayed messages", [](const Figures& f) {
    return Fmt("%.0f msg/s (%llu in %.1f s)", double(f.received) / f.secs, (unsigned long long)f.received, f.secs);
  });
  row("relay latency", [](const Figures& f) { return Fmt("p50 %.2f p99 %.2f max %.1f ms", f.p50, f.p99, f.pmax); });
  auto perMsg = [](const Figures& f, double cpu) {
    return Fmt("%.2f s/s, %.1f us/msg", cpu / f.secs, f.received ? cpu / double(f.received) * 1e6 : 0.0);
  };
  row("service CPU", [&](const Figures& f) { return perMsg(f, f.used.instances); });
  std::set<std::string> names;
  for (auto& f : runs) {
    for (auto& [name, s] : f.used.threads) names.insert(name);
  }
  for (const std::string& name : names) {
    row("  threads " + name, [&](const Figures& f) {
      auto it = f.used.threads.find(name);
      return it == f.used.threads.end() ? std::string("-") : perMsg(f, it->second);
    });
  }
  row("redis-server CPU", [&](const Figures& f) { return f.instances > 1 ? perMsg(f, f.used.redis) : std::string("-"); });
  row("load generator CPU", [&](const Figures& f) { return perMsg(f, f.used.self); });
  row("waiting for a CPU", [](const Figures& f) {
    std::string s = Fmt("service %.2f s/s", f.used.instancesWait / f.secs);
    if (f.instances > 1) s += Fmt(", redis %.2f", f.used.redisWait / f.secs);
    return s + Fmt(", generator %.2f", f.used.selfWait / f.secs);
  });
  row("machine load average", [](const Figures& f) { return f.load + " (1, 5, 15 min)"; });
  t.Print();
}

std::vector<int> counts(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::max(1, std::stoi(item)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto v = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--pairs") cfg.pairs = std::stoi(v());
    else if (a == "--rate") cfg.rate = std::stod(v());
    else if (a == "--window") cfg.window = std::stoi(v());
    else if (a == "--seconds") cfg.seconds = std::stoi(v());
    else if (a == "--payload") cfg.payload = std::max(24, std::stoi(v()));
    else if (a == "--tls") cfg.tls = true;
    else if (a == "--threads") cfg.threads = std::stoi(v());
    else if (a == "--instances") cfg.instances = counts(v());
    else if (a == "--server-bin") cfg.serverBin = v();
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (cfg.serverBin.empty()) {
    cfg.serverBin = (std::filesystem::path(argv[0]).parent_path() / "../../server/quillfen-rendezvous").string();
  }
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string dir = (std::filesystem::temp_directory_path() / "qf-rdv-load-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::vector<Figures> runs;
  bool complete = true;
  for (int n : cfg.instances) {
    auto f = deployment(cfg, n, dir);
    if (!f) {
      fprintf(stderr, "the deployment of %d instance(s) did not start\n", n);
      complete = false;
      continue;
    }
    complete = complete && f->connected == 2 * cfg.pairs;
    runs.push_back(std::move(*f));
  }
  std::filesystem::remove_all(dir);
  if (!runs.empty()) print(cfg, runs);
  return complete ? 0 : 1;
}
