// The rules a receiver applies around its attempts that need none of its state: which code a
// failed attempt means, which codes are retried and why it then waits, whether two offers are
// of the same content and where a kept single file continues. The receive controller
// (receiver.cpp) runs them from its command loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/receive.h"

namespace qf::desktop {

// Codes a receive ends with besides the session's own ("busy", "expired", "timeout", ...).
inline constexpr const char* kNoDirect = "no_direct";
inline constexpr const char* kInvalidLink = "invalid_link";
inline constexpr const char* kSave = "save";
inline constexpr const char* kHostGone = "host_gone";
inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kAborted = "aborted";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kBusyApproval = "busy_approval";
inline constexpr const char* kChanged = "changed";

// Why a receiver waits before it checks again.
inline constexpr const char* kWaitBusy = "busy";
inline constexpr const char* kWaitPaused = "paused";
inline constexpr const char* kWaitOffline = "offline";
inline constexpr const char* kWaitAway = "away";

// Automatic checks stop after this many in a row that got nowhere (about ten minutes).
inline constexpr int kMaxChecks = 40;
inline constexpr std::chrono::seconds kRetryEvery{15};

// The receiver's own ends of an attempt.
extern const Error ErrPasswordNeeded;  // "password needed": the share has a password and none is known
extern const Error ErrIdle;            // "idle": an offer was left unanswered too long
extern const Error ErrChanged;         // "changed": the sender's file is not the one partly received
extern const Error ErrStale;           // "stale": an offer answered for an attempt that no longer counts

// The code of a failed attempt; joined says whether it reached the sender.
std::string classify(const Error& err, bool joined);
// Codes after which a receiver keeps trying.
bool retryable(std::string_view code);
// Codes that mean the sender, the service or the link refused, rather than that something broke.
bool refusal(std::string_view code);
// The wait a retryable code means: "busy", "paused", "offline" or "away".
std::string waitReason(std::string_view code);

// Whether two offers are of the same content (file list, else file ID, name and size).
bool sameAnnouncement(const peer::Announcement& a, const peer::Announcement& b);
// The chunk to resume a kept single file from: 0 unless offer is the kept one, else the smaller
// of the last chunk's index and the whole chunks of limit (the last chunk is always sent again).
uint32_t continueFrom(const peer::Announcement& kept, const peer::Announcement& offer, int64_t limit);

}  // namespace qf::desktop
