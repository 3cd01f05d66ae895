// The sending side: creating a share, the host's events on the rows, approval, the ways a share
// ends, timers on the fake clock.
#include <gtest/gtest.h>

#include "desktop/core_fixture.h"
#include "desktop/share.h"
#include "peer/connreport.h"

namespace qf::desktop::testing {
namespace {

using K = peer::EventKind;

// The two files hold 5 and 300 bytes, so a size in a view or in the host's options tells which of
// them was measured. Both lie in "pick", which the tests also hand in as a folder.
struct Share : CoreFixture {
  std::string a, b;
  void SetUp() override {
    CoreFixture::SetUp();
    a = tmp.file("pick/a.txt", "hello").string();
    b = tmp.file("pick/b.bin", std::string(300, 'b')).string();
  }
};

// Most cases break more than one rule at once, so the error text tells which check comes first: an
// empty list, then the number of paths, then the options, and the files themselves last. Putting
// the checks in another order fails here even if each one still works.
TEST_F(Share, CreateShareChecksInOrder) {
  auto folder = (tmp.dir / "pick").string();
  struct Case {
    std::vector<std::string> paths;
    int downloads;
    int64_t expires;
    const char* want;
  };
  // None of these paths exists, yet the answer is "too_many": the count is judged before any path
  // is looked at.
  std::vector<std::string> many(1001, "/nope");
  // For example {many, -1, 0} has bad options as well but reports the count, and {"/nope"} with -1
  // downloads reports the options, not the missing file. INT64_MAX seconds must be refused before
  // it is added to a time, where it would overflow. In the last case one folder among two good
  // files refuses the whole request.
  const Case cases[] = {
      {{}, 0, 3600, "no_files"},
      {many, -1, 0, "too_many"},
      {{"/nope"}, -1, 3600, "bad options"},
      {{"/nope"}, 0, 0, "bad options"},
      {{"/nope"}, 0, -5, "bad options"},
      {{"/nope"}, 0, kMaxExpiresSeconds + 1, "bad options"},
      {{"/nope"}, 0, INT64_MAX, "bad options"},
      {{"/nope"}, 0, 3600, "no_files"},
      {{a, folder, b}, 0, 3600, "no_files"},
  };
  for (const auto& c : cases) {
    ShareRequest r;
    r.paths = c.paths;
    r.downloads = c.downloads;
    r.expires = c.expires;
    auto st = core->CreateShare(r);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // The folder is counted by itself, which is what refused the last case although a and b are
  // fine.
  EXPECT_EQ(core->Inspect({a, folder, b}).folders, 1);
  // A refused request leaves no trace: no host was made and the state is still empty.
  EXPECT_TRUE(hosts.made.empty());
  EXPECT_EQ(core->SendState().state, "");

  // The largest lifetime is accepted, and the host ends then.
  ShareRequest r = request({a});
  // The bound is inclusive: one second more was refused in the table above. The fake clock stands
  // still, so the end time can be compared exactly.
  r.expires = kMaxExpiresSeconds;
  auto h = sharing(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->opts.Expires, clock.Now() + std::chrono::seconds(kMaxExpiresSeconds));
}

// Each of the six paths lands in one group: a.txt and b.bin are files, "pick" is a folder, and
// empty.txt is reported by name only. /dev/null exists but is no regular file, so it counts as
// missing together with /no/such. The files keep the order in which they were given.
TEST_F(Share, InspectSortsPaths) {
  auto empty = tmp.file("pick/empty.txt", "");
  auto p = core->Inspect({a, (tmp.dir / "pick").string(), "/no/such", "/dev/null", empty.string(), b});
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].name, "a.txt");
  EXPECT_EQ(p.files[0].size, 5);
  EXPECT_EQ(p.files[1].path, b);
  EXPECT_EQ(p.folders, 1);
  EXPECT_EQ(p.missing, 2);
  EXPECT_EQ(p.empty, std::vector<std::string>{"empty.txt"});
}

// Once the empty file is dropped one file is left, so this is a plain share and not an archive:
// Meta has the file's own name and size, and the list of files stays empty. Two usable files fill
// that list instead, as the next test shows.
TEST_F(Share, EmptyFileIsLeftOut) {
  auto empty = tmp.file("pick/empty.txt", "");
  auto h = sharing(request({a, empty.string()}));
  ASSERT_TRUE(h);
  auto v = core->SendState();
  EXPECT_EQ(v.count, 1);
  EXPECT_EQ(v.name, "a.txt");
  EXPECT_EQ(v.size, 5);
  EXPECT_EQ(h->opts.Meta.Name, "a.txt");
  EXPECT_EQ(h->opts.Meta.Size, 5);
  EXPECT_TRUE(h->opts.Files.empty());
  EXPECT_EQ(h->opts.FID.size(), 22u);
}

TEST_F(Share, HostOptionsFromTheRequest) {
  ShareRequest r = request({a, b});
  r.downloads = 3;
  r.approve = true;
  r.password = "pw";
  r.from = "Ann";
  auto h = sharing(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->opts.MaxDownloads, 3);
  EXPECT_TRUE(h->opts.Approve);
  EXPECT_EQ(h->opts.Password, "pw");
  EXPECT_EQ(h->opts.Meta.From, "Ann");
  ASSERT_EQ(h->opts.Files.size(), 2u);
  EXPECT_EQ(h->opts.Files[1].Name, "b.bin");
  EXPECT_EQ(h->opts.RegKey.size(), 32u);
  auto v = core->SendState();
  EXPECT_EQ(v.name, "files.zip");  // the archive's name, from the host
  EXPECT_EQ(v.count, 2);
  EXPECT_TRUE(v.password);
  EXPECT_TRUE(v.approve);
  EXPECT_EQ(v.link, h->Link());
  EXPECT_EQ(core->Busy(), "");  // kept for later: closing would not lose it
}

// In the limit 0 means no limit, so {0, 7} stays 0. A limited share that has used up its downloads
// must therefore not come out as 0: {3, 5} would be -2 and is raised to 1. INT32_MAX has to pass
// through unchanged.
TEST(ShareLimit, RemainingDownloads) {
  struct Case {
    int64_t downloads, done;
    int want;
  };
  const Case cases[] = {{3, 2, 1}, {3, 3, 1}, {3, 5, 1}, {3, 0, 3}, {0, 7, 0}, {INT32_MAX, 0, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(hostDownloadLimit(c.downloads, c.done), c.want) << c.downloads << "/" << c.done;
}

TEST_F(Share, OpenerRefusesAChangedFile) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  auto c = h->opts.Open();
  ASSERT_TRUE(c);
  (void)(*c)->Close();
  tmp.file("pick/a.txt", "hellO");  // same size, new time
  // The rewrite may fall within the same tick of the file system's clock and leave the time as it
  // was. Moving it on by a second makes the change certain to show, since the size is 5 bytes as
  // before.
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + 1s);
  auto again = h->opts.Open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "the file changed since it was chosen");
}

// How the host's run ends decides the share's end; stop and close come first.
TEST_F(Share, EndOrder) {
  struct Case {
    std::optional<Status> result;  // nullopt: the share is stopped
    const char* end;
    const char* error;
  };
  // An end without error means the downloads are used up. The error text is shown only for
  // "replaced" and "failed"; for "expired" the end says enough and the text stays empty.
  const Case cases[] = {
      {Status{}, "limit", ""},
      {Status(Fail(peer::MakeSessionError(peer::kExpired))), "expired", ""},
      {Status(Fail(peer::MakeSessionError(peer::kReplaced))), "replaced", "session: replaced"},
      {Status(Fail("network down")), "failed", "network down"},
      {std::nullopt, "stopped", ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    core->ClearShare();
    // n counts the shares made in this test, this one included, so each round gets its own host
    // and not that of an earlier round.
    auto h = sharing(request({a}), ++n);
    ASSERT_TRUE(h);
    if (c.result) {
      h->end(*c.result);
    } else {
      {
        std::lock_guard l(h->mu);
        h->ignoreCancel = true;  // the run ends without error after the stop: still "stopped"
      }
      core->StopShare();
      // In the first case this same result gave "limit". After StopShare the user's stop has to
      // win over whatever the run reports.
      h->end(Status{});
    }
    EXPECT_EQ(endOf(), c.end);
    EXPECT_EQ(core->SendState().error, c.error) << c.end;
    // Every end but "closed" forgets the kept record.
    EXPECT_TRUE(std::filesystem::is_empty(sharesDir())) << c.end;
  }
}

TEST_F(Share, HostThatCannotBeMadeFails) {
  hosts.fail = Error("no host today");
  // The call itself succeeds: the host is made after CreateShare has returned, so its failure can
  // only show as the end of the share.
  ASSERT_TRUE(core->CreateShare(request({a})));
  EXPECT_EQ(endOf(), "failed");
  EXPECT_EQ(core->SendState().error, "no host today");
}

TEST_F(Share, StopWhileCreatingNeverRunsTheHost) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The hook holds up the making of the host until the test releases it. CreateShare and StopShare
  // must both return meanwhile; if either waited for the host, the test would hang before it
  // reaches the release.
  hosts.beforeMake = [&] {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  };
  ASSERT_TRUE(core->CreateShare(request({a})));
  EXPECT_EQ(core->SendState().state, "creating");
  // While the host is being made closing would lose the share, so the core is busy. Once it is
  // shared and kept, Busy is empty again.
  EXPECT_EQ(core->Busy(), "sharing");
  core->StopShare();
  {
    // The flag is set under the mutex, so the hook cannot test it, find it false and then sleep
    // through the notification.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(endOf(), "stopped");
  // The host was still made after the stop; what must not happen is that it runs.
  auto h = hosts.wait();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ran);
}

TEST_F(Share, EndRemovesUndecidedRows) {
  ShareRequest r = request({a});
  r.approve = true;
  auto h = sharing(r);
  ASSERT_TRUE(h);
  // One row for each stage a session can be in when the share ends: connecting, sending, done and
  // failed, with an open question and an approved one added below.
  h->event({.Kind = K::Connecting, .SID = "c"});
  h->event({.Kind = K::Connected, .SID = "s"});
  h->event({.Kind = K::Done, .SID = "d"});
  h->event({.Kind = K::Denied, .SID = "f", .Code = "protocol"});
  // The host ends an open question when the session ends; here the test does.
  auto [askCtx, askCancel] = Context::WithCancel(Context::Background());
  // Approve blocks until the question is answered or its context ends, so each question needs a
  // thread of its own. The context is copied into the lambda.
  std::thread asker([&, askCtx = askCtx] { h->opts.Approve(askCtx, {"ask", "000111"}); });
  std::thread asker2([&] { h->opts.Approve(Context::Background(), {"ok", "000222"}); });
  // Both questions must be on show before the click, because a click that reaches no open question
  // is dropped.
  ASSERT_TRUE(waitUntil([&] { return rowState("ask") == "ask" && rowState("ok") == "ask"; }));
  core->Approve("ok", true);
  asker2.join();
  EXPECT_EQ(rowState("ok"), "approved");
  core->StopShare();
  EXPECT_EQ(endOf(), "stopped");
  auto v = core->SendState();
  std::vector<std::string> ids;
  for (const auto& row : v.receivers) ids.push_back(row.id + ":" + row.state);
  // The connecting, asking and approved rows are gone, since nothing was sent for them. The rows
  // that sent something or failed stay, newest first.
  EXPECT_EQ(ids, (std::vector<std::string>{"f:failed", "d:done", "s:sending"}));
  // Nobody answered this question, so its thread returns only when the context is cancelled; the
  // join would wait forever without it.
  askCancel(std::nullopt);
  asker.join();
}

TEST_F(Share, EventsOnRows) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  h->event({.Kind = K::Registered});
  EXPECT_TRUE(core->SendState().online);
  h->event({.Kind = K::Registered, .Err = Error("down")});
  EXPECT_TRUE(core->SendState().offline);
  EXPECT_FALSE(core->SendState().online);

  h->event({.Kind = K::Connecting, .SID = "x", .Net = "open", .PeerNet = "strict-random"});
  h->event({.Kind = K::Connected, .SID = "x"});
  auto v = core->SendState();
  ASSERT_TRUE(findRow(v, "x"));
  EXPECT_EQ(findRow(v, "x")->state, "sending");
  // The total is the size of a.txt, known before any progress is reported. Done later fills in the
  // bytes from it, again without a progress event.
  EXPECT_EQ(findRow(v, "x")->total, 5);
  EXPECT_EQ(findRow(v, "x")->since, UnixMillis(clock.Now()));
  clock.Advance(1500ms);
  h->event({.Kind = K::Done, .SID = "x"});
  v = core->SendState();
  EXPECT_EQ(findRow(v, "x")->state, "done");
  EXPECT_EQ(findRow(v, "x")->bytes, 5);
  EXPECT_EQ(findRow(v, "x")->took, 1500);
  EXPECT_EQ(v.completed, 1);

  // Failures, in the order they are judged.
  h->event({.Kind = K::Connecting, .SID = "nd", .Net = "open", .PeerNet = "blocked"});
  h->event({.Kind = K::Failed, .SID = "nd", .Err = peer::MakeDirectError("the report")});
  // No Connecting came before this one or the next. A lost connection makes a row of its own,
  // while a cancel for an unknown session makes none.
  h->event({.Kind = K::Failed, .SID = "lost", .Err = peer::MakeSessionError(peer::kConnectionLost)});
  h->event({.Kind = K::Failed, .SID = "ghost", .Err = peer::MakeSessionError(peer::kCancelled)});
  h->event({.Kind = K::Connecting, .SID = "o"});
  // A session error gives its code as the detail, as "timeout" below; an error of another kind
  // becomes "other".
  h->event({.Kind = K::Failed, .SID = "o", .Err = Error("plain")});
  h->event({.Kind = K::Connecting, .SID = "t"});
  h->event({.Kind = K::Failed, .SID = "t", .Err = peer::MakeSessionError(peer::kTimeout)});
  h->event({.Kind = K::Connecting, .SID = "c"});
  h->event({.Kind = K::Failed, .SID = "c", .Err = peer::MakeSessionError(peer::kCancelled)});
  v = core->SendState();
  ASSERT_TRUE(findRow(v, "nd"));
  EXPECT_EQ(findRow(v, "nd")->state, "no_direct");
  EXPECT_EQ(findRow(v, "nd")->net, "open");
  EXPECT_EQ(findRow(v, "nd")->peerNet, "blocked");
  EXPECT_EQ(findRow(v, "nd")->report, "the report");
  EXPECT_EQ(findRow(v, "lost")->state, "lost");
  EXPECT_EQ(findRow(v, "ghost"), nullptr);
  EXPECT_EQ(findRow(v, "o")->detail, "other");
  EXPECT_EQ(findRow(v, "t")->detail, "timeout");
  EXPECT_EQ(findRow(v, "c")->state, "they_cancelled");
  EXPECT_EQ(v.receivers.front().id, "c");  // newest first

  // The count of failures belongs to the whole share, while the row tells only of this session.
  h->event({.Kind = K::AuthFailed, .SID = "w", .Failures = 3});
  EXPECT_EQ(core->SendState().attempts, 3);
  EXPECT_EQ(rowState("w"), "wrong_password");
  // For a session without a row the code decides: "denied" adds nothing, "busy" and "expired" add
  // a row that explains the refusal.
  h->event({.Kind = K::Denied, .SID = "nobody", .Code = "denied"});
  EXPECT_EQ(rowState("nobody"), "");
  h->event({.Kind = K::Denied, .SID = "b", .Code = "busy"});
  h->event({.Kind = K::Denied, .SID = "u", .Code = "expired"});
  EXPECT_EQ(rowState("b"), "busy");
  EXPECT_EQ(rowState("u"), "used_up");

  // The session then ends with the same code: the row keeps what it told.
  h->event({.Kind = K::Failed, .SID = "w", .Err = peer::MakeSessionError(peer::kBadAuth)});
  h->event({.Kind = K::Failed, .SID = "b", .Err = peer::MakeSessionError(peer::kBusy)});
  EXPECT_EQ(rowState("w"), "wrong_password");
  EXPECT_EQ(rowState("b"), "busy");
}

// A row that only reports an outcome goes 20 s later, and only if nothing changed meanwhile.
TEST_F(Share, RowRemovalAfterTwentySecondsWhenUnchanged) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  h->event({.Kind = K::Denied, .SID = "gone", .Code = "busy"});
  h->event({.Kind = K::AuthFailed, .SID = "changed", .Failures = 1});
  clock.Advance(5s);
  h->event({.Kind = K::Connecting, .SID = "changed"});  // tried again: now a live row
  h->event({.Kind = K::Connecting, .SID = "left"});
  h->event({.Kind = K::Left, .SID = "left"});
  // The clock is now at 19.999 s. "gone" was refused at 0 s and is due at 20 s; "left" ended at 5
  // s and is due at 25 s.
  clock.Advance(14999ms);
  EXPECT_EQ(rowState("gone"), "busy");
  log.clear();
  clock.Advance(1ms);
  EXPECT_EQ(rowState("gone"), "");
  EXPECT_EQ(rowState("changed"), "connecting");
  EXPECT_EQ(rowState("left"), "left");
  EXPECT_EQ(log.count("send"), 1u);  // the removal is emitted at once
  clock.Advance(5s);
  EXPECT_EQ(rowState("left"), "");
  EXPECT_EQ(rowState("changed"), "connecting");
}

TEST_F(Share, ApprovalShowsTheCodeAndDeclineLingers) {
  ShareRequest r = request({a});
  r.approve = true;
  auto h = sharing(r);
  ASSERT_TRUE(h);
  // -1 means that no answer has come yet, so it cannot be mistaken for a refusal (0) or a consent
  // (1).
  std::atomic<int> result{-1};
  std::thread asker([&] { result = h->opts.Approve(Context::Background(), {"s", "123456"}); });
  ASSERT_TRUE(waitUntil([&] { return rowState("s") == "ask"; }));
  auto v = core->SendState();
  // Six digits are split in the middle for reading aloud or comparing; the code is cleared once
  // the question is decided.
  EXPECT_EQ(findRow(v, "s")->code, "123 456");
  core->Approve("s", false);
  asker.join();
  EXPECT_EQ(result, 0);
  v = core->SendState();
  EXPECT_EQ(findRow(v, "s")->state, "declined");
  EXPECT_EQ(findRow(v, "s")->code, "");
  clock.Advance(20s);
  EXPECT_EQ(rowState("s"), "");

  // A decline whose row changed meanwhile stays.
  std::thread asker2([&] { result = h->opts.Approve(Context::Background(), {"t", "12345"}); });
  ASSERT_TRUE(waitUntil([&] { return rowState("t") == "ask"; }));
  EXPECT_EQ(findRow(core->SendState(), "t")->code, "12345");  // another length: as it is
  core->Approve("t", false);
  asker2.join();
  // The decline has started the 20 s wait for this row. The new attempt makes it a live row, so
  // the removal must pass it by when it comes due.
  h->event({.Kind = K::Connecting, .SID = "t"});
  clock.Advance(20s);
  EXPECT_EQ(rowState("t"), "connecting");
}

// A second click, or one after the approval gave up, must not show a decision nobody received.
TEST_F(Share, ApproveChangesTheRowOnlyWhenDelivered) {
  ShareRequest r = request({a});
  r.approve = true;
  auto h = sharing(r);
  ASSERT_TRUE(h);
  std::atomic<int> result{-1};
  std::thread asker([&] { result = h->opts.Approve(Context::Background(), {"s", "123456"}); });
  ASSERT_TRUE(waitUntil([&] { return rowState("s") == "ask"; }));
  core->Approve("s", true);
  core->Approve("s", false);  // second click: dropped
  asker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rowState("s"), "approved");

  // The session ends while the question is open: a late click changes nothing.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread asker2([&, ctx = ctx] { result = h->opts.Approve(ctx, {"late", "654321"}); });
  ASSERT_TRUE(waitUntil([&] { return rowState("late") == "ask"; }));
  cancel(std::nullopt);
  asker2.join();
  // A question that ends unanswered counts as refused. The result was 1 from the first question,
  // so the 0 is new.
  EXPECT_EQ(result, 0);
  core->Approve("late", true);
  EXPECT_EQ(rowState("late"), "ask");
}

TEST_F(Share, ProgressForAnUnknownRow) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  log.clear();
  h->event({.Kind = K::Progress, .SID = "nobody", .Bytes = 10, .Total = 20});
  EXPECT_EQ(log.count("send"), 1u);  // at once, unchanged
  EXPECT_TRUE(core->SendState().receivers.empty());
}

// Progress every millisecond: at most one emission per 120 ms, and the last value within 120 ms.
TEST_F(Share, ProgressIsCoalesced) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  h->event({.Kind = K::Connected, .SID = "x"});
  log.clear();
  TimePoint t0 = clock.Now();
  for (int i = 1; i <= 1000; i++) {
    h->event({.Kind = K::Progress, .SID = "x", .Bytes = i, .Total = 1000});
    clock.Advance(1ms);
  }
  // The clock moves on after each event, so the last event came 1 ms before now, at 999 ms.
  TimePoint lastEvent = clock.Now() - 1ms;
  // Lets the emission that is still waiting go out, with the last value in it.
  clock.Advance(120ms);
  auto sends = log.of("send");
  ASSERT_FALSE(sends.empty());
  // The division gives 8, so 10 are allowed: at most one each at 0, 120 and so on up to 960 ms,
  // and a last one at 1080 ms, which is 81 ms after the last event.
  EXPECT_LE(sends.size(), 1000u / 120 + 2);
  for (size_t i = 1; i < sends.size(); i++) EXPECT_GE(sends[i].at - sends[i - 1].at, kEmitEvery) << i;
  const auto& last = sends.back();
  EXPECT_EQ(last.v.at("receivers").at(0).at("bytes").as_int64(), 1000);
  EXPECT_LE(last.at - lastEvent, kEmitEvery);
  EXPECT_GE(last.at, t0);
}

TEST_F(Share, PauseAndContinue) {
  EXPECT_FALSE(core->PauseShare());
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  h->event({.Kind = K::Registered});
  EXPECT_TRUE(core->PauseShare());
  EXPECT_FALSE(core->PauseShare());  // the host refuses: nothing changed
  auto v = core->SendState();
  EXPECT_TRUE(v.paused);
  EXPECT_FALSE(v.online);
  h->event({.Kind = K::Registered});  // a paused host does not show as online
  EXPECT_FALSE(core->SendState().online);
  EXPECT_TRUE(core->ContinueShare());
  EXPECT_FALSE(core->SendState().paused);
  // Continuing alone brings the online state back; no Registered event follows it.
  EXPECT_TRUE(core->SendState().online);
}

TEST_F(Share, ClearAndReplace) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  core->ClearShare();  // active: nothing happens
  EXPECT_EQ(core->SendState().state, "sharing");
  EXPECT_EQ(core->CreateShare(request({b})).error().Text(), "busy");
  h->end(Status{});
  EXPECT_EQ(endOf(), "limit");
  log.clear();
  core->ClearShare();
  ASSERT_EQ(log.count("send"), 1u);
  // The page gets the same view as from a core that never shared anything, so nothing of the old
  // share is left on it.
  EXPECT_EQ(json::serialize(*log.last("send")), json::serialize(ToJson(SendView{})));
  EXPECT_EQ(core->SendState().state, "");
  auto h2 = sharing(request({b}), 2);
  ASSERT_TRUE(h2);
  h->event({.Kind = K::Connecting, .SID = "old"});  // an old share is silent
  EXPECT_EQ(rowState("old"), "");
}

// A download that stops partway and carries on in a later session: the stopped row keeps its
// outcome until the new session shows it resumed, then makes way; the finished row counts the
// time of every part it saw sent, and no time at all when it cannot know the first part.
TEST_F(Share, ADownloadThatCarriesOnInANewSession) {
  constexpr int64_t MiB = 1048576;
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> stop;  // ends session "x" partway
    // The same Left event gives "left" when nothing was sent yet, but "lost" partway through a
    // download.
    std::string stopped;                  // the row's state then, kept past 20 s
  };
  const std::vector<Case> cases = {
      {"they paused", [](FakeHost& h) {
         h.event({.Kind = K::Failed, .SID = "x", .Err = peer::MakeSessionError(peer::kPaused)});
       }, "they_paused"},
      {"the sender paused", [](FakeHost& h) { h.event({.Kind = K::Paused, .SID = "x"}); }, "paused"},
      {"they closed the window", [](FakeHost& h) { h.event({.Kind = K::Left, .SID = "x"}); }, "lost"},
  };
  size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = sharing(request({a}), ++nth);
    ASSERT_TRUE(h);
    h->event({.Kind = K::Connecting, .SID = "x"});
    h->event({.Kind = K::Connected, .SID = "x"});
    clock.Advance(4s);
    h->event({.Kind = K::Progress, .SID = "x", .Bytes = 1 * MiB, .Total = 100 * MiB});
    h->event({.Kind = K::Progress, .SID = "x", .Bytes = 40 * MiB, .Total = 100 * MiB});
    c.stop(*h);
    // This is longer than the 20 s after which a mere outcome goes, so the row is seen to stay.
    // The wait must not count as sending time either.
    clock.Advance(25s);
    EXPECT_EQ(rowState("x"), c.stopped);
    // It continues from a little before where it stopped.
    h->event({.Kind = K::Connecting, .SID = "y"});
    h->event({.Kind = K::Connected, .SID = "y"});
    clock.Advance(1s);
    // The first progress of the new session already stands at 40 MiB, for it counts the part
    // received before. That shows it resumed, and the stopped row makes way.
    h->event({.Kind = K::Progress, .SID = "y", .Bytes = 39 * MiB + MiB, .Total = 100 * MiB});
    EXPECT_EQ(rowState("x"), "");
    EXPECT_EQ(rowState("y"), "sending");
    clock.Advance(2s);
    h->event({.Kind = K::Done, .SID = "y"});
    // 4 s of "x" and 1 + 2 s of "y"; the 25 s between them are left out.
    EXPECT_EQ(findRow(core->SendState(), "y")->took, 4000 + 3000);
    h->end(Status{});
    EXPECT_EQ(endOf(), "limit");
    core->ClearShare();
  }

  // A kept download continued after this share began anew: the first part is unknown.
  auto h = sharing(request({a}), ++nth);
  ASSERT_TRUE(h);
  h->event({.Kind = K::Connecting, .SID = "z"});
  h->event({.Kind = K::Connected, .SID = "z"});
  clock.Advance(9s);
  h->event({.Kind = K::Progress, .SID = "z", .Bytes = 80 * MiB, .Total = 100 * MiB});
  h->event({.Kind = K::Done, .SID = "z"});
  // No stopped row accounts for the bytes before this session. The 9 s seen here would pass for
  // the time of the whole download, so 0 is given.
  EXPECT_EQ(findRow(core->SendState(), "z")->took, 0);
}

}  // namespace
}  // namespace qf::desktop::testing
