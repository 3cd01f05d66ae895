// The receive controller: a command loop that owns all of a receiver's state. Sessions, the
// interface and timers only queue commands to it.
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

namespace qf::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kChunk = int64_t(wire::kChunkSize);
constexpr Duration kEmitEvery = 120ms;
constexpr Duration kDefaultIdle = 120s;

using Cmd = std::function<void()>;
using OutResult = Result<std::unique_ptr<peer::Output>>;
using ReplyChan = Chan<OutResult>;

// One receiving session as the loop sees it.
struct attempt {
  Context ctx = Context::Background();
  CancelFunc cancel;
  bool check = false;
  bool joined = false;
  int64_t start = 0;
  int64_t last = 0;
  std::string net, peer;
};

// A thread that ran one session; done once the session has returned and its result is queued.
struct attemptThread {
  std::thread t;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

void stopTimer(std::shared_ptr<TimerHandle>& t) {
  if (t) t->Stop();
  t.reset();
}

std::string spacedCode(const std::string& code) {
  if (code.size() == 6) return code.substr(0, 3) + " " + code.substr(3);
  return code;
}

class receiverImpl final : public Receiver, public std::enable_shared_from_this<receiverImpl> {
 public:
  receiverImpl(ReceiverConfig cfg, Hooks hooks, FoundLink found, std::optional<rendezvous::BaseAddress> service)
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

  ~receiverImpl() override {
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

  void Start(bool want, bool restore) override {
    std::lock_guard lock(joinMu_);
    if (started_) return;
    started_ = true;
    post([this, want, restore] { first(want, restore); });
    loop_ = std::thread([self = shared_from_this()]() mutable {
      self->run();
      // The last reference may go here; the destructor then detaches this thread.
      self.reset();
    });
  }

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

  void Wait() override {
    {
      std::unique_lock lock(doneMu_);
      doneCv_.wait(lock, [&] { return finished_ || !startedNow(); });
    }
    std::lock_guard lock(joinMu_);
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  }

  bool Ended() const override { return ended_.load(); }

  RecvView Last() const override {
    std::lock_guard lock(mu_);
    return last_;
  }
  bool Active() const override {
    std::lock_guard lock(mu_);
    const std::string& s = last_.state;
    if (s == "receiving" || s == "paused") return true;
    if (s.empty() || s == "done" || s == "failed") return false;
    return last_.kept;
  }
  bool KeptOnClose() const override {
    std::lock_guard lock(mu_);
    return lastKeeps_;
  }

 private:
  bool startedNow() {
    std::lock_guard lock(joinMu_);
    return started_;
  }

  // Queues a command; false when the loop has ended (the command is dropped).
  bool post(Cmd c) { return bool(cmds_->Send(loopCtx_, std::move(c))); }

  void run() {
    while (!ending_) {
      auto c = cmds_->Recv(Context::Background());
      if (!c) break;
      (*c)();
    }
    loopCancel_(std::nullopt);
    cmds_->Close();
    stopTimer(idle_);
    stopTimer(retry_);
    stopTimer(emitTimer_);
    // Every attempt has returned its result by now (the loop ends only after the last one).
    for (auto& a : threads_) {
      if (a.t.joinable()) a.t.join();
    }
    threads_.clear();
    single_.reset();
    multi_.reset();
    ended_ = true;
    if (hooks_.ended) hooks_.ended(*this);
    if (hooks_.keptChanged) hooks_.keptChanged();
    {
      std::lock_guard lock(doneMu_);
      finished_ = true;
    }
    doneCv_.notify_all();
  }

  // ---- emission ----

  bool canPause() const {
    return v_.state == "receiving" && (v_.phase == "connected" || v_.phase == "interrupted") && keptOffer_ &&
           !keptOffer_->FID.empty() && keptOffer_->Files.empty() && v_.bytes < v_.total;
  }

  void publish(const RecvView& view) {
    {
      std::lock_guard lock(mu_);
      last_ = view;
      lastKeeps_ = rec_.has_value() && view.bytes >= kChunk;
    }
    if (hooks_.publish) hooks_.publish(*this, view);
  }

  void emitNow() {
    stopTimer(emitTimer_);
    emitPending_ = false;
    emitAt_ = clock_->Now();
    v_.canPause = canPause();
    publish(v_);
  }

  void emitSoon() {
    if (emitPending_) return;
    Duration since = clock_->Now() - emitAt_;
    if (since >= kEmitEvery) {
      emitNow();
      return;
    }
    emitPending_ = true;
    auto q = cmds_;
    Context lc = loopCtx_;
    emitTimer_ = clock_->After(kEmitEvery - since, [this, q, lc] {
      (void)q->Send(lc, [this] {
        if (emitPending_) emitNow();
      });
    });
  }

  // A timer's command: the timer holds only the queue, never the receiver.
  std::shared_ptr<TimerHandle> timer(Duration d, Cmd c) {
    auto q = cmds_;
    Context lc = loopCtx_;
    return clock_->After(d, [q, lc, c = std::move(c)] { (void)q->Send(lc, c); });
  }

  // ---- the first command ----

  void first(bool want, bool restore) {
    want_ = want;
    v_.state = "connecting";
    v_.phase = "joining";
    v_.link = link_;
    v_.files.clear();
    if (restoreKept() && !restore) want_ = false;
    emitNow();
    start(false);
  }

  bool restoreKept() {
    if (cfg_.kept.empty()) return false;
    auto k = keep::loadKept(cfg_.kept, id_, clock_->Now());
    if (!k || k->rec.Share != shareB64_) return false;
    rec_ = k->rec;
    restored_ = true;
    fromKept_ = true;
    durable_ = k->kept;
    fs::path part = k->rec.Part;
    single_ = single{part.parent_path(), sanitize::SafeFileName(k->rec.Name), part, {}};
    kept_ = true;
    peer::Offer o;
    o.Meta.Name = k->rec.Name;
    o.Meta.Size = k->rec.Size;
    o.FID = k->rec.FID;
    keptOffer_ = o;
    v_.kept = true;
    v_.bytes = k->kept;
    v_.total = k->rec.Size;
    return true;
  }

  // ---- attempts ----

  void start(bool check) {
    stopTimer(idle_);
    stopTimer(retry_);
    auto a = std::make_shared<attempt>();
    a->check = check;
    a->start = v_.bytes;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    a->ctx = ctx;
    a->cancel = cancel;
    att_ = a;

    peer::ReceiveOptions o;
    o.Share = share_;
    o.Host = host_;
    o.Rendezvous = service_;
    o.Password = password_;
    o.HideIP = cfg_.hideIP;
    o.Punch = cfg_.punch;
    o.PortMap = cfg_.portMap.value_or(cfg_.punch);
    // Only where the router is asked for a door at all (for the Core: whenever it punches).
    o.TCPDoor = o.PortMap && cfg_.tcpDoor;
    o.AskPassword = [](const Context&) -> Result<std::string> { return Fail(ErrPasswordNeeded); };
    o.OnEvent = [this, a](const peer::Event& ev) { post([this, a, ev] { onEvent(a, ev); }); };
    o.Accept = [this, a](const Context& c, const peer::Offer& offer) { return offered(a, c, offer); };
    if (kept_ && single_ && keptOffer_) {
      fs::path part = single_->part;
      int64_t durable = durable_;
      peer::Offer keptOffer = *keptOffer_;
      o.Continue = [part, durable, keptOffer](const peer::Offer& offer) {
        return continueFrom(keptOffer, offer, continueLimit(part, durable));
      };
    }

    reap();
    attemptThread th;
    auto done = th.done;
    auto run = cfg_.receive;
    th.t = std::thread([this, a, done, run, o = std::move(o)]() mutable {
      peer::ReceiveOutcome out = run(a->ctx, std::move(o));
      post([this, a, out] { onResult(a, out); });
      *done = true;
    });
    threads_.push_back(std::move(th));
  }

  // Joins threads of sessions that have returned, so a long wait does not pile them up.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The session's Accept, on the session's thread: waits for the loop's answer, the end of the
  // session's token, or the end of the loop.
  OutResult offered(const std::shared_ptr<attempt>& a, const Context& c, const peer::Offer& offer) {
    auto reply = std::make_shared<ReplyChan>(1);
    if (!post([this, a, reply, offer] { onOffer(a, reply, offer); })) return Fail(ErrStale);
    auto [w, cancelWait] = Context::WithCancel(c);
    DoneGuard loopGone(loopCtx_, [cancelWait] { cancelWait(std::nullopt); });
    auto got = reply->Recv(w);
    cancelWait(std::nullopt);
    if (got) return std::move(*got);
    // The loop may have answered just as the wait ended: close that writer.
    if (auto late = reply->TryRecv(); late && *late) (void)(**late)->Close();
    return Fail(ErrStale);
  }

  static void replyWith(const std::shared_ptr<ReplyChan>& reply, OutResult r) {
    if (reply) (void)reply->TrySend(std::move(r));
  }

  void onOffer(const std::shared_ptr<attempt>& a, const std::shared_ptr<ReplyChan>& reply, const peer::Offer& offer) {
    if (a != att_ || discarding_ || again_) {
      replyWith(reply, Fail(ErrStale));
      return;
    }
    if (restored_) {
      restored_ = false;
      if (!keptOffer_ || !sameOffer(offer, *keptOffer_)) {
        drop();
        want_ = false;
        v_.changed = true;
        v_.bytes = 0;
      }
    }
    if (kept_ && keptOffer_ && !sameOffer(offer, *keptOffer_)) {
      replyWith(reply, Fail(ErrChanged));
      return;
    }
    offer_ = offer;
    v_.wrong = false;
    v_.held = false;
    showOffer(offer);
    if (want_) {
      accept(reply, offer);
      return;
    }
    v_.state = "ready";
    v_.phase.clear();
    reply_ = reply;
    Duration limit = offer.Approval ? cfg_.idleLimit * 9 / 2 : cfg_.idleLimit;
    stopTimer(idle_);
    idle_ = timer(limit, [this, a, reply] {
      if (a == att_ && reply_ == reply) {
        replyWith(reply_, Fail(ErrIdle));
        reply_.reset();
      }
    });
    emitNow();
  }

  void showOffer(const peer::Offer& offer) {
    v_.approval = offer.Approval;
    v_.code = spacedCode(offer.Code);
    v_.from = sanitize::Display(offer.Meta.From, 64);
    v_.files.clear();
    if (!offer.Files.empty()) {
      v_.count = int(offer.Files.size());
      v_.size = 0;
      for (const auto& f : offer.Files) {
        v_.size += f.size;
        v_.files.push_back(FileRow{sanitize::Display(f.name, 255), f.size});
      }
    } else {
      v_.count = 1;
      v_.size = offer.Meta.Size;
    }
    v_.name = sanitize::Display(offer.Meta.Name, 255);
    if (!(v_.total != 0 && kept_)) v_.total = offer.Meta.Size;
  }

  void accept(const std::shared_ptr<ReplyChan>& reply, const peer::Offer& offer) {
    OutResult out = openOutput(offer);
    if (!out) {
      replyWith(reply, std::move(out));
      return;
    }
    durable_ = -1;
    v_.changed = false;
    want_ = true;
    keptOffer_ = offer;
    v_.state = "receiving";
    v_.phase = offer.Approval ? "admit" : "connecting";
    v_.bytes = offer.Files.empty() ? int64_t(offer.Start) * kChunk : 0;
    v_.total = offer.Meta.Size;
    if (att_) att_->start = v_.bytes;
    replyWith(reply, std::move(out));
    emitNow();
  }

  OutResult openOutput(const peer::Offer& offer) {
    if (!offer.Files.empty()) {
      if (!multi_) {
        auto m = newMulti(cfg_.downloads, offer.Files, offer.Meta.From);
        if (!m) return std::unexpected(m.error());
        multi_ = std::move(*m);
      }
      return std::unique_ptr<peer::Output>(
          new multiOutput(std::make_unique<zipstream::Extractor>(offer.Files, multi_->factory())));
    }
    if (!single_) {
      auto s = newSingle(cfg_.downloads, offer.Meta.Name);
      if (!s) return std::unexpected(s.error());
      single_ = std::move(*s);
    }
    std::optional<keep::KeptRecord> record;
    if (!offer.FID.empty() && offer.Meta.Size >= 0) {
      record = keep::keepRecord(cfg_.kept, rec_,
                                keep::KeepOffer{shareB64_, offer.Meta.Name, offer.Meta.Size, offer.FID, false,
                                                int64_t(offer.Start)},
                                single_->part, link_, cfg_.protect.get(), clock_->Now());
    }
    if (record) rec_ = record->rec;
    else rec_.reset();
    auto w = single_->writer(int64_t(offer.Start), record ? record->onSync : nullptr);
    if (!w) return std::unexpected(w.error());
    return std::unique_ptr<peer::Output>(std::move(*w));
  }

  void onEvent(const std::shared_ptr<attempt>& a, const peer::Event& ev) {
    if (a != att_) return;
    bool receiving = v_.state == "receiving";
    switch (ev.Kind) {
      case peer::EventKind::Joined: a->joined = true; return;
      case peer::EventKind::ApprovalWait:
        if (receiving) v_.phase = "approval";
        break;
      case peer::EventKind::Connecting:
        a->net = ev.Net;
        a->peer = ev.PeerNet;
        if (receiving) v_.phase = "connecting";
        break;
      case peer::EventKind::Connected:
      case peer::EventKind::Resumed:
        if (receiving) v_.phase = "connected";
        break;
      case peer::EventKind::Progress:
        a->last = ev.Bytes;
        v_.bytes = ev.Bytes;
        v_.total = ev.Total;
        emitSoon();
        return;
      case peer::EventKind::Held: v_.held = true; break;
      case peer::EventKind::Interrupted:
        if (receiving) v_.phase = "interrupted";
        break;
      default: return;
    }
    emitNow();
  }

  void onResult(const std::shared_ptr<attempt>& a, const peer::ReceiveOutcome& out) {
    if (a != att_) return;
    att_.reset();
    reply_.reset();
    stopTimer(idle_);
    stopTimer(retry_);
    bool wasHeld = v_.held;
    v_.checking = false;
    v_.held = false;
    v_.canPause = false;

    if (out.ok()) {
      finish();
      if (discarding_) ending_ = true;
      return;
    }
    const Error& err = *out.err;
    if (discarding_) {
      cleanUp();
      ending_ = true;
      publishEmpty();
      return;
    }
    if (again_) {
      again_ = false;
      start(false);
      return;
    }
    if (Is(err, ErrPasswordNeeded)) {
      v_.state = "password";
      v_.phase.clear();
      v_.wrong = false;
    } else if (peer::IsCode(err, peer::kBadAuth) && password_.empty()) {
      // The sender refused the proof and no password was involved: the link itself is wrong.
      lose(kInvalidLink);
      setFailed(kInvalidLink);
    } else if (peer::IsCode(err, peer::kBadAuth)) {
      password_.clear();
      v_.state = "password";
      v_.phase.clear();
      v_.wrong = true;
      // The host may be slowing down guesses; the form says so while it shows.
      v_.held = wasHeld;
    } else if (Is(err, ErrIdle)) {
      v_.state = "ready";
      v_.phase.clear();
    } else if (Is(err, ErrChanged)) {
      drop();
      setFailed(kChanged);
    } else if (a->ctx.Err() && Is(*a->ctx.Err(), peer::ErrPaused)) {
      kept_ = true;
      v_.state = "paused";
      v_.phase.clear();
      v_.kept = true;
    } else {
      failed(classify(err, a->joined), *a, err);
      return;
    }
    emitNow();
  }

  void setFailed(const std::string& code) {
    v_.state = "failed";
    v_.phase.clear();
    v_.error = code;
    kept_ = false;
    v_.kept = false;
  }

  bool partExists() const {
    return (single_ && single_->have() >= kChunk) || (multi_ && multi_->savedCount() > 0);
  }

  void failed(const std::string& code, const attempt& a, const Error& err) {
    bool progress = a.last > a.start;
    bool part = partExists();
    if (!retryable(code)) {
      int saved = multi_ ? int(multi_->savedCount()) : 0;
      lose(code);
      setFailed(code);
      v_.savedCount = saved;
      emitNow();
      return;
    }
    if (code == peer::kBusy && offer_ && offer_->Approval && !part) {
      drop();
      setFailed(kBusyApproval);
      emitNow();
      return;
    }
    if (code == peer::kTimeout && !part) {
      drop();
      setFailed(code);
      emitNow();
      return;
    }
    if (part) kept_ = true;
    else drop();
    v_.kept = kept_;
    if (code == kNoDirect) {
      v_.state = "no_direct";
      v_.phase.clear();
      v_.net = a.net;
      v_.peerNet = a.peer;
      auto* de = As<peer::DirectError>(err);
      v_.report = de ? de->Report : "";
      emitNow();
      return;
    }
    if (code == peer::kConnectionLost && progress && want_) {
      v_.state = "receiving";
      v_.phase = "reconnecting";
      emitNow();
      start(false);
      return;
    }
    waitFor(waitReason(code), a, progress);
  }

  void waitFor(const std::string& reason, const attempt& a, bool progress) {
    tries_ = a.check && !progress ? tries_ + 1 : 0;
    bool keepPaused = v_.state == "waiting" && v_.wait == kWaitPaused && reason == kWaitAway;
    v_.state = "waiting";
    v_.phase.clear();
    if (!keepPaused) v_.wait = reason;
    v_.kept = kept_;
    v_.checking = false;
    if (tries_ < kMaxChecks) {
      v_.stopped = false;
      v_.nextCheck = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (clock_->Now() + cfg_.retryEvery).time_since_epoch())
                         .count();
      stopTimer(retry_);
      retry_ = timer(cfg_.retryEvery, [this] {
        if (!att_ && v_.state == "waiting" && !discarding_) check(false);
      });
    } else {
      v_.stopped = true;
      v_.nextCheck = 0;
      stopTimer(retry_);
    }
    emitNow();
  }

  void check(bool reset) {
    if (att_) return;
    if (reset) tries_ = 0;
    v_.checking = true;
    v_.stopped = false;
    emitNow();
    start(true);
  }

  // ---- commands ----

  void download() {
    if (v_.state != "ready" || !offer_ || discarding_) return;
    if (reply_) {
      auto reply = std::move(reply_);
      reply_.reset();
      stopTimer(idle_);
      accept(reply, *offer_);
      return;
    }
    if (att_) return;
    want_ = true;
    v_.state = "connecting";
    v_.phase = "rejoining";
    emitNow();
    start(false);
  }

  void submitPassword(const std::string& text) {
    if (text.empty() || v_.state != "password" || att_ || discarding_) return;
    password_ = text;
    v_.state = "connecting";
    v_.phase = "password";
    emitNow();
    start(false);
  }

  void pause() {
    if (!canPause() || !att_) return;
    att_->cancel(peer::ErrPaused);
  }

  void continueDownload() {
    if (v_.state != "paused" || att_ || discarding_) return;
    want_ = true;
    v_.state = "receiving";
    v_.phase = "reconnecting";
    emitNow();
    start(false);
  }

  void startOver() {
    if (v_.state != "ready" || !kept_ || discarding_) return;
    drop();
    want_ = true;
    v_.bytes = 0;
    v_.state = "connecting";
    v_.phase = "rejoining";
    stopTimer(idle_);
    if (att_) {
      replyWith(reply_, Fail(ErrStale));
      reply_.reset();
      again_ = true;
      emitNow();
      return;
    }
    emitNow();
    start(false);
  }

  void tryAgain() {
    if ((v_.state != "failed" && v_.state != "no_direct") || att_ || discarding_) return;
    v_.error.clear();
    if (kept_) {
      v_.state = "receiving";
      v_.phase = "reconnecting";
    } else {
      v_.state = "connecting";
      v_.phase = "rejoining";
    }
    emitNow();
    start(false);
  }

  void stop(bool keep) {
    if (discarding_) {
      // A second stop can only keep less.
      closing_ = closing_ && keep;
      return;
    }
    discarding_ = true;
    closing_ = keep;
    stopTimer(idle_);
    stopTimer(retry_);
    stopTimer(emitTimer_);
    emitPending_ = false;
    replyWith(reply_, Fail(ErrStale));
    reply_.reset();
    if (att_) {
      if (keep && rec_) att_->cancel(peer::ErrPaused);
      else att_->cancel(std::nullopt);
      return;
    }
    cleanUp();
    ending_ = true;
    publishEmpty();
  }

  void publishEmpty() {
    RecvView empty;
    {
      std::lock_guard lock(mu_);
      last_ = empty;
      lastKeeps_ = false;
    }
    if (hooks_.publish) hooks_.publish(*this, empty);
  }

  // ---- what is on disk ----

  void finish() {
    if (multi_) {
      v_.savedPath = multi_->dir.string();
      v_.savedName = multi_->dir.filename().string();
      v_.savedCount = int(multi_->savedCount());
      v_.renamed = false;
    } else if (single_) {
      single_->finish();
      v_.savedPath = single_->final.string();
      v_.savedName = single_->final.filename().string();
      v_.renamed = v_.savedName != single_->name;
      v_.savedCount = 1;
    }
    forgetRecord();
    single_.reset();
    multi_.reset();
    kept_ = false;
    v_.state = "done";
    v_.phase.clear();
    v_.kept = false;
    v_.bytes = v_.total;
    emitNow();
  }

  // Deletes the record file, but only one this receiver holds: a record it let go of (lose)
  // belongs to the kept list again.
  void forgetRecord() {
    if (rec_) {
      if (auto path = keep::RecordPath(cfg_.kept, id_); !path.empty()) {
        std::error_code ec;
        if (fs::remove(path, ec) && hooks_.keptChanged) hooks_.keptChanged();
      }
    }
    rec_.reset();
    restored_ = false;
    fromKept_ = false;
    durable_ = -1;
  }

  void drop() {
    if (single_) single_->drop();
    if (multi_) multi_->drop();
    forgetRecord();
    single_.reset();
    multi_.reset();
    kept_ = false;
    keptOffer_.reset();
    v_.kept = false;
  }

  void lose(const std::string& code) {
    if (!fromKept_ || code == peer::kExpired) {
      drop();
      return;
    }
    // Let go without deleting anything: the kept download stays listed for another try.
    single_.reset();
    rec_.reset();
    keptOffer_.reset();
    kept_ = false;
    restored_ = false;
    fromKept_ = false;
    durable_ = -1;
    v_.kept = false;
  }

  void cleanUp() {
    if (v_.state == "done") return;
    if (closing_ && rec_ && partExists()) {
      single_.reset();
      return;
    }
    drop();
  }

  // ---- the output of several files ----

  // The archive is unpacked into the saver's folder as it arrives.
  class multiOutput : public peer::Output {
   public:
    explicit multiOutput(std::unique_ptr<zipstream::Extractor> x) : x_(std::move(x)) {}
    ~multiOutput() override {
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

  static int64_t continueLimit(const fs::path& part, int64_t durable) {
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    int64_t limit = ec ? 0 : int64_t(size);
    if (durable >= 0 && durable < limit) limit = durable;
    return limit;
  }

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
  std::optional<peer::Offer> offer_, keptOffer_;
  std::optional<single> single_;
  std::unique_ptr<multi> multi_;
  bool kept_ = false;
  std::shared_ptr<attempt> att_;
  std::shared_ptr<ReplyChan> reply_;
  std::shared_ptr<TimerHandle> idle_, retry_, emitTimer_;
  int tries_ = 0;
  TimePoint emitAt_{};
  bool emitPending_ = false;
  std::list<attemptThread> threads_;
};

}  // namespace

Result<std::shared_ptr<Receiver>> Receiver::Make(ReceiverConfig cfg, Hooks hooks, std::string_view text) {
  auto found = FindLink(text);
  if (!found) return std::unexpected(found.error());
  std::optional<rendezvous::BaseAddress> service;
  if (!cfg.recvRendezvous.empty()) {
    auto b = rendezvous::BaseURL(cfg.recvRendezvous);
    if (!b) return std::unexpected(b.error());
    service = *b;
  }
  auto r = std::make_shared<receiverImpl>(std::move(cfg), std::move(hooks), std::move(*found), std::move(service));
  return std::shared_ptr<Receiver>(std::move(r));
}

}  // namespace qf::desktop
