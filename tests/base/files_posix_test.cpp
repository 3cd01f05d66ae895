// What the POSIX implementation of the state files promises beyond the portable one: owner-only
// modes, and no write through a link planted at the temporary name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"

namespace qf {
namespace {

TEST(FilesPosix, StateIsOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("qf-base-mode-" + std::to_string(::getpid()));
  ASSERT_TRUE(MakeStateDir(dir / "state").has_value());
  EXPECT_EQ(std::filesystem::status(dir / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto file = dir / "state" / "x.json";
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes("one")).has_value());
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes("two")).has_value());
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// Someone who can write the folder plants the temporary name as a link to another file, or
// leaves a file with wider permissions there: neither is written through or reused.
TEST(FilesPosix, AtomicReplaceNeverWritesThroughThePlantedTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("qf-base-link-" + std::to_string(::getpid()));
  ASSERT_TRUE(MakeStateDir(dir).has_value());
  auto victim = dir / "victim";
  ASSERT_TRUE(WriteFileAtomic(victim, AsBytes("keep me")).has_value());
  auto file = dir / "x.json";
  std::filesystem::create_symlink(victim, file.string() + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes("state")).has_value());
  EXPECT_EQ(ToString(*ReadFile(victim)), "keep me");
  EXPECT_EQ(ToString(*ReadFile(file)), "state");
  EXPECT_FALSE(std::filesystem::is_symlink(file));

  auto other = dir / "y.json";
  {
    std::FILE* f = std::fopen((other.string() + ".tmp").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  std::filesystem::permissions(other.string() + ".tmp", std::filesystem::perms::all);
  ASSERT_TRUE(WriteFileAtomic(other, AsBytes("y")).has_value());
  EXPECT_EQ(std::filesystem::status(other).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qf
