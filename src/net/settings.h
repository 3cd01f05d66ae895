// Where the STUN service lives, as build settings with environment overrides for self-hosting
// and tests:
//   QUILLFEN_STUN_SERVERS  comma-separated "host:port" STUN endpoints
//   QUILLFEN_PUBLIC_IP4    the fixed public IPv4 address used to pick the route (nothing is sent to it)
#pragma once

#include <string>
#include <vector>

#include "net/addr.h"

namespace qf::net {

// The three STUN endpoints: the first host on 3478, a second host of the same service on 3478,
// the first host on 443.
std::vector<std::string> StunServers();

// A public STUN server's IPv4 address; the routing table is asked for the way towards it.
// An override that is not an IPv4 address is ignored.
IP4 FixedPublicIP4();

}  // namespace qf::net
