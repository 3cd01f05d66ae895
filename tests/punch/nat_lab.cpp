#include "punch/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "portmap/miniupnpd_conf.h"
#include "punch/net.h"
#include "punch/stun.h"

namespace qf::punch::testing {

namespace {

// The owner's pid and a dash follow this directly, as in qfpn-1234-r1; cleanLeftoverLabs reads the
// pid back from that place.
constexpr char kPrefix[] = "qfpn-";
const char* const kStunIP1 = "203.0.113.1";
const char* const kStunIP2 = "203.0.113.2";

// The exit status is dropped and a failed popen gives an empty string, so a caller cannot tell a
// failed command from one that printed nothing.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  return out;
}

bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Kills what still runs inside a namespace, then removes it.
void removeNamespace(const std::string& ns) {
  std::istringstream pids(capture("ip netns pids " + ns + " 2>/dev/null"));
  for (std::string p; pids >> p;) {
    pid_t pid = pid_t(std::atoi(p.c_str()));
    // atoi gives 0 for text that is no number, and kill(0) would hit this whole process group, so
    // only pids above 1 pass.
    if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
  }
  quiet("ip netns del " + ns);
}

std::string pub(int k, int host) { return Format("198.51.100.%d", 16 * k + host); }

// Asks with SIGTERM, polls for about a second (50 times 20 ms), then kills. The child is reaped on
// either way out, so no zombie stays behind.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the loop has already reaped the child, this returns -1 and not 0, so no SIGKILL goes to a
  // pid that may belong to another process by now.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

}  // namespace

const char* routerName(Router r) {
  switch (r) {
    case Router::Open: return "open";
    case Router::Restricted: return "restricted";
    case Router::Random: return "random";
    case Router::Scattered: return "scattered";
    case Router::Ordered: return "ordered";
    case Router::Blocked: return "blocked";
    case Router::Gateway: return "gateway";
  }
  return "?";
}

void cleanLeftoverLabs() {
  std::istringstream list(capture("ip netns list 2>/dev/null"));
  for (std::string line; std::getline(list, line);) {
    // ip may print an id after the name, as in "name (id: 0)", so the name ends at the first
    // space.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    pid_t owner = pid_t(std::atoi(name.c_str() + std::strlen(kPrefix)));
    // Signal 0 only probes. ESRCH means the process is gone, while EPERM would mean it lives under
    // another user, so only ESRCH allows removal.
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) removeNamespace(name);
  }
}

std::optional<std::string> NatLab::Unavailable(const std::vector<Router>& homes) {
  if (geteuid() != 0) return "the NAT lab needs root";
  if (!quiet("ip netns list")) return "ip netns is not available";
  for (const char* tool : {"iptables", "turnserver", "conntrack"}) {
    if (!quiet(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
  }
  // The gateway tools are asked for only when a home uses them, so labs without a Gateway also run
  // on machines that lack miniupnpd.
  if (std::find(homes.begin(), homes.end(), Router::Gateway) != homes.end()) {
    for (const char* tool : {"miniupnpd", "nft"}) {
      if (!quiet(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
    }
  }
  return std::nullopt;
}

NatLab::NatLab(const std::vector<Router>& homes) : homes_(homes) {
  cleanLeftoverLabs();
  prefix_ = Format("%s%d-", kPrefix, int(getpid()));
  inet_ = prefix_ + "inet";
  char tmpl[] = "/tmp/qfpn-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (build(homes) && startStun() && startGateways()) return;
  if (error_.empty()) error_ = "lab set-up failed";
  error_ += "\n" + capture("tail -20 " + dir_ + "/lab.log " + dir_ + "/turn.out " + dir_ + "/miniupnpd*.log 2>/dev/null");
}

// Stops the servers first, then removes the namespaces newest first, and deletes the directory
// last because the servers write their logs there.
NatLab::~NatLab() {
  for (pid_t pid : gateways_) stop(pid);
  stop(turn_);
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) removeNamespace(*it);
  if (!dir_.empty()) quiet("rm -rf " + dir_);
}

// Stops an && chain at its first failure, with error_ naming that command. The output is appended,
// so lab.log holds the whole set-up in order.
bool NatLab::sh(const std::string& cmd) {
  std::string full = cmd + " >>" + dir_ + "/lab.log 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  error_ = "failed: " + cmd;
  return false;
}

bool NatLab::build(const std::vector<Router>& homes) {
  auto addNs = [&](const std::string& ns) {
    if (!sh("ip netns add " + ns)) return false;
    namespaces_.push_back(ns);
    return sh("ip -n " + ns + " link set lo up");
  };
  if (!addNs(inet_)) return false;
  if (!sh(Format("ip -n %s addr add %s/32 dev lo", inet_.c_str(), kStunIP1)) ||
      !sh(Format("ip -n %s addr add %s/32 dev lo", inet_.c_str(), kStunIP2)) ||
      !sh("ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1")) {
    return false;
  }
  for (size_t i = 0; i < homes.size(); ++i) {
    const int k = int(i) + 1;
    const std::string r = Format("%sr%d", prefix_.c_str(), k);
    const std::string h = Format("%sh%d", prefix_.c_str(), k);
    const std::string ipt = "ip netns exec " + r + " iptables ";
    if (!addNs(r) || !addNs(h)) return false;
    bool ok = sh(Format("ip -n %s link add w%d type veth peer name wan netns %s", inet_.c_str(), k, r.c_str())) &&
              sh(Format("ip -n %s addr add %s/28 dev w%d", inet_.c_str(), pub(k, 14).c_str(), k)) &&
              sh(Format("ip -n %s link set w%d up", inet_.c_str(), k)) &&
              sh(Format("ip -n %s addr add %s/28 dev wan", r.c_str(), pub(k, 1).c_str())) &&
              sh(Format("ip -n %s link set wan up", r.c_str())) &&
              sh(Format("ip -n %s route add default via %s", r.c_str(), pub(k, 14).c_str())) &&
              sh(Format("ip -n %s link add lan type veth peer name eth0 netns %s", r.c_str(), h.c_str())) &&
              sh(Format("ip -n %s addr add 10.%d.0.1/24 dev lan", r.c_str(), k)) &&
              sh(Format("ip -n %s link set lan up", r.c_str())) &&
              sh(Format("ip -n %s addr add 10.%d.0.2/24 dev eth0", h.c_str(), k)) &&
              sh(Format("ip -n %s link set eth0 up", h.c_str())) &&
              sh(Format("ip -n %s route add default via 10.%d.0.1", h.c_str(), k)) &&
              sh("ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1");
    if (!ok) return false;
    const std::string wanIP = pub(k, 1);
    switch (homes[i]) {
      case Router::Open:
        // Endpoint-independent filtering too: whatever reaches a mapped port gets in.
        ok = sh(ipt + "-t nat -A POSTROUTING -o wan -j MASQUERADE") &&
             sh(ipt + Format("-t nat -A PREROUTING -i wan -p udp -j DNAT --to-destination 10.%d.0.2", k));
        break;
      case Router::Restricted:
        ok = sh(ipt + "-t nat -A POSTROUTING -o wan -j MASQUERADE") &&
             sh(ipt + "-A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT") &&
             sh(ipt + "-A FORWARD -i wan -j DROP");
        break;
      case Router::Random:
        ok = sh(ipt + "-t nat -A POSTROUTING -o wan -j MASQUERADE --random-fully");
        break;
      case Router::Scattered:
        for (int extra = 2; extra <= 4 && ok; ++extra) {
          ok = sh(Format("ip -n %s addr add %s/28 dev wan", r.c_str(), pub(k, extra).c_str()));
        }
        ok = ok && sh(ipt + Format("-t nat -A POSTROUTING -o wan -j SNAT --to-source %s-%s --random-fully",
                                    wanIP.c_str(), pub(k, 4).c_str()));
        break;
      case Router::Ordered: {
        const char* dests[3][2] = {{kStunIP1, "3478"}, {kStunIP2, "3478"}, {kStunIP1, "443"}};
        for (int d = 0; d < 3 && ok; ++d) {
          ok = sh(ipt + Format("-t nat -A POSTROUTING -o wan -p udp -d %s --dport %s -j SNAT --to-source %s:%d",
                                dests[d][0], dests[d][1], wanIP.c_str(), 40000 + d));
        }
        ok = ok && sh(ipt + "-t nat -A POSTROUTING -o wan -j MASQUERADE");
        break;
      }
      case Router::Blocked:
        ok = sh(ipt + "-t nat -A POSTROUTING -o wan -j MASQUERADE") && sh(ipt + "-A FORWARD -o wan -p udp -j DROP");
        break;
      case Router::Gateway: {
        // Only what comes back on a known connection or through a door miniupnpd opened gets in.
        const std::string rules = Format("%s/rules-%d.nft", dir_.c_str(), k);
        std::ofstream(rules) << labrouter::MiniupnpdTables("wan");
        ok = sh("ip netns exec " + r + " nft -f " + rules);
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool NatLab::startStun() {
  // Two -L addresses on port 3478 plus the alternative port 443 provide the endpoints StunServers
  // lists. -n keeps turnserver from reading a configuration file of the machine.
  std::vector<std::string> args = {"ip",          "netns",
                                   "exec",        inet_,
                                   "turnserver",  "-n",
                                   "--stun-only", "--no-cli",
                                   "--no-tls",    "--no-dtls",
                                   "-L",          kStunIP1,
                                   "-L",          kStunIP2,
                                   "-p",          "3478",
                                   "--alt-listening-port", "443",
                                   "--no-auth",   "--fingerprint",
                                   "--log-file",  dir_ + "/turn.log",
                                   "--simple-log", "--pidfile",
                                   dir_ + "/turn.pid"};
  turn_ = spawn(std::move(args), dir_ + "/turn.out");
  if (turn_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // Ready once every endpoint answers from inside the internet namespace.
  std::vector<Addr4> servers;
  for (const std::string& s : StunServers()) servers.push_back(*Addr4::Parse(s));
  bool ready = false;
  InNamespace(inet_, [&] {
    auto sock = UdpSocket::Open();
    if (!sock) return;
    // A round counts only if all three servers answer in it; answers are not added up over rounds.
    // If the namespace or the socket cannot be opened, ready stays false and the start fails too.
    for (int i = 0; i < 50 && !ready; ++i) {
      auto got = bindings(Context::Background(), *sock, servers, std::chrono::milliseconds(200), 0);
      ready = std::all_of(got.begin(), got.end(), [](const auto& a) { return a.has_value(); });
    }
  });
  if (!ready) error_ = "STUN servers did not answer";
  return ready;
}

// argv points into args, which is this function's own copy and lives until exec. Both are built
// before the fork, so the child has nothing left to allocate for them.
pid_t NatLab::spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  execvp(argv[0], argv.data());
  // Reached only when exec failed. _exit skips the exit handlers and stream buffers the child
  // copied from the test process.
  _exit(127);
}

bool NatLab::startGateways() {
  for (size_t i = 0; i < homes_.size(); ++i) {
    if (homes_[i] != Router::Gateway) continue;
    const int k = int(i) + 1;
    labrouter::MiniupnpdSettings s;
    s.wanIf = "wan";
    s.lanIf = "lan";
    s.lanNet = Format("10.%d.0.0/24", k);
    s.httpPort = 46001;
    s.stunHost = kStunIP1;
    const std::string conf = Format("%s/miniupnpd-%d.conf", dir_.c_str(), k);
    const std::string log = Format("%s/miniupnpd-%d.log", dir_.c_str(), k);
    std::ofstream(conf) << labrouter::MiniupnpdConfig(s);
    pid_t pid = spawn({"ip", "netns", "exec", RouterNamespace(i), "miniupnpd", "-f", conf, "-P",
                       Format("%s/miniupnpd-%d.pid", dir_.c_str(), k), "-d"},
                      log);
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    gateways_.push_back(pid);
    if (!labrouter::WaitForwarding(log, std::chrono::seconds(5))) {
      error_ = "miniupnpd did not enable forwarding";
      return false;
    }
  }
  return true;
}

std::vector<std::string> NatLab::StunServers() const {
  return {Format("%s:3478", kStunIP1), Format("%s:3478", kStunIP2), Format("%s:443", kStunIP1)};
}

// For a Scattered home this is only the first of its four public addresses.
std::string NatLab::PublicIP(size_t home) const { return pub(int(home) + 1, 1); }

std::string NatLab::RouterNamespace(size_t home) const {
  return Format("%sr%d", prefix_.c_str(), int(home) + 1);
}

std::string NatLab::GatewayLog(size_t home) const {
  std::ifstream f(Format("%s/miniupnpd-%d.log", dir_.c_str(), int(home) + 1));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string NatLab::Output(const std::string& ns, const std::string& cmd) const {
  return capture("ip netns exec " + ns + " " + cmd + " 2>&1");
}

std::string NatLab::HomeNamespace(size_t home) const { return Format("%sh%d", prefix_.c_str(), int(home) + 1); }

void NatLab::InHome(size_t home, const std::function<void()>& fn) const { InNamespace(HomeNamespace(home), fn); }

// setns moves only the calling thread, so a short-lived thread enters the namespace and the caller
// stays where it was. The join lets fn use the caller's locals by reference.
void NatLab::InNamespace(const std::string& ns, const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    // Never run outside the lab: the code under test would reach the real network.
    if (!entered) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      return;
    }
    fn();
  });
  t.join();
}

}  // namespace qf::punch::testing
