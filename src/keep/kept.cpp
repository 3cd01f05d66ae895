/*
 * Creates, reloads and drops the on-disk records of unfinished downloads. keepRecord turns an
 * accepted offer into a saved record and returns a callback that stores the flushed count as the
 * transfer goes on. Later loadKept reads the record back and asks PartIsOurs about the file it
 * names before that file may be deleted. The part's path and the link are stored sealed and in
 * base64, and are opened again through the same protector interface. Apart from the constant
 * errors no state is held in memory between calls, except the record copy owned by the callback.
 */
#include "keep/kept.h"

#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/files.h"

namespace qf::keep {

// The ID check comes before the join, so no separator or ".." from an ID can reach the path.
// Callers must test for the empty result before touching the disk.
std::filesystem::path RecordPath(const std::filesystem::path& keptDir, std::string_view hexID) {
  if (keptDir.empty() || !validKeptID(hexID)) return {};
  return keptDir / (std::string(hexID) + ".json");
}

const Error ErrStrayPart("keep: the record names a file that is not its part");

namespace {

// Drops a trailing separator so that the result compares equal to a parent_path(): "/a/b/" becomes
// "/a/b". A root is left as it is.
std::filesystem::path folderOf(const std::filesystem::path& dir) {
  std::filesystem::path d = dir.lexically_normal();
  if (!d.has_filename() && d.has_parent_path() && d != d.root_path()) d = d.parent_path();
  return d;
}

// A leading zero is refused, so "(0)" and "(01)" do not count as numbered names.
bool digits(std::string_view s) {
  if (s.empty() || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsPartOf(const std::filesystem::path& part, const Parts& parts, std::string_view name) {
  if (part.empty() || parts.dir.empty() || !parts.safeName || name.empty()) return false;
  // No "." or ".." steps: the path is exactly where it says.
  for (const auto& step : part) {
    // This has to run on the raw path, since lexically_normal below would fold such steps away and
    // hide them.
    if (step == "." || step == "..") return false;
  }
  std::filesystem::path p = part.lexically_normal();
  if (!p.has_filename() || p.parent_path() != folderOf(parts.dir)) return false;
  std::string file = PathText(p.filename());
  // The size test refuses a bare ".part", which would leave an empty stem.
  if (!file.ends_with(".part") || file.size() <= 5) return false;
  std::string_view stem = std::string_view(file).substr(0, file.size() - 5);
  std::string safe = parts.safeName(name);
  if (stem == safe) return true;
  // The saver's next free names: "stem (1).ext", "stem (2).ext" ...
  std::string_view base = safe;
  // The split is at the last dot: "a.tar.gz" gives "a.tar" and ".gz". A dot in first place starts
  // no extension, so ".profile" is all base.
  std::string_view ext;
  if (size_t dot = safe.rfind('.'); dot != std::string::npos && dot > 0) {
    base = std::string_view(safe).substr(0, dot);
    ext = std::string_view(safe).substr(dot);
  }
  // The 4 is the shortest insert, " (1)". The length test also keeps base and ext from overlapping
  // in stem, so the subtraction below cannot wrap. For "report.pdf", the stem "report (2).pdf" has
  // 14 characters, exactly 6 + 4 + 4; mid is " (2)" and the digits are "2".
  if (stem.size() < base.size() + ext.size() + 4 || !stem.starts_with(base) || !stem.ends_with(ext)) return false;
  std::string_view mid = stem.substr(base.size(), stem.size() - base.size() - ext.size());
  return mid.starts_with(" (") && mid.ends_with(")") && digits(mid.substr(2, mid.size() - 3));
}

namespace {

// The part's path as sealed in the record, when protect opens it.
Result<std::string> sealedWhere(const Record& rec, platform::Protector* protect) {
  if (rec.Where.empty() || protect == nullptr) return Fail("keep: no sealed part path");
  auto sealed = StdBase64Decode(rec.Where);
  if (!sealed) return Fail("keep: no sealed part path");
  auto plain = protect->Open(*sealed);
  // The protector's own error is passed on unchanged, because PartIsOurs must tell an unavailable
  // key from bad data.
  if (!plain) return std::unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

}  // namespace

std::optional<bool> PartIsOurs(const Record& rec, const Parts& parts, platform::Protector* protect) {
  std::filesystem::path part = PathFromUTF8(rec.Part);
  if (IsPartOf(part, parts, rec.Name)) return true;
  // Passing the part's own parent as the folder makes the folder test hold by itself, so this
  // checks the name alone. A wrong name is refused before any key is needed.
  if (part.empty() || !IsPartOf(part, Parts{part.parent_path(), parts.safeName}, rec.Name)) return false;
  // Saved into another folder: only the path this program sealed is believed.
  auto where = sealedWhere(rec, protect);
  if (!where && platform::IsKeyUnavailable(where.error())) return std::nullopt;
  // The opened path must match the plain one exactly; a seal made for another path vouches for
  // nothing.
  return where && *where == rec.Part;
}

std::optional<LoadedKept> loadKept(const std::filesystem::path& keptDir, std::string_view hexID,
                                   const Parts& parts, TimePoint now, platform::Protector* protect,
                                   std::optional<Error>* note) {
  std::filesystem::path file = RecordPath(keptDir, hexID);
  if (file.empty()) return std::nullopt;
  auto rec = Load(file);
  if (!rec) {
    // Only content that is no record is deleted. A read error may pass, so the file stays for
    // another try.
    if (Is(rec.error(), ErrNotRecord)) (void)RemoveFile(file);
    return std::nullopt;
  }
  auto ours = PartIsOurs(*rec, parts, protect);
  if (!ours) return std::nullopt;  // cannot tell for now
  // Nothing means the lookup failed and no decision may be made; 0 means the part is missing, not
  // a regular file, or holds no whole chunk to trust.
  auto trusted = [&]() -> std::optional<int64_t> {
    auto info = LookUp(PathFromUTF8(rec->Part));
    if (!info) return std::nullopt;
    return *info && (*info)->regular ? rec->Kept((*info)->size) : 0;
  };
  // The unvouched case needs a record with no seal at all: one whose seal is present but does not
  // match goes on to be dropped.
  if (!*ours && rec->Where.empty() && !rec->Expired(now) && !rec->Part.empty() &&
      IsPartOf(PathFromUTF8(rec->Part), Parts{PathFromUTF8(rec->Part).parent_path(), parts.safeName}, rec->Name)) {
    auto kept = trusted();
    if (!kept) return std::nullopt;
    // With nothing to trust, control falls into the branch below, which drops the record and
    // leaves the file.
    if (*kept > 0) return LoadedKept{*rec, *kept, false};
  }
  if (!*ours) {
    // Whatever that path is, it is not ours to continue into or to delete.
    (void)RemoveFile(file);
    if (note != nullptr) {
      *note = Error::Wrap("keep: the kept download " + std::string(hexID) + " named " +
                              (rec->Part.empty() ? std::string("no part") : "\"" + rec->Part + "\"") +
                              ", which is not a part it made; that file was left alone and the record dropped",
                          ErrStrayPart);
    }
    return std::nullopt;
  }
  // From here the part is known to be ours. An expired record skips the lookup and goes straight
  // to the clean-up, as does one with 0 trusted bytes.
  if (!rec->Expired(now)) {
    auto kept = trusted();
    if (!kept) return std::nullopt;
    if (*kept > 0) return LoadedKept{*rec, *kept};
  }
  if (auto info = LookUp(PathFromUTF8(rec->Part)); info && *info && (*info)->regular) {
    (void)RemoveFile(PathFromUTF8(rec->Part));
  }
  (void)RemoveFile(file);
  return std::nullopt;
}

const Error ErrLinkCleared("keep: the kept link cannot be opened");

bool keyUnavailable(const Error& err) { return platform::IsKeyUnavailable(err); }

// The whole file is rewritten from rec, so rec must be the record of hexID. Its link is emptied in
// memory even if the save then fails.
Status ClearKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec) {
  std::filesystem::path file = RecordPath(keptDir, hexID);
  if (file.empty()) return Fail("keep: not a kept id");
  rec.Link.clear();
  return rec.Save(file);
}

Result<std::string> OpenKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec,
                                 platform::Protector* protect) {
  if (protect == nullptr) return Fail("keep: no protector to open the kept link");
  if (rec.Link.empty()) return Fail(ErrLinkCleared);
  auto sealed = StdBase64Decode(rec.Link);
  if (sealed) {
    auto plain = protect->Open(*sealed);
    if (plain) return std::string(plain->begin(), plain->end());
    // Must return before the clearing below: the link may still open once the key is back, and
    // clearing would lose it for good.
    if (keyUnavailable(plain.error())) return std::unexpected(plain.error());
  }
  (void)ClearKeptLink(keptDir, hexID, rec);
  return Fail(ErrLinkCleared);
}

std::string StdBase64(ByteView data) {
  // Four characters for every three bytes begun: 16 bytes give 24. EVP_EncodeBlock also writes a
  // NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

Result<Bytes> StdBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("malformed base64");
  Bytes out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return Fail("malformed base64");
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QUI=" decodes to 3
  // bytes, less 1 for the "=", leaving "AB".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

std::optional<KeptRecord> keepRecord(const std::filesystem::path& keptDir, const std::optional<Record>& current,
                                     const KeepAnnouncement& offer, const std::filesystem::path& part,
                                     std::string_view linkText, platform::Protector* protect, TimePoint now) {
  if (keptDir.empty() || offer.fid.empty() || offer.hasList || offer.size < 0) return std::nullopt;
  std::filesystem::path file = RecordPath(keptDir, HexShareID(offer.share));
  if (file.empty()) return std::nullopt;

  Record rec;
  // For the same offer the old record goes on, with its start time and sealed link, so continuing
  // a download does not extend its lifetime.
  if (current && current->Same(offer.name, offer.size, offer.fid)) {
    rec = *current;
  } else {
    rec = New(offer.share, offer.name, offer.size, offer.fid, now);
    if (protect != nullptr && !linkText.empty()) {
      // Without a seal the record is still kept, only without its link.
      if (auto sealed = protect->Seal(AsBytes(linkText))) rec.Link = StdBase64(*sealed);
    }
  }
  if (rec.Part != PathText(part) || rec.Where.empty()) {
    rec.Part = PathText(part);
    // The old seal belongs to the old path and must go even when no new one can be made.
    rec.Where.clear();
    // Vouches for the part wherever it was saved; without a seal only the usual folder is
    // believed.
    if (protect != nullptr && !rec.Part.empty()) {
      if (auto sealed = protect->Seal(AsBytes(rec.Part))) rec.Where = StdBase64(*sealed);
    }
  }
  // The count is set to where this transfer starts, even if the old record claimed more: start
  // chunk 3 gives 196608.
  rec.Bytes = offer.start * kChunk;
  if (!MakeStateDir(keptDir) || !rec.Save(file)) return std::nullopt;

  // The writer owns this copy and saves it one flush at a time; saves after the first are best
  // effort.
  auto copy = std::make_shared<Record>(rec);
  // Copies of the callback share this one record through the pointer. The record returned beside
  // it is separate and keeps the starting count.
  OnSync onSync = [copy, file](int64_t n) {
    copy->Bytes = n;
    (void)copy->Save(file);
  };
  return KeptRecord{rec, std::move(onSync)};
}

}  // namespace qf::keep
