/*
 * Checks that an Extractor built from an announced file list turns archive bytes, arriving in
 * pieces of varying size, back into files, and reports the first byte that differs from what it
 * expects. The usual path is a list, archiveOf for the matching bytes, Write or feed into the
 * extractor, then Close. A recording factory logs create, commit and abort by file index into a
 * SinkLog, which the tests compare. The corruption tests damage, cut or extend a good archive.
 * Wrong bytes must give ErrMismatch, while an abort or a local sink failure must not.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/crypto.h"
#include "zip_fixtures.h"
#include "zipstream/extractor.h"

namespace qf::zipstream {
namespace {

using wire::FileEntry;
using namespace qf::zipstream::ziptest;

std::string mismatchText(const std::string& rest) { return "the files do not match the announced list: " + rest; }

// File k must be committed before file k + 1 is created, so two files give create 0, commit 0,
// create 1, commit 1.
std::vector<std::string> cleanEvents(size_t n) {
  std::vector<std::string> ev;
  for (size_t k = 0; k < n; ++k) {
    ev.push_back("create " + std::to_string(k));
    ev.push_back("commit " + std::to_string(k));
  }
  return ev;
}

// Contents are regenerated, not kept: file k holds the pattern with seed k + 1, the numbering
// archiveOf uses too. An empty file still needs its entry in the log. A failing ASSERT_NE leaves
// this helper only, not the calling test.
void expectExtracted(const SinkLog& log, const std::vector<FileEntry>& list) {
  EXPECT_EQ(log.events, cleanEvents(list.size()));
  for (size_t k = 0; k < list.size(); ++k) {
    auto it = log.content.find(int(k));
    ASSERT_NE(it, log.content.end()) << k;
    EXPECT_EQ(it->second, patternBytes(k + 1, size_t(list[k].size))) << list[k].name;
  }
}

class ExtractorPieces : public ::testing::TestWithParam<size_t> {};

TEST_P(ExtractorPieces, RoundTripGivesSameFilesAndCommits) {
  // A stored block holds at most 65535 bytes, so 65535 fills one block, 65536 spills one byte into
  // a second, and 140000 needs three (65535 + 65535 + 8930).
  const std::vector<FileEntry> list{{"a.txt", 1000}, {"empty", 0}, {"größe.bin", 65535},
                                    {"日本.dat", 65536}, {"tail", 140000}};
  Bytes archive = archiveOf(list);
  SinkLog log;
  Extractor ex(list, recordingFactory(&log));
  ASSERT_TRUE(feed(ex, archive, GetParam()).has_value());
  EXPECT_TRUE(ex.Done());
  EXPECT_TRUE(ex.Close().has_value());
  expectExtracted(log, list);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ExtractorPieces, ::testing::Values(1, 7, 65536));

std::string randomName(std::mt19937_64& rng) {
  static const std::vector<std::string> parts{"a", "Z", "7", "-", ".", "ä", "ß", "日", "本", "😀", "é", "_"};
  std::string name;
  size_t len = 1 + rng() % 20;
  for (size_t k = 0; k < len; ++k) name += parts[rng() % parts.size()];
  return name;
}

// About one size in six is 0 and another one in six lies between 65534 and 65536; an even pick up
// to 200000 would rarely land there.
int64_t randomSize(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return 65535 + int64_t(rng() % 3) - 1;  // around the block boundary
    default: return int64_t(rng() % 200001);
  }
}

TEST(Extractor, RandomListsAndPieces) {
  // The fixed seed makes a failing round repeatable; SCOPED_TRACE names the round.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<FileEntry> list;
    size_t n = 2 + rng() % 7;
    // The "#k" suffix keeps names distinct even when the random parts repeat. The braces also fix
    // the order of the two rng calls: name first, then size.
    for (size_t k = 0; k < n; ++k) list.push_back({randomName(rng) + "#" + std::to_string(k), randomSize(rng)});
    Bytes archive = archiveOf(list);
    ASSERT_EQ(int64_t(archive.size()), Size(list));
    SinkLog log;
    Extractor ex(list, recordingFactory(&log));
    size_t at = 0;
    while (at < archive.size()) {
      // Half of the pieces are at most 16 bytes, which splits headers and descriptors; the others
      // reach 100000 bytes and can cover several records at once.
      size_t piece = rng() % 2 ? 1 + rng() % 16 : 1 + rng() % 100000;
      piece = std::min(piece, archive.size() - at);
      size_t consumed = 0;
      auto st = ex.Write(ByteView(archive).subspan(at, piece), &consumed);
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      ASSERT_EQ(consumed, piece);
      at += piece;
    }
    EXPECT_TRUE(ex.Close().has_value());
    expectExtracted(log, list);
  }
}

// Three files; the middle one spans two blocks.
class ExtractorCorruption : public ::testing::Test {
 protected:
  const std::vector<FileEntry> list{{"one.txt", 1000}, {"two.bin", 70000}, {"three", 5}};
  Bytes archive = archiveOf(list);
  ArchiveMap map = mapArchive(list);
  SinkLog log;
  // Declared after list and log because members are built in this order and destroyed in reverse:
  // the factory keeps a pointer to log.
  Extractor ex{list, recordingFactory(&log)};
};

TEST_F(ExtractorCorruption, FlippedDataBitShowsInThatFilesDescriptor) {
  // Skips the 30-byte local header, the 7-byte name "two.bin" and the 5-byte block header, then
  // goes 40000 bytes into the data.
  const int64_t dataAt = map.files[1].local + 30 + 7 + 5 + 40000;  // inside the first block
  archive[size_t(dataAt)] ^= 0x10;

  Bytes received = patternBytes(2, 70000);
  received[40000] ^= 0x10;
  const uint32_t bad = crypto::Crc32(received);
  // The CRC follows the descriptor's 4-byte signature, low byte first. The extractor compares it
  // with the CRC of what it received, so the reported offset is the first CRC byte where the two
  // differ; they may agree in leading bytes by chance.
  const uint8_t* good = archive.data() + map.files[1].descriptor + 4;
  int first = 0;
  while (first < 4 && good[first] == uint8_t(bad >> (8 * first))) ++first;
  ASSERT_LT(first, 4);

  auto st = feed(ex, archive, 4096);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrMismatch));
  EXPECT_EQ(st.error().Text(),
            mismatchText("unexpected byte at offset " + std::to_string(map.files[1].descriptor + 4 + first)));
  EXPECT_EQ(log.content[1], received);  // all of its data was written before the check
  EXPECT_EQ(log.events, (std::vector<std::string>{"create 0", "commit 0", "create 1", "abort 1"}));
  EXPECT_EQ(log.committed, std::vector<int>{0});
}

TEST_F(ExtractorCorruption, WrongNameByteCreatesNoFile) {
  const int64_t nameAt = map.files[1].local + 30 + 4;  // "two.bin": the '.'
  archive[size_t(nameAt)] = '_';
  auto st = feed(ex, archive, 7);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrMismatch));
  EXPECT_EQ(st.error().Text(), mismatchText("unexpected byte at offset " + std::to_string(nameAt)));
  // There is no "create 1": the name has to match before the file is created, so there is nothing
  // to abort.
  EXPECT_EQ(log.events, (std::vector<std::string>{"create 0", "commit 0"}));
}

TEST_F(ExtractorCorruption, ArchiveCutAfterLastDescriptorEndsEarly) {
  // Everything up to the central directory is valid, so Write succeeds and all three files are
  // committed. Only Close can tell that the rest never came, and it does not undo those commits.
  ASSERT_TRUE(ex.Write(ByteView(archive).first(size_t(map.cdStart))).has_value());
  EXPECT_EQ(log.committed, (std::vector<int>{0, 1, 2}));
  auto st = ex.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrMismatch));
  EXPECT_EQ(st.error().Text(), mismatchText("the archive ended early"));
}

TEST_F(ExtractorCorruption, CutInsideAFileAbortsIt) {
  // Stops one byte short of the descriptor's 4-byte signature. The data is complete by then, but
  // without a checked CRC the file must not be committed.
  ASSERT_TRUE(ex.Write(ByteView(archive).first(size_t(map.files[1].descriptor + 3))).has_value());
  EXPECT_FALSE(ex.Close().has_value());
  EXPECT_EQ(log.events, (std::vector<std::string>{"create 0", "commit 0", "create 1", "abort 1"}));
}

TEST_F(ExtractorCorruption, BytesAfterTheEnd) {
  archive.push_back(0);
  size_t consumed = 0;
  auto st = ex.Write(archive, &consumed);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrMismatch));
  EXPECT_EQ(st.error().Text(), mismatchText("data after the end of the archive"));
  // The valid part counts as consumed and only the extra byte is refused; Done stays true although
  // Write failed.
  EXPECT_EQ(consumed, archive.size() - 1);
  EXPECT_TRUE(ex.Done());
  EXPECT_EQ(log.committed, (std::vector<int>{0, 1, 2}));
}

TEST_F(ExtractorCorruption, FirstErrorIsSticky) {
  archive[size_t(map.files[2].local)] ^= 1;
  size_t consumed = 0;
  auto first = ex.Write(archive, &consumed);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(consumed, size_t(map.files[2].local));
  // Skips the bad byte, so the remaining input is good again; the extractor must still refuse it
  // with the first error and consume nothing.
  auto later = ex.Write(ByteView(archive).subspan(consumed + 1), &consumed);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().SameAs(first.error()));
  EXPECT_EQ(consumed, 0u);
  // An Abort after a failure must not replace the error that Close reports.
  ex.Abort();
  auto closed = ex.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().SameAs(first.error()));
  EXPECT_FALSE(Is(closed.error(), ErrAborted));
}

TEST_F(ExtractorCorruption, AbortDiscardsTheFileInProgress) {
  // Of these 100 bytes 42 are headers and name (30 + 7 + 5), so 58 data bytes have reached file 1
  // when the abort comes.
  ASSERT_TRUE(ex.Write(ByteView(archive).first(size_t(map.files[1].local + 100))).has_value());
  ex.Abort();
  auto st = ex.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrAborted));
  EXPECT_FALSE(Is(st.error(), ErrMismatch));
  EXPECT_EQ(st.error().Text(), "transfer aborted");
  EXPECT_EQ(log.events, (std::vector<std::string>{"create 0", "commit 0", "create 1", "abort 1"}));
}

// Local failures come back as they are, not as a protocol error.
TEST_F(ExtractorCorruption, LocalFailuresAreNotMismatches) {
  struct Case {
    const char* what;
    void (*arm)(SinkLog&);
    std::string error;
    std::vector<std::string> events;
  };
  // Each failure hits file 1. A failed create leaves nothing to abort, a failed write is followed
  // by an abort, and a failed commit is not.
  const std::vector<Case> cases{
      {"create", [](SinkLog& l) { l.failCreate = 1; }, "cannot create", {"create 0", "commit 0", "create 1"}},
      {"write", [](SinkLog& l) { l.failWrite = 1; }, "disk full", {"create 0", "commit 0", "create 1", "abort 1"}},
      {"commit", [](SinkLog& l) { l.failCommit = 1; }, "rename failed", {"create 0", "commit 0", "create 1", "commit 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SinkLog l;
    c.arm(l);
    Extractor e(list, recordingFactory(&l));
    auto st = feed(e, archive, 65536);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_FALSE(Is(st.error(), ErrMismatch));
    EXPECT_EQ(l.events, c.events);
  }
}

TEST(Extractor, TwoEmptyFiles) {
  const std::vector<FileEntry> list{{"a", 0}, {"b", 0}};
  Bytes archive = archiveOf(list);
  // Per file 31 (header and name) + 5 (block header) + 16 (descriptor) + 47 (directory entry) =
  // 99; twice that plus the 22-byte end record is 220.
  ASSERT_EQ(archive.size(), 220u);
  SinkLog log;
  Extractor ex(list, recordingFactory(&log));
  ASSERT_TRUE(ex.Write(archive).has_value());
  ASSERT_TRUE(ex.Close().has_value());
  expectExtracted(log, list);
  EXPECT_TRUE(log.content[0].empty());
  EXPECT_TRUE(log.content[1].empty());
}

}  // namespace
}  // namespace qf::zipstream
