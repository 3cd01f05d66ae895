// Candidate lines from the other peer, and addresses inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/addr.h"
#include "net/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = qf::net::ParseCandidate(line);
  if (c) {
    if (c->port < 0 || c->port > 65535 || c->component < 1 || c->component > 256 || c->foundation.empty())
      __builtin_trap();
    // What was read is written back as a line that reads the same.
    auto again = qf::net::ParseCandidate(c->String());
    if (!again || again->String() != c->String()) __builtin_trap();
    if (auto ip = qf::net::ParseIP4(c->address)) (void)qf::net::PublicIP4(*ip);
  }
  (void)qf::net::Addr4::Parse(line);
  return 0;
}
