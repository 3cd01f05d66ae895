// Session errors: the short codes with which a session ends, and the fixed errors of the
// peer package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qf::peer {

// Codes a session ends with (the receiver learns some of them from an "error" message).
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kReplaced = "replaced";
inline constexpr const char* kBadAuth = "bad_auth";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kClosed = "closed";
inline constexpr const char* kProtocol = "protocol";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kConnectionLost = "connection_lost";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kCancelled = "cancelled";

// Reasons of a data-channel "abort".
inline constexpr const char* kReasonPaused = "paused";
inline constexpr const char* kReasonCancelled = "cancelled";
inline constexpr const char* kReasonReadError = "read error";
inline constexpr const char* kReasonCannotOpen = "cannot open file";
inline constexpr const char* kReasonWriteError = "write error";
inline constexpr const char* kReasonProtocol = "protocol";

// The payload of a session error; its text is "session: " followed by the code.
struct SessionError {
  std::string Code;
};

Error MakeSessionError(std::string_view code);

// Whether the first SessionError along the chain has `code`; without one, the first
// ServerError of the rendezvous client decides the same way; with neither, false.
bool IsCode(const Error& err, std::string_view code);

// The pause cause: a caller that pauses a download cancels Receive's token with it.
extern const Error ErrPaused;            // "paused"
extern const Error errReceiverLeft;        // "joiner left"
extern const Error errSharingPaused;     // "sharing paused"
extern const Error errThisLinkIsNotValid;  // "this link is not valid"

// The error a received "abort" ends a session with; `who` is "receiver" on the host and
// "sender" on the receiver.
Error abortError(std::string_view who, std::string_view reason);

}  // namespace qf::peer
