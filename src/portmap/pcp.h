// PCP (RFC 6887): the MAP request, its response, and the PCP step of a mapping attempt.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "portmap/packets.h"

namespace qf::portmap {

inline constexpr uint16_t kPCPPort = 5351;

// A parsed MAP response.
struct PCPMapResult {
  uint8_t Result = 0;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  uint16_t Port = 0;
  std::optional<IP4> IP;  // only when the assigned address is IPv4-mapped
};

Bytes pcpMapRequest(const IP4& local, ByteView nonce, bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime);
// The MAP response to our request (same nonce, protocol and internal port), or nothing.
std::optional<PCPMapResult> parsePCPMapResponse(ByteView b, ByteView nonce, bool tcp, uint16_t port);
// What the waiting loop does with a datagram after our MAP request; `out` is filled on accept.
Verdict pcpVerdict(ByteView d, ByteView nonce, bool tcp, uint16_t port, PCPMapResult& out);

}  // namespace qf::portmap
