/*
 * Checks the decisions made around a receiving session, using inputs built in place. An Error,
 * together with whether the session had joined, is first reduced by classify to a short code
 * string. The retryable, waitReason and refusal checks then take such codes and settle whether to
 * try again, what to show while waiting and whether the other side refused. The last test compares
 * two announcements and works out the chunk at which a kept part may continue. Loops stream the
 * case's label or code, so a failure names its row.
 */
#include "desktop/receive_policy.h"

#include <gtest/gtest.h>

#include "desktop/save.h"
#include "keep/writer.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "rendezvous/client.h"

namespace qf::desktop {
namespace {

constexpr int64_t kChunk = 65536;

// An error keeps its class when Error::Context wraps it, and a closed host gives host_gone whether
// the session or the service reports it. An abort by the sender passes "paused" and "protocol"
// through as codes, while other text such as "read error" becomes aborted.
TEST(ReceivePolicy, Classify) {
  struct Case {
    const char* what;
    Error err;
    // Decides the outcome for errors of no known kind: a plain text error is unreachable before
    // joining and disconnected after it.
    bool joined;
    const char* want;
  } cases[] = {
      {"no direct path", peer::ErrNoDirect, true, "no_direct"},
      {"direct error with report", peer::MakeDirectError("role receiver"), true, "no_direct"},
      {"wrapped direct error", Error::Context("link", peer::MakeDirectError("r")), false, "no_direct"},
      {"foreign key", peer::errThisLinkIsNotValid, true, "invalid_link"},
      {"save", newErrSave(Error("no space left on device")), true, "save"},
      {"part writer", keep::NewSaveError(Error("input/output error")), true, "save"},
      {"sender closed", peer::MakeSessionError("closed"), true, "host_gone"},
      {"busy", peer::MakeSessionError("busy"), false, "busy"},
      {"expired", peer::MakeSessionError("expired"), true, "expired"},
      {"paused by the sender", peer::abortError("sender", "paused"), true, "paused"},
      {"sender aborts for protocol", peer::abortError("sender", "protocol"), true, "protocol"},
      {"service: unknown share", rendezvous::NewServerError("not_found"), false, "not_found"},
      {"service: host closed", Error::Context("join", rendezvous::NewServerError("closed")), false, "host_gone"},
      {"never joined", Error("connect to rendezvous: connection refused"), false, "unreachable"},
      {"sender stopped", peer::abortError("sender", "read error"), true, "aborted"},
      {"anything else", Error("data channel closed"), true, "disconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.err, c.joined), c.want) << c.what;
}

TEST(ReceivePolicy, RetrySetAndWaits) {
  for (const char* code : {"connection_lost", "paused", "host_gone", "timeout", "disconnected", "unreachable",
                           "not_found", "busy", "no_direct"}) {
    EXPECT_TRUE(retryable(code)) << code;
  }
  // The empty code must not cause a retry either.
  for (const char* code : {"expired", "denied", "bad_auth", "protocol", "invalid_link", "save", "aborted", "changed",
                           "rate_limited", ""}) {
    EXPECT_FALSE(retryable(code)) << code;
  }
  EXPECT_EQ(waitReason("busy"), "busy");
  EXPECT_EQ(waitReason("paused"), "paused");
  EXPECT_EQ(waitReason("unreachable"), "offline");
  // Both host_gone and not_found read as away, since in either case the wait is for the sender to
  // appear.
  EXPECT_EQ(waitReason("host_gone"), "away");
  EXPECT_EQ(waitReason("not_found"), "away");
}

// A refusal ends the terminal program with its own exit code; anything else is a failure.
TEST(ReceivePolicy, Refusals) {
  for (const char* code : {"denied", "expired", "bad_auth", "invalid_link", "busy_approval", "rate_limited"}) {
    EXPECT_TRUE(refusal(code)) << code;
  }
  // Plain busy is retried, unlike busy_approval above. The codes save, aborted, changed and
  // protocol are neither retried nor refusals.
  for (const char* code : {"busy", "not_found", "host_gone", "no_direct", "save", "aborted", "changed", "protocol",
                           "disconnected", ""}) {
    EXPECT_FALSE(refusal(code)) << code;
  }
}

// Leaving files empty describes a single-file offer; a filled list makes it a several-file offer,
// which is compared by its entries.
peer::Announcement announcementOf(std::string name, int64_t size, std::string fid, std::vector<wire::FileEntry> files = {}) {
  peer::Announcement o;
  o.Meta.Name = std::move(name);
  o.Meta.Size = size;
  o.FID = std::move(fid);
  o.Files = std::move(files);
  return o;
}

TEST(ReceivePolicy, SameOfferAndContinueFrom) {
  const std::string fid = "AAAAAAAAAAAAAAAAAAAAAA", other = "BBBBBBBBBBBBBBBBBBBBBB";
  auto a = announcementOf("a.bin", 1000000, fid);
  EXPECT_TRUE(sameAnnouncement(a, announcementOf("a.bin", 1000000, fid)));
  EXPECT_FALSE(sameAnnouncement(a, announcementOf("a.bin", 1000000, other)));
  // A matching file ID is not enough: the size must agree too.
  EXPECT_FALSE(sameAnnouncement(a, announcementOf("a.bin", 1000001, fid)));
  EXPECT_TRUE(sameAnnouncement(a, announcementOf("a.bin", 1000000, "")));  // without both IDs: name and size
  auto l1 = announcementOf("2 files", 300, "", {{"x", 100}, {"y", 200}});
  // With file lists the entries decide, so a different name, total and ID still count as the same
  // offer.
  EXPECT_TRUE(sameAnnouncement(l1, announcementOf("other", 999, fid, {{"x", 100}, {"y", 200}})));
  EXPECT_FALSE(sameAnnouncement(l1, announcementOf("2 files", 300, "", {{"x", 100}, {"z", 200}})));
  EXPECT_FALSE(sameAnnouncement(l1, announcementOf("2 files", 300, "", {{"x", 100}})));

  // A result of 0 means starting from the beginning. Otherwise it is limit / kChunk, capped at the
  // last chunk: 150000 / 65536 gives 2, while a full part of 3 chunks gives 2 rather than 3, so
  // one chunk is still transferred. INT64_MAX / 65536 does not fit 32 bits and is held at
  // UINT32_MAX.
  struct Case {
    const char* what;
    peer::Announcement kept, offer;
    int64_t limit;
    uint32_t want;
  } cases[] = {
      {"150000 trusted bytes", a, a, 150000, 2},
      {"complete part: the last chunk again", announcementOf("c", 3 * kChunk, fid), announcementOf("c", 3 * kChunk, fid), 3 * kChunk, 2},
      {"one chunk or less never resumes", announcementOf("s", kChunk, fid), announcementOf("s", kChunk, fid), kChunk, 0},
      {"other file ID", a, announcementOf("a.bin", 1000000, other), 150000, 0},
      {"other name", a, announcementOf("b.bin", 1000000, fid), 150000, 0},
      {"no file ID kept", announcementOf("a.bin", 1000000, ""), announcementOf("a.bin", 1000000, ""), 150000, 0},
      {"several files", l1, l1, 150000, 0},
      {"open length", announcementOf("a", -1, fid), announcementOf("a", -1, fid), 150000, 0},
      {"negative limit", a, a, -5, 0},
      {"huge size", announcementOf("h", INT64_MAX, fid), announcementOf("h", INT64_MAX, fid), INT64_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(continueFrom(c.kept, c.offer, c.limit), c.want) << c.what;
}

}  // namespace
}  // namespace qf::desktop
