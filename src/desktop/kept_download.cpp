/*
 * Turns the id of a kept download back into a link: it loads the record, opens the link sealed in
 * it, and parses the result before handing it out.
 */
#include "desktop/kept_download.h"

#include "keep/kept.h"

namespace qf::desktop {

const Error ErrKeptGone("kept: gone");
const Error ErrKeptOtherShare("kept: another share");

Result<FoundLink> OpenKeptDownload(const std::filesystem::path& keptDir, std::string_view hexID, TimePoint now,
                                   platform::Protector* protect) {
  if (keptDir.empty() || !keep::validKeptID(hexID)) return Fail(ErrKeptGone);
  auto k = keep::loadKept(keptDir, hexID, now);
  if (!k || k->rec.Link.empty()) return Fail(ErrKeptGone);
  keep::Record rec = k->rec;
  auto plain = keep::OpenKeptLink(keptDir, hexID, rec, protect);
  if (!plain) return std::unexpected(plain.error());
  auto found = FindLink(*plain);
  // The id is the share ID in hex, so a link that parses can still be the wrong one.
  if (!found || keep::HexShareID(found->share.IDString()) != hexID) {
    (void)keep::ClearKeptLink(keptDir, hexID, rec);
    return Fail(ErrKeptOtherShare);
  }
  return std::move(*found);
}

}  // namespace qf::desktop
