// Two processes on loopback move a volume of 65557-byte messages with the sessions' flow
// control (pause above 1 MiB buffered, resume at 256 KiB) and print MB/s and CPU-s/GiB.
//   rtc_transfer_bench [MiB] [--relay]
// With --relay both peers talk through a UDP relay of our own that delays each datagram by
// 10 ms each way and paces to 1 Gbit/s: an emulated long fat link (this kernel has no netem).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "rtc/peer_proc.h"  // tests/rtc

namespace {

using namespace std::chrono;

struct Relay {
  int a = -1, b = -1;  // a faces the offerer, b the answerer
  uint16_t portA = 0, portB = 0;
};

int bindUdp(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  port = ntohs(sa.sin_port);
  int big = 8 << 20;  // the relay is the wire: it must not be where datagrams get lost
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  return fd;
}

// Forwards what arrives on `in` out of `out` to the last address seen on `out`, each datagram
// 10 ms late and no faster than 1 Gbit/s.
[[noreturn]] void relayLoop(Relay r, double rateBps, milliseconds delay) {
  struct Pkt {
    steady_clock::time_point due;
    int out;
    std::vector<uint8_t> data;
  };
  sockaddr_in peerA{}, peerB{};
  bool haveA = false, haveB = false;
  std::deque<Pkt> q;
  steady_clock::time_point nextFree[2] = {steady_clock::now(), steady_clock::now()};
  uint8_t buf[65536];
  while (true) {
    // release what is due
    auto now = steady_clock::now();
    while (!q.empty() && q.front().due <= now) {
      Pkt& p = q.front();
      const sockaddr_in* to = p.out == r.a ? (haveA ? &peerA : nullptr) : (haveB ? &peerB : nullptr);
      if (to) sendto(p.out, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
      q.pop_front();
    }
    fd_set fs;
    FD_ZERO(&fs);
    FD_SET(r.a, &fs);
    FD_SET(r.b, &fs);
    timeval tv{0, 200};
    if (!q.empty()) {
      auto wait = duration_cast<microseconds>(q.front().due - steady_clock::now()).count();
      tv.tv_usec = wait > 0 ? long(std::min<int64_t>(wait, 1000)) : 0;
    }
    select(std::max(r.a, r.b) + 1, &fs, nullptr, nullptr, &tv);
    for (int side = 0; side < 2; ++side) {
      int fd = side == 0 ? r.a : r.b;
      if (!FD_ISSET(fd, &fs)) continue;
      for (int k = 0; k < 64; ++k) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        if (side == 0) {
          peerA = from;
          haveA = true;
        } else {
          peerB = from;
          haveB = true;
        }
        // pacing: the datagram leaves the "wire" when the link is free, then travels `delay`
        auto t = std::max(steady_clock::now(), nextFree[side]);
        nextFree[side] = t + duration_cast<steady_clock::duration>(duration<double>(double(n + 28) * 8 / rateBps));
        q.push_back({nextFree[side] + delay, side == 0 ? r.b : r.a, std::vector<uint8_t>(buf, buf + n)});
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
    rl.a = bindUdp(rl.portA);
    rl.b = bindUdp(rl.portB);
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
