// The single-file flow as the receiver runs it: a fresh save with a kept record, an interruption,
// loading the kept record after a restart, continuing at its chunk, and finishing.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "desktop/save.h"
#include "keep/kept.h"
#include "sanitize/sanitize.h"

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kShare = "AAECAwQFBgcICQoLDA0ODw";
const std::string kHex = "000102030405060708090a0b0c0d0e0f";
const std::string kFID = "EBESExQVFhcYGRobHB0eHw";

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + 7) & 0xff);
  return s;
}

TEST(SingleFlow, InterruptedKeptContinuedFinished) {
  std::string tmpl = (fs::temp_directory_path() / "qf-flow-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::path downloads = root / "Downloads";
  fs::path kept = root / "data/Quillfen/Kept";
  const std::string file = content(1000000);
  const TimePoint now = SystemClock().Now();

  // First run: 300000 bytes arrive, then the connection drops.
  {
    auto s = newSingle(downloads, "movie.mkv");
    ASSERT_TRUE(s);
    keep::KeepAnnouncement offer{kShare, "movie.mkv", int64_t(file.size()), kFID, false, 0};
    auto rec = keep::keepRecord(kept, std::nullopt, offer, s->part, "https://h/s/x#y", nullptr, now);
    ASSERT_TRUE(rec);
    auto w = s->writer(0, rec->onSync);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(AsBytes(std::string_view(file).substr(0, 300000))));
    ASSERT_TRUE((*w)->Close());  // closing flushes and updates the record
  }
  auto onDisk = keep::Load(kept / (kHex + ".json"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Bytes, 300000);

  // After a restart: the kept record says where to continue.
  auto k = keep::loadKept(kept, kHex, {downloads, [](std::string_view n) { return sanitize::SafeFileName(n); }}, now);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kept, 4 * 65536);
  int64_t start = k->kept / keep::kChunk;
  SingleSaver s = singleOf(k->rec.Part, k->rec.Name);
  keep::KeepAnnouncement again{kShare, "movie.mkv", int64_t(file.size()), kFID, false, start};
  auto rec = keep::keepRecord(kept, k->rec, again, s.part, "", nullptr, now);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rec.Started, k->rec.Started);
  auto w = s.writer(start, rec->onSync);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view(file).substr(size_t(start * keep::kChunk)))));
  ASSERT_TRUE((*w)->Close());
  s.finish();
  fs::remove(kept / (kHex + ".json"));  // the receiver forgets the record once placed

  EXPECT_EQ(s.final, downloads / "movie.mkv");
  auto got = ReadFile(s.final);
  ASSERT_TRUE(got);
  EXPECT_TRUE(ToString(*got) == file);
  EXPECT_FALSE(fs::exists(s.part));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::desktop
