// What the protocol files of port mapping share: addresses, the requested lifetime, the address
// tests and the verdict that a parser gives the waiting loop about one datagram.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/addr.h"
#include "net/udp.h"

namespace qf::portmap {

using net::Addr4;
using net::IP4;
using net::ReadResult;
using net::ReadStatus;
using net::UdpConn;

inline constexpr uint32_t kRequestLifetime = 120;

// The 16-byte IPv4-mapped form.
inline net::IP16 mapped4(const IP4& ip) { return net::Mapped4(ip); }

// An external address that peers elsewhere can reach.
inline bool PublicIP4(const IP4& ip) { return net::PublicIP4(ip); }
// A gateway on a home network: 10/8, 172.16/12 or 192.168/16.
inline bool PrivateGateway(const IP4& ip) { return net::PrivateIP4(ip); }

// What a parser of the waiting loop decides about one datagram.
struct Verdict {
  enum Kind { Ignore, Accept, Refuse } kind = Ignore;
  size_t index = 0;
  static Verdict ignore() { return {}; }
  static Verdict accept(size_t i) { return {Accept, i}; }
  static Verdict refuse() { return {Refuse, 0}; }
};

}  // namespace qf::portmap
