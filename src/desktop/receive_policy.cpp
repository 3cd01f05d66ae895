/*
 * Maps errors to codes and compares offers, keeping no state between calls. The code from classify
 * is what retryable, refusal and waitReason take, while sameAnnouncement and continueFrom guard a
 * partly received file: the first when an offer arrives, the second when a session asks where to
 * go on.
 */
#include "desktop/receive_policy.h"

#include <algorithm>
#include <array>

#include "desktop/save.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "rendezvous/client.h"
#include "wire/chunk.h"

namespace qf::desktop {

const Error ErrPasswordNeeded("password needed");
const Error ErrIdle("idle");
const Error ErrChanged("changed");
const Error ErrStale("stale");

namespace {

constexpr int64_t kChunk = int64_t(wire::kChunkSize);

bool sameList(const std::vector<wire::FileEntry>& a, const std::vector<wire::FileEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].size != b[i].size) return false;
  }
  return true;
}

}  // namespace

// The first match wins. An empty code counts as none, so a session error without one, with text
// starting "the sender stopped the transfer", gives "aborted" if the attempt had joined and
// "unreachable" if not.
std::string classify(const Error& err, bool joined) {
  if (Is(err, peer::ErrNoDirect)) return kNoDirect;
  if (Is(err, peer::errThisLinkIsNotValid)) return kInvalidLink;
  if (IsSave(err)) return kSave;
  std::optional<std::string> code;
  if (auto* s = As<peer::SessionError>(err)) code = s->Code;
  else if (auto* s = As<rendezvous::ServerError>(err)) code = s->Code;
  if (code && !code->empty()) return *code == peer::kClosed ? kHostGone : *code;
  if (!joined) return kUnreachable;
  // The sender's abort with a reason of its own carries no code, only this text.
  if (err.Text().starts_with("the sender stopped the transfer")) return kAborted;
  return kDisconnected;
}

bool retryable(std::string_view code) {
  // The array size must equal the number of entries: a larger one would be filled up with empty
  // views, and an empty code would then match. The same holds in refusal.
  static constexpr std::array<std::string_view, 9> codes = {
      peer::kConnectionLost, peer::kPaused,   kHostGone,     peer::kTimeout, kDisconnected,
      kUnreachable,          peer::kNotFound, peer::kBusy,   kNoDirect};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool refusal(std::string_view code) {
  static constexpr std::array<std::string_view, 6> codes = {
      peer::kDenied, peer::kExpired, peer::kBadAuth, kInvalidLink, kBusyApproval, "rate_limited"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string waitReason(std::string_view code) {
  if (code == peer::kBusy) return kWaitBusy;
  if (code == peer::kPaused) return kWaitPaused;
  if (code == kUnreachable) return kWaitOffline;
  return kWaitAway;
}

// A list on either side decides alone, so a list never equals a single file, and the order of its
// entries counts. If one side lacks a file ID, equal name and size are enough.
bool sameAnnouncement(const peer::Announcement& a, const peer::Announcement& b) {
  if (!a.Files.empty() || !b.Files.empty()) return sameList(a.Files, b.Files);
  if (!a.FID.empty() && !b.FID.empty()) {
    return a.FID == b.FID && a.Meta.Name == b.Meta.Name && a.Meta.Size == b.Meta.Size;
  }
  return a.Meta.Name == b.Meta.Name && a.Meta.Size == b.Meta.Size;
}

// Stricter than sameAnnouncement: without a file ID nothing is continued. For a file of exactly 3
// chunks last is 2, so a limit of 3 chunks gives 2 and one of 1.5 chunks gives 1; a negative limit
// gives 0.
uint32_t continueFrom(const peer::Announcement& kept, const peer::Announcement& offer, int64_t limit) {
  if (kept.FID.empty() || offer.FID != kept.FID || offer.Meta.Name != kept.Meta.Name ||
      offer.Meta.Size != kept.Meta.Size || !kept.Files.empty() || !offer.Files.empty() || offer.Meta.Size <= 0) {
    return 0;
  }
  // The size is at least 1 here, so neither sum can overflow.
  int64_t last = (offer.Meta.Size - 1) / kChunk;
  int64_t whole = std::max<int64_t>(limit, 0) / kChunk;
  return uint32_t(std::min({last, whole, int64_t(UINT32_MAX)}));
}

}  // namespace qf::desktop
