// Cancellation: a tree of contexts, each cancelled with a cause or by a deadline.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace qf {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void(std::optional<Error> cause)>;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child cancelled when the parent is, or when the returned function is called
  // (with a cause, or without one for plain ErrCanceled).
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled with ErrDeadlineExceeded at the deadline.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

  bool Done() const;
  // The cause once done: the error given to cancel, ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Runs fn once when the context is done: at once (in this thread) if it already is, else on
  // the cancelling thread. The returned id unregisters it; unregistering waits for fn if the
  // cancelling thread is running it, so fn may point at what the caller frees next.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Blocks the calling thread until done or until the timeout passes; true when done.
  bool WaitFor(Duration timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Unregisters an OnDone callback when it goes out of scope.
class DoneGuard {
 public:
  DoneGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~DoneGuard() { ctx_.RemoveOnDone(id_); }
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace qf
