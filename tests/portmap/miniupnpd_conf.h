// What a lab router needs to run miniupnpd: the nftables tables its backend fills (Debian's own
// nft_init.sh does not work here) with the home NAT, its configuration, and the wait until it
// forwards. Shared by the labs that put a home network behind such a router.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qf::labrouter {

// The table with miniupnpd's three chains and masquerading out of wanIf (source ports kept).
inline std::string MiniupnpdTables(const std::string& wanIf) {
  return "table inet filter {\n"
         " chain miniupnpd {}\n"
         " chain prerouting_miniupnpd {}\n"
         " chain postrouting_miniupnpd {}\n"
         " chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
         " chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
         " chain postrouting { type nat hook postrouting priority 100; policy accept; "
         "jump postrouting_miniupnpd; oifname \"" +
         wanIf + "\" masquerade; }\n"
                 "}\n";
}

struct MiniupnpdSettings {
  std::string wanIf, lanIf;
  std::string lanNet;  // "192.168.77.0/24": the hosts that may map
  int httpPort = 0;
  bool upnp = false;
  bool natpmp = true;  // NAT-PMP and PCP together
  // It refuses documentation-range addresses as ext_ip; asking a STUN server makes it forward.
  std::string stunHost;
  int stunPort = 3478;
};

inline std::string MiniupnpdConfig(const MiniupnpdSettings& s) {
  std::ostringstream c;
  c << "ext_ifname=" << s.wanIf << "\nlistening_ip=" << s.lanIf << "\nhttp_port=" << s.httpPort << "\n"
    << "enable_upnp=" << (s.upnp ? "yes" : "no") << "\nenable_natpmp=" << (s.natpmp ? "yes" : "no") << "\n"
    << "ipv6_disable=yes\nsecure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
    << "ext_perform_stun=yes\next_stun_host=" << s.stunHost << "\next_stun_port=" << s.stunPort << "\n"
    << "allow 1-65535 " << s.lanNet << " 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  return c.str();
}

// miniupnpd learns its public address first and forwards only once that worked; true when its
// log says so within the limit.
inline bool WaitForwarding(const std::filesystem::path& log, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("Port forwarding is now enabled") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qf::labrouter
