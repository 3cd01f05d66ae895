// PCP (RFC 6887): the MAP request, its response, and the PCP step of a mapping attempt.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "portmap/packets.h"

namespace qf::portmap {

inline constexpr uint16_t kPCPPort = 5351;  // RFC 6887 §19.1, the server's port

// RFC 6887 packet layout. Offsets count from the start of the datagram.
namespace pcp {
inline constexpr uint8_t kVersion = 2;         // §9
inline constexpr uint8_t kResponseBit = 0x80;  // §7.1, R bit of the opcode byte
inline constexpr uint8_t kOpMap = 1;           // §19.2

// Common request header (§7.1) and response header (§7.2).
inline constexpr size_t kVersionAt = 0;
inline constexpr size_t kOpcodeAt = 1;
inline constexpr size_t kResultAt = 3;         // response only; one byte
inline constexpr size_t kLifetimeAt = 4;       // 32 bits
inline constexpr size_t kClientIPAt = 8;       // request: 16 bytes, IPv4-mapped
inline constexpr size_t kEpochAt = 8;          // response: 32 bits
inline constexpr size_t kHeaderSize = 24;

// MAP opcode payload after the header (§11.1 request, §11.2 response).
inline constexpr size_t kNonceAt = kHeaderSize;            // 12 bytes
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kProtocolAt = kNonceAt + 12;       // IANA protocol number
inline constexpr size_t kInternalPortAt = kProtocolAt + 4; // after 24 reserved bits
inline constexpr size_t kExternalPortAt = kInternalPortAt + 2;  // suggested, or assigned
inline constexpr size_t kExternalIPAt = kExternalPortAt + 2;    // 16 bytes
inline constexpr size_t kMapSize = kExternalIPAt + 16;           // 60

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

// Result codes (§7.4); only success matters to the caller, the rest name what a gateway said.
enum Result : uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kUnsuppOption = 5,
  kMalformedOption = 6,
  kNetworkFailure = 7,
  kNoResources = 8,
  kUnsuppProtocol = 9,
  kUserExQuota = 10,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
  kExcessiveRemotePeers = 13,
};
}  // namespace pcp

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
