#include "peer/hold.h"

#include "peer/errors.h"

namespace qf::peer {

Status sessionHold(const Context& ctx, Clock& clk, SessionQueue& in,
                   const std::function<Status(const wire::Msg&)>& sendPlain, Chan<bool>& q) {
  if (q.TryRecv() || q.Closed()) return {};
  const TimePoint limit = clk.Now() + kHoldLimit;
  TimePoint due = clk.Now();
  for (;;) {
    TimePoint now = clk.Now();
    if (now >= limit) return Fail(MakeSessionError(kTimeout));
    if (now >= due) {
      wire::Msg wait;
      wait.SetType(wire::MsgType::Wait);
      if (auto st = sendPlain(wait); !st) return st;
      due = now + kWaitRepeat;
    }
    // One wait on the turn that a timer, a post to `in` or the session's end cut short.
    auto [w, wake] = Context::WithCancel(ctx);
    auto timer = clk.After(std::min(due, limit) - now, [wake] { wake(std::nullopt); });
    uint64_t id = in.OnPost([wake] { wake(std::nullopt); });
    if (in.Size() > 0) wake(std::nullopt);
    auto r = q.Recv(w);
    in.RemoveOnPost(id);
    timer->Stop();
    wake(std::nullopt);
    if (r) return {};
    if (Is(r.error(), ErrClosed)) return {};
    if (ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
    while (auto ev = in.TryTake()) {
      if (ev->Kind != SessionEventKind::Signal) continue;
      if (ev->Msg.Type() == wire::MsgType::Leave) return Fail(errReceiverLeft);
      due = clk.Now() + kWaitRepeat;
    }
  }
}

}  // namespace qf::peer
