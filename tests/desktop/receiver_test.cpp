// The receive controller with a fake clock and a scripted session: every attempt is a handle the
// test drives from its own thread while the receiver's loop runs as it would.
#include "desktop/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "desktop/receive_policy.h"
#include "desktop/save.h"
#include "desktop/kept_download.h"
#include "keep/kept.h"
#include "keep/record.h"
#include "peer/connreport.h"
#include "peer/errors.h"

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Chunk numbers such as Start and the result of Continue count in this unit. Only whole chunks
// survive a break: 200000 bytes hold 3 (196608 bytes) and 300000 bytes hold 4 (262144 bytes).
constexpr int64_t kChunk = 65536;
constexpr auto kLimit = 10s;  // real time a test waits for the loop

using Plan = std::function<peer::ReceiveOutcome(const Context&, peer::ReceiveOptions&)>;

// Success is an outcome whose err stays unset.
peer::ReceiveOutcome ok() { return {}; }
peer::ReceiveOutcome fail(const Error& e) {
  peer::ReceiveOutcome out;
  out.err = e;
  return out;
}

// The default fid is not empty, so these offers can be paused and continued. Passing "" makes an
// offer without an ID, as the several-files and the no-pause tests need.
peer::Announcement announcementOf(std::string name, int64_t size, std::string fid = "FFFFFFFFFFFFFFFFFFFFFA") {
  peer::Announcement o;
  o.Meta.Name = std::move(name);
  o.Meta.Size = size;
  o.FID = std::move(fid);
  return o;
}

peer::Event event(peer::EventKind k, int64_t bytes = 0, int64_t total = 0) {
  peer::Event e;
  e.Kind = k;
  e.Bytes = bytes;
  e.Total = total;
  return e;
}

// A gate a session waits at until the test opens it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool isOpen = false;
  // Opening first and waiting later also works, since the flag is tested before sleeping. The
  // limit keeps a test that fails before open() from leaving the attempt's thread stuck for good.
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kLimit, [&] { return isOpen; });
  }
  void open() {
    std::lock_guard lock(mu);
    isOpen = true;
    cv.notify_all();
  }
};

// One attempt: the session waits for the test's plan and runs it on the attempt's thread.
struct Session {
  // The receiver's own options with their callbacks. A plan calls OnEvent, Accept and AskPassword
  // through them; the test reads Host, Password and Continue directly.
  peer::ReceiveOptions opts;
  Context ctx = Context::Background();
  // Room for one plan lets run() return at once, whether or not the attempt is already waiting for
  // it.
  Chan<Plan> plan{1};
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the attempt has returned, and written under mu. A test may read it without the
  // lock once ended() has returned true, because it is set only once.
  std::optional<peer::ReceiveOutcome> out;

  void run(Plan p) { ASSERT_TRUE(plan.TrySend(std::move(p))); }
  // Waits until the session has returned.
  bool ended() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return out.has_value(); });
  }
  bool endedNow() {
    std::lock_guard lock(mu);
    return out.has_value();
  }
};

// Fixture that joins three threads of work: the receiver's loop, the attempt's thread and the
// test. Attempts reach the test through sessions_, plans go back through each Session, and what
// the receiver publishes piles up in views_, where the wait helpers look for it.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests do not share files, and it is emptied first in
    // case an earlier run stopped before its TearDown.
    dir_ = fs::path(::testing::TempDir()) /
           ("qf-receiver-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Fixed bytes (1, 2, 3 and so on for the ID; 200, 199, 198 and so on for the secret) make the
    // link and the record's name the same on every run.
    for (size_t i = 0; i < share_.ID.size(); ++i) share_.ID[i] = uint8_t(i + 1);
    for (size_t i = 0; i < share_.Secret.size(); ++i) share_.Secret[i] = uint8_t(200 - i);
    link_ = share_.Link("example.test");
    // Kept records are filed under this form of the share's ID, so record() and loadKept find the
    // same entry as the receiver.
    hex_ = keep::HexShareID(share_.IDString());
  }
  void TearDown() override {
    // Null when the test made no receiver or has already waited for it and let it go.
    if (r_) {
      r_->Stop(false);
      // Sessions still waiting for a plan end with their token.
      r_->Wait();
    }
    // Only after Wait, since an attempt may write below this folder until the receiver has ended.
    fs::remove_all(dir_);
  }

  // Settings with the fake clock and the scripted session. They point into the fixture, so a
  // receiver built from them has to end before the fixture does; TearDown sees to that for r_.
  ReceiverConfig config() {
    ReceiverConfig c;
    c.downloads = dir_ / "Downloads";
    c.kept = dir_ / "Kept";
    c.clock = &clock_;
    c.receive = [this](const Context& ctx, peer::ReceiveOptions o) {
      // Shared between the attempt and the test, so the test can still look at the outcome after
      // the attempt's thread has moved on.
      auto s = std::make_shared<Session>();
      s->opts = std::move(o);
      s->ctx = ctx;
      (void)sessions_.Send(Context::Background(), s);
      // Blocks until the test calls run() or the receiver ends the attempt. In the second case
      // there is no plan, and the token's error becomes the outcome.
      auto p = s->plan.Recv(ctx);
      peer::ReceiveOutcome out = p ? (*p)(ctx, s->opts) : fail(*ctx.Err());
      {
        // The outcome is stored under the lock before the notify, so ended() cannot miss it
        // between its check and its sleep.
        std::lock_guard lock(s->mu);
        s->out = out;
      }
      s->cv.notify_all();
      return out;
    };
    return c;
  }

  // An empty downloads path stands for "no settings given" and selects config(). want true means
  // the user has already agreed to download, so the first offer is accepted without Download();
  // restore marks a download taken up again from an earlier run.
  void make(bool want, bool restore = false, ReceiverConfig c = {}) {
    if (c.downloads.empty()) c = config();
    Receiver::Hooks h;
    // Views are appended, not replaced, so a state that lasts only a moment can still be found by
    // a test that looks for it later.
    h.publish = [this](const Receiver&, const RecvView& v) {
      std::lock_guard lock(mu_);
      views_.push_back(v);
      cv_.notify_all();
    };
    h.ended = [this](const Receiver&) { endedHook_ = true; };
    // The link sits inside a sentence with a full stop right behind it, so Make has to pick it out
    // of the text.
    auto r = Receiver::Make(std::move(c), std::move(h), "see " + link_ + ".");
    // In a helper an ASSERT returns from the helper alone; the test itself goes on with r_ unset.
    ASSERT_TRUE(r) << r.error().Text();
    r_ = *r;
    r_->Start(want, restore);
  }

  // The next attempt the receiver starts.
  std::shared_ptr<Session> next() {
    // A receiver that starts no attempt costs the test kLimit and a failure rather than a hang.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
    auto s = sessions_.Recv(ctx);
    cancel(std::nullopt);
    // EXPECT, since ASSERT can only be used in functions that return void. The caller gets null
    // after the failure.
    EXPECT_TRUE(s) << "no attempt started";
    return s ? *s : nullptr;
  }
  // Looks at this moment only. A test has to give the loop some real time before it means
  // anything.
  bool noAttempt() { return sessions_.Size() == 0; }

  // Take the mark before the action that causes a view. Taken after it, the loop could already
  // have published the view and the wait would look past it.
  size_t mark() {
    std::lock_guard lock(mu_);
    return views_.size();
  }
  // The first view published at or after `from` that matches.
  RecvView waitView(std::function<bool(const RecvView&)> pred, size_t from = 0) {
    std::unique_lock lock(mu_);
    RecvView found;
    bool got = cv_.wait_for(lock, kLimit, [&] {
      // Every wake-up scans again from `from` and takes the earliest match, not the newest. With
      // `from` left at 0, a view from earlier in the test can match, so states that come back need
      // a mark.
      for (size_t i = from; i < views_.size(); ++i) {
        if (pred(views_[i])) {
          found = views_[i];
          return true;
        }
      }
      return false;
    });
    // After a timeout the caller gets an empty view, and its own checks then fail as well; the
    // last state printed here tells where the receiver really was.
    EXPECT_TRUE(got) << "no such view; last state " << (views_.empty() ? "-" : views_.back().state);
    return found;
  }
  RecvView waitState(const std::string& state, size_t from = 0) {
    return waitView([&](const RecvView& v) { return v.state == state; }, from);
  }

  // A plan that accepts offer and writes n bytes of it, then ends with err (or succeeds).
  static Plan receiving(peer::Announcement offer, int64_t n, std::optional<Error> err, bool joined = true) {
    // Everything is captured by value, because the plan runs on the attempt's thread after the
    // caller's arguments are gone.
    return [offer, n, err, joined](const Context& ctx, peer::ReceiveOptions& o) {
      if (joined) o.OnEvent(event(peer::EventKind::Joined));
      // Blocks while the offer waits for the user. If the receiver gives up meanwhile, the error
      // it returns (ErrIdle or ErrStale in the tests below) becomes the outcome.
      auto out = o.Accept(ctx, offer);
      if (!out) return fail(out.error());
      o.OnEvent(event(peer::EventKind::Connected));
      std::string data(size_t(n), 'q');
      // Progress counts from the start of the file, not of the attempt: Start 3 gives 196608, and
      // the remaining 803392 bytes bring it to 1000000.
      int64_t start = int64_t(offer.Start) * kChunk;
      // With n 0 there is neither a write nor a progress event, which is how a test gets an
      // attempt that accepted the offer but moved nothing.
      if (n > 0) {
        if (auto w = (*out)->Write(AsBytes(data)); !w) return fail(w.error());
        o.OnEvent(event(peer::EventKind::Progress, start + n, offer.Meta.Size));
      }
      // The file is closed before err is returned, so a scripted failure leaves the part as
      // complete as its data. The scripted error wins over one from closing.
      auto closed = (*out)->Close();
      if (err) return fail(*err);
      if (!closed) return fail(closed.error());
      return ok();
    };
  }
  // A plan that shows offer and waits, connected, until its token ends.
  static Plan holding(peer::Announcement offer, int64_t n) {
    return [offer, n](const Context& ctx, peer::ReceiveOptions& o) {
      o.OnEvent(event(peer::EventKind::Joined));
      auto out = o.Accept(ctx, offer);
      if (!out) return fail(out.error());
      o.OnEvent(event(peer::EventKind::Connected));
      std::string data(size_t(n), 'q');
      (void)(*out)->Write(AsBytes(data));
      o.OnEvent(event(peer::EventKind::Progress, int64_t(offer.Start) * kChunk + n, offer.Meta.Size));
      // Keeps the attempt alive until the receiver ends it by pausing or stopping.
      ctx.WaitFor(kLimit);
      (void)(*out)->Close();
      // Passing the token's own error on lets a test see why the receiver ended the attempt, for
      // example ErrPaused.
      return fail(*ctx.Err());
    };
  }
  // Never calls Accept, so no offer is shown and no part is created. With joined false the attempt
  // fails before reaching the service, which the receiver reports as "offline" rather than "away".
  static Plan failing(const Error& e, bool joined = true) {
    return [e, joined](const Context&, peer::ReceiveOptions& o) {
      if (joined) o.OnEvent(event(peer::EventKind::Joined));
      return fail(e);
    };
  }

  fs::path part(const std::string& name) const { return dir_ / "Downloads" / (name + ".part"); }
  fs::path record() const { return keep::RecordPath(dir_ / "Kept", hex_); }

  // A kept download of offer on disk, as an earlier run leaves it: n bytes and their record.
  void keepOnDisk(const peer::Announcement& offer, int64_t n) {
    // Built with the product's own writer and record code rather than by hand, so the files have
    // the form the receiver expects to find.
    auto s = newSingle(dir_ / "Downloads", offer.Meta.Name);
    ASSERT_TRUE(s);
    // The record comes before the writer, because the writer takes its onSync callback and reports
    // to the record through it.
    auto rec = keep::keepRecord(dir_ / "Kept", std::nullopt,
                                keep::KeepAnnouncement{share_.IDString(), offer.Meta.Name, offer.Meta.Size, offer.FID, false, 0},
                                s->part, link_, nullptr, clock_.Now());
    ASSERT_TRUE(rec);
    auto w = s->writer(0, rec->onSync);
    ASSERT_TRUE(w);
    std::string data(size_t(n), 'k');
    ASSERT_TRUE((*w)->Write(AsBytes(data)));
    ASSERT_TRUE((*w)->Close());
  }

  // Time stands still unless a test calls Advance, so timer checks are exact to the millisecond.
  // Threads still run in real time, hence the short sleeps in the tests.
  FakeClock clock_;
  fs::path dir_;
  wire::Share share_;
  std::string link_, hex_;
  Chan<std::shared_ptr<Session>> sessions_{64};
  std::shared_ptr<Receiver> r_;
  // Guards views_, which the receiver's publish hook fills while the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecvView> views_;
  std::atomic<bool> endedHook_{false};
};

// 1000000 bytes are 15 whole chunks (983040) and a last one of 16960 bytes, so the size is
// deliberately no multiple of kChunk.
const peer::Announcement kBig = announcementOf("big.bin", 1000000);

TEST_F(ReceiverTest, OneFileDownloadsAndIsSaved) {
  make(true);
  auto first = waitState("connecting");
  EXPECT_EQ(first.phase, "joining");
  EXPECT_EQ(first.link, link_);
  auto s = next();
  EXPECT_EQ(s->opts.Host, "example.test");
  EXPECT_FALSE(s->opts.Continue);  // nothing kept
  s->run(receiving(kBig, 1000000, std::nullopt));
  auto done = waitState("done");
  EXPECT_EQ(done.savedPath, (dir_ / "Downloads" / "big.bin").string());
  EXPECT_EQ(done.savedName, "big.bin");
  EXPECT_EQ(done.savedCount, 1);
  EXPECT_FALSE(done.renamed);
  EXPECT_EQ(done.bytes, 1000000);
  EXPECT_EQ(fs::file_size(dir_ / "Downloads" / "big.bin"), 1000000u);
  // The record serves only to continue a download, so it goes once the file is saved.
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(r_->Active());
}

TEST_F(ReceiverTest, SeveralFilesShowTheirListAndFailWithoutSavingPartsWhenNothingIsSaved) {
  // Without the user's consent Accept holds the attempt at "ready", which gives the test time to
  // look at the offer before Download().
  make(false);
  peer::Announcement o = announcementOf("2 files.zip", 300, "");
  o.Files = {{"a\x1b[31m.txt", 100}, {"b.txt", 200}};
  o.Meta.From = "Ann";
  o.MatchCode = "123456";
  o.Approval = true;
  auto s = next();
  s->run([o](const Context& ctx, peer::ReceiveOptions& opts) {
    opts.OnEvent(event(peer::EventKind::Joined));
    auto out = opts.Accept(ctx, o);
    if (!out) return fail(out.error());
    (void)(*out)->Close();
    return fail(peer::MakeSessionError("denied"));
  });
  auto ready = waitState("ready");
  EXPECT_EQ(ready.count, 2);
  EXPECT_EQ(ready.size, 300);
  ASSERT_EQ(ready.files.size(), 2u);
  EXPECT_EQ(ready.files[0].name, "a[31m.txt");  // the escape character is dropped
  EXPECT_EQ(ready.code, "123 456");
  EXPECT_EQ(ready.from, "Ann");
  EXPECT_TRUE(ready.approval);
  size_t m = mark();
  r_->Download();
  auto admit = waitState("receiving", m);
  // The sender still has to approve and no Connected event has come, so the view is "receiving" in
  // phase "admit".
  EXPECT_EQ(admit.phase, "admit");
  auto failed = waitState("failed", m);
  EXPECT_EQ(failed.error, "denied");
  EXPECT_FALSE(fs::exists(dir_ / "Downloads" / "2 files from Ann"));  // the empty folder went
}

// The state table of a receiver's attempts ending, one row per way out.
TEST_F(ReceiverTest, FailureStates) {
  // What a row expects. state, error and wait are compared with the view; partStays covers the
  // view's kept flag, the part and the record together, which must agree. The same error can end
  // differently: a timeout fails with nothing on disk but waits once 200000 bytes are kept, and a
  // sender's abort waits only when its reason is "paused".
  struct Case {
    const char* what;
    Plan plan;
    const char* state;
    const char* error;
    const char* wait;
    bool partStays;
  } cases[] = {
      {"denied before anything arrived", failing(peer::MakeSessionError("denied")), "failed", "denied", "", false},
      {"expired", failing(peer::MakeSessionError("expired")), "failed", "expired", "", false},
      {"foreign key", failing(peer::errThisLinkIsNotValid), "failed", "invalid_link", "", false},
      {"busy, no approval", failing(peer::MakeSessionError("busy")), "waiting", "", "busy", false},
      {"sender gone", failing(peer::MakeSessionError("closed")), "waiting", "", "away", false},
      {"never joined", failing(Error("connect: refused"), false), "waiting", "", "offline", false},
      {"service says not found", failing(peer::MakeSessionError("not_found")), "waiting", "", "away", false},
      {"timeout, nothing kept", failing(peer::MakeSessionError("timeout")), "failed", "timeout", "", false},
      {"timeout with a part", receiving(kBig, 200000, peer::MakeSessionError("timeout")), "waiting", "", "away", true},
      {"lost without progress", receiving(kBig, 0, peer::MakeSessionError("connection_lost")), "waiting", "", "away",
       false},
      {"save error", receiving(kBig, 200000, newErrSave(Error("disk full"))), "failed", "save", "", false},
      {"protocol after a part", receiving(kBig, 200000, peer::MakeSessionError("protocol")), "failed", "protocol", "",
       false},
      {"sender aborts", receiving(kBig, 200000, peer::abortError("sender", "read error")), "failed", "aborted", "", false},
      {"sender paused", receiving(kBig, 200000, peer::abortError("sender", "paused")), "waiting", "", "paused", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the same share, so a part or record left by one would be taken up by the next
    // and change its outcome.
    fs::remove_all(dir_ / "Downloads");
    fs::remove_all(dir_ / "Kept");
    make(true);
    next()->run(c.plan);
    auto v = waitView([](const RecvView& v) { return v.state == "failed" || v.state == "waiting"; });
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.wait, c.wait);
    EXPECT_EQ(v.kept, c.partStays);
    EXPECT_EQ(fs::exists(part("big.bin")), c.partStays);
    EXPECT_EQ(fs::exists(record()), c.partStays);
    if (v.state == "waiting") {
      // Milliseconds since the epoch on the fake clock. The clock has not moved since the failure,
      // so the next check is exactly 15 seconds after Now().
      EXPECT_EQ(v.nextCheck, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 (clock_.Now() + 15s).time_since_epoch()).count());
    }
    r_->Stop(false);
    r_->Wait();
    EXPECT_FALSE(fs::exists(part("big.bin")));  // cancel drops
    r_.reset();
    // waitView searches from the first view, so a "failed" or "waiting" left from this row would
    // answer for the next.
    std::lock_guard lock(mu_);
    views_.clear();
  }
}

TEST_F(ReceiverTest, BusyWhileTheSenderApprovesFailsWhenNothingIsKept) {
  make(true);
  peer::Announcement o = kBig;
  o.Approval = true;
  next()->run([o](const Context& ctx, peer::ReceiveOptions& opts) {
    auto out = opts.Accept(ctx, o);
    if (out) (void)(*out)->Close();
    // The same error leads to "waiting" in the table above. Here the offer was accepted and needs
    // approval, so the receiver gives up instead of checking again.
    return fail(peer::MakeSessionError("busy"));
  });
  auto v = waitState("failed");
  EXPECT_EQ(v.error, "busy_approval");
  EXPECT_FALSE(fs::exists(part("big.bin")));
}

TEST_F(ReceiverTest, LostWithProgressReconnectsAtOnce) {
  make(true);
  next()->run(receiving(kBig, 200000, peer::MakeSessionError("connection_lost")));
  auto v = waitView([](const RecvView& v) { return v.phase == "reconnecting"; });
  EXPECT_EQ(v.state, "receiving");
  EXPECT_TRUE(v.kept);
  // The clock was not advanced, so this attempt cannot come from the 15 second timer: progress in
  // the lost attempt earns an immediate retry.
  auto again = next();
  ASSERT_TRUE(again->opts.Continue);
  // The 3392 bytes beyond the third chunk do not count and are sent again.
  EXPECT_EQ(again->opts.Continue(kBig), 3u);  // 200000 bytes: three whole chunks
  again->run(receiving([] {
    peer::Announcement o = kBig;
    o.Start = 3;
    return o;
  }(), 1000000 - 3 * kChunk, std::nullopt));
  auto done = waitState("done");
  // The size shows that the second attempt wrote from byte 196608 on. Appended to the 200000 bytes
  // already there, its 803392 bytes would have given 1003392.
  EXPECT_EQ(fs::file_size(dir_ / "Downloads" / "big.bin"), 1000000u);
}

TEST_F(ReceiverTest, PasswordRightAndWrong) {
  make(true);
  auto s = next();
  s->run([](const Context& ctx, peer::ReceiveOptions& o) {
    EXPECT_TRUE(o.Password.empty());
    // Asking ends this attempt with an error instead of waiting for the user. The password travels
    // with the next attempt, in opts.Password.
    auto pw = o.AskPassword(ctx);
    return fail(pw ? Error("asked") : pw.error());
  });
  auto v = waitState("password");
  EXPECT_FALSE(v.wrong);
  size_t m = mark();
  r_->SubmitPassword("wrong horse");
  auto checking = waitState("connecting", m);
  EXPECT_EQ(checking.phase, "password");
  auto wrong = next();
  EXPECT_EQ(wrong->opts.Password, "wrong horse");
  wrong->run([](const Context&, peer::ReceiveOptions& o) {
    o.OnEvent(event(peer::EventKind::Held));
    return fail(peer::MakeSessionError("bad_auth"));
  });
  // wrong is part of the condition because the state "password" alone does not tell a rejected
  // password from a first request.
  v = waitView([](const RecvView& v) { return v.state == "password" && v.wrong; }, m);
  // The sender is slowing guesses down: the form keeps saying so.
  EXPECT_TRUE(v.held);
  m = mark();
  r_->SubmitPassword("right horse");
  auto right = next();
  EXPECT_EQ(right->opts.Password, "right horse");
  right->run(receiving(announcementOf("s.txt", 1000), 1000, std::nullopt));
  v = waitState("done", m);
  EXPECT_FALSE(v.held);
  EXPECT_FALSE(v.wrong);
}

TEST_F(ReceiverTest, BadAuthWithoutAPasswordMeansTheLinkIsWrong) {
  make(true);
  // No password was submitted, so there is none to be wrong and the key in the link must be. After
  // a submitted password the same error brings the form back.
  next()->run(failing(peer::MakeSessionError("bad_auth")));
  auto v = waitState("failed");
  EXPECT_EQ(v.error, "invalid_link");
  EXPECT_FALSE(v.kept);
}

TEST_F(ReceiverTest, OfferLeftIdleEndsTheAttemptAndDownloadStartsAnother) {
  struct Case {
    bool approval;
    // How long an unanswered offer may hold its attempt; an offer that needs approval gets the
    // longer time.
    Duration limit;
  } cases[] = {{false, 120s}, {true, 540s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approval ? "with approval" : "without approval");
    // views_ is not cleared between the rounds, so the second one has to skip the first round's
    // "ready".
    size_t from = mark();
    make(false);
    peer::Announcement o = kBig;
    o.Approval = c.approval;
    auto s = next();
    s->run(receiving(o, 0, std::nullopt));
    waitState("ready", from);
    // One second short of the limit the attempt must still be alive; the last second below ends
    // it.
    clock_.Advance(c.limit - 1s);
    // Real time for the loop to notice the new clock, so that ending too early would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s->endedNow());
    size_t m = mark();
    clock_.Advance(1s);
    ASSERT_TRUE(s->ended());
    ASSERT_FALSE(s->out->ok());
    EXPECT_TRUE(Is(*s->out->err, ErrIdle));
    // The offer stays on screen although its attempt is gone; only Download() starts a new one.
    auto v = waitState("ready", m);
    EXPECT_EQ(v.name, "big.bin");
    m = mark();
    r_->Download();
    auto rejoin = waitState("connecting", m);
    EXPECT_EQ(rejoin.phase, "rejoining");
    next()->run(receiving(o, 1000000, std::nullopt));  // the new attempt accepts at once
    waitState("done", m);
    r_->Stop(false);
    r_->Wait();
    r_.reset();
    // Removes the saved big.bin, so the second round again saves into an empty folder.
    fs::remove_all(dir_ / "Downloads");
  }
}

TEST_F(ReceiverTest, FortyFruitlessChecksStopAndCheckNowCountsAfresh) {
  ReceiverConfig c = config();
  make(true, false, c);
  next()->run(failing(peer::MakeSessionError("not_found")));
  size_t m = mark();
  auto v = waitState("waiting");
  // The first attempt above does not use up a check: stopped turns true on the timed check number
  // kMaxChecks and not before.
  for (int i = 1; i <= kMaxChecks; ++i) {
    SCOPED_TRACE(i);
    m = mark();
    clock_.Advance(15s);
    // While a check runs the state stays "waiting" and only the checking flag changes, so the next
    // wait has to ask for checking to be false again.
    auto checking = waitView([](const RecvView& v) { return v.checking; }, m);
    EXPECT_EQ(checking.state, "waiting");
    next()->run(failing(peer::MakeSessionError("not_found")));
    v = waitView([](const RecvView& v) { return v.state == "waiting" && !v.checking; }, m);
    ASSERT_EQ(v.stopped, i == kMaxChecks);
  }
  EXPECT_EQ(v.nextCheck, 0);
  // Four times the usual 15 second interval, so a timer still running would have started an
  // attempt.
  clock_.Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(noAttempt());  // no timer runs any more
  m = mark();
  r_->CheckNow();
  next()->run(failing(peer::MakeSessionError("not_found")));
  v = waitView([](const RecvView& v) { return v.state == "waiting" && !v.checking; }, m);
  EXPECT_FALSE(v.stopped);  // counted afresh: one try so far
  EXPECT_GT(v.nextCheck, 0);
}

TEST_F(ReceiverTest, PauseAndContinue) {
  make(true);
  auto s = next();
  s->run(holding(kBig, 200000));
  // Waiting for canPause makes sure the receiver has taken in the progress, so there is something
  // to keep when Pause() comes.
  auto v = waitView([](const RecvView& v) { return v.canPause; });
  EXPECT_EQ(v.phase, "connected");
  size_t m = mark();
  r_->Pause();
  ASSERT_TRUE(s->ended());
  // The token ends with ErrPaused rather than a plain cancel, which is how the session learns that
  // the download will go on later.
  EXPECT_TRUE(Is(*s->ctx.Err(), peer::ErrPaused));
  v = waitState("paused", m);
  EXPECT_TRUE(v.kept);
  // Paused is not finished: the receiver stays active and keeps its files whether the window
  // closes or the program stops.
  EXPECT_TRUE(r_->Active());
  EXPECT_TRUE(r_->KeptOnClose());
  EXPECT_TRUE(r_->KeptOnStop());
  EXPECT_TRUE(fs::exists(part("big.bin")));
  m = mark();
  r_->Continue();
  v = waitState("receiving", m);
  EXPECT_EQ(v.phase, "reconnecting");
  auto again = next();
  ASSERT_TRUE(again->opts.Continue);
  EXPECT_EQ(again->opts.Continue(kBig), 3u);
}

TEST_F(ReceiverTest, PauseIsOfferedOnlyForAFileWithAnIDThatIsNotComplete) {
  make(true);
  // The same size and progress as in the test above; the empty ID is what rules out pausing.
  peer::Announcement noID = announcementOf("x.bin", 1000000, "");
  next()->run(holding(noID, 200000));
  auto v = waitView([](const RecvView& v) { return v.phase == "connected"; });
  // The connected view may come before the progress event has been handled, so the loop gets time
  // to offer a pause wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r_->Last().canPause);
}

TEST_F(ReceiverTest, LeaveKeepsThePartAndCancelDropsIt) {
  // The folder is not cleared between the passes, so the cancel pass begins with the part and
  // record that leaving kept, and has to remove them.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "leave" : "cancel");
    make(true);
    auto s = next();
    s->run(holding(kBig, 200000));
    waitView([](const RecvView& v) { return v.canPause; });
    r_->Stop(keep);
    r_->Wait();
    // Wait returns only after the end: the hook has run and the last view has been reset to an
    // empty state.
    EXPECT_TRUE(r_->Ended());
    EXPECT_TRUE(endedHook_);
    ASSERT_TRUE(s->ctx.Err());
    // The sender is told the download paused only when it is kept.
    EXPECT_EQ(Is(*s->ctx.Err(), peer::ErrPaused), keep);
    EXPECT_EQ(fs::exists(part("big.bin")), keep);
    EXPECT_EQ(fs::exists(record()), keep);
    EXPECT_EQ(r_->Last().state, "");
    r_.reset();
    endedHook_ = false;
  }
}

TEST_F(ReceiverTest, KeptDownloadOpenedAgainWaitsForDownloadThenContinues) {
  keepOnDisk(kBig, 300000);
  make(false);  // a plain open: the user confirms first
  auto first = waitState("connecting");
  EXPECT_TRUE(first.kept);
  // Known from the record before any attempt has connected. Of the 300000 bytes on disk, 262144
  // count, which is 4 whole chunks.
  EXPECT_EQ(first.bytes, 4 * kChunk);
  EXPECT_EQ(first.total, 1000000);
  auto s = next();
  ASSERT_TRUE(s->opts.Continue);
  // The receiver's answer is the first chunk it still needs, so the offer that follows carries
  // Start 4.
  EXPECT_EQ(s->opts.Continue(kBig), 4u);
  peer::Announcement resumed = kBig;
  resumed.Start = 4;
  s->run(receiving(resumed, 1000000 - 4 * kChunk, std::nullopt));
  auto ready = waitState("ready");
  EXPECT_TRUE(ready.kept);
  EXPECT_FALSE(ready.changed);
  size_t m = mark();
  r_->Download();
  auto v = waitState("receiving", m);
  EXPECT_EQ(v.bytes, 4 * kChunk);
  waitState("done", m);
  EXPECT_EQ(fs::file_size(dir_ / "Downloads" / "big.bin"), 1000000u);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ReceiverTest, KeptDownloadOfAChangedFileIsDeleted) {
  keepOnDisk(kBig, 300000);
  make(true, true);
  auto s = next();
  // Size and ID both differ from the record. Although want is true, the receiver stops at "ready"
  // so that the user can decide about the changed file.
  s->run(receiving(announcementOf("big.bin", 1000001, "FFFFFFFFFFFFFFFFFFFFFB"), 0, std::nullopt));
  auto ready = waitState("ready");
  EXPECT_TRUE(ready.changed);
  EXPECT_FALSE(ready.kept);
  EXPECT_EQ(ready.bytes, 0);
  // The old part is already gone while the offer is still waiting for an answer.
  EXPECT_FALSE(fs::exists(part("big.bin")));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ReceiverTest, FileChangedWhileThisRunKeptAPart) {
  make(true);
  next()->run(receiving(kBig, 200000, peer::MakeSessionError("closed")));
  waitState("waiting");
  size_t m = mark();
  clock_.Advance(15s);
  // Only the size differs; the ID is the same. Unlike a changed file found from an earlier run,
  // one that changes while this run holds a part ends in "failed" and is not offered anew.
  next()->run(receiving(announcementOf("big.bin", 2000000), 0, std::nullopt));
  auto v = waitState("failed", m);
  EXPECT_EQ(v.error, "changed");
  EXPECT_FALSE(v.kept);
  EXPECT_FALSE(fs::exists(part("big.bin")));
}

// A restored download that fails for good keeps its part and record, also once it is cancelled.
TEST_F(ReceiverTest, RestoredDownloadThatFailsKeepsItsPartAndRecord) {
  keepOnDisk(kBig, 300000);
  make(true, true);
  peer::Announcement resumed = kBig;
  resumed.Start = 4;
  // Adds 100000 bytes behind the 4 chunks kept before. A part begun in the same run would be
  // dropped on a failure for good; a restored one stays on disk, even though the view no longer
  // calls it kept.
  next()->run(receiving(resumed, 100000, peer::MakeSessionError("denied")));
  auto v = waitState("failed");
  EXPECT_EQ(v.error, "denied");
  EXPECT_FALSE(v.kept);
  EXPECT_TRUE(fs::exists(part("big.bin")));
  EXPECT_TRUE(fs::exists(record()));
  r_->Stop(false);
  r_->Wait();
  EXPECT_TRUE(fs::exists(part("big.bin")));
  EXPECT_TRUE(fs::exists(record()));
  // The files are not merely present: the record still loads, so the download can be taken up
  // again.
  EXPECT_TRUE(keep::loadKept(dir_ / "Kept", hex_, PartsIn(dir_ / "Downloads"), clock_.Now()));
}

TEST_F(ReceiverTest, RestoredDownloadThatExpiredIsDeleted) {
  keepOnDisk(kBig, 300000);
  make(true, true);
  // Expired is the exception among final failures: a restored part and its record are deleted too,
  // even though this attempt never showed an offer.
  next()->run(failing(peer::MakeSessionError("expired")));
  waitState("failed");
  EXPECT_FALSE(fs::exists(part("big.bin")));
  EXPECT_FALSE(fs::exists(record()));
}

// A kept record that names a file outside the Downloads folder is not taken up: nothing is
// written to that file, nor is it deleted when the sender says the share expired. (Such a
// record without a sealed path may be an earlier version's --out download; it is left as it is.)
TEST_F(ReceiverTest, KeptRecordNamingAFileElsewhereIsNotContinued) {
  fs::path theirs = dir_ / "elsewhere" / "big.bin.part";
  fs::create_directories(theirs.parent_path());
  std::ofstream(theirs, std::ios::binary) << std::string(300000, 'o');
  // The record is made directly, since keepOnDisk puts its part in Downloads.
  auto rec = keep::keepRecord(dir_ / "Kept", std::nullopt,
                              keep::KeepAnnouncement{share_.IDString(), kBig.Meta.Name, kBig.Meta.Size, kBig.FID, false, 4},
                              theirs, link_, nullptr, clock_.Now());
  ASSERT_TRUE(rec);
  make(true, true);
  auto s = next();
  // Without Continue the attempt starts as a fresh download, with no tie to the file named in the
  // record.
  EXPECT_FALSE(s->opts.Continue);
  s->run(failing(peer::MakeSessionError("expired")));
  waitState("failed");
  ASSERT_TRUE(fs::exists(theirs));
  // The size shows that nothing was written to the file, in addition to its not being deleted.
  EXPECT_EQ(fs::file_size(theirs), 300000u);
  EXPECT_FALSE(fs::exists(part("big.bin")));
}

TEST_F(ReceiverTest, StartOverDropsTheKeptPart) {
  keepOnDisk(kBig, 300000);
  make(false);
  auto s = next();
  peer::Announcement resumed = kBig;
  resumed.Start = 4;
  s->run(receiving(resumed, 0, std::nullopt));
  waitState("ready");
  size_t m = mark();
  // The attempt is still blocked in Accept for the old Start of 4. That offer cannot serve a
  // download from zero, so the attempt ends with ErrStale and a new one begins.
  r_->StartOver();
  auto v = waitState("connecting", m);
  EXPECT_EQ(v.phase, "rejoining");
  EXPECT_EQ(v.bytes, 0);
  EXPECT_FALSE(v.kept);
  ASSERT_TRUE(s->ended());
  EXPECT_TRUE(Is(*s->out->err, ErrStale));
  EXPECT_FALSE(fs::exists(part("big.bin")));
  EXPECT_FALSE(fs::exists(record()));
  auto fresh = next();
  EXPECT_FALSE(fresh->opts.Continue);
  // No Download() follows: starting over counts as the user's consent.
  fresh->run(receiving(kBig, 1000000, std::nullopt));
  waitState("done", m);
}

TEST_F(ReceiverTest, TryAgainAfterAFailure) {
  make(true);
  next()->run(failing(peer::MakeSessionError("denied")));
  waitState("failed");
  size_t m = mark();
  r_->TryAgain();
  auto v = waitState("connecting", m);
  // A new try after a failure reports "rejoining", where the first attempt reports "joining", and
  // the old error is cleared.
  EXPECT_EQ(v.phase, "rejoining");
  EXPECT_EQ(v.error, "");
  next()->run(receiving(kBig, 1000000, std::nullopt));
  waitState("done", m);
}

TEST_F(ReceiverTest, NoDirectShowsTheReport) {
  make(true);
  next()->run([](const Context&, peer::ReceiveOptions& o) {
    o.OnEvent(event(peer::EventKind::Joined));
    // Both network kinds arrive with this event, before the failure, and have to last into the
    // final view.
    peer::Event c = event(peer::EventKind::Connecting);
    c.Net = "open";
    c.PeerNet = "strict-random";
    o.OnEvent(c);
    return fail(peer::MakeDirectError("the report"));
  });
  auto v = waitState("no_direct");
  EXPECT_EQ(v.net, "open");
  EXPECT_EQ(v.peerNet, "strict-random");
  EXPECT_EQ(v.report, "the report");
  size_t m = mark();
  r_->TryAgain();
  waitState("connecting", m);
}

TEST_F(ReceiverTest, ProgressIsEmittedAtMostEvery120ms) {
  make(true);
  auto s = next();
  // Holds back the progress until the clock has been advanced and the mark taken, so the views
  // counted below come from these events alone.
  auto go = std::make_shared<Latch>();
  s->run([go](const Context& ctx, peer::ReceiveOptions& o) {
    auto out = o.Accept(ctx, kBig);
    if (!out) return fail(out.error());
    o.OnEvent(event(peer::EventKind::Connected));
    go->wait();
    for (int i = 1; i <= 100; ++i) o.OnEvent(event(peer::EventKind::Progress, i * 1000, 1000000));
    ctx.WaitFor(kLimit);
    (void)(*out)->Close();
    return fail(*ctx.Err());
  });
  waitView([](const RecvView& v) { return v.phase == "connected"; });
  clock_.Advance(200ms);  // the connected view was long ago: the first progress shows at once
  size_t m = mark();
  go->open();
  waitView([](const RecvView& v) { return v.bytes == 1000; }, m);
  std::this_thread::sleep_for(200ms);  // the loop takes the other 99 meanwhile
  // One view for 100 events: the first shows at once and the other 99 wait for the interval to
  // pass.
  EXPECT_EQ(mark() - m, 1u);
  EXPECT_EQ(r_->Last().bytes, 1000);
  clock_.Advance(119ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mark() - m, 1u);
  // Completes the 120 ms since the first progress view. Only the newest value, 100000, is
  // published; those between 1000 and it never appear.
  clock_.Advance(1ms);
  auto last = waitView([](const RecvView& v) { return v.bytes == 100000; }, m);
  EXPECT_EQ(last.total, 1000000);
  EXPECT_EQ(mark() - m, 2u);
}

// Nothing the receiver starts outlives it: made, replaced and closed in quick succession with
// sessions in every stage, on the real clock. ASan reports any use after free or leak.
TEST_F(ReceiverTest, CreateReplaceCloseInQuickSuccession) {
  for (int round = 0; round < 20; ++round) {
    ReceiverConfig c = config();
    c.clock = nullptr;
    // The session ends with "not_found", so the receiver soon waits and retries; at 1 ms a stop
    // can also fall between two attempts.
    c.retryEvery = 1ms;
    // Captures nothing from the fixture, so an attempt that runs on after the test has dropped its
    // receiver touches no member of the test.
    c.receive = [](const Context& ctx, peer::ReceiveOptions o) {
      o.OnEvent(event(peer::EventKind::Joined));
      // Waits 0 to 900 microseconds; a true result means the token ended first.
      if (ctx.WaitFor(std::chrono::microseconds(100 * (std::rand() % 10)))) return fail(*ctx.Err());
      auto out = o.Accept(ctx, kBig);
      if (!out) return fail(out.error());
      for (int i = 0; i < 50 && !ctx.Done(); ++i) o.OnEvent(event(peer::EventKind::Progress, i, 1000000));
      (void)(*out)->Close();
      return fail(peer::MakeSessionError("not_found"));
    };
    // The hooks are left empty, so the receiver also has to run with nobody listening.
    auto a = Receiver::Make(c, {}, link_);
    ASSERT_TRUE(a);
    (*a)->Start(true, false);
    // 0 to 800 microseconds, depending on the round, so that Stop meets the first receiver at
    // different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    (*a)->Stop(false);
    // Made for the same share and folders while the first receiver may still be ending.
    auto b = Receiver::Make(c, {}, link_);
    ASSERT_TRUE(b);
    (*b)->Start(round % 2 == 0, true);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 3)));
    (*b)->Stop(true);
    if (round % 2 == 0) (*a)->Wait();
    // The other half drops its receiver without waiting: the loop keeps it alive until it ends.
    std::weak_ptr<Receiver> gone = *a;
    // Gives up the test's last reference; the weak pointer then tells when the receiver is really
    // gone.
    a->reset();
    (*b)->Wait();
    EXPECT_TRUE((*b)->Ended());
    // Polls for at least 5 seconds in all before it counts as a leak.
    for (int i = 0; i < 1000 && !gone.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gone.expired());
  }
  // Commands to an ended receiver are dropped, never block.
  auto e = Receiver::Make(config(), {}, link_);
  ASSERT_TRUE(e);
  (*e)->Start(true, false);
  (*e)->Stop(false);
  (*e)->Wait();
  (*e)->Download();
  (*e)->Stop(true);
  (*e)->Wait();
}

TEST_F(ReceiverTest, MakeRefusesTextWithoutALink) {
  auto r = Receiver::Make(config(), {}, "no link here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not_link");
  // A link without its key is recognized as a link and gets its own error, so the user can be told
  // which of the two is missing.
  auto k = Receiver::Make(config(), {}, "https://example.test/s/AQIDBAUGBwgJCgsMDQ4PEA");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "no_key");
}

}  // namespace
}  // namespace qf::desktop
