#include "portmap/gateway.h"

#include <cstring>
#include <sstream>

#include "net/settings.h"

namespace qf::portmap {

const Error ErrNoGateway("portmap: no gateway");

int prefixLen(const IP4& mask) {
  uint32_t m = GetU32BE(mask.data());
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  uint32_t ones = n == 0 ? 0 : uint32_t(0xffffffffull << (32 - n));
  return m == ones ? n : 0;
}

namespace {

// /proc/net/route writes addresses as the hex of the in-memory (network order) word.
std::optional<IP4> procHex(const std::string& s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | uint32_t(d);
  }
  // The lowest byte of the word is the first octet: "0101A8C0" becomes 192.168.1.1.
  return IP4{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A zero mask matches any address, which is how the default route takes part in the search.
bool contains(const IpRoute& r, const IP4& ip) {
  for (int i = 0; i < 4; ++i)
    if ((ip[i] & r.mask[i]) != (r.dst[i] & r.mask[i])) return false;
  return true;
}

}  // namespace

std::vector<IpRoute> parseProcRoute(std::string_view text, std::string_view ifname) {
  std::vector<IpRoute> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream f(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (iface != ifname) continue;
    auto d = procHex(dst), g = procHex(gw), m = procHex(mask);
    // An unreadable destination or mask drops the row. An unreadable or zero gateway merely leaves
    // gw unset, and the row still competes in nextHop().
    if (!d || !m) continue;
    IpRoute r;
    r.dst = *d;
    r.mask = *m;
    if (g && *g != IP4{0, 0, 0, 0}) r.gw = *g;
    r.metric = uint32_t(std::strtoul(metric.c_str(), nullptr, 10));
    rows.push_back(r);
  }
  return rows;
}

std::optional<IP4> nextHop(const std::vector<IpRoute>& rows, const IP4& to) {
  const IpRoute* best = nullptr;
  int bestLen = -1;
  for (const auto& r : rows) {
    if (!contains(r, to)) continue;
    int len = prefixLen(r.mask);
    // bestLen starts at -1 so that a default route of length 0 can win. Equal lengths imply that
    // best is already set, so reading its metric is valid.
    if (len > bestLen || (len == bestLen && r.metric < best->metric)) {
      best = &r;
      bestLen = len;
    }
  }
  // If the most specific row has no gateway, the target is directly reachable and the answer is
  // empty; a wider row with a gateway is not used instead.
  if (!best || !best->gw || *best->gw == IP4{0, 0, 0, 0}) return std::nullopt;
  return best->gw;
}

std::optional<IP4> localIP4(const IP4& to) {
  auto ip = net::LocalIP4Towards(to);
  if (!ip || *ip == IP4{0, 0, 0, 0} || (*ip)[0] == 127) return std::nullopt;
  return ip;
}

Result<Gateway> Discover() {
  IP4 target = net::FixedPublicIP4();
  auto local = localIP4(target);
  if (!local) return Fail(ErrNoGateway);
  auto ifname = interfaceOf(*local);
  if (!ifname) return Fail(ifname.error());
  auto rows = gatewayOn(*ifname);
  if (!rows) return Fail(rows.error());
  auto gw = nextHop(*rows, target);
  if (!gw || !PrivateGateway(*gw)) return Fail(ErrNoGateway);
  return Gateway{*gw, *local, *ifname};
}

}  // namespace qf::portmap
