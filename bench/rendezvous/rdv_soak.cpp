// Soak run of quillfen-rendezvous on loopback: a normal host and joiner keep exchanging while
// hostile clients work on the service at the same time. Prints figures every 30 s and a summary;
// exits 1 when the normal pair failed even once or the service's memory kept growing.
//
//   rdv_soak                      # 600 s, dev TLS, starts the service itself
//   rdv_soak --seconds 60 --plain --server-bin build/release/server/quillfen-rendezvous
//
// The abuses, each from a loopback address of its own:
//   127.0.0.2  hosts and joiners that never read, with writes pending towards them; half of them
//              go silent, half keep sending pings
//   127.0.0.3  register-and-close loop with a new share ID every time
//   127.0.0.4  a joiner of the normal share that floods its host with "sig"
//   127.0.0.5  joiners of the normal share that never authenticate (the host ends them)
//   127.0.0.6  sockets that never start their handshake
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "rendezvous/client.h"
#include "bench_proc.h"
#include "server/raw_ws.h"

namespace {

using namespace qf;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An empty serverBin makes main look for the service relative to this program's own path.
struct Config {
  int seconds = 600;
  bool plain = false;
  std::string serverBin;
};

// Set once by main after the measuring loop and polled by the client threads. A thread blocked in
// a read or dial notices it only once that call returns.
std::atomic<bool> stopping{false};
// Plain variables suffice for port, useTLS and rawTLS, because main writes them before it starts
// the threads that read them.
uint16_t port = 0;
bool useTLS = true;

// ---- a hand-framed WebSocket client that can refuse to read ------------------------------

using Raw = rendezvous::testing::RawWs;
constexpr auto kRawLimit = 10s;

SSL_CTX* rawTLS = nullptr;

// Returns a connection only after the handshake and an upgrade answered with 101; every other
// outcome is nullptr, so callers cannot tell a refusal from a failed handshake. A null TLS context
// is passed in plain mode.
std::unique_ptr<Raw> dialRaw(const char* from, const std::string& target, int rcvbuf = 0) {
  auto r = std::make_unique<Raw>(from, port, rcvbuf, kRawLimit);
  if (!r->Handshake(useTLS ? rawTLS : nullptr)) return nullptr;
  if (r->Upgrade(target) != 101) return nullptr;
  return r;
}

std::string newShareID() { return Base64URLEncode(crypto::RandomBytes(16)); }
std::string regMsg() { return wire::Msg{.T = "register", .Reg = Base64URLEncode(crypto::RandomBytes(32))}.Encode(); }

// Sleeps in slices of at most 100 ms so that a 5 s pause still ends soon after stopping is set.
void sleepFor(std::chrono::milliseconds d) {
  auto until = SteadyClock::now() + d;
  while (!stopping && SteadyClock::now() < until) std::this_thread::sleep_for(std::min(d, 100ms));
}

// ---- figures -------------------------------------------------------------------------------

struct Figures {
  std::atomic<uint64_t> pairOK{0}, pairFailed{0};
  std::atomic<uint64_t> crowds{0}, regOK{0}, regRefused{0}, floods{0}, floodsEnded{0};
  std::atomic<uint64_t> mute{0}, muteEnded{0}, preOpened{0};
  // From the service's log.
  std::atomic<uint64_t> admitted{0}, drops{0}, refusals{0}, rateLimited{0};
  // Guards failures only; the counters are atomics and need no lock.
  std::mutex mu;
  std::map<std::string, int> failures;
} fig;

// Called from both the host and the joiner thread. A single call is enough to turn the final
// verdict into FAIL.
void fail(const std::string& why) {
  fig.pairFailed++;
  std::lock_guard lock(fig.mu);
  fig.failures[why]++;
}

// ---- the normal pair -------------------------------------------------------------------------

// A host that answers every "sig" with the same payload and, like the real one, ends joiners
// that have not spoken within 10 s.
void normalHost(const rendezvous::BaseAddress& base, const std::string& share, ByteView key,
                std::atomic<bool>& ready) {
  Context ctx = Context::Background();
  while (!stopping) {
    auto dialed = rendezvous::DialHost(ctx, base, share, key, "");
    if (!dialed) {
      fail("host dial: " + dialed.error().Text());
      sleepFor(1s);
      continue;
    }
    std::shared_ptr<rendezvous::Conn> conn = std::move(*dialed);
    // Releases main, which waits for the first registration before starting anything that joins
    // this share. It stays true across later redials.
    ready = true;
    std::mutex mu;
    // Joiners that have joined but sent no "sig" yet, by SID, with their join time. The receive
    // loop fills it and the sweeper expires it, hence mu.
    std::map<std::string, SteadyClock::time_point> silent;
    std::atomic<bool> done{false};
    // Runs beside the receive loop because Recv blocks and could not enforce a time limit itself.
    // It captures this iteration's locals by reference, so it must be joined before they go out of
    // scope.
    std::thread sweeper([&] {
      while (!done && !stopping) {
        // The expired SIDs are collected under the lock and the "leave" messages sent after its
        // release, so this send does not hold up the receive loop on mu.
        std::vector<std::string> late;
        {
          std::lock_guard lock(mu);
          auto now = SteadyClock::now();
          for (auto it = silent.begin(); it != silent.end();) {
            if (now - it->second > 10s) {
              late.push_back(it->first);
              it = silent.erase(it);
            } else {
              ++it;
            }
          }
        }
        for (auto& sid : late) (void)conn->Send(ctx, wire::Msg{.T = "leave", .SID = sid});
        std::this_thread::sleep_for(200ms);
      }
      conn->Close();  // ends the Recv below when stopping
    });
    for (;;) {
      auto m = conn->Recv(ctx);
      // Tested before the result, because at shutdown the sweeper's Close makes Recv fail, and
      // that must not count as a failure of the pair.
      if (stopping) break;
      if (!m) {
        fail("host lost its connection: " + m.error().Text());
        break;
      }
      std::lock_guard lock(mu);
      if (m->T == "join") {
        silent[m->SID] = SteadyClock::now();
      } else if (m->T == "leave") {
        silent.erase(m->SID);
      } else if (m->T == "sig") {
        // Any "sig" counts as having spoken, whatever it carries, and takes the joiner off the
        // sweeper's list for good.
        silent.erase(m->SID);
        if (!conn->Send(ctx, wire::Msg{.T = "sig", .SID = m->SID, .D = m->D})) {
          fail("host send failed");
          break;
        }
      }
    }
    // Must precede the join: after a lost connection stopping is still false, and without done the
    // sweeper would loop on and the join would hang.
    done = true;
    sweeper.join();
  }
}

void normalReceiver(const rendezvous::BaseAddress& base, const std::string& share) {
  Context ctx = Context::Background();
  std::mt19937_64 rng(7);
  while (!stopping) {
    auto [jctx, cancel] = Context::WithTimeout(ctx, 20s);
    auto j = rendezvous::DialReceiver(jctx, base, share);
    if (!j) {
      fail("joiner dial: " + j.error().Text());
    } else {
      std::string d = "n" + std::to_string(rng()) + std::string(2000, 'x');
      bool ok = j->conn->Send(jctx, wire::Msg{.T = "sig", .D = d}).has_value();
      std::optional<wire::Msg> back;
      while (ok) {
        auto m = j->conn->Recv(jctx);
        if (!m) {
          fail("joiner recv: " + m.error().Text());
          ok = false;
        } else if (m->T == "sig") {
          back = *m;
          break;
        }
      }
      if (ok && back && back->D == d) {
        fig.pairOK++;
      } else if (ok) {
        fail("echo differs");
      }
      j->conn->Close();
    }
    cancel(std::nullopt);
    sleepFor(1s);
  }
}

// ---- the abuses ------------------------------------------------------------------------------

// A host and three joiners that stop reading with data queued towards each; half keep pinging.
void slowReaders() {
  // Keeps a crowd's sockets open until slowReaders drops it from the deque; made decides when that
  // happens.
  struct Crowd {
    std::vector<std::unique_ptr<Raw>> conns;
    bool pinging;
    SteadyClock::time_point made;
  };
  std::deque<Crowd> crowds;
  std::string payload(16000, 's');
  bool pinging = false;
  while (!stopping) {
    Crowd c{.pinging = (pinging = !pinging), .made = SteadyClock::now()};
    std::string share = newShareID();
    // The small receive buffer leaves little room on the client side, so unread data soon backs up
    // into the service.
    if (auto h = dialRaw("127.0.0.2", "/v1/host?share=" + share, 2048)) {
      h->SendText(regMsg());
      auto ready = h->ReadMsg();
      std::vector<std::string> sids;
      for (int i = 0; ready && i < 3; ++i) {
        auto j = dialRaw("127.0.0.2", "/v1/join/" + share, 2048);
        if (!j) break;
        if (auto joined = j->ReadMsg()) sids.push_back(joined->SID);
        (void)h->ReadMsg();  // its "join"
        c.conns.push_back(std::move(j));
      }
      // Queues 30 x 16000 = 480000 payload bytes towards each joiner, none of which reads again
      // after its "joined".
      for (int k = 0; k < 30; ++k) {
        for (auto& sid : sids) h->SendText(wire::Msg{.T = "sig", .SID = sid, .D = payload}.Encode());
      }
      // The opposite direction: three joiners with 4 x 16000 bytes each leave 192000 bytes pending
      // towards the host, which also stops reading here.
      for (auto& j : c.conns) {
        for (int k = 0; k < 4; ++k) j->SendText(wire::Msg{.T = "sig", .D = payload}.Encode());
      }
      // The host is moved in last, since the sends above still need h.
      c.conns.push_back(std::move(h));
      fig.crowds++;
    }
    crowds.push_back(std::move(c));
    // The client side lets go after a minute; the service must have let go long before.
    while (!crowds.empty() && SteadyClock::now() - crowds.front().made > 60s) crowds.pop_front();
    // Six rounds of 500 ms put about 3 s between crowds, so with the 60 s limit roughly 20 are
    // held at once. Only the pinging ones send anything in that time.
    for (int t = 0; t < 6 && !stopping; ++t) {
      for (auto& cr : crowds) {
        if (!cr.pinging) continue;
        for (auto& r : cr.conns) r->SendText(R"({"t":"ping"})");
      }
      sleepFor(500ms);
    }
  }
}

void registerLoop() {
  while (!stopping) {
    auto h = dialRaw("127.0.0.3", "/v1/host?share=" + newShareID());
    // A failed dial and a first answer other than "ready" both count as refused, so regOK +
    // regRefused is the number of attempts.
    if (!h) {
      fig.regRefused++;
    } else {
      h->SendText(regMsg());
      auto m = h->ReadMsg();
      if (m && m->T == "ready") {
        fig.regOK++;
      } else {
        fig.regRefused++;
      }
    }
    sleepFor(50ms);
  }
}

void flooder(const std::string& share) {
  std::string payload(16000, 'f');
  while (!stopping) {
    if (auto j = dialRaw("127.0.0.4", "/v1/join/" + share)) {
      fig.floods++;
      (void)j->ReadMsg();  // "joined"
      // Up to 200 x 16000 = 3200000 payload bytes per flood. A failed send only ends the sending;
      // the reads below still look for an error message that arrived before.
      for (int k = 0; k < 200; ++k) {
        if (!j->SendText(wire::Msg{.T = "sig", .D = payload}.Encode())) break;
      }
      // Reads past other traffic, such as the host's echoes. A connection that ends without the
      // rate_limited code is not counted as ended.
      for (auto m = j->ReadMsg(); m; m = j->ReadMsg()) {
        if (m->T == "error" && m->Code == "rate_limited") {
          fig.floodsEnded++;
          break;
        }
      }
    }
    sleepFor(5s);
  }
}

void muteReceivers(const std::string& share) {
  std::deque<std::unique_ptr<Raw>> held;
  while (!stopping) {
    if (auto j = dialRaw("127.0.0.5", "/v1/join/" + share)) {
      fig.mute++;
      held.push_back(std::move(j));
    }
    // Those the host ended read as gone; the others stay, quiet but for a ping.
    for (auto it = held.begin(); it != held.end();) {
      (*it)->SendText(R"({"t":"ping"})");
      ++it;
    }
    while (held.size() > 40) held.pop_front();
    sleepFor(3s);
    for (auto it = held.begin(); it != held.end();) {
      // Ended by the host's "leave": the service closed it.
      if (!(*it)->SendText(R"({"t":"ping"})")) {
        fig.muteEnded++;
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Opens 20 sockets a second and keeps the newest 400, so each is held for about 20 s once the
// queue is full. Handshake is never called on them.
void preHandshake() {
  std::deque<std::unique_ptr<Raw>> held;
  while (!stopping) {
    for (int i = 0; i < 20 && !stopping; ++i) {
      auto r = std::make_unique<Raw>("127.0.0.6", port, 0, kRawLimit);
      if (r->Ok()) {
        fig.preOpened++;
        held.push_back(std::move(r));
      }
    }
    while (held.size() > 400) held.pop_front();
    sleepFor(1s);
  }
}

// ---- the service -----------------------------------------------------------------------------

void readLog(int fd) {
  // The stream takes over fd, and fclose closes it. The loop runs until end of file, so main has
  // to stop the service before joining this thread.
  FILE* f = fdopen(fd, "r");
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    // The tests are independent: one line can raise several counters, for example a refusal that
    // also carries code=rate_limited.
    if (l.find(" open host conn=") != l.npos || l.find(" join conn=") != l.npos) fig.admitted++;
    if (l.find(" drop conn=") != l.npos) fig.drops++;
    if (l.find(" refuse ") != l.npos) fig.refusals++;
    if (l.find("code=rate_limited") != l.npos) fig.rateLimited++;
  }
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto v = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--seconds") {
      cfg.seconds = std::stoi(v());
    } else if (a == "--plain") {
      cfg.plain = true;
    } else if (a == "--server-bin") {
      cfg.serverBin = v();
    } else {
      fprintf(stderr, "usage: rdv_soak [--seconds N] [--plain] [--server-bin PATH]\n");
      return 2;
    }
  }
  useTLS = !cfg.plain;
  if (cfg.serverBin.empty()) {
    cfg.serverBin = (std::filesystem::path(argv[0]).parent_path() / "../../server/quillfen-rendezvous").string();
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/rdv_soak.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::vector<std::string> args = {cfg.serverBin, "--listen", "127.0.0.1:0", "--state", dir + "/state.json"};
  if (useTLS) {
    args.insert(args.end(), {"--dev-tls", dir + "/tls"});
  } else {
    args.push_back("--plain");
  }
  bench::Child service;
  if (!service.Spawn(args)) return 1;
  pid_t pid = service.pid;
  {
    FILE* f = fdopen(dup(service.out), "r");
    port = bench::ListeningPort(f);
    fclose(f);
  }
  if (port == 0) {
    fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::thread logReader(readLog, service.out);
  if (useTLS) {
    setenv("SSL_CERT_FILE", (dir + "/tls/ca.pem").c_str(), 1);
    rawTLS = SSL_CTX_new(TLS_client_method());
  }
  auto base = rendezvous::BaseURL((useTLS ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port));
  if (!base) return 1;

  printf("rdv_soak: %d s against %s (%s), pid %d\n", cfg.seconds, cfg.serverBin.c_str(), useTLS ? "tls" : "plain", pid);
  std::string share = newShareID();
  Bytes key = crypto::RandomBytes(32);
  std::atomic<bool> hostReady{false};
  std::vector<std::thread> threads;
  threads.emplace_back(normalHost, *base, share, ByteView(key), std::ref(hostReady));
  while (!hostReady) std::this_thread::sleep_for(10ms);
  threads.emplace_back(normalReceiver, *base, share);
  threads.emplace_back(slowReaders);
  threads.emplace_back(registerLoop);
  threads.emplace_back(flooder, share);
  threads.emplace_back(muteReceivers, share);
  threads.emplace_back(preHandshake);

  printf("%6s %9s %8s %8s %9s %7s %9s %9s %7s %7s\n", "t[s]", "rss[KiB]", "pair ok", "failed", "admitted",
         "drops", "refusals", "reg ok", "floods", "muted");
  auto t0 = SteadyClock::now();
  std::vector<std::pair<int, long>> rss;
  for (int t = 0; t <= cfg.seconds; ++t) {
    if (t > 0) std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    if (t % 10 == 0) rss.emplace_back(t, bench::RssKiB(pid));
    if (t % 30 == 0 || t == cfg.seconds) {
      printf("%6d %9ld %8llu %8llu %9llu %7llu %9llu %9llu %7llu %7llu\n", t, bench::RssKiB(pid),
             (unsigned long long)fig.pairOK.load(), (unsigned long long)fig.pairFailed.load(),
             (unsigned long long)fig.admitted.load(), (unsigned long long)fig.drops.load(),
             (unsigned long long)fig.refusals.load(), (unsigned long long)fig.regOK.load(),
             (unsigned long long)fig.floodsEnded.load(), (unsigned long long)fig.muteEnded.load());
      fflush(stdout);
    }
  }
  stopping = true;
  for (auto& th : threads) th.join();
  service.Stop();
  logReader.join();

  // Bounded memory: after the first third (warm-up), the peak of the last third stays within a
  // quarter (and 16 MiB) of the peak of the middle third.
  long mid = 0, last = 0;
  for (auto [t, kb] : rss) {
    if (t >= cfg.seconds / 3 && t < 2 * cfg.seconds / 3) mid = std::max(mid, kb);
    if (t >= 2 * cfg.seconds / 3) last = std::max(last, kb);
  }
  bool bounded = mid > 0 && last <= mid + mid / 4 + 16 * 1024;
  using bench::Fmt;
  using ull = unsigned long long;
  bench::Table t(23);
  std::string failures;
  for (auto& [why, n] : fig.failures) failures += Fmt("\n  %dx %s", n, why.c_str());
  t.Row("normal pair",
        {Fmt("%llu exchanges, %llu failed", ull(fig.pairOK.load()), ull(fig.pairFailed.load())) + failures});
  t.Row("service RSS", {Fmt("peak %ld KiB in the middle third, %ld KiB in the last third (%s)", mid, last,
                            bounded ? "bounded" : "GREW")});
  t.Row("accepted connections", {Fmt("%llu admitted, %llu dropped for stuck writes, %llu refused, %llu rate_limited",
                                     ull(fig.admitted.load()), ull(fig.drops.load()), ull(fig.refusals.load()),
                                     ull(fig.rateLimited.load()))});
  t.Row("abusers", {Fmt("%llu slow crowds, %llu/%llu registrations ready, %llu/%llu floods ended,\n"
                        "                       %llu/%llu mute joiners ended, %llu sockets that never handshake",
                        ull(fig.crowds.load()), ull(fig.regOK.load()), ull(fig.regOK.load() + fig.regRefused.load()),
                        ull(fig.floodsEnded.load()), ull(fig.floods.load()), ull(fig.muteEnded.load()),
                        ull(fig.mute.load()), ull(fig.preOpened.load()))});
  printf("\n");
  t.Print();
  std::filesystem::remove_all(dir);
  bool ok = fig.pairFailed == 0 && fig.pairOK > 0 && bounded;
  printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
