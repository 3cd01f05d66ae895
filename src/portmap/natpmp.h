// NAT-PMP (RFC 6886): the mapping, delete and external-address packets and their answers.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "portmap/packets.h"

namespace qf::portmap {

Bytes natpmpMapRequest(bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime);
Bytes natpmpDeleteRequest(bool tcp, uint16_t port);
Bytes natpmpExternalRequest();

struct NatpmpMapAnswer {
  uint16_t Result = 0;
  uint32_t Epoch = 0;
  uint16_t Internal = 0;
  uint16_t External = 0;
  uint32_t Lifetime = 0;
};
struct NatpmpExternalAnswer {
  uint16_t Result = 0;
  uint32_t Epoch = 0;
  IP4 IP{};
};
// A mapping answer for the given protocol and internal port.
std::optional<NatpmpMapAnswer> parseNatpmpMapAnswer(ByteView b, bool tcp, uint16_t port);
// An external-address answer; `Result` non-zero answers count from 4 bytes on.
std::optional<NatpmpExternalAnswer> parseNatpmpExternalAnswer(ByteView b);

// What the waiting loop does with a datagram after the mapping request (packet 0) and the
// external-address request (packet 1); the answers are kept on accept.
Verdict natpmpVerdict(ByteView d, bool tcp, uint16_t port, std::optional<NatpmpMapAnswer>& mapping,
                      std::optional<IP4>& external);

}  // namespace qf::portmap
