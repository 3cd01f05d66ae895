// The watch over a dropped link.
#include "rtc/link.h"

namespace qf::rtc {

// Turns peer-connection states into one loss deadline: a disconnect starts the timer, and a
// reconnect or destruction stops it. A caller that also wants interrupted and resumed events goes
// through update, which compares the armed state before and after.
connWatch::connWatch(Clock& clock, std::function<void()> onLoss)
    : clock_(clock), onLoss_(std::make_shared<std::function<void()>>(std::move(onLoss))) {}

connWatch::~connWatch() { disarm(); }

void connWatch::arm() {
  if (timer_) return;  // a second "disconnected" keeps the first deadline
  timer_ = clock_.After(kLossTimeout, [fn = onLoss_] {
    if (*fn) (*fn)();
  });
}

void connWatch::disarm() {
  if (!timer_) return;
  timer_->Stop();
  timer_.reset();
}

bool connWatch::state(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Connected: disarm(); break;
    case PeerConnectionState::Disconnected: arm(); break;
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed: return true;
    default: break;
  }
  return false;
}

bool connWatch::update(PeerConnectionState s, const std::function<void(watchEvent)>& emit) {
  bool was = armed();
  // Failed and Closed end here with true, without an event and without touching the timer.
  if (state(s)) return true;
  bool now = armed();
  if (was && !now) emit(watchEvent::resumed);
  if (!was && now) emit(watchEvent::interrupted);
  return false;
}

}  // namespace qf::rtc
