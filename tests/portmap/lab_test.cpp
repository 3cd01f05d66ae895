// A home network built from network namespaces: a LAN host, a router running miniupnpd (PCP,
// NAT-PMP, UPnP IGD) with Linux NAT, and an "internet" host running coturn as STUN server.
// Every namespace starts with "qfpm-" and is removed on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>
#include <utility>

#include "portmap/miniupnpd_conf.h"
#include "portmap/portmap.h"

// posix_spawnp takes the environment explicitly, and POSIX leaves this declaration to the program.
// It must stay at global scope to name the C library's variable.
extern char** environ;

namespace qf::portmap {
namespace {

using namespace std::chrono_literals;

// These addresses repeat the ones build() assigns in its shell commands, so both places have to
// change together.
const IP4 kClient{192, 168, 77, 2};
const IP4 kRouterLan{192, 168, 77, 1};
const IP4 kRouterWan{203, 0, 113, 2};
const IP4 kInternet{203, 0, 113, 1};
constexpr uint16_t kHTTPPort = 46001;

// Returns the command's exit status, or -1 when it did not exit normally, for example when a
// signal ended it.
int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Returns standard output alone. A failing command often yields an empty string, which
// waitListening reads as "nothing there yet".
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool have(const char* tool) { return sh(std::string("command -v ") + tool) == 0; }

// Runs f on a thread inside network namespace `ns`; sockets it opens stay in that namespace.
template <typename F>
auto inNetns(const std::string& ns, F f) -> decltype(f()) {
  // setns with CLONE_NEWNET moves just the calling thread, so a short-lived thread enters the
  // namespace and the test's own thread stays where it was. The future hands back f's result, or
  // rethrows what it threw.
  std::packaged_task<decltype(f())()> task([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) Fatal("lab: cannot enter namespace " + ns);
    close(fd);
    return f();
  });
  auto fut = task.get_future();
  std::thread t(std::move(task));
  t.join();
  return fut.get();
}

// Starts argv[0], looked up in PATH, with standard output dropped and standard error written to
// log. Returns the child's pid, which the caller must pass to stop() to have it reaped, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawnp returns an error number and may leave pid unspecified on failure, so -1 is set
  // again.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Asks with SIGTERM, polls for about 2 s (100 times 20 ms), then kills. Setting pid to -1 makes a
// second call do nothing. The guard matters because kill() with 0 or -1 would signal the whole
// process group or every process it may reach.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

enum class Proto { PCP, NATPMP, UPnP };

// Each test gets fresh namespaces and a STUN server from SetUp. The router daemon is not started
// there: the test calls startRouter with its parameter, which decides the one protocol left
// working.
class PortmapLab : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the lab needs root (network namespaces)";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "ip netns is not available";
    for (const char* tool : {"miniupnpd", "turnserver", "nft"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    cleanLeftovers();
    // The pid in the name is what cleanLeftovers reads back to tell a live run from a dead one, so
    // the form "qfpm-<pid>-" must stay the same in both places.
    prefix_ = "qfpm-" + std::to_string(getpid()) + "-";
    lan_ = prefix_ + "lan";
    rtr_ = prefix_ + "rtr";
    wan_ = prefix_ + "wan";
    dir_ = std::filesystem::temp_directory_path() / ("qfpm-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    build();
  }

  void TearDown() override {
    // Printed before the directory goes, since the log lies in it.
    if (HasFailure() && !dir_.empty()) {
      std::ifstream f(dir_ / "miniupnpd.log");
      std::stringstream ss;
      ss << f.rdbuf();
      std::printf("miniupnpd log:\n%s\n", ss.str().c_str());
    }
    // The daemons stop before the namespaces are deleted, because a namespace lives on without its
    // name while a process still runs in it. After a skipped SetUp the pids are -1 and the names
    // empty, so nothing is done.
    stop(miniupnpd_);
    stop(stun_);
    for (const auto& ns : {lan_, rtr_, wan_})
      if (!ns.empty()) sh("ip netns delete " + ns);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Namespaces of earlier runs whose process is gone.
  static void cleanLeftovers() {
    std::istringstream in(capture("ip netns list"));
    std::string line;
    while (std::getline(in, line)) {
      // The list may show an id after the name, as in "qfpm-1234-lan (id: 0)", so the line is cut
      // at the first space.
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("qfpm-", 0) != 0) continue;
      // For "qfpm-1234-lan" the next dash is at 9, which leaves "1234". If /proc/1234 exists the
      // namespace is kept, so runs going on at the same time do not delete each other's.
      std::string pid = name.substr(5, name.find('-', 5) - 5);
      if (!pid.empty() && std::filesystem::exists("/proc/" + pid)) continue;
      sh("ip netns delete " + name);
    }
  }

  // ASSERT leaves only this function, so build() carries on after a failed command. The failure is
  // still fatal for the test: gtest does not run the body after it.
  void run(const std::string& cmd) { ASSERT_EQ(sh(cmd), 0) << cmd; }
  void in(const std::string& ns, const std::string& cmd) { run("ip netns exec " + ns + " " + cmd); }

  void build() {
    for (const auto& ns : {lan_, rtr_, wan_}) {
      run("ip netns add " + ns);
      in(ns, "ip link set lo up");
    }
    // Both ends of each pair are created right inside their namespaces, so the names never appear
    // among the host's own interfaces.
    run("ip link add lan0 netns " + lan_ + " type veth peer name rlan0 netns " + rtr_);
    run("ip link add wan0 netns " + wan_ + " type veth peer name rwan0 netns " + rtr_);
    in(lan_, "ip addr add 192.168.77.2/24 dev lan0");
    in(lan_, "ip link set lan0 up");
    in(lan_, "ip route add default via 192.168.77.1");
    in(rtr_, "ip addr add 192.168.77.1/24 dev rlan0");
    in(rtr_, "ip addr add 203.0.113.2/24 dev rwan0");
    in(rtr_, "ip link set rlan0 up");
    in(rtr_, "ip link set rwan0 up");
    in(rtr_, "sysctl -q -w net.ipv4.ip_forward=1");
    in(wan_, "ip addr add 203.0.113.1/24 dev wan0");
    // The STUN server listens on two addresses and two ports, which STUN's tests of NAT behaviour
    // need.
    in(wan_, "ip addr add 203.0.113.3/24 dev wan0");
    in(wan_, "ip link set wan0 up");
    // The tables miniupnpd's nftables backend fills, and the home NAT itself.
    std::ofstream(dir_ / "rules.nft") << labrouter::MiniupnpdTables("rwan0");
    // The temporary stream above is destroyed at the end of its statement, so the rules are
    // flushed to disk before nft reads them.
    in(rtr_, "nft -f " + (dir_ / "rules.nft").string());
    // "ip netns exec" replaces itself with the command it runs, so the pid kept here is the
    // server's own and stop() signals it directly.
    stun_ = spawn({"ip", "netns", "exec", wan_, "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L",
                   "203.0.113.1", "-L", "203.0.113.3", "-p", "3478", "--alt-listening-port", "3479", "--no-auth", "--fingerprint", "--log-file", (dir_ / "turn.log").string(),
                   "--simple-log", "--pidfile", (dir_ / "turn.pid").string()});
    ASSERT_GT(stun_, 0);
    ASSERT_TRUE(waitListening(wan_, "-lun", 3478)) << "STUN server did not start";
  }

  // With -H, ss prints no heading, so any output means a socket is bound to the port. Gives up
  // after 150 rounds of 20 ms, about 3 s plus the time ss itself takes.
  bool waitListening(const std::string& ns, const char* flags, uint16_t port) {
    for (int i = 0; i < 150; ++i) {
      auto out = capture("ip netns exec " + ns + " ss -H " + flags + " 'sport = :" + std::to_string(port) + "'");
      if (!out.empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // UPnP runs with NAT-PMP and PCP switched off. The other two cases share one configuration and
  // differ only in the packet filter below, so a mapping can come from a single protocol.
  void startRouter(Proto p) {
    bool upnp = p == Proto::UPnP;
    labrouter::MiniupnpdSettings conf;
    conf.wanIf = "rwan0";
    conf.lanIf = "rlan0";
    conf.lanNet = "192.168.77.0/24";
    conf.httpPort = kHTTPPort;
    conf.upnp = upnp;
    conf.natpmp = !upnp;
    conf.stunHost = "203.0.113.1";
    std::ofstream(dir_ / "miniupnpd.conf") << labrouter::MiniupnpdConfig(conf);
    if (p == Proto::NATPMP) {
      // miniupnpd answers PCP and NAT-PMP together; drop PCP (version 2) so that only NAT-PMP is left.
      in(rtr_, "nft add table inet qfpmlab");
      // Priority -10 puts this chain ahead of ordinary filter chains at 0, and the accept policy
      // lets everything but the dropped packets go on to them. The quotes keep the shell from
      // splitting at the semicolons.
      in(rtr_, "nft 'add chain inet qfpmlab input { type filter hook input priority -10; policy accept; }'");
      // Reads 8 bits at bit 64 of the transport header. A UDP header is 8 bytes long, so that is
      // the first payload byte, the version: 2 is dropped, and NAT-PMP's 0 passes.
      in(rtr_, "nft add rule inet qfpmlab input udp dport 5351 @th,64,8 2 drop");
    }
    miniupnpd_ = spawn({"ip", "netns", "exec", rtr_, "miniupnpd", "-f", (dir_ / "miniupnpd.conf").string(), "-P",
                        (dir_ / "miniupnpd.pid").string(), "-d"},
                       (dir_ / "miniupnpd.log").string());
    ASSERT_GT(miniupnpd_, 0);
    bool enabled = labrouter::WaitForwarding(dir_ / "miniupnpd.log", 5000ms);
    ASSERT_TRUE(enabled) << "miniupnpd did not enable forwarding";
    if (upnp) ASSERT_TRUE(waitListening(rtr_, "-ltn", kHTTPPort)) << "miniupnpd did not start";
    else ASSERT_TRUE(waitListening(rtr_, "-lun", 5351)) << "miniupnpd did not start";
  }

  std::string redirects() { return capture("ip netns exec " + rtr_ + " nft list chain inet filter prerouting_miniupnpd"); }

  std::string prefix_, lan_, rtr_, wan_;
  std::filesystem::path dir_;
  pid_t stun_ = -1, miniupnpd_ = -1;
};

// Builds a STUN binding request whose only attribute is USERNAME (type 6). The value is padded to
// a multiple of 4, but the attribute's length stays unpadded: "labufrag:peer" has 13 bytes, takes
// 16, and makes a packet of 40.
Bytes binding(const std::string& user) {
  Bytes b(20, 0);
  b[1] = 1;
  PutU32BE(&b[4], 0x2112A442);
  b.resize(24 + ((user.size() + 3) & ~size_t(3)), 0);
  PutU16BE(&b[20], 6);
  PutU16BE(&b[22], uint16_t(user.size()));
  std::copy(user.begin(), user.end(), b.begin() + 24);
  // The header's length field leaves out the 20-byte header itself, so a packet of 40 bytes says
  // 20.
  PutU16BE(&b[2], uint16_t(b.size() - 20));
  return b;
}

// Gives nullopt for a passed deadline and for any other read that is not Ok.
std::optional<Bytes> readWithin(UdpConn& c, std::chrono::milliseconds d) {
  c.SetReadDeadline(SystemClock().Now() + d);
  std::vector<uint8_t> buf(2048);
  auto r = c.ReadFrom(buf);
  if (r.status != ReadStatus::Ok) return std::nullopt;
  return Bytes(buf.begin(), buf.begin() + long(r.n));
}

TEST_P(PortmapLab, MapsForwardsAndRemoves) {
  Proto p = GetParam();
  startRouter(p);
  // An ASSERT inside startRouter returns only from startRouter, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  const char* want = p == Proto::PCP ? "pcp:mapped" : p == Proto::NATPMP ? "natpmp:mapped" : "upnp:mapped";

  auto gw = inNetns(lan_, [] { return Discover(); });
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(gw->gateway, kRouterLan);
  EXPECT_EQ(gw->local, kClient);
  EXPECT_EQ(gw->iface, "lan0");

  auto start = std::chrono::steady_clock::now();
  auto out = inNetns(lan_, [] { return mapPort(Context::Background(), Options{}, MapRequest::UDP()); });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("lab: %s in %lld ms, external %s\n", out.text.c_str(), static_cast<long long>(took.count()),
              out.mapping ? out.mapping->External.String().c_str() : "-");
  auto m = out.mapping;
  // Removal talks to the router from the LAN namespace, also when an assertion ends the test early.
  struct CloseInLan {
    std::string ns;
    std::shared_ptr<Mapping> m;
    ~CloseInLan() {
      if (m) inNetns(ns, [this] {
          m->Close();
          return 0;
        });
    }
  } guard{lan_, m};
  ASSERT_EQ(out.text, want);
  EXPECT_EQ(m->External.ip, kRouterWan);
  EXPECT_LT(took, 3s);
  EXPECT_NE(redirects().find(std::to_string(m->External.port)), std::string::npos) << redirects();

  // The other peer reaches the mapped socket through the router; the bridge relays both ways.
  auto bridge = inNetns(lan_, [&] { return m->Bridge("labufrag"); });
  ASSERT_TRUE(bridge) << bridge.error().Text();
  auto peer = inNetns(wan_, [] { return UdpConn::Open(Addr4{kInternet, 0}); });
  auto engine = inNetns(lan_, [] { return UdpConn::Open(Addr4{kClient, 0}); });
  ASSERT_TRUE(peer && engine);
  (*peer)->SendTo(binding("labufrag:peer"), m->External);
  // The bridge learns its remote on another thread, so this polls for up to about 1 s. The
  // username starts with the fragment given to Bridge, which is what marks the sender as the
  // remote.
  for (int i = 0; i < 200 && !(*bridge)->Remote(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*bridge)->Remote()) << "nothing arrived through the mapping";
  // The router rewrites the destination of a forwarded datagram and not its source, so the peer's
  // own address is expected here.
  EXPECT_EQ(*(*bridge)->Remote(), (*peer)->LocalAddr());
  // The engine's first datagram is its connectivity check, which makes it the bridge's peer.
  Bytes check = binding("peer:labufrag");
  (*engine)->SendTo(check, (*bridge)->Addr());
  auto atPeer = readWithin(**peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(*atPeer, check);
  (*engine)->SendTo(ToBytes("to peer"), (*bridge)->Addr());
  atPeer = readWithin(**peer, 1000ms);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(ToString(*atPeer), "to peer");
  (*peer)->SendTo(ToBytes("to engine"), m->External);
  auto atEngine = readWithin(**engine, 1000ms);
  ASSERT_TRUE(atEngine);
  EXPECT_EQ(ToString(*atEngine), "to engine");

  std::string port = std::to_string(m->External.port);
  inNetns(lan_, [&] {
    m->Close();
    return 0;
  });
  // Looked up without waiting, so the rule has to be gone from the router by the time Close
  // returns.
  EXPECT_EQ(redirects().find(port), std::string::npos) << "Close removes the mapping: " << redirects();
}

// A listening TCP socket; the accepted connection's first bytes.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() = default;
  // The descriptor has one owner: the source is left with -1, so its destructor closes nothing.
  // The move is needed to carry a Listener out of inNetns.
  Listener(Listener&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

Listener listenOn(const IP4& ip) {
  Listener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr4{ip, 0}.Sockaddr();
  // On failure the port stays 0, which the caller checks, and the Listener's destructor still
  // closes the socket.
  if (bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l.fd, 4) != 0) return l;
  socklen_t len = sizeof sa;
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  l.port = Addr4::From(sa).port;
  return l;
}

// Connects from the current namespace and sends `text`; true when it went out.
bool connectAndSend(const Addr4& to, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send timeout also limits connect, so a door that drops packets fails after 2 s
  // instead of holding the test for minutes.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa = to.Sockaddr();
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  close(fd);
  return ok;
}

// Returns an empty string on a timeout, an error or a connection closed without data. One read of
// 64 bytes is enough for the short texts used here, at most "door 65535".
std::string acceptAndRead(int lfd) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return "";
  int c = accept(lfd, nullptr, nullptr);
  if (c < 0) return "";
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ssize_t n = recv(c, buf, sizeof buf, 0);
  close(c);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST_P(PortmapLab, TCPDoorForwards) {
  Proto p = GetParam();
  startRouter(p);
  if (HasFatalFailure()) return;
  Listener l = inNetns(lan_, [] { return listenOn(kClient); });
  ASSERT_GT(l.port, 0);
  // 443 is only the port asked for. The router may grant another, so the doors below are taken
  // from the mapping.
  auto out = inNetns(lan_, [&] { return mapPort(Context::Background(), Options{}, MapRequest::TCP(l.port, 443)); });
  auto m = out.mapping;
  struct CloseInLan {
    std::string ns;
    std::shared_ptr<Mapping> m;
    ~CloseInLan() {
      if (m) inNetns(ns, [this] {
          m->Close();
          return 0;
        });
    }
  } guard{lan_, m};
  ASSERT_EQ(out.text, p == Proto::PCP ? "pcp:mapped" : p == Proto::NATPMP ? "natpmp:mapped" : "upnp:mapped");
  auto lines = m->Candidates();
  std::printf("lab: TCP door %s, %zu candidate line(s), first: %s\n", m->External.String().c_str(), lines.size(), lines[0].c_str());

  // Every advertised door reaches the listener from the internet side.
  std::vector<uint16_t> doors{m->External.port};
  // Starts at 1 because the first door is External, already in the list. Without UPnP doors the
  // loop adds nothing, and one candidate line is expected.
  for (size_t i = 1; i < m->upnpDoors.size(); ++i) doors.push_back(m->upnpDoors[i].ext);
  ASSERT_EQ(lines.size(), doors.size());
  for (uint16_t port : doors) {
    // The port is part of the text, so a connection that came through a different door cannot pass
    // for this one.
    std::string text = "door " + std::to_string(port);
    // Needs no inNetns: the listening socket keeps the namespace it was opened in, whichever
    // thread accepts on it.
    auto got = std::async(std::launch::async, [&] { return acceptAndRead(l.fd); });
    EXPECT_TRUE(inNetns(wan_, [&] { return connectAndSend(Addr4{kRouterWan, port}, text); })) << port;
    EXPECT_EQ(got.get(), text);
  }
  inNetns(lan_, [&] {
    m->Close();
    return 0;
  });
  // The search includes "dport" so that the same digits elsewhere in the listing, such as in a
  // forwarding target, do not count.
  for (uint16_t port : doors) EXPECT_EQ(redirects().find("dport " + std::to_string(port)), std::string::npos) << redirects();
}

INSTANTIATE_TEST_SUITE_P(EachProtocolAlone, PortmapLab, ::testing::Values(Proto::PCP, Proto::NATPMP, Proto::UPnP),
                         [](const auto& info) {
                           // gtest appends this to the test name, as in "TCPDoorForwards/PCP", and
                           // does not accept a dash there, hence "NATPMP".
                           return info.param == Proto::PCP ? "PCP" : info.param == Proto::NATPMP ? "NATPMP" : "UPnP";
                         });

}  // namespace
}  // namespace qf::portmap
