// A bounded, closable queue between threads, with waits that end when a Context is done.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace qf {

extern const Error ErrClosed;  // "channel closed"

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; fails with the context's cause or ErrClosed.
  Status Send(const Context& ctx, T v) {
    DoneGuard guard(ctx, waker());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_) return Fail(ErrClosed);
    if (ctx.Done() && q_.size() >= cap_) return Fail(*ctx.Err());
    q_.push_back(std::move(v));
    cv_.notify_all();
    return {};
  }

  // Queues without waiting; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Queued values are still delivered after Close; then ErrClosed.
  Result<T> Recv(const Context& ctx) {
    DoneGuard guard(ctx, waker());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (!q_.empty()) return pop();
    if (closed_) return Fail(ErrClosed);
    return Fail(*ctx.Err());
  }

  // Like Recv, but also gives up after timeout (then nullopt with no error).
  Result<std::optional<T>> RecvFor(const Context& ctx, Duration timeout) {
    DoneGuard guard(ctx, waker());
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_for(lock, timeout, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (!q_.empty()) return std::optional<T>(pop());
    if (!ready) return std::optional<T>();
    if (closed_) return Fail(ErrClosed);
    return Fail(*ctx.Err());
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    return pop();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  T pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::function<void()> waker() {
    return [s = sync_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    };
  }

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace qf
