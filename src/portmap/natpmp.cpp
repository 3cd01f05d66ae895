#include "portmap/natpmp.h"

#include <cstring>

#include "portmap/portmap.h"

namespace qf::portmap {

namespace {
uint8_t mapOpcode(bool tcp) { return tcp ? natpmp::kOpMapTCP : natpmp::kOpMapUDP; }
}  // namespace

Bytes natpmpMapRequest(bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  Bytes b(natpmp::kMapRequestSize, 0);
  b[natpmp::kVersionAt] = natpmp::kVersion;
  b[natpmp::kOpcodeAt] = mapOpcode(tcp);
  PutU16BE(&b[natpmp::kReqInternalPortAt], port);
  PutU16BE(&b[natpmp::kReqExternalPortAt], suggest);
  PutU32BE(&b[natpmp::kReqLifetimeAt], lifetime);
  return b;
}

// §3.4: a lifetime of 0 with a suggested port of 0 destroys the mapping.
Bytes natpmpDeleteRequest(bool tcp, uint16_t port) { return natpmpMapRequest(tcp, port, 0, 0); }

Bytes natpmpExternalRequest() { return Bytes{natpmp::kVersion, natpmp::kOpExternal}; }

std::optional<NatpmpMapAnswer> parseNatpmpMapAnswer(ByteView b, bool tcp, uint16_t port) {
  if (b.size() < natpmp::kMapAnswerSize || b[natpmp::kVersionAt] != natpmp::kVersion ||
      b[natpmp::kOpcodeAt] != (natpmp::kResponseBit | mapOpcode(tcp)))
    return std::nullopt;
  NatpmpMapAnswer a;
  a.Result = GetU16BE(&b[natpmp::kResultAt]);
  a.Epoch = GetU32BE(&b[natpmp::kEpochAt]);
  a.Internal = GetU16BE(&b[natpmp::kAnsInternalPortAt]);
  a.External = GetU16BE(&b[natpmp::kAnsExternalPortAt]);
  a.Lifetime = GetU32BE(&b[natpmp::kAnsLifetimeAt]);
  if (a.Internal != port) return std::nullopt;
  return a;
}

std::optional<NatpmpExternalAnswer> parseNatpmpExternalAnswer(ByteView b) {
  if (b.size() < natpmp::kErrorAnswerSize || b[natpmp::kVersionAt] != natpmp::kVersion ||
      b[natpmp::kOpcodeAt] != (natpmp::kResponseBit | natpmp::kOpExternal))
    return std::nullopt;
  NatpmpExternalAnswer a;
  a.Result = GetU16BE(&b[natpmp::kResultAt]);
  if (a.Result != natpmp::kSuccess) return a;
  if (b.size() < natpmp::kExternalAnswerSize) return std::nullopt;
  a.Epoch = GetU32BE(&b[natpmp::kEpochAt]);
  std::memcpy(a.IP.data(), &b[natpmp::kExternalIPAt], a.IP.size());
  return a;
}

Verdict natpmpVerdict(ByteView d, bool tcp, uint16_t port, std::optional<NatpmpMapAnswer>& mapping,
                      std::optional<IP4>& external) {
  if (auto a = parseNatpmpMapAnswer(d, tcp, port)) {
    if (a->Result != natpmp::kSuccess) return Verdict::refuse();
    if (a->Lifetime == 0) return Verdict::ignore();
    mapping = *a;
    return Verdict::accept(0);
  }
  if (auto e = parseNatpmpExternalAnswer(d)) {
    if (e->Result != natpmp::kSuccess) return Verdict::refuse();
    external = e->IP;
    return Verdict::accept(1);
  }
  return Verdict::ignore();
}

AskStep askNATPMP(Mapping& m, const Context& ctx, const AddrTest& test) {
  Bytes req = natpmpMapRequest(m.tcp, m.port, m.suggest, kRequestLifetime);
  Bytes del = natpmpDeleteRequest(m.tcp, m.port);
  std::optional<NatpmpMapAnswer> mapping;
  std::optional<IP4> external;
  auto r = request(m, ctx, {req, natpmpExternalRequest()},
                   [&](ByteView d) { return natpmpVerdict(d, m.tcp, m.port, mapping, external); });
  m.Proto = "natpmp";
  m.req = req;
  m.del = del;
  if (r.granted) {
    if (m.tcp && m.suggest != m.port && mapping->External != m.suggest) {
      request(m, ctx, {del}, [&](ByteView d) {
        if (auto a = parseNatpmpMapAnswer(d, m.tcp, m.port))
          return a->Result == natpmp::kSuccess ? Verdict::accept(0) : Verdict::refuse();
        return Verdict::ignore();
      });
      m.suggest = m.port;
      return {std::nullopt, true};
    }
    return {granted(m, external, mapping->External, mapping->Lifetime, test, kNATPMPMapped)};
  }
  // A mapping answer without the address, or a deadline after something was sent: the gateway
  // may hold a mapping that we do not keep.
  if (mapping || (ctx.Done() && r.sent)) m.conn->SendTo(m.del, m.gw);
  return {kNone};
}

}  // namespace qf::portmap
