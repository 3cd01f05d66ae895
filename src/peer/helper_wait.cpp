#include "peer/helper_wait.h"

namespace qf::peer {

std::function<void()> timerPost(std::shared_ptr<SessionQueue> q, uint64_t id) {
  return [q = std::move(q), id] {
    SessionEvent ev = SessionEvent::Of(SessionEventKind::Timer);
    ev.Timer = id;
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
    if (ev.Kind == SessionEventKind::SignalEnd) return std::unexpected(ev.Err.value_or(ErrClosed));
    if (ev.Kind != SessionEventKind::Signal) continue;
    if (auto st = onSignal_(ev.Msg); !st) return std::unexpected(st.error());
  }
}

Result<std::string> HelperWait::netClass(NetCheck& nc) {
  if (!nc.ready()) {
    nc.notify(timerPost(q_, kNetCheckReady));
    auto limit = clock_.After(kNetCheckWait, timerPost(q_, kNetCheckLimit));
    auto got = until([](const SessionEvent& ev) {
      return ev.Kind == SessionEventKind::Timer && (ev.Timer == kNetCheckReady || ev.Timer == kNetCheckLimit);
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
    return ev.Kind == SessionEventKind::PortMap || (ev.Kind == SessionEventKind::Timer && ev.Timer == kDoorLimit);
  });
  limit->Stop();
  if (!got) return std::unexpected(got.error());
  return pm.doorNow().value_or(false);
}

Result<SessionEvent> HelperWait::punch() {
  return until([](const SessionEvent& ev) { return ev.Kind == SessionEventKind::Punch; });
}

}  // namespace qf::peer
