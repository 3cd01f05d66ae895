#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "keep/kept.h"
#include "keep/pattern.h"
#include "keep/temp_dir.h"
#include "keep/writer.h"

namespace qf::keep {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  auto b = ReadFile(p);
  return b ? ToString(*b) : std::string("<unreadable>");
}

TEST(OpenPart, CutsToStartAndAppends) {
  TempDir d;
  fs::path p = d.sized("f.part", 3 * 65536 + 10);
  auto f = OpenPart(p, 2);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(fs::file_size(p), 2u * 65536);
  Writer w(std::move(*f), 2 * 65536, nullptr);
  ASSERT_TRUE(w.Write(AsBytes("tail")));
  ASSERT_TRUE(w.Close());
  std::string all = readAll(p);
  EXPECT_EQ(all.size(), 2u * 65536 + 4);
  EXPECT_EQ(all.substr(2 * 65536), "tail");
}

TEST(OpenPart, Refuses) {
  TempDir d;
  d.write("real.part", std::string(70000, 'x'));
  // The C++ library on Windows makes no links; there the base tests make one with the system's call.
  std::error_code noLink;
  fs::create_symlink(d.path / "real.part", d.path / "link.part", noLink);
  if (noLink) std::printf("no link case here: %s\n", noLink.message().c_str());
  fs::create_directory(d.path / "dir.part");
  d.write("short.part", std::string(1000, 'x'));
  struct {
    std::string name;
    int64_t start;
    std::string want;  // empty: any error
  } cases[] = {{"link.part", 0, "keep: the part is not a regular file"},
               {"dir.part", 0, "keep: the part is not a regular file"},
               {"missing.part", 0, ""},
               {"short.part", 1, "keep: the part is shorter than where it continues"}};
  for (const auto& c : cases) {
    if (noLink && c.name == "link.part") continue;
    auto f = OpenPart(d.path / c.name, c.start);
    ASSERT_FALSE(f) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(f.error().Text(), c.want) << c.name;
    }
  }
  // Nothing was cut by a refusal, and the link's target is untouched.
  EXPECT_EQ(fs::file_size(d.path / "real.part"), 70000u);
  EXPECT_EQ(fs::file_size(d.path / "short.part"), 1000u);
}

TEST(Writer, FlushesEveryNBytesAndOnClose) {
  TempDir d;
  fs::path p = d.sized("f.part", 0);
  std::vector<int64_t> synced;
  FakeClock clock;
  {
    auto f = OpenPart(p, 0);
    ASSERT_TRUE(f);
    Writer w(std::move(*f), 0, [&](int64_t n) { synced.push_back(n); }, 100, clock);
    std::string piece(40, 'a');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write(AsBytes(piece)));
    w.WaitFlushed();
    EXPECT_EQ(synced, (std::vector<int64_t>{120}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write(AsBytes(piece)));
    w.WaitFlushed();
    EXPECT_EQ(synced, (std::vector<int64_t>{120, 240}));
    ASSERT_TRUE(w.Write(AsBytes("z")));
    EXPECT_EQ(w.Synced(), 240);
    EXPECT_EQ(w.Written(), 241);
    ASSERT_TRUE(w.Close());
    EXPECT_TRUE(w.Close());  // only once
  }
  EXPECT_EQ(synced, (std::vector<int64_t>{120, 240, 241}));
  EXPECT_EQ(fs::file_size(p), 241u);
}

TEST(Writer, FlushesOnAWriteTenSecondsLater) {
  TempDir d;
  fs::path p = d.sized("f.part", 65536);
  std::vector<int64_t> synced;
  FakeClock clock;
  auto f = OpenPart(p, 1);
  ASSERT_TRUE(f);
  Writer w(std::move(*f), 65536, [&](int64_t n) { synced.push_back(n); }, kSyncEvery, clock);
  ASSERT_TRUE(w.Write(AsBytes("abc")));
  clock.Advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(w.Write(AsBytes("d")));
  w.WaitFlushed();
  EXPECT_TRUE(synced.empty());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(w.Write(AsBytes("e")));
  w.WaitFlushed();
  EXPECT_EQ(synced, (std::vector<int64_t>{65536 + 5}));
  // Time alone does not flush when nothing is unflushed.
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(w.Write(AsBytes("")));
  w.WaitFlushed();
  EXPECT_EQ(synced.size(), 1u);
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(synced.size(), 1u);  // close had nothing left to flush
}

// A flush that takes long (a busy disk; here the record's save waits) holds up no write: the
// writes go on meanwhile, and the flushes that were asked for in between come as one.
TEST(Writer, ASlowFlushHoldsUpNoWrite) {
  TempDir d;
  fs::path p = d.sized("f.part", 0);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, inside = false;
  int calls = 0, atOnce = 0, mostAtOnce = 0;
  std::vector<int64_t> synced;
  auto onSync = [&](int64_t n) {
    std::unique_lock lk(mu);
    mostAtOnce = std::max(mostAtOnce, ++atOnce);
    synced.push_back(n);
    if (++calls == 1) {
      inside = true;
      cv.notify_all();
      // Bounded, so that a writer that waits for its flush fails this test instead of hanging it.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    }
    --atOnce;
  };
  FakeClock clock;
  auto f = OpenPart(p, 0);
  ASSERT_TRUE(f);
  Writer w(std::move(*f), 0, onSync, 100, clock);
  std::string piece(100, 'a');
  ASSERT_TRUE(w.Write(AsBytes(piece)));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  // The first flush is stuck in its record's save; five more flushes' worth of writes go through.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Write(AsBytes(piece)));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(synced, (std::vector<int64_t>{100})) << "a write waited for a flush";
    release = true;
  }
  cv.notify_all();
  w.WaitFlushed();
  EXPECT_EQ(w.Synced(), 600);
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(synced, (std::vector<int64_t>{100, 600}));
  EXPECT_EQ(mostAtOnce, 1);
  EXPECT_EQ(fs::file_size(p), 600u);
}

TEST(Writer, WriteErrorsAreSaveErrors) {
  TempDir d;
  fs::path p = d.sized("f.part", 0);
  auto f = OpenPart(p, 0);
  ASSERT_TRUE(f);
  Writer w(std::move(*f), 0, nullptr);
  ASSERT_TRUE(w.Close());
  auto r = w.Write(AsBytes("late"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsSaveError(r.error()));
  EXPECT_TRUE(r.error().Text().starts_with("save: "));
}

}  // namespace
}  // namespace qf::keep
