// A real zip64 archive of about 4 GiB, streamed from generated sources to a temporary file,
// checked by unzip and by our own extractor at the same time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "zip_fixtures.h"

namespace qf::zipstream {
namespace {

namespace fs = std::filesystem;
using wire::FileEntry;
using namespace qf::zipstream::ziptest;

// Counts bytes; the extractor has already checked them against the CRC.
class CountingFile final : public File {
 public:
  explicit CountingFile(std::vector<int64_t>* sizes, int idx) : sizes_(sizes), idx_(idx) {}
  Result<size_t> Write(ByteView data) override {
    bytes_ += int64_t(data.size());
    return data.size();
  }
  // The count is published only here, so a file that is aborted or never finished leaves its slot
  // untouched.
  Status Commit() override {
    (*sizes_)[size_t(idx_)] = bytes_;
    return {};
  }
  void Abort() override {}

 private:
  std::vector<int64_t>* sizes_;
  int idx_;
  int64_t bytes_ = 0;
};

// The second file grows by half the remaining gap, at least one byte, so the size limit is
// approached without a large overshoot: a gap of 5 closes in steps of 2, 1, 1, 1 if each byte adds
// one. Both files stay below 4 GiB, so the archive's total is what crosses the limit.
TEST(Zip64, FourGigabyteArchiveOpensInUnzip) {
  // One byte past the largest classic archive.
  std::vector<FileEntry> list{{"first.bin", int64_t(1) << 31}, {"second.bin", 0}, {"tail ü.txt", 100}};
  while (layoutSize(list, false) < 0xFFFFFFFF) list[1].size += std::max<int64_t>(1, (0xFFFFFFFF - layoutSize(list, false)) / 2);
  ASSERT_TRUE(Zip64(list));
  const int64_t size = Size(list);

  fs::path dir = fs::temp_directory_path();
  auto space = fs::space(dir);
  if (space.available < (uint64_t(5) << 30)) {
    GTEST_SKIP() << "needs 5 GiB free in " << dir << ", has " << (space.available >> 20) << " MiB";
  }
  fs::path zip = dir / ("qf_zip64_" + std::to_string(::getpid()) + ".zip");
  // The destructor also runs when an ASSERT returns early, so the huge file does not stay behind.
  // The error_code overload keeps it from throwing.
  struct RemoveAtEnd {
    fs::path p;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{zip};
  FILE* out = std::fopen(zip.c_str(), "wb");
  ASSERT_NE(out, nullptr);

  // Starting at -1 tells a file that was never committed from one committed with 0 bytes.
  std::vector<int64_t> committed(list.size(), -1);
  Extractor ex(list, [&](int idx, const FileEntry&) -> Result<std::unique_ptr<File>> {
    return std::make_unique<CountingFile>(&committed, idx);
  });
  Stream s = Stream::New(genSources(list));
  Bytes buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = s.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    // The same block goes to disk and to the extractor, so one pass serves both checks and memory
    // use stays at one buffer.
    ASSERT_EQ(std::fwrite(buf.data(), 1, *n, out), *n);
    ASSERT_TRUE(ex.Write(ByteView(buf).first(*n)).has_value());
    total += int64_t(*n);
  }
  // Closing flushes the last buffered bytes, so a late write error shows here, and unzip then sees
  // the complete file.
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(total, size);
  EXPECT_TRUE(ex.Close().has_value());
  for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(committed[k], list[k].size) << k;

  // Testing with -t reads the entries without extracting them, so no second 4 GiB is needed on
  // disk.
  FILE* p = ::popen(("LC_ALL=C.UTF-8 unzip -t " + zip.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char line[4096];
  size_t got;
  while ((got = std::fread(line, 1, sizeof line, p)) > 0) output.append(line, got);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
}

}  // namespace
}  // namespace qf::zipstream
