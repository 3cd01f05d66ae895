// Small pieces both session ends share around the link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "peer/connreport.h"
#include "peer/link.h"
#include "wire/msg.h"

namespace qf::peer {

inline constexpr size_t kLowThreshold = 262144;
inline constexpr size_t kHighWater = 1048576;
inline constexpr Duration kLinkWait = std::chrono::seconds(90);
inline constexpr Duration kAbortDrain = std::chrono::seconds(3);

// Sends {"t":"abort","reason":...}; when that went out, waits (at most kAbortDrain) until the
// peer has acknowledged everything, so the abort reaches it before the link is closed.
void sendAbort(rtc::DataChannel& dc, std::string_view reason);

// The selected pair for the "connected" event's path text.
std::optional<PathEnds> selectedPair(const rtc::PeerConnection& pc);

// A remote "ice" message added to the connection (errors from adding are ignored).
void addRemoteCandidate(rtc::PeerConnection& pc, const wire::Msg& m);

// A control message sent as channel text.
Status sendText(rtc::DataChannel& dc, const wire::Msg& m);

}  // namespace qf::peer
