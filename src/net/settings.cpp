/*
 * Reads the STUN settings from the environment, or from the build where a variable is unset or
 * empty.
 */
#include "net/settings.h"

#include <cstdlib>

#include "base/error.h"
#include "net/text.h"

namespace qf::net {

std::vector<std::string> StunServers() {
  if (const char* env = std::getenv("QUILLFEN_STUN_SERVERS"); env && *env) return SplitList(env);
  return SplitList(QF_STUN_SERVERS);
}

IP4 FixedPublicIP4() {
  if (const char* env = std::getenv("QUILLFEN_PUBLIC_IP4"); env && *env) {
    if (auto ip = ParseIP4(env)) return *ip;
  }
  auto ip = ParseIP4(QF_PUBLIC_IP4);
  // Reached only without a usable override; the dereference below relies on Fatal not returning.
  if (!ip) Fatal("net: the build's public IPv4 setting is not an IPv4 address");
  return *ip;
}

}  // namespace qf::net
