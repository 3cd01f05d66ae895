// Help towards a direct path beside ordinary gathering: router port mapping ("doors"), port
// prediction for the other side's server-reflexive candidates, the network check, and the
// hole-punch exchange between "go" and "offer".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "peer/event.h"
#include "peer/session_queue.h"
#include "portmap/portmap.h"
#include "punch/bridge.h"
#include "punch/race.h"
#include "rtc/engine.h"
#include "wire/msg.h"

namespace qf::peer {

inline constexpr Duration kDoorWait = std::chrono::seconds(3);
inline constexpr Duration kNetCheckWait = std::chrono::seconds(3);
inline constexpr Duration kPunchAnswerWait = std::chrono::seconds(8);
inline constexpr uint16_t kTCPDoorSuggest = 443;

inline constexpr char kRolePrime[] = "prime";
inline constexpr char kRoleKnock[] = "knock";

// Port mapping as a test drives it; the application never sets it.
struct PortmapTestSettings {
  portmap::Options options;  // gateway, local address, address test, UPnP, SSDP
  std::function<void(const std::shared_ptr<portmap::DoorBridge>&)> onBridge;
  bool tcp = true;  // whether a TCP door may be opened
};

// The value of the first "a=<name>:" line, trimmed; "" when there is none.
std::string sdpAttr(std::string_view sdp, std::string_view name);

// ---- port mapping ----

struct Doors {
  std::shared_ptr<portmap::Mapping> udp, tcp;
};

class PortMapper {
 public:
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Whether a UDP mapping exists, without waiting: nullopt while the outcome is not there. A
  // session asks for notify() and looks again when told (HelperWait::door).
  std::optional<bool> doorNow();
  // The outcome once it is there and not yet taken (never waits).
  std::optional<Doors> ready();
  // Runs `fn` once, on the attempts' thread, when the outcome is there (at once if it already
  // is); `fn` must only post. The session takes the outcome with ready() then.
  void notify(std::function<void()> fn);
  // Whether the session loop still waits for an outcome.
  bool pending() const { return !ended_; }
  // Keeps the mappings, makes the UDP bridge and returns the "ice" messages to send.
  std::vector<wire::Msg> end(Doors d, const rtc::PeerConnection& pc);
  // Adds the bridge candidate to the local engine once, when the remote description is set.
  void addBridge(rtc::PeerConnection& pc);
  // Puts the TCP door's multiplexer into the engine settings.
  void hook(rtc::Settings& s) const;
  bool hasTCPMux() const { return tcpMux_ != nullptr; }
  // Cancels the attempts and closes mappings, bridge, multiplexer and listener.
  void close();

  const std::shared_ptr<portmap::DoorBridge>& bridge() const { return bridge_; }

 private:
  friend std::shared_ptr<PortMapper> startPortMap(const Context& ctx, const std::optional<PortmapTestSettings>& test,
                                               bool tcpDoor, EventFunc emit);
  PortMapper() = default;

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<Chan<Doors>> result_ = std::make_shared<Chan<Doors>>(1);
  struct Notice {
    std::mutex mu;
    bool there = false;
    std::function<void()> fn;
  };
  std::shared_ptr<Notice> notice_ = std::make_shared<Notice>();
  bool ended_ = false;
  bool peeked_ = false;
  Doors early_;
  std::shared_ptr<portmap::Mapping> m_, tcpM_;
  std::shared_ptr<portmap::DoorBridge> bridge_;
  bool added_ = false;
  bool closed_ = false;
  std::optional<PortmapTestSettings> test_;
  std::shared_ptr<rtc::TCPMux> tcpMux_;
  std::thread worker_;
};

// Starts the attempts in the background and returns at once. `emit` is called from the
// attempts' own threads.
std::shared_ptr<PortMapper> startPortMap(const Context& ctx, const std::optional<PortmapTestSettings>& test,
                                      bool tcpDoor, EventFunc emit);

// ---- port prediction ----

struct Prediction {
  std::string cand;
  std::string addr;
  uint16_t port = 0;
  int delta = 0;
};

// Nearby ports of a public server-reflexive UDP candidate; none for anything else.
std::vector<Prediction> predictedCandidates(std::string_view line);

class Predictor {
 public:
  // Records a remote candidate (already added) and adds the predictions not seen before.
  void add(rtc::PeerConnection& pc, const wire::Msg& m);
  // The same without an engine: the lines that would be added.
  std::vector<std::string> take(const wire::Msg& m);

 private:
  std::set<std::string> seen_;
};

// Predictions are skipped when the other side said it is open (with a class version above 1).
bool wantPredictions(std::string_view peerNet, int64_t peerNetv);

// ---- network check ----

using Classifier = std::function<std::string(const Context&)>;

// The classification running in the background, for a session that waits on its own queue.
class NetCheck {
 public:
  ~NetCheck();
  NetCheck(const NetCheck&) = delete;
  NetCheck& operator=(const NetCheck&) = delete;

  static std::shared_ptr<NetCheck> Start(const Context& ctx, Classifier classify = {});
  // Runs `fn` once, on the check's thread, when its class is there (at once if it already is);
  // `fn` must only post.
  void notify(std::function<void()> fn);
  // The class once it is there (the settled text once settled); never waits.
  std::optional<std::string> ready();
  // Fixes the text for good: the class if it is there, else "unknown" (also when the session
  // was cancelled: such a check says nothing about the network).
  std::string settle();

 private:
  NetCheck() = default;
  struct State;
  std::shared_ptr<State> st_;
};

// ---- hole punching ----

// The receiver's role for its class and the host's: "prime", "knock" or "".
std::string punchRole(std::string_view mine, std::string_view theirs, int64_t theirNetv);

class PunchSide {
 public:
  ~PunchSide() { close(); }
  // The bridge on the found path, or nullptr; the side's sockets are closed on failure.
  std::unique_ptr<punch::HoleBridge> race(const Context& ctx, const punch::PunchKey& key,
                                      const std::vector<std::string>& peer);
  void close();
  std::unique_ptr<punch::Primer> primer;
  std::unique_ptr<punch::Knocker> knocker;
  Clock* clock = nullptr;  // the race's clock (a test's); the steady clock when unset
};

Result<std::pair<std::unique_ptr<PunchSide>, std::vector<std::string>>> openPunchSide(const Context& ctx,
                                                                                     std::string_view role);

using SendFunc = std::function<Status(const wire::Msg&)>;
// The next sealed message within the given time; a passed limit is the session error "timeout".
using NextFunc = std::function<Result<wire::Msg>(Duration)>;
// Whether a UDP door exists (may wait for the port map).
using DoorFunc = std::function<bool()>;

// The receiver's half: propose the role, wait for the answer (8 s of `clock` in all), race (by
// `raceClock` when set, a test's clock).
Result<std::unique_ptr<punch::HoleBridge>> receiverPunch(const Context& ctx, std::string_view role, ByteView sessionKey,
                                                   const SendFunc& send, const NextFunc& next,
                                                   const EventFunc& emit, Clock& clock = SystemClock(),
                                                   Clock* raceClock = nullptr);

// The role the host takes for the receiver's first "punch" with the host's class `myClass`; ""
// when it declines the proposal.
std::string hostPunchRole(std::string_view myClass, const wire::Msg& msg);

// The host's answer to the receiver's first "punch"; `door` is only asked about for a proposal
// it can accept.
std::unique_ptr<punch::HoleBridge> hostPunch(const Context& ctx, std::string_view myClass, const DoorFunc& door,
                                         ByteView sessionKey, const SendFunc& send, const wire::Msg& msg,
                                         const EventFunc& emit, Clock* raceClock = nullptr);

// One punch exchange on a thread of its own, so that its session goes on handling its other
// events: the outcome (a bridge, none, or the error that ended it) arrives as one
// SessionEventKind::Punch event on the session's queue. Destroying it stops the exchange and
// waits for its thread, its sockets closed; an exchange stopped so emits nothing more and posts
// nothing.
class PunchExchange {
 public:
  // The exchange itself, given its context, the peer's messages as the session hands them in
  // (waiting by `clock`) and the session's emit.
  using RunFunc =
      std::function<Result<std::unique_ptr<punch::HoleBridge>>(const Context&, const NextFunc&, const EventFunc&)>;

  PunchExchange(const Context& ctx, std::shared_ptr<SessionQueue> q, Clock& clock, EventFunc emit, RunFunc run);
  ~PunchExchange();
  PunchExchange(const PunchExchange&) = delete;
  PunchExchange& operator=(const PunchExchange&) = delete;

  // A message from the peer for the exchange's `next`; never waits (one at a time is held).
  void hand(wire::Msg m);

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread task_;
};

// Adds a hole-punch bridge's candidate to the local engine (nothing without a bridge).
void addBridge(rtc::PeerConnection& pc, const punch::HoleBridge* bridge);

}  // namespace qf::peer
