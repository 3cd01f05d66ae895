// The watch over a dropped link.
#include "peer/link.h"

namespace qf::peer {

ConnWatch::ConnWatch(Clock& clock, std::function<void()> onLoss)
    : clock_(clock), onLoss_(std::make_shared<std::function<void()>>(std::move(onLoss))) {}

ConnWatch::~ConnWatch() { disarm(); }

void ConnWatch::arm() {
  if (timer_) return;  // a second "disconnected" keeps the first deadline
  // The callback holds the shared function, not this, so what it calls stays alive even if the
  // timer fires while the watch is being destroyed.
  timer_ = clock_.After(kLossTimeout, [fn = onLoss_] {
    if (*fn) (*fn)();
  });
}

void ConnWatch::disarm() {
  if (!timer_) return;
  timer_->Stop();
  timer_.reset();
}

bool ConnWatch::state(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Connected: disarm(); break;
    case PeerConnectionState::Disconnected: arm(); break;
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed: return true;
    default: break;
  }
  return false;
}

// Reports only changes of armed(): a second Disconnected emits nothing, and Connected emits
// Resumed only if a loss was pending. Failed and Closed return true before any event is emitted.
bool ConnWatch::update(PeerConnectionState s, const std::function<void(WatchEvent)>& emit) {
  bool was = armed();
  if (state(s)) return true;
  bool now = armed();
  if (was && !now) emit(WatchEvent::Resumed);
  if (!was && now) emit(WatchEvent::Interrupted);
  return false;
}

}  // namespace qf::peer
