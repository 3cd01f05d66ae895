// Kept shares and kept downloads across sessions with and without a keyring: a private session
// bus, in some runs with a small Secret Service on it, and the protector the program makes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "desktop/core_fixture.h"
#include "desktop/keptshare.h"
#include "keep/kept.h"
#include "platform/fake_secret_service.h"
#include "platform/folders.h"
#include "platform/linux/key_protector.h"
#include "platform/linux/xdg_folders.h"

namespace qf::desktop::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeItem;
using platform::testing::FakeSecretService;

struct KeyringSessions : CoreFixture {
  std::optional<std::string> savedBus;
  std::unique_ptr<FakeSecretService> bus;
  std::shared_ptr<platform::Protector> protect;
  std::vector<FakeItem> keyring;  // what the keyring holds between its runs
  int runs = 0;

  platform::XdgFolders folders{[this](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return (tmp.dir / "home").string();
    return std::nullopt;
  }};

  void SetUp() override {
    CoreFixture::SetUp();
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus = b;
  }
  void TearDown() override {
    CoreFixture::TearDown();
    bus.reset();
    if (savedBus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Ends the running program and its session; starts a new session (with or without the
  // keyring, which keeps its items) and the program in it.
  void session(bool withKeyring) {
    if (core) core->Close();
    core.reset();
    protect.reset();
    if (bus) keyring = bus->Items().empty() ? keyring : bus->Items();
    bus.reset();
    fs::path dir = tmp.dir / ("bus" + std::to_string(++runs));
    fs::create_directories(dir);
    bus = std::make_unique<FakeSecretService>(dir);
    if (bus->Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    if (withKeyring) {
      for (const auto& it : keyring) bus->AddItem(it);
      ASSERT_TRUE(bus->Start());
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
    protect = platform::NewProtector(folders);
    ASSERT_NE(protect, nullptr);
    Options o = options();
    o.Kept = platform::KeptFolder(folders);
    o.Shares = platform::SharesFolder(folders);
    o.Protect = protect;
    auto c = Core::Make(o);
    ASSERT_TRUE(c);
    core = std::move(*c);
  }

  fs::path shareFile(const std::string& id) { return platform::SharesFolder(folders) / (id + ".json"); }

  // A share made now and left running when the program closes: its id and link.
  std::pair<std::string, std::string> keptShare(const std::string& path) {
    size_t before = hosts.made.size();
    auto h = sharing(request({path}), before + 1);
    EXPECT_TRUE(h);
    if (!h) return {};
    std::string id = keep::HexShareID(h->opts.Share.IDString());
    EXPECT_TRUE(fs::exists(shareFile(id)));
    return {id, core->SendState().link};
  }

  // Serves the kept share id again and gives the link it serves.
  std::string served(const std::string& id) {
    size_t before = hosts.made.size();
    auto st = core->ContinueKeptShare(id);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    if (!st) return "";
    auto h = hosts.wait(before + 1);
    EXPECT_TRUE(h && h->waitRunning());
    EXPECT_EQ(keep::HexShareID(h->opts.Share.IDString()), id);
    return core->SendState().link;
  }
};

TEST_F(KeyringSessions, KeptSharesAndLinksOutliveARunWithoutTheKeyring) {
  ASSERT_NO_FATAL_FAILURE(session(true));
  if (IsSkipped()) return;
  auto file = tmp.file("pick/report.pdf", std::string(5000, 'r')).string();
  auto [first, firstLink] = keptShare(file);
  ASSERT_FALSE(first.empty());
  // A kept download whose link the keyring sealed.
  wire::Share s = someShare(3);
  fs::path part = tmp.file("downloads/movie.mkv.part", std::string(200000, 'm'));
  auto dl = keep::keepRecord(platform::KeptFolder(folders), std::nullopt,
                             {s.IDString(), "movie.mkv", 1000000, Base64URLEncode(Bytes(16, 3)), false, 2}, part,
                             shareLink(s), protect.get(), clock.Now());
  ASSERT_TRUE(dl);
  ASSERT_FALSE(dl->rec.Link.empty());
  std::string dlID = keep::HexShareID(s.IDString());
  ASSERT_FALSE(keyring.empty() && bus->Items().empty());

  // A run in a session without the keyring: both are listed, cannot be opened now, and stay.
  ASSERT_NO_FATAL_FAILURE(session(false));
  auto rows = core->KeptShares();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, first);
  auto st = core->ContinueKeptShare(first);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error())) << st.error().Text();
  EXPECT_TRUE(fs::exists(shareFile(first)));
  st = core->ContinueKept(dlID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::IsKeyUnavailable(st.error())) << st.error().Text();
  auto rec = keep::Load(keep::RecordPath(platform::KeptFolder(folders), dlID));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Link, dl->rec.Link);
  // A share kept in this run is sealed with the key file.
  auto other = tmp.file("pick/notes.txt", std::string(300, 'n')).string();
  auto [second, secondLink] = keptShare(other);
  ASSERT_FALSE(second.empty());

  // The keyring is back: the first share is served under the link already given out, the
  // kept download continues, and the share of the run without it opens too.
  ASSERT_NO_FATAL_FAILURE(session(true));
  EXPECT_EQ(core->KeptShares().size(), 2u);
  EXPECT_EQ(served(first), firstLink);
  ASSERT_TRUE(core->ContinueKept(dlID));
  EXPECT_EQ(receivers.at(0)->link, shareLink(s));
  ASSERT_NO_FATAL_FAILURE(session(true));
  EXPECT_EQ(served(second), secondLink);

  // And the other way round: without the keyring again, the first share is still there.
  ASSERT_NO_FATAL_FAILURE(session(false));
  EXPECT_TRUE(fs::exists(shareFile(first)));
  EXPECT_EQ(served(second), secondLink);
}

}  // namespace
}  // namespace qf::desktop::testing
