// Packets of PCP (RFC 6887) and NAT-PMP (RFC 6886), address tests, the program's own candidate
// lines for mappings, and the STUN check that lets a bridge learn the other peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "portmap/net.h"

namespace qf::portmap {

inline constexpr uint32_t kRequestLifetime = 120;

// A parsed PCP MAP response.
struct PCPMapResult {
  uint8_t Result = 0;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  uint16_t Port = 0;
  std::optional<IP4> IP;  // only when the assigned address is IPv4-mapped
};

// The 16-byte IPv4-mapped form.
std::array<uint8_t, 16> mapped4(const IP4& ip);

Bytes pcpMapRequest(const IP4& local, ByteView nonce, bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime);
// The MAP response to our request (same nonce, protocol and internal port), or nothing.
std::optional<PCPMapResult> parsePCPMapResponse(ByteView b, ByteView nonce, bool tcp, uint16_t port);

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

// What a parser of the waiting loop decides about one datagram.
struct Verdict {
  enum Kind { Ignore, Accept, Refuse } kind = Ignore;
  size_t index = 0;
  static Verdict ignore() { return {}; }
  static Verdict accept(size_t i) { return {Accept, i}; }
  static Verdict refuse() { return {Refuse, 0}; }
};

// Address tests.
bool PublicIP4(const IP4& ip);
bool PrivateGateway(const IP4& ip);

// Candidate lines.
inline constexpr uint32_t kMappedUDPPriority = 1694498815;  // 100 << 24 | 65535 << 8 | 255
inline constexpr uint32_t kMappedTCPPriority = 1677721855;  // 100 << 24 | 0 << 8 | 255
inline constexpr uint32_t kBridgePriority = 2130706431;     // 126 << 24 | 65535 << 8 | 255
std::string Candidate(const IP4& ip, uint16_t port);
std::string tcpCandidate(const IP4& ip, uint16_t port, uint32_t priority);
std::string bridgeCandidate(const IP4& ip, uint16_t port);

// A STUN binding request whose USERNAME begins with ufrag and a colon.
bool STUNForUfrag(ByteView datagram, std::string_view ufrag);

}  // namespace qf::portmap
