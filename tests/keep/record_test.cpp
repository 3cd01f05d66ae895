#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "keep/record.h"
#include "keep/temp_dir.h"
#include "keep/times.h"

namespace qf::keep {
namespace {

using testing::TempDir;

const std::string kShare = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
const std::string kFID = "EBESExQVFhcYGRobHB0eHw";    // bytes 16..31
// The time is 08:00:01.5, with a fraction on purpose, so that cutting to whole seconds shows.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(8) +
                       std::chrono::milliseconds(1500);

// A record that is partly done, 200000 of 1000000 bytes, for tests that need no special values.
Record sample() {
  Record r = New(kShare, "big file.bin", 1000000, kFID, kNow);
  r.Bytes = 200000;
  return r;
}

TEST(Record, NewCutsToSecondsAndEncodesInOrder) {
  Record r = New(kShare, "a.txt", 5, kFID, kNow);
  EXPECT_EQ(r.V, 1);
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_TRUE(r.Part.empty());
  // Comparing the whole text fixes the field order as well as the values. The start has lost its
  // half second, and the empty part and link are left out altogether.
  EXPECT_EQ(r.Encode(),
            "{\"v\":1,\"share\":\"" + kShare + "\",\"name\":\"a.txt\",\"size\":5,\"fid\":\"" + kFID +
                "\",\"bytes\":0,\"started\":\"2026-12-15T08:00:01Z\"}");
  r.Part = "/d/a.txt.part";
  r.Link = "c2VhbGVk";
  // Once set, part and link come last, in that order.
  EXPECT_TRUE(r.Encode().ends_with(",\"part\":\"/d/a.txt.part\",\"link\":\"c2VhbGVk\"}"));
}

TEST(Record, SaveReplacesAtomicallyAndLoadsBack) {
  TempDir d;
  std::filesystem::path file = d.path / "00112233445566778899aabbccddeeff.json";
  Record r = sample();
  r.Part = (d.path / "big file.bin.part").string();
  d.write("00112233445566778899aabbccddeeff.json", "old contents");
  ASSERT_TRUE(r.Save(file));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  auto back = Load(file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Encode(), r.Encode());
  EXPECT_EQ(back->Started, std::chrono::floor<std::chrono::seconds>(kNow));
}

// A missing file must not count as ErrNotRecord, because loadKept deletes a record for bad content
// but leaves one it could not read.
TEST(Record, UnreadableFileGivesTheReadError) {
  TempDir d;
  auto r = Load(d.path / "missing.json");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrNotRecord));
}

struct BadCase {
  std::string name;
  std::string json;
};

class NotARecord : public ::testing::TestWithParam<BadCase> {};

// Every kind of bad content gives the same error and text, so a caller needs only one check.
TEST_P(NotARecord, IsRejected) {
  TempDir d;
  auto r = Load(d.write("r.json", GetParam().json));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotRecord));
  EXPECT_EQ(r.error().Text(), "keep: not a record");
}

// The arguments are raw JSON, so strings bring their own quotes. That lets a case put in a wrong
// type, such as "1" in quotes for the version.
std::string rec(const std::string& v, const std::string& share, const std::string& name, const std::string& size,
                const std::string& fid, const std::string& bytes, const std::string& started) {
  return "{\"v\":" + v + ",\"share\":" + share + ",\"name\":" + name + ",\"size\":" + size + ",\"fid\":" + fid +
         ",\"bytes\":" + bytes + ",\"started\":" + started + "}";
}

// Valid values for the fields a case does not spoil. They are built from kShare and kFID and must
// stay below them, since globals in a file are initialised in order.
const std::string S = "\"" + kShare + "\"", F = "\"" + kFID + "\"", T = "\"2026-01-02T03:04:05Z\"";

// The cases built with rec spoil one field each, so a rejection can only come from that field. The
// last three are not a JSON object at all. The fid of 20 characters decodes to 15 bytes, one
// short.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotARecord,
    ::testing::Values(BadCase{"Version2", rec("2", S, "\"n\"", "1", F, "0", T)},
                      BadCase{"Fid15Bytes", rec("1", S, "\"n\"", "1", "\"AAECAwQFBgcICQoLDA0O\"", "0", T)},
                      BadCase{"FidNotBase64", rec("1", S, "\"n\"", "1", "\"!!!!\"", "0", T)},
                      BadCase{"EmptyShare", rec("1", "\"\"", "\"n\"", "1", F, "0", T)},
                      BadCase{"EmptyName", rec("1", S, "\"\"", "1", F, "0", T)},
                      BadCase{"NegativeSize", rec("1", S, "\"n\"", "-1", F, "0", T)},
                      BadCase{"NegativeBytes", rec("1", S, "\"n\"", "1", F, "-5", T)},
                      BadCase{"NoStart", rec("1", S, "\"n\"", "1", F, "0", "\"\"")},
                      BadCase{"BadTime", rec("1", S, "\"n\"", "1", F, "0", "\"yesterday\"")},
                      BadCase{"StringVersion", rec("\"1\"", S, "\"n\"", "1", F, "0", T)},
                      BadCase{"FractionalSize", rec("1", S, "\"n\"", "1.5", F, "0", T)},
                      BadCase{"NotJSON", "{\"v\":1,"}, BadCase{"Array", "[1]"}, BadCase{"Empty", ""}),
    [](const auto& info) { return info.param.name; });

// 05:04:05.25 at +02:00 is 03:04:05.25 UTC, which is the time in T once the fraction is cut.
TEST(Record, AcceptsOffsetTimes) {
  auto r = Decode(rec("1", S, "\"n\"", "1", F, "0", "\"2026-01-02T05:04:05.25+02:00\""));
  ASSERT_TRUE(r);
  auto want = Decode(rec("1", S, "\"n\"", "1", F, "0", T));
  ASSERT_TRUE(want);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(r->Started), want->Started);
}

// bytes is what the record claims, have is what the part holds, and start is the chunk to continue
// at.
struct ChunkCase {
  int64_t bytes, have, size;
  int64_t start;
};

class Chunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunks, StartAndKept) {
  Record r = New(kShare, "n", GetParam().size, kFID, kNow);
  r.Bytes = GetParam().bytes;
  EXPECT_EQ(r.Start(GetParam().have), GetParam().start);
  // Kept is the same answer in bytes, so the two can never disagree about where to continue.
  EXPECT_EQ(r.Kept(GetParam().have), GetParam().start * 65536);
}

// The smaller of bytes and have is divided by 65536 and rounded down, but never goes past the last
// chunk of the file. With 196608 everywhere that gives 3, cut to 2, so the last chunk is fetched
// again. With 200000 it stays 3, as chunk 3 is the short last one. A claim of 1 << 30 for 1000000
// bytes is cut to 15.
INSTANTIATE_TEST_SUITE_P(Cases, Chunks,
                         ::testing::Values(ChunkCase{200000, 150000, 1000000, 2},  // 131072 trusted
                                           ChunkCase{150000, 200000, 1000000, 2},
                                           ChunkCase{65536, 65536, 65536, 0},       // one chunk: never usable
                                           ChunkCase{40000, 40000, 40000, 0},
                                           ChunkCase{196608, 196608, 196608, 2},    // complete: last chunk again
                                           ChunkCase{200000, 200000, 200000, 3},
                                           ChunkCase{0, 500000, 1000000, 0},
                                           ChunkCase{500000, 0, 1000000, 0},
                                           ChunkCase{500000, 500000, 0, 0},
                                           ChunkCase{131071, 500000, 1000000, 1},
                                           ChunkCase{1 << 30, 1 << 30, 1000000, 15}));

TEST(Record, Same) {
  Record r = sample();
  EXPECT_TRUE(r.Same("big file.bin", 1000000, kFID));
  EXPECT_FALSE(r.Same("big file.bin", 1000001, kFID));
  EXPECT_FALSE(r.Same("other.bin", 1000000, kFID));
  EXPECT_FALSE(r.Same("big file.bin", 1000000, "EBESExQVFhcYGRobHB0eHA"));
  Record noFid = r;
  noFid.FID = "";
  // Two empty fids do not match: without a fid nothing shows that the content is the same.
  EXPECT_FALSE(noFid.Same("big file.bin", 1000000, ""));
}

// Exactly 28 days is still in time; one second more is not. The count runs from Started, which has
// no fraction, and not from kNow.
TEST(Record, ExpiresAfter28Days) {
  Record r = sample();
  EXPECT_FALSE(r.Expired(r.Started + std::chrono::days(28)));
  EXPECT_TRUE(r.Expired(r.Started + std::chrono::days(28) + std::chrono::seconds(1)));
}

// Valid ids are exactly 32 lower-case hex digits. The one with a slash in the middle has the right
// length, so only the check of each character rejects it.
TEST(ValidKeptID, Table) {
  struct {
    std::string id;
    bool ok;
  } cases[] = {{"00112233445566778899aabbccddeeff", true},
               {"00112233445566778899AABBCCDDEEFF", false},
               {"00112233445566778899aabbccddeef", false},
               {"00112233445566778899aabbccddeeff0", false},
               {"../../../../../../etc/passwd.json", false},
               {"0011223344556677889/aabbccddeeff", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validKeptID(c.id), c.ok) << c.id;
}

TEST(HexShareID, FromBase64) {
  EXPECT_EQ(HexShareID(kShare), "000102030405060708090a0b0c0d0e0f");
  // A share that does not decode to an id gives an empty string, which validKeptID also rejects,
  // so no file name comes of it.
  EXPECT_EQ(HexShareID("short"), "");
}

// Both kinds of kept file write their times this way and read them back.
TEST(KeptTimes, FormatAndParse) {
  // The fraction is written without trailing zeros, and left out when it is zero.
  EXPECT_EQ(FormatTime(kNow), "2026-12-15T08:00:01.5Z");
  EXPECT_EQ(FormatTime(std::chrono::floor<std::chrono::seconds>(kNow)), "2026-12-15T08:00:01Z");
  EXPECT_EQ(ParseTime(FormatTime(kNow)), kNow);
  struct Case {
    const char* text;
    // Empty means the text must be rejected. The accepted rows are all the same moment: 10:00 at
    // +02:00 and 07:30 at -00:30 are both 08:00 UTC.
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-12-15T08:00:01.5Z", kNow},
      {"2026-12-15T10:00:01.500+02:00", kNow},
      {"2026-12-15T07:30:01.5-00:30", kNow},
      {"2026-12-15t08:00:01.5z", std::nullopt},  // the separator is upper case
      {"2026-12-15T08:00:01.Z", std::nullopt},
      {"2026-13-15T08:00:01Z", std::nullopt},
      {"2026-12-15T08:00:01", std::nullopt},
      {"2026-12-15T08:00:01+0200", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qf::keep
