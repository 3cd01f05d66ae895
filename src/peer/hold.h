// Holding a receiver while the throttle makes its attempt wait.
#pragma once

#include <functional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "peer/session_queue.h"
#include "wire/msg.h"

namespace qf::peer {

inline constexpr Duration kWaitRepeat = std::chrono::seconds(60);
// The longest a receiver is held: twice the throttle's longest delay, so one waiting attempt
// cannot keep the ones behind it waiting without end.
inline constexpr Duration kHoldLimit = std::chrono::minutes(10);

// Waits for `q` (a value or its closing). Unless that is at once, sends plain "wait" as the
// wait begins and again every 60 s of `clk`; a relayed "leave" from the session's queue `in`
// ends it with errReceiverLeft, any other relayed message is dropped and restarts the 60 s (other
// events are dropped too: nothing else is awaited yet). After kHoldLimit of `clk` it gives up
// with the session code "timeout". It wakes only for those: a post, a timer, `q` or `ctx`.
Status sessionHold(const Context& ctx, Clock& clk, SessionQueue& in,
                   const std::function<Status(const wire::Msg&)>& sendPlain, Chan<bool>& q);

}  // namespace qf::peer
