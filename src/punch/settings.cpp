/*
 * Supplies the STUN endpoints and the public IPv4 address, each from its environment variable when
 * that is set and not empty, otherwise from the build setting. The environment is read again on
 * each call.
 */
#include "punch/settings.h"

#include <cstdlib>
#include <string_view>

namespace qf::punch {

namespace {

// Trims spaces and drops empty items: "a:1, ,b:2," gives "a:1" and "b:2".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without this break npos + 1 would wrap to 0, remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> StunServers() {
  if (const char* env = std::getenv("QUILLFEN_STUN_SERVERS"); env != nullptr && *env != '\0') {
    return splitList(env);
  }
  return splitList(QF_STUN_SERVERS);
}

std::string PublicIP4() {
  if (const char* env = std::getenv("QUILLFEN_PUBLIC_IP4"); env != nullptr && *env != '\0') return env;
  return QF_PUBLIC_IP4;
}

}  // namespace qf::punch
