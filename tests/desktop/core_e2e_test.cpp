// One core sharing through the real rendezvous service (TLS on loopback) to real receiving
// sessions: one file, three files, a password, approval, a stop mid-transfer, and a kept share
// served again by a new core after a restart.
#include "peer/e2e_helpers.h"

#include <map>

#include "desktop/core.h"
#include "desktop/core_fakes.h"
#include "desktop/e2e_common.h"
#include "keep/kept.h"
#include "desktop/keptshare.h"
#include "zipstream/extractor.h"

namespace qf::desktop::testing {
namespace {

using peer::testing::Env;
using peer::testing::MemOutput;

// Collects one unpacked file in memory and publishes it to the map only on Commit, so a file that
// was aborted or never finished doesn't appear among the results. The map is borrowed and must
// outlive the extractor.
struct MemFile : zipstream::File {
  std::map<int, Bytes>* out;
  int index;
  Bytes buf;
  Result<size_t> Write(ByteView d) override {
    buf.insert(buf.end(), d.begin(), d.end());
    return d.size();
  }
  Status Commit() override {
    (*out)[index] = buf;
    return {};
  }
  // Nothing to undo: the bytes are still in buf and disappear with the object.
  void Abort() override {}
};

// Hands the received stream on to an extractor, which splits it into files. The extractor must be
// set before the first Write, as neither method checks for null.
struct ExtractOutput : peer::Output {
  std::unique_ptr<zipstream::Extractor> x;
  Status Write(ByteView d) override { return x->Write(d); }
  Status Close() override { return x->Close(); }
};

// What one fetch leaves behind: data holds the bytes of a single-file share, files holds the
// unpacked files by index for a share of several. The fetch keeps a plain pointer to files, so a
// Got must stay in place until the fetch returns.
struct Got {
  peer::ReceiveOutcome out;
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  std::map<int, Bytes> files;
};

// Members are destroyed in reverse order, so core goes first, while the folder, event log and
// protector handed to it through options() still exist.
struct CoreE2E : ::testing::Test {
  TempDir tmp;
  EmitLog log;
  TestProtector prot = makeProtector(1);
  std::unique_ptr<Core> core;

  // Each call names the same folders and protector, which is what lets a second core find and read
  // the shares kept by the first.
  Options options() {
    Options o;
    o.Rendezvous = Env::server->URL();
    o.Downloads = tmp.dir / "downloads";
    o.Shares = tmp.dir / "shares";
    o.Kept = tmp.dir / "kept";
    o.Protect = prot.p;
    o.Emit = log.fn();
    return o;
  }
  void SetUp() override { core = std::move(*Core::Make(options())); }
  void TearDown() override {
    if (core) core->Close();
  }

  // Waits until the share is registered; its link.
  std::string online() {
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a timeout the test goes on with whatever link there is.
    EXPECT_TRUE(waitUntil([&] { return core->SendState().online; }, 30s)) << core->SendState().error;
    return core->SendState().link;
  }
  ShareRequest request(std::vector<std::string> paths) {
    ShareRequest r;
    r.paths = std::move(paths);
    r.expires = 3600;
    return r;
  }
  std::string rowState(const std::string& sid) {
    for (const auto& r : core->SendState().receivers)
      if (r.id == sid) return r.state;
    return "";
  }

  // A real receiving session for the link; several files are unpacked into memory.
  void fetch(Got& g, const std::string& link, std::string password = "",
             std::function<void()> beforeWrite = {}, const Context& ctx = Context::Background()) {
    // The share comes from the link, but the rendezvous address is taken from the test server. The
    // call blocks until the session ends, so a test that must act meanwhile runs it on a thread or
    // acts from beforeWrite.
    auto parsed = wire::ParseLink(link);
    ASSERT_TRUE(parsed) << link;
    peer::ReceiveOptions o;
    o.Share = parsed->Share;
    o.Rendezvous = Env::server->Base();
    o.Password = std::move(password);
    auto data = g.data;
    auto* files = &g.files;
    o.Accept = [data, files, beforeWrite](const Context&, const peer::Announcement& offer) -> Result<std::unique_ptr<peer::Output>> {
      // A file list in the offer means the stream is an archive to unpack; an empty list means the
      // bytes are the file itself. The beforeWrite hook is attached only in the single-file case.
      if (!offer.Files.empty()) {
        auto out = std::make_unique<ExtractOutput>();
        out->x = std::make_unique<zipstream::Extractor>(
            offer.Files, [files](int index, const wire::FileEntry&) -> Result<std::unique_ptr<zipstream::File>> {
              // Files are stored under the extractor's index, so a test can compare them with the
              // paths in the order they were picked.
              auto f = std::make_unique<MemFile>();
              f->out = files;
              f->index = index;
              return std::unique_ptr<zipstream::File>(std::move(f));
            });
        return std::unique_ptr<peer::Output>(std::move(out));
      }
      auto m = std::make_unique<MemOutput>();
      m->data = data;
      m->beforeWrite = beforeWrite;
      return std::unique_ptr<peer::Output>(std::move(m));
    };
    g.out = peer::Receive(ctx, std::move(o));
  }
};

TEST_F(CoreE2E, OneFile) {
  std::string body = content(200000, 'a');
  auto a = tmp.file("pick/one.txt", body);
  ASSERT_TRUE(core->CreateShare(request({a.string()})));
  std::string link = online();
  Got g;
  fetch(g, link);
  ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
  EXPECT_EQ(std::string(g.data->begin(), g.data->end()), body);
  EXPECT_EQ(g.out.result.Meta.Name, "one.txt");
  // The receiver can return before the sender has counted the download, so the count is polled
  // rather than read once.
  ASSERT_TRUE(waitUntil([&] { return core->SendState().completed == 1; }));
  auto v = core->SendState();
  ASSERT_EQ(v.receivers.size(), 1u);
  EXPECT_EQ(v.receivers[0].state, "done");
  EXPECT_EQ(v.receivers[0].bytes, 200000);
  // No download limit was set, so a finished download leaves the share open.
  EXPECT_EQ(v.state, "sharing");
  EXPECT_TRUE(log.waitFor("send", [](const json::value& s) { return str(s, "state") == "sharing"; }));
}

TEST_F(CoreE2E, ThreeFiles) {
  // The sizes differ widely: 70000 bytes, 5 bytes, and 1048579 bytes, which is 3 more than 1 MiB,
  // so the last one doesn't end on a round boundary.
  std::vector<std::string> bodies = {content(70000, 'x'), content(5, 'y'), content(1048579, 'z')};
  std::vector<std::string> paths;
  for (size_t i = 0; i < 3; i++) paths.push_back(tmp.file("pick/f" + std::to_string(i), bodies[i]).string());
  ShareRequest r = request(paths);
  r.downloads = 1;
  ASSERT_TRUE(core->CreateShare(r));
  std::string link = online();
  EXPECT_EQ(core->SendState().name, "3 files.zip");
  Got g;
  fetch(g, link);
  ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
  ASSERT_EQ(g.files.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(std::string(g.files[i].begin(), g.files[i].end()), bodies[size_t(i)]) << i;
  // One download was the limit: the share ends and its record is gone.
  ASSERT_TRUE(waitUntil([&] { return core->SendState().state == "ended"; }, 30s));
  EXPECT_EQ(core->SendState().end, "limit");
  EXPECT_TRUE(core->KeptShares().empty());
  // The record file must be gone as well as the row, or a later core over this folder could offer
  // the finished share again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir / "shares"));
}

TEST_F(CoreE2E, Password) {
  auto a = tmp.file("pick/pw.txt", "secret stuff");
  ShareRequest r = request({a.string()});
  r.password = "correct horse";
  ASSERT_TRUE(core->CreateShare(r));
  std::string link = online();
  Got wrong;
  fetch(wrong, link, "wrong");
  ASSERT_FALSE(wrong.out.ok());
  EXPECT_TRUE(peer::IsCode(*wrong.out.err, peer::kBadAuth));
  ASSERT_TRUE(waitUntil([&] { return core->SendState().attempts == 1; }));
  // The failed attempt stays visible as a row of its own, and the share remains open for the
  // second fetch over the same link.
  EXPECT_EQ(core->SendState().receivers.at(0).state, "wrong_password");
  Got right;
  fetch(right, link, "correct horse");
  ASSERT_TRUE(right.out.ok()) << right.out.err->Text();
  EXPECT_EQ(std::string(right.data->begin(), right.data->end()), "secret stuff");
}

TEST_F(CoreE2E, Approval) {
  auto a = tmp.file("pick/ask.txt", "may I");
  ShareRequest r = request({a.string()});
  r.approve = true;
  ASSERT_TRUE(core->CreateShare(r));
  std::string link = online();
  // Declining comes first, so the second round also shows that a refusal leaves the share usable
  // for the next receiver.
  for (bool ok : {false, true}) {
    Got g;
    // The fetch waits for the sender's answer, so it needs its own thread while this one finds the
    // request and approves or declines it.
    std::thread t([&] { fetch(g, link); });
    std::string sid;
    ASSERT_TRUE(waitUntil([&] {
      // Only a row in state "ask" is taken. In the second round the declined row from the first is
      // still around, but its state rules it out.
      for (const auto& row : core->SendState().receivers)
        if (row.state == "ask") sid = row.id;
      return !sid.empty();
    }, 30s));
    auto v = core->SendState();
    for (const auto& row : v.receivers)
      if (row.id == sid) {
        // Seven characters is the length of a code written like "123 456".
        EXPECT_EQ(row.code.size(), 7u) << row.code;
      }
    core->Approve(sid, ok);
    // The thread writes into g, so it must be joined before the outcome is read.
    t.join();
    if (ok) {
      ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
      EXPECT_EQ(std::string(g.data->begin(), g.data->end()), "may I");
      ASSERT_TRUE(waitUntil([&] { return rowState(sid) == "done"; }));
    } else {
      ASSERT_FALSE(g.out.ok());
      EXPECT_TRUE(peer::IsCode(*g.out.err, peer::kDenied)) << g.out.err->Text();
      EXPECT_EQ(rowState(sid), "declined");
    }
  }
}

TEST_F(CoreE2E, SenderStopsMidTransfer) {
  auto a = tmp.file("pick/big.bin", content(16 << 20, 'b'));
  ASSERT_TRUE(core->CreateShare(request({a.string()})));
  std::string link = online();
  Got g;
  std::atomic<bool> stopped{false};
  // The hook runs on the receiving side just before a write, which places the stop inside the
  // transfer without relying on timing. The exchange lets only the first call through, since the
  // hook may run again for later writes.
  fetch(g, link, "", [&] {
    if (!stopped.exchange(true)) core->StopShare();
  });
  ASSERT_FALSE(g.out.ok());
  // Fewer than the full 16777216 bytes arrived, which shows that the stop cut the transfer short.
  EXPECT_LT(g.data->size(), size_t(16 << 20));
  ASSERT_TRUE(waitUntil([&] { return core->SendState().state == "ended"; }, 30s));
  EXPECT_EQ(core->SendState().end, "stopped");
  // Stopping by hand discards the record, unlike Close, which keeps the share for the next start.
  EXPECT_TRUE(core->KeptShares().empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir / "shares"));
}

// The application closes while sharing; a new core over the same folders serves the same link
// with the limit left and the downloads already done.
TEST_F(CoreE2E, KeptShareAcrossARestart) {
  auto a = tmp.file("pick/kept.txt", "first run");
  ShareRequest r = request({a.string()});
  r.downloads = 3;
  ASSERT_TRUE(core->CreateShare(r));
  std::string link = online();
  Got first;
  fetch(first, link);
  ASSERT_TRUE(first.out.ok()) << first.out.err->Text();
  // Waits for the count before closing, because the restarted core is expected to report one
  // download done.
  ASSERT_TRUE(waitUntil([&] { return core->SendState().completed == 1; }));
  core->Close();
  EXPECT_EQ(core->SendState().end, "closed");

  // The new core is built before the assignment destroys the old one, so the old core has to be
  // closed first or both would work on the same folders.
  core = std::move(*Core::Make(options()));
  auto rows = core->KeptShares();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].done, 1);
  EXPECT_EQ(rows[0].downloads, 3);
  EXPECT_EQ(rows[0].name, "kept.txt");
  // The file is unchanged since it was shared, so the share can continue without being picked
  // again.
  EXPECT_FALSE(rows[0].pick);
  ASSERT_TRUE(core->ContinueKeptShare(rows[0].id));
  EXPECT_EQ(online(), link);
  EXPECT_EQ(core->SendState().completed, 1);
  // One download was carried over, so two more reach the limit of 3; a count restarted at zero
  // would leave the share open.
  for (int i = 0; i < 2; i++) {
    Got g;
    fetch(g, link);
    ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
    EXPECT_EQ(std::string(g.data->begin(), g.data->end()), "first run");
  }
  // Two more made three: the limit.
  ASSERT_TRUE(waitUntil([&] { return core->SendState().state == "ended"; }, 30s));
  EXPECT_EQ(core->SendState().end, "limit");
  EXPECT_EQ(core->SendState().completed, 3);
  EXPECT_TRUE(core->KeptShares().empty());
}

TEST_F(CoreE2E, TouchedFileAfterARestartIsPickedAgain) {
  auto a = tmp.file("pick/a.txt", "aaaa");
  auto b = tmp.file("pick/b.txt", "bbbb");
  ASSERT_TRUE(core->CreateShare(request({a.string(), b.string()})));
  std::string link = online();
  core->Close();
  // The record's file name is the hex form of the share ID in the link, and the same string
  // identifies the kept share.
  std::string id = keep::HexShareID(wire::ParseLink(link)->Share.IDString());
  auto before = *LoadShareRecord(tmp.dir / "shares" / (id + ".json"));

  // Only the modification time moves, by 3 seconds; the content stays the same. That alone is
  // enough to require a new pick.
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + 3s);
  core = std::move(*Core::Make(options()));
  ASSERT_EQ(core->KeptShares().size(), 1u);
  EXPECT_TRUE(core->KeptShares()[0].pick);
  EXPECT_EQ(core->ContinueKeptShare(id).error().Text(), "pick");
  ASSERT_TRUE(core->RepickKeptShare(id, {a.string(), b.string()}));
  EXPECT_EQ(online(), link);
  auto after = *LoadShareRecord(tmp.dir / "shares" / (id + ".json"));
  // Picking again gives the touched file a new FID and keeps that of the untouched one, while the
  // link stays the same.
  EXPECT_NE(after.Files[0].FID, before.Files[0].FID);
  EXPECT_EQ(after.Files[1].FID, before.Files[1].FID);
  Got g;
  fetch(g, link);
  ASSERT_TRUE(g.out.ok()) << g.out.err->Text();
  ASSERT_EQ(g.files.size(), 2u);
  EXPECT_EQ(std::string(g.files[0].begin(), g.files[0].end()), "aaaa");
}

}  // namespace
}  // namespace qf::desktop::testing

// The tests need their own main because the environment with the rendezvous server must be
// registered before they run. GoogleTest takes ownership of the environment object, so it isn't
// deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
