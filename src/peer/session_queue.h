// One queue of typed events per session: every producer posts, the session alone waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "peer/link.h"
#include "wire/msg.h"

namespace qf::punch {
class HoleBridge;
}

namespace qf::peer {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class SessionEventKind : uint8_t {
  Link = 1,        // an engine callback (`Link`)
  Signal = 2,      // a message relayed by the service (`Msg`)
  SignalEnd = 3,   // the service connection ended (`Err`)
  PortMap = 4,     // the port map's outcome is there to take
  StreamDone = 5,  // the host's stream ended (`Err` when it failed)
  Loss = 6,        // the connection watch's loss timer fired
  Timer = 7,       // a clock timer (`Timer`: which one)
  Punch = 8,       // the punch exchange ended (`Bridge`: the path, or none; `Err` when it failed)
};

struct SessionEvent {
  SessionEventKind Kind = SessionEventKind::Link;
  LinkEvent Link;
  wire::Msg Msg;
  std::optional<Error> Err;
  uint64_t Timer = 0;
  std::shared_ptr<punch::HoleBridge> Bridge;

  static SessionEvent Of(SessionEventKind k) {
    SessionEvent e;
    e.Kind = k;
    return e;
  }
  static SessionEvent FromLink(LinkEvent ev) {
    SessionEvent e;
    e.Kind = SessionEventKind::Link;
    e.Link = std::move(ev);
    return e;
  }
  static SessionEvent FromSignal(wire::Msg m) {
    SessionEvent e;
    e.Kind = SessionEventKind::Signal;
    e.Msg = std::move(m);
    return e;
  }
};

// Bytes of received channel messages waiting in a session's queue above which the engine is
// asked to stop reading, and below which it may read again.
inline constexpr size_t kBacklogHigh = size_t(8) << 20;
inline constexpr size_t kBacklogLow = size_t(2) << 20;
// Relayed messages a session may have waiting; a peer that sends more is not being reasonable.
inline constexpr size_t kMaxWaitingSignals = 64;

// Posting never blocks and never drops (until Close): the queue grows, and the bytes of channel
// messages it holds drive the water hook instead.
class SessionQueue {
 public:
  using WaterHook = std::function<void(bool above)>;

  // `maxSignals`: relayed messages that may wait (0: no bound).
  explicit SessionQueue(size_t maxSignals = 0) : maxSignals_(maxSignals) {}
  SessionQueue(const SessionQueue&) = delete;
  SessionQueue& operator=(const SessionQueue&) = delete;

  // false when closed, or for a relayed message beyond the bound (not queued then).
  bool Post(SessionEvent ev);
  // The next event; nullopt once `deadline` passed; the context's cause once it is done (the
  // wait ends at once then, it does not look again later).
  Result<std::optional<SessionEvent>> Wait(const Context& ctx, std::optional<SteadyTime> deadline = std::nullopt);
  std::optional<SessionEvent> TryTake();

  // Told when the backlog rises to kBacklogHigh (true) and when it falls to kBacklogLow again
  // (false); calls are serialised and never made while the queue is locked.
  void SetWaterHook(WaterHook hook);
  // Runs `fn` on the posting thread after each post (it must only wake someone); the id removes it.
  uint64_t OnPost(std::function<void()> fn);
  void RemoveOnPost(uint64_t id);

  // Later posts are dropped; what is queued can still be taken.
  void Close();
  size_t Size();
  size_t Backlog();

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  // Sets `fell` when taking it brings the backlog down to low water.
  SessionEvent popLocked(bool& fell);
  void tellWater();

  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<SessionEvent> q_;
  size_t backlog_ = 0;
  size_t signals_ = 0;
  const size_t maxSignals_;
  bool above_ = false;
  bool closed_ = false;
  std::map<uint64_t, std::function<void()>> onPost_;
  uint64_t nextID_ = 0;

  std::mutex hookMu_;
  WaterHook hook_;
  bool told_ = false;
};

// A session's own queue, shared with the producers that post into it.
inline std::shared_ptr<SessionQueue> NewSessionQueue(size_t maxSignals = 0) {
  return std::make_shared<SessionQueue>(maxSignals);
}

}  // namespace qf::peer
