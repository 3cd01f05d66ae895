// The file calls every system implements its own way, against the same expectations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one test. The destructor removes it, so it also goes when a failed ASSERT
// returns early.
struct Dir {
  fs::path path;
  Dir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qf-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Dir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // The stream is a temporary, closed at the end of its statement, so the data is written out
  // before the path is returned.
  fs::path file(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
    return path / name;
  }
};

TEST(Files, LookUpTellsWhatIsThere) {
  Dir d;
  d.file("f", "12345");
  fs::create_directory(d.path / "sub");
  auto f = LookUp(d.path / "f");
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->regular);
  EXPECT_EQ((*f)->size, 5);
  auto sub = LookUp(d.path / "sub");
  ASSERT_TRUE(sub && *sub);
  EXPECT_FALSE((*sub)->regular);
  auto none = LookUp(d.path / "none");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  // A missing parent folder counts as "nothing there", just like a missing file, and not as an
  // error.
  auto deeper = LookUp(d.path / "none" / "x");
  ASSERT_TRUE(deeper) << deeper.error().Text();
  EXPECT_FALSE(*deeper);
}

TEST(Files, RemoveFileTakesFilesOnly) {
  Dir d;
  d.file("f", "x");
  fs::create_directory(d.path / "sub");
  EXPECT_TRUE(RemoveFile(d.path / "f"));
  EXPECT_FALSE(fs::exists(d.path / "f"));
  EXPECT_TRUE(RemoveFile(d.path / "f"));  // already gone
  EXPECT_FALSE(RemoveFile(d.path / "sub"));
  EXPECT_TRUE(fs::is_directory(d.path / "sub"));
}

TEST(Files, OutputFileCutsWritesAndFlushes) {
  Dir d;
  auto p = d.file("f", "abcdefghij");
  auto f = OutputFile::OpenExisting(p);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f->Size(), 10);
  // Writing goes on from the cut: 10 bytes become 4, and 3 more make 7.
  ASSERT_TRUE(f->Truncate(4));
  std::string more = "XYZ";
  size_t done = 0;
  // Write may take fewer bytes than offered and returns how many it took, so the rest is offered
  // again.
  while (done < more.size()) {
    auto n = f->Write(AsBytes(more).subspan(done));
    ASSERT_TRUE(n) << n.error().Text();
    done += *n;
  }
  EXPECT_TRUE(f->Flush());
  EXPECT_EQ(*f->Size(), 7);
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ToString(*ReadFile(p)), "abcdXYZ");
}

TEST(Files, OutputFileOpensOnlyPlainFiles) {
  Dir d;
  fs::create_directory(d.path / "sub");
  auto sub = OutputFile::OpenExisting(d.path / "sub");
  ASSERT_FALSE(sub);
  // ErrNotRegular is kept for something that exists but is no plain file; a missing path fails
  // with another error.
  EXPECT_TRUE(Is(sub.error(), ErrNotRegular));
  auto none = OutputFile::OpenExisting(d.path / "none");
  ASSERT_FALSE(none);
  EXPECT_FALSE(Is(none.error(), ErrNotRegular));
  EXPECT_FALSE(fs::exists(d.path / "none"));  // never made
}

}  // namespace
}  // namespace qf
