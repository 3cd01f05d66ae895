// Candidate lines from the other peer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peer/link.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = qf::rtc::parseCandidateLine(line);
  if (c && (c->port < 0 || c->port > 65535 || c->foundation.empty())) __builtin_trap();
  auto type = qf::peer::candidateType(line);
  auto [hidden, ok] = qf::peer::hideIPCandidate(line);
  // Hiding may drop a server-reflexive line it cannot read, but must never let another kind through.
  if (ok && type != "srflx") __builtin_trap();
  if (ok && qf::peer::candidateType(hidden) != "srflx") __builtin_trap();
  qf::rtc::ICECandidate cand{std::string(line), "0", 0};
  (void)qf::peer::candidateMsg(cand, true);
  return 0;
}
