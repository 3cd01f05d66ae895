/*
 * Reopens the link of a kept download so that a receiver can go on with its part. OpenKeptDownload
 * first settles from the record whether the download is gone, damaged or saved elsewhere, and only
 * then opens the sealed link. PartsIn is also what the receiver's restoreKept loads with, so both
 * look for parts by one rule.
 */
#include "desktop/kept_download.h"

#include "base/files.h"
#include "keep/kept.h"
#include "sanitize/sanitize.h"

namespace qf::desktop {

const Error ErrKeptGone("kept: gone");
const Error ErrKeptOtherShare("kept: another share");
const Error ErrKeptDamaged = Error::Wrap("kept: damaged record", ErrKeptGone);
const Error ErrKeptElsewhere("kept: saved in another folder");

keep::Parts PartsIn(const std::filesystem::path& dir) {
  return {dir, [](std::string_view name) { return sanitize::SafeFileName(name); }};
}

Result<FoundLink> OpenKeptDownload(const std::filesystem::path& keptDir, std::string_view hexID,
                                   const std::filesystem::path& partsDir, TimePoint now, platform::Protector* protect) {
  if (keptDir.empty() || !keep::validKeptID(hexID)) return Fail(ErrKeptGone);
  std::optional<Error> note;
  auto k = keep::loadKept(keptDir, hexID, PartsIn(partsDir), now, protect, &note);
  if (!k && note) return Fail(Error::Wrap(note->Text(), ErrKeptDamaged));
  if (!k || k->rec.Link.empty()) return Fail(ErrKeptGone);
  if (!k->vouched) {
    std::string dir = PathText(std::filesystem::path(k->rec.Part).parent_path());
    return Fail(Error::Wrap("kept: this download is saved in \"" + dir + "\"; continue it there (--out \"" + dir +
                                "\")",
                            ErrKeptElsewhere));
  }
  keep::Record rec = k->rec;
  auto plain = keep::OpenKeptLink(keptDir, hexID, rec, protect);
  if (!plain) return std::unexpected(plain.error());
  auto found = FindLink(*plain);
  // The id is worked out again from the link itself, so a link sealed under the wrong record is
  // not used. Text without a link ends here too, and clearing is best effort: its result does not
  // change the error.
  if (!found || keep::HexShareID(found->share.IDString()) != hexID) {
    (void)keep::ClearKeptLink(keptDir, hexID, rec);
    return Fail(ErrKeptOtherShare);
  }
  return std::move(*found);
}

}  // namespace qf::desktop
