// The waits of a session before its link exists: for the network check, the port map's door and
// the punch exchange. Each waits on the session's own queue, the limits on the session's clock,
// and hands every relayed message to the session meanwhile, so that the peer's error, the end of
// the service connection and cancellation still end the session at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "peer/direct.h"
#include "peer/session_queue.h"
#include "wire/msg.h"

namespace qf::peer {

// The timer events these waits post.
enum : uint64_t { kNetCheckReady = 1, kNetCheckLimit, kDoorLimit };

// A post of timer event `id` into `q`, for callbacks on other threads.
std::function<void()> timerPost(std::shared_ptr<SessionQueue> q, uint64_t id);

class HelperWait {
 public:
  // What the session makes of a message relayed meanwhile: an error ends the wait with it; what
  // the session wants later it keeps itself.
  using SignalFunc = std::function<Status(const wire::Msg&)>;

  HelperWait(const Context& ctx, std::shared_ptr<SessionQueue> q, Clock& clock, SignalFunc onSignal)
      : ctx_(ctx), q_(std::move(q)), clock_(clock), onSignal_(std::move(onSignal)) {}

  // The network class, at most kNetCheckWait after asking ("unknown" then).
  Result<std::string> netClass(NetCheck& nc);
  // Whether the port map opened a UDP door, at most kDoorWait after asking.
  Result<bool> door(PortMapper& pm);
  // The punch exchange's outcome, its Punch event (the exchange bounds itself).
  Result<SessionEvent> punch();

 private:
  // The first event for which `want` holds.
  Result<SessionEvent> until(const std::function<bool(const SessionEvent&)>& want);

  Context ctx_;
  std::shared_ptr<SessionQueue> q_;
  Clock& clock_;
  SignalFunc onSignal_;
};

}  // namespace qf::peer
