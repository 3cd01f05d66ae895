// The host's end of one receiver's session.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "peer/direct.h"
#include "peer/helper_wait.h"
#include "peer/host.h"
#include "peer/link_util.h"
#include "peer/link.h"
#include "peer/link_phase.h"
#include "peer/session_core.h"
#include "peer/session_queue.h"
#include "wire/envelope.h"

namespace qf::peer {

class HostSession : public std::enable_shared_from_this<HostSession> {
 public:
  HostSession(std::shared_ptr<Host> h, std::string sid, std::vector<wire::ICEServer> ice,
              std::shared_ptr<SigOut> out, const Context& parent);
  ~HostSession();

  void run();
  void deliver(const wire::Msg& m);
  void cancel() { cancel_(std::nullopt); }
  bool transferring() const { return transferring_.load(); }
  const std::string& sid() const { return sid_; }

  bool markPausing();
  bool claimLast();
  bool paused();

 private:
  // What "auth" brought, for the throttle's check.
  struct AuthRequest {
    TimePoint arrival;
    Bytes proof;
  };
  // The link's working state, for the transfer loop's handlers.
  struct Transfer;

  // The handshake, phase by phase, in the order they run.
  Status handshake();
  Status greet();
  Result<AuthRequest> awaitAuth();
  Status passThrottle(const AuthRequest& auth);
  Status announce();
  Status awaitApproval();
  Status sendGo();
  Result<wire::Msg> awaitOffer();
  // The punch exchange for the receiver's first "punch", on a thread of its own.
  Status punch(const wire::Msg& ask);
  // The link and the transfer, once the offer is there.
  Result<uint32_t> resumeFrom(const wire::Msg& offer);
  Status answer(rtc::PeerConnection& pc, const wire::Msg& offer);
  Status transfer(const wire::Msg& offer);
  Status onOpen(Transfer& t);
  // The result once the loop should end; nullopt to go on.
  std::optional<Status> onChannel(Transfer& t, const LinkEvent& e);
  std::optional<Status> onStreamDone(Transfer& t, const std::optional<Error>& err);
  std::optional<SteadyTime> stallDeadline(const Transfer& t) const;

  void closeDirect();
  Error refuse(const std::string& code);
  Status sendLeave();
  void emit(Event ev) const;
  Error ctxErr() const;
  Status stream(Content& content, uint32_t start, const Context& sctx);

  std::shared_ptr<Host> h_;
  std::string sid_;
  std::vector<wire::ICEServer> ice_;
  // Everything the session waits for arrives here: the frames the service relays, the engine's
  // events, the port map's outcome, the stream's end, the loss timer.
  std::shared_ptr<SessionQueue> q_ = NewSessionQueue(kMaxWaitingSignals);
  // The connection the session came on, written by the host's writer.
  std::shared_ptr<SigOut> out_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> transferring_{false};
  Context left_;
  CancelFunc closeLeft_;

  std::mutex mu_;
  bool lastSent_ = false;
  bool pausing_ = false;

  // Working state of the session task.
  wire::Nonce hostNonce_{};
  wire::Nonce recvNonce_{};
  wire::SessionKeys skeys_{};
  std::string matchCode_;
  // The sealed channel to the receiver, its held-back messages and the link loop.
  std::optional<SessionCore> core_;
  std::shared_ptr<ConnReport> report_;
  // Direct-path help; closed on every way out of the handshake.
  bool punchOn_ = false;
  std::shared_ptr<NetCheck> netCheck_;
  std::string net_;  // our network class once "go" went out ("" without punching)
  std::shared_ptr<PortMapper> pm_;
  std::shared_ptr<punch::HoleBridge> punchBridge_;
  bool punched_ = false;
  std::shared_ptr<rtc::DataChannel> dc_;
  std::atomic<int64_t> bytesSent_{0};
  // When the stream last got a chunk out (steady clock, nanoseconds), for the stall bound.
  std::atomic<int64_t> lastOut_{0};
  std::shared_ptr<Chan<bool>> low_ = std::make_shared<Chan<bool>>(1);
};

}  // namespace qf::peer
