#include "peer/signal.h"

#include "peer/server_error.h"

namespace qf::peer {

void readLoop(const Context& ctx, sigConn& conn, inboundQueue& q) {
  for (;;) {
    auto m = conn.Recv(ctx);
    if (!m) {
      (void)q.Send(ctx, inbound{std::nullopt, sessionFromServer(m.error())});
      return;
    }
    if (!q.Send(ctx, inbound{std::move(*m), std::nullopt})) return;
  }
}

Result<wire::Msg> decodePayload(std::string_view d) {
  if (d.size() > kMaxPayload) return Fail("payload too large");
  return wire::Decode(d);
}

}  // namespace qf::peer
