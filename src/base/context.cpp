/*
 * Implements cancellation as a tree of shared states: a child registers a callback with its
 * parent, and cancelling the parent runs it, passing the cause down. The first cause to reach a
 * state stays. Callbacks run outside the mutex, so they may use the context or unregister others,
 * while a set of ids still to finish lets another thread wait for them. A child owns its parent,
 * but the parent holds the child only weakly, so a dropped child can go and unregister itself.
 */
#include "base/context.h"
#include "base/chan.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qf {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrClosed("channel closed");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks a cancel took and has not finished running, and the thread running them.
  std::set<uint64_t> running;
  std::thread::id runner;
  std::condition_variable ran;
  std::shared_ptr<State> parent;
  uint64_t parentReg = 0;
  std::shared_ptr<TimerHandle> timer;

  // Runs when the last context or cancel function is gone; unregistering keeps a long-lived
  // parent, such as the background context, from collecting dead callbacks.
  ~State() {
    if (parent && parentReg) parent->removeOnDone(parentReg);
    if (timer) timer->Stop();
  }

  void cancel(const Error& cause) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      // Taking the callbacks and listing them as running happen in one locked step, so
      // removeOnDone finds an unfinished id in one of the two places.
      cbs.swap(callbacks);
      for (const auto& [id, fn] : cbs) running.insert(id);
      runner = std::this_thread::get_id();
      t = std::move(timer);
    }
    // Waiters in WaitFor wake here, so they can return before the callbacks have run.
    cv.notify_all();
    if (t) t->Stop();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard lock(mu);
        if (!running.contains(id)) continue;  // removed by an earlier callback
      }
      fn();
      {
        std::lock_guard lock(mu);
        running.erase(id);
      }
      ran.notify_all();
    }
  }

  uint64_t onDone(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        uint64_t id = nextID++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    // Ids start at 1, so 0 means that fn already ran and there is nothing to unregister.
    return 0;
  }

  // Once this returns the callback is not running and never will: what it points at may go. A
  // callback a cancel is running on another thread is waited for; on the cancelling thread itself
  // (a callback removing itself or a later one) it is only dropped.
  void removeOnDone(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id)) return;
    if (!running.contains(id)) return;
    if (runner == std::this_thread::get_id()) {
      running.erase(id);
      return;
    }
    // Also waits for a callback that was taken but has not started, so the caller must hold no
    // lock that the callbacks need.
    ran.wait(lock, [&] { return !running.contains(id); });
  }
};

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  s->parent = parent.s_;
  std::weak_ptr<State> weak = s;
  // If the parent is already done this runs at once, cancels the child and leaves parentReg at 0.
  // The raw pointer avoids a cycle, since the parent itself stores this callback.
  s->parentReg = parent.s_->onDone([weak, p = parent.s_.get()] {
    if (auto child = weak.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      child->cancel(e.value_or(ErrCanceled));
    }
  });
  CancelFunc cancel = [s](std::optional<Error> cause) {
    s->cancel(cause.value_or(ErrCanceled));
    if (s->parent && s->parentReg) s->parent->removeOnDone(s->parentReg);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The parent ends no later, and its cancellation reaches the child, so a second timer would add
  // nothing.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return {ctx, cancel};
  {
    std::lock_guard lock(ctx.s_->mu);
    ctx.s_->deadline = deadline;
  }
  auto now = SystemClock().Now();
  std::weak_ptr<State> weak = ctx.s_;
  // A deadline already past becomes a zero delay, so the cancel still comes from the timer thread.
  auto t = SystemClock().After(deadline > now ? deadline - now : Duration(0), [weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(ctx.s_->mu);
    // The context may have ended before the timer could be stored; t then stays set and is stopped
    // below, after the lock is released.
    if (!ctx.s_->err) {
      ctx.s_->timer = t;
      t = nullptr;
    }
  }
  if (t) t->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, SystemClock().Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const { return s_->onDone(std::move(fn)); }
void Context::RemoveOnDone(uint64_t id) const {
  if (id) s_->removeOnDone(id);
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->err.has_value(); });
}

}  // namespace qf
