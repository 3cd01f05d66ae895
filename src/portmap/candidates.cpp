/*
 * Builds the candidate lines for a mapped or bridged endpoint and recognises STUN binding requests
 * by the fragments in their USERNAME. The three line builders pass their fixed fields to one
 * helper, which fills a net::Candidate and leaves the formatting to its String(). The two STUN
 * checks share one parser and differ in which side of the colon has to match. They keep no state,
 * and the parsed name is a view into the caller's datagram.
 */
#include "portmap/candidates.h"

#include <optional>

namespace qf::portmap {

namespace {

std::string line(std::string_view foundation, std::string_view transport, uint32_t priority, const IP4& ip,
                 uint16_t port, std::string_view type) {
  net::Candidate c;
  c.foundation = std::string(foundation);
  c.transport = std::string(transport);
  c.priority = priority;
  c.address = net::IPString(ip);
  c.port = port;
  c.type = std::string(type);
  c.generation = 0;
  if (type == "srflx") c.raddr = "0.0.0.0";
  if (transport == "tcp") c.tcptype = "passive";
  return c.String();
}

// The value of the first USERNAME attribute of a well-formed binding request.
std::optional<std::string_view> bindingUsername(ByteView d) {
  if (d.size() < 20) return std::nullopt;
  if (d[0] != 0x00 || d[1] != 0x01 || GetU32BE(&d[4]) != 0x2112A442) return std::nullopt;
  // The length field leaves out the 20-byte header. Bytes beyond the stated end are tolerated, a
  // datagram that stops short of it is not.
  size_t end = 20 + size_t(GetU16BE(&d[2]));
  if (end > d.size()) return std::nullopt;
  size_t off = 20;
  while (off < end) {
    if (end - off < 4) return std::nullopt;
    uint16_t type = GetU16BE(&d[off]);
    size_t len = GetU16BE(&d[off + 2]);
    // Attribute values are padded to four bytes: a 9-byte name occupies 12, yet the returned view
    // has 9.
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > end - off - 4) return std::nullopt;
    if (type == 0x0006) return std::string_view(reinterpret_cast<const char*>(d.data() + off + 4), len);
    off += 4 + padded;
  }
  return std::nullopt;
}

}  // namespace

std::string Candidate(const IP4& ip, uint16_t port) { return line("qfmap", "udp", kMappedUDPPriority, ip, port, "srflx"); }

std::string tcpCandidate(const IP4& ip, uint16_t port, uint32_t priority) {
  return line("qfmaptcp", "tcp", priority, ip, port, "host");
}

std::string bridgeCandidate(const IP4& ip, uint16_t port) { return line("qfbridge", "udp", kBridgePriority, ip, port, "host"); }

bool STUNForUfrag(ByteView d, std::string_view ufrag) {
  if (ufrag.empty()) return false;
  auto v = bindingUsername(d);
  // With ufrag "ab", "ab:cd" passes and "abc:cd" fails, because the character right after the
  // prefix must be the colon.
  return v && v->size() > ufrag.size() && v->starts_with(ufrag) && (*v)[ufrag.size()] == ':';
}

bool STUNFromUfrag(ByteView d, std::string_view ufrag) {
  if (ufrag.empty()) return false;
  auto v = bindingUsername(d);
  // The extra 1 demands something before the colon: for "ab", "cd:ab" passes and ":ab" does not.
  return v && v->size() > ufrag.size() + 1 && v->ends_with(ufrag) && (*v)[v->size() - ufrag.size() - 1] == ':';
}

}  // namespace qf::portmap
