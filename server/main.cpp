// quillfen-rendezvous: pairs the hosts of shares with the devices that open their links.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/files.h"
#include "build_settings.h"
#include "dev_tls.h"
#include "process.h"
#include "rdv_server.h"

using namespace qf;
using namespace qf::rendezvous::service;

namespace {

// The defaults and burst factors quoted here are plain text. When a multiplier in parseSettings
// changes, such as 15 for joins per share, the matching line here has to change with it.
const char kUsage[] = R"(usage: quillfen-rendezvous --listen ADDR:PORT (--tls-cert FILE --tls-key FILE | --dev-tls DIR | --plain) [options]

Pairs the hosts of Quillfen shares with the devices that open their links and relays their
small set-up messages over WebSocket (endpoints /v1/host?share=ID and /v1/join/ID).

TLS (exactly one):
  --tls-cert FILE      certificate chain (PEM) to serve
  --tls-key FILE       its private key (PEM)
  --dev-tls DIR        make (once) a local CA and a certificate for 127.0.0.1, ::1 and localhost
                       in DIR and serve that; clients trust DIR/ca.pem through SSL_CERT_FILE
  --plain              no TLS, for use behind a TLS-terminating proxy

Options:
  --listen ADDR:PORT   address to listen on; IPv6 as [ADDR]:PORT; port 0 picks a free one
                       (the chosen address is printed as "listening on ADDR:PORT")
  --trusted-proxy ADDR the TLS proxy in front of the service (repeatable): a connection from ADDR
                       is counted under the last address of its X-Forwarded-For header (the one
                       the proxy itself appended) for the per-address limits and the logs; the
                       header is ignored on connections from any other address, and a last hop
                       that is not a plain IPv4 or IPv6 address falls back to ADDR
  --stun URL           ICE server handed to hosts in "join" (repeatable), e.g. stun:stun.example.org:3478
  --token T            hosts must present "Authorization: Bearer T" (visible in the process list;
                       prefer --token-file)
  --token-file FILE    read the token from FILE (first line)
  --state FILE         keep share-ID bindings (hashes of registration keys) across restarts
  --redis URL          share state with every instance on the same Redis, e.g.
                       redis://127.0.0.1:6379/0 or redis://:PASSWORD@HOST:PORT/DB (no TLS): any
                       instance then serves any share; bindings live in Redis (not with --state).
                       While Redis is unreachable, registrations get "busy", joins HTTP 429 and
                       /healthz 503; sessions within this instance go on. Redis must keep its
                       data over its restarts (see "Redis" below)
  --redis-grace-days D after Redis lost its data, how long share IDs it has no binding for get
                       none that lasts (default: --binding-days)
  --threads N          network threads (default 1)
  --max-conns N        open connections in all (default 20000)
  --max-hosts N        registered hosts; beyond, registrations get "busy" (default 20000)
  --conns-per-addr N   open connections per client address, IPv6 per /64 (default 256)
  --joiners-per-share N  live joiners of one share (default 64)
  --join-rate-share R  joins per second per share, burst 15 R (default 2)
  --join-rate-addr R   joins per second per address, burst 12 R (default 5)
  --msg-rate R         messages per second per connection, burst 2 R (default 200)
  --idle-timeout S     close connections silent for S seconds (default 90)
  --write-timeout S    close connections that take no data for S seconds while some waits
                       for them (default 20)
  --regs-per-addr R    host registrations per minute per address, burst R (default 60)
  --new-shares-per-addr N  share IDs one address may newly bind at once; then one a minute
                       (default 50)
  --binding-days D     how long a share ID stays bound after its host leaves (default 30)
  --help               this text
  --version            print the version

Bindings: a share ID stays bound to the registration key that registered it while its host is
connected and for --binding-days after; only a SHA-256 hash of the key is kept.

Redis: the bindings are the only state that must outlive Redis's restarts. Run it with
persistence, AOF (appendonly yes, appendfsync everysec) or RDB snapshots (save 60 1), and with
maxmemory-policy noeviction. The service writes a marker key (qf:store) and checks it whenever
it reconnects: a store that comes back without it lost its data. Then each instance writes back
the bindings it remembers, every live host keeps its own, and for --redis-grace-days a share ID
without a binding is served only while its host stays (a host with another key meanwhile gets
"try_later", not "forbidden"), so nobody can take over a kept share whose binding was lost.

Limits beyond the options: a joiner relays at most 128 KiB of "sig" to its host at once and
16 KiB a second after that, all joiners of a share together 512 KiB and 256 KiB a second, and
none while 256 KiB wait unsent for the host; a joiner over these is ended with "rate_limited".
Up to 16 sockets of an address beyond --conns-per-addr are answered 429; any more are closed
when accepted. Logs (one line per connection
event, on standard output) never contain keys, tokens, payloads or whole share IDs.
)";

// Makes writing a line and flushing it one step when several threads log.
std::mutex logMu;
// Also handed to the server as its logger. The time is taken before the lock, so under contention
// two lines can appear slightly out of time order.
void logLine(const std::string& line) {
  char ts[32];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::lock_guard lock(logMu);
  fprintf(stdout, "%s %s\n", ts, line.c_str());
  // Standard output is fully buffered when it goes to a pipe or file; without the flush, a script
  // waiting for the "listening on" line could wait indefinitely.
  fflush(stdout);
}

// Status 2 marks a bad command line, while main returns 1 for failures during start-up. Because
// this never returns, callers can go on to use the value they have just checked.
[[noreturn]] void usageError(const std::string& msg) {
  fprintf(stderr, "quillfen-rendezvous: %s\n(see --help)\n", msg.c_str());
  exit(2);
}

// Parses the whole argument or ends the process: "0.5" passes, while "5s" fails because end stops
// at the "s". Callers that need an integer cast the result themselves.
double number(const std::string& opt, const char* v) {
  char* end = nullptr;
  double d = strtod(v, &end);
  // An empty string needs its own test, since strtod then leaves end at the terminator as if all
  // had been read. Writing !(d > 0) instead of d <= 0 also rejects NaN, for which every comparison
  // is false.
  if (*v == '\0' || *end != '\0' || !(d > 0)) usageError(opt + " needs a positive number");
  return d;
}

// What the command line asks for, before any of it is acted on.
struct Settings {
  // Its certFile and keyFile are either set by options or filled in later by buildTLS.
  ServerConfig cfg;
  // Empty means the option was not given, and buildTLS then does nothing.
  std::string devTLS;  // --dev-tls DIR
};

// Reads the options; a bad one ends the process with status 2, --help with status 0.
Settings parseSettings(int argc, char** argv) {
  Settings s;
  ServerConfig& cfg = s.cfg;
  // A reference into s, so limits set through L are already part of the returned settings.
  Limits& L = cfg.hub.limits;
  // Flags record that an option was seen. For the grace period the value could not tell, because 0
  // is a valid choice.
  bool listenSet = false, graceSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so a branch must call it exactly once for each
    // value it expects.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--version") {
      printf("quillfen-rendezvous %s\n", qf::settings::kVersion);
      exit(0);
    } else if (a == "--listen") {
      cfg.listen = value();
      listenSet = true;
    } else if (a == "--tls-cert") {
      cfg.certFile = value();
    } else if (a == "--tls-key") {
      cfg.keyFile = value();
    } else if (a == "--dev-tls") {
      s.devTLS = value();
    } else if (a == "--plain") {
      cfg.plain = true;
    } else if (a == "--trusted-proxy") {
      std::string v = value();
      auto ip = CanonicalIP(v);
      if (!ip) usageError("--trusted-proxy needs an IPv4 or IPv6 address, not " + v);
      cfg.trustedProxies.push_back(*ip);
    } else if (a == "--stun") {
      std::string url = value();
      // Only the scheme is checked here; the rest of the URL goes on unchanged.
      if (!url.starts_with("stun:") && !url.starts_with("stuns:") && !url.starts_with("turn:") &&
          !url.starts_with("turns:")) {
        usageError("--stun needs a stun: or turn: URL");
      }
      // Each use adds a separate ICEServer entry with a single URL.
      cfg.hub.ice.push_back(wire::ICEServer{.URLs = {url}});
    } else if (a == "--token") {
      cfg.hub.token = value();
    } else if (a == "--token-file") {
      std::string path = value();
      auto data = ReadFile(path);
      if (!data) usageError("--token-file: " + data.error().Text());
      std::string t = ToString(*data);
      // Cutting at the first CR or LF handles both line endings: "abc\r\nxyz" gives "abc". Without
      // a line end, find_first_of returns npos and the whole text is kept.
      t = t.substr(0, t.find_first_of("\r\n"));
      if (t.empty()) usageError("--token-file: empty token");
      // The same field as --token, so whichever option comes last wins.
      cfg.hub.token = t;
    } else if (a == "--redis") {
      // Parsing here means a malformed URL ends the process with status 2 before any listener
      // starts.
      auto url = RedisURL::Parse(value());
      if (!url) usageError("--redis: " + url.error().Text());
      cfg.redis = *url;
    } else if (a == "--state") {
      cfg.stateFile = value();
    } else if (a == "--threads") {
      cfg.threads = int(number(a, value()));
    } else if (a == "--max-conns") {
      cfg.maxConnections = size_t(number(a, value()));
    } else if (a == "--max-hosts") {
      L.maxHosts = size_t(number(a, value()));
    } else if (a == "--conns-per-addr") {
      L.maxConnsPerAddr = size_t(number(a, value()));
    } else if (a == "--joiners-per-share") {
      L.maxReceiversPerShare = size_t(number(a, value()));
    } else if (a == "--join-rate-share") {
      L.joinRatePerShare = number(a, value());
      // The burst follows the rate: a rate of 4 gives 60. Without the option, both keep their
      // defaults.
      L.joinBurstPerShare = 15 * L.joinRatePerShare;
    } else if (a == "--join-rate-addr") {
      L.joinRatePerAddr = number(a, value());
      // Here the factor is 12, so a rate of 5 a second allows a burst of 60.
      L.joinBurstPerAddr = 12 * L.joinRatePerAddr;
    } else if (a == "--msg-rate") {
      L.msgRate = number(a, value());
      L.msgBurst = 2 * L.msgRate;
    } else if (a == "--write-timeout") {
      // Multiplying before the cast keeps fractions of a second: 1.5 becomes 1500 ms.
      cfg.writeTimeout = std::chrono::milliseconds(int64_t(1000 * number(a, value())));
    } else if (a == "--regs-per-addr") {
      // The option counts per minute but the rate is kept per second: 120 gives a burst of 120
      // refilled at 2 a second.
      L.hostBurstPerAddr = number(a, value());
      L.hostRatePerAddr = L.hostBurstPerAddr / 60;
    } else if (a == "--new-shares-per-addr") {
      // Sets only the burst; the refill rate is a separate limit and keeps its default.
      L.bindBurstPerAddr = number(a, value());
    } else if (a == "--binding-days") {
      double days = number(a, value());
      // The cap also keeps the conversion below in range: 36500 days are about 3.15e18
      // nanoseconds, which still fits a signed 64-bit count.
      if (days > 36500) usageError("--binding-days: at most 36500");
      // Going through seconds held as a double allows part days: 0.5 becomes 43200 seconds.
      L.bindingLife = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(86400 * days));
    } else if (a == "--redis-grace-days") {
      // Not read through number(), which refuses 0, because 0 is allowed here. The test !(days >=
      // 0) turns away NaN along with negative values.
      const char* v = value();
      char* end = nullptr;
      double days = strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(days >= 0) || days > 36500) usageError(a + " needs a number from 0 to 36500");
      L.lostStoreGrace = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(86400 * days));
      graceSet = true;
    } else if (a == "--idle-timeout") {
      L.idle = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(number(a, value())));
    } else {
      usageError("unknown option " + a);
    }
  }
  // Checks that involve several options wait until the loop is done, so the order of options on
  // the command line does not matter.
  if (!listenSet) usageError("--listen is required");
  // Must follow the loop to pick up --binding-days wherever it stood: with --binding-days 7 and no
  // grace option, the grace is 7 days too.
  if (!graceSet) L.lostStoreGrace = L.bindingLife;
  if (cfg.redis && !cfg.stateFile.empty()) usageError("--state is for a single instance; with --redis, bindings live in Redis");
  // Either half of the certificate pair counts as choosing that mode. So --tls-cert with --plain
  // gives 2 and is refused, and no choice gives 0. A lone half gives 1 and passes here, to be
  // caught by the two checks that follow.
  int modes = int(cfg.plain) + int(!s.devTLS.empty()) + int(!cfg.certFile.empty() || !cfg.keyFile.empty());
  if (modes != 1) usageError("choose one of --tls-cert/--tls-key, --dev-tls or --plain");
  if (!cfg.certFile.empty() && cfg.keyFile.empty()) usageError("--tls-cert needs --tls-key");
  if (cfg.certFile.empty() && !cfg.keyFile.empty()) usageError("--tls-key needs --tls-cert");
  return s;
}

// Points the configuration at the certificate to serve, making the development one if asked.
Status buildTLS(Settings& s) {
  // With --plain or a certificate pair the configuration is already complete.
  if (s.devTLS.empty()) return {};
  auto files = EnsureDevTLS(s.devTLS);
  if (!files) return std::unexpected(files.error());
  // Overwrites nothing: parseSettings refuses --dev-tls together with --tls-cert or --tls-key, so
  // both fields are still empty. The CA path is left out because only clients need it.
  s.cfg.certFile = files->cert;
  s.cfg.keyFile = files->key;
  return {};
}

// Starts the listeners and reports the address they got.
Result<std::unique_ptr<Server>> startListeners(const ServerConfig& cfg) {
  auto server = Server::Start(cfg, logLine);
  if (!server) return server;
  // The address is asked of the running server rather than taken from cfg.listen, because with
  // port 0 the real port is known only after binding. The usage text promises this wording, so
  // scripts may depend on it.
  logLine("listening on " + (*server)->Address() + (cfg.plain ? " (plain)" : " (tls)"));
  return server;
}

}  // namespace

// Returns 1 when the certificates or the listeners fail and 0 after a requested stop;
// parseSettings may end the process earlier with its own status.
int main(int argc, char** argv) {
  Settings settings = parseSettings(argc, argv);
  if (auto st = buildTLS(settings); !st) {
    fprintf(stderr, "quillfen-rendezvous: %s\n", st.error().what());
    return 1;
  }
  // Must run before startListeners. On POSIX it blocks SIGINT and SIGTERM, and new threads inherit
  // that mask; a thread started earlier could receive the signal and end the process without
  // reaching Stop.
  PrepareProcess();
  auto server = startListeners(settings.cfg);
  if (!server) {
    fprintf(stderr, "quillfen-rendezvous: %s\n", server.error().what());
    return 1;
  }
  // The main thread only waits here while the server runs on its own threads.
  WaitForStop();
  logLine("stopping");
  (*server)->Stop();
  // Written only once Stop has returned, so a log that ends at "stopping" shows that the shutdown
  // did not complete.
  logLine("stopped");
  return 0;
}
