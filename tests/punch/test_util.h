// Small socket helpers shared by the punch tests.
#pragma once

#include <optional>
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

inline UdpSocket loopbackSocket() { return std::move(*UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0})); }

}  // namespace qf::punch::testing
