// Datagrams sent straight from the selected pair's socket: runs of equal-sized ones go as one
// segmented send, and each still arrives on its own, whole and in order; read with coalescing,
// a run comes as one read and is cut back into the same datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "relay.h"
#include "rtc/layers.h"

namespace qf::rtc::detail {
namespace {

using testing::BindLoopbackUdp;

struct Loopback {
  int in = -1, out = -1;
  DirectSend d;
  Loopback() {
    uint16_t port = 0;
    in = BindLoopbackUdp(port, 16 << 20);
    out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::memcpy(&d.to, &a, sizeof a);
    d.toLen = sizeof a;
    d.fd = out;
  }
  ~Loopback() {
    close(in);
    close(out);
  }
  // What arrives until nothing more comes for a moment.
  std::vector<Bytes> received() {
    std::vector<Bytes> got;
    std::vector<uint8_t> buf(1 << 17);
    for (;;) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) return got;
      ssize_t n = recv(in, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) got.emplace_back(buf.begin(), buf.begin() + n);
    }
  }
};

// Datagrams of the given sizes laid end to end, each filled from its own index.
struct Batch {
  Bytes flat;
  std::vector<std::pair<size_t, size_t>> items;
  explicit Batch(const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      items.emplace_back(flat.size(), sizes[i]);
      for (size_t k = 0; k < sizes[i]; ++k) flat.push_back(uint8_t(i * 37 + k));
    }
  }
  Bytes datagram(size_t i) const {
    return Bytes(flat.begin() + std::ptrdiff_t(items[i].first),
                 flat.begin() + std::ptrdiff_t(items[i].first + items[i].second));
  }
};

std::vector<size_t> repeat(std::vector<size_t> v, size_t size, size_t n) {
  v.insert(v.end(), n, size);
  return v;
}

struct Case {
  const char* name;
  std::vector<size_t> sizes;
};

const std::vector<Case>& sendCases() {
  static const std::vector<Case> cases = {
      {"one", {1200}},
      {"a run", repeat({}, 1432, 20)}, {"a run and a shorter last one", repeat(repeat({}, 1432, 9), 700, 1)},
      {"runs of several sizes", repeat(repeat(repeat({100}, 1432, 7), 60, 3), 1200, 5)},
      {"a run longer than one send (or one coalesced read) takes", repeat({}, 1000, 150)},
      {"large datagrams", repeat({}, 16384, 10)},
      {"alternating", {1200, 80, 1200, 80, 1200, 80}},
  };
  return cases;
}

TEST(DirectSend, EveryDatagramArrivesWholeAndInOrder) {
  for (bool segment : {true, false}) {
    for (const Case& c : sendCases()) {
      SCOPED_TRACE(std::string(c.name) + (segment ? "" : ", one datagram per message"));
      Loopback l;
      l.d.segment = segment;
      Batch b(c.sizes);
      std::atomic<bool> closed{false};
      sendDatagrams(l.d, b.flat.data(), b.items, closed);
      auto got = l.received();
      ASSERT_EQ(got.size(), b.items.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], b.datagram(i)) << "datagram " << i;
      EXPECT_EQ(l.d.segment, segment);
    }
  }
}

// Reads with coalescing on, each cut at its segment size; also how many reads it took.
std::vector<Bytes> receivedCoalesced(int fd, size_t& reads) {
  std::vector<Bytes> got;
  std::vector<uint8_t> buf(kMaxCoalesced);
  reads = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return got;
    alignas(cmsghdr) uint8_t ctrl[kCoalesceControl];
    iovec iov{buf.data(), buf.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd, &h, MSG_DONTWAIT);
    if (n < 0) continue;
    EXPECT_FALSE(h.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    ++reads;
    size_t seg = coalescedSegment(h);
    if (seg == 0) seg = size_t(n);
    for (size_t at = 0; at < size_t(n); at += seg) {
      got.emplace_back(buf.begin() + std::ptrdiff_t(at), buf.begin() + std::ptrdiff_t(std::min(at + seg, size_t(n))));
    }
  }
}

TEST(DirectSend, CoalescedReadsCutBackIntoTheDatagramsSent) {
  for (const Case& c : sendCases()) {
    SCOPED_TRACE(c.name);
    Loopback l;
    ASSERT_TRUE(coalesceReceived(l.in, true));
    Batch b(c.sizes);
    std::atomic<bool> closed{false};
    sendDatagrams(l.d, b.flat.data(), b.items, closed);
    size_t reads = 0;
    auto got = receivedCoalesced(l.in, reads);
    ASSERT_EQ(got.size(), b.items.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], b.datagram(i)) << "datagram " << i;
    if (c.sizes.size() >= 20) {
      EXPECT_LT(reads, got.size() / 4) << "runs arrive as runs";
    }
  }
}

// A datagram no link carries is refused by the kernel: it alone is lost, in a run or not.
TEST(DirectSend, ARefusedDatagramIsLostAlone) {
  Loopback l;
  std::vector<size_t> sizes = repeat(repeat({}, 1200, 4), 70000, 1);
  sizes = repeat(repeat(sizes, 1200, 3), 500, 1);
  Batch b(sizes);
  std::atomic<bool> closed{false};
  sendDatagrams(l.d, b.flat.data(), b.items, closed);
  auto got = l.received();
  ASSERT_EQ(got.size(), b.items.size() - 1);
  for (size_t i = 0, k = 0; i < b.items.size(); ++i) {
    if (b.items[i].second == 70000) continue;
    EXPECT_EQ(got[k++], b.datagram(i)) << "datagram " << i;
  }
}

}  // namespace
}  // namespace qf::rtc::detail
