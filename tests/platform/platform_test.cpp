/*
 * Checks how folders are resolved from the environment, where the key file lies and moves to, and
 * how secrets are sealed and opened with it. Folder tests hand XdgFolders a made-up environment
 * through envOf, and files are made in a TempDir. Two NewProtector tests also change the real
 * process environment through EnvGuard, to keep the session bus out of reach. Sealing goes through
 * KeyProtector, either over FileKeyStore, which makes its key on first use, or over FixedKey,
 * whose key the test picks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.h"
#include "crypto/crypto.h"
#include "platform/linux/key_protector.h"
#include "platform/linux/xdg_folders.h"

namespace qf::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qf-platform-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The returned function holds its own copy of the map, so it outlives the argument. A missing name
// gives nullopt, which differs from an empty value.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A leading '@' stands for the temporary folder, whose path is known only at run time:
// "@home/Downloads" becomes home/Downloads inside it. Other strings are used as they stand, so
// "/srv/in" stays absolute and "relative" stays relative.
struct FolderCase {
  std::string name;
  std::string userDirs;  // contents of user-dirs.dirs; empty for no file
  std::map<std::string, std::string> env;
  std::string downloads;  // relative to the temporary folder when not absolute
  std::string appData;
};

class XdgFoldersTest : public testing::TestWithParam<FolderCase> {};

TEST_P(XdgFoldersTest, Resolves) {
  TempDir t;
  const FolderCase& c = GetParam();
  std::map<std::string, std::string> env;
  for (auto [k, v] : c.env) {
    if (v.starts_with("@")) v = (t.path / v.substr(1)).string();
    env[k] = v;
  }
  if (!c.userDirs.empty()) {
    // Lies under home, so a case that writes this file needs HOME set to "@home" and no
    // XDG_CONFIG_HOME.
    fs::create_directories(t.path / "home/.config");
    std::ofstream(t.path / "home/.config/user-dirs.dirs") << c.userDirs;
  }
  XdgFolders f(envOf(env));
  auto resolve = [&](const std::string& s) { return s.starts_with("@") ? t.path / s.substr(1) : fs::path(s); };
  EXPECT_EQ(f.Downloads(), resolve(c.downloads));
  EXPECT_EQ(f.AppData(), resolve(c.appData));
}

// RelativeIgnored expects both relative settings to fall back to the defaults, and ConfigHome
// names a folder that is not there, which must do the same. The lambda names tests after the
// cases, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgFoldersTest,
    testing::Values(
        FolderCase{"Defaults", "", {{"HOME", "@home"}}, "@home/Downloads", "@home/.local/share"},
        FolderCase{"UserDirs",
                   "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
                   {{"HOME", "@home"}}, "@home/Fetched", "@home/.local/share"},
        FolderCase{"AbsoluteUserDir", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n", {{"HOME", "@home"}}, "/srv/in",
                   "@home/.local/share"},
        FolderCase{"RelativeIgnored", "XDG_DOWNLOAD_DIR=\"rel/dir\"\n",
                   {{"HOME", "@home"}, {"XDG_DATA_HOME", "relative"}}, "@home/Downloads", "@home/.local/share"},
        FolderCase{"DataHome", "", {{"HOME", "@home"}, {"XDG_DATA_HOME", "@data"}}, "@home/Downloads", "@data"},
        FolderCase{"ConfigHome", "", {{"HOME", "@home"}, {"XDG_CONFIG_HOME", "@home/.config-none"}},
                   "@home/Downloads", "@home/.local/share"}),
    [](const auto& info) { return info.param.name; });

// The file is found through XDG_CONFIG_HOME, while $HOME inside it is replaced from the given
// HOME. That folder h is not created, so the result cannot depend on its existence.
TEST(XdgFolders, ConfigHomeRedirectsUserDirs) {
  TempDir t;
  fs::create_directories(t.path / "cfg");
  std::ofstream(t.path / "cfg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n";
  XdgFolders f(envOf({{"HOME", (t.path / "h").string()}, {"XDG_CONFIG_HOME", (t.path / "cfg").string()}}));
  EXPECT_EQ(f.Downloads(), t.path / "h/Elsewhere");
}

TEST(Folders, SubfoldersOfData) {
  TempDir t;
  XdgFolders f(envOf({{"HOME", t.path.string()}, {"XDG_DATA_HOME", (t.path / "d").string()}}));
  EXPECT_EQ(DataFolder(f), t.path / "d/Quillfen");
  EXPECT_EQ(KeptFolder(f), t.path / "d/Quillfen/Kept");
  EXPECT_EQ(SharesFolder(f), t.path / "d/Quillfen/Shares");
  // The key is kept apart from the data folder; earlier versions put it there.
  EXPECT_EQ(KeyFilePath(f), t.path / ".config/Quillfen/protect.key");
  EXPECT_EQ(OldKeyFilePath(f), t.path / "d/Quillfen/protect.key");
  XdgFolders c(envOf({{"HOME", t.path.string()}, {"XDG_CONFIG_HOME", (t.path / "c").string()}}));
  EXPECT_EQ(KeyFilePath(c), t.path / "c/Quillfen/protect.key");
}

// Sets environment variables for one test and puts them back.
struct EnvGuard {
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& k, const std::optional<std::string>& v) {
    // Only the first set of a name records the old value, so setting it twice still restores what
    // was there before the test. nullopt records that it was unset.
    if (!saved.contains(k)) {
      const char* old = ::getenv(k.c_str());
      saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
};

// A key file found beside the data moves to the settings folder; what it sealed still opens,
// and the data folder alone no longer holds what opens its records.
TEST(NewProtector, MovesTheKeyFileOutOfTheDataFolder) {
  TempDir t;
  // Declared after t, so it is destroyed first and the environment is back before the folder goes.
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no keyring: the key file is used
  // Without a bus address, D-Bus clients try a socket named bus in this folder; the temporary one
  // has none.
  env.set("XDG_RUNTIME_DIR", t.path.string());
  XdgFolders f(envOf({{"HOME", t.path.string()}, {"XDG_DATA_HOME", (t.path / "d").string()}}));
  fs::path old = t.path / "d/Quillfen/protect.key";
  auto sealed = KeyProtector(std::make_unique<FileKeyStore>(old)).Seal(ToBytes("kept link"));
  ASSERT_TRUE(sealed);

  auto p = NewProtector(f);
  ASSERT_NE(p, nullptr);
  auto opened = p->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(AsString(*opened), "kept link");
  EXPECT_FALSE(fs::exists(old));
  fs::path now = t.path / ".config/Quillfen/protect.key";
  struct stat st;
  ASSERT_EQ(::stat(now.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(now.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::recursive_directory_iterator(t.path / "d")) EXPECT_NE(e.path().filename(), "protect.key");

  // New seals use the moved key; a later start opens them as well.
  auto fresh = p->Seal(ToBytes("x"));
  ASSERT_TRUE(fresh);
  // A second protector stands for the later start: it has to get the key from disk.
  EXPECT_TRUE(NewProtector(f)->Open(*fresh));
  EXPECT_FALSE(fs::exists(old));
}

// Another key already at the new place (an older version ran after a newer one): both stay,
// and what either sealed opens.
TEST(NewProtector, KeepsBothKeysWhenTheyDiffer) {
  TempDir t;
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", t.path.string());
  XdgFolders f(envOf({{"HOME", t.path.string()}, {"XDG_DATA_HOME", (t.path / "d").string()}}));
  auto byOld = KeyProtector(std::make_unique<FileKeyStore>(OldKeyFilePath(f))).Seal(ToBytes("old"));
  auto byNew = KeyProtector(std::make_unique<FileKeyStore>(KeyFilePath(f))).Seal(ToBytes("new"));
  ASSERT_TRUE(byOld && byNew);
  auto p = NewProtector(f);
  ASSERT_NE(p, nullptr);
  auto a = p->Open(*byOld);
  auto b = p->Open(*byNew);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(AsString(*a), "old");
  EXPECT_EQ(AsString(*b), "new");
  // byOld was sealed with this file's key, so removing the file would lose that record.
  EXPECT_TRUE(fs::exists(OldKeyFilePath(f)));
}

TEST(FileKeyStore, MakesPrivateKeyOnceAndReusesIt) {
  TempDir t;
  fs::path file = t.path / "Quillfen/protect.key";
  auto k1 = FileKeyStore(file).Key();
  ASSERT_TRUE(k1) << k1.error().Text();
  EXPECT_EQ(k1->size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A new store object, so equality shows that the key came from the file.
  auto k2 = FileKeyStore(file).Key();
  ASSERT_TRUE(k2);
  EXPECT_EQ(*k1, *k2);
  // No temporary files are left beside it.
  int n = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) n += e.exists() ? 1 : 0;
  EXPECT_EQ(n, 1);
}

TEST(FileKeyStore, RacingMakersAgree) {
  TempDir t;
  fs::path file = t.path / "Quillfen/protect.key";
  // Sized up front: each thread writes its own slot and the vector does not move, so no lock is
  // needed.
  std::vector<Bytes> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      auto k = FileKeyStore(file).Key();
      if (k) keys[i] = *k;
    });
  }
  for (auto& th : threads) th.join();
  for (const Bytes& k : keys) EXPECT_EQ(k, keys[0]);
  // If every thread failed, the slots would be empty and equal; the size check catches that.
  EXPECT_EQ(keys[0].size(), 32u);
}

// Replacing a damaged key would hide the loss of whatever it had sealed, so the store must report
// it and leave the five bytes as they are.
TEST(FileKeyStore, DamagedKeyIsAnErrorAndLeftAlone) {
  TempDir t;
  fs::path file = t.path / "protect.key";
  std::ofstream(file) << "short";
  auto k = FileKeyStore(file).Key();
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().Text().find("damaged"), std::string::npos);
  EXPECT_EQ(fs::file_size(file), 5u);
}

// A key of 32 equal bytes, without a file. Stores with the same fill open each other's seals;
// different fills act as different users' keys.
class FixedKey : public KeyStore {
 public:
  explicit FixedKey(uint8_t fill) : key_(32, fill) {}
  Result<Bytes> Key() override { return key_; }

 private:
  Bytes key_;
};

TEST(KeyProtector, SealsAndOpens) {
  TempDir t;
  KeyProtector p(std::make_unique<FileKeyStore>(t.path / "k"));
  Bytes secret = ToBytes("https://example.org/s/AAAAAAAAAAAAAAAAAAAAAA#key");
  auto sealed = p.Seal(secret);
  ASSERT_TRUE(sealed);
  // Version byte, nonce, ciphertext as long as the secret, then the GCM tag: a one-byte secret
  // seals to 1 + 12 + 1 + 16 = 30 bytes.
  EXPECT_EQ(sealed->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(AsString(*sealed).find("example"), std::string::npos);
  auto again = p.Seal(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again);  // fresh nonce each time
  auto opened = KeyProtector(std::make_unique<FileKeyStore>(t.path / "k")).Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, secret);
}

TEST(KeyProtector, Errors) {
  KeyProtector p(std::make_unique<FixedKey>(1));
  KeyProtector other(std::make_unique<FixedKey>(2));
  EXPECT_EQ(p.Seal({}).error().Text(), "protect: nothing to seal");
  EXPECT_EQ(p.Open({}).error().Text(), "protect: nothing to open");
  auto sealed = p.Seal(ToBytes("x"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(other.Open(*sealed));  // another user's key
  Bytes tampered = *sealed;
  // The last byte belongs to the tag, so one flipped bit must make authentication fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(p.Open(tampered));
  // Of the 30 sealed bytes, 20 leave 7 after version and nonce, fewer than the tag's 16.
  Bytes cut(sealed->begin(), sealed->begin() + 20);
  EXPECT_FALSE(p.Open(cut));
  Bytes wrongVersion = *sealed;
  wrongVersion[0] = 2;
  EXPECT_FALSE(p.Open(wrongVersion));
}

// What either store sealed opens; what none of the keys at hand opens is "unavailable", since
// a key that is missing now cannot be told from one that never sealed it.
TEST(KeyProtector, OpensWithWhicheverStoreSealed) {
  std::vector<std::unique_ptr<KeyStore>> others;
  others.push_back(std::make_unique<FixedKey>(2));
  // Fill 1 is the main store and fill 2 an extra one; the note must turn up in the error when
  // neither fits.
  KeyProtector both(std::make_unique<FixedKey>(1), std::move(others), "a note");
  auto by1 = KeyProtector(std::make_unique<FixedKey>(1)).Seal(ToBytes("one"));
  auto by2 = KeyProtector(std::make_unique<FixedKey>(2)).Seal(ToBytes("two"));
  auto by3 = KeyProtector(std::make_unique<FixedKey>(3)).Seal(ToBytes("three"));
  ASSERT_TRUE(by1 && by2 && by3);
  EXPECT_EQ(AsString(*both.Open(*by1)), "one");
  EXPECT_EQ(AsString(*both.Open(*by2)), "two");
  auto none = both.Open(*by3);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsKeyUnavailable(none.error()));
  EXPECT_NE(none.error().Text().find("a note"), std::string::npos);
  // Seals use the first store only.
  auto sealed = both.Seal(ToBytes("x"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(KeyProtector(std::make_unique<FixedKey>(1)).Open(*sealed));
}

TEST(KeyProtector, EntropyIsTheAdditionalData) {
  // A seal made without the fixed entropy must not open.
  Bytes key(32, 7);
  Bytes nonce(12, 9);
  // Braces make one byte of value 1, the version, where parentheses would give a size. The nonce
  // follows, and Seal appends ciphertext and tag, which completes the layout that KeyProtector
  // reads.
  Bytes sealed{1};
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  crypto::AesGcm(key).Seal(nonce, {}, ToBytes("secret"), sealed);
  KeyProtector p(std::make_unique<FixedKey>(7));
  EXPECT_FALSE(p.Open(sealed));
  Bytes good{1};
  good.insert(good.end(), nonce.begin(), nonce.end());
  // Differs from the seal above in the additional data alone, so the refusal there came from the
  // missing entropy and not from a wrong layout.
  crypto::AesGcm(key).Seal(nonce, kProtectEntropy, ToBytes("secret"), good);
  auto opened = p.Open(good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsString(*opened), "secret");
}

TEST(NewProtector, AbsentWithoutDataFolder) {
  // An empty AppData stands for a system without a data folder; NewProtector must then return
  // null.
  struct NoData : Folders {
    fs::path Downloads() const override { return "/x"; }
    fs::path AppData() const override { return {}; }
  };
  EXPECT_EQ(NewProtector(NoData{}), nullptr);
}

}  // namespace
}  // namespace qf::platform
