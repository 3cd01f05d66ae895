/*
 * Carries messages from a signaling connection to a session and adapts the rendezvous client to
 * the interfaces the sessions use. A dial through RdvDialer yields a SigConn, which a readLoop
 * then drains until receiving fails, with that error converted by sessionFromServer as the last
 * entry.
 */
#include "peer/signal.h"

#include "peer/server_error.h"

namespace qf::peer {

void readLoop(const Context& ctx, SigConn& conn, InboundQueue& q) {
  for (;;) {
    auto m = conn.Recv(ctx);
    if (!m) {
      (void)q.Send(ctx, Inbound{std::nullopt, sessionFromServer(m.error())});
      return;
    }
    // A failed Send also ends the loop, without an error entry, as the queue no longer takes any.
    if (!q.Send(ctx, Inbound{std::move(*m), std::nullopt})) return;
  }
}

void readLoop(const Context& ctx, SigConn& conn, const std::function<void(Inbound)>& post) {
  for (;;) {
    auto m = conn.Recv(ctx);
    if (!m) {
      // Once the context is done, the failure is not posted: the session ended the reading itself.
      // The queue variant attempts its Send regardless.
      if (!ctx.Done()) post(Inbound{std::nullopt, sessionFromServer(m.error())});
      return;
    }
    post(Inbound{std::move(*m), std::nullopt});
  }
}

Result<wire::Msg> decodePayload(std::string_view d) {
  // Checked before decoding, so an oversized payload is never parsed; exactly 16384 bytes still
  // pass.
  if (d.size() > kMaxPayload) return Fail("payload too large");
  return wire::Decode(d);
}

}  // namespace qf::peer

namespace qf::peer {

namespace {

// Sole owner of the client's connection; results and errors pass through unchanged.
class RdvConn : public SigConn {
 public:
  explicit RdvConn(std::unique_ptr<rendezvous::Conn> c) : c_(std::move(c)) {}
  Status Send(const Context& ctx, const wire::Msg& m) override { return c_->Send(ctx, m); }
  Result<wire::Msg> Recv(const Context& ctx) override { return c_->Recv(ctx); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<rendezvous::Conn> c_;
};

class RdvDialer : public Dialer {
 public:
  Result<std::shared_ptr<SigConn>> DialHost(const Context& ctx, const rendezvous::BaseAddress& base,
                                            const std::string& shareID, const Bytes& regKey,
                                            const std::string& token) override {
    auto c = rendezvous::DialHost(ctx, base, shareID, regKey, token);
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<SigConn>(std::make_shared<RdvConn>(std::move(*c)));
  }
  Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialReceiver(const Context& ctx,
                                                                   const rendezvous::BaseAddress& base,
                                                                   const std::string& shareID) override {
    auto j = rendezvous::DialReceiver(ctx, base, shareID);
    if (!j) return std::unexpected(j.error());
    // Only the connection is moved out of the result, so the joined message is still there to
    // return.
    std::shared_ptr<SigConn> c = std::make_shared<RdvConn>(std::move(j->conn));
    return std::make_pair(c, j->joined);
  }
};

}  // namespace

std::shared_ptr<Dialer> serviceDialer() { return std::make_shared<RdvDialer>(); }

}  // namespace qf::peer
