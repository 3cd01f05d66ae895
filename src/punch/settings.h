// Where the STUN service lives. Build settings, each overridable from the environment
// (self-hosting and tests):
//   QUILLFEN_STUN_SERVERS="host:port,host:port,host:port"
//   QUILLFEN_PUBLIC_IP4="a.b.c.d"
#pragma once

#include <string>
#include <vector>

namespace qf::punch {

// The three STUN endpoints: the first host on 3478, a second host of the same service on 3478,
// the first host on 443. The primer uses only the first.
std::vector<std::string> StunServers();

// A public STUN server's IPv4 address; only used to ask the routing table for the local address.
std::string PublicIP4();

}  // namespace qf::punch
