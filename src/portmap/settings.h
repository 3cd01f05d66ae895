// Build settings of the traversal code, with environment overrides for self-hosting and tests:
//   QUILLFEN_STUN_SERVERS  comma-separated "host:port" STUN endpoints
//   QUILLFEN_PUBLIC_IP4    the fixed public IPv4 address used to pick the route (nothing is sent to it)
#pragma once

#include <string>
#include <vector>

#include "portmap/net.h"

namespace qf::portmap {

std::vector<std::string> StunServers();
IP4 FixedPublicIP4();

}  // namespace qf::portmap
