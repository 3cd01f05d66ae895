// Two cores in one process, one sharing and one receiving, through the real rendezvous service
// (TLS on loopback) and the real engine, with real files in folders of their own. Each side is
// watched through the views it emits, as the page would see them.
#include "peer/e2e_helpers.h"

#include <filesystem>
#include <iostream>

#include "desktop/core.h"
#include "desktop/core_fakes.h"
#include "desktop/e2e_common.h"
#include "desktop/keptshare.h"
#include "desktop/link.h"
#include "keep/kept.h"

namespace qf::desktop::testing {
namespace {

namespace fs = std::filesystem;
using peer::testing::Env;

int64_t num(const json::value& v, const char* key) {
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_int64() ? p->get_int64() : 0;
}
bool flag(const json::value& v, const char* key) {
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_bool() && p->get_bool();
}
std::string show(const std::optional<json::value>& v) { return v ? json::serialize(*v) : "(no view)"; }
// Every view of one side from `from` on, for a failure message.
std::string states(EmitLog& log, size_t from) {
  std::string out;
  std::lock_guard lock(log.mu);
  for (size_t i = from; i < log.all.size(); i++) out += log.all[i].name + " " + json::serialize(log.all[i].v) + "\n";
  return out;
}

struct CorePairE2E : ::testing::Test {
  TempDir tmp;
  // Each side has its own key, as two users on two machines would.
  TestProtector sendProt = makeProtector(1), recvProt = makeProtector(2);
  EmitLog sendLog, recvLog;
  std::unique_ptr<Core> sender, receiver;
  Duration perWrite{};  // holds back the receiver's writes when set

  Options senderOptions() {
    Options o;
    o.Rendezvous = Env::server->URL();
    o.Downloads = tmp.dir / "send" / "downloads";
    o.Shares = tmp.dir / "send" / "shares";
    o.Kept = tmp.dir / "send" / "kept";
    o.Protect = sendProt.p;
    o.Emit = sendLog.fn();
    return o;
  }
  Options receiverOptions() {
    Options o;
    o.Rendezvous = Env::server->URL();
    o.Downloads = tmp.dir / "recv" / "downloads";
    o.Shares = tmp.dir / "recv" / "shares";
    o.Kept = tmp.dir / "recv" / "kept";
    o.Protect = recvProt.p;
    o.Emit = recvLog.fn();
    o.retryEvery = 1s;
    Duration per = perWrite;
    o.makeReceiver = [per](ReceiverConfig cfg, Receiver::Hooks hooks, std::string_view text) {
      if (per > Duration::zero()) cfg.receive = slowReceive(per);
      return Receiver::Make(std::move(cfg), std::move(hooks), text);
    };
    return o;
  }
  std::unique_ptr<Core> make(Options o) {
    auto c = Core::Make(std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  void SetUp() override {
    sender = make(senderOptions());
    receiver = make(receiverOptions());
  }
  void TearDown() override {
    if (receiver) receiver->Close();
    if (sender) sender->Close();
  }

  fs::path pick(const std::string& name, const std::string& body) { return tmp.file("pick/" + name, body); }
  fs::path downloads() const { return tmp.dir / "recv" / "downloads"; }
  ShareRequest request(const std::vector<fs::path>& paths) {
    ShareRequest r;
    for (const auto& p : paths) r.paths.push_back(p.string());
    r.expires = 3600;
    return r;
  }

  // The link once the share is registered, as its view tells it.
  std::string online(size_t from = 0) {
    auto v = sendLog.next("send", [](const json::value& s) { return flag(s, "online"); }, from, 30s);
    EXPECT_TRUE(v) << "the share never came online: " << json::serialize(ToJson(sender->SendState()));
    return v ? str(*v, "link") : "";
  }
  std::string share(const ShareRequest& r) {
    size_t m = sendLog.mark();
    auto st = sender->CreateShare(r);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return online(m);
  }
  // The first receiving view from `from` on in the given state; "failed" and "no_direct" end
  // the wait at once and fail the test, unless they are the state looked for.
  json::value recvState(const std::string& state, size_t from, std::function<bool(const json::value&)> also = {},
                        std::chrono::milliseconds limit = 90s) {
    auto v = recvLog.next(
        "receive", [&](const json::value& x) { return str(x, "state") == state && (!also || also(x)); }, from, limit,
        [&](const json::value& x) { return state != "failed" && (str(x, "state") == "failed" || str(x, "state") == "no_direct"); });
    EXPECT_TRUE(v && str(*v, "state") == state) << "waited for " << state << ", got " << show(v);
    return v ? *v : json::value(json::object());
  }
  // The sending view's first row (from `from` on) for which pred holds.
  std::optional<json::value> sendRow(std::function<bool(const json::value&)> pred, size_t from = 0,
                                     std::chrono::milliseconds limit = 60s) {
    std::optional<json::value> row;
    sendLog.next("send", [&](const json::value& s) {
      for (const auto& r : s.at("receivers").as_array())
        if (pred(r)) {
          row = r;
          return true;
        }
      return false;
    }, from, limit);
    return row;
  }
  // Opens the link on the receiving core and downloads it to the end.
  json::value download(const std::string& link) {
    size_t m = recvLog.mark();
    EXPECT_TRUE(receiver->OpenLink(link, true));
    return recvState("done", m);
  }
};

// ---- create, open, ready, download, done ----

struct Files {
  const char* what;
  std::vector<std::pair<std::string, size_t>> files;  // name, size
};

void PrintTo(const Files& f, std::ostream* os) { *os << f.what; }

struct CorePairFiles : CorePairE2E, ::testing::WithParamInterface<Files> {};

TEST_P(CorePairFiles, DownloadsWhatWasShared) {
  const Files& c = GetParam();
  std::vector<fs::path> paths;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < c.files.size(); i++) {
    bodies.push_back(content(c.files[i].second, char('a' + i)));
    paths.push_back(pick(c.files[i].first, bodies.back()));
  }
  std::string link = share(request(paths));
  ASSERT_FALSE(link.empty());

  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink("Here: " + link + " (from me)", false));
  json::value ready = recvState("ready", m);
  EXPECT_EQ(num(ready, "count"), int64_t(c.files.size()));
  int64_t total = 0;
  for (const auto& f : c.files) total += int64_t(f.second);
  if (c.files.size() == 1) {
    EXPECT_EQ(str(ready, "name"), c.files[0].first);
    EXPECT_EQ(num(ready, "size"), total);
  } else {
    const auto& rows = ready.at("files").as_array();
    ASSERT_EQ(rows.size(), c.files.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(str(rows[i], "name"), c.files[i].first);
      EXPECT_EQ(num(rows[i], "size"), int64_t(c.files[i].second));
    }
  }

  m = recvLog.mark();
  receiver->Download();
  json::value done = recvState("done", m);
  EXPECT_EQ(num(done, "savedCount"), int64_t(c.files.size()));
  if (c.files.size() == 1) {
    EXPECT_EQ(str(done, "savedPath"), (downloads() / c.files[0].first).string());
    EXPECT_EQ(readFile(downloads() / c.files[0].first), bodies[0]);
  } else {
    fs::path folder = str(done, "savedPath");
    EXPECT_EQ(folder.parent_path(), downloads());
    for (size_t i = 0; i < c.files.size(); i++)
      EXPECT_EQ(readFile(folder / c.files[i].first), bodies[i]) << c.files[i].first;
  }
  EXPECT_TRUE(receiver->KeptList().empty());

  // The sender's row tells the same end.
  auto row = sendRow([](const json::value& r) { return str(r, "state") == "done"; });
  ASSERT_TRUE(row) << json::serialize(ToJson(sender->SendState()));
  EXPECT_EQ(num(*row, "bytes"), num(*row, "total"));
  EXPECT_EQ(sender->SendState().completed, 1);
}

INSTANTIATE_TEST_SUITE_P(Shares, CorePairFiles,
                         ::testing::Values(Files{"one", {{"photo.jpg", 3 * 1048576 + 17}}},
                                           Files{"three", {{"a.bin", 200000}, {"b.txt", 5}, {"c.dat", 1048579}}}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- password ----

TEST_F(CorePairE2E, WrongPasswordThenRight) {
  std::string body = content(5000, 'p');
  ShareRequest r = request({pick("s.txt", body)});
  r.password = "right horse";
  std::string link = share(r);

  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink(link, true));
  json::value asked = recvState("password", m);
  EXPECT_FALSE(flag(asked, "wrong"));

  m = recvLog.mark();
  size_t sm = sendLog.mark();
  receiver->SubmitPassword("wrong horse");
  json::value wrong = recvState("password", m);
  EXPECT_TRUE(flag(wrong, "wrong"));
  EXPECT_TRUE(sendRow([](const json::value& x) { return str(x, "state") == "wrong_password"; }, sm));
  EXPECT_EQ(sender->SendState().attempts, 1);

  m = recvLog.mark();
  receiver->SubmitPassword("right horse");
  recvState("done", m);
  EXPECT_EQ(readFile(downloads() / "s.txt"), body);
}

// ---- approval ----

// The receiver waits with a code; the sender's row shows the same one; the sender's decision
// reaches the receiver.
TEST_F(CorePairE2E, ApprovalShowsTheSameCodeOnBothSides) {
  std::string body = content(7000, 'q');
  ShareRequest r = request({pick("ask.txt", body)});
  r.approve = true;
  std::string link = share(r);

  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "approved" : "declined");
    size_t m = recvLog.mark(), sm = sendLog.mark();
    ASSERT_TRUE(receiver->OpenLink(link, true));
    json::value waiting = recvState("receiving", m, [](const json::value& x) { return str(x, "phase") == "approval"; });
    EXPECT_TRUE(flag(waiting, "approval"));
    std::string code = str(waiting, "code");
    EXPECT_EQ(code.size(), 7u) << code;  // "123 456"
    auto row = sendRow([](const json::value& x) { return str(x, "state") == "ask"; }, sm);
    ASSERT_TRUE(row);
    EXPECT_EQ(str(*row, "code"), code);

    m = recvLog.mark();
    sender->Approve(str(*row, "id"), ok);
    if (ok) {
      recvState("done", m);
      EXPECT_EQ(readFile(downloads() / "ask.txt"), body);
    } else {
      json::value failed = recvState("failed", m);
      EXPECT_EQ(str(failed, "error"), peer::kDenied);
      EXPECT_FALSE(fs::exists(downloads() / "ask.txt"));
    }
  }
}

// ---- pause and continue ----

TEST_F(CorePairE2E, PauseAndContinueFromTheReceiver) {
  receiver->Close();
  perWrite = 4ms;
  receiver = make(receiverOptions());
  std::string body = content(16 << 20, 'z');
  std::string link = share(request({pick("big.bin", body)}));

  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink(link, true));
  json::value going = recvState("receiving", m, [](const json::value& x) {
    return flag(x, "canPause") && num(x, "bytes") >= 2 * 1048576;
  });
  m = recvLog.mark();
  size_t sm = sendLog.mark();
  receiver->PauseDownload();
  json::value paused = recvState("paused", m);
  EXPECT_TRUE(flag(paused, "kept"));
  int64_t have = num(paused, "bytes");
  EXPECT_GE(have, num(going, "bytes"));
  EXPECT_GE(fs::file_size(downloads() / "big.bin.part"), 2u * 1048576);
  // The sender hears that the receiver paused.
  EXPECT_TRUE(sendRow([](const json::value& x) { return str(x, "state") == "they_paused"; }, sm));

  m = recvLog.mark();
  receiver->ContinueDownload();
  json::value again = recvState("receiving", m, [](const json::value& x) { return str(x, "phase") == "connected"; });
  EXPECT_GE(num(again, "bytes"), have - 65536);  // it went on from the part
  recvState("done", m);
  EXPECT_EQ(readFile(downloads() / "big.bin"), body);
  EXPECT_FALSE(fs::exists(downloads() / "big.bin.part"));
}

// ---- the sender stops ----

TEST_F(CorePairE2E, SenderStopsMidTransfer) {
  receiver->Close();
  perWrite = 4ms;
  receiver = make(receiverOptions());
  // Larger than all the buffers between the two (the sender's stream and channel, the receiver's
  // channel and backlog, some 18 MiB): a fast machine had the whole of 16 MiB on its way before
  // the stop, and the receiver rightly finished it.
  constexpr int64_t kSize = int64_t(48) << 20;
  std::string link = share(request({pick("big.bin", content(size_t(kSize), 's'))}));

  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink(link, true));
  recvState("receiving", m, [](const json::value& x) { return num(x, "bytes") >= 1048576; });
  m = recvLog.mark();
  size_t sm = sendLog.mark();
  sender->StopShare();
  auto ended = sendLog.next("send", [](const json::value& s) { return str(s, "state") == "ended"; }, sm, 30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(str(*ended, "end"), "stopped");
  // The receiver says the sender stopped sharing ("cancelled"); a download that was not restored
  // from a kept record leaves nothing behind. On a loaded machine the sender's last word can be
  // lost with its connection (seen with two of these tests at once): the receiver then takes it
  // for a dropped connection, keeps its part and waits for the sender to come back.
  auto end = recvLog.next("receive", [](const json::value& x) { return str(x, "state") == "failed"; }, m, 60s,
                          [](const json::value& x) { return str(x, "state") == "waiting"; });
  ASSERT_TRUE(end) << "no end after the stop\n" << states(recvLog, m);
  EXPECT_LT(num(*end, "bytes"), kSize) << states(recvLog, m);
  if (str(*end, "state") == "failed") {
    EXPECT_EQ(str(*end, "error"), peer::kCancelled) << json::serialize(*end);
    EXPECT_FALSE(flag(*end, "kept"));
    EXPECT_FALSE(fs::exists(downloads() / "big.bin.part"));
    EXPECT_TRUE(receiver->KeptList().empty());
  } else {
    std::cerr << "the sender's cancel did not reach the receiver; it took it for a dropped connection\n";
    EXPECT_EQ(str(*end, "wait"), "away") << states(recvLog, m);
    EXPECT_TRUE(flag(*end, "kept")) << states(recvLog, m);
    EXPECT_TRUE(fs::exists(downloads() / "big.bin.part"));
  }
  EXPECT_EQ(receiver->Busy(), "");
}

// ---- restarts ----

// The receiving application closes mid-way; a new receiving core over the same folders lists the
// kept download and continues it from its part.
TEST_F(CorePairE2E, KeptDownloadContinuesAfterARestart) {
  receiver->Close();
  perWrite = 4ms;
  receiver = make(receiverOptions());
  std::string body = content(16 << 20, 'k');
  std::string link = share(request({pick("big.bin", body)}));

  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink(link, true));
  recvState("receiving", m, [](const json::value& x) { return flag(x, "canPause") && num(x, "bytes") >= 3 * 1048576; });
  EXPECT_EQ(receiver->Busy(), "");  // kept on close: nothing to warn about
  receiver->Close();
  fs::path part = downloads() / "big.bin.part";
  ASSERT_TRUE(fs::exists(part));

  perWrite = {};
  receiver = make(receiverOptions());
  auto rows = receiver->KeptList();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "big.bin");
  EXPECT_EQ(rows[0].size, int64_t(body.size()));
  EXPECT_EQ(rows[0].id, keep::HexShareID(FindLink(link)->share.IDString()));
  int64_t kept = rows[0].bytes;
  EXPECT_GE(kept, 3 * 1048576 - 65536);

  m = recvLog.mark();
  ASSERT_TRUE(receiver->ContinueKept(rows[0].id));
  json::value restored = recvState("connecting", m);
  EXPECT_TRUE(flag(restored, "kept"));
  EXPECT_EQ(num(restored, "bytes"), kept);
  json::value going = recvState("receiving", m);
  EXPECT_EQ(num(going, "bytes"), kept);  // the sender started at the kept chunk
  recvState("done", m);
  EXPECT_EQ(readFile(downloads() / "big.bin"), body);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(receiver->KeptList().empty());
}

// The sending application closes; a new sending core over the same folders serves the same link
// with the downloads already done counted against the limit.
TEST_F(CorePairE2E, KeptShareServesTheSameLinkAfterARestart) {
  std::string body = content(40000, 'r');
  ShareRequest r = request({pick("kept.txt", body)});
  r.downloads = 3;
  std::string link = share(r);
  size_t sm = sendLog.mark();
  download(link);
  ASSERT_TRUE(sendLog.next("send", [](const json::value& s) { return num(s, "completed") == 1; }, sm));
  sender->Close();
  EXPECT_EQ(sender->SendState().end, "closed");

  sender = make(senderOptions());
  auto rows = sender->KeptShares();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].done, 1);
  EXPECT_EQ(rows[0].downloads, 3);
  EXPECT_EQ(rows[0].name, "kept.txt");
  EXPECT_FALSE(rows[0].pick);
  sm = sendLog.mark();
  ASSERT_TRUE(sender->ContinueKeptShare(rows[0].id));
  EXPECT_EQ(online(sm), link);
  EXPECT_EQ(sender->SendState().completed, 1);
  EXPECT_EQ(sender->SendState().downloads, 3);

  // Two more make three, the limit: the share ends and is no longer kept.
  for (int i = 0; i < 2; i++) {
    json::value done = download(link);
    EXPECT_EQ(readFile(str(done, "savedPath")), body) << i;
  }
  auto ended = sendLog.next("send", [](const json::value& s) { return str(s, "state") == "ended"; }, sm, 30s);
  ASSERT_TRUE(ended) << json::serialize(ToJson(sender->SendState()));
  EXPECT_EQ(str(*ended, "end"), "limit");
  EXPECT_EQ(num(*ended, "completed"), 3);
  EXPECT_TRUE(sender->KeptShares().empty());
  // A fourth receiver finds nobody.
  size_t m = recvLog.mark();
  ASSERT_TRUE(receiver->OpenLink(link, true));
  json::value gone = recvState("waiting", m);
  EXPECT_EQ(str(gone, "wait"), "away") << json::serialize(gone);
}

// A file touched while the application was closed must be picked again; the files that did not
// change keep their IDs, so the same link offers them as before.
TEST_F(CorePairE2E, TouchedFileAfterARestartIsPickedAgain) {
  auto a = pick("a.txt", "aaaa"), b = pick("b.txt", "bbbb");
  std::string link = share(request({a, b}));
  std::string id = keep::HexShareID(FindLink(link)->share.IDString());
  sender->Close();
  auto before = LoadShareRecord(tmp.dir / "send" / "shares" / (id + ".json"));
  ASSERT_TRUE(before);

  fs::last_write_time(a, fs::last_write_time(a) + 3s);
  sender = make(senderOptions());
  ASSERT_EQ(sender->KeptShares().size(), 1u);
  EXPECT_TRUE(sender->KeptShares()[0].pick);
  auto refused = sender->ContinueKeptShare(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "pick");

  size_t sm = sendLog.mark();
  ASSERT_TRUE(sender->RepickKeptShare(id, {a.string(), b.string()}));
  EXPECT_EQ(online(sm), link);
  auto after = LoadShareRecord(tmp.dir / "send" / "shares" / (id + ".json"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Files.size(), 2u);
  EXPECT_NE(after->Files[0].FID, before->Files[0].FID);
  EXPECT_EQ(after->Files[1].FID, before->Files[1].FID);

  json::value done = download(link);
  fs::path folder = str(done, "savedPath");
  EXPECT_EQ(readFile(folder / "a.txt"), "aaaa");
  EXPECT_EQ(readFile(folder / "b.txt"), "bbbb");
}

}  // namespace
}  // namespace qf::desktop::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
