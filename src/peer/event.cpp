#include "peer/event.h"

namespace qf::peer {

std::string String(EventKind k) {
  switch (k) {
    case EventKind::Registered: return "registered";
    case EventKind::Joined: return "joined";
    case EventKind::AuthFailed: return "auth_failed";
    case EventKind::ApprovalWait: return "approval_wait";
    case EventKind::Denied: return "denied";
    case EventKind::Connecting: return "connecting";
    case EventKind::Connected: return "connected";
    case EventKind::Progress: return "progress";
    case EventKind::Done: return "done";
    case EventKind::Failed: return "failed";
    case EventKind::Left: return "left";
    case EventKind::Stopped: return "stopped";
    case EventKind::Held: return "held";
    case EventKind::Interrupted: return "interrupted";
    case EventKind::Resumed: return "resumed";
    case EventKind::Punch: return "punch";
    case EventKind::Paused: return "paused";
    case EventKind::Portmap: return "portmap";
  }
  return Format("event(%d)", int(k));
}

}  // namespace qf::peer
