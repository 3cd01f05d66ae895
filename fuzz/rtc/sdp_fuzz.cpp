// Session descriptions from the other peer: parsing and the address-hiding rewrites.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peer/link.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = qf::rtc::parseSdp(text)) {
    // what we parse, we can write and read back the same
    auto again = qf::rtc::parseSdp(qf::rtc::buildSdp(*info, 1));
    if (!again || again->ufrag != info->ufrag || again->fingerprint != info->fingerprint) __builtin_trap();
  }
  auto hidden = qf::peer::hideIPSDP(text);
  if (hidden.find("a=candidate:") != std::string::npos && hidden.find(" typ host") != std::string::npos &&
      text.find("\r\n") != std::string_view::npos) {
    // host candidates never survive hiding when the lines are CR LF separated
    for (size_t p = 0; (p = hidden.find("a=candidate:", p)) != std::string::npos; ++p) {
      if (p != 0 && (p < 2 || hidden.compare(p - 2, 2, "\r\n") != 0)) continue;  // only whole lines
      size_t e = hidden.find("\r\n", p);
      auto line = std::string_view(hidden).substr(p + 2, e == std::string::npos ? std::string::npos : e - p - 2);
      if (qf::peer::candidateType(line) == "host") __builtin_trap();
    }
  }
  (void)qf::peer::keepCandidates(text, [](std::string_view l) { return l.size() % 2 == 0; });
  return 0;
}
