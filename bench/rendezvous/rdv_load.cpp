// Load test of quillfen-rendezvous on loopback: many host/joiner pairs relaying "sig" messages.
// Prints the connections held, relayed messages per second, p50/p99 relay latency and the
// service's memory per connection.
//
//   rdv_load --pairs 5000 --rate 50000 --seconds 10            # starts the service itself
//   rdv_load --pairs 5000 --rate 0 --window 4                  # closed loop: the most it relays
// Latency runs from the moment a message is made (its send time is its payload) to its arrival
// at the other end of the pair; only messages that arrived count.
//
//   options: --tls (dev TLS instead of --plain), --threads N (service threads), --payload BYTES,
//            --server-bin PATH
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
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Config {
  int pairs = 5000;
  double rate = 50000;  // relayed messages per second in all; 0: closed loop
  int window = 4;       // closed loop: messages in flight per pair
  int seconds = 10;
  int payload = 200;
  bool tls = false;
  int threads = 1;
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

double cpuSeconds(int pid);

template <class Stream>
class Load {
 public:
  Load(asio::io_context& ioc, ssl::context* tls, const Config& cfg, uint16_t port, Stats& st)
      : ioc_(ioc), tls_(tls), cfg_(cfg), port_(port), st_(st) {}

  std::vector<std::unique_ptr<Peer<Stream>>> peers;  // host, joiner, host, joiner, ...
  int connected = 0, failed = 0;

  awaitable<void> open(Peer<Stream>& p, const std::string& target) {
    auto& low = beast::get_lowest_layer(p.ws);
    co_await low.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), use_awaitable);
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
        co_await open(h, "/v1/host?share=" + share);
        std::string regMsg = R"({"t":"register","reg":")" + reg + R"("})";
        co_await h.ws.async_write(asio::buffer(regMsg), use_awaitable);
        std::string ready = co_await readText(h);
        if (ready.find("ready") == std::string::npos) throw std::runtime_error("no ready: " + ready);
        co_await open(j, "/v1/join/" + share);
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
    double secs = 0, cpu = 0, selfCpu = 0;
  };

  // The measuring phase of a plain run: warm-up, then the measured seconds.
  Measured runRaw(int serverPid) {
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
        m.cpu = cpuSeconds(serverPid);
        m.selfCpu = cpuSeconds(getpid());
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
    m.cpu = cpuSeconds(serverPid) - m.cpu;
    m.selfCpu = cpuSeconds(getpid()) - m.selfCpu;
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
  uint16_t port_;
  Stats& st_;
  std::vector<Peer<Stream>*> dirty_;  // connections with frames waiting to go out
};

// Other work on the machine skews every figure: printed alongside them.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> tok; ++i) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) stime = std::stol(tok);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

template <class Stream>
int run(const Config& cfg, uint16_t port, int serverPid, ssl::context* tls) {
  asio::io_context ioc(1);
  Stats st;
  Load<Stream> load(ioc, tls, cfg, port, st);
  for (int i = 0; i < cfg.pairs; ++i) {
    auto h = std::make_unique<Peer<Stream>>(ioc, tls);
    auto j = std::make_unique<Peer<Stream>>(ioc, tls);
    h->isHost = true;
    h->other = j.get();
    j->other = h.get();
    load.peers.push_back(std::move(h));
    load.peers.push_back(std::move(j));
  }
  long rssBefore = rssKiB(serverPid);
  auto t0 = SteadyClock::now();
  auto next = std::make_shared<int>(0);
  for (int w = 0; w < 64; ++w) asio::co_spawn(ioc, load.setupPairs(next, std::mt19937_64(w + 1)), asio::detached);
  ioc.run();
  ioc.restart();
  double setupSecs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  long rssAfter = rssKiB(serverPid);
  printf("connections held:        %d (%d pairs failed) in %.1f s\n", load.connected, load.failed, setupSecs);
  if (rssBefore > 0 && rssAfter > 0 && load.connected > 0) {
    printf("service memory:          %.1f MiB for %d connections = %.1f KiB per connection\n",
           double(rssAfter - rssBefore) / 1024, load.connected, double(rssAfter - rssBefore) / load.connected);
  }

  double secs = 0, cpu = 0, selfCpu = 0;
  if constexpr (Load<Stream>::kRaw) {
    auto m = load.runRaw(serverPid);
    secs = m.secs;
    cpu = m.cpu;
    selfCpu = m.selfCpu;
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
    double cpu0 = 0, selfCpu0 = 0;
    SteadyClock::time_point m0;
    phase.expires_after(std::chrono::seconds(2));  // warm-up
    phase.async_wait([&](beast::error_code) {
      st.measuring = true;
      cpu0 = cpuSeconds(serverPid);
      selfCpu0 = cpuSeconds(getpid());
      m0 = SteadyClock::now();
      phase.expires_after(std::chrono::seconds(cfg.seconds));
      phase.async_wait([&](beast::error_code) {
        st.measuring = false;
        stop = true;
        ioc.stop();
      });
    });
    ioc.run();
    secs = std::chrono::duration<double>(SteadyClock::now() - m0).count();
    cpu = cpuSeconds(serverPid) - cpu0;
    selfCpu = cpuSeconds(getpid()) - selfCpu0;
  }
  std::sort(st.latUs.begin(), st.latUs.end());
  auto pct = [&](double q) { return st.latUs.empty() ? 0.0 : st.latUs[size_t(q * double(st.latUs.size() - 1))] / 1000.0; };
  printf("mode:                    %s, payload %d bytes, %s, service threads %d\n",
         cfg.rate > 0 ? ("open loop at " + std::to_string(int(cfg.rate)) + " msg/s").c_str()
                      : ("closed loop, window " + std::to_string(cfg.window)).c_str(),
         cfg.payload, tls ? "TLS" : "plain", cfg.threads);
  printf("relayed messages:        %llu in %.1f s = %.0f msg/s\n", (unsigned long long)st.received, secs,
         double(st.received) / secs);
  printf("machine load average:    %s (1, 5, 15 min)\n", loadAverage().c_str());
  printf("relay latency:           p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99), pct(1.0));
  printf("service CPU:             %.2f s per s (%.1f us per relayed message)\n", cpu / secs,
         st.received ? cpu / double(st.received) * 1e6 : 0.0);
  printf("load generator CPU:      %.2f s per s (%.1f us per relayed message)\n", selfCpu / secs,
         st.received ? selfCpu / double(st.received) * 1e6 : 0.0);
  // Sockets close with the process; the service sees them all go.
  return load.connected == 2 * cfg.pairs ? 0 : 1;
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
  std::string conns = std::to_string(4 * cfg.pairs + 100);
  std::vector<std::string> args = {cfg.serverBin, "--listen", "127.0.0.1:0", "--threads", std::to_string(cfg.threads),
                                   "--max-conns", conns, "--max-hosts", conns, "--conns-per-addr", conns,
                                   "--join-rate-addr", "1000000", "--msg-rate", "1000000"};
  if (cfg.tls) {
    args.insert(args.end(), {"--dev-tls", dir + "/tls"});
  } else {
    args.push_back("--plain");
  }
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
    fprintf(stderr, "cannot start %s\n", av[0]);
    return 1;
  }
  close(fds[1]);
  // The port from the first line; the rest of the log goes nowhere.
  FILE* out = fdopen(fds[0], "r");
  char line[512];
  uint16_t port = 0;
  while (fgets(line, sizeof line, out) != nullptr) {
    if (const char* at = strstr(line, "listening on 127.0.0.1:")) {
      port = uint16_t(atoi(at + 23));
      break;
    }
  }
  std::thread drain([out] {
    char buf[65536];
    while (fread(buf, 1, sizeof buf, out) > 0) {
    }
    fclose(out);
  });
  int rc = 1;
  if (port != 0) {
    if (cfg.tls) {
      ssl::context tls(ssl::context::tls_client);
      tls.load_verify_file(dir + "/tls/ca.pem");
      tls.set_verify_mode(ssl::verify_peer);
      rc = run<beast::ssl_stream<beast::tcp_stream>>(cfg, port, pid, &tls);
    } else {
      rc = run<beast::tcp_stream>(cfg, port, pid, nullptr);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  drain.join();
  std::filesystem::remove_all(dir);
  return rc;
}
