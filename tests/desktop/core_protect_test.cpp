// The protector tells a key that is out of reach (or not at hand: nothing can tell a key that
// is away from one that never sealed the data) from sealed data that is bad.
#include <gtest/gtest.h>

#include "desktop/core_fakes.h"
#include "platform/protector.h"

namespace qf::desktop::testing {
namespace {

TEST(Protector, KeyUnavailableIsItsOwnError) {
  auto mine = makeProtector(1);
  auto other = makeProtector(2);
  auto sealed = mine.p->Seal(AsBytes("secret"));
  ASSERT_TRUE(sealed);

  // No key at hand opens it: "unavailable", so that nothing is thrown away for it.
  auto wrongKey = other.p->Open(*sealed);
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(platform::IsKeyUnavailable(wrongKey.error()));
  Bytes tampered = *sealed;
  tampered.back() ^= 1;
  auto badTag = mine.p->Open(tampered);
  ASSERT_FALSE(badTag);
  EXPECT_TRUE(platform::IsKeyUnavailable(badTag.error()));
  // Not even in the form this program seals: bad data.
  Bytes version = *sealed;
  version[0] = 9;
  auto badVersion = mine.p->Open(version);
  ASSERT_FALSE(badVersion);
  EXPECT_FALSE(platform::IsKeyUnavailable(badVersion.error()));

  // The key store cannot give the key: unavailable, for opening and sealing alike, and the
  // store's own words stay in the text.
  auto locked = makeProtector(1);
  *locked.down = true;
  auto open = locked.p->Open(*sealed);
  ASSERT_FALSE(open);
  EXPECT_TRUE(platform::IsKeyUnavailable(open.error()));
  EXPECT_NE(open.error().Text().find("locked"), std::string::npos);
  auto seal = locked.p->Seal(AsBytes("x"));
  ASSERT_FALSE(seal);
  EXPECT_TRUE(platform::IsKeyUnavailable(seal.error()));
  *locked.down = false;
  auto ok = locked.p->Open(*sealed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "secret");
}

TEST(Protector, UnreadableKeyFileIsUnavailable) {
  TempDir tmp;
  platform::KeyProtector p(std::make_unique<platform::FileKeyStore>(tmp.dir / "protect.key"));
  auto sealed = p.Seal(AsBytes("secret"));
  ASSERT_TRUE(sealed);
  // A key file that cannot be reached (here its folder is a file) is not a wrong key.
  auto blocked = tmp.file("notafolder", "x") / "protect.key";
  platform::KeyProtector fresh(std::make_unique<platform::FileKeyStore>(blocked));
  auto open = fresh.Open(*sealed);
  ASSERT_FALSE(open);
  EXPECT_TRUE(platform::IsKeyUnavailable(open.error())) << open.error().Text();
  EXPECT_TRUE(std::filesystem::exists(tmp.dir / "protect.key"));
}

}  // namespace
}  // namespace qf::desktop::testing
