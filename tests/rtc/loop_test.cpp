// Once the engine reads its UDP socket itself, the loop sleeps while nothing arrives for it, even
// when bytes wait on a socket libnice still owns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "pair.h"

namespace qf::rtc::testing {
namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The port of a passive ICE-TCP candidate line, 0 for any other.
int passivePort(const std::string& line) {
  if (line.find(" tcp ") == std::string::npos && line.find(" TCP ") == std::string::npos) return 0;
  if (line.find("tcptype passive") == std::string::npos) return 0;
  std::istringstream in(line);
  std::string f[6];
  for (auto& x : f) in >> x;
  return std::atoi(f[5].c_str());
}

TEST(Loop, IdleOnceTheFastPathReads) {
  Settings s = loopbackSettings();
  s.tcp4 = true;
  Side a, b;
  a.make(s);
  b.make(s);
  trickle(a, b);
  auto port = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<PeerConnection> peer = a.pc;
  b.pc->OnICECandidate([peer, port](std::optional<ICECandidate> c) {
    auto p = peer.lock();
    if (!p || !c) return;
    if (int n = passivePort(c->line)) *port = n;
    (void)p->AddICECandidate({c->line, c->mid, c->mlineIndex});
  });
  negotiate(a, b);
  ASSERT_TRUE(a.waitOpen());
  ASSERT_TRUE(b.waitOpen());
  ASSERT_TRUE(a.dc->SendText("hello"));
  auto got = b.inbox->RecvFor(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(got && *got);
  // The fast path takes over at the latest 3 s after the first working pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // A connection to b's passive ICE-TCP port that sends bytes nobody will read any more.
  ASSERT_NE(port->load(), 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port->load()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const char junk[82] = {0, 80};
  ASSERT_EQ(send(fd, junk, sizeof junk, 0), ssize_t(sizeof junk));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double before = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double used = cpuSeconds() - before;
  // A loop that polls a socket it never reads spins: a whole core.
  EXPECT_LT(used, 0.3 * wall) << used << " CPU-s in " << wall << " s of idling";
  close(fd);
  a.pc->Close();
  b.pc->Close();
}

}  // namespace
}  // namespace qf::rtc::testing
