/*
 * Encodes and decodes PCP and NAT-PMP packets, sorts IPv4 addresses into public and private,
 * formats candidate lines and matches STUN requests to a ufrag. Multi-byte packet fields are
 * big-endian at fixed offsets. The parsers return nothing for a datagram that does not belong to
 * the request, while a matching refusal comes back with a non-zero Result. Nothing is kept between
 * calls.
 */
#include "portmap/wire.h"

#include <cstring>

namespace qf::portmap {

std::array<uint8_t, 16> mapped4(const IP4& ip) {
  std::array<uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, ip.data(), 4);
  return out;
}

namespace {
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
}  // namespace

Bytes pcpMapRequest(const IP4& local, ByteView nonce, bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  // The 12-byte copy below relies on this length.
  if (nonce.size() != 12) Fatal("portmap: PCP nonce must be 12 bytes");
  Bytes b(60, 0);
  // Version 2, then opcode 1 for MAP. The answer repeats the opcode with the top bit set, hence
  // 0x81 in the parser.
  b[0] = 2;
  b[1] = 1;
  PutU32BE(&b[4], lifetime);
  auto client = mapped4(local);
  std::memcpy(&b[8], client.data(), 16);
  std::memcpy(&b[24], nonce.data(), 12);
  b[36] = tcp ? kProtoTCP : kProtoUDP;
  PutU16BE(&b[40], port);
  PutU16BE(&b[42], suggest);
  // The IPv4-mapped zero address asks for an IPv4 external address without preferring a particular
  // one.
  auto any = mapped4(IP4{0, 0, 0, 0});
  std::memcpy(&b[44], any.data(), 16);
  return b;
}

std::optional<PCPMapResult> parsePCPMapResponse(ByteView b, ByteView nonce, bool tcp, uint16_t port) {
  // The length test must come first, since the reads below reach up to byte 59.
  if (b.size() < 60 || b[0] != 2 || b[1] != 0x81) return std::nullopt;
  if (nonce.size() != 12 || std::memcmp(&b[24], nonce.data(), 12) != 0) return std::nullopt;
  if (b[36] != (tcp ? kProtoTCP : kProtoUDP) || GetU16BE(&b[40]) != port) return std::nullopt;
  PCPMapResult r;
  // A refusal is returned too, so callers must check Result before using Port or IP.
  r.Result = b[3];
  r.Lifetime = GetU32BE(&b[4]);
  r.Epoch = GetU32BE(&b[8]);
  r.Port = GetU16BE(&b[42]);
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), &b[44], 16);
  r.IP = Unmap4(a);
  return r;
}

Bytes natpmpMapRequest(bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  Bytes b(12, 0);
  b[1] = tcp ? 2 : 1;
  PutU16BE(&b[4], port);
  PutU16BE(&b[6], suggest);
  PutU32BE(&b[8], lifetime);
  return b;
}

// In NAT-PMP a lifetime of 0 together with a suggested port of 0 asks for the mapping's removal.
Bytes natpmpDeleteRequest(bool tcp, uint16_t port) { return natpmpMapRequest(tcp, port, 0, 0); }

Bytes natpmpExternalRequest() { return Bytes{0, 0}; }

std::optional<NatpmpMapAnswer> parseNatpmpMapAnswer(ByteView b, bool tcp, uint16_t port) {
  if (b.size() < 16 || b[0] != 0 || b[1] != (tcp ? 0x82 : 0x81)) return std::nullopt;
  NatpmpMapAnswer a;
  a.Result = GetU16BE(&b[2]);
  a.Epoch = GetU32BE(&b[4]);
  a.Internal = GetU16BE(&b[8]);
  a.External = GetU16BE(&b[10]);
  a.Lifetime = GetU32BE(&b[12]);
  if (a.Internal != port) return std::nullopt;
  return a;
}

std::optional<NatpmpExternalAnswer> parseNatpmpExternalAnswer(ByteView b) {
  if (b.size() < 4 || b[0] != 0 || b[1] != 0x80) return std::nullopt;
  NatpmpExternalAnswer a;
  a.Result = GetU16BE(&b[2]);
  // An error answer may end after the result code, so the epoch and address stay zero and the full
  // length is required only on success.
  if (a.Result != 0) return a;
  if (b.size() < 12) return std::nullopt;
  a.Epoch = GetU32BE(&b[4]);
  std::memcpy(a.IP.data(), &b[8], 4);
  return a;
}

bool PrivateGateway(const IP4& ip) {
  // The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool PublicIP4(const IP4& ip) {
  if (ip == IP4{0, 0, 0, 0}) return false;
  if (ip[0] == 127) return false;
  if (ip[0] == 169 && ip[1] == 254) return false;
  if (PrivateGateway(ip)) return false;
  if (ip[0] >= 224 && ip[0] <= 239) return false;
  if (ip[0] == 100 && (ip[1] & 0xc0) == 64) return false;
  if (ip == IP4{255, 255, 255, 255}) return false;
  return true;
}

std::string Candidate(const IP4& ip, uint16_t port) {
  return Sprintf("candidate:qfmap 1 udp %u %s %u typ srflx raddr 0.0.0.0 rport 0 generation 0", kMappedUDPPriority,
                 IPString(ip).c_str(), unsigned(port));
}

std::string tcpCandidate(const IP4& ip, uint16_t port, uint32_t priority) {
  return Sprintf("candidate:qfmaptcp 1 tcp %u %s %u typ host tcptype passive generation 0", priority,
                 IPString(ip).c_str(), unsigned(port));
}

std::string bridgeCandidate(const IP4& ip, uint16_t port) {
  return Sprintf("candidate:qfbridge 1 udp %u %s %u typ host generation 0", kBridgePriority, IPString(ip).c_str(),
                 unsigned(port));
}

bool STUNForUfrag(ByteView d, std::string_view ufrag) {
  if (ufrag.empty() || d.size() < 20) return false;
  if (d[0] != 0x00 || d[1] != 0x01 || GetU32BE(&d[4]) != 0x2112A442) return false;
  // The STUN length field does not count the 20-byte header.
  size_t end = 20 + size_t(GetU16BE(&d[2]));
  if (end > d.size()) return false;
  size_t off = 20;
  while (off < end) {
    if (end - off < 4) return false;
    uint16_t type = GetU16BE(&d[off]);
    size_t len = GetU16BE(&d[off + 2]);
    // Attributes are padded to four bytes, so a length of 9 occupies 12. The check above
    // guarantees that end - off - 4 cannot wrap below zero.
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > end - off - 4) return false;
    if (type == 0x0006) {
      std::string_view v(reinterpret_cast<const char*>(d.data() + off + 4), len);
      // The first USERNAME decides. For ufrag "abc", "abc:xyz" matches and "abcd:xyz" does not;
      // the size test makes reading the byte after the prefix valid.
      return v.size() > ufrag.size() && v.substr(0, ufrag.size()) == ufrag && v[ufrag.size()] == ':';
    }
    off += 4 + padded;
  }
  return false;
}

}  // namespace qf::portmap
