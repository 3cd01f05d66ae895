/*
 * Resolves the STUN server list and the fixed public IPv4 address, preferring an environment
 * variable over the compiled-in default. Both functions read the environment on each call and keep
 * no state.
 */
#include "portmap/settings.h"

#include <cstdlib>

#ifndef QF_STUN_SERVERS
#define QF_STUN_SERVERS "stun.l.google.com:19302,stun1.l.google.com:19302,stun2.l.google.com:19302"
#endif
#ifndef QF_PUBLIC_IP4
#define QF_PUBLIC_IP4 "74.125.250.129"
#endif

namespace qf::portmap {

std::vector<std::string> StunServers() {
  const char* env = std::getenv("QUILLFEN_STUN_SERVERS");
  std::string text = env && *env ? env : QF_STUN_SERVERS;
  std::vector<std::string> out;
  size_t start = 0;
  // A trailing comma leaves start equal to the size; that pass yields an empty item, which is
  // dropped. Without a further comma, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

IP4 FixedPublicIP4() {
  if (const char* env = std::getenv("QUILLFEN_PUBLIC_IP4"); env && *env) {
    // An override that does not parse falls through to the build's address instead of failing.
    if (auto ip = ParseIP4(env)) return *ip;
  }
  auto ip = ParseIP4(QF_PUBLIC_IP4);
  if (!ip) Fatal("portmap: the build's public IPv4 setting is not an IPv4 address");
  return *ip;
}

}  // namespace qf::portmap
