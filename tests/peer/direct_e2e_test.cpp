// Whole sessions with direct-path help on loopback: port mapping through a fake PCP gateway,
// hole punching with loopback STUN, and the refusal when a door already exists.
#include "direct_helpers.h"
#include "e2e_helpers.h"

namespace qf::peer::testing {
namespace {

wire::Share newShare() {
  auto s = wire::NewShare();
  EXPECT_TRUE(s);
  return *s;
}

// Sealed messages seen by one side, in order, from any thread.
struct Seen {
  std::mutex mu;
  std::vector<wire::Msg> msgs;
  std::function<void(const wire::Msg&)> fn() {
    return [this](const wire::Msg& m) {
      std::lock_guard lock(mu);
      msgs.push_back(m);
    };
  }
  std::vector<wire::Msg> get() {
    std::lock_guard lock(mu);
    return msgs;
  }
};

std::vector<std::string> codes(EventLog& log, EventKind k) {
  std::vector<std::string> out;
  for (auto& e : log.of(k)) out.push_back(e.Code);
  std::sort(out.begin(), out.end());
  return out;
}

struct Session {
  wire::Share share = newShare();
  Bytes content = randomBytes(300000);
  HostOptions ho;
  ReceiveOptions ro;
  std::unique_ptr<RunningHost> host;
  ReceiveOutcome out;
  std::shared_ptr<Bytes> data = std::make_shared<Bytes>();
  EventLog rlog;

  Session() {
    ho = baseHostOptions(share);
    ho.Meta.Name = "direct.bin";
    ho.Meta.Size = int64_t(content.size());
    ho.Open = OpenPath(writeTemp("direct.bin", content));
    ro = baseReceiveOptions(share);
    ro.Accept = [d = data](const Context&, const Announcement&) -> Result<std::unique_ptr<Output>> {
      auto m = std::make_unique<MemOutput>();
      m->data = d;
      return std::unique_ptr<Output>(std::move(m));
    };
  }
  void run() {
    host = startHost(ho);
    ASSERT_TRUE(host);
    ro.OnEvent = rlog.fn();
    out = Receive(Context::Background(), ro);
    ASSERT_TRUE(out.ok()) << out.err->Text();
    EXPECT_EQ(*data, content);
    ASSERT_TRUE(host->log.waitFor(EventKind::Done));
  }
};

// Both sides map a UDP door (the host also a TCP door); "ice-done" never goes out before the
// door's candidates. The doors are removed when the sessions end.
TEST(DirectE2E, PortMappedDoors) {
  FakePCP hostGw({127, 0, 0, 1}, true, 0);
  FakePCP recvGw({127, 0, 0, 1}, true, 0);
  Session s;
  Seen atHost, atRecv;
  std::atomic<int> hostBridges{0}, recvBridges{0};
  s.ho.PortMap = true;
  s.ho.TCPDoor = true;
  s.ho.portmapTest = hostGw.settings(true);
  s.ho.portmapTest->onBridge = [&](const std::shared_ptr<portmap::DoorBridge>&) { ++hostBridges; };
  s.ho.onSignal = atHost.fn();
  s.ro.PortMap = true;
  s.ro.portmapTest = recvGw.settings(false);
  s.ro.portmapTest->onBridge = [&](const std::shared_ptr<portmap::DoorBridge>&) { ++recvBridges; };
  s.ro.onSignal = atRecv.fn();
  // On a loaded machine the whole transfer can end before a mapping is answered, and ending
  // cancels it; the offer waits here until both sides heard from their gateways.
  s.ro.Accept = [&s, accept = s.ro.Accept](const Context& c, const Announcement& o) {
    EXPECT_TRUE(s.rlog.waitFor(EventKind::Portmap, 1, 10s));
    EXPECT_TRUE(s.host->log.waitFor(EventKind::Portmap, 2, 10s));
    return accept(c, o);
  };
  s.run();

  EXPECT_EQ(codes(s.rlog, EventKind::Portmap), std::vector<std::string>{"pcp:mapped"});
  EXPECT_EQ(codes(s.host->log, EventKind::Portmap), (std::vector<std::string>{"pcp:mapped", "tcp:pcp:mapped"}));
  for (auto& e : s.rlog.of(EventKind::Portmap)) EXPECT_FALSE(e.SID.empty());
  EXPECT_EQ(hostBridges.load(), 1);
  EXPECT_EQ(recvBridges.load(), 1);
  EXPECT_TRUE(s.rlog.of(EventKind::Punch).empty());

  // What each side received from the other: the door lines, before "ice-done".
  auto check = [](const std::vector<wire::Msg>& msgs, bool tcp) {
    int mapped = -1, mappedTCP = -1, done = -1;
    for (int i = 0; i < int(msgs.size()); ++i) {
      const auto& m = msgs[size_t(i)];
      if (m.T == "ice" && m.Cand.starts_with("candidate:qfmap ")) mapped = i;
      if (m.T == "ice" && m.Cand.starts_with("candidate:qfmaptcp ")) mappedTCP = i;
      if (m.T == "ice-done" && done < 0) done = i;
    }
    ASSERT_GE(mapped, 0);
    EXPECT_EQ(msgs[size_t(mapped)].MLine, std::optional<uint16_t>(0));
    EXPECT_FALSE(msgs[size_t(mapped)].Mid.empty());
    if (tcp) {
      EXPECT_GE(mappedTCP, 0);
    }
    if (done >= 0) {
      EXPECT_LT(mapped, done) << "ice-done is held back until the door's candidates went out";
      if (tcp) {
        EXPECT_LT(mappedTCP, done);
      }
    }
  };
  check(atRecv.get(), true);
  check(atHost.get(), false);

  // Ending the sessions removes the mappings.
  s.host->stop();
  // (The TCP door asked for 443 first and gave the other port back once before asking again.)
  for (int i = 0; i < 300 && (recvGw.deletes(false) < 1 || hostGw.deletes(true) < 2); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recvGw.deletes(false), 1u);
  EXPECT_EQ(hostGw.deletes(false), 1u);
  EXPECT_EQ(hostGw.deletes(true), 2u);
}

// The host's TCP door is answered slowly, its UDP door at once. A receiver that goes ahead as
// soon as the host reported a mapped door finds that door offered and bridged in the session.
TEST(DirectE2E, ReportedDoorIsUsed) {
  FakePCP hostGw({127, 0, 0, 1}, true, 0, 200ms);
  Session s;
  Seen atRecv;
  std::atomic<int> hostBridges{0};
  s.ho.PortMap = true;
  s.ho.TCPDoor = true;
  s.ho.portmapTest = hostGw.settings(true);
  s.ho.portmapTest->onBridge = [&](const std::shared_ptr<portmap::DoorBridge>&) { ++hostBridges; };
  s.ro.onSignal = atRecv.fn();
  s.ro.Accept = [&s, accept = s.ro.Accept](const Context& c, const Announcement& o) {
    EXPECT_TRUE(s.host->log.waitFor(EventKind::Portmap, 1, 10s));
    return accept(c, o);
  };
  s.run();

  EXPECT_EQ(hostBridges.load(), 1);
  auto msgs = atRecv.get();
  auto sent = [&](std::string_view prefix) {
    return std::any_of(msgs.begin(), msgs.end(),
                       [&](const wire::Msg& m) { return m.T == "ice" && m.Cand.starts_with(prefix); });
  };
  EXPECT_TRUE(sent("candidate:qfmap "));
  EXPECT_TRUE(sent("candidate:qfmaptcp "));
}

// Open sender, receiver behind a random-mapping NAT: the receiver knocks, the host primes.
TEST(DirectE2E, PunchKnockAndPrime) {
  LoopbackStun stun;
  Session s;
  Seen atHost, atRecv;
  s.ho.Punch = true;
  s.ho.netClassify = [](const Context&) { return std::string("open"); };
  s.ho.onSignal = atHost.fn();
  s.ro.Punch = true;
  s.ro.netClassify = [](const Context&) { return std::string("strict-random"); };
  s.ro.onSignal = atRecv.fn();
  s.run();

  EXPECT_EQ(codes(s.rlog, EventKind::Punch), std::vector<std::string>{"knock:path"});
  EXPECT_EQ(codes(s.host->log, EventKind::Punch), std::vector<std::string>{"prime:path"});
  auto rc = s.rlog.of(EventKind::Connecting);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].Net, "strict-random");
  EXPECT_EQ(rc[0].PeerNet, "open");
  auto hc = s.host->log.of(EventKind::Connecting);
  ASSERT_EQ(hc.size(), 1u);
  EXPECT_EQ(hc[0].Net, "open");
  EXPECT_EQ(hc[0].PeerNet, "strict-random");
  EXPECT_TRUE(s.rlog.of(EventKind::Portmap).empty());
  // The offer carried the class; nothing of prediction shows up with an open host.
  for (auto& m : atHost.get()) {
    if (m.T == "ice") {
      EXPECT_FALSE(m.Cand.starts_with("candidate:qfp")) << m.Cand;
    }
  }
}

// The host already has a UDP door: it refuses with an empty "punch"; the receiver says so.
TEST(DirectE2E, DoorDeclinesPunching) {
  LoopbackStun stun;
  FakePCP hostGw({127, 0, 0, 1}, true);
  Session s;
  s.ho.Punch = true;
  s.ho.PortMap = true;
  s.ho.portmapTest = hostGw.settings(false);
  s.ho.netClassify = [](const Context&) { return std::string("strict-random"); };
  s.ro.Punch = true;
  s.ro.netClassify = [](const Context&) { return std::string("open"); };
  s.run();

  EXPECT_EQ(codes(s.rlog, EventKind::Punch), std::vector<std::string>{"prime:declined"});
  EXPECT_EQ(codes(s.host->log, EventKind::Punch), std::vector<std::string>{"knock:door"});
  EXPECT_EQ(codes(s.host->log, EventKind::Portmap), std::vector<std::string>{"pcp:mapped"});
}

// Hiding the IP turns every kind of help off, whatever else is asked for.
TEST(DirectE2E, HideIPTurnsHelpOff) {
  FakePCP gw({127, 0, 0, 1}, true);
  Session s;
  std::atomic<int> classified{0};
  for (bool host : {true, false}) {
    auto cls = [&](const Context&) {
      ++classified;
      return std::string("open");
    };
    if (host) {
      s.ho.HideIP = s.ho.Punch = s.ho.PortMap = true;
      s.ho.portmapTest = gw.settings();
      s.ho.netClassify = cls;
    } else {
      s.ro.HideIP = s.ro.Punch = s.ro.PortMap = true;
      s.ro.portmapTest = gw.settings();
      s.ro.netClassify = cls;
    }
  }
  // Hidden addresses leave only server-reflexive candidates; on loopback there are none, so the
  // link cannot form: this only checks that no help ran before the session gave up.
  s.host = startHost(s.ho);
  ASSERT_TRUE(s.host);
  s.ro.OnEvent = s.rlog.fn();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&, c = cancel] {
    s.rlog.waitFor(EventKind::Connecting, 1, 30s);
    std::this_thread::sleep_for(300ms);
    c(std::nullopt);
  });
  (void)Receive(ctx, s.ro);
  stopper.join();
  EXPECT_EQ(classified.load(), 0);
  EXPECT_TRUE(gw.requests().empty());
  EXPECT_TRUE(s.rlog.of(EventKind::Portmap).empty());
  EXPECT_TRUE(s.host->log.of(EventKind::Portmap).empty());
  auto rc = s.rlog.of(EventKind::Connecting);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0].Net, "");
  EXPECT_EQ(rc[0].PeerNet, "");
}

}  // namespace
}  // namespace qf::peer::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qf::peer::testing::Env);
  return RUN_ALL_TESTS();
}
