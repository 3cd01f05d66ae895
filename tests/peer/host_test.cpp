// NewHost's checks and completions, the pause switch, and the host's writes to a service that
// stops taking them, without any network.
#include <gtest/gtest.h>

#include "peer/host.h"
#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "host_helpers.h"
#include "peer/errors.h"
#include "zipstream/layout.h"

namespace qf::peer {
namespace {

HostOptions valid() { return testing::ValidHostOptions(); }

FileSource src(std::string name, int64_t size) { return FileSource{std::move(name), size, OpenPath("/dev/null")}; }

TEST(NewHost, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(HostOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no service", [](HostOptions& o) { o.Rendezvous.reset(); o.RegKey.clear(); }, "rendezvous address required"},
      {"short key", [](HostOptions& o) { o.RegKey.resize(31); o.Open = nullptr; }, "registration key must be 32 bytes"},
      {"one file",
       [](HostOptions& o) { o.Files = {src("a", 1)}; },
       "a multi-file share needs at least two files; send one file as itself"},
      {"1001 files",
       [](HostOptions& o) {
         for (int i = 0; i < 1001; ++i) o.Files.push_back(src("f" + std::to_string(i), 1));
       },
       "a share holds at most 1000 files"},
      {"files and open", [](HostOptions& o) { o.Files = {src("a", 1), src("b", 1)}; },
       "Files replaces Open and the file's name, size and type"},
      {"file without open",
       [](HostOptions& o) {
         o.Open = nullptr;
         o.Meta = {};
         o.Files = {src("a", 1), FileSource{"b", 1, nullptr}};
       },
       "every file needs Open"},
      {"bad list",
       [](HostOptions& o) {
         o.Open = nullptr;
         o.Meta = {};
         o.Files = {src("a", 1), src("b", -1)};
       },
       "file 1 has an invalid size"},
      {"no open", [](HostOptions& o) { o.Open = nullptr; o.Meta.Name.clear(); }, "Open is required"},
      {"no name", [](HostOptions& o) { o.Meta.Name.clear(); }, "file name required"},
  };
  for (const auto& c : cases) {
    HostOptions o = valid();
    c.change(o);
    auto h = NewHost(std::move(o));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Text(), c.want) << c.name;
  }
}

TEST(NewHost, OneFileCompletions) {
  const std::pair<const char*, const char*> types[] = {
      {"report.pdf", "application/pdf"},
      {"README", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
  };
  for (auto [name, type] : types) {
    HostOptions o = valid();
    o.Meta.Name = name;
    auto h = NewHost(std::move(o));
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ((*h)->Meta().Mime, type) << name;
    EXPECT_TRUE((*h)->Files().empty());
  }
  HostOptions o = valid();
  o.Meta.Mime = "text/x-mine";
  auto h = NewHost(o);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Meta().Mime, "text/x-mine");
  EXPECT_EQ((*h)->Link(), o.Share.Link("127.0.0.1:4443"));
  EXPECT_EQ((*h)->Failures(), 0);
  EXPECT_EQ((*h)->Completed(), 0);
}

TEST(NewHost, SeveralFilesBecomeOneArchive) {
  HostOptions o = valid();
  o.Open = nullptr;
  o.Meta = {};
  o.Meta.From = "Ann";
  o.Files = {src("C:\\Users\\ann\\Report.pdf", 5), src("report.PDF", 7), src("notes.txt", 0)};
  auto h = NewHost(std::move(o));
  ASSERT_TRUE(h) << h.error().Text();
  std::vector<wire::FileEntry> want = {{"Report.pdf", 5}, {"report (1).PDF", 7}, {"notes.txt", 0}};
  EXPECT_EQ((*h)->Files(), want);
  EXPECT_EQ((*h)->Meta().Name, "3 files.zip");
  EXPECT_EQ((*h)->Meta().Mime, "application/zip");
  EXPECT_EQ((*h)->Meta().Size, zipstream::Size(want));
  EXPECT_EQ((*h)->Meta().From, "Ann");
}

TEST(Host, PauseAndResumeSwitch) {
  auto h = NewHost(valid());
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->Paused());
  EXPECT_FALSE((*h)->Resume());
  EXPECT_TRUE((*h)->Pause());
  EXPECT_TRUE((*h)->Paused());
  EXPECT_FALSE((*h)->Pause());
  EXPECT_TRUE((*h)->Resume());
  EXPECT_FALSE((*h)->Paused());
  EXPECT_FALSE((*h)->Resume());
}

}  // namespace
}  // namespace qf::peer

namespace qf::peer {
namespace {

// A service that refuses every registration the same way, noting when (on the host's clock) it
// was asked.
struct RefusingDialer : Dialer {
  std::function<Error()> err;
  Clock* clk = &SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> calls;
  Result<std::shared_ptr<SigConn>> DialHost(const Context&, const rendezvous::BaseAddress&, const std::string&,
                                            const Bytes&, const std::string&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(clk->Now());
    }
    cv.notify_all();
    return std::unexpected(err());
  }
  Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialReceiver(const Context&, const rendezvous::BaseAddress&,
                                                                   const std::string&) override {
    return Fail("not used");
  }
  // Waits until there were `n` calls; false after 10 s.
  bool waitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Waits until the clock has `n` timers armed; false after 10 s.
bool waitTimers(FakeClock& clk, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (clk.Pending() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(HostRun, FinalRegistrationRefusals) {
  for (const char* code : {"forbidden", "busy"}) {
    auto d = std::make_shared<RefusingDialer>();
    d->err = [code] { return rendezvous::NewServerError(code); };
    HostOptions o = valid();
    o.dial = d;
    std::vector<EventKind> kinds;
    o.OnEvent = [&](const Event& e) { kinds.push_back(e.Kind); };
    auto h = NewHost(std::move(o));
    ASSERT_TRUE(h);
    auto st = (*h)->Run(Context::Background());
    ASSERT_FALSE(st) << code;
    EXPECT_TRUE(IsCode(st.error(), code)) << st.error().Text();
    EXPECT_EQ(kinds, std::vector<EventKind>{EventKind::Stopped}) << code;
  }
}

TEST(HostRun, NetworkErrorsBackOff) {
  FakeClock clk;
  auto d = std::make_shared<RefusingDialer>();
  d->err = [] { return Error("connect to rendezvous: connection refused"); };
  d->clk = &clk;
  HostOptions o = valid();
  o.dial = d;
  o.clk = &clk;
  std::mutex mu;
  std::vector<Event> events;
  o.OnEvent = [&](const Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  auto h = NewHost(std::move(o));
  ASSERT_TRUE(h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, c = ctx] { EXPECT_TRUE((*h)->Run(c)); });
  // Four failures come 1, 2 and 4 seconds apart; the fifth after 8 more.
  const Duration want[] = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                           std::chrono::seconds(8)};
  ASSERT_TRUE(d->waitCalls(1));
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(waitTimers(clk, 1)) << i;  // the host naps
    clk.Advance(want[i] - std::chrono::milliseconds(1));
    EXPECT_EQ(d->count(), i + 1) << "dialled again before the back-off ended, " << i;
    clk.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(d->waitCalls(i + 2)) << i;
  }
  cancel(std::nullopt);
  run.join();
  ASSERT_GE(d->calls.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d->calls[i + 1] - d->calls[i], want[i]) << i;
  std::lock_guard lock(mu);
  ASSERT_GE(events.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].Kind, EventKind::Registered);
    ASSERT_TRUE(events[i].Err);
    EXPECT_EQ(events[i].Err->Text(), "connect to rendezvous: connection refused");
  }
  EXPECT_EQ(events.back().Kind, EventKind::Stopped);
}

// A paused host does not dial; on resume it dials at once, not after a back-off: the fake clock
// never moves here, so a nap would never end. The resume comes only once Run waits while paused,
// so it is that wait the resume must end.
TEST(HostRun, PausedHostDialsAgainAtOnceOnResume) {
  FakeClock clk;
  const TimePoint t0 = clk.Now();
  auto d = std::make_shared<RefusingDialer>();
  d->err = [] { return Error("down"); };
  d->clk = &clk;
  HostOptions o = valid();
  o.dial = d;
  o.clk = &clk;
  auto waiting = std::make_shared<Chan<bool>>(1);
  o.onPausedWait = [waiting] { waiting->TrySend(true); };
  auto h = NewHost(std::move(o));
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Pause());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, c = ctx] { EXPECT_TRUE((*h)->Run(c)); });
  testing::StopOnExit stop{cancel, run};
  ASSERT_TRUE(waiting->RecvFor(Context::Background(), std::chrono::seconds(10)).value_or(std::nullopt))
      << "Run does not wait while paused";
  EXPECT_EQ(d->count(), 0u);  // paused: no connection at all
  ASSERT_TRUE((*h)->Resume());
  EXPECT_TRUE(d->waitCalls(1));
  cancel(std::nullopt);
  run.join();
  EXPECT_EQ(clk.Now(), t0);
}

}  // namespace
}  // namespace qf::peer

namespace qf::peer {
namespace {

// A service connection that takes no data until released: every write waits, one at a time as
// on a real connection, until then (or until its context ends). Notes every message handed to
// it, when it is handed over.
struct StuckConn : SigConn {
  Chan<wire::Msg> incoming{64};
  std::mutex writeMu;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wire::Msg> handed;
  bool released = false;

  Status Send(const Context& ctx, const wire::Msg& m) override {
    {
      std::lock_guard lock(mu);
      handed.push_back(m);
      cv.notify_all();
    }
    std::lock_guard write(writeMu);
    DoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released || ctx.Done(); });
    if (released) return {};
    return Fail(*ctx.Err());
  }
  Result<wire::Msg> Recv(const Context& ctx) override { return incoming.Recv(ctx); }
  void Close() override {}

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Waits until a message for which `want` holds has been handed over.
  std::optional<wire::Msg> waitHanded(const std::function<bool(const wire::Msg&)>& want) {
    std::unique_lock lock(mu);
    std::optional<wire::Msg> found;
    cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& m : handed) {
        if (want(m)) found = m;
      }
      return found.has_value();
    });
    return found;
  }
};

wire::Msg relayed(const std::string& t, const std::string& sid, const std::string& d = "") {
  wire::Msg m;
  m.T = t;
  m.SID = sid;
  m.D = d;
  return m;
}

bool isInner(const wire::Msg& m, const std::string& sid, const std::string& t) {
  if (m.T != "sig" || m.SID != sid) return false;
  auto inner = wire::Decode(m.D);
  return inner && inner->T == t;
}

// The service stops taking the host's messages. The session that then has more to send than
// its queue holds ends with a clear error; the host goes on reading the service, starting new
// sessions and answering unknown sessions, and once the service takes data again everything
// queued meanwhile goes out in order.
TEST(HostSend, FullQueueEndsThatSessionNotTheHost) {
  auto d = std::make_shared<testing::OneDialer<StuckConn>>();
  auto log = std::make_shared<testing::EventLog>();
  HostOptions o = valid();
  o.dial = d;
  o.sendQueue = 1;  // one message at a time
  o.OnEvent = [log](const Event& e) { log->add(e); };
  wire::Share share = o.Share;
  auto h = NewHost(std::move(o));
  ASSERT_TRUE(h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread run([&, c = ctx] { EXPECT_TRUE((*h)->Run(c)); });
  testing::StopOnExit stop{cancel, run};
  auto& conn = *d->conn;

  // Session A's "hello" is the write the service does not take.
  ASSERT_TRUE(conn.incoming.TrySend(relayed("join", "A")));
  auto hello = conn.waitHanded([](const wire::Msg& m) { return isInner(m, "A", "hello"); });
  ASSERT_TRUE(hello);
  auto inner = wire::Decode(hello->D);
  ASSERT_TRUE(inner);
  auto hn = Base64URLDecode(inner->N);
  ASSERT_TRUE(hn);
  // A valid proof: the host answers with "meta", which no longer fits behind the "hello".
  wire::Keys keys = wire::DeriveKeys(share.ID, share.Secret, "");
  auto rn = wire::NewNonce();
  ASSERT_TRUE(rn);
  wire::Msg auth;
  auth.T = "auth";
  auth.N = Base64URLEncode(*rn);
  auth.P = Base64URLEncode(wire::Proof(keys.Auth, wire::kProtocolVersion, false, *hn, *rn));
  ASSERT_TRUE(conn.incoming.TrySend(relayed("sig", "A", auth.Encode())));
  auto failed = log->wait(EventKind::Failed, "A");
  ASSERT_TRUE(failed) << "the session waits on the stuck connection";
  ASSERT_TRUE(failed->Err);
  EXPECT_TRUE(Is(*failed->Err, errSendQueueFull)) << failed->Err->Text();

  // The serving loop is not held up: it answers a session it does not know and starts B.
  ASSERT_TRUE(conn.incoming.TrySend(relayed("sig", "ghost", R"({"t":"auth"})")));
  ASSERT_TRUE(conn.incoming.TrySend(relayed("join", "B")));
  EXPECT_TRUE(log->wait(EventKind::Joined, "B")) << "the serving loop is blocked";

  // The service takes data again: A's "leave", the answer to the ghost and B's "hello" go out,
  // in that order, and A's "meta" never does.
  conn.release();
  ASSERT_TRUE(conn.waitHanded([](const wire::Msg& m) { return isInner(m, "B", "hello"); }));
  std::vector<std::string> order;
  {
    std::lock_guard lock(conn.mu);
    for (const auto& m : conn.handed) {
      if (m.SID == "A" && m.T == "sig") {
        EXPECT_TRUE(isInner(m, "A", "hello")) << "A sent more than its hello: " << m.D;
      }
      if (m.T == "leave" || isInner(m, "B", "hello")) order.push_back(m.T + " " + m.SID);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"leave A", "leave ghost", "sig B"}));
  EXPECT_EQ(d->dials.load(), 1) << "the host kept its connection";
}

}  // namespace
}  // namespace qf::peer
