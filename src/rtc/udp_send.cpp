// Datagrams sent straight from a socket of ours, runs of equal size as one segmented send; and
// runs the kernel coalesced on the way in.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtc/layers.h"

namespace qf::rtc::detail {

namespace {
constexpr size_t kMaxMessages = 64;      // messages per system call
constexpr size_t kMaxSegments = 64;      // datagrams per segmented message
constexpr size_t kMaxSegmented = 65000;  // bytes of one segmented message, under a UDP datagram's limit
}  // namespace

void sendDatagrams(DirectSend& d, const uint8_t* flat, const std::vector<std::pair<size_t, size_t>>& items,
                   const std::atomic<bool>& closed) {
  struct Out {
    size_t first, count, size;  // items[first..first+count), each `size` bytes
  };
  std::vector<Out> outs;
  outs.reserve(items.size());
  for (size_t i = 0; i < items.size();) {
    size_t size = items[i].second, n = 1;
    if (d.segment) {
      while (i + n < items.size() && items[i + n].second == size && (n + 1) * size <= kMaxSegmented && n < kMaxSegments) ++n;
    }
    outs.push_back({i, n, size});
    i += n;
  }
  alignas(cmsghdr) char ctrl[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
  mmsghdr msgs[kMaxMessages];
  iovec iov[kMaxMessages];
  size_t at = 0;
  int tries = 0;
  while (at < outs.size()) {
    size_t n = std::min(kMaxMessages, outs.size() - at);
    for (size_t k = 0; k < n; ++k) {
      const Out& o = outs[at + k];
      iov[k] = {const_cast<uint8_t*>(flat + items[o.first].first), o.count * o.size};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &d.to;
      msgs[k].msg_hdr.msg_namelen = d.toLen;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      if (o.count > 1) {
        msgs[k].msg_hdr.msg_control = ctrl[k];
        msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(o.size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    int r = sendmmsg(d.fd, msgs, unsigned(n), MSG_DONTWAIT);
    if (r > 0) {
      at += size_t(r);
      tries = 0;
      continue;
    }
    if (closed.load(std::memory_order_relaxed)) return;
    if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
      // A full socket buffer is brief on a fast path; a few retries beat an SCTP retransmission.
      if (++tries >= 200) return;
      sched_yield();
      continue;
    }
    Out o = outs[at];
    if (o.count > 1) {
      if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) d.segment = false;
      // The run one datagram at a time, in place of the refused message.
      std::vector<Out> single;
      for (size_t k = 0; k < o.count; ++k) single.push_back({o.first + k, 1, items[o.first + k].second});
      outs.erase(outs.begin() + std::ptrdiff_t(at));
      outs.insert(outs.begin() + std::ptrdiff_t(at), single.begin(), single.end());
      continue;
    }
    ++at;  // lost alone
  }
}

bool coalesceReceived(int fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &v, sizeof v) == 0;
}

size_t coalescedSegment(const msghdr& h) {
  if (!h.msg_control) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int seg = 0;
    std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
    return seg > 0 ? size_t(seg) : 0;
  }
  return 0;
}

}  // namespace qf::rtc::detail
