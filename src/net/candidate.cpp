/*
 * Converts ICE candidates between their text line and the Candidate struct. ParseCandidate splits
 * the line at white space, checks the eight fixed fields in order and returns at the first bad
 * one, then walks the name-value pairs. String writes the same layout back and leaves out optional
 * parts that are absent.
 */
#include "net/candidate.h"

#include "net/text.h"

namespace qf::net {

std::string Candidate::String() const {
  // Plain concatenation: a field read from outside may hold any byte, a NUL included.
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " + transport + " " +
                  std::to_string(priority) + " " + address + " " + std::to_string(port) + " typ " + type;
  if (raddr) s += " raddr " + *raddr + " rport " + std::to_string(rport);
  if (!tcptype.empty()) s += " tcptype " + tcptype;
  if (generation) s += " generation " + std::to_string(*generation);
  return s;
}

Result<Candidate> ParseCandidate(std::string_view line) {
  line = TrimSpace(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return Fail("candidate: missing \"candidate:\"");
  line.remove_prefix(10);
  auto f = Fields(line);
  if (f.size() < 8) return Fail("candidate: too few fields");
  Candidate c;
  c.foundation = std::string(f[0]);
  // Fields yields no empty items, so only the upper length needs a check.
  if (c.foundation.size() > 32) return Fail("candidate: bad foundation");
  auto component = ParseDecimal(f[1], 256);
  if (!component || *component < 1) return Fail("candidate: bad component");
  c.component = int(*component);
  c.transport = LowerASCII(f[2]);
  auto priority = ParseDecimal(f[3], 0xffffffffu);
  if (!priority) return Fail("candidate: bad priority");
  c.priority = uint32_t(*priority);
  // The address is taken as it stands, since it may be a host name, such as one ending in .local.
  c.address = std::string(f[4]);
  auto port = ParseDecimal(f[5], 65535);
  if (!port) return Fail("candidate: bad port");
  c.port = int(*port);
  if (f[6] != "typ") return Fail("candidate: missing typ");
  c.type = LowerASCII(f[7]);
  // With 11 fields the loop reads the pair at 8 and 9 and stops at 10, so a name without a value
  // is ignored; of a repeated name the last value stays.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      c.raddr = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      auto rport = ParseDecimal(f[i + 1], 65535);
      if (!rport) return Fail("candidate: bad rport");
      c.rport = int(*rport);
    } else if (f[i] == "tcptype") {
      c.tcptype = LowerASCII(f[i + 1]);
    } else if (f[i] == "generation") {
      auto g = ParseDecimal(f[i + 1], 0xffffffffu);
      if (!g) return Fail("candidate: bad generation");
      c.generation = uint32_t(*g);
    }
  }
  return c;
}

}  // namespace qf::net
