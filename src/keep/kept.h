// Kept downloads on disk: making and updating a download's record, and loading one for use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "keep/record.h"
#include "keep/writer.h"
#include "platform/protector.h"

namespace qf::keep {

// The record file of a hex share ID in the kept folder; empty when the id is not valid.
std::filesystem::path RecordPath(const std::filesystem::path& keptDir, std::string_view hexID);

struct LoadedKept {
  Record rec;
  int64_t kept = 0;  // bytes of the part that can be trusted
  // False for a part that an earlier version saved in another folder (--out) before it sealed
  // such paths: listed while it lasts, but continued only where the user names that folder
  // again, and never deleted on the record's word.
  bool vouched = true;
};

// Why a record was dropped without touching the file it names.
extern const Error ErrStrayPart;  // "keep: the record names a file that is not its part"

// Where the saver puts parts, and its rule for the file name of an offered name (the names'
// rules live with the saver, not here).
struct Parts {
  std::filesystem::path dir;
  std::function<std::string(std::string_view)> safeName;
};

// Whether part is a path this program gives the part of a download offered as name: directly
// in parts.dir, named as the saver names it (the safe form of name, or its "stem (n).ext"
// variant) followed by ".part".
bool IsPartOf(const std::filesystem::path& part, const Parts& parts, std::string_view name);

// Whether rec's part is one this program made: IsPartOf(parts), or named so in another folder
// with its path sealed in "where". Nothing when protect cannot open "where" for now.
std::optional<bool> PartIsOurs(const Record& rec, const Parts& parts, platform::Protector* protect);

// A valid, unexpired record whose part holds at least one trusted chunk. Invalid records are
// deleted; expired ones and those without usable data are deleted with their part; read and
// lookup errors leave everything as it is.
//
// The part must be named as the saver names the offered file, and lie in parts.dir, or else
// elsewhere with its path sealed in "where" by protect. A record without "where" whose part lies
// in another folder under the right name comes from an earlier version: it is given unvouched
// until it expires. Any other record is damaged: it is deleted, the file it names is left alone,
// and note (when given) says so. When protect cannot open "where" for now, nothing is given and
// nothing is touched.
std::optional<LoadedKept> loadKept(const std::filesystem::path& keptDir, std::string_view hexID,
                                   const Parts& parts, TimePoint now,
                                   platform::Protector* protect = nullptr, std::optional<Error>* note = nullptr);

// What an accepted single-file offer says about itself.
struct KeepAnnouncement {
  std::string share;  // base64url share ID of the link
  std::string name;
  int64_t size = 0;
  std::string fid;
  bool hasList = false;
  int64_t start = 0;  // chunk the transfer starts at
};

struct KeptRecord {
  Record rec;
  OnSync onSync;  // give it to the part writer: each flush saves a copy with the flushed count
};

// Makes or updates the record of an accepted offer and saves it as <hex share ID>.json in
// keptDir (made 0700). current is the record the receiver already has, if any; linkText and
// the part's path are sealed into it when protect is given. Nothing (no record, no callback) when keptDir is
// empty, the offer cannot be kept, or the first save fails.
std::optional<KeptRecord> keepRecord(const std::filesystem::path& keptDir, const std::optional<Record>& current,
                                     const KeepAnnouncement& offer, const std::filesystem::path& part,
                                     std::string_view linkText, platform::Protector* protect, TimePoint now);

// Open returned this error because no key that opens the data could be had (a locked keyring,
// no session bus, an unreadable key file, a key that is away this session), not because the
// sealed data is malformed.
bool keyUnavailable(const Error& err);

// OpenKeptLink's error once the sealed link was definitely bad and has been cleared.
extern const Error ErrLinkCleared;  // "keep: the kept link cannot be opened"

// Opens the link sealed in rec (the record of hexID in keptDir). Only when the sealed data is
// definitely bad (not base64, not in the sealed form) is the link cleared in the record file,
// with ErrLinkCleared; when no key at hand opens it the protector's error comes back and the
// files stay as they are.
Result<std::string> OpenKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec,
                                 platform::Protector* protect);
// Clears the sealed link of a record whose link turned out to belong to another share.
Status ClearKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec);

// Standard base64 with padding, as the sealed link is stored.
std::string StdBase64(ByteView data);
Result<Bytes> StdBase64Decode(std::string_view text);

}  // namespace qf::keep
