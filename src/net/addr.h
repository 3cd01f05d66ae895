// IPv4 addresses and ports, their text forms, and the one rule for what counts as public.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system's own; net/socket_sys.h has it in full.
struct sockaddr_in;

namespace qf::net {

// Network byte order: ip[0] is the first number of the dotted form.
using IP4 = std::array<uint8_t, 4>;
// An IPv6 address, or an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d).
using IP16 = std::array<uint8_t, 16>;

// "a.b.c.d".
std::string IPString(const IP4& ip);
// Dotted IPv4 only ("1.2.3.4"), nothing else.
std::optional<IP4> ParseIP4(std::string_view text);
// Any IP literal, IPv4 written IPv4-mapped.
std::optional<IP16> ParseIP(std::string_view text);
// The IPv4 address inside an IPv4-mapped address.
std::optional<IP4> Unmap4(const IP16& ip);
IP16 Mapped4(const IP4& ip);

// An IPv4 address and port.
struct Addr4 {
  IP4 ip{};
  uint16_t port = 0;

  std::string IPString() const;  // "a.b.c.d"
  std::string String() const;    // "a.b.c.d:port"
  sockaddr_in Sockaddr() const;
  static Addr4 From(const sockaddr_in& sa);
  // "a.b.c.d:port" with a port from 1 to 65535; host names are not resolved.
  static std::optional<Addr4> Parse(std::string_view text);
  friend bool operator==(const Addr4&, const Addr4&) = default;
};

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16: where a home router's own address lives.
bool PrivateIP4(const IP4& ip);

// Whether peers elsewhere on the internet could reach this address: not in "this network"
// (0/8), private ranges, shared address space (100.64/10, carrier NAT), loopback (127/8),
// link-local (169.254/16), protocol assignments (192.0.0/24), benchmarking (198.18/15),
// multicast (224/4) or reserved space (240/4, which holds the limited broadcast).
// The documentation ranges (192.0.2/24, 198.51.100/24, 203.0.113/24) count as public: no real
// gateway hands them out, and the namespace labs use them as their internet.
bool PublicIP4(const IP4& ip);

}  // namespace qf::net
