/*
 * Checks the byte layout of the archive that follows from a file list alone, in the classic and
 * the zip64 form. Most tests step a Layout to its end through walk, which collects the fixed
 * records and only counts file data, so sizes of several GiB cost no memory. The collected length
 * is compared with the computed Size, and expectRecords reads the records field by field at their
 * ZIP offsets. justBelowSwitch supplies the list on the edge between the two forms; one byte more
 * must switch the whole archive.
 */
#include <gtest/gtest.h>

#include "zip_fixtures.h"
#include "zipstream/layout.h"

namespace qf::zipstream {
namespace {

using wire::FileEntry;
using namespace qf::zipstream::ziptest;

struct RawRecord {
  Stage at;  // the stage that produced it
  Bytes bytes;
};

// Runs a layout to the end without data; returns its fixed records and the total length.
std::vector<RawRecord> walk(Layout& lay, int64_t* total) {
  std::vector<RawRecord> out;
  int64_t n = 0;
  for (;;) {
    // Read before next(), which moves the layout on to the following stage.
    Stage before = lay.st;
    Step s = lay.next();
    if (s.kind == Step::finished) break;
    if (s.kind == Step::data) {
      n += s.count;
      continue;
    }
    // The directory comes out of a call that starts in stLocal, when no file is left, and ends in
    // stEnd. Without the relabelling it would be checked as one more local header.
    if (before == stLocal && lay.st == stEnd) before = stDirectory;  // after the last file
    out.push_back({before, Bytes(s.bytes.begin(), s.bytes.end())});
    n += int64_t(s.bytes.size());
  }
  *total = n;
  EXPECT_EQ(lay.pos, n);
  return out;
}

// Two files whose classic archive is exactly 0xFFFFFFFE bytes long: the largest that stays classic.
std::vector<FileEntry> justBelowSwitch() {
  std::vector<FileEntry> list{{"a", int64_t(1) << 31}, {"b", 0}};
  int64_t want = 0xFFFFFFFE;
  // This first guess ignores the 5-byte block headers that b itself needs, so it is over 160000
  // bytes too long; the loops then correct it. A byte that opens a new block adds 6 to the length,
  // so some lengths cannot be reached, which the EXPECT below would show.
  list[1].size = want - layoutSize(list, false);
  while (layoutSize(list, false) > want) --list[1].size;
  while (layoutSize(list, false) < want) ++list[1].size;
  EXPECT_EQ(layoutSize(list, false), want);
  return list;
}

TEST(Layout, TwoEmptyFilesMake220Bytes) {
  std::vector<FileEntry> list{{"a", 0}, {"b", 0}};
  EXPECT_EQ(Size(list), 220);
  EXPECT_FALSE(Zip64(list));
  Bytes archive = archiveOf(list);
  EXPECT_EQ(archive.size(), 220u);
  // Each file is one empty final stored block: 01 0000 ffff.
  const Bytes emptyBlock{0x01, 0x00, 0x00, 0xFF, 0xFF};
  // Offset 31 is the end of the 30-byte local header and the one-byte name.
  EXPECT_TRUE(std::equal(emptyBlock.begin(), emptyBlock.end(), archive.begin() + 31));
}

TEST(Layout, BlockHeadersSplitAt65535) {
  struct Case {
    int64_t size;
    std::vector<Bytes> headers;
  };
  // A header is the final flag, the length and its complement, both low byte first: 1 gives 01 00
  // and FE FF. The size 131070 is exactly two full blocks, and the second carries the final flag;
  // no empty block follows.
  const std::vector<Case> cases{
      {0, {{0x01, 0x00, 0x00, 0xFF, 0xFF}}},
      {1, {{0x01, 0x01, 0x00, 0xFE, 0xFF}}},
      {65535, {{0x01, 0xFF, 0xFF, 0x00, 0x00}}},
      {65536, {{0x00, 0xFF, 0xFF, 0x00, 0x00}, {0x01, 0x01, 0x00, 0xFE, 0xFF}}},
      {131070, {{0x00, 0xFF, 0xFF, 0x00, 0x00}, {0x01, 0xFF, 0xFF, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Layout lay = newLayout({{"f", c.size}, {"g", 0}});
    int64_t total = 0;
    auto recs = walk(lay, &total);
    std::vector<Bytes> headers;
    for (const auto& r : recs) {
      // The count limit leaves out the later block header, which belongs to "g".
      if (r.at == stBlockHeader && headers.size() < c.headers.size()) headers.push_back(r.bytes);
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(total, Size({{"f", c.size}, {"g", 0}}));
  }
}

TEST(Layout, SizeMatchesProducedLength) {
  const std::vector<std::vector<FileEntry>> lists{
      {{"a", 0}, {"b", 0}},
      {{"x.txt", 65535}, {"y.txt", 65536}, {"größe.bin", 1}},
      {{"big", int64_t(5) << 30}, {"small", 3}},        // zip64 by file size
      {{"a", 0xFFFFFFFF}, {"b", 0}},                     // zip64 at exactly 4 GiB - 1
  };
  for (const auto& list : lists) {
    Layout lay = newLayout(list);
    int64_t total = 0;
    walk(lay, &total);
    EXPECT_EQ(total, Size(list)) << list[0].name << " " << list[0].size;
    // Size must choose the same form as Zip64 does.
    EXPECT_EQ(Size(list), layoutSize(list, Zip64(list)));
  }
}

TEST(Layout, Zip64Triggers) {
  auto below = justBelowSwitch();
  auto above = below;
  above[1].size++;
  std::vector<FileEntry> many(65534, FileEntry{"x", 0});
  std::vector<FileEntry> tooMany(65535, FileEntry{"x", 0});
  struct Case {
    const char* what;
    std::vector<FileEntry> list;
    bool z64;
  };
  // 0xFFFF entries and 0xFFFFFFFF bytes are the marker values that send a reader to the zip64
  // fields, so a classic archive must stay below them: 65534 entries still fit, 65535 do not.
  const std::vector<Case> cases{
      {"small", {{"a", 10}, {"b", 20}}, false},
      {"file of 0xFFFFFFFF bytes", {{"a", 0xFFFFFFFF}, {"b", 0}}, true},
      // The stored-block headers carry it past 0xFFFFFFFF.
      {"compressed size", {{"a", 0xFFFFFFFF - 1000}, {"b", 0}}, true},
      {"65534 entries", many, false},
      {"65535 entries", tooMany, true},
      {"classic length just below", below, false},
      {"classic length one byte more", above, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Zip64(c.list), c.z64) << c.what;
}

// Checks every record of a walked layout against the classic or the zip64 form.
void expectRecords(const std::vector<FileEntry>& list, bool z64) {
  Layout lay = newLayout(list);
  ASSERT_EQ(lay.z64, z64);
  int64_t total = 0;
  auto recs = walk(lay, &total);
  // One form holds for the whole archive: with zip64 even the small files get version 45 and the
  // wide fields.
  const uint16_t version = z64 ? 45 : 20;
  size_t locals = 0, descriptors = 0;
  std::vector<Bytes> ends;
  for (const auto& r : recs) {
    const uint8_t* p = r.bytes.data();
    switch (r.at) {
      case stLocal: {
        const auto& f = list[locals];
        EXPECT_EQ(GetU32LE(p), 0x04034b50u);
        EXPECT_EQ(GetU16LE(p + 4), version);
        // Bit 3 says that CRC and sizes follow in a descriptor, bit 11 that the name is UTF-8.
        EXPECT_EQ(GetU16LE(p + 6), 0x0808);
        EXPECT_EQ(GetU16LE(p + 8), 8);
        EXPECT_EQ(GetU16LE(p + 12), 0x0021);
        EXPECT_EQ(GetU32LE(p + 18), z64 ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(GetU32LE(p + 22), z64 ? 0xFFFFFFFFu : 0u);
        // 20 is the 4-byte extra field header plus two 8-byte sizes.
        EXPECT_EQ(GetU16LE(p + 28), z64 ? 20 : 0);
        EXPECT_EQ(r.bytes.size(), 30 + f.name.size() + (z64 ? 20 : 0));
        if (z64) {
          EXPECT_EQ(GetU16LE(p + 30 + f.name.size()), 0x0001);
        }
        ++locals;
        break;
      }
      case stDescriptor: {
        const auto& f = list[descriptors];
        EXPECT_EQ(GetU32LE(p), 0x08074b50u);
        ASSERT_EQ(r.bytes.size(), z64 ? 24u : 16u);
        // The compressed size before it is 8 bytes wide in zip64 and 4 in classic, which moves
        // this field from 12 to 16. The CRC is not checked, as walk supplies no data.
        uint64_t usize = z64 ? GetU64LE(p + 16) : GetU32LE(p + 12);
        EXPECT_EQ(usize, uint64_t(f.size));
        ++descriptors;
        break;
      }
      case stDirectory: {
        size_t at = 0;
        // All entries sit in one record, each 46 bytes plus name and extra field. The stored name
        // length leads to the next entry, and the final check on `at` shows that no bytes are left
        // over.
        for (size_t k = 0; k < list.size(); ++k) {
          const uint8_t* h = p + at;
          EXPECT_EQ(GetU32LE(h), 0x02014b50u);
          EXPECT_EQ(GetU16LE(h + 4), version);
          EXPECT_EQ(GetU16LE(h + 6), version);
          // 28 is the 4-byte header plus three 8-byte values: size, compressed size and offset of
          // the local header.
          EXPECT_EQ(GetU16LE(h + 30), z64 ? 28 : 0);
          EXPECT_EQ(GetU32LE(h + 42), z64 ? 0xFFFFFFFFu : uint32_t(lay.offsets[k]));
          size_t n = GetU16LE(h + 28);
          if (z64) {
            const uint8_t* x = h + 46 + n;
            EXPECT_EQ(GetU16LE(x), 0x0001);
            EXPECT_EQ(GetU16LE(x + 2), 24);
            EXPECT_EQ(GetU64LE(x + 4), uint64_t(list[k].size));
            EXPECT_EQ(GetU64LE(x + 20), uint64_t(lay.offsets[k]));
          }
          at += 46 + n + (z64 ? 28 : 0);
        }
        EXPECT_EQ(at, r.bytes.size());
        break;
      }
      case stEnd:
        ends.push_back(r.bytes);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(locals, list.size());
  EXPECT_EQ(descriptors, list.size());
  ASSERT_EQ(ends.size(), 1u);
  const Bytes& e = ends[0];
  // The zip64 end is 56 (end record) + 20 (locator) + 22 (classic end record) = 98 bytes.
  ASSERT_EQ(e.size(), z64 ? 98u : 22u);
  const uint8_t* eocd = e.data() + e.size() - 22;
  EXPECT_EQ(GetU32LE(eocd), 0x06054b50u);
  EXPECT_EQ(GetU16LE(eocd + 10), z64 ? 0xFFFF : list.size());
  EXPECT_EQ(GetU32LE(eocd + 12), z64 ? 0xFFFFFFFFu : uint32_t(lay.cdSize));
  EXPECT_EQ(GetU32LE(eocd + 16), z64 ? 0xFFFFFFFFu : uint32_t(lay.cdStart));
  if (z64) {
    const uint8_t* r64 = e.data();
    EXPECT_EQ(GetU32LE(r64), 0x06064b50u);
    // The record's own length leaves out its signature and this field: 56 - 12 = 44.
    EXPECT_EQ(GetU64LE(r64 + 4), 44u);
    EXPECT_EQ(GetU64LE(r64 + 32), list.size());
    EXPECT_EQ(GetU64LE(r64 + 40), uint64_t(lay.cdSize));
    EXPECT_EQ(GetU64LE(r64 + 48), uint64_t(lay.cdStart));
    const uint8_t* loc = e.data() + 56;
    EXPECT_EQ(GetU32LE(loc), 0x07064b50u);
    // The locator points at the zip64 end record, which starts right where the directory stops.
    EXPECT_EQ(GetU64LE(loc + 8), uint64_t(lay.cdStart + lay.cdSize));
    EXPECT_EQ(GetU32LE(loc + 16), 1u);
  }
  EXPECT_EQ(total, Size(list));
}

TEST(Layout, JustBelowTheSwitchStaysClassic) {
  auto list = justBelowSwitch();
  expectRecords(list, false);
  EXPECT_EQ(Size(list), 0xFFFFFFFE);
}

TEST(Layout, OneByteMoreSwitchesEveryRecord) {
  auto list = justBelowSwitch();
  list[1].size++;
  expectRecords(list, true);
  // Each file grows by 20 (local extra field) + 8 (descriptor) + 28 (directory extra field) = 56
  // bytes, and the end by 98 - 22 = 76.
  EXPECT_EQ(Size(list), layoutSize(list, false) + 2 * 56 + 76);
}

TEST(Layout, SmallListRecordsAreClassic) { expectRecords({{"a", 0}, {"größe.txt", 65536}, {"c", 5}}, false); }

}  // namespace
}  // namespace qf::zipstream
