/*
 * Checks the records that let an interrupted download continue: one JSON file per share, naming
 * the part and how much of it was flushed. keepRecord writes such a record and its onSync updates
 * it, loadKept decides whether record and part are still usable, and OpenKeptLink opens the sealed
 * link stored with them. The tests put records and parts into a temporary folder, make the call
 * with a fixed time and then look at what is left on disk, since deleting too much matters as much
 * as refusing.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "keep/kept.h"
#include "keep/temp_dir.h"
#include "sanitize/sanitize.h"
#include "platform/linux/key_protector.h"

namespace qf::keep {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// kShare and kHex name the same share: keepRecord, given kShare, writes its record to kHex +
// ".json".
const std::string kShare = "AAECAwQFBgcICQoLDA0ODw";
const std::string kHex = "000102030405060708090a0b0c0d0e0f";
const std::string kFID = "EBESExQVFhcYGRobHB0eHw";
// A fixed time passed in as now, so that ages and the expiry limit do not depend on the real
// clock.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};

// Parts in dir, named by the saver's rule.
Parts partsIn(const fs::path& dir) {
  return {dir, [](std::string_view name) { return sanitize::SafeFileName(name); }};
}

struct LoadCase {
  std::string name;
  std::string partName;   // made in the folder with partSize bytes; empty: no file
  int64_t partSize = 0;
  std::string recPart;    // the record's "part"; "@" prefix means inside the folder
  int64_t bytes = 0;
  int64_t size = 0;
  std::chrono::seconds age{0};
  int64_t wantKept = 0;   // 0: nothing given
  bool recordStays = false;
  bool partStays = true;
};

class LoadKeptTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadKeptTest, Decides) {
  // "@c.part" loses its first character and then its extension, so the record is made for the
  // offered name "c"; a path that does not end in ".part" goes with "big.bin".
  const LoadCase& c = GetParam();
  TempDir d;
  fs::path kept = d.path / "Kept";
  ASSERT_TRUE(MakeStateDir(kept));
  if (!c.partName.empty()) d.sized(c.partName, c.partSize);
  // Offered under the name the part was saved as.
  std::string name = c.recPart.ends_with(".part") ? fs::path(c.recPart.substr(1)).stem().string() : "big.bin";
  Record r = New(kShare, name, c.size, kFID, kNow - c.age);
  r.Bytes = c.bytes;
  r.Part = c.recPart.starts_with("@") ? (d.path / c.recPart.substr(1)).string() : c.recPart;
  fs::path file = kept / (kHex + ".json");
  ASSERT_TRUE(r.Save(file));

  auto got = loadKept(kept, kHex, partsIn(d.path), kNow);
  if (c.wantKept > 0) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kept, c.wantKept);
    EXPECT_EQ(got->rec.Part, r.Part);
  } else {
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(fs::exists(file), c.recordStays);
  if (!c.partName.empty()) {
    EXPECT_EQ(fs::exists(d.path / c.partName), c.partStays);
  }
}

// Usable: the part holds 150000 of the 200000 recorded bytes, so 150000 counts, cut to whole
// chunks: 2 * 65536 = 131072. A complete part of three chunks goes back to 131072, so that the
// last chunk is fetched again; by the same rule a file of one chunk has nothing to keep. 500000
// bytes give 7 chunks, 458752. An age of exactly 28 days still passes. A worthless part is deleted
// with its record, but a path without ".part" is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadKeptTest,
    ::testing::Values(
        LoadCase{"Usable", "big.bin.part", 150000, "@big.bin.part", 200000, 1000000, {}, 131072, true, true},
        LoadCase{"SmallFileNeverUsable", "s.bin.part", 65536, "@s.bin.part", 65536, 65536, {}, 0, false, false},
        LoadCase{"CompletePartContinuesAtLastChunk", "c.part", 196608, "@c.part", 196608, 196608, {}, 131072, true,
                 true},
        LoadCase{"LessThanAChunk", "l.part", 60000, "@l.part", 60000, 1000000, {}, 0, false, false},
        LoadCase{"NotAPartPathIsLeftAlone", "precious.doc", 500000, "@precious.doc", 500000, 1000000, {}, 0, false,
                 true},
        LoadCase{"MissingPart", "", 0, "@gone.part", 500000, 1000000, {}, 0, false, true},
        LoadCase{"ExpiredByASecond", "e.part", 500000, "@e.part", 500000, 1000000,
                 std::chrono::hours(24 * 28) + std::chrono::seconds(1), 0, false, false},
        LoadCase{"NotYetExpired", "y.part", 500000, "@y.part", 500000, 1000000, std::chrono::hours(24 * 28), 458752,
                 true, true}),
    [](const auto& info) { return info.param.name; });

// The name fits, but a folder holds no bytes to continue from: the record goes and the folder
// stays.
TEST(LoadKept, PartThatIsAFolderIsNotUsed) {
  TempDir d;
  fs::path kept = d.path / "Kept";
  ASSERT_TRUE(MakeStateDir(kept));
  fs::create_directory(d.path / "x.part");
  Record r = New(kShare, "x", 1000000, kFID, kNow);
  r.Bytes = 500000;
  r.Part = (d.path / "x.part").string();
  ASSERT_TRUE(r.Save(kept / (kHex + ".json")));
  EXPECT_FALSE(loadKept(kept, kHex, partsIn(d.path), kNow));
  EXPECT_FALSE(fs::exists(kept / (kHex + ".json")));
  EXPECT_TRUE(fs::is_directory(d.path / "x.part"));
}

// Content that was read and found wrong deletes the record: first a "v" of 2, then a record
// lacking most fields. A failed read says nothing about the content, so it must not delete.
TEST(LoadKept, InvalidRecordIsDeletedUnreadableKept) {
  TempDir d;
  fs::path kept = d.path / "Kept";
  ASSERT_TRUE(MakeStateDir(kept));
  for (std::string bad : {"{\"v\":2,\"share\":\"" + kShare + "\",\"name\":\"n\",\"size\":1,\"fid\":\"" + kFID +
                              "\",\"bytes\":0,\"started\":\"2026-01-01T00:00:00Z\"}",
                          std::string("{\"v\":1,\"fid\":\"AAECAwQFBgcICQoLDA0O\"}")}) {
    d.write("Kept/" + kHex + ".json", bad);
    EXPECT_FALSE(loadKept(kept, kHex, partsIn(d.path), kNow));
    EXPECT_FALSE(fs::exists(kept / (kHex + ".json"))) << bad;
  }
  // A record that cannot be read (a folder in its place) stays.
  fs::create_directory(kept / (kHex + ".json"));
  EXPECT_FALSE(loadKept(kept, kHex, partsIn(d.path), kNow));
  EXPECT_TRUE(fs::exists(kept / (kHex + ".json")));
}

// The id becomes a file name, so an id in capitals or with path characters gives an empty path.
// The second one is 32 characters long like a valid id, so a length check alone would let it
// through.
TEST(LoadKept, BadIdsBuildNoPath) {
  TempDir d;
  EXPECT_EQ(RecordPath(d.path, "000102030405060708090A0B0C0D0E0F"), fs::path());
  EXPECT_EQ(RecordPath(d.path, "../000102030405060708090a0b0c0d0"), fs::path());
  EXPECT_EQ(RecordPath({}, kHex), fs::path());
  EXPECT_FALSE(loadKept(d.path, "000102030405060708090A0B0C0D0E0F", partsIn(d.path), kNow));
  EXPECT_FALSE(loadKept({}, kHex, partsIn(d.path), kNow));
}

// XORs with 0x55, which is its own inverse, so Open can reuse Seal. It needs no key and does not
// notice changed data.
class Rot13 : public platform::Protector {
 public:
  Result<Bytes> Seal(ByteView plain) override {
    Bytes out(plain.begin(), plain.end());
    for (auto& b : out) b ^= 0x55;
    return out;
  }
  Result<Bytes> Open(ByteView sealed) override { return Seal(sealed); }
};

class Failing : public platform::Protector {
 public:
  Result<Bytes> Seal(ByteView) override { return Fail("protect: no key"); }
  Result<Bytes> Open(ByteView) override { return Fail("protect: no key"); }
};

// The 3 in the offer is the chunk to continue at, so the new record starts at 3 * 65536 = 196608
// bytes. The link is sealed first and then written as base64, hence the two steps back.
TEST(KeepRecord, MakesSealedRecordAndFollowsFlushes) {
  TempDir d;
  fs::path kept = d.path / "state/Kept";
  fs::path part = d.path / "big.bin.part";
  Rot13 protect;
  KeepAnnouncement offer{kShare, "big.bin", 1000000, kFID, false, 3};
  auto k = keepRecord(kept, std::nullopt, offer, part, "https://h/s/x#y", &protect, kNow);
  ASSERT_TRUE(k);
  fs::path file = kept / (kHex + ".json");
  auto onDisk = Load(file);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Bytes, 3 * 65536);
  EXPECT_EQ(onDisk->Part, part.string());
  auto sealed = StdBase64Decode(onDisk->Link);
  ASSERT_TRUE(sealed);
  auto link = protect.Open(*sealed);
  EXPECT_EQ(ToString(*link), "https://h/s/x#y");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);

  // onSync saves the flushed total as given, without rounding; cutting to whole chunks is left to
  // loadKept.
  k->onSync(400000);
  EXPECT_EQ(Load(file)->Bytes, 400000);
  k->onSync(600000);
  EXPECT_EQ(Load(file)->Bytes, 600000);
  EXPECT_EQ(k->rec.Bytes, 3 * 65536);  // the caller's copy is not touched by the writer's thread
}

TEST(KeepRecord, SameOfferKeepsTheRecordOtherMakesANewOne) {
  TempDir d;
  fs::path part = d.path / "big.bin.part";
  // Started 50 hours ago. As the offer matches, that time stays, so continuing does not extend the
  // record's life, and the stored link wins over the new one. Bytes follows the offer: 2 * 65536.
  Record current = New(kShare, "big.bin", 1000000, kFID, kNow - std::chrono::hours(50));
  current.Link = "kept-link";
  KeepAnnouncement same{kShare, "big.bin", 1000000, kFID, false, 2};
  auto k = keepRecord(d.path, current, same, part, "new link", nullptr, kNow);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->rec.Started, current.Started);
  EXPECT_EQ(k->rec.Link, "kept-link");
  EXPECT_EQ(k->rec.Bytes, 2 * 65536);

  // One byte more in size makes it a different file, so a new record starts, with the present time
  // and without the old link.
  KeepAnnouncement changed{kShare, "big.bin", 1000001, kFID, false, 0};
  auto n = keepRecord(d.path, current, changed, part, "", nullptr, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rec.Started, kNow);
  EXPECT_EQ(n->rec.Size, 1000001);
  EXPECT_TRUE(n->rec.Link.empty());
}

TEST(KeepRecord, NothingWhenItCannotKeep) {
  TempDir d;
  fs::path part = d.path / "p.part";
  Failing failing;
  // In each row one thing stands in the way and the rest is usable. The last row asks for a folder
  // below a regular file, which cannot be created.
  struct {
    std::string name;
    fs::path dir;
    KeepAnnouncement offer;
  } cases[] = {{"NoFolder", {}, {kShare, "n", 10, kFID, false, 0}},
               {"NoFID", d.path, {kShare, "n", 10, "", false, 0}},
               {"List", d.path, {kShare, "n", 10, kFID, true, 0}},
               {"UnknownSize", d.path, {kShare, "n", -1, kFID, false, 0}},
               {"BadShare", d.path, {"short", "n", 10, kFID, false, 0}},
               {"UnwritableFolder", d.write("file", "x") / "Kept", {kShare, "n", 10, kFID, false, 0}}};
  for (const auto& c : cases) EXPECT_FALSE(keepRecord(c.dir, std::nullopt, c.offer, part, "l", nullptr, kNow)) << c.name;
  // A failing seal keeps the record without its link.
  auto k = keepRecord(d.path, std::nullopt, {kShare, "n", 10, kFID, false, 0}, part, "l", &failing, kNow);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->rec.Link.empty());
}

TEST(StdBase64, RoundTrips) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00z"}) {
    std::string enc = StdBase64(AsBytes(s));
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = StdBase64Decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(ToString(*dec), s);
  }
  // The slash tells the standard alphabet from the URL one, which has an underscore there. "abc"
  // is refused because its length is not a multiple of four.
  EXPECT_EQ(StdBase64(AsBytes("ab?")), "YWI/");
  EXPECT_FALSE(StdBase64Decode("abc"));
}


namespace {

// A key store whose key can be swapped or made unreachable, as a locked keyring is.
struct SwitchKeyStore : platform::KeyStore {
  // The outer pointer is shared with the test, which can thus reset the key after the store was
  // handed over; an empty optional stands for a locked store.
  std::shared_ptr<std::optional<Bytes>> key;
  explicit SwitchKeyStore(std::shared_ptr<std::optional<Bytes>> k) : key(std::move(k)) {}
  Result<Bytes> Key() override {
    if (!*key) return Fail("secret service: the collection is locked");
    return **key;
  }
};

}  // namespace

// A kept link is cleared only when its sealed data is definitely bad; an unreachable key store,
// or a key at hand that does not open it (the key that sealed it may be back another time),
// leaves the record and the part as they are.
TEST(OpenKeptLink, ClearsOnlyWhatIsDefinitelyBad) {
  // storeUp and sameKey set up the opening side, opens and cleared are the expected outcome; a
  // null tamper leaves the record as it was sealed.
  struct Case {
    const char* what;
    std::function<void(Record&)> tamper;
    bool storeUp;
    bool sameKey;
    bool opens;
    bool cleared;
  } cases[] = {
      {"sealed by this user", nullptr, true, true, true, false},
      {"key store unavailable", nullptr, false, true, false, false},
      {"a key that did not seal it", nullptr, true, false, false, false},
      {"tag fails", [](Record& r) { r.Link[10] = r.Link[10] == 'A' ? 'B' : 'A'; }, true, true, false, false},
      {"another version", [](Record& r) { r.Link = StdBase64(Bytes(40, 2)); }, true, true, false, true},
      {"not base64", [](Record& r) { r.Link = "%%%"; }, true, true, false, true},
  };
  // A changed character that still decodes looks the same as a wrong key, so that link stays. Data
  // of another version or no base64 at all is bad whatever the key, so it is cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::path kept = d.path / "Kept";
    ASSERT_TRUE(MakeStateDir(kept));
    fs::path part = d.sized("big.bin.part", 300000);
    auto key = std::make_shared<std::optional<Bytes>>(Bytes(32, 9));
    platform::KeyProtector sealer(std::make_unique<SwitchKeyStore>(key));
    auto k = keepRecord(kept, std::nullopt, {kShare, "big.bin", 1000000, kFID, false, 0}, part,
                        "https://h.test/s/x#y", &sealer, kNow);
    ASSERT_TRUE(k);
    ASSERT_FALSE(k->rec.Link.empty());
    Record rec = k->rec;
    if (c.tamper) {
      c.tamper(rec);
      ASSERT_TRUE(rec.Save(kept / (kHex + ".json")));
    }
    // Sealing and opening use separate stores: 9 matches the sealing key, 10 does not, and reset
    // makes the store report itself locked.
    auto other = std::make_shared<std::optional<Bytes>>(Bytes(32, c.sameKey ? 9 : 10));
    if (!c.storeUp) other->reset();
    platform::KeyProtector opener(std::make_unique<SwitchKeyStore>(other));
    auto link = OpenKeptLink(kept, kHex, rec, &opener);
    EXPECT_EQ(bool(link), c.opens);
    if (link) {
      EXPECT_EQ(*link, "https://h.test/s/x#y");
    } else {
      // A failure must be exactly one of two kinds: the link was cleared, or the key is not at
      // hand and a later try may work.
      EXPECT_EQ(Is(link.error(), ErrLinkCleared), c.cleared) << link.error().Text();
      EXPECT_EQ(keyUnavailable(link.error()), !c.cleared) << link.error().Text();
    }
    // Read back from disk, because clearing has to reach the saved record and not just the
    // caller's copy.
    auto onDisk = Load(kept / (kHex + ".json"));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->Link.empty(), c.cleared);
    EXPECT_TRUE(fs::exists(part));  // the part is never touched here
  }
}

TEST(OpenKeptLink, ClearKeptLinkForAnotherShare) {
  TempDir d;
  fs::path kept = d.path / "Kept";
  ASSERT_TRUE(MakeStateDir(kept));
  Record r = New(kShare, "big.bin", 10, kFID, kNow);
  r.Link = "c2VhbGVk";
  ASSERT_TRUE(r.Save(kept / (kHex + ".json")));
  // Clearing takes no protector: the link is removed without being opened.
  ASSERT_TRUE(ClearKeptLink(kept, kHex, r));
  auto onDisk = Load(kept / (kHex + ".json"));
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->Link.empty());
  EXPECT_FALSE(ClearKeptLink(kept, "ABC", r));
}

// A record may only name a part this program made: in the parts folder, under the offered
// name. Any other path is left alone, whatever the record says, and the record goes; a part
// saved in another folder is believed only with its path sealed in the record, or, from a
// version before the seal, listed unvouched until it expires.
TEST(LoadKept, StrayPartsAreLeftAloneAndTheRecordDropped) {
  struct Case {
    const char* what;
    std::string part;  // relative to the temporary folder
    std::string name = "big.bin";
    std::chrono::seconds age{0};
    enum { None, Right, Other, KeyAway } where = None;
    // The defaults describe a refused record, so a row that stops after the path expects refusal;
    // vouched is compared just for records that load.
    bool usable = false;
    bool vouched = true;
  };
  // The saver's number may be "(2)" but not "(0)" or "(x)". A path through "." is refused although
  // it leads into the right folder, while a doubled separator is accepted. A part in a subfolder
  // is not in the parts folder itself and is listed unvouched. A sealed path helps if it equals
  // the recorded one, and even then the file name must fit the offered name.
  const std::vector<Case> cases = {
      {"usable", "Downloads/big.bin.part", "big.bin", {}, Case::None, true},
      {"the saver's next free name", "Downloads/big (2).bin.part", "big.bin", {}, Case::None, true},
      {"the safe form of the offered name", "Downloads/" + sanitize::SafeFileName("a/b:c.txt") + ".part", "a/b:c.txt",
       {}, Case::None, true},
      {"outside the folder, expired", "elsewhere/big.bin.part", "big.bin", std::chrono::hours(24 * 29)},
      // Saved with --out by a version that did not seal the path yet: listed, not vouched for.
      {"outside the folder", "elsewhere/big.bin.part", "big.bin", {}, Case::None, true, false},
      {"another name", "Downloads/other.iso.part"},
      {"not a free name", "Downloads/big (0).bin.part"},
      {"not a number", "Downloads/big (x).bin.part"},
      {"through ..", "Downloads/../elsewhere/big.bin.part"},
      {"a folder below", "Downloads/sub/big.bin.part", "big.bin", {}, Case::None, true, false},
      {"through .", "Downloads/./big.bin.part"},
      {"a doubled separator", "Downloads//big.bin.part", "big.bin", {}, Case::None, true},
      {"elsewhere, sealed", "elsewhere/big.bin.part", "big.bin", {}, Case::Right, true},
      {"elsewhere, sealed for another path", "elsewhere/big.bin.part", "big.bin", {}, Case::Other},
      {"elsewhere, sealed, another name", "elsewhere/other.iso.part", "big.bin", {}, Case::Right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::path kept = d.path / "Kept";
    fs::path parts = d.path / "Downloads";
    ASSERT_TRUE(MakeStateDir(kept));
    fs::create_directories(d.path / "Downloads/sub");
    fs::create_directories(d.path / "elsewhere");
    // Joined as text and not normalised, so the record holds "..", "." or "//" just as the row
    // gives it.
    fs::path file = fs::path(d.path.string() + "/" + c.part);
    d.write(c.part, std::string(300000, 'o'));
    Record r = New(kShare, c.name, 1000000, kFID, kNow - c.age);
    r.Bytes = 300000;
    r.Part = file.string();
    Rot13 protect;
    if (c.where != Case::None) {
      // Other seals a path that would be accepted by itself but is not the one in the record.
      std::string sealedPath = c.where == Case::Right ? r.Part : (parts / "big.bin.part").string();
      r.Where = StdBase64(*protect.Seal(AsBytes(sealedPath)));
    }
    ASSERT_TRUE(r.Save(kept / (kHex + ".json")));
    std::optional<Error> note;
    auto got = loadKept(kept, kHex, partsIn(parts), kNow, &protect, &note);
    EXPECT_EQ(bool(got), c.usable);
    if (got) {
      EXPECT_EQ(got->vouched, c.vouched);
    }
    // A refused record is deleted, while the file it points to must keep its 300000 bytes in every
    // row, because it may belong to someone else.
    EXPECT_EQ(fs::exists(kept / (kHex + ".json")), c.usable);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 300000u);
    if (c.usable) {
      EXPECT_FALSE(note);
    } else {
      // The note has to name the path, so that the file left behind can be found.
      ASSERT_TRUE(note);
      EXPECT_TRUE(Is(*note, ErrStrayPart));
      EXPECT_NE(note->Text().find(r.Part), std::string::npos) << note->Text();
    }
  }
}

// A sealed path that cannot be opened now is neither believed nor thrown away.
TEST(LoadKept, SealedPathWithTheKeyAwayKeepsEverything) {
  TempDir d;
  fs::path kept = d.path / "Kept";
  ASSERT_TRUE(MakeStateDir(kept));
  fs::create_directories(d.path / "elsewhere");
  fs::path file = d.write("elsewhere/big.bin.part", std::string(300000, 'o'));
  auto key = std::make_shared<std::optional<Bytes>>(Bytes(32, 9));
  platform::KeyProtector protect(std::make_unique<SwitchKeyStore>(key));
  // The part lies outside the parts folder, so keepRecord also seals its path into Where. The 4
  // makes the record start at 262144 bytes, within the 300000 the part holds.
  auto k = keepRecord(kept, std::nullopt, {kShare, "big.bin", 1000000, kFID, false, 4}, file, "link", &protect, kNow);
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->rec.Where.empty());
  // A store without a key: the path cannot be checked, so loading gives nothing but deletes
  // nothing either.
  platform::KeyProtector away(std::make_unique<SwitchKeyStore>(std::make_shared<std::optional<Bytes>>()));
  EXPECT_FALSE(loadKept(kept, kHex, partsIn(d.path / "Downloads"), kNow, &away));
  EXPECT_TRUE(fs::exists(kept / (kHex + ".json")));
  auto got = loadKept(kept, kHex, partsIn(d.path / "Downloads"), kNow, &protect);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kept, 4 * 65536);
  // Without the seal, only the parts folder is believed.
  EXPECT_FALSE(loadKept(kept, kHex, partsIn(d.path / "Downloads"), kNow));
  // With no protector the sealed path counts for nothing and the record is dropped, which is why
  // this check comes last.
  EXPECT_FALSE(fs::exists(kept / (kHex + ".json")));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace qf::keep
