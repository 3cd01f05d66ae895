// The candidate lines advertised for a mapping, the bridge's own line, and the STUN checks by
// which a bridge tells the session's connectivity checks from anyone else's datagrams.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "net/candidate.h"
#include "portmap/packets.h"

namespace qf::portmap {

inline constexpr uint32_t kMappedUDPPriority = net::CandidatePriority(100, 65535, 1);  // 1694498815
inline constexpr uint32_t kMappedTCPPriority = net::CandidatePriority(100, 0, 1);      // 1677721855
inline constexpr uint32_t kBridgePriority = net::CandidatePriority(126, 65535, 1);     // 2130706431

std::string Candidate(const IP4& ip, uint16_t port);
std::string tcpCandidate(const IP4& ip, uint16_t port, uint32_t priority);
std::string bridgeCandidate(const IP4& ip, uint16_t port);

// A check of the other peer arriving at the mapped port: a STUN binding request whose
// USERNAME is `ufrag` (ours), a colon, and the other side's fragment.
bool STUNForUfrag(ByteView datagram, std::string_view ufrag);
// A check of our own engine arriving at the bridge socket: a STUN binding request whose
// USERNAME is the other side's fragment, a colon, and `ufrag` (ours).
bool STUNFromUfrag(ByteView datagram, std::string_view ufrag);

}  // namespace qf::portmap
