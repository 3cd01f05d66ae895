// The sending side of the core: one share, its host on a task of its own, and the view with one
// row per receiver (share.cpp).
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/core.h"
#include "desktop/keptshare.h"
#include "desktop/views.h"
#include "peer/event.h"
#include "peer/host.h"

namespace qf::desktop {

// Sorts picked paths into usable files, folders, missing and empty files.
Picked InspectPaths(const std::vector<std::string>& paths);

// The share's file list: a file picked again unchanged (name, size, time) keeps the file ID it
// had in previous, so receivers can continue it; every other file gets a new one.
Result<std::vector<KeptFile>> keptFiles(const std::vector<FileInfo>& picked, const std::vector<KeptFile>& previous);

// The host's download limit for a record: what is left, at least 1; 0 without a limit.
int hostDownloadLimit(int64_t downloads, int64_t done);

// Opens a kept file for the host; fails with "the file changed since it was chosen" when it is
// no longer the regular file of that size and time.
peer::OpenFunc keptOpener(const KeptFile& f);

// True as soon as one file is not the one that was picked.
bool filesChanged(const std::vector<KeptFile>& files);

class ShareController : public std::enable_shared_from_this<ShareController> {
 public:
  ShareController(Core& c, std::string id, ShareRecord rec, const ShareKeys& secrets);

  // The task: makes the host, keeps the share, runs the host, ends the share. `go` lets it start
  // once the core has emitted the first view.
  void start(ShareKeys secrets, std::shared_future<void> go);
  void join();
  bool finished() const { return done_.load(); }

  bool active();       // "creating" or "sharing"
  bool keptOnClose();  // kept and not stopped
  SendView snapshot();
  void emitNow();
  void emitSoon();

  void decide(const std::string& sid, bool ok);
  bool pause();
  bool resume();
  void stop();
  bool closeKept();

  const std::string id;

 private:
  struct Decision {
    bool has = false;
    bool ok = false;
    bool taken = false;  // the waiting approval has returned; nothing more can reach it
  };

  void run(ShareKeys secrets);
  peer::HostOptions hostOptions(const ShareKeys& secrets);
  // Rows to remove a little later: (session, the state they leave in).
  using Linger = std::vector<std::pair<std::string, std::string>>;
  // What an event asks for once mu_ is released.
  struct EventAfter {
    bool soon = false;  // emit soon rather than now (progress)
    bool save = false;  // save the record (a download completed)
    Linger linger;
  };

  void onEvent(const peer::Event& ev);
  // Under mu_, each of these: the event's effect on the view and the rows.
  void apply(const peer::Event& ev, int64_t metaSize, EventAfter& after);
  void onRegistered(const peer::Event& ev);
  void onAuthFailed(const peer::Event& ev, Linger& linger);
  void onDenied(const peer::Event& ev, Linger& linger);
  void onFailed(const peer::Event& ev, Linger& linger);
  void onDone(const peer::Event& ev, int64_t metaSize);
  void onTransfer(const peer::Event& ev, int64_t metaSize, EventAfter& after);
  bool approve(const Context& ctx, const peer::ApprovalRequest& req);
  void end(const std::string& code, const std::optional<Error>& err);
  bool keep(const ShareKeys& secrets);
  bool saveRecord();
  void forget();
  ReceiverView& row(const std::string& sid);         // made (and put first) when missing; under mu_
  ReceiverView* existing(const std::string& sid);    // under mu_
  void removeLater(const std::string& sid, const std::string& state);
  int64_t nowMs() const;
  // Under mu_: a session that stopped partway leaves what it sent for a later session to carry on.
  void keepPart(const std::string& sid);
  void linkPart(const std::string& sid, int64_t firstBytes);

  Core& c_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::mutex taskMu_;
  std::thread task_;

  std::mutex mu_;
  std::condition_variable approvalCv_;
  std::shared_ptr<ShareHost> host_;
  SendView view_;
  std::map<std::string, ReceiverView> rows_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Decision>> pending_;
  bool stopped_ = false;
  int completed_ = 0;
  int base_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> net_;
  std::set<std::string> refused_;  // sessions whose refusal was already shown
  // Time spent sending, per session: what earlier sessions of the same download took is carried
  // over when a session resumes partway, so a finished row counts the whole transfer.
  struct Run {
    int64_t carriedMs = 0;
    bool progressed = false;  // the first progress was seen
    bool unknown = false;     // resumed from a part this share did not see sent
  };
  struct Part {
    std::string sid;
    int64_t bytes = 0;
    int64_t ms = 0;
  };
  std::map<std::string, Run> runs_;
  std::vector<Part> parts_;
  TimePoint emitAt_{};
  bool emitPending_ = false;
  uint64_t emitGen_ = 0;
  ShareRecord rec_;
  bool kept_ = false;
  bool closing_ = false;

  std::mutex emitMu_;  // keeps this share's emissions in order; never held with mu_
  std::mutex recMu_;   // taken before mu_ when both are needed
  bool forgotten_ = false;
};

}  // namespace qf::desktop
