// Two processes on loopback move a volume of 65557-byte messages with the sessions' flow
// control (pause above 1 MiB buffered, resume at 256 KiB) and print MB/s and CPU-s/GiB.
//   rtc_transfer_bench [MiB] [--relay]
// With --relay both peers talk through a UDP relay of our own that delays each datagram by
// 10 ms each way and paces to 1 Gbit/s: an emulated long fat link (this kernel has no netem)
// of 1500-byte frames: a datagram above 1472 bytes (IPv4) is lost, as a router would drop it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/peer_proc.h"  // tests/rtc
#include "rtc/relay.h"       // tests/rtc

namespace {

using namespace std::chrono;

struct Relay {
  int a = -1, b = -1;  // a faces the offerer, b the answerer
  uint16_t portA = 0, portB = 0;
};


// Forwards what arrives on one side out of the other, to the last address seen there, each
// datagram `delay` late and no faster than `rateBps`. Datagrams are read and written 64 at a
// time into a fixed ring: on a small machine the wire must not take the peers' CPU.
[[noreturn]] void relayLoop(Relay r, double rateBps, milliseconds delay) {
  constexpr size_t kSlots = 1 << 14;  // 8 Ki datagrams each way: ~80 ms of queue at 1 Gbit/s
  constexpr size_t kSlot = 2048;
  constexpr size_t kLinkPayload = 1500 - 20 - 8;  // what a 1500-byte frame carries over UDP/IPv4
  constexpr unsigned kBatch = 64;
  struct Slot {
    steady_clock::time_point due;
    uint32_t len;
  };
  std::vector<uint8_t> mem(kSlots * kSlot);
  std::vector<Slot> meta(kSlots);
  // One ring per direction: 0 carries a -> b, 1 carries b -> a.
  size_t head[2] = {0, 0}, tail[2] = {0, 0};
  uint8_t* base[2] = {mem.data(), mem.data() + kSlots / 2 * kSlot};
  Slot* slots[2] = {meta.data(), meta.data() + kSlots / 2};
  constexpr size_t kRing = kSlots / 2;
  sockaddr_in peer[2] = {};  // peer[0] is behind a, peer[1] behind b
  bool have[2] = {false, false};
  steady_clock::time_point nextFree[2] = {steady_clock::now(), steady_clock::now()};
  int fds[2] = {r.a, r.b};
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  while (true) {
    // release what is due, in order, per direction
    auto now = steady_clock::now();
    for (int dir = 0; dir < 2; ++dir) {
      int out = dir == 0 ? 1 : 0;  // a -> b leaves through b
      while (tail[dir] != head[dir] && slots[dir][tail[dir] % kRing].due <= now) {
        unsigned n = 0, taken = 0;
        while (n < kBatch && tail[dir] + taken != head[dir] && slots[dir][(tail[dir] + taken) % kRing].due <= now) {
          size_t i = (tail[dir] + taken) % kRing;
          ++taken;
          if (slots[dir][i].len == 0) continue;  // too big for the link
          iov[n] = {base[dir] + i * kSlot, slots[dir][i].len};
          msgs[n].msg_hdr = {};
          msgs[n].msg_hdr.msg_iov = &iov[n];
          msgs[n].msg_hdr.msg_iovlen = 1;
          msgs[n].msg_hdr.msg_name = &peer[out];
          msgs[n].msg_hdr.msg_namelen = sizeof peer[out];
          ++n;
        }
        if (have[out]) {
          unsigned done = 0;
          while (done < n) {
            int k = sendmmsg(fds[out], msgs + done, n - done, 0);
            if (k <= 0) break;  // a full buffer: the datagram is lost, as on a wire
            done += unsigned(k);
          }
        }
        tail[dir] += taken;
      }
    }
    pollfd pf[2] = {{r.a, POLLIN, 0}, {r.b, POLLIN, 0}};
    auto wake = steady_clock::now() + milliseconds(5);
    for (int dir = 0; dir < 2; ++dir) {
      if (tail[dir] != head[dir]) wake = std::min(wake, slots[dir][tail[dir] % kRing].due);
    }
    auto wait = std::max<int64_t>(0, duration_cast<nanoseconds>(wake - steady_clock::now()).count());
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    ppoll(pf, 2, &ts, nullptr);
    for (int side = 0; side < 2; ++side) {
      if (!(pf[side].revents & POLLIN)) continue;
      int dir = side;  // arriving on a goes a -> b
      for (int rounds = 0; rounds < 8; ++rounds) {
        size_t room = kRing - (head[dir] - tail[dir]);
        unsigned want = unsigned(std::min<size_t>(kBatch, room));
        if (want == 0) break;
        for (unsigned k = 0; k < want; ++k) {
          size_t i = (head[dir] + k) % kRing;
          iov[k] = {base[dir] + i * kSlot, kSlot};
          msgs[k].msg_hdr = {};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
          msgs[k].msg_hdr.msg_name = &from[k];
          msgs[k].msg_hdr.msg_namelen = sizeof from[k];
        }
        int n = recvmmsg(fds[side], msgs, want, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        peer[side] = from[n - 1];
        have[side] = true;
        for (int k = 0; k < n; ++k) {
          size_t i = (head[dir] + size_t(k)) % kRing;
          uint32_t len = msgs[k].msg_len;
          if (len > kLinkPayload || (msgs[k].msg_hdr.msg_flags & MSG_TRUNC)) {
            slots[dir][i] = {steady_clock::now(), 0};
            continue;
          }
          // pacing: the datagram leaves the "wire" when the link is free, then travels `delay`
          auto t = std::max(steady_clock::now(), nextFree[dir]);
          nextFree[dir] = t + duration_cast<steady_clock::duration>(duration<double>(double(len + 28) * 8 / rateBps));
          slots[dir][i] = {nextFree[dir] + delay, len};
        }
        head[dir] += size_t(n);
        if (unsigned(n) < want) break;
      }
    }
  }
}

pid_t child(const qf::rtc::testing::PeerOptions& o, int outFd) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    _exit(qf::rtc::testing::runPeer(o));
  }
  return pid;
}

std::string readAll(int fd) {
  std::string s;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) s.append(b, size_t(n));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  bool relay = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relay") == 0) relay = true;
    else mib = std::strtoull(argv[i], nullptr, 10);
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int outS[2], outR[2];
  if (pipe(outS) != 0 || pipe(outR) != 0) return 1;
  qf::rtc::testing::PeerOptions s, r;
  s.offerer = true;
  s.fd = sv[0];
  s.mode = "send";
  s.bytes = mib << 20;
  r.fd = sv[1];
  r.mode = "recv";
  pid_t relayPid = -1;
  if (relay) {
    Relay rl;
    // The relay is the wire: it must not be where datagrams get lost.
    rl.a = qf::rtc::testing::BindLoopbackUdp(rl.portA, 64 << 20);
    rl.b = qf::rtc::testing::BindLoopbackUdp(rl.portB, 64 << 20);
    s.remoteCand = "candidate:relay 1 udp 2130706431 127.0.0.1 " + std::to_string(rl.portA) + " typ host";
    r.remoteCand = "candidate:relay 1 udp 2130706431 127.0.0.1 " + std::to_string(rl.portB) + " typ host";
    relayPid = fork();
    if (relayPid == 0) {
      // the relay must not hold the peers' pipes open
      close(outS[0]); close(outS[1]); close(outR[0]); close(outR[1]); close(sv[0]); close(sv[1]);
      relayLoop(rl, 1e9, milliseconds(10));
    }
    close(rl.a);
    close(rl.b);
  }
  pid_t ps = child(s, outS[1]);
  pid_t pr = child(r, outR[1]);
  close(outS[1]);
  close(outR[1]);
  close(sv[0]);
  close(sv[1]);
  std::string so = readAll(outS[0]), ro = readAll(outR[0]);
  int st1 = 0, st2 = 0;
  waitpid(ps, &st1, 0);
  waitpid(pr, &st2, 0);
  if (relayPid > 0) {
    kill(relayPid, SIGTERM);
    waitpid(relayPid, nullptr, 0);
  }
  std::printf("%s%s", so.c_str(), ro.c_str());
  if (relay) {
    double mbps = 0;
    if (auto p = ro.find("MBps="); p != std::string::npos) mbps = std::atof(ro.c_str() + p + 5);
    std::printf("link 1000 Mbit/s, 10 ms each way: %.1f%% of the link rate\n", mbps * 8 / 1000 * 100);
  }
  bool ok = WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && WIFEXITED(st2) && WEXITSTATUS(st2) == 0;
  if (!ok) std::printf("FAILED (exit %d, %d)\n", st1, st2);
  return ok ? 0 : 1;
}
