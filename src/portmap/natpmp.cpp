/*
 * Speaks NAT-PMP: builds the request packets, checks the answers and runs one attempt for a
 * mapping. The attempt sends the mapping and external-address requests together through request(),
 * and succeeds when both are answered. natpmpVerdict() sorts the datagrams and stores the accepted
 * answers in variables of askNATPMP(), which then passes them to granted().
 */
#include "portmap/natpmp.h"

#include <cstring>

#include "portmap/portmap.h"

namespace qf::portmap {

Bytes natpmpMapRequest(bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  Bytes b(12, 0);
  // Operation 1 maps UDP and 2 maps TCP. The answer carries the same number plus 128, hence 0x81
  // and 0x82 in the parser.
  b[1] = tcp ? 2 : 1;
  PutU16BE(&b[4], port);
  PutU16BE(&b[6], suggest);
  PutU32BE(&b[8], lifetime);
  return b;
}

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
  // An answer for another internal port does not belong to this request.
  if (a.Internal != port) return std::nullopt;
  return a;
}

std::optional<NatpmpExternalAnswer> parseNatpmpExternalAnswer(ByteView b) {
  if (b.size() < 4 || b[0] != 0 || b[1] != 0x80) return std::nullopt;
  NatpmpExternalAnswer a;
  a.Result = GetU16BE(&b[2]);
  // An error answer may end after the result code, so the full 12 bytes are required only on
  // success.
  if (a.Result != 0) return a;
  if (b.size() < 12) return std::nullopt;
  a.Epoch = GetU32BE(&b[4]);
  std::memcpy(a.IP.data(), &b[8], 4);
  return a;
}

Verdict natpmpVerdict(ByteView d, bool tcp, uint16_t port, std::optional<NatpmpMapAnswer>& mapping,
                      std::optional<IP4>& external) {
  if (auto a = parseNatpmpMapAnswer(d, tcp, port)) {
    if (a->Result != 0) return Verdict::refuse();
    // Success with lifetime 0 answers a delete request. Ignoring it keeps a late one from ending
    // the wait for the real grant.
    if (a->Lifetime == 0) return Verdict::ignore();
    mapping = *a;
    return Verdict::accept(0);
  }
  if (auto e = parseNatpmpExternalAnswer(d)) {
    if (e->Result != 0) return Verdict::refuse();
    external = e->IP;
    // The index must match the packet order in askNATPMP(): 0 is the mapping request, 1 the
    // address request.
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
  // Set before granted(), which may send m.del; the refresher later relies on Proto and req.
  m.Proto = "natpmp";
  m.req = req;
  m.del = del;
  if (r.granted) {
    // The gateway chose another external port than the one wanted. With port 50000, suggest 443
    // and an answer of 50123, the mapping is deleted and the retry suggests 50000. As suggest then
    // equals port, the next answer is kept whatever its port, so this happens once at most.
    if (m.tcp && m.suggest != m.port && mapping->External != m.suggest) {
      request(m, ctx, {del}, [&](ByteView d) {
        if (auto a = parseNatpmpMapAnswer(d, m.tcp, m.port)) return a->Result == 0 ? Verdict::accept(0) : Verdict::refuse();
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
