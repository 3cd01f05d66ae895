// Root descriptions in the shapes routers of several makers serve (tests/portmap/igd/): the
// parser must find the service a mapping goes through and resolve its control URL the way the
// router means it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "portmap/upnp.h"

namespace qf::portmap {
namespace {

std::string readDescription(const std::string& name) {
  const char* src = std::getenv("QF_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/portmap/igd/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Recorded {
  const char* file;
  const char* location;
  IP4 gateway;
  const char* control;  // empty: no service to map with
  const char* service;
};

const char* const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char* const kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

const Recorded kRecorded[] = {
    // IGD v2 with the IPv6 firewall beside the IPv4 connection.
    {"fritzbox-igd2.xml", "http://192.168.178.1:49000/igd2desc.xml", {192, 168, 178, 1},
     "http://192.168.178.1:49000/igd2upnp/control/WANIPConn1", kIP2},
    // A DSL line that lists PPP and IP connections: the IP one is asked first.
    {"fritzbox-igd1.xml", "http://192.168.178.1:49000/igddesc.xml", {192, 168, 178, 1},
     "http://192.168.178.1:49000/igdupnp/control/WANIPConn1", kIP1},
    // PPP only, a URLBase without a trailing slash, CRLF line ends.
    {"tplink-igd1-ppp.xml", "http://192.168.0.1:1900/gatedesc.xml", {192, 168, 0, 1}, "http://192.168.0.1:1900/ipc",
     kPPP1},
    // One line of XML, as miniupnpd writes it.
    {"openwrt-miniupnpd-igd2.xml", "http://192.168.1.1:5000/rootDesc.xml", {192, 168, 1, 1},
     "http://192.168.1.1:5000/ctl/IPConn", kIP2},
    // Relative control URLs under a URLBase on another port of the router.
    {"netgear-igd1-relative.xml", "http://192.168.1.1:56688/rootDesc.xml", {192, 168, 1, 1},
     "http://192.168.1.1:5555/Public_UPNP_C3", kIP1},
    // A URLBase naming another host is not followed; a query in the control URL stays.
    {"isp-box-igd1-foreign-urlbase.xml", "http://192.168.1.254:49152/gatedesc.xml", {192, 168, 1, 254},
     "http://192.168.1.254:49152/control?WANIPConnection:1", kIP1},
    {"ipv6-firewall-only-igd2.xml", "http://192.168.1.1:80/desc.xml", {192, 168, 1, 1}, "", ""},
};

TEST(UPnPRecorded, ChoosesTheMappingServiceOfEachRouter) {
  for (const auto& r : kRecorded) {
    SCOPED_TRACE(r.file);
    std::string xml = readDescription(r.file);
    ASSERT_FALSE(xml.empty());
    auto d = parseDescription(xml);
    EXPECT_FALSE(d.services.empty());
    auto igd = chooseService(d, r.location, r.gateway);
    if (*r.control == '\0') {
      EXPECT_FALSE(igd.has_value());
      continue;
    }
    ASSERT_TRUE(igd.has_value());
    EXPECT_EQ(igd->control, r.control);
    EXPECT_EQ(igd->service, r.service);
  }
}

}  // namespace
}  // namespace qf::portmap
