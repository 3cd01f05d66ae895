// Names of the connection states, for logs and test messages.
#include "rtc/engine.h"

namespace qf::rtc {

std::string_view StateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    default: return "unknown";
  }
}

}  // namespace qf::rtc
