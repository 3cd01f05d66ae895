/*
 * Events are queued under one mutex and taken oldest first, by blocking in Wait or at once in
 * TryTake. Bytes of link messages are added on posting and subtracted on taking; crossing a mark
 * is noted under the lock and told through tellWater after its release. Lock order is hookMu_,
 * then sync_->mu, so nothing holding sync_->mu may call tellWater.
 */
#include "peer/session_queue.h"

#include <vector>

namespace qf::peer {

namespace {
size_t weight(const SessionEvent& e) {
  return e.Kind == SessionEventKind::Link && e.Link.Kind == LinkEventKind::Message ? e.Link.Data.size() : 0;
}
}  // namespace

bool SessionQueue::Post(SessionEvent ev) {
  bool rose = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(sync_->mu);
    if (closed_) return false;
    if (ev.Kind == SessionEventKind::Signal) {
      // With a bound of 64, the 65th waiting signal is refused; taking one frees a place.
      if (maxSignals_ != 0 && signals_ >= maxSignals_) return false;
      ++signals_;
    }
    backlog_ += weight(ev);
    // Between the marks the state stays as it was: after reaching 8 MiB, a fall to 3 MiB still
    // counts as above, and only 2 MiB or less ends it.
    if (!above_ && backlog_ >= kBacklogHigh) {
      above_ = true;
      rose = true;
    }
    q_.push_back(std::move(ev));
    sync_->cv.notify_all();
    // Copied so that they run unlocked; one removed meanwhile may still run once.
    for (auto& [id, fn] : onPost_) wake.push_back(fn);
  }
  for (auto& fn : wake) fn();
  if (rose) tellWater();
  return true;
}

SessionEvent SessionQueue::popLocked(bool& fell) {
  SessionEvent e = std::move(q_.front());
  q_.pop_front();
  if (e.Kind == SessionEventKind::Signal) --signals_;
  // Has to subtract exactly what Post added, so an event's data must not change while queued.
  backlog_ -= weight(e);
  if (above_ && backlog_ <= kBacklogLow) {
    above_ = false;
    fell = true;
  }
  return e;
}

Result<std::optional<SessionEvent>> SessionQueue::Wait(const Context& ctx, std::optional<SteadyTime> deadline) {
  std::optional<SessionEvent> got;
  bool fell = false;
  {
    // Capturing sync_ keeps the mutex alive for a late callback. Locking before the notify keeps
    // it from falling between the waiter's test and its sleep, where it would be lost.
    DoneGuard guard(ctx, [s = sync_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(sync_->mu);
    auto ready = [&] { return !q_.empty() || ctx.Done(); };
    if (deadline) {
      sync_->cv.wait_until(lock, *deadline, ready);
    } else {
      sync_->cv.wait(lock, ready);
    }
    // A done context wins over waiting events, which stay queued.
    if (ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
    if (q_.empty()) return std::optional<SessionEvent>();
    got = popLocked(fell);
  }
  if (fell) tellWater();
  return got;
}

std::optional<SessionEvent> SessionQueue::TryTake() {
  std::optional<SessionEvent> got;
  bool fell = false;
  {
    std::lock_guard lock(sync_->mu);
    if (q_.empty()) return std::nullopt;
    got = popLocked(fell);
  }
  if (fell) tellWater();
  return got;
}

void SessionQueue::tellWater() {
  std::lock_guard hl(hookMu_);
  bool state;
  {
    std::lock_guard lock(sync_->mu);
    state = above_;
  }
  // Only the latest state counts: two quick transitions may be told as none.
  if (state == told_ || !hook_) return;
  told_ = state;
  // Runs with hookMu_ held, so the hook must not call SetWaterHook.
  hook_(state);
}

void SessionQueue::SetWaterHook(WaterHook hook) {
  {
    std::lock_guard hl(hookMu_);
    hook_ = std::move(hook);
    // A new hook is assumed to know "not above", so it hears at once only when the backlog is
    // high.
    told_ = false;
  }
  tellWater();
}

uint64_t SessionQueue::OnPost(std::function<void()> fn) {
  std::lock_guard lock(sync_->mu);
  onPost_[++nextID_] = std::move(fn);
  return nextID_;
}

void SessionQueue::RemoveOnPost(uint64_t id) {
  std::lock_guard lock(sync_->mu);
  onPost_.erase(id);
}

void SessionQueue::Close() {
  std::lock_guard lock(sync_->mu);
  closed_ = true;
  sync_->cv.notify_all();
}

size_t SessionQueue::Size() {
  std::lock_guard lock(sync_->mu);
  return q_.size();
}

size_t SessionQueue::Backlog() {
  std::lock_guard lock(sync_->mu);
  return backlog_;
}

}  // namespace qf::peer
