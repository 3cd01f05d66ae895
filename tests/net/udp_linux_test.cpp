// Don't-fragment against a link of a known size: a network namespace of its own, Linux's.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "net/socket_sys.h"
#include "net/udp.h"

namespace qf::net {
namespace {

const IP4 kLoopback{127, 0, 0, 1};

// In a network namespace of its own whose loopback carries 1500 bytes: a 2000-byte datagram is
// cut into fragments and arrives whole, unless the socket sets don't-fragment, when it is refused.
// Returns the child's exit: 0 arrived, 1 refused, 2 the namespace could not be made.
int sendLargeOverSmallLink(bool dontFragment) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo mtu 1500 up") != 0) _exit(2);
    auto a = UdpSocket::Open(Addr4{kLoopback, 0});
    auto b = UdpSocket::Open(Addr4{kLoopback, 0});
    if (!a || !b) _exit(3);
    if (dontFragment && !SetDontFragment(a->Fd())) _exit(4);
    std::vector<uint8_t> big(2000, 0x5a);
    sockaddr_in to = b->LocalAddr()->Sockaddr();
    if (sendto(a->Fd(), big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      _exit(errno == EMSGSIZE ? 1 : 5);
    }
    std::vector<uint8_t> got(4096);
    pollfd pf{b->Fd(), POLLIN, 0};
    if (poll(&pf, 1, 5000) != 1) _exit(6);
    _exit(recv(b->Fd(), got.data(), got.size(), 0) == 2000 ? 0 : 7);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

TEST(SetDontFragment, TooLargeForTheLinkIsRefusedNotFragmented) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int plain = sendLargeOverSmallLink(false);
  if (plain == 2) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(plain, 0) << "without the bit the datagram goes in fragments";
  EXPECT_EQ(sendLargeOverSmallLink(true), 1) << "with the bit it is refused";
}

}  // namespace
}  // namespace qf::net
