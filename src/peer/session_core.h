// What both ends of a session do alike: the sealed signaling channel over the service, the
// peer's messages held back while the session waits for a helper, the helpers' waits, and the
// link loop's dispatch of the session's events. Each end gives its own policy (what it makes of
// what is not sealed) and its handlers for what only it does.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "peer/helper_wait.h"
#include "peer/link.h"
#include "peer/link_phase.h"
#include "peer/session_queue.h"
#include "wire/envelope.h"
#include "wire/keys.h"
#include "wire/msg.h"

namespace qf::peer {

// One frame the service relayed, as the session sees it.
enum class RelayedKind { Other, Peer, Bad, Left };
struct Relayed {
  RelayedKind Kind = RelayedKind::Other;
  wire::Msg Msg;  // Peer: what the peer said (an envelope still sealed)
};
Relayed relayedOf(const wire::Msg& frame);

// What an end makes of what is not a sealed message from its peer.
struct SignalPolicy {
  bool leaveEnds = false;        // the service's "leave" means the peer left
  bool badPayloadFails = false;  // an unreadable relayed payload ends a plain wait (else: "error" "protocol")
  bool plainErrors = false;      // a plain "error" from the peer ends the link's set-up
  bool plainUntilSealed = false; // before the first sealed message: plain "error" ends, "wait" holds
  bool badSealedFails = false;   // a sealed message that opens but does not decode ends a helper's wait
};

// The handlers of one end's link loop; nullopt goes on, a status ends the loop with it.
class LinkHandlers {
 public:
  virtual ~LinkHandlers() = default;
  virtual std::optional<SteadyTime> deadline() = 0;
  // The session was cancelled.
  virtual Status onCanceled(const Error& err) = 0;
  // The deadline passed.
  virtual std::optional<Status> onDeadline() = 0;
  // The link ended (`err`) or its channel closed (nullopt).
  virtual std::optional<Status> onEnd(const std::optional<Error>& err) = 0;
  virtual std::optional<Status> onOpen() = 0;
  virtual std::optional<Status> onChannel(const LinkEvent& e) = 0;
  // A sealed message from the peer that the common part does not take.
  virtual std::optional<Status> onSealed(const wire::Msg&) { return std::nullopt; }
  virtual std::optional<Status> onStreamDone(const std::optional<Error>&) { return std::nullopt; }
};

class SessionCore {
 public:
  struct Options {
    Context ctx;
    std::shared_ptr<SessionQueue> queue;
    Clock* clock = nullptr;
    std::string sid;
    SignalPolicy policy;
    std::function<Status(const wire::Msg&)> send;  // a frame to the service
    size_t maxEarly = SIZE_MAX;                    // messages held back at most
    std::function<void()> overflow;                // more than that came
    std::function<void()> held;                    // plainUntilSealed: the peer asked us to wait
    std::function<bool(const std::string&)> remoteFilter;  // remote candidates kept (test hook)
    std::function<void(const wire::Msg&)> onSignal;        // sees the peer's link messages (test hook)
  };
  explicit SessionCore(Options o) : o_(std::move(o)) {}
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The session's keys: from here on every message is sealed.
  void keys(const wire::Key& sig, uint8_t sealAs, uint8_t openAs);

  // A plain message to the peer, wrapped for the service.
  Status sig(const wire::Msg& m);
  // Also called from the punch exchange's thread: envelopes go out in the order they are sealed.
  Status sealedSend(const wire::Msg& m);
  Status sealedSendBytes(ByteView plain);

  // The next plain message from the peer before `deadline` (kTimeout after it).
  Result<wire::Msg> nextPlain(SteadyTime deadline);
  // The next sealed message, opened: those held back first. A "wait" moves the deadline to
  // `extend` from then.
  Result<wire::Msg> nextSealed(SteadyTime deadline, Duration extend = Duration::zero());
  // A relayed frame opened; nullopt for anything that is not a sealed message from the peer.
  Result<std::optional<wire::Msg>> open(const wire::Msg& frame);
  // A relayed frame while the session waits for a helper: the peer's error ends the wait,
  // anything else it says is held back for the phases after.
  Status keep(const wire::Msg& frame);
  std::deque<wire::Msg>& early() { return early_; }

  // The waits for the helpers, on the session's queue and clock; `onSignal` (keep when empty)
  // sees the relayed frames meanwhile.
  HelperWait helpers(HelperWait::SignalFunc onSignal = nullptr);

  // The link phase's options: its events into this session's queue, its messages sealed.
  LinkPhase::Options linkOptions(std::shared_ptr<PortMapper> pm, bool hideIP, bool predict, EventFunc emit);
  // The link loop: the messages held back first, then every event of the queue until a handler
  // ends it.
  Status runLink(LinkPhase& phase, LinkHandlers& h);

 private:
  // A sealed message of the link phase: candidates go to the phase, the rest to the end.
  std::optional<Status> onLinkSealed(LinkPhase& phase, LinkHandlers& h, const wire::Msg& m);
  std::optional<Status> onLinkRelayed(LinkPhase& phase, LinkHandlers& h, const wire::Msg& frame);

  Options o_;
  std::optional<wire::EnvelopeSealer> sealer_;
  std::optional<wire::EnvelopeOpener> opener_;
  std::mutex sealMu_;
  bool opened_ = false;  // a sealed message has opened
  bool signalEnded_ = false;
  std::deque<wire::Msg> early_;
};

}  // namespace qf::peer
