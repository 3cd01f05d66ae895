/*
 * Converts IPv4 addresses between dotted text, byte arrays, the IPv4-mapped 16-byte form and
 * sockaddr_in, and sorts them into private and public. Address bytes stay in network order
 * throughout, so they are copied as they are; only ports change byte order. The parsers build on
 * ParseIP4 and answer nullopt for text they do not accept.
 */
#include "net/addr.h"

#include "net/socket_sys.h"

#include <cstring>

#include "base/bytes.h"
#include "base/error.h"
#include "net/text.h"

namespace qf::net {

std::string IPString(const IP4& ip) { return Format("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]); }

std::optional<IP4> ParseIP4(std::string_view text) {
  // inet_pton accepts exactly four decimal parts without leading zeros.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // A string_view need not end in a zero byte, but inet_pton needs one. Sixteen zeroed bytes leave
  // room for it after the longest form of 15 characters.
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  IP4 ip;
  std::memcpy(ip.data(), &a, 4);
  return ip;
}

std::optional<IP16> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (auto v4 = ParseIP4(text)) return Mapped4(*v4);
  std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  IP16 out;
  std::memcpy(out.data(), &a6, 16);
  return out;
}

std::optional<IP4> Unmap4(const IP16& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[size_t(i)] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IP4{ip[12], ip[13], ip[14], ip[15]};
}

IP16 Mapped4(const IP4& ip) {
  IP16 out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, ip.data(), 4);
  return out;
}

std::string Addr4::IPString() const { return net::IPString(ip); }
std::string Addr4::String() const { return Format("%s:%u", IPString().c_str(), unsigned(port)); }

sockaddr_in Addr4::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is a host-order number and is swapped here, unlike ip, which already has the order
  // sin_addr wants.
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

Addr4 Addr4::From(const sockaddr_in& sa) {
  Addr4 a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

std::optional<Addr4> Addr4::Parse(std::string_view text) {
  // The split is at the last colon, so an IPv6 literal with a port leaves colons in the front part
  // and fails in ParseIP4.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP4(text.substr(0, colon));
  auto port = ParseDecimal(text.substr(colon + 1), 65535);
  if (!ip || !port || *port == 0) return std::nullopt;
  return Addr4{*ip, uint16_t(*port)};
}

bool PrivateIP4(const IP4& ip) {
  // The mask keeps the upper four bits of the second number, which covers 172.16 to 172.31: 20 &
  // 0xf0 is 16, while 32 & 0xf0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

namespace {

// An address range as a host-order number and a prefix length. The bits of base below the prefix
// have to be 0, or PublicIP4 could never match the entry.
struct Block {
  uint32_t base;
  int bits;
};

// Puts the first number in the top byte, the same layout GetU32BE gives for an address.
constexpr uint32_t v4(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

constexpr Block kNotPublic[] = {
    {v4(0, 0, 0, 0), 8},        // this network, including the unspecified address
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, and 255.255.255.255
};

}  // namespace

bool PublicIP4(const IP4& ip) {
  uint32_t a = GetU32BE(ip.data());
  for (const Block& b : kNotPublic) {
    uint32_t mask = ~uint32_t(0) << (32 - b.bits);
    if ((a & mask) == b.base) return false;
  }
  return true;
}

}  // namespace qf::net
