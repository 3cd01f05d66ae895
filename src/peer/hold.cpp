#include "peer/hold.h"

#include "peer/errors.h"

namespace qf::peer {

namespace {
constexpr Duration kPoll = std::chrono::milliseconds(20);
}

Status sessionHold(const Context& ctx, Clock& clk, Chan<wire::Msg>& in,
                   const std::function<Status(const wire::Msg&)>& sendPlain, Chan<bool>& q) {
  if (q.TryRecv() || q.Closed()) return {};
  const TimePoint limit = clk.Now() + kHoldLimit;
  for (;;) {
    wire::Msg wait;
    wait.SetType(wire::MsgType::Wait);
    if (auto st = sendPlain(wait); !st) return st;
    TimePoint due = clk.Now() + kWaitRepeat;
    while (clk.Now() < due) {
      if (clk.Now() >= limit) return Fail(MakeSessionError(kTimeout));
      auto r = q.RecvFor(ctx, kPoll);
      if (r && r->has_value()) return {};
      if (!r) {
        if (Is(r.error(), ErrClosed)) return {};
        return std::unexpected(r.error());
      }
      while (auto m = in.TryRecv()) {
        if (m->Type() == wire::MsgType::Leave) return Fail(errJoinerLeft);
        due = clk.Now() + kWaitRepeat;
      }
    }
  }
}

}  // namespace qf::peer
