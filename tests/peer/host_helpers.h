// Stand-ins around a host under test: a dialer that hands out one connection, and the log of the
// host's events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/content.h"
#include "peer/host.h"
#include "rendezvous/client.h"
#include "wire/keys.h"

namespace qf::peer::testing {

// Options NewHost accepts: a share of a 10-byte "report.pdf" (read from /dev/null).
inline HostOptions ValidHostOptions() {
  HostOptions o;
  o.Rendezvous = *rendezvous::BaseURL("https://127.0.0.1:4443");
  o.Share = *wire::NewShare();
  o.RegKey = Bytes(32, 1);
  o.Meta.Name = "report.pdf";
  o.Meta.Size = 10;
  o.Open = OpenPath("/dev/null");
  return o;
}

// Hands out `conn` on the first dial and waits (until cancelled) on every later one.
template <typename Conn>
struct OneDialer : Dialer {
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  std::atomic<int> dials{0};
  Result<std::shared_ptr<SigConn>> DialHost(const Context& ctx, const rendezvous::BaseAddress&, const std::string&,
                                            const Bytes&, const std::string&) override {
    if (dials++ == 0) return std::shared_ptr<SigConn>(conn);
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    return Fail(*ctx.Err());
  }
  Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialReceiver(const Context&, const rendezvous::BaseAddress&,
                                                                   const std::string&) override {
    return Fail("not used");
  }
};

// Cancels a running host and joins its thread when the test ends, however it ends.
struct StopOnExit {
  CancelFunc cancel;
  std::thread& t;
  ~StopOnExit() {
    cancel(std::nullopt);
    if (t.joinable()) t.join();
  }
};

struct EventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  void add(const Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  // The last event of `kind` for session `sid` once there is one; nullopt after 10 s.
  std::optional<Event> wait(EventKind kind, const std::string& sid) {
    return latest([&](const Event& e) { return e.Kind == kind && e.SID == sid; }, std::chrono::seconds(10));
  }
  // The session's last end (left, failed or paused) once there is one; nullopt after 60 s.
  std::optional<Event> end() {
    return latest(
        [](const Event& e) {
          return e.Kind == EventKind::Left || e.Kind == EventKind::Failed || e.Kind == EventKind::Paused;
        },
        std::chrono::seconds(60));
  }
  int count(EventKind k) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events) n += e.Kind == k;
    return n;
  }

 private:
  template <typename Pred>
  std::optional<Event> latest(Pred want, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (want(e)) found = e;
      }
      return found.has_value();
    });
    return found;
  }
};

}  // namespace qf::peer::testing
