/*
 * Checks the producing side: a Stream takes a list of Sources, each an announced entry with a
 * function that opens its reader, and hands out the archive through Read until it returns 0. The
 * bytes must equal archiveOf whatever the buffer and source read sizes are, and each Read must
 * stop at a segment boundary of the Layout. Other tests cover sources whose real length differs
 * from the announced one, errors that stay once raised, and the closing of readers. The last one
 * repeats the comparison with files on disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zip_fixtures.h"
#include "zipstream/stream.h"

namespace qf::zipstream {
namespace {

using wire::FileEntry;
using namespace qf::zipstream::ziptest;

// Covers no block data, a partly filled block, one full block, one byte more than a block, and
// four blocks (200000 = 3 * 65535 + 3395).
const std::vector<FileEntry> kMixed{{"a.txt", 100}, {"empty", 0}, {"b.bin", 65535}, {"c.bin", 65536},
                                    {"größe.dat", 200000}};

TEST(Stream, SameBytesWhateverTheBufferAndReadSizes) {
  Bytes reference = archiveOf(kMixed);
  ASSERT_EQ(int64_t(reference.size()), Size(kMixed));
  struct Case {
    size_t buf;
    size_t maxRead;  // how much the source hands out per call
  };
  // The pairs cover a buffer smaller than a header, a source that returns less than was asked for,
  // and a buffer larger than any block.
  for (auto c : std::vector<Case>{{1, SIZE_MAX}, {7, 3}, {4096, 1000}, {65536, SIZE_MAX}, {1 << 20, 777}}) {
    SCOPED_TRACE(::testing::Message() << c.buf << "/" << c.maxRead);
    std::vector<Source> sources;
    for (size_t k = 0; k < kMixed.size(); ++k)
      sources.push_back(genSource(kMixed[k].name, kMixed[k].size, k + 1, -1, c.maxRead));
    Stream s = Stream::New(std::move(sources));
    auto got = readAll(s, c.buf);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, reference);
  }
}

// Every Read returns bytes of one segment only, and file bytes as far as the block allows.
TEST(Stream, ReadNeverMixesFixedAndFileBytes) {
  // A second Layout of the same list gives the expected boundaries: after each step, lay.pos is
  // the end offset of that segment.
  Layout lay = newLayout(kMixed);
  std::vector<std::pair<int64_t, bool>> segEnds;  // end offset, is data
  for (Step s = lay.next(); s.kind != Step::finished; s = lay.next())
    segEnds.push_back({lay.pos, s.kind == Step::data});

  Stream s = Stream::New(genSources(kMixed));
  // At 1 MiB the buffer is larger than any segment here, so it is never the reason why a Read
  // stops.
  Bytes buf(1 << 20);
  int64_t pos = 0;
  size_t seg = 0;
  for (;;) {
    auto n = s.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    pos += int64_t(*n);
    ASSERT_LT(seg, segEnds.size());
    // A big buffer gets each segment whole in one Read.
    EXPECT_EQ(pos, segEnds[seg].first) << "segment " << seg;
    ++seg;
  }
  EXPECT_EQ(seg, segEnds.size());
}

TEST(Stream, ZeroLengthBufferReadsNothing) {
  Stream s = Stream::New(genSources(kMixed));
  // Read returns 0 here as it does at the end, so the full read afterwards proves that the stream
  // neither ended nor lost bytes.
  auto n = s.Read(std::span<uint8_t>());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  auto all = readAll(s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(int64_t(all->size()), Size(kMixed));
}

// Offsets come from the announced sizes, which is what the stream's headers are built from, not
// from what a source really delivers.
int64_t descriptorOffset(const std::vector<FileEntry>& list, size_t idx) {
  return mapArchive(list).files[idx].descriptor;
}

TEST(Stream, SourcesThatChangedSizeFailStickyAtTheirDescriptor) {
  struct Case {
    const char* what;
    int64_t announced, actual;
    std::string error;
    int64_t producedBeforeDescriptor;  // bytes produced relative to the descriptor's offset
  };
  // A shrunk file fails where its first missing byte should be: 69999 of 70000 bytes go out, so
  // production stops 1 before the descriptor. A grown file delivers just the announced bytes and
  // fails before the descriptor, so the difference is 0. This holds for an announced size of 0
  // too.
  const std::vector<Case> cases{
      {"shrank by one", 70000, 69999, "mid.bin is shorter than announced", -1},
      {"shrank to nothing", 10, 0, "mid.bin is shorter than announced", -10},
      {"grew by one", 70000, 70001, "mid.bin is longer than announced", 0},
      {"empty file grew", 0, 5, "mid.bin is longer than announced", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Source> sources{genSource("first", 10, 1), genSource("mid.bin", c.announced, 2, c.actual),
                                genSource("last", 10, 3)};
    // Must be taken before the sources are moved into the stream.
    auto list = entriesOf(sources);
    Stream s = Stream::New(std::move(sources));
    Bytes buf(4096);
    int64_t produced = 0;
    std::optional<Error> err;
    for (;;) {
      auto n = s.Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      // A return of 0 means the archive is complete, which would hide the size change and keep
      // this loop running.
      ASSERT_NE(*n, 0u) << "archive ended without an error";
      produced += int64_t(*n);
    }
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(produced, descriptorOffset(list, 1) + c.producedBeforeDescriptor);
    auto again = s.Read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().SameAs(*err));
  }
}

TEST(Stream, OpenErrorIsSticky) {
  std::vector<Source> sources{genSource("a", 5, 1),
                              Source{{"b", 5}, []() -> Result<std::unique_ptr<Reader>> { return Fail("open b: denied"); }}};
  // New has no way to report a failure, so the error of an opener shows in Read, and the next Read
  // must repeat it.
  Stream s = Stream::New(std::move(sources));
  auto r = readAll(s, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open b: denied");
  Bytes buf(10);
  auto again = s.Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameAs(r.error()));
}

TEST(Stream, EveryReaderIsClosedOnce) {
  int closes = 0;
  std::vector<Source> sources;
  // Sizes are 0, 40000, 80000 and 120000, so the empty file's reader is counted as well.
  for (int k = 0; k < 4; ++k) sources.push_back(genSource("f" + std::to_string(k), k * 40000, k, -1, SIZE_MAX, &closes));
  Stream s = Stream::New(std::move(sources));
  ASSERT_TRUE(readAll(s).has_value());
  // The readers are already closed when the archive has been read to its end; the later Close must
  // not close them again.
  EXPECT_EQ(closes, 4);
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_EQ(closes, 4);
}

TEST(Stream, CloseMidFileClosesItsReader) {
  int closes = 0;
  Stream s = Stream::New({genSource("a", 100000, 1, -1, SIZE_MAX, &closes), genSource("b", 1, 2)});
  Bytes buf(1000);
  // The first two reads return the local header and the block header, the other three 1000 data
  // bytes each, so the reader of "a" is open. Only "a" has the counter.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(s.Read(buf).has_value());
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(s.Read(buf).has_value());  // the stream is done with
}

TEST(Stream, FileSourceReadsFilesOnDisk) {
  auto dir = std::filesystem::temp_directory_path() / ("qf_zip_src_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Source> sources;
  for (size_t k = 0; k < kMixed.size(); ++k) {
    Bytes content = patternBytes(k + 1, size_t(kMixed[k].size));
    // The temporary ofstream is destroyed at the end of this statement, so the content is flushed
    // before the stream opens the file.
    std::ofstream(dir / kMixed[k].name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
    sources.push_back(FileSource(kMixed[k], dir / kMixed[k].name));
  }
  Stream s = Stream::New(std::move(sources));
  auto got = readAll(s, 65536);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, archiveOf(kMixed));

  // Neither path exists; the error has to name the first one.
  Stream missing = Stream::New({FileSource({"gone", 1}, dir / "gone"), FileSource({"x", 1}, dir / "x")});
  auto r = readAll(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("gone"), std::string::npos) << r.error().Text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qf::zipstream
