// A core over fakes: a fake clock, a scripted host and receiver, folders of its own.
#pragma once

#include "desktop/core.h"
#include "desktop/core_fakes.h"

namespace qf::desktop::testing {

// Gives each test a Core whose clock, host and receiver are fakes the test holds as members.
// SetUp() makes the core and TearDown() closes it before destroying it. core is declared last
// because options() hands it pointers into the members above, which must outlive it.
struct CoreFixture : ::testing::Test {
  FakeClock clock;
  EmitLog log;
  Hosts hosts;
  Receivers receivers;
  TempDir tmp;
  TestProtector prot = makeProtector(1);
  std::unique_ptr<Core> core;

  std::filesystem::path sharesDir() const { return tmp.dir / "shares"; }
  std::filesystem::path keptDir() const { return tmp.dir / "kept"; }

  Options options() {
    Options o;
    o.Rendezvous = "https://rdv.example";
    o.Downloads = tmp.dir / "downloads";
    o.Emit = log.fn();
    o.Kept = keptDir();
    o.Shares = sharesDir();
    o.Protect = prot.p;
    o.clock = &clock;
    o.makeHost = hosts.factory();
    o.makeReceiver = receivers.factory();
    return o;
  }
  void SetUp() override {
    log.clock = &clock;
    auto c = Core::Make(options());
    ASSERT_TRUE(c) << c.error().Text();
    core = std::move(*c);
  }
  void TearDown() override {
    if (core) core->Close();
    core.reset();
  }

  ShareRequest request(std::vector<std::string> paths) {
    ShareRequest r;
    r.paths = std::move(paths);
    r.expires = 3600;
    return r;
  }
  // A running share of the given files; returns its host.
  std::shared_ptr<FakeHost> sharing(ShareRequest req, size_t nth = 1) {
    auto st = core->CreateShare(req);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    // nth counts the hosts made in this test, so a second share needs 2; with 1 it would return
    // the first share's host.
    auto h = hosts.wait(nth);
    if (h) {
      EXPECT_TRUE(h->waitRunning());
    }
    EXPECT_TRUE(waitUntil([&] { return core->SendState().state == "sharing"; }));
    return h;
  }
  std::string rowState(const std::string& sid) {
    for (const auto& r : core->SendState().receivers)
      if (r.id == sid) return r.state;
    return "";
  }
  // The pointer points into v, so v must be a variable that outlives it and not a temporary from
  // SendState().
  const ReceiverView* findRow(const SendView& v, const std::string& sid) {
    for (const auto& r : v.receivers)
      if (r.id == sid) return &r;
    return nullptr;
  }
  std::string endOf() {
    EXPECT_TRUE(waitUntil([&] { return core->SendState().state == "ended"; }));
    // Read even after a timeout, when the share has not ended and the failure is already recorded.
    return core->SendState().end;
  }
};

}  // namespace qf::desktop::testing
