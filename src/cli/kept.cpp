// `quillfen kept` and `quillfen forget`: what the desktop core keeps, listed and dropped by the
// core's own rules, so the terminal and the window agree on it.
#include <filesystem>

#include "cli/commands.h"
#include "cli/format.h"
#include "desktop/core.h"
#include "desktop/keptshare.h"
#include "keep/kept.h"
#include "keep/times.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace qf::cli {

namespace {

namespace fs = std::filesystem;

// A core that only reads and drops kept things: it never shares or receives.
std::unique_ptr<desktop::Core> keptCore() {
  platform::UserFolders folders;
  desktop::Options o;
  // The same folders that HasKeptShare and RunForget look in directly; if they differed, an ID
  // could pass those checks and be unknown to this core.
  o.Downloads = folders.Downloads();
  o.Kept = platform::KeptFolder(folders);
  o.Shares = platform::SharesFolder(folders);
  o.Protect = platform::NewProtector(folders);
  auto c = desktop::Core::Make(std::move(o));
  return c ? std::move(*c) : nullptr;  // only a bad service address fails, and none is given
}

std::string shareLine(const desktop::KeptShareRow& r) {
  std::string line = r.id + "  " + (r.count == 1 ? r.name : Format("%d files", r.count)) + "  ";
  // With a limit the line reads "2 of 5 downloads"; a limit of 0 leaves only the count done, as "1
  // download".
  if (r.downloads > 0) {
    line += Format("%d of %d downloads", r.done, r.downloads);
  } else {
    line += Format("%d download%s", r.done, r.done == 1 ? "" : "s");
  }
  // r.ends counts milliseconds; 0 or less leaves the end out.
  if (r.ends > 0) {
    line += ", ends " + keep::FormatTime(TimePoint(std::chrono::milliseconds(r.ends)));
  }
  if (r.pick) line += "  (a file changed: it can't be continued)";
  return line;
}

}  // namespace

bool HasKeptShare(const std::string& id) {
  platform::UserFolders folders;
  fs::path dir = platform::SharesFolder(folders);
  std::error_code ec;
  // The ID is checked before it becomes part of a path. With ec, a file system error counts as no
  // share instead of throwing.
  return keep::validKeptID(id) && !dir.empty() && fs::exists(dir / (id + ".json"), ec);
}

int RunKept(Terminal& term) {
  auto core = keptCore();
  if (!core) {
    term.Error("cannot read what is kept");
    return kExitFailed;
  }
  auto downloads = core->KeptList();
  auto shares = core->KeptShares();
  // Notes are taken after both lists are read and before the core closes. The lists are local, so
  // they can still be printed after Close.
  for (const auto& note : core->TakeKeptNotes()) term.Error(note);
  core->Close();
  if (downloads.empty()) {
    term.Say("No kept downloads.");
  } else {
    term.Say("Kept downloads:");
    for (const auto& r : downloads) {
      term.Say(r.id + "  " + r.name + "  " + FormatSize(r.bytes) + " of " + FormatSize(r.size));
    }
  }
  if (shares.empty()) {
    term.Say("No kept shares.");
  } else {
    term.Say("Kept shares:");
    for (const auto& r : shares) term.Say(shareLine(r));
  }
  return kExitOK;
}

int RunForget(const ForgetArgs& args, Terminal& term) {
  // A malformed ID is a usage error (exit code 2) and never reaches a path; a well-formed one that
  // matches nothing ends with 1 below.
  if (!keep::validKeptID(args.id)) {
    term.Error("Nothing kept has that ID. quillfen kept lists what is.");
    return kExitUsage;
  }
  platform::UserFolders folders;
  std::error_code ec;
  // Both lookups read the disk directly, so an unknown ID is answered without making a core.
  bool download = fs::exists(keep::RecordPath(platform::KeptFolder(folders), args.id), ec);
  bool share = HasKeptShare(args.id);
  if (!download && !share) {
    term.Error("Nothing kept has that ID. quillfen kept lists what is.");
    return kExitFailed;
  }
  auto core = keptCore();
  if (!core) {
    term.Error("cannot read what is kept");
    return kExitFailed;
  }
  if (download) {
    core->CancelKept(args.id);
    term.Say("Cancelled the kept download " + args.id + "; its part was deleted.");
  }
  // Not an "else": an ID found as both a download and a share is dropped from both, with a line
  // for each.
  if (share) {
    core->StopKeptShare(args.id);
    term.Say("The share " + args.id + " is no longer kept; its link stops working once nothing serves it.");
  }
  core->Close();
  return kExitOK;
}

}  // namespace qf::cli
