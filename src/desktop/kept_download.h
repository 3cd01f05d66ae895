// Taking up a kept download again: its record, the link sealed in it, and the check that the
// link is the one of that share. The window (Core::ContinueKept) and the terminal (`quillfen
// continue`) both go through here and differ only in what they say about each outcome.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/link.h"
#include "keep/kept.h"
#include "platform/protector.h"

namespace qf::desktop {

extern const Error ErrKeptGone;        // "kept: gone": no usable record, or no link kept in it
extern const Error ErrKeptOtherShare;  // "kept: another share": the link was of another share; now cleared
// The record named a file that is not its part: dropped, that file left alone. Wraps ErrKeptGone.
extern const Error ErrKeptDamaged;  // "kept: damaged record"
// A download an earlier version kept in another folder: its text names the folder to continue in.
extern const Error ErrKeptElsewhere;

// The link of the kept download hexID in keptDir (its part in partsDir), ready for a receiver
// started with restore. Fails with ErrKeptGone (also for an invalid id; as
// ErrKeptDamaged, whose text tells the path, when the record named a file that is not its part),
// keep::ErrLinkCleared when the sealed link
// was bad and has been cleared, ErrKeptOtherShare, or, leaving the files as they are, the key
// store's error when it is out of reach or keep::OpenKeptLink's when there is no protector.
Result<FoundLink> OpenKeptDownload(const std::filesystem::path& keptDir, std::string_view hexID,
                                   const std::filesystem::path& partsDir, TimePoint now, platform::Protector* protect);

// The parts the saver makes in dir, named by its rule.
keep::Parts PartsIn(const std::filesystem::path& dir);

}  // namespace qf::desktop
