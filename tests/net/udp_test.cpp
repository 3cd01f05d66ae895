// The blocking socket's read deadlines and Close, on loopback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "net/udp.h"

namespace qf::net {
namespace {

// Exercises a connection whose reads block until a datagram, a deadline or a close ends them, and
// the plainer socket calls under a poll loop. Sockets that exchange data bind to loopback port 0,
// so the system picks a free port and the test asks LocalAddr for it before sending. Where a
// second thread sends, sets a deadline or closes, it is joined before the connection it captured
// goes away. The fragmenting case runs in a forked child that answers through its exit code.
const IP4 kLoopback{127, 0, 0, 1};

TEST(UdpConn, DatagramArrivesWithItsSender) {
  auto a = UdpConn::Open(Addr4{kLoopback, 0});
  auto b = UdpConn::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(a && b);
  ASSERT_NE((*a)->LocalAddr().port, 0);
  ASSERT_TRUE((*a)->SendTo(AsBytes("hello"), (*b)->LocalAddr()));
  std::vector<uint8_t> buf(3);
  auto r = (*b)->ReadFrom(buf);
  ASSERT_EQ(r.status, ReadStatus::Ok);
  EXPECT_EQ(r.n, 3u) << "cut to the buffer";
  EXPECT_EQ(AsString(ByteView(buf.data(), r.n)), "hel");
  EXPECT_EQ(r.from, (*a)->LocalAddr());
}

TEST(UdpConn, PastDeadlineTimesOutAtOnceAndClearedDeadlineBlocksAgain) {
  auto c = UdpConn::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(16);
  (*c)->SetReadDeadline(SystemClock().Now() - std::chrono::seconds(1));
  EXPECT_EQ((*c)->ReadFrom(buf).status, ReadStatus::Timeout);
  (*c)->SetReadDeadline(std::nullopt);
  // With no deadline the read waits for data: a datagram sent afterwards ends it.
  std::thread sender([&] {
    auto s = UdpSocket::Open(Addr4{kLoopback, 0});
    ASSERT_TRUE(s);
    s->SendTo(AsBytes("x"), (*c)->LocalAddr());
  });
  auto r = (*c)->ReadFrom(buf);
  sender.join();
  EXPECT_EQ(r.status, ReadStatus::Ok);
}

TEST(UdpConn, DeadlineSetFromAnotherThreadWakesABlockedRead) {
  auto c = UdpConn::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(c);
  // The thread may run before or during the read below: a waiting read is woken to see the
  // deadline, and a later one finds it already past, so both orders end in Timeout.
  std::thread t([&] { (*c)->SetReadDeadline(SystemClock().Now()); });
  std::vector<uint8_t> buf(16);
  EXPECT_EQ((*c)->ReadFrom(buf).status, ReadStatus::Timeout);
  t.join();
}

TEST(UdpConn, CloseEndsBlockedAndLaterReadsAndSends) {
  auto c = UdpConn::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(c);
  std::thread t([&] { (*c)->Close(); });
  std::vector<uint8_t> buf(16);
  EXPECT_EQ((*c)->ReadFrom(buf).status, ReadStatus::Closed);
  t.join();
  EXPECT_EQ((*c)->ReadFrom(buf).status, ReadStatus::Closed);
  EXPECT_FALSE((*c)->SendTo(AsBytes("x"), Addr4{kLoopback, 9}));
  (*c)->Close();
  EXPECT_TRUE((*c)->Closed());
}

TEST(UdpSocket, PollLoopSeesTheReadySocketAndTheWaker) {
  auto a = UdpSocket::Open(Addr4{kLoopback, 0});
  auto b = UdpSocket::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(a && b);
  Waker w;
  int fds[2] = {a->Fd(), b->Fd()};
  w.Wake();
  // The wake came before this wait and still ends it at once, not after ten seconds. The result
  // holds one flag per descriptor, in the order of fds, and none for the waker.
  auto ready = WaitReadable(fds, &w, SteadyClock::now() + std::chrono::seconds(10));
  EXPECT_EQ(ready, (std::vector<bool>{false, false})) << "the waker ends the wait";
  ASSERT_TRUE(a->SendTo(AsBytes("ping"), *b->LocalAddr()));
  ready = WaitReadable(fds, &w, SteadyClock::now() + std::chrono::seconds(10));
  EXPECT_EQ(ready, (std::vector<bool>{false, true}));
  std::vector<uint8_t> buf(64);
  Addr4 from;
  auto n = b->TryRecv(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(from, *a->LocalAddr());
  EXPECT_FALSE(b->TryRecv(buf, from)) << "nothing more waiting";
}

TEST(SetTTL, ReturnsThePreviousValue) {
  auto s = UdpSocket::Open();
  ASSERT_TRUE(s);
  auto first = SetTTL(s->Fd(), 3);
  ASSERT_TRUE(first);
  // Putting the first value back must report the 3 set just before, whatever the system's default
  // is.
  auto second = SetTTL(s->Fd(), *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 3);
}

// In a network namespace of its own whose loopback carries 1500 bytes: a 2000-byte datagram is
// cut into fragments and arrives whole, unless the socket sets don't-fragment, when it is refused.
// Returns the child's exit: 0 arrived, 1 refused, 2 the namespace could not be made.
int sendLargeOverSmallLink(bool dontFragment) {
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child enters the new namespace. Loopback starts down there, so the command brings
    // it up as well as lowering its packet size.
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo mtu 1500 up") != 0) _exit(2);
    auto a = UdpSocket::Open(Addr4{kLoopback, 0});
    auto b = UdpSocket::Open(Addr4{kLoopback, 0});
    if (!a || !b) _exit(3);
    if (dontFragment && !SetDontFragment(a->Fd())) _exit(4);
    std::vector<uint8_t> big(2000, 0x5a);
    sockaddr_in to = b->LocalAddr()->Sockaddr();
    // The 2000 bytes plus 8 of UDP and 20 of IPv4 header make 2028, more than the link's 1500.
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
  // A child ended by a signal has no exit code; 99 stays apart from the codes 0 to 7 used above.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

TEST(SetDontFragment, TooLargeForTheLinkIsRefusedNotFragmented) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int plain = sendLargeOverSmallLink(false);
  // The plain run goes first because it also tells whether a namespace can be made at all.
  if (plain == 2) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(plain, 0) << "without the bit the datagram goes in fragments";
  EXPECT_EQ(sendLargeOverSmallLink(true), 1) << "with the bit it is refused";
}

}  // namespace
}  // namespace qf::net
