#include "portmap/pcp.h"

#include <cstring>

#include "base/error.h"
#include "portmap/natpmp.h"
#include "portmap/portmap.h"

namespace qf::portmap {

namespace {
uint8_t protocolNumber(bool tcp) { return tcp ? pcp::kProtoTCP : pcp::kProtoUDP; }
}  // namespace

Bytes pcpMapRequest(const IP4& local, ByteView nonce, bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  if (nonce.size() != pcp::kNonceSize) Fatal("portmap: PCP nonce must be 12 bytes");
  Bytes b(pcp::kMapSize, 0);
  b[pcp::kVersionAt] = pcp::kVersion;
  b[pcp::kOpcodeAt] = pcp::kOpMap;
  PutU32BE(&b[pcp::kLifetimeAt], lifetime);
  auto client = mapped4(local);
  std::memcpy(&b[pcp::kClientIPAt], client.data(), client.size());
  std::memcpy(&b[pcp::kNonceAt], nonce.data(), pcp::kNonceSize);
  b[pcp::kProtocolAt] = protocolNumber(tcp);
  PutU16BE(&b[pcp::kInternalPortAt], port);
  PutU16BE(&b[pcp::kExternalPortAt], suggest);
  // No preference for the external address: the all-zero IPv4-mapped address (§11.1).
  auto any = mapped4(IP4{0, 0, 0, 0});
  std::memcpy(&b[pcp::kExternalIPAt], any.data(), any.size());
  return b;
}

std::optional<PCPMapResult> parsePCPMapResponse(ByteView b, ByteView nonce, bool tcp, uint16_t port) {
  if (b.size() < pcp::kMapSize || b[pcp::kVersionAt] != pcp::kVersion ||
      b[pcp::kOpcodeAt] != (pcp::kResponseBit | pcp::kOpMap))
    return std::nullopt;
  if (nonce.size() != pcp::kNonceSize || std::memcmp(&b[pcp::kNonceAt], nonce.data(), pcp::kNonceSize) != 0)
    return std::nullopt;
  if (b[pcp::kProtocolAt] != protocolNumber(tcp) || GetU16BE(&b[pcp::kInternalPortAt]) != port) return std::nullopt;
  PCPMapResult r;
  r.Result = b[pcp::kResultAt];
  r.Lifetime = GetU32BE(&b[pcp::kLifetimeAt]);
  r.Epoch = GetU32BE(&b[pcp::kEpochAt]);
  r.Port = GetU16BE(&b[pcp::kExternalPortAt]);
  net::IP16 a;
  std::memcpy(a.data(), &b[pcp::kExternalIPAt], a.size());
  r.IP = net::Unmap4(a);
  return r;
}

Verdict pcpVerdict(ByteView d, ByteView nonce, bool tcp, uint16_t port, PCPMapResult& out) {
  // A NAT-PMP-only gateway answers a PCP request with its own version and an error (RFC 6887 §9).
  if (d.size() >= natpmp::kErrorAnswerSize && d[natpmp::kVersionAt] == natpmp::kVersion &&
      (d[natpmp::kOpcodeAt] & natpmp::kResponseBit) && GetU16BE(&d[natpmp::kResultAt]) != natpmp::kSuccess)
    return Verdict::refuse();
  if (auto r = parsePCPMapResponse(d, nonce, tcp, port)) {
    if (r->Result != pcp::kSuccess) return Verdict::refuse();
    out = *r;
    return Verdict::accept(0);
  }
  // An error too short or too damaged to carry our nonce still ends the wait.
  if (d.size() >= pcp::kResultAt + 1 && d[pcp::kVersionAt] == pcp::kVersion &&
      d[pcp::kOpcodeAt] == (pcp::kResponseBit | pcp::kOpMap) && d[pcp::kResultAt] != pcp::kSuccess)
    return Verdict::refuse();
  return Verdict::ignore();
}

AskStep askPCP(Mapping& m, const Context& ctx, const AddrTest& test) {
  Bytes req = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, kRequestLifetime);
  Bytes del = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, 0);
  PCPMapResult res;
  auto r = request(m, ctx, {req}, [&](ByteView d) { return pcpVerdict(d, m.nonce, m.tcp, m.port, res); });
  m.Proto = "pcp";
  m.req = req;
  m.del = del;
  if (r.granted) {
    if (m.tcp && m.suggest != m.port && res.Port != m.suggest) {
      request(m, ctx, {del}, [&](ByteView d) {
        if (auto a = parsePCPMapResponse(d, m.nonce, m.tcp, m.port))
          return a->Result == pcp::kSuccess ? Verdict::accept(0) : Verdict::refuse();
        return Verdict::ignore();
      });
      m.suggest = m.port;
      return {std::nullopt, true};
    }
    return {granted(m, res.IP, res.Port, res.Lifetime, test, kPCPMapped)};
  }
  if (ctx.Done()) {
    // The gateway may have made a mapping whose answer was lost.
    if (r.sent) m.conn->SendTo(m.del, m.gw);
    return {kNone};
  }
  return {};
}

}  // namespace qf::portmap
