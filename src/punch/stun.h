// The small STUN client (RFC 5389 binding requests) and the NAT classification built on it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "punch/net.h"

namespace qf::punch {

// Class texts of a network, as they travel to the peer and reach the interface.
inline constexpr char kClassOpen[] = "open";
inline constexpr char kClassStrictOrdered[] = "strict-ordered";
inline constexpr char kClassStrictRandom[] = "strict-random";
inline constexpr char kClassStrictScattered[] = "strict-scattered";
inline constexpr char kClassBlocked[] = "blocked";
inline constexpr char kClassUnknown[] = "unknown";

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

struct StunRequest {
  std::array<uint8_t, 20> msg;
  std::array<uint8_t, 12> txid;
};

// A binding request with a fresh random transaction ID and no attributes.
StunRequest bindingRequest();

// The public address in a binding success response. When txid is 12 bytes the response must
// carry exactly that transaction ID; pass an empty view to accept any.
std::optional<Addr4> mappedAddress(ByteView datagram, ByteView txid);

// The endpoints ("host:port") whose host resolves to an IPv4 address, in list order.
std::vector<Addr4> resolve4(const Context& ctx, const std::vector<std::string>& endpoints);

// Asks every server for this socket's public address, for up to `duration` of `clock` (asking
// again every 300 ms); one entry per server, empty where none answered. ttl > 0 sets the
// socket's time-to-live meanwhile.
std::vector<std::optional<Addr4>> bindings(const Context& ctx, const UdpSocket& sock, const std::vector<Addr4>& servers,
                                           std::chrono::milliseconds duration, int ttl, Clock& clock = SystemClock());

// The class of a set of public addresses ("a.b.c.d:port"; empty and non-IPv4 entries ignored).
std::string Classify(const std::vector<std::string>& addresses);
std::string Classify(const std::vector<std::optional<Addr4>>& addresses);

// Measures this device's NAT class against the STUN servers (the build's list by default).
std::string Check(const Context& ctx);
std::string Check(const Context& ctx, const std::vector<std::string>& servers, Clock& clock = SystemClock());

// The smallest hop limit (1 to 12) at which `server` answers a binding request, or 0. Every
// answer counts that comes within 800 ms of `clock`.
int hops(const UdpSocket& sock, const Addr4& server, Clock& clock = SystemClock());

}  // namespace qf::punch
