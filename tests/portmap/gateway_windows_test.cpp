// The routing table through the system's own calls.
#include <gtest/gtest.h>

#include "net/settings.h"
#include "portmap/gateway.h"

namespace qf::portmap {
namespace {

std::string describe(const std::vector<IpRoute>& rows) {
  std::string s;
  for (const auto& r : rows) {
    s += " " + net::IPString(r.dst) + "/" + std::to_string(prefixLen(r.mask)) + (r.gw ? " via " + net::IPString(*r.gw) : "");
  }
  return s;
}

// The interface towards the internet holds its own subnet on link and a next hop for the rest.
// Nothing is sent: the local address comes from a UDP socket's connect.
TEST(GatewayWindows, TheInterfaceTowardsTheInternetHasItsRoutes) {
  EXPECT_TRUE(interfaceOf(IP4{127, 0, 0, 1})) << "loopback has an interface";
  IP4 target = net::FixedPublicIP4();
  auto local = localIP4(target);
  if (!local) GTEST_SKIP() << "no route towards the internet here";
  auto iface = interfaceOf(*local);
  ASSERT_TRUE(iface) << iface.error().Text();
  auto rows = gatewayOn(*iface);
  ASSERT_TRUE(rows) << rows.error().Text();
  bool onLink = false;
  for (const auto& r : *rows) {
    bool holds = true;
    for (int i = 0; i < 4; ++i) holds &= ((*local)[i] & r.mask[i]) == (r.dst[i] & r.mask[i]);
    onLink |= holds && prefixLen(r.mask) > 0 && !r.gw;
  }
  EXPECT_TRUE(onLink) << "interface " << *iface << ":" << describe(*rows);
  EXPECT_TRUE(nextHop(*rows, target)) << "interface " << *iface << ":" << describe(*rows);
}

TEST(GatewayWindows, UnknownInterfacesAreRefused) {
  for (const char* name : {"", "eth0", "12x", "99999999"}) {
    auto rows = gatewayOn(name);
    EXPECT_TRUE(!rows || rows->empty()) << name;
  }
  EXPECT_FALSE(interfaceOf(IP4{203, 0, 113, 77}));
}

}  // namespace
}  // namespace qf::portmap
