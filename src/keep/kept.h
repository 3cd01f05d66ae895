// Kept downloads on disk: making and updating a download's record, and loading one for use.
#pragma once

#include <filesystem>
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
};

// A valid, unexpired record whose part holds at least one trusted chunk. Invalid records are
// deleted; expired ones and those without usable data are deleted with their part (only when
// its path ends in ".part"); read and lookup errors leave everything as it is.
std::optional<LoadedKept> loadKept(const std::filesystem::path& keptDir, std::string_view hexID, TimePoint now);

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
// keptDir (made 0700). current is the record the receiver already has, if any; linkText is
// sealed into it when protect is given. Nothing (no record, no callback) when keptDir is
// empty, the offer cannot be kept, or the first save fails.
std::optional<KeptRecord> keepRecord(const std::filesystem::path& keptDir, const std::optional<Record>& current,
                                     const KeepAnnouncement& offer, const std::filesystem::path& part,
                                     std::string_view linkText, platform::Protector* protect, TimePoint now);

// Open returned this error because the key store could not be reached (a locked keyring, no
// session bus, an unreadable key file), not because the sealed data is bad.
bool keyUnavailable(const Error& err);

// OpenKeptLink's error once the sealed link was definitely bad and has been cleared.
extern const Error ErrLinkCleared;  // "keep: the kept link cannot be opened"

// Opens the link sealed in rec (the record of hexID in keptDir). Only when the sealed data is
// definitely bad (not base64, another version, wrong key or a failing tag) is the link cleared
// in the record file, with ErrLinkCleared; when the key store is merely unavailable its error
// comes back and the files stay as they are.
Result<std::string> OpenKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec,
                                 platform::Protector* protect);
// Clears the sealed link of a record whose link turned out to belong to another share.
Status ClearKeptLink(const std::filesystem::path& keptDir, std::string_view hexID, Record& rec);

// Standard base64 with padding, as the sealed link is stored.
std::string StdBase64(ByteView data);
Result<Bytes> StdBase64Decode(std::string_view text);

}  // namespace qf::keep
