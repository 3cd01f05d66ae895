// What sessions report upward.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace qf::peer {

enum class EventKind : int {
  // Numbering starts at 1, so a zero value matches no kind and prints as "event(0)".
  Registered = 1,
  Joined = 2,
  AuthFailed = 3,
  ApprovalWait = 4,
  Denied = 5,
  Connecting = 6,
  Connected = 7,
  Progress = 8,
  Done = 9,
  Failed = 10,
  Left = 11,
  Stopped = 12,
  Held = 13,
  Interrupted = 14,
  Resumed = 15,
  Punch = 16,
  Paused = 17,
  Portmap = 18,
};

// "registered", "joined", ...; any other value "event(%d)".
std::string String(EventKind k);

// One record for all kinds. For Registered, Err tells the outcome: empty once the service accepted
// the share, set when dialing failed or the connection was lost.
struct Event {
  EventKind Kind = EventKind::Registered;
  std::string SID;
  int64_t Bytes = 0;
  int64_t Total = 0;
  std::string Code;
  std::string MatchCode;
  int Failures = 0;
  std::string Net;
  std::string PeerNet;
  std::string Path;
  std::optional<Error> Err;
};

using EventFunc = std::function<void(const Event&)>;

}  // namespace qf::peer
