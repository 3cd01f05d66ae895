// An emulated wire between two network namespaces, for whole-program benches (this kernel has no
// netem). It makes a TUN device in each namespace and carries every IP packet from one to the
// other, paced to RATE and DELAY late, with a drop-tail queue of QUEUE_MS in front of the pacing.
//   qf_link_emu NS_A NS_B RATE_MBIT DELAY_MS [QUEUE_MS] [DEVICE]
// Prints "ready" once both devices exist (the caller then gives them addresses and routes),
// and on SIGTERM or SIGINT the packets and bytes carried and dropped each way.
// Where the kernel allows, the devices take segmentation offload: a sender's run of UDP (or TCP)
// segments then crosses as one read and one write, paced and counted as the frames it stands
// for (and dropped whole when the queue is full), and is cut into those frames on the far side. The wire then costs a few CPU seconds per
// GiB less, which on a small machine the two ends would otherwise lose to it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

volatile std::sig_atomic_t stop = 0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qf_link_emu: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// The header TUN puts in front of each packet with IFF_VNET_HDR (linux/virtio_net.h, which C++
// cannot include).
struct VnetHdr {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
constexpr uint8_t kGsoNone = 0, kGsoUdpL4 = 5, kGsoEcn = 0x80;

constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6;
bool offload = false;  // both devices carry a virtio_net_hdr in front of each packet

int openTun(const std::string& ns, const std::string& name) {
  int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) die("namespace " + ns);
  if (setns(nsfd, CLONE_NEWNET) != 0) die("setns " + ns);
  close(nsfd);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("TUNSETIFF in " + ns);
  if (offload) {
    if (ioctl(fd, TUNSETOFFLOAD, kOffloads) != 0) die("TUNSETOFFLOAD in " + ns);
  }
  return fd;
}

// Whether this kernel's TUN takes UDP segmentation offload (Linux 6.2 and later).
bool offloadWorks() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0 && ioctl(fd, TUNSETOFFLOAD, kOffloads) == 0;
  close(fd);
  return ok;
}

// The frames a packet read from a device stands for, and their bytes on the wire.
struct Frames {
  uint64_t count = 1;
  uint64_t bytes = 0;
};

Frames framesOf(const uint8_t* p, size_t n) {
  if (!offload) return {1, n};
  VnetHdr h;
  if (n < sizeof h) return {1, n};
  std::memcpy(&h, p, sizeof h);
  p += sizeof h;
  n -= sizeof h;
  const uint8_t gso = h.gsoType & uint8_t(~kGsoEcn);
  if (gso == kGsoNone || h.gsoSize == 0 || n < 60) return {1, n};
  // Each frame repeats the IP and transport headers in front of its share of the payload.
  size_t ip = (p[0] >> 4) == 4 ? size_t(p[0] & 15) * 4 : 40;
  if (n < ip + 20) return {1, n};
  size_t l4 = gso == kGsoUdpL4 ? 8 : size_t(p[ip + 12] >> 4) * 4;
  size_t hdr = ip + l4;
  if (n <= hdr) return {1, n};
  uint64_t count = (n - hdr + h.gsoSize - 1) / h.gsoSize;
  return {count, n + (count - 1) * hdr};
}

// One direction of the wire: a ring of packets waiting for their time.
struct Lane {
  static constexpr size_t kSlots = 1 << 14;  // far more than 1 Gbit/s holds in 30 ms of 1500-byte packets
  static constexpr size_t kSmall = 2048;        // packets up to this size live in `mem`
  static constexpr size_t kMaxPacket = 65536 + sizeof(VnetHdr);  // the MTU, or an offloaded run
  std::vector<uint8_t> mem = std::vector<uint8_t>(kSlots * kSmall);
  struct Slot {
    Clock::time_point due;
    std::vector<uint8_t> big;  // only for packets over kSmall (a device with a large MTU)
    uint32_t len = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  size_t head = 0, tail = 0;
  Clock::time_point nextFree = Clock::now();
  uint64_t packets = 0, bytes = 0, dropped = 0, droppedBytes = 0;

  uint8_t* at(size_t i) {
    Slot& s = slots[i % kSlots];
    return s.len > kSmall ? s.big.data() : mem.data() + (i % kSlots) * kSmall;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qf_link_emu NS_A NS_B RATE_MBIT DELAY_MS [QUEUE_MS] [DEVICE]\n");
    return 2;
  }
  const double rateBps = std::atof(argv[3]) * 1e6;
  const auto delay = duration_cast<Clock::duration>(duration<double, std::milli>(std::atof(argv[4])));
  const auto queue = duration_cast<Clock::duration>(duration<double, std::milli>(argc > 5 ? std::atof(argv[5]) : 20.0));
  const std::string dev = argc > 6 ? argv[6] : "qflink";
  if (rateBps <= 0) {
    std::fprintf(stderr, "qf_link_emu: RATE_MBIT must be positive\n");
    return 2;
  }

  offload = std::getenv("QF_LINK_NO_OFFLOAD") == nullptr && offloadWorks();
  int fds[2] = {openTun(argv[1], dev), openTun(argv[2], dev)};
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  std::printf("ready%s\n", offload ? " (segmentation offload)" : "");
  std::fflush(stdout);

  // QF_LINK_TRACE=FILE: every 100 ms, the bytes A -> B accepted and its queue, to see a transfer ramp up.
  FILE* trace = std::getenv("QF_LINK_TRACE") ? std::fopen(std::getenv("QF_LINK_TRACE"), "w") : nullptr;
  const auto traceStart = Clock::now();
  auto traceNext = traceStart + std::chrono::milliseconds(100);
  uint64_t traceBytes = 0;

  Lane lanes[2];  // lanes[0] carries A -> B
  std::vector<uint8_t> scratch(Lane::kMaxPacket);
  while (!stop) {
    auto now = Clock::now();
    if (trace && now >= traceNext) {
      const auto queued = std::max(Clock::duration{}, lanes[0].nextFree - now);
      const double span = duration<double>(now - (traceNext - std::chrono::milliseconds(100))).count();
      std::fprintf(trace, "%.1f s: %.1f MB/s, queue %.1f ms\n", duration<double>(now - traceStart).count(),
                   double(lanes[0].bytes - traceBytes) / span / 1e6, duration<double, std::milli>(queued).count());
      std::fflush(trace);
      traceBytes = lanes[0].bytes;
      traceNext = now + std::chrono::milliseconds(100);
    }
    for (int dir = 0; dir < 2; ++dir) {
      Lane& l = lanes[dir];
      while (l.tail != l.head && l.slots[l.tail % Lane::kSlots].due <= now) {
        Lane::Slot& s = l.slots[l.tail % Lane::kSlots];
        // A full receive queue on the far side loses the packet, as a wire would.
        if (write(fds[1 - dir], l.at(l.tail), s.len) < 0 && errno != EAGAIN && errno != ENOBUFS) die("write");
        ++l.tail;
      }
    }

    auto wake = now + std::chrono::milliseconds(trace ? 10 : 50);
    for (auto& l : lanes) {
      if (l.tail != l.head) wake = std::min(wake, l.slots[l.tail % Lane::kSlots].due);
    }
    auto wait = std::max<int64_t>(0, duration_cast<nanoseconds>(wake - Clock::now()).count());
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    pollfd pf[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (ppoll(pf, 2, &ts, nullptr) < 0) {
      if (errno == EINTR) continue;
      die("ppoll");
    }
    for (int dir = 0; dir < 2; ++dir) {
      if (!(pf[dir].revents & POLLIN)) continue;
      Lane& l = lanes[dir];
      for (int k = 0; k < 256; ++k) {
        ssize_t n = read(fds[dir], scratch.data(), scratch.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          die("read");
        }
        const Frames f = framesOf(scratch.data(), size_t(n));
        auto t = std::max(Clock::now(), l.nextFree);
        if (t - Clock::now() > queue || l.head - l.tail >= Lane::kSlots) {
          l.dropped += f.count;
          l.droppedBytes += f.bytes;
          continue;
        }
        l.nextFree = t + duration_cast<Clock::duration>(duration<double>(double(f.bytes) * 8 / rateBps));
        Lane::Slot& s = l.slots[l.head % Lane::kSlots];
        s.len = uint32_t(n);
        s.due = l.nextFree + delay;
        if (s.len > Lane::kSmall) {
          s.big.assign(scratch.begin(), scratch.begin() + n);
        } else {
          std::memcpy(l.at(l.head), scratch.data(), size_t(n));
        }
        ++l.head;
        l.packets += f.count;
        l.bytes += f.bytes;
      }
    }
  }
  for (int dir = 0; dir < 2; ++dir) {
    const Lane& l = lanes[dir];
    std::printf("%s: %llu packets, %llu bytes carried; %llu packets, %llu bytes dropped\n", dir == 0 ? "A->B" : "B->A",
                (unsigned long long)l.packets, (unsigned long long)l.bytes, (unsigned long long)l.dropped,
                (unsigned long long)l.droppedBytes);
  }
  return 0;
}
