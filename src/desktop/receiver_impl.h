// The receive controller's one class, shared by the files that define it: receiver.cpp (its life,
// the command loop, emission and the attempts) and receiver_outcome.cpp (how an attempt ends, the
// commands, and what is kept on disk). Only those two include it.
#pragma once

#include "desktop/receiver.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "desktop/link.h"
#include "desktop/receive_policy.h"
#include "desktop/save.h"
#include "keep/kept.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "sanitize/sanitize.h"
#include "wire/chunk.h"
#include "zipstream/extractor.h"

namespace qf::desktop::detail {

namespace fs = std::filesystem;

inline constexpr int64_t kChunk = int64_t(wire::kChunkSize);
inline constexpr Duration kEmitEvery = std::chrono::milliseconds(120);
inline constexpr Duration kDefaultIdle = std::chrono::seconds(120);

using Cmd = std::function<void()>;
using OutResult = Result<std::unique_ptr<peer::Output>>;
using ReplyChan = Chan<OutResult>;

// One receiving session as the loop sees it.
struct Attempt {
  Context ctx = Context::Background();
  CancelFunc cancel;
  bool check = false;
  bool joined = false;
  int64_t start = 0;
  int64_t last = 0;
  std::string net, peer;
};

// A thread that ran one session; done once the session has returned and its result is queued.
struct AttemptThread {
  std::thread t;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

inline void stopTimer(std::shared_ptr<TimerHandle>& t) {
  if (t) t->Stop();
  t.reset();
}

inline std::string spacedCode(const std::string& code) {
  if (code.size() == 6) return code.substr(0, 3) + " " + code.substr(3);
  return code;
}

class ReceiverImpl final : public Receiver, public std::enable_shared_from_this<ReceiverImpl> {
 public:
  ReceiverImpl(ReceiverConfig cfg, Hooks hooks, FoundLink found, std::optional<rendezvous::BaseAddress> service)
      : cfg_(std::move(cfg)),
        hooks_(std::move(hooks)),
        clock_(cfg_.clock ? cfg_.clock : &SystemClock()),
        link_(std::move(found.link)),
        host_(std::move(found.host)),
        share_(found.share),
        shareB64_(share_.IDString()),
        id_(keep::HexShareID(shareB64_)),
        service_(std::move(service)),
        password_(cfg_.password) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    loopCtx_ = c;
    loopCancel_ = cancel;
    if (cfg_.retryEvery <= Duration::zero()) cfg_.retryEvery = kRetryEvery;
    if (cfg_.idleLimit <= Duration::zero()) cfg_.idleLimit = kDefaultIdle;
    if (!cfg_.receive) cfg_.receive = [](const Context& ctx, peer::ReceiveOptions o) { return peer::Receive(ctx, std::move(o)); };
  }

  ~ReceiverImpl() override {
    // Only reached once the loop has ended (it holds a reference while it runs), or when it
    // never started.
    std::lock_guard lock(joinMu_);
    if (loop_.joinable()) {
      if (loop_.get_id() == std::this_thread::get_id()) loop_.detach();
      else loop_.join();
    }
  }

  const std::string& HexID() const override { return id_; }
  const std::string& Link() const override { return link_; }

  void Start(bool want, bool restore) override;

  void Download() override { post([this] { download(); }); }
  void SubmitPassword(std::string text) override {
    post([this, text = std::move(text)] { submitPassword(text); });
  }
  void Pause() override { post([this] { pause(); }); }
  void Continue() override { post([this] { continueDownload(); }); }
  void StartOver() override { post([this] { startOver(); }); }
  void CheckNow() override {
    post([this] {
      if (v_.state == "waiting") check(v_.stopped);
    });
  }
  void TryAgain() override { post([this] { tryAgain(); }); }
  void Stop(bool keep) override { post([this, keep] { stop(keep); }); }

  void Wait() override;

  bool Ended() const override { return ended_.load(); }

  RecvView Last() const override {
    std::lock_guard lock(mu_);
    return last_;
  }
  bool Active() const override;
  bool KeptOnClose() const override {
    std::lock_guard lock(mu_);
    return lastKeeps_;
  }
  bool KeptOnStop() const override {
    std::lock_guard lock(mu_);
    return lastKeeps_ || last_.state == "paused";
  }

 private:
  bool startedNow() {
    std::lock_guard lock(joinMu_);
    return started_;
  }

  // Queues a command; false when the loop has ended (the command is dropped).
  bool post(Cmd c) { return bool(cmds_->Send(loopCtx_, std::move(c))); }

  void run();

  // ---- emission ----

  bool canPause() const {
    return v_.state == "receiving" && (v_.phase == "connected" || v_.phase == "interrupted") && keptAnnouncement_ &&
           !keptAnnouncement_->FID.empty() && keptAnnouncement_->Files.empty() && v_.bytes < v_.total;
  }

  void publish(const RecvView& view);
  void emitNow();
  void emitSoon();

  // A timer's command: the timer holds only the queue, never the receiver.
  std::shared_ptr<TimerHandle> timer(Duration d, Cmd c) {
    auto q = cmds_;
    Context lc = loopCtx_;
    return clock_->After(d, [q, lc, c = std::move(c)] { (void)q->Send(lc, c); });
  }

  // ---- the first command ----

  void first(bool want, bool restore);
  bool restoreKept();

  // ---- attempts ----

  void start(bool check);

  // Joins threads of sessions that have returned, so a long wait does not pile them up.
  void reap();

  // The session's Accept, on the session's thread: waits for the loop's answer, the end of the
  // session's token, or the end of the loop.
  OutResult offered(const std::shared_ptr<Attempt>& a, const Context& c, const peer::Announcement& offer);

  static void replyWith(const std::shared_ptr<ReplyChan>& reply, OutResult r) {
    if (reply) (void)reply->TrySend(std::move(r));
  }

  void onAnnouncement(const std::shared_ptr<Attempt>& a, const std::shared_ptr<ReplyChan>& reply, const peer::Announcement& offer);
  void showAnnouncement(const peer::Announcement& offer);
  void accept(const std::shared_ptr<ReplyChan>& reply, const peer::Announcement& offer);
  OutResult openOutput(const peer::Announcement& offer);
  void onEvent(const std::shared_ptr<Attempt>& a, const peer::Event& ev);
  void onResult(const std::shared_ptr<Attempt>& a, const peer::ReceiveOutcome& out);
  void setFailed(const std::string& code);

  bool partExists() const {
    return (single_ && single_->have() >= kChunk) || (multi_ && multi_->savedCount() > 0);
  }

  void failed(const std::string& code, const Attempt& a, const Error& err);
  void waitFor(const std::string& reason, const Attempt& a, bool progress);
  void check(bool reset);

  // ---- commands ----

  void download();
  void submitPassword(const std::string& text);

  void pause() {
    if (!canPause() || !att_) return;
    att_->cancel(peer::ErrPaused);
  }

  void continueDownload();
  void startOver();
  void tryAgain();
  void stop(bool keep);
  void publishEmpty();

  // ---- what is on disk ----

  void finish();

  // Deletes the record file, but only one this receiver holds: a record it let go of (lose)
  // belongs to the kept list again.
  void forgetRecord();
  void drop();
  void lose(const std::string& code);
  void cleanUp();

  // ---- the output of several files ----

  // The archive is unpacked into the saver's folder as it arrives.
  class MultiOutput : public peer::Output {
   public:
    explicit MultiOutput(std::unique_ptr<zipstream::Extractor> x) : x_(std::move(x)) {}
    ~MultiOutput() override {
      if (!closed_) x_->Abort();
    }
    Status Write(ByteView data) override { return x_->Write(data); }
    Status Close() override {
      closed_ = true;
      return x_->Close();
    }

   private:
    std::unique_ptr<zipstream::Extractor> x_;
    bool closed_ = false;
  };

  static int64_t continueLimit(const fs::path& part, int64_t durable);

  // Set once, read-only afterwards.
  ReceiverConfig cfg_;
  Hooks hooks_;
  Clock* clock_;
  std::string link_, host_;
  wire::Share share_;
  std::string shareB64_, id_;
  std::optional<rendezvous::BaseAddress> service_;

  std::shared_ptr<Chan<Cmd>> cmds_ = std::make_shared<Chan<Cmd>>(64);
  Context loopCtx_ = Context::Background();
  CancelFunc loopCancel_;
  std::thread loop_;
  std::mutex joinMu_;
  bool started_ = false;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool finished_ = false;
  std::atomic<bool> ended_{false};

  mutable std::mutex mu_;  // last_ and lastKeeps_ only
  RecvView last_;
  bool lastKeeps_ = false;

  // The loop's own state.
  RecvView v_;
  bool ending_ = false, discarding_ = false, closing_ = false, again_ = false;
  std::optional<keep::Record> rec_;
  bool restored_ = false;
  bool fromKept_ = false;  // this download began from a kept record (lose leaves it on disk)
  int64_t durable_ = -1;
  std::string password_;
  bool want_ = false;
  std::optional<peer::Announcement> offer_, keptAnnouncement_;
  std::optional<SingleSaver> single_;
  std::unique_ptr<MultiSaver> multi_;
  bool kept_ = false;
  std::shared_ptr<Attempt> att_;
  std::shared_ptr<ReplyChan> reply_;
  std::shared_ptr<TimerHandle> idle_, retry_, emitTimer_;
  int tries_ = 0;
  TimePoint emitAt_{};
  bool emitPending_ = false;
  std::list<AttemptThread> threads_;
};

}  // namespace qf::desktop::detail
