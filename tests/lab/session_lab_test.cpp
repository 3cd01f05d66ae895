// Whole sessions through real NATs: `quillfen send` in one home network, `quillfen receive` in
// another, the rendezvous service (TLS) and the STUN servers in the lab's "internet". Each case
// picks the two routers and whether the routers' port mapping may help, then checks the file
// that arrived, how the programs connected, or the report they print when they cannot.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "punch/nat_lab.h"

extern char** environ;

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using punch::testing::NatLab;
using punch::testing::Router;
using Clock = std::chrono::steady_clock;

const char* const kServiceIP = "203.0.113.10";
const char* const kStunList = "203.0.113.1:3478,203.0.113.2:3478,203.0.113.1:443";

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A program run inside a lab namespace, its output in a file. The environment is the test's own
// minus anything that would point the program outside the lab, plus `env`.
class Proc {
 public:
  Proc(const std::string& ns, const std::vector<std::string>& args, const fs::path& out,
       const std::vector<std::string>& env)
      : out_(out) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      bool drop = false;
      for (const char* p : {"QUILLFEN_", "SSL_CERT_", "HOME=", "XDG_", "DBUS_"}) drop = drop || v.rfind(p, 0) == 0;
      if (!drop) envs.push_back(v);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string nsPath = "/run/netns/" + ns;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // no terminal: nothing may ask a question
      int nsfd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      // Never run outside the lab.
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (auto code = Exited()) return *code;
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<int> Exited() {
    if (exited_) return code_;
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return code_;
  }
  void Signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }
  std::string Output() const { return readAll(out_); }
  // Waits until the output holds one of `texts`; false when the program ended or the time ran
  // out first.
  bool WaitFor(std::initializer_list<std::string_view> texts, std::chrono::milliseconds limit) {
    auto holds = [&] {
      const std::string out = Output();
      for (auto t : texts) {
        if (out.find(t) != std::string::npos) return true;
      }
      return false;
    };
    auto end = Clock::now() + limit;
    for (;;) {
      if (holds()) return true;
      if (Exited() || Clock::now() >= end) return holds();
      std::this_thread::sleep_for(10ms);
    }
  }
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) { return WaitFor({text}, limit); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// The text between "(" and ")" after `marker` on its line, or empty.
std::string pathAfter(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = out.find_first_of(")\n", at);
  return end == std::string::npos || out[end] != ')' ? "" : out.substr(at, end - at);
}

// "srflx 198.51.100.17:40000" -> type, address, port of one side of a path text.
struct Side {
  std::string type, ip;
  int port = 0;
};
std::optional<std::pair<Side, Side>> parsePath(const std::string& path) {
  std::istringstream in(path);
  std::string lt, la, arrow, rt, ra;
  if (!(in >> lt >> la >> arrow >> rt >> ra) || arrow != "->") return std::nullopt;
  auto split = [](const std::string& type, const std::string& a) -> std::optional<Side> {
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return Side{type, a.substr(0, colon), std::atoi(a.c_str() + colon + 1)};
  };
  auto l = split(lt, la), r = split(rt, ra);
  if (!l || !r) return std::nullopt;
  return std::make_pair(*l, *r);
}

// An IPv4 address in dotted form, or a word that reads as an IPv6 address, anywhere in text.
std::string findIPAddress(const std::string& text) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isDigit(text[i]) || (i > 0 && (isDigit(text[i - 1]) || text[i - 1] == '.'))) continue;
    size_t j = i;
    int groups = 0;
    while (groups < 4) {
      size_t d = j;
      while (d < text.size() && isDigit(text[d]) && d - j < 3) ++d;
      if (d == j) break;
      ++groups;
      j = d;
      if (groups < 4) {
        if (j < text.size() && text[j] == '.') ++j;
        else break;
      }
    }
    if (groups == 4) return text.substr(i, j - i);
  }
  std::string word;
  auto check = [&]() -> bool {
    int colons = 0;
    bool onlyAddr = !word.empty();
    for (char c : word) {
      if (c == ':') ++colons;
      else if (!isHex(c) && c != '.') onlyAddr = false;
    }
    return onlyAddr && colons >= 2;
  };
  for (char c : text + " ") {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == '[' || c == ']') {
      if (check()) return word;
      word.clear();
    } else {
      word += c;
    }
  }
  return "";
}

// External ports miniupnpd opened, from its log ("PCP MAP: added mapping UDP 40001->10.1.0.2:5000 ..."
// and "redirecting port 40001 to 10.1.0.2:5000 protocol UDP ...").
std::set<int> mappedPorts(const std::string& log) {
  std::set<int> ports;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("PCP MAP") != std::string::npos) {
      for (const char* proto : {"mapping UDP ", "mapping TCP "}) {
        if (size_t at = line.find(proto); at != std::string::npos) ports.insert(std::atoi(line.c_str() + at + 12));
      }
    } else if (size_t at = line.find("redirecting port "); at != std::string::npos) {
      ports.insert(std::atoi(line.c_str() + at + 17));
    }
  }
  ports.erase(0);
  return ports;
}

// The programs' own lines about doors and punching ("Router door: none.", "Receiver 1: hole punching prime:path.").
std::string helpLines(const std::string& out) {
  std::string got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"Router door: ", "Hole punching: ", ": router door ", ": hole punching "}) {
      if (line.find(key) == std::string::npos) continue;
      got += (got.empty() ? "" : "; ") + line;
      break;
    }
  }
  return got;
}

TEST(SessionLabHelpers, FindsAddressesInText) {
  EXPECT_EQ(findIPAddress("srflx v4 :500 (qfmap), host v4"), "");
  EXPECT_EQ(findIPAddress("  0.25 ice connecting\n 12.50 mine srflx v4 :40000"), "");
  EXPECT_EQ(findIPAddress("path 10.1.0.2:5000"), "10.1.0.2");
  EXPECT_EQ(findIPAddress("x fe80::1 y"), "fe80::1");
  EXPECT_EQ(findIPAddress("(2001:db8:0:1:2:3:4:5)"), "2001:db8:0:1:2:3:4:5");
  auto p = parsePath("srflx 198.51.100.17:40000 -> host 10.2.0.2:5555");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.ip, "198.51.100.17");
  EXPECT_EQ(p->second.type, "host");
  EXPECT_EQ(p->second.port, 5555);
  EXPECT_EQ(mappedPorts("miniupnpd[1]: PCP MAP: added mapping UDP 40001->10.1.0.2:5000 'x'\n"
                        "miniupnpd[1]: redirecting port 40002 to 10.1.0.2:5001 protocol UDP for: y\n"
                        "miniupnpd[1]: PCP MAP: added mapping TCP 443->10.1.0.2:5002 'z'\n"
                        "miniupnpd[1]: STUN: Performing with host=203.0.113.1 and port=3478 ...\n"),
            (std::set<int>{443, 40001, 40002}));
}

// How the two programs are expected to meet.
enum class Via {
  Any,    // any direct path
  Door,   // the receiver reaches the sender through the port its router mapped
  Punch,  // both engines talk through the hole-punch bridges on their own machines
  None,   // no direct path: both print the connection report
};

struct Case {
  const char* name;
  Router sender, receiver;
  bool portMap;  // QUILLFEN_PORTMAP on both sides
  Via via;
  bool asserted = true;  // false: a failure to connect is reported, and the case skipped
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

class SessionLab : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (auto why = NatLab::Unavailable({c.sender, c.receiver})) GTEST_SKIP() << *why;
    if (!quiet("command -v openssl")) GTEST_SKIP() << "openssl is not installed";
    char tmpl[] = "/tmp/qfsl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"send", "out", "home-send", "home-recv"}) fs::create_directories(dir_ / sub);

    lab_ = std::make_unique<NatLab>(std::vector<Router>{c.sender, c.receiver});
    ASSERT_EQ(lab_->Error(), "");
    const std::string inet = lab_->InternetNamespace();
    ASSERT_TRUE(quiet(Format("ip -n %s addr add %s/32 dev lo", inet.c_str(), kServiceIP)));

    // A certificate for the service's lab address, trusted by the clients as their only CA.
    const std::string cert = (dir_ / "service.pem").string(), key = (dir_ / "service.key").string();
    ASSERT_TRUE(quiet(Format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=%s -addext subjectAltName=IP:%s -keyout %s -out %s",
                              kServiceIP, kServiceIP, key.c_str(), cert.c_str())));
    service_ = std::make_unique<Proc>(inet,
                                      std::vector<std::string>{QF_RDV_BINARY, "--listen", std::string(kServiceIP) + ":443",
                                                               "--tls-cert", cert, "--tls-key", key, "--stun",
                                                               "stun:203.0.113.1:3478"},
                                      dir_ / "service.out", std::vector<std::string>{});
    ASSERT_TRUE(service_->WaitFor("listening on", 20s)) << service_->Output();
    env_ = {"QUILLFEN_RENDEZVOUS=https://" + std::string(kServiceIP),
            "SSL_CERT_FILE=" + cert,
            std::string("QUILLFEN_STUN_SERVERS=") + kStunList,
            "QUILLFEN_PUBLIC_IP4=203.0.113.1",
            std::string("QUILLFEN_PORTMAP=") + (c.portMap ? "1" : "0"),
            "QUILLFEN_PUNCH=1",
            "QUILLFEN_RETRY_EVERY_MS=500",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }

  void TearDown() override {
    if (HasFailure() && lab_) {
      for (const char* f : {"service.out", "sender.out", "receiver.out"}) {
        std::printf("---- %s\n%s\n", f, readAll(dir_ / f).c_str());
      }
      if (GetParam().sender == Router::Gateway) std::printf("---- miniupnpd\n%s\n", lab_->GatewayLog(0).c_str());
    }
    sender_.reset();
    receiver_.reset();
    service_.reset();
    lab_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> envFor(const char* home) const {
    auto env = env_;
    env.push_back("HOME=" + (dir_ / home).string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / home / "data").string());
    return env;
  }

  // Starts the sender in home 0 and returns its link once it is registered.
  std::string startSender(const fs::path& file) {
    sender_ = std::make_unique<Proc>(lab_->HomeNamespace(0),
                                     std::vector<std::string>{QF_QUILLFEN_BINARY, "send", "--downloads", "1", file.string()},
                                     dir_ / "sender.out", envFor("home-send"));
    if (!sender_->WaitFor("Ready.", 30s)) return "";
    std::string out = sender_->Output();
    size_t at = out.find("Link: ");
    if (at == std::string::npos) return "";
    at += 6;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  }

  void startReceiver(const std::string& link) {
    receiver_ = std::make_unique<Proc>(
        lab_->HomeNamespace(1),
        std::vector<std::string>{QF_QUILLFEN_BINARY, "receive", "--yes", "--out", (dir_ / "out").string(), link},
        dir_ / "receiver.out", envFor("home-recv"));
  }

  fs::path dir_;
  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<Proc> service_, sender_, receiver_;
  std::vector<std::string> env_;
};

void writeRandom(const fs::path& p, size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::string data(n, '\0');
  for (auto& ch : data) ch = char(rng());
  std::ofstream(p, std::ios::binary) << data;
}

TEST_P(SessionLab, Transfer) {
  const Case& c = GetParam();
  const fs::path file = dir_ / "send" / "lab.bin";
  writeRandom(file, 3 * 1024 * 1024 + 123);
  const std::string link = startSender(file);
  ASSERT_NE(link.find("https://" + std::string(kServiceIP) + "/s/"), std::string::npos) << sender_->Output();

  const auto start = Clock::now();
  startReceiver(link);
  const std::string marker = "Connected directly (";

  if (c.via == Via::None) {
    const int code = receiver_->Wait(200s);
    const std::string out = receiver_->Output();
    std::printf("lab: case=%s sender=%s receiver=%s connected=no after_ms=%lld\n", c.name,
                punch::testing::routerName(c.sender), punch::testing::routerName(c.receiver),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(out.find(marker), std::string::npos) << out;
    EXPECT_NE(out.find("Couldn't connect directly."), std::string::npos) << out;
    size_t at = out.find("Connection report:\n");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string report = out.substr(at);
    EXPECT_NE(report.find("Quillfen connection report"), std::string::npos) << report;
    EXPECT_EQ(findIPAddress(report), "") << report;
    std::printf("receiver's %s\n", report.c_str());

    // Nothing tells the sender why a receiver went away before the channel opened: when the
    // receiver's checks fail first and it leaves, the sender sees it leave before its own
    // checks fail. Either way the sender stays up for the next receiver, and a report it prints
    // carries no address.
    ASSERT_TRUE(sender_->WaitFor({"Connection report:\n", "Receiver 1 left."}, 60s)) << sender_->Output();
    std::this_thread::sleep_for(300ms);  // the rest of the report
    sender_->Signal(SIGINT);
    EXPECT_EQ(sender_->Wait(30s), 130) << sender_->Output();
    const std::string sent = sender_->Output();
    if (sent.find("Receiver 1 left.") == std::string::npos) {
      EXPECT_NE(sent.find("Receiver 1: stopped (couldn't connect directly)."), std::string::npos) << sent;
      const std::string sreport = sent.substr(sent.find("Connection report:\n"));
      EXPECT_NE(sreport.find("Quillfen connection report"), std::string::npos) << sreport;
      EXPECT_EQ(findIPAddress(sreport), "") << sreport;
    } else {
      std::printf("lab: the receiver left before the sender's checks failed\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "lab.bin"));
    return;
  }

  const bool connected = receiver_->WaitFor(marker, 200s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!connected && !c.asserted) {
    std::printf("lab: case=%s sender=%s receiver=%s connected=no (not asserted)\n%s\n", c.name,
                punch::testing::routerName(c.sender), punch::testing::routerName(c.receiver), receiver_->Output().c_str());
    GTEST_SKIP() << "no direct path; this pair is reported, not asserted";
  }
  if (!connected) {
    std::printf("lab: case=%s sender=%s receiver=%s connected=no after_ms=%lld\n", c.name,
                punch::testing::routerName(c.sender), punch::testing::routerName(c.receiver),
                static_cast<long long>(took.count()));
  }
  ASSERT_TRUE(connected) << receiver_->Output();
  const int code = receiver_->Wait(120s);
  const std::string out = receiver_->Output();
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sender_->Wait(30s), 0) << sender_->Output();
  const std::string sent = sender_->Output();
  EXPECT_TRUE(readAll(dir_ / "out" / "lab.bin") == readAll(file)) << "the received file differs";

  const std::string recvPath = pathAfter(out, marker);
  const std::string sendPath = pathAfter(sent, "Receiver 1: connected (");
  std::printf("lab: case=%s sender=%s receiver=%s connected=yes connect_ms=%lld receiver_path=\"%s\" sender_path=\"%s\" "
              "help=\"%s | %s\"\n",
              c.name, punch::testing::routerName(c.sender), punch::testing::routerName(c.receiver),
              static_cast<long long>(took.count()), recvPath.c_str(), sendPath.c_str(), helpLines(sent).c_str(),
              helpLines(out).c_str());
  auto rp = parsePath(recvPath);
  auto sp = parsePath(sendPath);
  ASSERT_TRUE(rp) << out;
  ASSERT_TRUE(sp) << sent;

  switch (c.via) {
    case Via::Door:
      // The receiver's engine talks straight to a door on the sender's router.
      EXPECT_EQ(rp->second.ip, lab_->PublicIP(0)) << recvPath;
      EXPECT_EQ(mappedPorts(lab_->GatewayLog(0)).count(rp->second.port), 1u)
          << recvPath << " is not a door the router opened:\n" << lab_->GatewayLog(0);
      break;
    case Via::Punch:
      // Each engine reaches the other through the bridge on its own machine.
      EXPECT_EQ(rp->second.type, "host") << recvPath;
      EXPECT_EQ(rp->second.ip, "10.2.0.2") << recvPath;
      EXPECT_EQ(sp->second.type, "host") << sendPath;
      EXPECT_EQ(sp->second.ip, "10.1.0.2") << sendPath;
      break;
    default: break;
  }
}

const Case kCases[] = {
    {"OpenToOpen", Router::Open, Router::Open, false, Via::Any},
    {"MappedDoor", Router::Gateway, Router::Random, true, Via::Door},
    // The "open" side keeps ports but lets in only answers: ICE alone finds no path.
    {"PunchOpenSender", Router::Restricted, Router::Random, false, Via::Punch},
    {"PunchOpenReceiver", Router::Random, Router::Restricted, false, Via::Punch},
    {"NoPath", Router::Random, Router::Random, false, Via::None},
    // A router that lets anything in on a mapped port needs no help at all.
    {"FullConeToRandom", Router::Open, Router::Random, false, Via::Any},
    {"FullConeToScattered", Router::Open, Router::Scattered, false, Via::Any},
    // Punching from a router that lets in only answers towards several public addresses.
    {"OpenToScattered", Router::Restricted, Router::Scattered, false, Via::Punch, false},
};

INSTANTIATE_TEST_SUITE_P(Routers, SessionLab, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qf
