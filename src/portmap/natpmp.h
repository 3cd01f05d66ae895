// NAT-PMP (RFC 6886): the mapping, delete and external-address packets and their answers.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "portmap/packets.h"

namespace qf::portmap {

// RFC 6886 packet layout. Offsets count from the start of the datagram; the server listens on
// PCP's port (§3.1).
namespace natpmp {
inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kResponseBit = 0x80;  // §3.2: an answer's opcode is 128 + the request's
inline constexpr uint8_t kOpExternal = 0;      // §3.2
inline constexpr uint8_t kOpMapUDP = 1;        // §3.3
inline constexpr uint8_t kOpMapTCP = 2;

inline constexpr size_t kVersionAt = 0;
inline constexpr size_t kOpcodeAt = 1;
inline constexpr size_t kResultAt = 2;  // answers: 16 bits
inline constexpr size_t kEpochAt = 4;   // answers: seconds since the gateway's start of epoch

// External address request and answer (§3.2).
inline constexpr size_t kExternalRequestSize = 2;
inline constexpr size_t kExternalIPAt = 8;
inline constexpr size_t kExternalAnswerSize = 12;
inline constexpr size_t kErrorAnswerSize = 4;  // a non-zero result may come without the rest

// Mapping request (§3.3): two reserved bytes after the opcode.
inline constexpr size_t kReqInternalPortAt = 4;
inline constexpr size_t kReqExternalPortAt = 6;  // suggested
inline constexpr size_t kReqLifetimeAt = 8;
inline constexpr size_t kMapRequestSize = 12;
// Mapping answer (§3.3).
inline constexpr size_t kAnsInternalPortAt = 8;
inline constexpr size_t kAnsExternalPortAt = 10;  // mapped
inline constexpr size_t kAnsLifetimeAt = 12;
inline constexpr size_t kMapAnswerSize = 16;

// Result codes (§3.5).
enum Result : uint16_t {
  kSuccess = 0,
  kUnsupportedVersion = 1,
  kNotAuthorized = 2,
  kNetworkFailure = 3,
  kOutOfResources = 4,
  kUnsupportedOpcode = 5,
};
}  // namespace natpmp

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
// An external-address answer; answers with a non-zero `Result` count from 4 bytes on.
std::optional<NatpmpExternalAnswer> parseNatpmpExternalAnswer(ByteView b);

// What the waiting loop does with a datagram after the mapping request (packet 0) and the
// external-address request (packet 1); the answers are kept on accept.
Verdict natpmpVerdict(ByteView d, bool tcp, uint16_t port, std::optional<NatpmpMapAnswer>& mapping,
                      std::optional<IP4>& external);

}  // namespace qf::portmap
