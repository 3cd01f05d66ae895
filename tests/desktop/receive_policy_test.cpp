#include "desktop/receive_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keep/kept.h"
#include "keep/record.h"
#include "keep/writer.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "rendezvous/client.h"

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kChunk = 65536;

TEST(ReceivePolicy, Classify) {
  struct Case {
    const char* what;
    Error err;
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
  for (const char* code : {"expired", "denied", "bad_auth", "protocol", "invalid_link", "save", "aborted", "changed",
                           "rate_limited", ""}) {
    EXPECT_FALSE(retryable(code)) << code;
  }
  EXPECT_EQ(waitReason("busy"), "busy");
  EXPECT_EQ(waitReason("paused"), "paused");
  EXPECT_EQ(waitReason("unreachable"), "offline");
  EXPECT_EQ(waitReason("host_gone"), "away");
  EXPECT_EQ(waitReason("not_found"), "away");
}

TEST(ReceivePolicy, Failed) {
  struct Case {
    const char* code;
    bool progress, partExists, approval, want;
    Next next;
    const char* wantCode;
    Data data;
    const char* wait;
  } cases[] = {
      {"denied", false, true, false, true, Next::Failed, "denied", Data::Lose, ""},
      {"expired", true, true, false, true, Next::Failed, "expired", Data::Lose, ""},
      {"protocol", true, true, false, true, Next::Failed, "protocol", Data::Lose, ""},
      {"busy", false, false, true, true, Next::Failed, "busy_approval", Data::Drop, ""},
      {"busy", false, true, true, true, Next::Wait, "busy", Data::Keep, "busy"},
      {"busy", false, false, false, true, Next::Wait, "busy", Data::Drop, "busy"},
      {"timeout", false, false, false, true, Next::Failed, "timeout", Data::Drop, ""},
      {"timeout", false, true, false, true, Next::Wait, "timeout", Data::Keep, "away"},
      {"no_direct", false, false, false, true, Next::NoDirect, "no_direct", Data::Drop, ""},
      {"no_direct", true, true, false, true, Next::NoDirect, "no_direct", Data::Keep, ""},
      {"connection_lost", true, true, false, true, Next::Reconnect, "connection_lost", Data::Keep, ""},
      {"connection_lost", true, true, false, false, Next::Wait, "connection_lost", Data::Keep, "away"},
      {"connection_lost", false, false, false, true, Next::Wait, "connection_lost", Data::Drop, "away"},
      {"unreachable", false, false, false, true, Next::Wait, "unreachable", Data::Drop, "offline"},
      {"paused", true, true, false, true, Next::Wait, "paused", Data::Keep, "paused"},
      {"host_gone", false, true, false, true, Next::Wait, "host_gone", Data::Keep, "away"},
  };
  for (const auto& c : cases) {
    Facts f;
    f.attempt.start = 1000;
    f.attempt.last = c.progress ? 5000 : 1000;
    f.partExists = c.partExists;
    f.approval = c.approval;
    f.want = c.want;
    Failure got = failed(c.code, f);
    EXPECT_EQ(got.next, c.next) << c.code;
    EXPECT_EQ(got.code, c.wantCode) << c.code;
    EXPECT_EQ(got.data, c.data) << c.code;
    EXPECT_EQ(got.wait, c.wait) << c.code;
  }
}

TEST(ReceivePolicy, OnErrorStates) {
  struct Case {
    const char* what;
    Error err;
    bool password, paused;
    Next next;
    const char* code;
    Data data;
  } cases[] = {
      {"password needed", ErrPasswordNeeded, false, false, Next::Password, "", Data::Keep},
      {"wrong password", peer::MakeSessionError("bad_auth"), true, false, Next::WrongPassword, "", Data::Keep},
      {"wrong secret", peer::MakeSessionError("bad_auth"), false, false, Next::Failed, "invalid_link", Data::Lose},
      {"offer left unanswered", ErrIdle, false, false, Next::Ready, "", Data::Keep},
      {"file changed", ErrChanged, false, false, Next::Failed, "changed", Data::Drop},
      {"paused here", Error("context canceled"), false, true, Next::Paused, "", Data::Keep},
      {"sender gone", peer::MakeSessionError("closed"), false, false, Next::Wait, "host_gone", Data::Drop},
  };
  for (const auto& c : cases) {
    Facts f;
    f.attempt.joined = true;
    f.password = c.password;
    f.paused = c.paused;
    f.want = true;
    Failure got = onError(c.err, f);
    EXPECT_EQ(got.next, c.next) << c.what;
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.data, c.data) << c.what;
  }
}

TEST(ReceivePolicy, ChecksStopAfterFortyFruitlessOnes) {
  Checks c;
  Attempt first;  // the attempt that began the wait is no check
  c = waitFor(c, first);
  EXPECT_EQ(c.tries, 0);
  Attempt check;
  check.check = true;
  for (int i = 1; i < kMaxChecks; ++i) {
    c = waitFor(c, check);
    ASSERT_EQ(c.tries, i);
    ASSERT_FALSE(c.stopped) << i;
  }
  c = waitFor(c, check);
  EXPECT_EQ(c.tries, kMaxChecks);
  EXPECT_TRUE(c.stopped);
  // A check that got somewhere counts afresh.
  Checks later{12, false};
  Attempt moved;
  moved.check = true;
  moved.start = 0;
  moved.last = kChunk;
  c = waitFor(later, moved);
  EXPECT_EQ(c.tries, 0);
  EXPECT_FALSE(c.stopped);
}

peer::Offer offerOf(std::string name, int64_t size, std::string fid, std::vector<wire::FileEntry> files = {}) {
  peer::Offer o;
  o.Meta.Name = std::move(name);
  o.Meta.Size = size;
  o.FID = std::move(fid);
  o.Files = std::move(files);
  return o;
}

TEST(ReceivePolicy, SameOfferAndContinueFrom) {
  const std::string fid = "AAAAAAAAAAAAAAAAAAAAAA", other = "BBBBBBBBBBBBBBBBBBBBBB";
  auto a = offerOf("a.bin", 1000000, fid);
  EXPECT_TRUE(sameOffer(a, offerOf("a.bin", 1000000, fid)));
  EXPECT_FALSE(sameOffer(a, offerOf("a.bin", 1000000, other)));
  EXPECT_FALSE(sameOffer(a, offerOf("a.bin", 1000001, fid)));
  EXPECT_TRUE(sameOffer(a, offerOf("a.bin", 1000000, "")));  // without both IDs: name and size
  auto l1 = offerOf("2 files", 300, "", {{"x", 100}, {"y", 200}});
  EXPECT_TRUE(sameOffer(l1, offerOf("other", 999, fid, {{"x", 100}, {"y", 200}})));
  EXPECT_FALSE(sameOffer(l1, offerOf("2 files", 300, "", {{"x", 100}, {"z", 200}})));
  EXPECT_FALSE(sameOffer(l1, offerOf("2 files", 300, "", {{"x", 100}})));

  struct Case {
    const char* what;
    peer::Offer kept, offer;
    int64_t limit;
    uint32_t want;
  } cases[] = {
      {"150000 trusted bytes", a, a, 150000, 2},
      {"complete part: the last chunk again", offerOf("c", 3 * kChunk, fid), offerOf("c", 3 * kChunk, fid), 3 * kChunk, 2},
      {"one chunk or less never resumes", offerOf("s", kChunk, fid), offerOf("s", kChunk, fid), kChunk, 0},
      {"other file ID", a, offerOf("a.bin", 1000000, other), 150000, 0},
      {"other name", a, offerOf("b.bin", 1000000, fid), 150000, 0},
      {"no file ID kept", offerOf("a.bin", 1000000, ""), offerOf("a.bin", 1000000, ""), 150000, 0},
      {"several files", l1, l1, 150000, 0},
      {"open length", offerOf("a", -1, fid), offerOf("a", -1, fid), 150000, 0},
      {"negative limit", a, a, -5, 0},
      {"huge size", offerOf("h", INT64_MAX, fid), offerOf("h", INT64_MAX, fid), INT64_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(continueFrom(c.kept, c.offer, c.limit), c.want) << c.what;
}

class DownloadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("qf-policy-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  DownloadFiles files() { return DownloadFiles(dir_ / "Downloads", dir_ / "Kept", kLink, kShare, nullptr); }
  fs::path record() const { return keep::RecordPath(dir_ / "Kept", keep::HexShareID(kShare)); }

  // Accepts offer and writes bytes of it, as a session would before it breaks off.
  void receive(DownloadFiles& f, const peer::Offer& offer, int64_t bytes) {
    auto out = f.accept(offer, SystemClock().Now());
    ASSERT_TRUE(out) << out.error().Text();
    std::string data(size_t(bytes), 'q');
    ASSERT_TRUE((*out)->Write(AsBytes(data)));
    ASSERT_TRUE((*out)->Close());
  }

  static constexpr const char* kShare = "AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr const char* kLink = "https://example.test/s/AAAAAAAAAAAAAAAAAAAAAA#key";
  const peer::Offer big_ = offerOf("big.bin", 1000000, "FFFFFFFFFFFFFFFFFFFFFF");
  fs::path dir_;
};

TEST_F(DownloadFilesTest, KeptPartContinuesWithinOneRunAndFinishes) {
  auto f = files();
  EXPECT_FALSE(f.restore(SystemClock().Now()));
  EXPECT_FALSE(f.canContinue());
  receive(f, big_, 200000);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(f.partExists());
  Facts facts;
  facts.attempt = {false, true, 0, 200000, "", ""};
  facts.partExists = f.partExists();
  facts.want = true;
  Failure lost = failed("connection_lost", facts);
  EXPECT_EQ(lost.next, Next::Reconnect);
  f.settle(lost);
  ASSERT_TRUE(f.canContinue());
  EXPECT_EQ(f.continueAt(big_), 3u);  // 200000 bytes hold three whole chunks
  EXPECT_EQ(f.checkOffer(big_), OfferCheck::Fresh);
  EXPECT_EQ(f.checkOffer(offerOf("big.bin", 1000001, big_.FID)), OfferCheck::Changed);
  auto resumed = big_;
  resumed.Start = 3;
  receive(f, resumed, 1000000 - 3 * kChunk);
  Saved s = f.finish();
  EXPECT_EQ(s.path, dir_ / "Downloads" / "big.bin");
  EXPECT_EQ(s.count, 1u);
  EXPECT_FALSE(s.renamed);
  EXPECT_EQ(fs::file_size(s.path), 1000000u);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
}

TEST_F(DownloadFilesTest, AFailureOfThisRunDeletesThePart) {
  auto f = files();
  receive(f, big_, 200000);
  Facts facts;
  facts.partExists = f.partExists();
  f.settle(failed("denied", facts));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(f.kept());
}

TEST_F(DownloadFilesTest, RestoredDownload) {
  {
    auto first = files();
    receive(first, big_, 200000);
    EXPECT_TRUE(first.cleanUp(true));  // stopped, kept: part and record stay
  }
  ASSERT_TRUE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
  ASSERT_TRUE(fs::exists(record()));

  // Same file: continues from the trusted chunks; a refusal other than "expired" keeps it on disk.
  {
    auto f = files();
    auto kept = f.restore(SystemClock().Now());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 3 * kChunk);
    ASSERT_TRUE(f.canContinue());
    EXPECT_EQ(f.continueAt(big_), 3u);
    EXPECT_EQ(f.checkOffer(big_), OfferCheck::Fresh);
    Facts facts;
    facts.partExists = f.partExists();
    f.settle(failed("denied", facts));
    EXPECT_TRUE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
    EXPECT_TRUE(fs::exists(record()));
  }
  // "expired" deletes it.
  {
    auto f = files();
    ASSERT_TRUE(f.restore(SystemClock().Now()));
    f.settle(failed("expired", Facts{}));
    EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(DownloadFilesTest, RestoredPartOfAnotherFileIsDropped) {
  {
    auto first = files();
    receive(first, big_, 200000);
    ASSERT_TRUE(first.cleanUp(true));
  }
  auto f = files();
  ASSERT_TRUE(f.restore(SystemClock().Now()));
  auto changed = offerOf("big.bin", 1000000, "GGGGGGGGGGGGGGGGGGGGGG");
  EXPECT_EQ(f.continueAt(changed), 0u);
  EXPECT_EQ(f.checkOffer(changed), OfferCheck::Dropped);
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(f.canContinue());
  receive(f, changed, 1000000);
  EXPECT_EQ(fs::file_size(f.finish().path), 1000000u);
}

TEST_F(DownloadFilesTest, StoppingKeepsOnlyAPartWorthKeeping) {
  auto f = files();
  receive(f, big_, kChunk - 1);
  EXPECT_FALSE(f.partExists());
  EXPECT_FALSE(f.cleanUp(true));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
  EXPECT_FALSE(fs::exists(record()));

  auto g = files();
  receive(g, big_, 2 * kChunk);
  EXPECT_FALSE(g.cleanUp(false));  // cancelled: nothing stays
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "big.bin.part"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(DownloadFilesTest, SeveralFilesFolderGoesWhenNothingWasSaved) {
  auto f = files();
  auto offer = offerOf("2 files", 0, "", {{"x.txt", 10}, {"y.txt", 20}});
  offer.Meta.From = "Ann";
  auto out = f.accept(offer, SystemClock().Now());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(fs::is_directory(dir_ / "Downloads" / "2 files from Ann"));
  EXPECT_EQ(f.listed(), 2u);
  out->reset();  // the session ends without closing it
  EXPECT_FALSE(f.partExists());
  f.settle(failed("protocol", Facts{}));
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "2 files from Ann"));
}

}  // namespace
}  // namespace qf::desktop
