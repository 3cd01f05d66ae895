// The network types of hole punching, from the shared network helpers, and the bridge's local
// address.
#pragma once

#include <string>

#include "net/addr.h"
#include "net/settings.h"
#include "net/udp.h"

namespace qf::punch {

using net::Addr4;
using net::IP4;
using net::SteadyClock;
using net::UdpSocket;
using net::Waker;

// The local IPv4 address the system would use towards the fixed public STUN address (nothing is
// sent); 127.0.0.1 when there is no such route.
IP4 localIP4();

}  // namespace qf::punch
