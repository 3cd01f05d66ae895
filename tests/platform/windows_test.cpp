#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <string>

#include "platform/system.h"
#include "platform/windows/dpapi_protector.h"
#include "platform/windows/known_folders.h"

namespace qf::platform {
namespace {

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

TEST(DpapiProtector, SealsAndOpensEverySize) {
  DpapiProtector p;
  for (size_t n : {size_t{1}, size_t{48}, size_t{4096}, size_t{300000}}) {
    Bytes plain = pattern(n);
    auto sealed = p.Seal(plain);
    ASSERT_TRUE(sealed) << n << ": " << sealed.error().Text();
    EXPECT_GT(sealed->size(), plain.size());
    EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.begin() + std::min<size_t>(n, 32)),
              sealed->end())
        << n;
    auto opened = p.Open(*sealed);
    ASSERT_TRUE(opened) << n << ": " << opened.error().Text();
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST(DpapiProtector, EmptyInputIsRefused) {
  DpapiProtector p;
  auto s = p.Seal({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "dpapi: nothing to seal");
  auto o = p.Open({});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "dpapi: nothing to open");
}

TEST(DpapiProtector, DamagedSealFailsAsNotOurs) {
  DpapiProtector p;
  auto sealed = p.Seal(ToBytes("a kept link"));
  ASSERT_TRUE(sealed);
  // The version at the front and the signature at the end; Wine does not check every header
  // byte in between, Windows does.
  for (size_t at : {size_t{0}, sealed->size() - 20, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 0x40;
    auto o = p.Open(bad);
    ASSERT_FALSE(o) << at;
    EXPECT_FALSE(IsKeyUnavailable(o.error())) << at;
  }
}

// The fixed entropy is part of every seal: without it, or with another, nothing opens.
TEST(DpapiProtector, EntropyIsBoundToTheSeal) {
  DpapiProtector p;
  auto sealed = p.Seal(ToBytes("secret"));
  ASSERT_TRUE(sealed);
  DATA_BLOB in{static_cast<DWORD>(sealed->size()), sealed->data()}, out{};
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));

  Bytes plain = ToBytes("secret");
  std::string other(48, 'x');
  DATA_BLOB pin{static_cast<DWORD>(plain.size()), plain.data()};
  DATA_BLOB ent{48, reinterpret_cast<BYTE*>(other.data())}, foreign{};
  ASSERT_TRUE(CryptProtectData(&pin, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &foreign));
  Bytes f(foreign.pbData, foreign.pbData + foreign.cbData);
  LocalFree(foreign.pbData);
  EXPECT_FALSE(p.Open(f));
}

// What earlier versions sealed opens only with the same 48 bytes.
TEST(DpapiProtector, EntropyNeverChanges) {
  std::string text(kProtectEntropy.begin(), kProtectEntropy.end());
  EXPECT_EQ(text, "Quillfen kept secrets of this user / v1 / 48 by.");
}

TEST(KnownFolders, AreAbsoluteAndExist) {
  KnownFolders f;
  for (const auto& d : {f.Downloads(), f.AppData()}) {
    ASSERT_FALSE(d.empty());
    EXPECT_TRUE(d.is_absolute()) << d.string();
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(f.AppData(), ec)) << f.AppData().string();
  EXPECT_EQ(DataFolder(f), f.AppData() / "Quillfen");
}

TEST(System, FactoryGivesThisSystemsKinds) {
  auto folders = NewFolders();
  ASSERT_TRUE(folders);
  EXPECT_NE(dynamic_cast<KnownFolders*>(folders.get()), nullptr);
  auto protector = NewProtector(*folders);
  ASSERT_TRUE(protector);
  auto sealed = protector->Seal(ToBytes("x"));
  ASSERT_TRUE(sealed);
  auto opened = DpapiProtector().Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, ToBytes("x"));
}

}  // namespace
}  // namespace qf::platform
