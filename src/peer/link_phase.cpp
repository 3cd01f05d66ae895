#include "peer/link_phase.h"

#include "peer/errors.h"
#include "peer/link_util.h"

namespace qf::peer {

LinkPhase::LinkPhase(Options o, ConnReport& report)
    : o_(std::move(o)), report_(report), watch_(SystemClock(), [q = o_.queue] {
        // Captures the queue alone, so the clock's thread never touches this object. o_ is
        // declared before watch_, so it is already filled when o_.queue is read.
        q->Post(SessionEvent::Of(SessionEventKind::Loss));
      }) {
  if (o_.predict) pred_.emplace();
}

void LinkPhase::attach(rtc::PeerConnection& pc, rtc::DataChannel& dc) {
  pc_ = &pc;
  dc_ = &dc;
  deadline_ = std::chrono::steady_clock::now() + kLinkWait;
  wireEvents(pc, dc, [q = o_.queue](LinkEvent ev) { q->Post(SessionEvent::FromLink(std::move(ev))); });
  if (o_.pm) o_.pm->notify([q = o_.queue] { q->Post(SessionEvent::Of(SessionEventKind::PortMap)); });
}

std::optional<SteadyTime> LinkPhase::deadline() const {
  if (open_) return std::nullopt;
  return deadline_;
}

void LinkPhase::onCandidate(const LinkEvent& e) {
  if (!e.Cand) {
    report_.local("");
    if (o_.pm && o_.pm->pending()) {
      owedDone_ = true;
      return;
    }
    // A lost service connection must not stop a link that may already work.
    (void)o_.send(wire::Msg::Of(wire::MsgType::IceDone));
    return;
  }
  auto cm = candidateMsg(*e.Cand, o_.hideIP);
  if (!cm) return;
  report_.local(cm->Cand);
  (void)o_.send(*cm);
}

void LinkPhase::onPortMap() {
  if (!o_.pm || !pc_) return;
  auto d = o_.pm->ready();
  if (!d) return;
  for (const auto& cm : o_.pm->end(std::move(*d), *pc_)) {
    report_.local(cm.Cand);
    (void)o_.send(cm);
  }
  o_.pm->addBridge(*pc_);
  if (owedDone_) {
    owedDone_ = false;
    (void)o_.send(wire::Msg::Of(wire::MsgType::IceDone));
  }
}

void LinkPhase::onRemoteCandidate(const wire::Msg& m) {
  report_.remote(m.Cand);
  addRemoteCandidate(*pc_, m);
  if (pred_) pred_->add(*pc_, m);
}

void LinkPhase::onRemoteDone() { report_.remote(""); }

void LinkPhase::described(const punch::HoleBridge* punchBridge) {
  addBridge(*pc_, punchBridge);
  if (o_.pm) o_.pm->addBridge(*pc_);
}

std::optional<Error> LinkPhase::onState(PeerConnectionState s) {
  if (!open_) {
    report_.iceState(int(s));
    // Before the channel opens only Failed and Closed end the link; a mere disconnect is left to
    // the link timer.
    if (s == PeerConnectionState::Failed) return report_.fail();
    if (s == PeerConnectionState::Closed) return MakeSessionError(kProtocol);
    return std::nullopt;
  }
  bool dead = watch_.update(s, [&](WatchEvent w) {
    if (o_.emit) o_.emit(Event{.Kind = w == WatchEvent::Interrupted ? EventKind::Interrupted : EventKind::Resumed});
  });
  if (!dead) return std::nullopt;
  // The engine ends a link whose peer broke the channel's rules: that is the peer's fault.
  if (dc_ && dc_->Failure()) return MakeSessionError(kProtocol);
  return MakeSessionError(kConnectionLost);
}

}  // namespace qf::peer
