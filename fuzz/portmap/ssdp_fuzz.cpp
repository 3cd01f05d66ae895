// SSDP answers and device descriptions from untrusted devices.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portmap/upnp.h"

// Reads one input both as a discovery answer, whose location is checked against a fixed router
// address, and as a description from which a service is chosen.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::portmap;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const IP4 gw{192, 168, 1, 1};
  std::string loc = ssdpLocation(text);
  if (!loc.empty()) (void)onRouter(loc, gw);
  auto d = parseDescription(text);
  (void)chooseService(d, "http://192.168.1.1:5000/rootDesc.xml", gw);
  return 0;
}
