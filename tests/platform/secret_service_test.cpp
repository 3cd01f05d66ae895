#include "platform/linux/secret_service.h"

#include <gtest/gtest.h>

#include "platform/fake_secret_service.h"
#include "platform/linux/xdg_folders.h"

namespace qf::platform {
namespace {

namespace fs = std::filesystem;

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "qf-ss-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    bus_ = std::make_unique<testing::FakeSecretService>(dir_);
    // A skip here keeps the test body from running, but TearDown still runs and removes the
    // directory.
    if (bus_->Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  }
  void TearDown() override {
    bus_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<testing::FakeSecretService> bus_;
};

TEST_F(SecretServiceTest, NotRunningUntilTheNameIsOwned) {
  EXPECT_FALSE(SecretServiceKeyStore::Running(bus_->Address()));
  EXPECT_FALSE(SecretServiceKeyStore(bus_->Address()).Key());
  ASSERT_TRUE(bus_->Start());
  EXPECT_TRUE(SecretServiceKeyStore::Running(bus_->Address()));
}

TEST_F(SecretServiceTest, MakesOneKeyItemAndFindsItAgain) {
  ASSERT_TRUE(bus_->Start());
  auto k1 = SecretServiceKeyStore(bus_->Address()).Key();
  ASSERT_TRUE(k1) << k1.error().Text();
  EXPECT_EQ(k1->size(), 32u);
  auto items = bus_->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, *k1);
  EXPECT_EQ(items[0].attrs.at("application"), "Quillfen");

  auto k2 = SecretServiceKeyStore(bus_->Address()).Key();
  ASSERT_TRUE(k2);
  EXPECT_EQ(*k2, *k1);
  EXPECT_EQ(bus_->Items().size(), 1u);

  // A seal made through one process's protector opens through another's.
  KeyProtector a(std::make_unique<SecretServiceKeyStore>(bus_->Address()));
  // The two protectors share only the bus address, so b can open a's seal only with a key fetched
  // from the keyring.
  KeyProtector b(std::make_unique<SecretServiceKeyStore>(bus_->Address()));
  auto sealed = a.Seal(ToBytes("the link"));
  ASSERT_TRUE(sealed);
  auto opened = b.Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsString(*opened), "the link");
}

TEST_F(SecretServiceTest, MovesAnEarlierKeyFileIntoTheKeyring) {
  ASSERT_TRUE(bus_->Start());
  fs::path file = dir_ / "data/Quillfen/protect.key";
  KeyProtector before(std::make_unique<FileKeyStore>(file));
  auto sealed = before.Seal(ToBytes("kept link"));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(fs::exists(file));

  // The old file's path is the second argument. Opening the earlier seal proves that the same key
  // was moved, since a fresh key could not open it.
  KeyProtector after(std::make_unique<SecretServiceKeyStore>(bus_->Address(), file));
  auto opened = after.Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(AsString(*opened), "kept link");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(bus_->Items().size(), 1u);
  // Later starts find it in the keyring alone.
  auto again = KeyProtector(std::make_unique<SecretServiceKeyStore>(bus_->Address(), file)).Open(*sealed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretServiceTest, NewProtectorUsesTheRunningService) {
  ASSERT_TRUE(bus_->Start());
  std::string data = (dir_ / "data").string();
  // Answering just these two variables keeps the folders inside dir_, away from the real home
  // directory.
  XdgFolders folders([&](const std::string& k) -> std::optional<std::string> {
    if (k == "XDG_DATA_HOME") return data;
    if (k == "HOME") return dir_.string();
    return std::nullopt;
  });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  auto p = NewProtector(folders);
  ASSERT_NE(p, nullptr);
  auto sealed = p->Seal(ToBytes("x"));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Checked after the variable is unset, so a failed seal does not leave it set for later tests.
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(bus_->Items().size(), 1u);
  EXPECT_FALSE(fs::exists(KeyFilePath(folders)));
}

// A session whose keyring is started on demand: the bus starts it for the program, and the key
// goes into it rather than into a file.
TEST(SecretServiceActivation, StartsTheKeyringOnDemand) {
  std::string tmpl = (fs::temp_directory_path() / "qf-ssa-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path state = dir / "items";
  {
    testing::FakeSecretService bus(dir, std::string(QF_FAKE_SECRET_SERVICE) + " " + state.string());
    if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
    EXPECT_FALSE(SecretServiceKeyStore::Running(bus.Address()));
    EXPECT_TRUE(SecretServiceKeyStore::Available(bus.Address()));
    EXPECT_TRUE(SecretServiceKeyStore::Running(bus.Address()));

    std::string data = (dir / "data").string();
    XdgFolders folders([&](const std::string& k) -> std::optional<std::string> {
      if (k == "XDG_DATA_HOME") return data;
      if (k == "HOME") return dir.string();
      return std::nullopt;
    });
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    auto p = NewProtector(folders);
    ASSERT_NE(p, nullptr);
    auto sealed = p->Seal(ToBytes("kept link"));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_FALSE(fs::exists(KeyFilePath(folders)));
    auto items = testing::FakeSecretService::Saved(state);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret.size(), 32u);
    auto opened = KeyProtector(std::make_unique<SecretServiceKeyStore>(bus.Address())).Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(AsString(*opened), "kept link");
  }
  fs::remove_all(dir);
}

TEST_F(SecretServiceTest, UnlocksAKeptItem) {
  Bytes key(32, 0x42);
  bus_->AddItem({"/org/freedesktop/secrets/collection/login/7",
                 {{"application", "Quillfen"}, {"purpose", "protect-key"}},
                 key,
                 true});
  ASSERT_TRUE(bus_->Start());
  auto k = SecretServiceKeyStore(bus_->Address()).Key();
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(*k, key);
}

TEST_F(SecretServiceTest, LockedKeyringThatNeedsAPromptIsAnError) {
  bus_->AddItem({"/org/freedesktop/secrets/collection/login/7",
                 {{"application", "Quillfen"}, {"purpose", "protect-key"}},
                 Bytes(32, 1),
                 true});
  // The item is the same locked one as in the test above; only the prompt turns the unlock into an
  // error.
  bus_->NeedPrompt(true);
  ASSERT_TRUE(bus_->Start());
  auto k = SecretServiceKeyStore(bus_->Address()).Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "protect: the keyring is locked");
  EXPECT_EQ(bus_->Items().size(), 1u);  // no second key made beside the locked one
}

TEST_F(SecretServiceTest, DamagedItemIsAnError) {
  // Five bytes where a key has 32, and not locked, so the length alone causes the error.
  bus_->AddItem({"/org/freedesktop/secrets/collection/login/3",
                 {{"application", "Quillfen"}, {"purpose", "protect-key"}},
                 Bytes(5, 1),
                 false});
  ASSERT_TRUE(bus_->Start());
  auto k = SecretServiceKeyStore(bus_->Address()).Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "protect: the key in the keyring is damaged");
}

}  // namespace
}  // namespace qf::platform
