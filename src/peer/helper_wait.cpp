/*
 * Arms each wait's wake-ups as posts into the session's queue, then pulls events through one
 * shared loop that differs only in its predicate. Results are read from the helper object after
 * the loop, so the event itself merely says when to look; the punch wait is the exception and
 * returns its event.
 */
#include "peer/helper_wait.h"

namespace qf::peer {

std::function<void()> timerPost(std::shared_ptr<SessionQueue> q, uint64_t id) {
  // The callback shares ownership of the queue, so one that fires late still posts into a live
  // object.
  return [q = std::move(q), id] {
    SessionEvent ev = SessionEvent::Of(SessionEventKind::Timer);
    ev.timer = id;
    q->Post(std::move(ev));
  };
}

Result<SessionEvent> HelperWait::until(const std::function<bool(const SessionEvent&)>& want) {
  for (;;) {
    auto e = q_->Wait(ctx_);
    if (!e) return std::unexpected(e.error());
    if (!e->has_value()) continue;
    SessionEvent& ev = **e;
    if (want(ev)) return std::move(ev);
    if (ev.kind == SessionEventKind::SignalEnd) return std::unexpected(ev.err.value_or(ErrClosed));
    // Other kinds are dropped, among them a late kNetCheckLimit that arrives while door waits for
    // kDoorLimit.
    if (ev.kind != SessionEventKind::Signal) continue;
    if (auto st = onSignal_(ev.msg); !st) return std::unexpected(st.error());
  }
}

Result<std::string> HelperWait::netClass(NetCheck& nc) {
  if (!nc.ready()) {
    nc.notify(timerPost(q_, kNetCheckReady));
    auto limit = clock_.After(kNetCheckWait, timerPost(q_, kNetCheckLimit));
    auto got = until([](const SessionEvent& ev) {
      return ev.kind == SessionEventKind::Timer && (ev.timer == kNetCheckReady || ev.timer == kNetCheckLimit);
    });
    limit->Stop();
    if (!got) return std::unexpected(got.error());
  }
  return nc.settle();
}

Result<bool> HelperWait::door(PortMapper& pm) {
  if (auto d = pm.doorNow()) return *d;
  pm.notify([q = q_] { q->Post(SessionEvent::Of(SessionEventKind::PortMap)); });
  auto limit = clock_.After(kDoorWait, timerPost(q_, kDoorLimit));
  auto got = until([](const SessionEvent& ev) {
    return ev.kind == SessionEventKind::PortMap || (ev.kind == SessionEventKind::Timer && ev.timer == kDoorLimit);
  });
  limit->Stop();
  if (!got) return std::unexpected(got.error());
  // If the limit came first and the door is still undecided, the answer is no door.
  return pm.doorNow().value_or(false);
}

Result<SessionEvent> HelperWait::punch() {
  return until([](const SessionEvent& ev) { return ev.kind == SessionEventKind::Punch; });
}

}  // namespace qf::peer
