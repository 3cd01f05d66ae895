/*
 * Converts IPv4 addresses and ports between text, the program's own types and sockaddr_in. The
 * parsers build on one another: ParseAddr4 splits off the port and calls ParseIP4, which runs
 * ParseIP and keeps the result only if Unmap4 finds an IPv4 address in it.
 */
#include "portmap/net.h"

#include <arpa/inet.h>

#include <cstring>

namespace qf::portmap {

std::string IPString(const IP4& ip) { return Sprintf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]); }

std::string Addr4::IPString() const { return portmap::IPString(ip); }
std::string Addr4::String() const { return Sprintf("%s:%u", IPString().c_str(), unsigned(port)); }

sockaddr_in Addr4::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Addr4 holds the port in host order and sockaddr_in in network order; the address bytes are in
  // network order in both and are copied as they are.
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

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // IPv4 is stored in the IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four
    // address bytes.
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<IP4> Unmap4(const std::array<uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IP4{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<IP4> ParseIP4(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return Unmap4(*ip);
}

std::optional<Addr4> ParseAddr4(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP4(text.substr(0, colon));
  auto ps = text.substr(colon + 1);
  // At most five digits keep port below 100000, so the sum cannot overflow before the range check.
  if (!ip || ps.empty() || ps.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : ps) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return Addr4{*ip, uint16_t(port)};
}

}  // namespace qf::portmap
