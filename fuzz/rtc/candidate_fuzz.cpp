// Candidate lines from the other peer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/addr.h"
#include "net/candidate.h"
#include "peer/link.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = qf::rtc::parseCandidateLine(line);
  if (c && (c->port < 0 || c->port > 65535 || c->foundation.empty())) __builtin_trap();
  auto type = qf::peer::candidateType(line);
  auto [hidden, ok] = qf::peer::hideIPCandidate(line);
  // Hiding keeps server-reflexive lines (with their base address blanked) and host lines at a
  // global IPv6 address, the device's public one; it may drop a line it cannot read, but never
  // lets another kind, or a local address, through.
  auto globalV6 = [](std::string_view l) {
    auto p = qf::net::ParseCandidate(l);
    auto ip = p ? qf::net::ParseIP(p->address) : std::nullopt;
    return ip && !qf::net::Unmap4(*ip) && qf::net::PublicIP6(*ip);
  };
  if (ok) {
    std::string kept = qf::peer::candidateType(hidden);
    if (type == "srflx" ? kept != "srflx" : type != "host" || kept != "host" || !globalV6(hidden)) __builtin_trap();
  }
  qf::rtc::ICECandidate cand{std::string(line), "0", 0};
  (void)qf::peer::candidateMsg(cand, true);
  return 0;
}
