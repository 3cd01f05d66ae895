// Our engine against other WebRTC stacks: aiortc (Python) and Chromium, each once as offerer
// and once as answerer, over loopback only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string selfDir() {
  char buf[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  return self.substr(0, self.rfind('/'));
}

pid_t spawn(std::vector<std::string> argv, int keepFd, int closeFd) {
  pid_t pid = fork();
  if (pid == 0) {
    ::close(closeFd);
    (void)keepFd;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool have(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace of the test's own: loopback plus a veth pair whose addresses exist only
// inside it. Chromium does not gather loopback candidates, so its host candidates live here.
class Netns {
 public:
  Netns() : name_("qfrtc-" + std::to_string(getpid())) {
    std::string n = name_;
    ok_ = std::system(("ip netns add " + n + " && ip -n " + n + " link set lo up && ip -n " + n +
                       " link add qfv0 type veth peer name qfv1 && ip -n " + n +
                       " addr add 10.77.0.1/24 dev qfv0 && ip -n " + n + " link set qfv0 up && ip -n " + n +
                       " link set qfv1 up")
                          .c_str()) == 0;
  }
  ~Netns() { (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
  bool ok() const { return ok_; }
  std::vector<std::string> wrap(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs our peer and theirs over one signaling socket; both must see every message.
void run(bool weOffer, std::vector<std::string> theirs, const Netns* ns = nullptr, int holdSeconds = 0) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string ours = selfDir() + "/rtc_peer";
  std::vector<std::string> our = {ours, weOffer ? "offer" : "answer", std::to_string(sv[0]), "check",
                                  std::to_string(holdSeconds)};
  theirs.push_back(weOffer ? "answer" : "offer");
  theirs.push_back(std::to_string(sv[1]));
  if (ns) {
    our = ns->wrap(our);
    theirs = ns->wrap(theirs);
  }
  pid_t a = spawn(our, sv[0], sv[1]);
  pid_t b = spawn(theirs, sv[1], sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(waitExit(a), 0) << "our peer";
  EXPECT_EQ(waitExit(b), 0) << "their peer";
}

class Interop : public ::testing::TestWithParam<bool> {};

TEST_P(Interop, Aiortc) {
  if (!have("/usr/bin/python3 -c 'import aiortc'")) GTEST_SKIP() << "python3-aiortc is not installed";
  run(GetParam(), {"/usr/bin/python3", QF_RTC_INTEROP_DIR "/aiortc_peer.py"});
}

TEST_P(Interop, Chromium) {
  if (!have("command -v chromium") || !have("/usr/bin/python3 -c 'import websockets'")) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed";
  }
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  run(GetParam(), {"/usr/bin/python3", QF_RTC_INTEROP_DIR "/chromium_peer.py"}, &ns);
}

// Chromium keeps checking the pair it uses and gives up on it when checks go unanswered for
// about half a minute; our side answers them itself once its receive path is batched.
TEST(InteropHold, ChromiumKeepsThePairPastItsConsentTimeout) {
  if (!have("command -v chromium") || !have("/usr/bin/python3 -c 'import websockets'")) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed";
  }
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  run(false, {"/usr/bin/python3", QF_RTC_INTEROP_DIR "/chromium_peer.py"}, &ns, 40);
}

INSTANTIATE_TEST_SUITE_P(Roles, Interop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeOffer" : "TheyOffer"; });

}  // namespace
