// Finding the default gateway from this machine's routing table and interfaces.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "portmap/packets.h"

namespace qf::portmap {

extern const Error ErrNoGateway;  // "portmap: no gateway"

// One row of the IPv4 routing table.
struct IpRoute {
  IP4 dst{};
  IP4 mask{};
  std::optional<IP4> gw;
  uint32_t metric = 0;
};

// The prefix length of a mask; a mask that is not a run of ones counts as 0.
int prefixLen(const IP4& mask);
// The rows of /proc/net/route (its text) that belong to interface `ifname`.
std::vector<IpRoute> parseProcRoute(std::string_view text, std::string_view ifname);
// Longest prefix containing `to`, then lower metric, then earlier row; its gateway if set.
std::optional<IP4> nextHop(const std::vector<IpRoute>& rows, const IP4& to);

// The local address the system picks towards `to` (nothing is sent); not loopback or unspecified.
std::optional<IP4> localIP4(const IP4& to);
// The interface that carries `local` (on Windows its index, in decimal), and the routes that
// leave through it; each system's side is in gateway_<system>.cpp.
Result<std::string> interfaceOf(const IP4& local);
Result<std::vector<IpRoute>> gatewayOn(const std::string& ifname);

struct Gateway {
  IP4 gateway{};  // always a private address
  IP4 local{};    // this machine's address towards it
  std::string iface;
};
Result<Gateway> Discover();

}  // namespace qf::portmap
