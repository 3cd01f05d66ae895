/*
 * Builds PCP MAP requests, matches answers to them and runs the PCP turn of a mapping attempt.
 * askPCP makes a create and a delete request with one nonce, lets `request` send the first with
 * pcpVerdict judging the datagrams, and leaves both in the Mapping for renewal and removal.
 * Refusal or silence yields an empty step unless the context is done.
 */
#include "portmap/pcp.h"

#include <cstring>

#include "base/error.h"
#include "portmap/portmap.h"

namespace qf::portmap {

namespace {
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
}  // namespace

Bytes pcpMapRequest(const IP4& local, ByteView nonce, bool tcp, uint16_t port, uint16_t suggest, uint32_t lifetime) {
  if (nonce.size() != 12) Fatal("portmap: PCP nonce must be 12 bytes");
  Bytes b(60, 0);
  b[0] = 2;
  // A response repeats this opcode with the top bit set, hence the 0x81 in the parser.
  b[1] = 1;
  PutU32BE(&b[4], lifetime);
  auto client = mapped4(local);
  std::memcpy(&b[8], client.data(), 16);
  std::memcpy(&b[24], nonce.data(), 12);
  b[36] = tcp ? kProtoTCP : kProtoUDP;
  PutU16BE(&b[40], port);
  PutU16BE(&b[42], suggest);
  auto any = mapped4(IP4{0, 0, 0, 0});
  std::memcpy(&b[44], any.data(), 16);
  return b;
}

std::optional<PCPMapResult> parsePCPMapResponse(ByteView b, ByteView nonce, bool tcp, uint16_t port) {
  // The size check comes first because the fixed offsets below reach up to byte 60.
  if (b.size() < 60 || b[0] != 2 || b[1] != 0x81) return std::nullopt;
  if (nonce.size() != 12 || std::memcmp(&b[24], nonce.data(), 12) != 0) return std::nullopt;
  if (b[36] != (tcp ? kProtoTCP : kProtoUDP) || GetU16BE(&b[40]) != port) return std::nullopt;
  PCPMapResult r;
  r.Result = b[3];
  r.Lifetime = GetU32BE(&b[4]);
  r.Epoch = GetU32BE(&b[8]);
  r.Port = GetU16BE(&b[42]);
  net::IP16 a;
  std::memcpy(a.data(), &b[44], 16);
  r.IP = net::Unmap4(a);
  return r;
}

Verdict pcpVerdict(ByteView d, ByteView nonce, bool tcp, uint16_t port, PCPMapResult& out) {
  // A NAT-PMP-only gateway answers a PCP request with its own version and an error.
  if (d.size() >= 4 && d[0] == 0 && (d[1] & 0x80) && GetU16BE(&d[2]) != 0) return Verdict::refuse();
  if (auto r = parsePCPMapResponse(d, nonce, tcp, port)) {
    if (r->Result != 0) return Verdict::refuse();
    out = *r;
    return Verdict::accept(0);
  }
  // An error that failed the full match, such as one shorter than 60 bytes, still ends the wait.
  if (d.size() >= 4 && d[0] == 2 && d[1] == 0x81 && d[3] != 0) return Verdict::refuse();
  return Verdict::ignore();
}

AskStep askPCP(Mapping& m, const Context& ctx, const AddrTest& test) {
  Bytes req = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, kRequestLifetime);
  Bytes del = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, 0);
  PCPMapResult res;
  auto r = request(m, ctx, {req}, [&](ByteView d) { return pcpVerdict(d, m.nonce, m.tcp, m.port, res); });
  // Set before the outcome is looked at, because `granted` and the cancelled path both send m.del.
  m.Proto = "pcp";
  m.req = req;
  m.del = del;
  if (r.granted) {
    // With listener port 8443 and suggestion 443, a grant of 50000 is deleted and 8443 becomes the
    // suggestion. The two are then equal, so this branch cannot be taken again.
    if (m.tcp && m.suggest != m.port && res.Port != m.suggest) {
      request(m, ctx, {del}, [&](ByteView d) {
        if (auto a = parsePCPMapResponse(d, m.nonce, m.tcp, m.port)) return a->Result == 0 ? Verdict::accept(0) : Verdict::refuse();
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
