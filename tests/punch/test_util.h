// Small socket helpers shared by the punch tests.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "punch/net.h"

namespace qf::punch::testing {

struct Datagram {
  Bytes data;
  Addr4 from;
};

// The next datagram on sock within timeout.
inline std::optional<Datagram> recvWithin(const UdpSocket& sock, std::chrono::milliseconds timeout) {
  auto until = SteadyClock::now() + timeout;
  Bytes buf(65536);
  const int fds[1] = {sock.Fd()};
  for (;;) {
    Addr4 from;
    if (auto n = sock.TryRecv(buf, from)) {
      buf.resize(*n);
      return Datagram{std::move(buf), from};
    }
    if (SteadyClock::now() >= until) return std::nullopt;
    net::WaitReadable(fds, nullptr, until);
  }
}

// A STUN binding request carrying USERNAME, as an ICE connectivity check does ("theirs:ours").
inline Bytes connectivityCheck(std::string_view username, uint8_t id = 1) {
  size_t padded = (username.size() + 3) & ~size_t(3);
  Bytes d(20 + 4 + padded, 0);
  d[1] = 0x01;
  d[2] = uint8_t((4 + padded) >> 8);
  d[3] = uint8_t(4 + padded);
  d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
  d[8] = id;
  d[21] = 0x06;
  d[22] = uint8_t(username.size() >> 8);
  d[23] = uint8_t(username.size());
  std::copy(username.begin(), username.end(), d.begin() + 24);
  return d;
}

inline UdpSocket loopbackSocket() { return std::move(*UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0})); }

}  // namespace qf::punch::testing
