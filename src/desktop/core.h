// The desktop core: the application's state between the window and the peer sessions. It holds
// at most one share and one receiver, turns what they report into views and pushes those views
// through one callback (core.cpp; the sending side in share.cpp, kept shares in keptshare.cpp).
//
// Locks: Core::mu_ may be held while asking a share or a receiver something (their own locks
// come after it), never the other way round; no lock of the core is held while Emit runs.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/receiver.h"
#include "desktop/views.h"
#include "peer/host.h"
#include "platform/protector.h"
#include "rendezvous/client.h"

namespace qf::desktop {

// The longest lifetime a share may ask for. The page offers at most 4 weeks; a year leaves room
// and keeps every time computed from it far from overflowing.
inline constexpr int64_t kMaxExpiresSeconds = 365LL * 24 * 3600;
inline constexpr size_t kMaxPaths = 1000;
// Progress reaches the page at most this often per side.
inline constexpr Duration kEmitEvery = std::chrono::milliseconds(120);
// Rows that only tell of an outcome go away this long after it, if nothing changed meanwhile.
inline constexpr Duration kRowLinger = std::chrono::seconds(20);

// What the share controller needs of a host; the real one wraps peer::Host. Tests script it.
class ShareHost {
 public:
  virtual ~ShareHost() = default;
  virtual Status Run(const Context& ctx) = 0;
  virtual bool Pause() = 0;
  virtual bool Resume() = 0;
  virtual int Completed() const = 0;
  virtual std::string Link() const = 0;
  virtual peer::FileMeta Meta() const = 0;   // for several files the archive's
  virtual bool SeveralFiles() const = 0;
};
using HostFactory = std::function<Result<std::shared_ptr<ShareHost>>(peer::HostOptions)>;
HostFactory RealHosts();

using ReceiverFactory =
    std::function<Result<std::shared_ptr<Receiver>>(ReceiverConfig, Receiver::Hooks, std::string_view)>;
using EmitFunc = std::function<void(const std::string& name, boost::json::value payload)>;

struct Options {
  std::string Rendezvous;             // the service used when sharing
  std::filesystem::path Downloads;
  EmitFunc Emit;                      // must only post; may be empty
  bool Punch = false;
  bool TCPDoor = false;
  std::filesystem::path Kept;         // empty: kept downloads off
  std::filesystem::path Shares;       // empty: kept shares off
  std::shared_ptr<platform::Protector> Protect;  // absent: nothing is kept

  // Internal; zero values take the defaults.
  std::string recvRendezvous;
  Duration retryEvery{};
  Duration idleLimit{};
  Clock* clock = nullptr;             // the system clock when null
  HostFactory makeHost;               // RealHosts() when empty
  ReceiverFactory makeReceiver;       // Receiver::Make when empty
};

// The page's share request; a key of the wrong type or a number out of range is "bad options".
Result<ShareRequest> ShareRequestFromJson(const boost::json::value& v);

class ShareController;
struct ShareRecord;
struct ShareKeys;

class Core {
 public:
  // Fails only on a rendezvous address that cannot be used.
  static Result<std::unique_ptr<Core>> Make(Options opts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::string Busy();
  // Keeps or stops what runs and waits for every task, timer and receiver of the core. Events
  // are dropped from the moment it begins. Safe to call more than once.
  void Close();

  SendView SendState();
  RecvView RecvState();
  std::string SavedPath();
  // Writes the diagnostic log's last lines into the Downloads folder under a free name; the path.
  Result<std::string> SaveDiagnosticLog();

  // Sending.
  Picked Inspect(const std::vector<std::string>& paths);
  Status CreateShare(const ShareRequest& req);
  void Approve(const std::string& id, bool ok);
  bool PauseShare();
  bool ContinueShare();
  void StopShare();
  void ClearShare();

  // Receiving.
  Status OpenLink(std::string_view text, bool want);
  void Download();
  void SubmitPassword(std::string text);
  void PauseDownload();
  void ContinueDownload();
  void StartOver();
  void LeaveReceive();
  void CheckNow();
  void TryAgain();
  void CancelReceive();

  // Kept downloads.
  std::vector<KeptRow> KeptList();
  Status ContinueKept(const std::string& id);
  void CancelKept(const std::string& id);
  // What was dropped since the last call as damaged (a record naming a file that is not its
  // part), one line each, for the caller to tell the user.
  std::vector<std::string> TakeKeptNotes();

  // Kept shares.
  std::vector<KeptShareRow> KeptShares();
  Status ContinueKeptShare(const std::string& id);
  Status RepickKeptShare(const std::string& id, const std::vector<std::string>& paths);
  void StopKeptShare(const std::string& id);

 private:
  friend class ShareController;
  explicit Core(Options opts);

  Clock& clock() const { return *clock_; }
  void emit(const std::string& name, boost::json::value payload);
  void emitKept();
  void emitKeptShares();
  bool isCurrent(const ShareController* s);
  // Runs fn after d on the clock unless the core has closed; Close waits for one that runs.
  void after(Duration d, std::function<void()> fn);

  Status open(std::string_view text, bool want, bool restore);
  std::shared_ptr<Receiver> current();
  void retire(std::shared_ptr<Receiver> r);
  void retire(std::shared_ptr<ShareController> s);
  void onPublish(const Receiver& r, const RecvView& v);
  void onEnded(const Receiver& r);

  Status startShare(ShareRecord rec, ShareKeys secrets);
  std::string liveShareID();
  std::optional<ShareRecord> loadShare(const std::string& id);
  Result<ShareKeys> openShareKeys(const std::string& id, ShareRecord& rec);
  std::filesystem::path sharePath(const std::string& id) const;

  Options opts_;
  Clock* clock_;
  std::optional<rendezvous::BaseAddress> rendezvous_;

  std::mutex mu_;
  std::shared_ptr<ShareController> share_;
  std::shared_ptr<Receiver> recv_;
  bool closed_ = false;
  std::map<std::string, int> live_;
  std::vector<std::string> keptNotes_;

  std::atomic<bool> closing_{false};

  // What Close still has to wait for: replaced receivers and shares.
  std::mutex retiredMu_;
  std::vector<std::shared_ptr<Receiver>> oldRecv_;
  std::vector<std::shared_ptr<ShareController>> oldShares_;

  // Timers of the core (row removal, delayed emissions). Shared with the callbacks, so that one
  // that fires late finds them switched off instead of a core that is gone.
  struct Timers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, std::shared_ptr<TimerHandle>> pending;
    uint64_t seq = 0;
    int running = 0;
    bool off = false;
  };
  std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace qf::desktop
