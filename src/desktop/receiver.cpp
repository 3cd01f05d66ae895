// The receive controller: a command loop that owns all of a receiver's state. Sessions, the
// interface and timers only queue commands to it. Here: its life, the loop, emission and the
// attempts; how attempts end and the commands are in receiver_outcome.cpp.
#include "desktop/receiver_impl.h"

#include "desktop/kept_download.h"

namespace qf::desktop {

namespace detail {

using namespace std::chrono_literals;

// Only the first call has an effect. The first command is queued before the thread exists, so it
// is already waiting when run begins, and the thread holds a reference that keeps this object
// alive while the loop runs.
void ReceiverImpl::Start(bool want, bool restore) {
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

// Returns at once if the receiver was never started. It must not be called from a hook that runs
// on the loop, because finished_ is set only after those hooks return. The thread check is there
// since a thread cannot join itself.
void ReceiverImpl::Wait() {
  {
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [&] { return finished_ || !startedNow(); });
  }
  std::lock_guard lock(joinMu_);
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

// Reads the last published view under mu_ rather than v_, which belongs to the loop. Outside
// "receiving" and "paused", an unfinished receive counts only if it has a kept part.
bool ReceiverImpl::Active() const {
  std::lock_guard lock(mu_);
  const std::string& s = last_.state;
  if (s == "receiving" || s == "paused") return true;
  if (s.empty() || s == "done" || s == "failed") return false;
  return last_.kept;
}

// Runs commands one at a time until one of them sets ending_; whatever is still queued then is not
// run. The loop's context is cancelled first so that waits tied to it end, and the threads are
// joined before the savers are released. finished_ comes last, so Wait returns only after the
// hooks have run.
void ReceiverImpl::run() {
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

void ReceiverImpl::publish(const RecvView& view) {
  {
    std::lock_guard lock(mu_);
    last_ = view;
    // Less than one whole chunk is not worth keeping, as continueFrom rounds down to whole chunks
    // and would start from 0.
    lastKeeps_ = rec_.has_value() && view.bytes >= kChunk;
  }
  // Called after mu_ is released, so the hook may call Active, which takes the same lock.
  if (hooks_.publish) hooks_.publish(*this, view);
}

// Replaces any delayed emission, since this view already holds what that one would have shown, and
// starts the spacing that emitSoon measures.
void ReceiverImpl::emitNow() {
  stopTimer(emitTimer_);
  emitPending_ = false;
  emitAt_ = clock_->Now();
  v_.canPause = canPause();
  publish(v_);
}

// Spaces out frequent updates. If the last emission was a third of kEmitEvery ago, the timer is
// set for the other two thirds; calls made meanwhile return at once, and their changes to v_ go
// out with that emission.
void ReceiverImpl::emitSoon() {
  if (emitPending_) return;
  Duration since = clock_->Now() - emitAt_;
  if (since >= kEmitEvery) {
    emitNow();
    return;
  }
  emitPending_ = true;
  auto q = cmds_;
  Context lc = loopCtx_;
  // The timer only queues a command, because v_ may be touched on the loop alone. The command
  // checks emitPending_ again, as emitNow may have run after the timer fired.
  emitTimer_ = clock_->After(kEmitEvery - since, [this, q, lc] {
    (void)q->Send(lc, [this] {
      if (emitPending_) emitNow();
    });
  });
}

void ReceiverImpl::first(bool want, bool restore) {
  want_ = want;
  v_.state = "connecting";
  v_.phase = "joining";
  v_.link = link_;
  v_.files.clear();
  // A kept part that was found without being asked for turns off automatic acceptance, so the
  // offer waits as "ready" for an answer.
  if (restoreKept() && !restore) want_ = false;
  emitNow();
  start(false);
}

// Takes over a kept part only if its record is vouched for and names this very share. The
// announcement rebuilt from the record is what the first offer is compared with, and the view is
// filled so that the first emission already shows the bytes kept.
bool ReceiverImpl::restoreKept() {
  if (cfg_.kept.empty()) return false;
  // Only a part where this receiver puts parts, under the offered name, is continued into.
  auto k = keep::loadKept(cfg_.kept, id_, PartsIn(cfg_.downloads), clock_->Now(), cfg_.protect.get());
  if (!k || !k->vouched || k->rec.Share != shareB64_) return false;
  rec_ = k->rec;
  restored_ = true;
  fromKept_ = true;
  durable_ = k->kept;
  fs::path part = k->rec.Part;
  single_ = SingleSaver{part.parent_path(), sanitize::SafeFileName(k->rec.Name), part, {}};
  kept_ = true;
  peer::Announcement o;
  o.Meta.Name = k->rec.Name;
  o.Meta.Size = k->rec.Size;
  o.FID = k->rec.FID;
  keptAnnouncement_ = o;
  v_.kept = true;
  v_.bytes = k->kept;
  v_.total = k->rec.Size;
  return true;
}

void ReceiverImpl::start(bool check) {
  stopTimer(idle_);
  stopTimer(retry_);
  auto a = std::make_shared<Attempt>();
  a->check = check;
  a->start = v_.bytes;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  a->ctx = ctx;
  a->cancel = cancel;
  // From here on, events and offers of earlier attempts no longer match att_ and are turned away.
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
  // Fails at once instead of holding the session while someone types; a password can only come
  // with a later attempt, through password_.
  o.AskPassword = [](const Context&) -> Result<std::string> { return Fail(ErrPasswordNeeded); };
  o.OnEvent = [this, a](const peer::Event& ev) { post([this, a, ev] { onEvent(a, ev); }); };
  o.Accept = [this, a](const Context& c, const peer::Announcement& offer) { return offered(a, c, offer); };
  if (kept_ && single_ && keptAnnouncement_) {
    // Copies for the session's thread, which must not read members the loop may change. The size
    // of the part is read only when the offer is there.
    fs::path part = single_->part;
    int64_t durable = durable_;
    peer::Announcement keptAnnouncement = *keptAnnouncement_;
    o.Continue = [part, durable, keptAnnouncement](const peer::Announcement& offer) {
      return continueFrom(keptAnnouncement, offer, continueLimit(part, durable));
    };
  }

  reap();
  AttemptThread th;
  auto done = th.done;
  auto run = cfg_.receive;
  // done is set after the result is queued, so reap joins only a thread that has nothing left to
  // do and the loop is not held up. The flag is shared because th itself moves into threads_.
  th.t = std::thread([this, a, done, run, o = std::move(o)]() mutable {
    peer::ReceiveOutcome out = run(a->ctx, std::move(o));
    post([this, a, out] { onResult(a, out); });
    *done = true;
  });
  threads_.push_back(std::move(th));
}

void ReceiverImpl::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->t.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs on the session's thread: it hands the offer to the loop and waits for the writer. The wait
// ends with an answer, with the session's context or with the loop, whichever comes first. The
// reply channel has one slot so that the loop can answer even when nobody is waiting any more.
OutResult ReceiverImpl::offered(const std::shared_ptr<Attempt>& a, const Context& c, const peer::Announcement& offer) {
  auto reply = std::make_shared<ReplyChan>(1);
  if (!post([this, a, reply, offer] { onAnnouncement(a, reply, offer); })) return Fail(ErrStale);
  auto [w, cancelWait] = Context::WithCancel(c);
  DoneGuard loopGone(loopCtx_, [cancelWait] { cancelWait(std::nullopt); });
  auto got = reply->Recv(w);
  cancelWait(std::nullopt);
  if (got) return std::move(*got);
  // The loop may have answered just as the wait ended: close that writer.
  if (auto late = reply->TryRecv(); late && *late) (void)(**late)->Close();
  return Fail(ErrStale);
}

void ReceiverImpl::onAnnouncement(const std::shared_ptr<Attempt>& a, const std::shared_ptr<ReplyChan>& reply, const peer::Announcement& offer) {
  if (a != att_ || discarding_ || again_) {
    replyWith(reply, Fail(ErrStale));
    return;
  }
  // Applies only to the first offer after a restore. Other content then gives up the kept part and
  // asks the user again, whereas a mismatch in a later attempt ends that attempt with ErrChanged.
  if (restored_) {
    restored_ = false;
    if (!keptAnnouncement_ || !sameAnnouncement(offer, *keptAnnouncement_)) {
      drop();
      want_ = false;
      v_.changed = true;
      v_.bytes = 0;
    }
  }
  if (kept_ && keptAnnouncement_ && !sameAnnouncement(offer, *keptAnnouncement_)) {
    replyWith(reply, Fail(ErrChanged));
    return;
  }
  offer_ = offer;
  v_.wrong = false;
  v_.held = false;
  showAnnouncement(offer);
  if (want_) {
    accept(reply, offer);
    return;
  }
  v_.state = "ready";
  v_.phase.clear();
  reply_ = reply;
  // Offers that need approval get 4.5 times the limit, so 2 minutes would become 9. The
  // multiplication has to come first, as 9 / 2 alone is 4.
  Duration limit = offer.Approval ? cfg_.idleLimit * 9 / 2 : cfg_.idleLimit;
  stopTimer(idle_);
  idle_ = timer(limit, [this, a, reply] {
    // An answer or a newer attempt may have come before the timer, and then there is nothing left
    // to refuse.
    if (a == att_ && reply_ == reply) {
      replyWith(reply_, Fail(ErrIdle));
      reply_.reset();
    }
  });
  emitNow();
}

void ReceiverImpl::showAnnouncement(const peer::Announcement& offer) {
  v_.approval = offer.Approval;
  v_.code = spacedCode(offer.MatchCode);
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
  // The total of a kept part stays; otherwise the offer's size is taken.
  if (!(v_.total != 0 && kept_)) v_.total = offer.Meta.Size;
}

void ReceiverImpl::accept(const std::shared_ptr<ReplyChan>& reply, const peer::Announcement& offer) {
  // Opened before any state changes, so a failure goes back to the session and the view stays as
  // it was.
  OutResult out = openOutput(offer);
  if (!out) {
    replyWith(reply, std::move(out));
    return;
  }
  // Lifts the cap taken from the record: continueLimit then goes by the size of the part file
  // alone.
  durable_ = -1;
  v_.changed = false;
  want_ = true;
  keptAnnouncement_ = offer;
  v_.state = "receiving";
  v_.phase = offer.Approval ? "admit" : "connecting";
  // A single file begins at the chunk agreed on, so a Start of 3 shows 3 chunks as already there;
  // a list begins at 0.
  v_.bytes = offer.Files.empty() ? int64_t(offer.Start) * kChunk : 0;
  v_.total = offer.Meta.Size;
  if (att_) att_->start = v_.bytes;
  replyWith(reply, std::move(out));
  emitNow();
}

// The phase changes only while receiving, so a late event cannot overwrite the view of an offer
// still waiting for its answer. Progress goes through emitSoon because it comes often; Joined is
// only noted and emits nothing.
void ReceiverImpl::onEvent(const std::shared_ptr<Attempt>& a, const peer::Event& ev) {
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

// Uses only its arguments, as it is called on the session's thread. A part of 900 bytes with 600
// durable gives 600, and with -1 gives 900; a file whose size cannot be read gives 0.
int64_t ReceiverImpl::continueLimit(const fs::path& part, int64_t durable) {
  std::error_code ec;
  auto size = fs::file_size(part, ec);
  int64_t limit = ec ? 0 : int64_t(size);
  if (durable >= 0 && durable < limit) limit = durable;
  return limit;
}

}  // namespace detail

// Checks the link and any configured rendezvous address before building the receiver, so bad input
// leaves nothing to clean up. No thread runs until Start is called.
Result<std::shared_ptr<Receiver>> Receiver::Make(ReceiverConfig cfg, Hooks hooks, std::string_view text) {
  auto found = FindLink(text);
  if (!found) return std::unexpected(found.error());
  std::optional<rendezvous::BaseAddress> service;
  if (!cfg.recvRendezvous.empty()) {
    auto b = rendezvous::BaseURL(cfg.recvRendezvous);
    if (!b) return std::unexpected(b.error());
    service = *b;
  }
  auto r = std::make_shared<detail::ReceiverImpl>(std::move(cfg), std::move(hooks), std::move(*found), std::move(service));
  return std::shared_ptr<Receiver>(std::move(r));
}

}  // namespace qf::desktop
