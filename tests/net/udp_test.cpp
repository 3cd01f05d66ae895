// The blocking socket's read deadlines and Close, on loopback.
#include <gtest/gtest.h>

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
  Socket fds[2] = {a->Fd(), b->Fd()};
  w.Wake();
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

// A port with nobody behind it answers with an ICMP error; reads of the same socket go on (on
// Windows only once the socket is told to ignore those errors).
TEST(UdpConn, ADatagramToAClosedPortBreaksNoLaterRead) {
  auto gone = UdpSocket::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(gone);
  Addr4 nobody = *gone->LocalAddr();
  gone->Close();
  auto c = UdpConn::Open(Addr4{kLoopback, 0});
  auto peer = UdpSocket::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(c && peer);
  ASSERT_TRUE((*c)->SendTo(AsBytes("lost"), nobody));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(peer->SendTo(AsBytes("here"), (*c)->LocalAddr()));
  (*c)->SetReadDeadline(SystemClock().Now() + std::chrono::seconds(10));
  std::vector<uint8_t> buf(16);
  auto r = (*c)->ReadFrom(buf);
  ASSERT_EQ(r.status, ReadStatus::Ok);
  EXPECT_EQ(AsString(ByteView(buf.data(), r.n)), "here");
}

TEST(UdpSocket, ACutDatagramSaysItWasLonger) {
  auto a = UdpSocket::Open(Addr4{kLoopback, 0});
  auto b = UdpSocket::Open(Addr4{kLoopback, 0});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendTo(AsBytes("0123456789"), *b->LocalAddr()));
  Socket fds[1] = {b->Fd()};
  ASSERT_TRUE(WaitReadable(fds, nullptr, SteadyClock::now() + std::chrono::seconds(10))[0]);
  std::vector<uint8_t> buf(4);
  Addr4 from;
  auto n = b->TryRecv(buf, from);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, buf.size());
  EXPECT_EQ(AsString(ByteView(buf.data(), 4)), "0123");
  EXPECT_EQ(from, *a->LocalAddr());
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

}  // namespace
}  // namespace qf::net
