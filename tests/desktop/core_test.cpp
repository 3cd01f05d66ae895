// The core itself: Busy, the receiving side through a scripted receiver, the kept-downloads
// list, closing, and that nothing it started outlives it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/core_fixture.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "keep/kept.h"
#include "sanitize/sanitize.h"
#include "keep/record.h"

namespace qf::desktop::testing {
namespace {

struct CoreTest : CoreFixture {
  std::string linkOf(uint8_t n) { return someShare(n).Link("rdv.example"); }
  std::string hexOf(uint8_t n) { return keep::HexShareID(someShare(n).IDString()); }

  RecvView view(const char* state, int64_t bytes = 0, bool kept = false) {
    RecvView v;
    v.state = state;
    v.bytes = bytes;
    v.kept = kept;
    return v;
  }

  // A kept download of share n: a part of `have` bytes and a record with the link sealed by p.
  std::string keptDownload(uint8_t n, int64_t have, TimePoint started, platform::Protector* p = nullptr,
                           std::string name = "file.bin", int64_t size = 1000000) {
    std::string id = hexOf(n);
    keep::Record r = keep::New(someShare(n).IDString(), name, size, Base64URLEncode(Bytes(16, n)), started);
    // Named and placed as the saver names a part: "file.bin.part", "file (1).bin.part" ...
    std::filesystem::create_directories(tmp.dir / "downloads");
    std::set<std::string> taken;
    auto part = tmp.file("downloads/" + sanitize::FreeName(tmp.dir / "downloads", name, taken) + ".part",
                         std::string(size_t(have), 'x'));
    r.Part = part.string();
    r.Bytes = have;
    auto sealed = (p ? p : prot.p.get())->Seal(AsBytes(linkOf(n)));
    EXPECT_TRUE(sealed);
    r.Link = keep::StdBase64(*sealed);
    std::filesystem::create_directories(keptDir());
    EXPECT_TRUE(r.Save(keep::RecordPath(keptDir(), id)));
    return id;
  }
  std::vector<std::string> keptIDs() {
    std::vector<std::string> ids;
    for (const auto& r : core->KeptList()) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(CoreTest, EmptyCore) {
  EXPECT_EQ(core->Busy(), "");
  // Comparing the serialized text checks all the keys the page would receive in one go, and their
  // order too.
  EXPECT_EQ(json::serialize(ToJson(core->SendState())), json::serialize(ToJson(SendView{})));
  auto recv = ToJson(core->RecvState());
  EXPECT_EQ(json::serialize(recv.at("files")), "[]");
  EXPECT_EQ(json::serialize(ToJson(core->SendState()).at("receivers")), "[]");
  EXPECT_EQ(core->SavedPath(), "");
  EXPECT_TRUE(core->KeptList().empty());
  EXPECT_TRUE(core->KeptShares().empty());
}

TEST_F(CoreTest, BadRendezvousAddress) {
  Options o = options();
  // A scheme with no host after it: Make reports this as a failed result instead of handing out a
  // core.
  o.Rendezvous = "https://";
  EXPECT_FALSE(Core::Make(o));
}

TEST_F(CoreTest, OpenLinkStartsAReceiver) {
  EXPECT_EQ(core->OpenLink("nothing here", false).error().Text(), "not_link");
  // The link is picked out of the text around it, including the full stop right behind it. The
  // refused call before this one made no receiver, so the one from this call has index 0. The
  // second argument arrives at the receiver as `want`.
  ASSERT_TRUE(core->OpenLink("see " + linkOf(1) + ".", true));
  auto r = receivers.at(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->started);
  EXPECT_TRUE(r->want);
  EXPECT_FALSE(r->restore);
  r->publish(view("connecting"));
  ASSERT_TRUE(log.last("receive"));
  EXPECT_EQ(str(*log.last("receive"), "state"), "connecting");
  EXPECT_TRUE(log.last("kept"));  // the list is emitted once a receiver starts

  core->Download();
  core->SubmitPassword("x");
  core->PauseDownload();
  core->ContinueDownload();
  core->StartOver();
  core->CheckNow();
  core->TryAgain();
  // Each call on the core reaches the current receiver as one command, in the order of the calls.
  EXPECT_EQ(r->cmds, (std::vector<std::string>{"download", "password", "pause", "continue", "startover", "check",
                                               "tryagain"}));
  RecvView done = view("done");
  done.savedPath = "/d/file";
  r->publish(done);
  EXPECT_EQ(core->SavedPath(), "/d/file");
  EXPECT_EQ(core->RecvState().state, "done");
}

// Busy and replacing: a receiver is in the way only while it is active.
TEST_F(CoreTest, BusyAndReplacing) {
  struct Case {
    const char* state;
    int64_t bytes;
    bool kept;
    bool record;
    const char* busy;      // what Busy() answers
    bool replaceable;      // a new OpenLink replaces it
  };
  // What decides is whether closing would lose data. The paused rows differ by one byte: 65535 is
  // short of a 65536-byte chunk, so the download blocks a new link, while at 65536 it can be
  // picked up later and gives way. The two rows waiting at 70000 differ only in the record:
  // without one there is nothing to continue from, so Busy answers "receiving". Waiting with 0
  // bytes has nothing to lose.
  const Case cases[] = {
      {"ready", 0, false, false, "", true},
      {"done", 0, false, false, "", true},
      {"failed", 0, true, true, "", true},
      {"receiving", 1000, false, false, "receiving", false},
      {"paused", 65535, true, true, "receiving", false},  // kept data, but under one chunk: not kept on close
      {"paused", 65536, true, true, "", false},           // kept on close
      {"waiting", 70000, true, true, "", false},
      {"waiting", 70000, true, false, "receiving", false},
      {"waiting", 0, false, false, "", true},
  };
  uint8_t n = 1;
  for (const auto& c : cases) {
    // Taken before the link is opened, because a row that allows replacing adds two receivers and
    // not one, so the row number cannot serve as the index.
    size_t at = receivers.made.size();
    ASSERT_TRUE(core->OpenLink(linkOf(n), false)) << c.state;
    auto r = receivers.at(at);
    RecvView v = view(c.state, c.bytes, c.kept);
    r->publish(v, c.record);
    EXPECT_EQ(core->Busy(), c.busy) << c.state << " " << c.bytes;
    // The probe uses another share, n + 100, so its links 101 to 109 never coincide with the first
    // links 1 to 9.
    auto st = core->OpenLink(linkOf(uint8_t(n + 100)), false);
    EXPECT_EQ(st.has_value(), c.replaceable) << c.state << " " << c.bytes;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "busy");
      // Ends the refused row with no active receiver. Otherwise the next row's first OpenLink
      // would be answered with "busy" as well.
      core->CancelReceive();
      EXPECT_EQ(r->stoppedKeep, std::optional<bool>(false));
    } else {
      EXPECT_EQ(r->stoppedKeep, std::optional<bool>(false));  // replaced: not kept
      core->CancelReceive();
    }
    n++;
  }
}

TEST_F(CoreTest, ReplacedReceiverIsSilentAndWaitedFor) {
  ASSERT_TRUE(core->OpenLink(linkOf(1), false));
  auto first = receivers.at(0);
  ASSERT_TRUE(core->OpenLink(linkOf(2), false));
  // The log is cleared once the first receiver has ended, so that the count below is about its
  // late publish. Being replaced does not release the core from waiting for it: Close still has to
  // do that.
  ASSERT_TRUE(waitUntil([&] { return first->Ended(); }));
  log.clear();
  first->publish(view("connecting"));
  EXPECT_EQ(log.count("receive"), 0u);
  core->Close();
  EXPECT_TRUE(first->waited);
  EXPECT_TRUE(receivers.at(1)->waited);
  EXPECT_EQ(receivers.at(1)->stoppedKeep, std::optional<bool>(true));  // close keeps
}

TEST_F(CoreTest, LeaveAndCancel) {
  ASSERT_TRUE(core->OpenLink(linkOf(1), false));
  auto r = receivers.at(0);
  r->publish(view("ready", 1000, true), true);
  log.clear();
  // 1000 bytes are less than a chunk, so leaving would lose them and the call changes nothing. At
  // 65536 bytes the same call stops the receiver with keep set and empties the view.
  core->LeaveReceive();  // not kept on close: stays
  EXPECT_EQ(log.count("receive"), 0u);
  EXPECT_EQ(core->RecvState().state, "ready");
  r->publish(view("ready", 65536, true), true);
  core->LeaveReceive();
  EXPECT_EQ(r->stoppedKeep, std::optional<bool>(true));
  EXPECT_EQ(str(*log.last("receive"), "state"), "");
  EXPECT_EQ(core->RecvState().state, "");

  ASSERT_TRUE(core->OpenLink(linkOf(2), false));
  log.clear();
  core->CancelReceive();
  EXPECT_EQ(receivers.at(1)->stoppedKeep, std::optional<bool>(false));
  EXPECT_EQ(json::serialize(*log.last("receive")), json::serialize(ToJson(RecvView{})));
  core->CancelReceive();  // nothing there: still tells the page
  // One emission from the cancel that stopped the receiver and one from the cancel that found
  // none.
  EXPECT_EQ(log.count("receive"), 2u);
  // Closing waits for the left download but never turns its keeping into discarding.
  core->Close();
  EXPECT_EQ(r->stops, std::vector<bool>{true});
  EXPECT_TRUE(r->waited);
}

TEST_F(CoreTest, AfterCloseNothingStarts) {
  core->Close();
  EXPECT_EQ(core->OpenLink(linkOf(1), false).error().Text(), "busy");
  // The file exists, so the refusal comes from the closed core and not from a missing path.
  auto a = tmp.file("a.txt", "hi");
  EXPECT_EQ(core->CreateShare(request({a.string()})).error().Text(), "busy");
  EXPECT_TRUE(hosts.made.empty());
}

// ---- kept downloads ----

TEST_F(CoreTest, KeptListOrderAndLive) {
  // Three ages are in play: `older` started two hours ago, `b` and `a2` share the same moment one
  // hour ago, and `tooOld` is one second past the keeping time.
  TimePoint t = clock.Now() - 1h;
  std::string older = keptDownload(1, 200000, t - 1h);
  std::string b = keptDownload(3, 200000, t);
  std::string a2 = keptDownload(2, 150000, t);
  // A file of one chunk or less: its only chunk is always fetched again, nothing is trusted.
  std::string small = keptDownload(4, 65536, t, nullptr, "small.bin", 65536);
  std::string tooOld = keptDownload(5, 200000, clock.Now() - keep::kKeepFor - 1s);
  auto rows = core->KeptList();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // Newest first; equal times in the order of the file names.
  std::vector<std::string> want = {std::min(a2, b), std::max(a2, b), older};
  EXPECT_EQ(ids, want);
  for (const auto& r : rows) {
    if (r.id == a2) {
      // Progress is rounded down to whole chunks: 150000 bytes hold two of 65536, which is 131072,
      // and the started third chunk does not count.
      EXPECT_EQ(r.bytes, 131072);
    }
    EXPECT_EQ(r.size, 1000000);
    EXPECT_EQ(r.name, "file.bin");
  }
  // Expired ones and those without trusted data are gone.
  EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), small)));
  EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), tooOld)));

  // A receiver working on one hides it until its loop ends.
  ASSERT_TRUE(core->OpenLink(linkOf(3), false));
  auto listedNow = keptIDs();
  EXPECT_EQ(std::count(listedNow.begin(), listedNow.end(), b), 0);
  EXPECT_EQ(listedNow.size(), 2u);
  EXPECT_EQ(core->ContinueKept(b).error().Text(), "busy");
  core->CancelKept(b);
  EXPECT_TRUE(std::filesystem::exists(keep::RecordPath(keptDir(), b)));
  core->CancelReceive();
  // Polls because the receiver's loop may end some time after CancelReceive returns. The scripted
  // receiver deletes no files, so the record is still there to be listed again.
  ASSERT_TRUE(waitUntil([&] { auto k = keptIDs(); return std::count(k.begin(), k.end(), b) == 1; }));
}

TEST_F(CoreTest, ContinueKeptOpensTheSealedLink) {
  std::string id = keptDownload(1, 200000, clock.Now());
  // A made-up id and the id of a share that has no record get the same answer.
  EXPECT_EQ(core->ContinueKept(std::string(32, 'A')).error().Text(), "gone");
  EXPECT_EQ(core->ContinueKept(hexOf(9)).error().Text(), "gone");
  ASSERT_TRUE(core->ContinueKept(id));
  auto r = receivers.at(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->want);
  // `restore` sets this start apart from OpenLink, which leaves it false.
  EXPECT_TRUE(r->restore);
  EXPECT_EQ(r->link, linkOf(1));
}

// A link that the key at hand does not open may have been sealed by a key that is away for now
// (a session without its keyring): the record, its link and its part stay for another try.
TEST_F(CoreTest, ContinueKeptSealedWithAKeyNotAtHand) {
  auto other = makeProtector(2);
  std::string id = keptDownload(1, 200000, clock.Now(), other.p.get());
  ASSERT_EQ(keptIDs().size(), 1u);
  auto st = core->ContinueKept(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error())) << st.error().Text();
  EXPECT_EQ(keptIDs().size(), 1u);
  auto rec = keep::Load(keep::RecordPath(keptDir(), id));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Link.empty());
  EXPECT_TRUE(std::filesystem::exists(rec->Part));
  // With that key back it continues.
  core->Close();
  Options o = options();
  o.Protect = other.p;
  core = std::move(*Core::Make(o));
  ASSERT_TRUE(core->ContinueKept(id));
  EXPECT_EQ(receivers.at(0)->link, linkOf(1));
}

TEST_F(CoreTest, ContinueKeptWithTheKeyOutOfReach) {
  std::string id = keptDownload(1, 200000, clock.Now());
  // Opens what the fixture's protector sealed, as the last call of this test shows, but `down`
  // makes its key unreachable for now.
  auto locked = makeProtector(1);
  *locked.down = true;
  core->Close();
  Options o = options();
  o.Protect = locked.p;
  core = std::move(*Core::Make(o));
  auto st = core->ContinueKept(id);
  ASSERT_FALSE(st);
  // An unreachable key may come back, so the error is passed on and the sealed link stays in the
  // record. Clearing it, as for a link sealed by another user, would lose a download that can
  // still be continued.
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error()));
  auto rec = keep::Load(keep::RecordPath(keptDir(), id));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Link.empty());
  *locked.down = false;
  EXPECT_TRUE(core->ContinueKept(id));
}

TEST_F(CoreTest, ContinueKeptWithALinkOfAnotherShare) {
  std::string id = keptDownload(1, 200000, clock.Now());
  // Move the record under another share's id: the link inside does not match.
  std::string other = hexOf(7);
  std::filesystem::rename(keep::RecordPath(keptDir(), id), keep::RecordPath(keptDir(), other));
  EXPECT_EQ(core->ContinueKept(other).error().Text(), "gone");
  EXPECT_TRUE(receivers.made.empty());
}

// What the log holds lands in the Downloads folder, each save under a name of its own.
TEST_F(CoreTest, SaveDiagnosticLogWritesTheTail) {
  std::filesystem::create_directories(tmp.dir / "downloads");
  log::SetStderr(false);
  log::SetLevel(log::Level::Info);
  QF_LOG(Info, "test", "the link was opened");
  auto first = core->SaveDiagnosticLog();
  auto second = core->SaveDiagnosticLog();
  log::SetLevel(log::Level::Off);
  log::SetStderr(true);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(std::filesystem::path(*first), tmp.dir / "downloads" / "Quillfen diagnostic log.txt");
  EXPECT_EQ(std::filesystem::path(*second), tmp.dir / "downloads" / "Quillfen diagnostic log (1).txt");
  auto text = ReadFile(*first);
  ASSERT_TRUE(text);
  EXPECT_NE(ToString(*text).find("info  test: the link was opened"), std::string::npos) << ToString(*text);
}

TEST_F(CoreTest, CancelKept) {
  std::string id = keptDownload(1, 200000, clock.Now());
  auto part = keep::Load(keep::RecordPath(keptDir(), id))->Part;
  log.clear();
  core->CancelKept(std::string(32, 'A'));
  EXPECT_EQ(log.count("kept"), 0u);
  core->CancelKept(id);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), id)));
  EXPECT_EQ(log.count("kept"), 1u);
  // A part path that is not a part file is never deleted.
  std::string id2 = keptDownload(2, 200000, clock.Now());
  auto rec = *keep::Load(keep::RecordPath(keptDir(), id2));
  auto precious = tmp.file("precious.txt", "keep me");
  rec.Part = precious.string();
  ASSERT_TRUE(rec.Save(keep::RecordPath(keptDir(), id2)));
  core->CancelKept(id2);
  EXPECT_TRUE(std::filesystem::exists(precious));
  EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), id2)));
  // Nor is a part file of another program outside the Downloads folder.
  std::string id3 = keptDownload(3, 200000, clock.Now());
  rec = *keep::Load(keep::RecordPath(keptDir(), id3));
  auto theirs = tmp.file("other-program/file.bin.part", "theirs");
  rec.Part = theirs.string();
  ASSERT_TRUE(rec.Save(keep::RecordPath(keptDir(), id3)));
  core->CancelKept(id3);
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), id3)));
}

// A record that names a file this program did not make as its part (outside the Downloads
// folder, or under another name) is damaged: that file is neither deleted when the record
// expires nor continued into; the record goes, and the core says so. One that names a part of
// the offered name in another folder may be an earlier version's --out download: it stays
// listed, but the window does not continue into it on the record's word.
TEST_F(CoreTest, KeptRecordNamingAnotherFileLeavesItAlone) {
  auto theirs = tmp.file("other-program/file.bin.part", std::string(300000, 'o'));
  auto wrongName = tmp.file("downloads/setup.iso.part", std::string(300000, 'o'));
  std::string expired = keptDownload(1, 200000, clock.Now() - 24h * 29);
  std::string live = keptDownload(2, 200000, clock.Now());
  std::string renamed = keptDownload(3, 200000, clock.Now());
  for (auto [id, path] : {std::pair{expired, theirs}, {live, theirs}, {renamed, wrongName}}) {
    auto rec = *keep::Load(keep::RecordPath(keptDir(), id));
    rec.Part = path.string();
    ASSERT_TRUE(rec.Save(keep::RecordPath(keptDir(), id)));
  }
  auto st = core->ContinueKept(live);
  ASSERT_FALSE(st) << "continued into another program's file";
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_TRUE(receivers.made.empty());
  auto listed = core->KeptList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, live);
  for (const auto& id : {expired, renamed}) {
    EXPECT_FALSE(std::filesystem::exists(keep::RecordPath(keptDir(), id))) << id;
  }
  EXPECT_EQ(std::filesystem::file_size(theirs), 300000u);
  EXPECT_EQ(std::filesystem::file_size(wrongName), 300000u);
  auto notes = core->TakeKeptNotes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.find("left alone") != std::string::npos; }), 2);
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) {
              return n.find("continue it there") != std::string::npos &&
                     n.find(theirs.parent_path().string()) != std::string::npos;
            }), 1);
  EXPECT_TRUE(core->TakeKeptNotes().empty());
}

TEST_F(CoreTest, NothingKeptWithoutFolders) {
  Options o = options();
  // With both folders unset a link can still be opened, but neither list is ever emitted.
  o.Kept.clear();
  o.Shares.clear();
  core->Close();
  core = std::move(*Core::Make(o));
  log.clear();
  ASSERT_TRUE(core->OpenLink(linkOf(1), false));
  core->CancelReceive();
  core->CancelKept(hexOf(1));
  EXPECT_EQ(core->ContinueKept(hexOf(1)).error().Text(), "gone");
  EXPECT_EQ(log.count("kept"), 0u);
  EXPECT_EQ(log.count("keptShares"), 0u);
}

// ---- closing ----

// Events after Close begins are dropped, and an emission may call back into the core.
TEST_F(CoreTest, CloseDropsEventsAndNeverWaitsOnEmit) {
  auto a = tmp.file("a.txt", "hi");
  log.also = [&](const std::string& name) {
    if (name == "send") (void)core->SendState();  // re-entering from inside Emit
  };
  auto h = sharing(request({a.string()}));
  ASSERT_TRUE(h);
  {
    // The host may be running on another thread, so its callback is set under its lock. The
    // callback captures a plain pointer so that the host does not own itself through it.
    std::lock_guard l(h->mu);
    h->onCancel = [hp = h.get()] {
      hp->event({.Kind = peer::EventKind::Connecting, .SID = "late"});
      hp->event({.Kind = peer::EventKind::Failed, .SID = "late", .Err = Error("x")});
    };
  }
  ASSERT_TRUE(core->OpenLink(linkOf(1), false));
  auto r = receivers.at(0);
  size_t before = log.all.size();
  core->Close();
  r->publish(view("receiving"));
  // Close adds no emission of its own either, yet the state still moves on: SendState answers
  // "closed" afterwards.
  EXPECT_EQ(log.all.size(), before);
  EXPECT_EQ(core->SendState().end, "closed");
}

// Nothing the core started runs after Close: timers are stopped, tasks joined, receivers waited.
TEST_F(CoreTest, NothingOutlivesTheCore) {
  auto a = tmp.file("a.txt", "hi").string();
  for (int round = 0; round < 5; round++) {
    auto h = sharing(request({a}), size_t(round + 1));
    ASSERT_TRUE(h);
    h->event({.Kind = peer::EventKind::Denied, .SID = "d", .Code = "busy"});  // a 20 s timer
    h->event({.Kind = peer::EventKind::Connected, .SID = "p"});
    h->event({.Kind = peer::EventKind::Progress, .SID = "p", .Bytes = 1});
    h->event({.Kind = peer::EventKind::Progress, .SID = "p", .Bytes = 2});  // a delayed emission
    ASSERT_TRUE(core->OpenLink(linkOf(uint8_t(round + 1)), false));
    core->StopShare();
    ASSERT_TRUE(waitUntil([&] { return core->SendState().state == "ended"; }));
  }
  // Proves that timers really were waiting, which gives the zero after Close its meaning.
  EXPECT_GT(clock.Pending(), 0u);
  core->Close();
  EXPECT_EQ(clock.Pending(), 0u);
  core.reset();
  clock.Advance(1min);  // would run into a freed core if a timer were left
  for (size_t i = 0; i < receivers.made.size(); i++) EXPECT_TRUE(receivers.at(i)->waited) << i;
  for (auto& h : hosts.made) EXPECT_FALSE(h->running);
}

TEST(CoreLifetime, QuickSuccessionOnTheSystemClock) {
  TempDir tmp;
  auto a = tmp.file("a.txt", "hi").string();
  for (int i = 0; i < 20; i++) {
    // Declared before the core, as is the counter that Emit captures by reference, so they are
    // still alive while the core shuts down. The counter is atomic because emissions may come from
    // several threads.
    Hosts hosts;
    Receivers receivers;
    Options o;
    o.Rendezvous = "https://rdv.example";
    o.Shares = tmp.dir / "shares";
    o.Kept = tmp.dir / "kept";
    o.Protect = makeProtector(1).p;
    o.makeHost = hosts.factory();
    o.makeReceiver = receivers.factory();
    std::atomic<int> emitted{0};
    o.Emit = [&](const std::string&, json::value) { emitted++; };
    auto c = std::move(*Core::Make(o));
    ShareRequest r;
    r.paths = {a};
    r.expires = 60;
    ASSERT_TRUE(c->CreateShare(r));
    if (auto h = hosts.wait()) {
      h->waitRunning();
      h->event({.Kind = peer::EventKind::Denied, .SID = "d", .Code = "busy"});
      h->event({.Kind = peer::EventKind::Connected, .SID = "p"});
      h->event({.Kind = peer::EventKind::Progress, .SID = "p", .Bytes = 1});
      h->event({.Kind = peer::EventKind::Progress, .SID = "p", .Bytes = 2});
    }
    ASSERT_TRUE(c->OpenLink(someShare(1).Link("h"), false));
    ASSERT_TRUE(c->OpenLink(someShare(2).Link("h"), false));
    // Destroys the core without calling Close, right after one receiver replaced another and with
    // timers possibly pending. The shares folder is then removed so that the next round starts
    // without this round's share.
    c.reset();  // closes
    std::filesystem::remove_all(tmp.dir / "shares");
  }
}

}  // namespace
}  // namespace qf::desktop::testing
