// What a receiver decides around its attempts: which code a failed attempt means, whether to
// reconnect at once, wait and check again, or give up; and the files of one download across
// attempts (the part of a single file and its kept record, or the folder of several files).
//
// The terminal program drives it today; the desktop receive controller runs the same rules
// from its command loop:
//
//   DownloadFiles files(...);  files.restore(now);
//   opts.Continue = files.canContinue() ? [&](offer) { return files.continueAt(offer); } : nullptr;
//   opts.Accept   = ... files.checkOffer(offer) ... files.accept(offer, now) ...;
//   on error:     Failure f = onError(err, facts);  files.settle(f);  then act on f.next
//   on success:   Saved s = files.finish();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/save.h"
#include "keep/record.h"
#include "peer/content.h"
#include "peer/receive.h"
#include "platform/protector.h"

namespace qf::desktop {

// Codes a receive ends with besides the session's own ("busy", "expired", "timeout", ...).
inline constexpr const char* kNoDirect = "no_direct";
inline constexpr const char* kInvalidLink = "invalid_link";
inline constexpr const char* kSave = "save";
inline constexpr const char* kHostGone = "host_gone";
inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kAborted = "aborted";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kBusyApproval = "busy_approval";
inline constexpr const char* kChanged = "changed";

// Why a receiver waits before it checks again.
inline constexpr const char* kWaitBusy = "busy";
inline constexpr const char* kWaitPaused = "paused";
inline constexpr const char* kWaitOffline = "offline";
inline constexpr const char* kWaitAway = "away";

// Automatic checks stop after this many in a row that got nowhere (about ten minutes).
inline constexpr int kMaxChecks = 40;
inline constexpr std::chrono::seconds kRetryEvery{15};

// The receiver's own ends of an attempt.
extern const Error ErrPasswordNeeded;  // "password needed": the share has a password and none is known
extern const Error ErrIdle;            // "idle": an offer was left unanswered too long
extern const Error ErrChanged;         // "changed": the sender's file is not the one partly received
extern const Error ErrStale;           // "stale": an offer answered for an attempt that no longer counts

// The code of a failed attempt; joined says whether it reached the sender.
std::string classify(const Error& err, bool joined);
// Codes after which a receiver keeps trying.
bool retryable(std::string_view code);
// The wait a retryable code means: "busy", "paused", "offline" or "away".
std::string waitReason(std::string_view code);

// One receiving session as the receiver sees it.
struct Attempt {
  bool check = false;   // made while waiting, to see whether the sender is back
  bool joined = false;  // the session reached the sender
  int64_t start = 0;    // bytes held when it began (or the offset it resumed from)
  int64_t last = 0;     // bytes of its last progress event
  std::string net;      // this side's network class, from the connecting event
  std::string peer;     // the sender's

  bool progress() const { return last > start; }
};

// What a failed attempt leads to.
enum class Next {
  Password,       // ask for the password
  WrongPassword,  // the password was wrong: forget it and ask again
  Ready,          // the offer stays shown; a new attempt when the user wants it
  Paused,         // paused by the user
  Failed,         // give up with code
  NoDirect,       // give up with code "no_direct" and the connection report
  Reconnect,      // start a new attempt at once
  Wait,           // wait (reason in wait) and check again
};

// What happens to what is on disk.
enum class Data {
  Keep,  // the part (and record) stay for a later attempt
  Drop,  // deleted
  Lose,  // given up: deleted, unless it was restored from a kept record (then left on disk)
};

struct Failure {
  Next next = Next::Failed;
  std::string code;  // set for Failed, NoDirect, Reconnect and Wait
  Data data = Data::Keep;
  std::string wait;  // for Wait
};

// What the receiver knows when an attempt fails.
struct Facts {
  Attempt attempt;
  bool password = false;    // a password was entered
  bool paused = false;      // the attempt was cancelled with peer::ErrPaused as the cause
  bool approval = false;    // the offer needed the sender's approval
  bool want = false;        // the user wants the download
  bool partExists = false;  // DownloadFiles::partExists
};

// The decision after a failed attempt (the receiver's states, in order of precedence).
Failure onError(const Error& err, const Facts& facts);
// The decision for a failure code (after classify).
Failure failed(std::string_view code, const Facts& facts);

// Counting checks while waiting.
struct Checks {
  int tries = 0;         // checks in a row that failed without progress
  bool stopped = false;  // no more automatic checks
};
// The count after a wait began because attempt failed.
Checks waitFor(Checks before, const Attempt& attempt);

// Whether two offers are of the same content (file list, else file ID, name and size).
bool sameOffer(const peer::Offer& a, const peer::Offer& b);
// The chunk to resume a kept single file from: 0 unless offer is the kept one, else the smaller
// of the last chunk's index and the whole chunks of limit (the last chunk is always sent again).
uint32_t continueFrom(const peer::Offer& kept, const peer::Offer& offer, int64_t limit);

// Where a finished download landed.
struct Saved {
  std::filesystem::path path;  // the file, or the folder of several files
  std::string name;            // its base name
  size_t count = 0;            // files saved
  bool renamed = false;        // a single file landed under another name than its safe offered one
  bool folder = false;         // several files, in a folder of their own
};

// What an offer means for the download so far.
enum class OfferCheck {
  Fresh,    // nothing kept conflicts with it
  Dropped,  // a restored part was of another file: it was deleted and the download starts over
  Changed,  // the file changed while this download ran: refuse the offer with ErrChanged
};

// The files of one download across its attempts.
class DownloadFiles {
 public:
  // downloads: where files land; keptDir: kept records (empty: nothing is kept); link: the
  // normalised link text, sealed into the record with protect (may be null); shareID: the
  // link's share ID (base64url).
  DownloadFiles(std::filesystem::path downloads, std::filesystem::path keptDir, std::string link,
                std::string shareID, platform::Protector* protect);
  ~DownloadFiles();

  // Takes up a kept download of this share: its part and record. Returns the bytes that can be
  // trusted, or nothing when there is none.
  std::optional<int64_t> restore(TimePoint now);
  // Whether a kept single file can be continued (give the session a Continue callback).
  bool canContinue() const;
  // The session's Continue: the chunk to start from for offer.
  uint32_t continueAt(const peer::Offer& offer) const;
  // Compares an offer with what is kept; a restored part of another file is dropped here.
  OfferCheck checkOffer(const peer::Offer& offer);
  // The output for an accepted offer: a part file (with its record) for one file, or a folder
  // unpacked while the archive streams in for several. Errors are save errors.
  Result<std::unique_ptr<peer::Output>> accept(const peer::Offer& offer, TimePoint now);
  // After an accepted attempt: a part holds at least one chunk, or a file of several was saved.
  bool partExists() const;
  // Bytes of the single file's part on disk (0 without one).
  int64_t held() const;
  // Files of several already saved.
  size_t savedCount() const;
  size_t listed() const;

  // Applies a failure's decision to the disk (code decides Lose).
  void settle(const Failure& f);
  // The download finished: a single file is moved to its final name and its record deleted.
  Saved finish();
  // Deletes the part and the record, and the folder of several files when nothing was saved in it.
  void drop();
  // Gives the download up: drop, unless it began from a kept record and code is not "expired"
  // (then the part and record stay on disk for a later try).
  void lose(std::string_view code);
  // The receiver stops. keeping: leave a part that has a record on disk. Returns whether it did.
  bool cleanUp(bool keeping);

  bool kept() const { return kept_; }
  bool restored() const { return restored_; }

 private:
  void forgetRecord();

  std::filesystem::path downloads_, keptDir_;
  std::string link_, shareID_, hexID_;
  platform::Protector* protect_;
  std::optional<keep::Record> rec_;
  bool restored_ = false;  // set up from a kept record; its first offer is still to be compared
  bool fromKept_ = false;  // this download began from a kept record (lose leaves it on disk)
  int64_t durable_ = -1;
  std::optional<single> single_;
  std::unique_ptr<multi> multi_;
  bool kept_ = false;
  std::optional<peer::Offer> keptOffer_;
};

}  // namespace qf::desktop
