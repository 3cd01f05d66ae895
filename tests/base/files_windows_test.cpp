// Links made with the system's own call (the C++ library on Windows makes none): a link at the
// last component is looked at, never through.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

TEST(FilesWindows, LinksAreNeverFollowed) {
  fs::path dir = fs::temp_directory_path() / ("qf-files-link-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  std::ofstream(dir / "target", std::ios::binary) << "keep me";
  fs::path link = dir / "link.part";
  if (!CreateSymbolicLinkW(link.c_str(), (dir / "target").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    DWORD err = GetLastError();
    fs::remove_all(dir);
    GTEST_SKIP() << "no symbolic links here (error " << err << ")";
  }
  // Wine 8 says it made the link and makes none.
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the link was reported made but is not there";
  }
  auto seen = LookUp(link);
  ASSERT_TRUE(seen) << seen.error().Text();
  ASSERT_TRUE(*seen) << "the link was not seen";
  EXPECT_FALSE((*seen)->regular);
  auto f = OutputFile::OpenExisting(link);
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrNotRegular));
  EXPECT_TRUE(RemoveFile(link));
  EXPECT_EQ(ToString(*ReadFile(dir / "target")), "keep me");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qf
