// Kept shares: the record on disk, when it is over or not valid, the list, and continuing a share
// after a restart with the same link and limits.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "desktop/core_fixture.h"
#include "desktop/keptshare.h"
#include "desktop/share.h"
#include "keep/kept.h"

namespace qf::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Puts records straight into the core's shares folder, or lets a running share write them, and
// then lists, continues, repicks or stops them. The folder is read when the core is asked, so a
// record written after SetUp() still shows up. Checks usually come in pairs, the answer of the
// call and whether the file is still there, because refusals differ: "pick" and an unavailable key
// leave the record, "gone" deletes it.
struct KeptShares : CoreFixture {
  std::string a, b;
  void SetUp() override {
    CoreFixture::SetUp();
    a = tmp.file("pick/a.txt", "hello").string();
    b = tmp.file("pick/b.bin", std::string(300, 'b')).string();
  }

  // A record as a running share would have written it, sealed with `p`.
  std::string writeRecord(uint8_t n, std::function<void(ShareRecord&)> edit = {}, platform::Protector* p = nullptr) {
    wire::Share s = someShare(n);
    ShareKeys k;
    k.ID.assign(s.ID.begin(), s.ID.end());
    k.Secret.assign(s.Secret.begin(), s.Secret.end());
    k.Reg = Bytes(32, 9);
    k.Password = "pw";
    std::string plain = EncodeShareKeys(k);
    // Sealed before edit runs, so an edit can change the record but not the keys inside the seal.
    auto sealed = (p ? p : prot.p.get())->Seal(AsBytes(plain));
    EXPECT_TRUE(sealed);
    ShareRecord r;
    r.Share = s.IDString();
    auto files = keptFiles(InspectPaths({a}).files, {});
    EXPECT_TRUE(files);
    r.Files = *files;
    r.Expires = 3600;
    // Records written without an edit share one registration time, as long as the clock is not
    // moved between them.
    r.Created = r.Registered = clock.Now();
    r.Ends = clock.Now() + 1h;
    r.Keys = keep::StdBase64(*sealed);
    // Last, so that it can override any field, and before the id is taken, so that a changed Share
    // also changes the file name.
    if (edit) edit(r);
    std::string id = keep::HexShareID(r.Share);
    EXPECT_TRUE(r.Save(sharesDir() / (id + ".json")));
    return id;
  }
  bool onDisk(const std::string& id) { return std::filesystem::exists(sharesDir() / (id + ".json")); }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& r : core->KeptShares()) ids.push_back(r.id);
    return ids;
  }
};

TEST(KeptShareRecord, EncodeAndDecode) {
  ShareRecord r;
  r.Share = "AAAAAAAAAAAAAAAAAAAAAA";
  // The time is in nanoseconds and too large for a double to hold exactly, so the round trip also
  // shows that it stays an integer.
  r.Files = {KeptFile{"/p/a", "a", 5, 1700000000123456789, "AAAAAAAAAAAAAAAAAAAAAA"}};
  r.Downloads = 2;
  r.Done = 1;
  r.Expires = 60;
  r.Created = r.Registered = TimePoint(std::chrono::seconds(1700000000));
  // 1500 ms past 22:13:20 is written as 22:13:21.5Z, while whole seconds carry no fraction.
  r.Ends = r.Created + std::chrono::milliseconds(1500);
  r.Keys = "c2VhbGVk";
  // Compares the whole text, which fixes the order of the fields and shows that Approve and From
  // are left out while unset.
  EXPECT_EQ(r.Encode(),
            R"({"v":1,"share":"AAAAAAAAAAAAAAAAAAAAAA","files":[{"path":"/p/a","name":"a","size":5,)"
            R"("mtime":1700000000123456789,"fid":"AAAAAAAAAAAAAAAAAAAAAA"}],"downloads":2,"done":1,"expires":60,)"
            R"("ends":"2023-11-14T22:13:21.5Z","created":"2023-11-14T22:13:20Z","registered":"2023-11-14T22:13:20Z",)"
            R"("keys":"c2VhbGVk"})");
  auto back = DecodeShareRecord(r.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), r.Encode());
  r.Approve = true;
  r.From = "me";
  // A share without an end must come back without one, not with a zero time.
  r.Ends.reset();
  back = DecodeShareRecord(r.Encode());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Approve);
  EXPECT_EQ(back->From, "me");
  EXPECT_FALSE(back->Ends);
}

// Records that are not valid are deleted as not kept shares; those that are over are deleted too.
TEST_F(KeptShares, ValidityAndEnd) {
  struct Case {
    const char* what;
    std::function<void(ShareRecord&)> edit;
    bool listed;
  };
  // The limits are tried on both sides: 4 of 5 downloads leaves one and is listed, 5 of 5 is over;
  // an end equal to the present moment is already over; 1000 files pass and 1001 do not. Without
  // an end, the age since Registered decides, one second either way. INT32_MAX + 1 fits the
  // record's field but not an int, so it is refused.
  const std::vector<Case> cases = {
      {"plain", {}, true},
      {"done reached downloads", [](ShareRecord& r) { r.Downloads = 5, r.Done = 5; }, false},
      {"one download left", [](ShareRecord& r) { r.Downloads = 5, r.Done = 4; }, true},
      {"ends a second ago", [&](ShareRecord& r) { r.Ends = clock.Now() - 1s; }, false},
      {"ends now", [&](ShareRecord& r) { r.Ends = clock.Now(); }, false},
      {"no end, registered 28 days and a second ago",
       [&](ShareRecord& r) { r.Ends.reset(), r.Registered = clock.Now() - kShareKeepFor - 1s; }, false},
      {"no end, registered 28 days ago less a second",
       [&](ShareRecord& r) { r.Ends.reset(), r.Registered = clock.Now() - kShareKeepFor + 1s; }, true},
      {"1001 files", [](ShareRecord& r) { r.Files.assign(1001, r.Files[0]); }, false},
      {"1000 files", [](ShareRecord& r) { r.Files.assign(1000, r.Files[0]); }, true},
      {"an empty file", [](ShareRecord& r) { r.Files[0].Size = 0; }, false},
      {"a 15-byte fid", [](ShareRecord& r) { r.Files[0].FID = Base64URLEncode(Bytes(15, 1)); }, false},
      {"no keys", [](ShareRecord& r) { r.Keys.clear(); }, false},
      {"version 2", [](ShareRecord& r) { r.V = 2; }, false},
      {"negative done", [](ShareRecord& r) { r.Done = -1; }, false},
      {"downloads beyond int", [](ShareRecord& r) { r.Downloads = int64_t(INT32_MAX) + 1; }, false},
  };
  uint8_t n = 10;
  for (const auto& c : cases) {
    std::string id = writeRecord(n++, c.edit);
    // Listing is also what deletes records that are over or not valid, so it has to come before
    // the onDisk check.
    auto ids = listed();
    bool there = std::find(ids.begin(), ids.end(), id) != ids.end();
    EXPECT_EQ(there, c.listed) << c.what;
    EXPECT_EQ(onDisk(id), c.listed) << c.what;
    // Clears away a record that was listed, so the folder is empty for the check after the loop.
    // Removing one that is already gone is no error.
    std::filesystem::remove(sharesDir() / (id + ".json"));
  }
  // Undecodable text is not ours either; an id that is not ours is never touched.
  tmp.file("shares/" + std::string(32, 'a') + ".json", "{not json");
  // The name is not a share id, so the file is passed over and stays, whereas the broken one above
  // has a proper id and is deleted.
  tmp.file("shares/NOTANID.json", "{}");
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(onDisk(std::string(32, 'a')));
  EXPECT_TRUE(onDisk("NOTANID"));
}

TEST_F(KeptShares, RowsAndOrder) {
  std::string older = writeRecord(1, [&](ShareRecord& r) { r.Registered = clock.Now() - 2h; });
  std::string twoFiles = writeRecord(2, [&](ShareRecord& r) {
    r.Files.push_back(r.Files[0]);
    r.Files[1].Path = b;
    r.Files[1].Name = "b.bin";
    r.Downloads = 5;
    r.Done = 2;
  });
  std::string same = writeRecord(3);
  auto rows = core->KeptShares();
  ASSERT_EQ(rows.size(), 3u);
  // Newest registration first; equal times in the order of the file names.
  EXPECT_EQ(rows[0].id, twoFiles);
  EXPECT_EQ(rows[1].id, same);
  EXPECT_EQ(rows[2].id, older);
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[0].downloads, 5);
  EXPECT_EQ(rows[0].done, 2);
  EXPECT_TRUE(rows[0].pick);  // b.bin's time is not the one recorded
  // The files to pick again are named, so the sender knows which.
  EXPECT_EQ(rows[0].files, (std::vector<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(json::serialize(ToJson(rows).as_array()[0].at("files")), R"(["a.txt","b.bin"])");
  EXPECT_EQ(rows[1].name, "a.txt");
  EXPECT_FALSE(rows[1].pick);
  EXPECT_TRUE(rows[1].files.empty());
  EXPECT_EQ(rows[1].ends, UnixMillis(clock.Now() + 1h));
}

TEST_F(KeptShares, ContinueUsesTheSameLinkAndLimits) {
  std::string id = writeRecord(4, [](ShareRecord& r) { r.Downloads = 3, r.Done = 2; });
  // Empties the log so that the "keptShares" found below was emitted by continuing the share.
  log.clear();
  ASSERT_TRUE(core->ContinueKeptShare(id));
  auto h = hosts.wait();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->waitRunning());
  EXPECT_EQ(h->opts.Share, someShare(4));
  // The host gets what is left, 3 - 2 = 1, while the core's own count starts at the 2 already
  // done.
  EXPECT_EQ(h->opts.MaxDownloads, 1);
  EXPECT_EQ(h->opts.Password, "pw");
  EXPECT_EQ(h->opts.RegKey, Bytes(32, 9));
  EXPECT_EQ(h->opts.Expires, clock.Now() + 1h);
  auto v = core->SendState();
  EXPECT_EQ(v.completed, 2);
  EXPECT_EQ(v.link, someShare(4).Link("rdv.example"));
  // The continued share left the list, and its id cannot be stopped from there.
  ASSERT_TRUE(log.last("keptShares"));
  EXPECT_EQ(json::serialize(*log.last("keptShares")), "[]");
  core->StopKeptShare(id);
  // StopKeptShare acts on shares in the list. This one is running, so its record must survive the
  // call.
  EXPECT_TRUE(onDisk(id));
  EXPECT_EQ(core->ContinueKeptShare(id).error().Text(), "busy");

  // A finished download is counted in the record.
  h->event({.Kind = peer::EventKind::Done, .SID = "x"});
  EXPECT_EQ(LoadShareRecord(sharesDir() / (id + ".json"))->Done, 3);
  EXPECT_EQ(core->SendState().completed, 3);
}

TEST_F(KeptShares, CloseKeepsTheRecordAndStopForgetsIt) {
  auto st = core->CreateShare(request({a}));
  ASSERT_TRUE(st);
  auto h = hosts.wait();
  ASSERT_TRUE(h && h->waitRunning());
  std::string id = keep::HexShareID(h->opts.Share.IDString());
  ASSERT_TRUE(onDisk(id));
  // A running share with a record can be continued later, so it does not count as a reason to hold
  // up closing.
  EXPECT_EQ(core->Busy(), "");
  core->Close();
  EXPECT_EQ(core->SendState().end, "closed");
  EXPECT_TRUE(h->paused);  // receivers hear of a pause, not of the end
  EXPECT_TRUE(onDisk(id));
  auto rec = LoadShareRecord(sharesDir() / (id + ".json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Share, h->opts.Share.IDString());

  // A new core over the same folders lists it; stopping it there deletes it.
  auto c2 = Core::Make(options());
  ASSERT_TRUE(c2);
  ASSERT_EQ((*c2)->KeptShares().size(), 1u);
  (*c2)->StopKeptShare(id);
  EXPECT_FALSE(onDisk(id));
  (*c2)->Close();
}

TEST_F(KeptShares, StoppedKeptShareMakesTheCoreBusy) {
  auto h = sharing(request({a}));
  ASSERT_TRUE(h);
  EXPECT_EQ(core->Busy(), "");
  {
    // The host's thread reads ignoreCancel in its wait, so it is changed under the same lock.
    std::lock_guard l(h->mu);
    h->ignoreCancel = true;  // still active while the host winds down
  }
  core->StopShare();
  // A stopped share cannot be continued, so the core is busy until its host has returned.
  EXPECT_EQ(core->Busy(), "sharing");
  // Ends the run although the host ignores its token.
  h->end(Status{});
  EXPECT_EQ(endOf(), "stopped");
  EXPECT_EQ(core->Busy(), "");
}

TEST_F(KeptShares, TouchedFileNeedsAPickAndKeepsOtherIDs) {
  std::string id = writeRecord(5, [&](ShareRecord& r) {
    r.Files.push_back(r.Files[0]);
    auto bf = keptFiles(InspectPaths({b}).files, {});
    // Replaces the copied entry with b.bin's true size and time, so that a.txt is the one file
    // that will not match.
    r.Files[1] = (*bf)[0];
  });
  auto before = *LoadShareRecord(sharesDir() / (id + ".json"));
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + 2s);
  ASSERT_TRUE(core->KeptShares().at(0).pick);
  EXPECT_EQ(core->ContinueKeptShare(id).error().Text(), "pick");
  EXPECT_TRUE(onDisk(id));
  // The refusal comes before any host is made.
  EXPECT_TRUE(hosts.made.empty());

  EXPECT_EQ(core->RepickKeptShare(id, {}).error().Text(), "no_files");
  // One path that does not exist refuses the whole pick, though a.txt is there. The record
  // survives both refusals, as the next call uses it.
  EXPECT_EQ(core->RepickKeptShare(id, {a, "/no/such"}).error().Text(), "no_files");
  ASSERT_TRUE(core->RepickKeptShare(id, {a, b}));
  auto h = hosts.wait();
  ASSERT_TRUE(h && h->waitRunning());
  ASSERT_EQ(h->opts.Files.size(), 2u);
  auto after = *LoadShareRecord(sharesDir() / (id + ".json"));
  EXPECT_NE(after.Files[0].FID, before.Files[0].FID);  // touched: a new file ID
  EXPECT_EQ(after.Files[1].FID, before.Files[1].FID);  // unchanged: the same
  EXPECT_EQ(h->opts.Share, someShare(5));
}

// Secrets that the key at hand does not open may have been sealed by a key that is away for
// now (a session without its keyring): the record stays, listed, for a later try; the link that
// was given out keeps working once that key is back.
TEST_F(KeptShares, SealedWithAKeyNotAtHandIsKept) {
  auto other = makeProtector(2);
  std::string id = writeRecord(6, {}, other.p.get());
  std::string id2 = writeRecord(7, {}, other.p.get());
  EXPECT_EQ(listed().size(), 2u);
  auto st = core->ContinueKeptShare(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error())) << st.error().Text();
  EXPECT_TRUE(onDisk(id));
  st = core->RepickKeptShare(id2, {a});
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error()));
  EXPECT_TRUE(onDisk(id2));
  EXPECT_TRUE(hosts.made.empty());
  EXPECT_EQ(listed().size(), 2u);

  core->Close();
  Options o = options();
  o.Protect = other.p;
  core = std::move(*Core::Make(o));
  ASSERT_TRUE(core->ContinueKeptShare(id));
  auto h = hosts.wait();
  ASSERT_TRUE(h && h->waitRunning());
  EXPECT_EQ(h->opts.Share, someShare(6));
}

TEST_F(KeptShares, SecretsOfAnotherShareAreGone) {
  // The edit comes after sealing, so the record names share 9 while the sealed keys still hold the
  // ID and secret of share 8. The mismatch is found when the share is continued.
  std::string id = writeRecord(8, [](ShareRecord& r) { r.Share = someShare(9).IDString(); });
  // Filed under share 9's id but sealed for share 8.
  EXPECT_EQ(core->ContinueKeptShare(keep::HexShareID(someShare(9).IDString())).error().Text(), "gone");
  EXPECT_FALSE(onDisk(id));
}

// A keyring that is only out of reach keeps everything, and the call says why.
TEST_F(KeptShares, KeyUnavailableKeepsTheRecord) {
  std::string id = writeRecord(11);
  // The same user's key, but the keyring is locked for now.
  auto locked = makeProtector(1);
  *locked.down = true;
  // TearDown() closes whichever core is current, so the first one is closed here before it is
  // replaced.
  core->Close();
  Options o = options();
  o.Protect = locked.p;
  core = std::move(*Core::Make(o));
  auto st = core->ContinueKeptShare(id);
  ASSERT_FALSE(st);
  // The caller can tell this error from "gone": the key may come back, so the record must not be
  // deleted.
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error())) << st.error().Text();
  EXPECT_TRUE(onDisk(id));
  st = core->RepickKeptShare(id, {a});
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error()));
  EXPECT_TRUE(onDisk(id));
  *locked.down = false;
  // The same core succeeds once the keyring answers, so neither refusal spoiled the record or
  // needs a restart.
  EXPECT_TRUE(core->ContinueKeptShare(id));
}

// Whoever can write the record but not open its sealed secrets cannot point the share at other
// files, nor change its limits or times: such a record is not served, and goes.
TEST_F(KeptShares, FileListIsBoundToTheSealedSecrets) {
  std::string other = tmp.file("private/diary.txt", "not for sharing").string();
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  struct Case {
    const char* what;
    std::function<void(json::object&)> edit;
  };
  auto file0 = [](json::object& o) -> json::object& { return o["files"].as_array()[0].as_object(); };
  const std::vector<Case> cases = {
      {"another file",
       [&](json::object& o) {
         auto& f = file0(o);
         f["path"] = other;
         f["name"] = "diary.txt";
         f["size"] = int64_t(st.st_size);
         f["mtime"] = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
       }},
      {"another size", [&](json::object& o) { file0(o)["size"] = 4; }},
      {"another time", [&](json::object& o) { file0(o)["mtime"] = file0(o)["mtime"].as_int64() + 1; }},
      {"more downloads", [](json::object& o) { o["downloads"] = 0; }},
      {"the signature left out", [](json::object& o) { o.erase("mac"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t made = hosts.made.size();
    ShareRequest req = request({a});
    req.downloads = 3;
    auto h = sharing(req, made + 1);
    ASSERT_TRUE(h);
    std::string id = keep::HexShareID(h->opts.Share.IDString());
    core->Close();
    core = std::move(*Core::Make(options()));
    fs::path file = sharesDir() / (id + ".json");
    auto text = ReadFile(file);
    ASSERT_TRUE(text);
    json::object o = json::parse(AsString(*text)).as_object();
    ASSERT_TRUE(o.contains("mac"));
    c.edit(o);
    std::string edited = json::serialize(o);
    ASSERT_TRUE(WriteFileAtomic(file, AsBytes(edited)));
    ASSERT_TRUE(LoadShareRecord(file)) << "the edit keeps the record valid";

    auto st = core->ContinueKeptShare(id);
    ASSERT_FALSE(st) << "served an edited record";
    EXPECT_EQ(st.error().Text(), "gone");
    EXPECT_EQ(hosts.made.size(), made + 1);
    EXPECT_FALSE(onDisk(id));
  }
  // Unchanged, it is served again.
  size_t made = hosts.made.size();
  auto h = sharing(request({a}), made + 1);
  ASSERT_TRUE(h);
  std::string id = keep::HexShareID(h->opts.Share.IDString());
  core->Close();
  core = std::move(*Core::Make(options()));
  ASSERT_TRUE(core->ContinueKeptShare(id));
  auto again = hosts.wait(made + 2);
  ASSERT_TRUE(again && again->waitRunning());
  EXPECT_EQ(again->opts.Share, h->opts.Share);
  EXPECT_EQ(core->SendState().count, 1);
}

// Records written before the binding (secrets without a record key, no "mac") are taken once,
// and come out of it signed: the same edit then no longer works.
TEST_F(KeptShares, RecordsWithoutTheBindingAreSignedOnFirstUse) {
  std::string id = writeRecord(13);
  fs::path file = sharesDir() / (id + ".json");
  ASSERT_FALSE(json::parse(AsString(*ReadFile(file))).as_object().contains("mac"));
  ASSERT_TRUE(core->ContinueKeptShare(id));
  auto h = hosts.wait();
  ASSERT_TRUE(h && h->waitRunning());
  EXPECT_EQ(h->opts.Share, someShare(13));
  EXPECT_EQ(h->opts.Password, "pw");
  core->Close();
  json::object o = json::parse(AsString(*ReadFile(file))).as_object();
  ASSERT_TRUE(o.contains("mac"));
  // Still the same share's secrets, now with the record key inside.
  auto rec = LoadShareRecord(file);
  ASSERT_TRUE(rec);
  auto plain = prot.p->Open(*keep::StdBase64Decode(rec->Keys));
  ASSERT_TRUE(plain);
  auto keys = DecodeShareKeys(AsString(*plain));
  ASSERT_TRUE(keys);
  wire::Share s13 = someShare(13);
  EXPECT_EQ(keys->Secret, Bytes(s13.Secret.begin(), s13.Secret.end()));
  EXPECT_EQ(keys->Mac.size(), 32u);
  EXPECT_TRUE(rec->Bound(keys->Mac));

  core = std::move(*Core::Make(options()));
  o["files"].as_array()[0].as_object()["path"] = b;
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes(json::serialize(o))));
  auto st = core->ContinueKeptShare(id);
  ASSERT_FALSE(st) << "served an edited record";
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_FALSE(onDisk(id));
}

TEST_F(KeptShares, InvalidIDsAndNoFolders) {
  // The right length but in capitals: ids are lower-case hex, and anything else gets the same
  // answer as an unknown share.
  EXPECT_EQ(core->ContinueKeptShare(std::string(32, 'A')).error().Text(), "gone");
  EXPECT_EQ(core->ContinueKeptShare("../x").error().Text(), "gone");
  // Returns nothing to check; the call just has to come back without harm from an id that is a
  // path.
  core->StopKeptShare("../../etc");
  Options o = options();
  // Making a core without a protector still succeeds, and it lists no kept shares even though the
  // record written below is valid.
  o.Protect = nullptr;
  auto c = Core::Make(o);
  ASSERT_TRUE(c);
  writeRecord(12);
  EXPECT_TRUE((*c)->KeptShares().empty());  // nothing can be opened without a protector
  (*c)->Close();
}

}  // namespace
}  // namespace qf::desktop::testing
