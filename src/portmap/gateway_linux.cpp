#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "net/socket_sys.h"
#include "portmap/gateway.h"

namespace qf::portmap {

Result<std::string> interfaceOf(const IP4& local) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(ErrNoGateway);
  std::optional<std::string> name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (Addr4::From(*reinterpret_cast<sockaddr_in*>(a->ifa_addr)).ip == local) {
      name = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  if (!name) return Fail(ErrNoGateway);
  return *name;
}

Result<std::vector<IpRoute>> gatewayOn(const std::string& ifname) {
  // thread-self: a thread that entered another network namespace sees that namespace's table.
  for (const char* path : {"/proc/thread-self/net/route", "/proc/net/route"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    return parseProcRoute(ss.str(), ifname);
  }
  return Fail(ErrNoGateway);
}

}  // namespace qf::portmap
