#include "net/socket_sys.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "portmap/gateway.h"

namespace qf::portmap {

namespace {

IP4 ip4Of(const SOCKADDR_INET& a) {
  IP4 ip;
  std::memcpy(ip.data(), &a.Ipv4.sin_addr, 4);
  return ip;
}

IP4 maskOf(int bits) {
  uint32_t m = bits <= 0 ? 0 : uint32_t(0xffffffffull << (32 - std::min(bits, 32)));
  return IP4{uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}

}  // namespace

Result<std::string> interfaceOf(const IP4& local) {
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (GetUnicastIpAddressTable(AF_INET, &table) != NO_ERROR) return Fail(ErrNoGateway);
  std::optional<NET_IFINDEX> index;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (ip4Of(table->Table[i].Address) == local) {
      index = table->Table[i].InterfaceIndex;
      break;
    }
  }
  FreeMibTable(table);
  if (!index) return Fail(ErrNoGateway);
  return std::to_string(*index);
}

Result<std::vector<IpRoute>> gatewayOn(const std::string& ifname) {
  NET_IFINDEX index = 0;
  auto [end, ec] = std::from_chars(ifname.data(), ifname.data() + ifname.size(), index);
  if (ec != std::errc() || end != ifname.data() + ifname.size()) return Fail(ErrNoGateway);
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) return Fail(ErrNoGateway);
  std::vector<IpRoute> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.InterfaceIndex != index) continue;
    IpRoute row;
    row.mask = maskOf(r.DestinationPrefix.PrefixLength);
    row.dst = ip4Of(r.DestinationPrefix.Prefix);
    if (IP4 gw = ip4Of(r.NextHop); gw != IP4{0, 0, 0, 0}) row.gw = gw;
    row.metric = r.Metric;
    rows.push_back(row);
  }
  FreeMibTable(table);
  return rows;
}

}  // namespace qf::portmap
