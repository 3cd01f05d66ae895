// A UDP relay on loopback standing in for a path: what one side sends to its port leaves from
// the other port towards the last address seen there. Datagrams above `limit` bytes are lost,
// as on a link of that size whose routers drop what does not fit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qf::rtc::testing {

// A UDP socket on 127.0.0.1 with buffers of `buffer` bytes each way; `port` is where it got bound.
inline int BindLoopbackUdp(uint16_t& port, int buffer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  port = ntohs(sa.sin_port);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return fd;
}

class UdpRelay {
 public:
  explicit UdpRelay(size_t limit) : limit_(limit) {
    // The relay must not be where datagrams get lost for lack of room.
    for (int i = 0; i < 2; ++i) fd_[i] = BindLoopbackUdp(port_[i], 8 << 20);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : fd_) close(fd);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The one remote candidate to give side 0 (it reaches side 1 through the relay), and side 1.
  std::string candidateFor(int side) const {
    return "candidate:relay 1 udp 2130706431 127.0.0.1 " + std::to_string(port_[side]) + " typ host";
  }
  // The largest datagram passed on and the number dropped for size, since the last reset.
  size_t largest() const { return largest_.load(); }
  size_t dropped() const { return dropped_.load(); }
  // Datagrams passed on from `side` towards the other, since the last reset.
  size_t passed(int side) const { return passed_[side].load(); }
  void reset() {
    largest_ = 0;
    dropped_ = 0;
    passed_[0] = 0;
    passed_[1] = 0;
    bytes_[0] = 0;
    bytes_[1] = 0;
  }
  // The path changes: from now on datagrams above `limit` are lost.
  void setLimit(size_t limit) { limit_ = limit; }
  // While held, what `side` sends waits in the relay (nothing reaches the other side, nothing
  // is lost); on release it goes on in order.
  void hold(int side, bool on) { held_[side] = on; }
  // From now on datagrams from `side` leave at least `gap` apart, as on a slow link: the far
  // end then reads them one at a time instead of in batches.
  void pace(int side, std::chrono::microseconds gap) { gap_[side] = gap.count(); }
  // Bytes of the datagrams passed on from `side`, since the last reset.
  size_t passedBytes(int side) const { return bytes_[side].load(); }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in peer[2] = {};
    bool have[2] = {false, false};
    std::vector<std::vector<uint8_t>> waiting[2];
    std::chrono::steady_clock::time_point last[2];
    auto pass = [&](int side, const uint8_t* data, size_t n) {
      int out = 1 - side;
      if (int64_t gap = gap_[side].load()) {
        auto due = last[side] + std::chrono::microseconds(gap);
        while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
        last[side] = std::chrono::steady_clock::now();
      }
      if (n > largest_.load()) largest_ = n;
      passed_[side].fetch_add(1);
      bytes_[side].fetch_add(n);
      sendto(fd_[out], data, n, 0, reinterpret_cast<sockaddr*>(&peer[out]), sizeof peer[out]);
    };
    while (!stop_) {
      for (int side = 0; side < 2; ++side) {
        if (held_[side] || waiting[side].empty()) continue;
        for (auto& d : waiting[side]) pass(side, d.data(), d.size());
        waiting[side].clear();
      }
      pollfd pf[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      if (poll(pf, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(pf[side].revents & POLLIN)) continue;
        while (true) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t n = recvfrom(fd_[side], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n < 0) break;
          peer[side] = from;
          have[side] = true;
          int out = 1 - side;
          if (size_t(n) > limit_.load()) {
            dropped_.fetch_add(1);
            continue;
          }
          if (!have[out]) continue;
          // Behind what a hold kept back, even once it is released: order is kept.
          if (held_[side] || !waiting[side].empty()) {
            waiting[side].emplace_back(buf.begin(), buf.begin() + n);
            continue;
          }
          pass(side, buf.data(), size_t(n));
        }
      }
    }
  }

  std::atomic<size_t> limit_;
  int fd_[2] = {-1, -1};
  uint16_t port_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> largest_{0}, dropped_{0};
  std::atomic<size_t> passed_[2] = {0, 0};
  std::atomic<size_t> bytes_[2] = {0, 0};
  std::atomic<bool> held_[2] = {false, false};
  std::atomic<int64_t> gap_[2] = {0, 0};
  std::thread thread_;
};

}  // namespace qf::rtc::testing
