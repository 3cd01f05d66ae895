// The link layer between a peer session and the data-channel engine: engine settings,
// ICE servers, the one peer connection and channel, candidate and description text,
// engine callbacks turned into queued events, and the watch over a dropped link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rtc/engine.h"
#include "wire/msg.h"

namespace qf::peer {

// The engine's types as the link layer and the sessions use them.
using rtc::DataChannel;
using rtc::DataChannelMessage;
using rtc::ICECandidate;
using rtc::IceServerURLs;
using rtc::PeerConnection;
using rtc::PeerConnectionState;
using rtc::SessionDescription;
using rtc::StateName;
using rtc::Settings;

inline constexpr size_t kMaxMessageSize = 262144;
inline constexpr const char* kChannelLabel = "quillfen";
inline constexpr uint16_t kChannelID = 0;
inline constexpr Duration kLossTimeout = std::chrono::seconds(15);

// True only when the variable's value is exactly "1" (nullptr: unset).
bool loopbackEnabled(const char* value);

// The engine configuration: settings fixed after the hook ran. The host shares one.
class API {
 public:
  const Settings& settings() const { return settings_; }

 private:
  explicit API(Settings s) : settings_(std::move(s)) {}
  Settings settings_;
  friend API newAPI(const std::function<void(Settings&)>& hook);
};

// Applies our settings (loopback from QUILLFEN_ICE_LOOPBACK), then lets `hook` change them;
// the result is a copy, so later changes through what the hook saw have no effect.
API newAPI(const std::function<void(Settings&)>& hook = {});

// Only "stun:" and "stuns:" URLs (any case, passed on as written); entries without one are
// dropped; user names and credentials never leave.
std::vector<IceServerURLs> stunServers(const std::vector<wire::ICEServer>& servers);

// The peer connection and its channel "quillfen" (negotiated, stream 0, ordered, reliable).
// Errors: "create peer connection: " and the cause, "create data channel: " and the cause (the connection is closed).
struct PeerLink {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> dc;
};
Result<PeerLink> peerConnection(const API& api, const std::vector<wire::ICEServer>& servers);

// An "ice" message for a local candidate; nullopt when hiding the IP drops it.
std::optional<wire::Msg> candidateMsg(const ICECandidate& cand, bool hideIP);

// The current local description's text, addresses hidden when asked.
std::string localSDP(const PeerConnection& pc, bool hideIP);

// The token after the first "typ", or "" when none or "typ" is last.
std::string candidateType(std::string_view line);

// Keeps only server-reflexive candidates, with related address and port blanked.
std::pair<std::string, bool> hideIPCandidate(std::string_view line);

// A description without addresses: see hideIPCandidate; connection lines blanked, "a=rtcp:"
// dropped, media ports set to 9 (port 0 kept).
std::string hideIPSDP(std::string_view sdp);

// The description without the candidate lines that `keep` rejects.
std::string keepCandidates(std::string_view sdp, const std::function<bool(std::string_view)>& keep);

// What the engine callbacks post to a session's queue. Closed: the peer closed the channel
// (nothing more comes on it); the connection's own state changes later, a round trip or more.
enum class LinkEventKind : uint8_t { Open = 1, Message = 2, State = 3, Candidate = 4, Closed = 5 };

struct LinkEvent {
  LinkEventKind Kind = LinkEventKind::Open;
  Bytes Data;                              // Message: a private copy of the payload
  bool Text = false;                       // Message: sent as text
  PeerConnectionState State = PeerConnectionState::Unknown;  // State
  std::optional<ICECandidate> Cand;        // Candidate; empty: gathering complete
};

// Registers the four callbacks; each hands its event to `post`, which must not block (the
// callbacks run on the engine's threads: a wait there would stall ICE).
void wireEvents(PeerConnection& pc, DataChannel& dc, std::function<void(LinkEvent)> post);

// Transitions the watch reports (the sessions map them to their "interrupted"/"resumed").
enum class WatchEvent { Interrupted, Resumed };

// Watches the link after the channel opened: a drop is fatal when it lasts 15 seconds.
// One per session, used only by the session's loop.
class ConnWatch {
 public:
  // `onLoss` runs on the clock's thread when the loss timer fires; it must only post.
  ConnWatch(Clock& clock, std::function<void()> onLoss);
  ~ConnWatch();
  ConnWatch(const ConnWatch&) = delete;
  ConnWatch& operator=(const ConnWatch&) = delete;

  // True when the link is dead (failed or closed).
  bool state(PeerConnectionState s);
  // Like state, and reports interrupted/resumed transitions of the loss timer.
  bool update(PeerConnectionState s, const std::function<void(WatchEvent)>& emit);
  // Whether the loss timer is armed (a loss signal that arrives while disarmed is stale).
  bool armed() const { return timer_ != nullptr; }

 private:
  void arm();
  void disarm();
  Clock& clock_;
  std::shared_ptr<std::function<void()>> onLoss_;
  std::shared_ptr<TimerHandle> timer_;
};

}  // namespace qf::peer
