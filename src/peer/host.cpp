#include "peer/host.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peer/errors.h"
#include "peer/host_session.h"
#include "peer/mime.h"
#include "peer/server_error.h"
#include "zipstream/layout.h"

namespace qf::peer {

const Error errSendQueueFull("outgoing queue to the rendezvous service is full");

namespace {

using namespace std::chrono_literals;

// How long the messages still queued when serving ends may take to go out.
constexpr Duration kSendDrain = 2s;

// Blocks until `c` is done; woken only by its cancellation, so nothing looks at it in between.
void awaitDone(const Context& c) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // The callback holds its own reference, so the mutex and condition variable outlive this frame
  // if it is still finishing.
  auto w = std::make_shared<Wake>();
  DoneGuard g(c, [w] {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}

// The archive of a several-file share, read as one content.
class ZipContent : public Content {
 public:
  explicit ZipContent(zipstream::Stream s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  Status Close() override { return s_.Close(); }

 private:
  zipstream::Stream s_;
};

}  // namespace

SigOut::SigOut(const Context& ctx, std::shared_ptr<SigConn> conn, size_t perSession)
    : conn_(std::move(conn)), perSession_(perSession), ctx_(ctx) {
  // A child context lets stop cancel a write in progress without ending the caller's context.
  auto [c, cancel] = Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  // Started last, when the members that run reads are set.
  writer_ = std::thread([this] { run(); });
}

SigOut::~SigOut() { stop(Duration::zero()); }

Status SigOut::send(const std::string& sid, const wire::Msg& m, bool always) {
  size_t size = m.Encode().size();
  std::lock_guard lock(mu_);
  if (failed_) return std::unexpected(*failed_);
  if (stopping_) return Fail("use of closed connection");
  auto p = pending_.find(sid);
  // With a share of 1000 bytes, a first message of 3000 passes because nothing is waiting; a
  // second of 10 is then refused, as 3010 exceeds the share, until the first has been written.
  size_t waiting = p == pending_.end() ? 0 : p->second;
  // A message larger than the share still goes out alone.
  if (!always && waiting > 0 && waiting + size > perSession_) return Fail(errSendQueueFull);
  pending_[sid] = waiting + size;
  q_.push_back(Item{sid, size, m});
  cv_.notify_all();
  return {};
}

void SigOut::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !q_.empty() || stopping_; });
    // The queue can be empty here only when stopping, so messages queued before stop are still
    // sent.
    if (q_.empty()) break;
    Item it = std::move(q_.front());
    q_.pop_front();
    // Released during the write, so that sessions can go on queueing while the connection blocks.
    lock.unlock();
    auto st = conn_->Send(ctx_, it.msg);
    lock.lock();
    // Bytes count against the session until their write returns. Entries that reach zero are
    // erased, so the map does not grow with sessions that have ended.
    if (auto p = pending_.find(it.sid); p != pending_.end()) {
      p->second -= std::min(p->second, it.size);
      if (p->second == 0) pending_.erase(p);
    }
    if (!st) {
      // The connection is gone: the serving loop hears it from its reader and dials again.
      failed_ = st.error();
      q_.clear();
      pending_.clear();
      break;
    }
  }
  ended_ = true;
  cv_.notify_all();
}

void SigOut::stop(Duration drain) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, drain, [&] { return ended_; });
  }
  // Cancels whatever write outlasted the drain. The join comes after mu_ is released, because run
  // needs that mutex to finish.
  cancel_(std::nullopt);
  if (writer_.joinable()) writer_.join();
}

// A latch closes once and cannot be reopened; Pause and Resume therefore replace the opposite
// latch with a new one.
Host::Latch Host::newLatch() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  return Latch{ctx, cancel};
}

Host::Host(HostOptions opts, Clock& clk)
    : opts_(std::move(opts)), clk_(clk), thr_(clk), stop_(newLatch()), pauseCh_(newLatch()), resumeCh_(newLatch()) {
  // The host starts unpaused, which corresponds to a closed resume latch.
  resumeCh_.close(std::nullopt);
}

Host::~Host() {
  for (auto& st : threads_) {
    if (!st.t.joinable()) continue;
    // A session thread holds a reference to the host and may drop the last one; a thread cannot
    // join itself, so it is detached.
    if (st.t.get_id() == std::this_thread::get_id()) {
      st.t.detach();
    } else {
      st.t.join();
    }
  }
}

Result<std::shared_ptr<Host>> NewHost(HostOptions opts) {
  if (!opts.Rendezvous) return Fail("rendezvous address required");
  if (opts.RegKey.size() != 32) return Fail("registration key must be 32 bytes");

  std::vector<wire::FileEntry> files;
  std::vector<std::string> parts;
  if (!opts.Files.empty()) {
    if (opts.Files.size() < 2) return Fail("a multi-file share needs at least two files; send one file as itself");
    if (opts.Files.size() > size_t(kMaxFiles)) return Failf("a share holds at most %d files", kMaxFiles);
    if (opts.Open || !opts.Meta.Name.empty() || opts.Meta.Size != 0 || !opts.Meta.Mime.empty()) {
      return Fail("Files replaces Open and the file's name, size and type");
    }
    for (const auto& f : opts.Files) {
      if (!f.Open) return Fail("every file needs Open");
    }
    std::vector<std::string> names;
    for (const auto& f : opts.Files) names.push_back(f.Name);
    names = wire::CanonicalNames(names);
    std::vector<zipstream::Source> sources;
    for (size_t i = 0; i < opts.Files.size(); ++i) {
      wire::FileEntry e{names[i], opts.Files[i].Size};
      files.push_back(e);
      // Copied into the closure, because opts is moved into the host further down.
      OpenFunc open = opts.Files[i].Open;
      sources.push_back(zipstream::Source{e, [open]() -> Result<std::unique_ptr<zipstream::Reader>> {
                                            auto c = open();
                                            if (!c) return std::unexpected(c.error());
                                            return std::unique_ptr<zipstream::Reader>(std::move(*c));
                                          }});
    }
    if (auto st = wire::ValidateFileList(files); !st) return std::unexpected(st.error());
    // Only the announced list passes through the hook; the archive and its size are built from the
    // real entries.
    std::vector<wire::FileEntry> announced = files;
    if (opts.announce) announced = opts.announce(announced);
    auto padded = wire::PadFiles(announced);
    if (!padded) return std::unexpected(padded.error());
    parts = std::move(*padded);
    opts.Meta.Name = std::to_string(files.size()) + " files.zip";
    // The size comes from names and lengths alone, so it is known before any file is opened.
    opts.Meta.Size = zipstream::Size(files);
    opts.Meta.Mime = "application/zip";
    // Each call makes a new stream, so downloads do not share a read position.
    opts.Open = [sources]() -> Result<std::unique_ptr<Content>> {
      return std::unique_ptr<Content>(new ZipContent(zipstream::Stream::New(sources)));
    };
  }
  if (!opts.Open) return Fail("Open is required");
  if (opts.Meta.Name.empty()) return Fail("file name required");
  if (opts.Meta.Mime.empty()) opts.Meta.Mime = MimeFromName(opts.Meta.Name);

  std::string fid;
  // Only a single-file share gets an id here, and one supplied by the caller is kept; otherwise
  // fid stays empty.
  if (opts.Files.empty() && !opts.noResume) {
    if (opts.FID.empty()) {
      auto f = wire::NewFID();
      if (!f) return std::unexpected(f.error());
      opts.FID = *f;
    }
    fid = opts.FID;
  }

  Clock& clk = opts.clk ? *opts.clk : SystemClock();
  // make_shared cannot reach the private constructor. The host must be owned by a shared_ptr,
  // since startSession calls shared_from_this.
  std::shared_ptr<Host> h(new Host(std::move(opts), clk));
  h->keys_ = wire::DeriveKeys(h->opts_.Share.ID, h->opts_.Share.Secret, h->opts_.Password);
  h->files_ = std::move(files);
  h->parts_ = std::move(parts);
  h->fid_ = std::move(fid);
  h->api_.emplace(newAPI(h->opts_.apiHook));
  h->dial_ = h->opts_.dial ? h->opts_.dial : serviceDialer();
  return h;
}

void Host::emit(Event ev) const {
  // Runs on the emitting thread. Run and startSession call it without holding mu_, so a handler
  // may call Pause or Completed, which lock it.
  if (opts_.OnEvent) opts_.OnEvent(ev);
}

int Host::Completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

std::string Host::Link() const { return opts_.Share.Link(opts_.Rendezvous->host + (opts_.Rendezvous->port.empty() ? "" : ":" + opts_.Rendezvous->port)); }

bool Host::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

Host::PauseView Host::pauseState() const {
  std::lock_guard lock(mu_);
  // The flag and both latches are copied under one lock, so a waiter never pairs a paused flag
  // with a latch from before that pause.
  return PauseView{paused_, pauseCh_.ctx, resumeCh_.ctx};
}

std::string Host::refusal() {
  if (stopped_) return kExpired;
  // With a limit of 3, two completed and one active give "busy", since the running one may still
  // fail and free its place; three completed and none active give "expired". A limit of 0 means
  // none.
  if (opts_.MaxDownloads > 0 && completed_ + active_ >= opts_.MaxDownloads) return active_ > 0 ? kBusy : kExpired;
  if (opts_.MaxConcurrent > 0 && active_ >= opts_.MaxConcurrent) return kBusy;
  return "";
}

std::string Host::admit() {
  std::lock_guard lock(mu_);
  std::string code = refusal();
  // Checked and counted under the same lock, so two sessions cannot both take the last place. The
  // place stays taken until release.
  if (code.empty()) ++active_;
  return code;
}

void Host::release(bool completed) {
  std::lock_guard lock(mu_);
  --active_;
  idle_.notify_all();
  if (completed) {
    ++completed_;
    // Reaching the limit closes stop_ once, which ends serving; transfers still running are waited
    // for in Run.
    if (opts_.MaxDownloads > 0 && completed_ >= opts_.MaxDownloads && !stopped_) {
      stopped_ = true;
      stop_.close(std::nullopt);
    }
  }
}

bool Host::Pause() {
  std::lock_guard lock(mu_);
  if (paused_ || stopped_ || ended_) return false;
  paused_ = true;
  pauseCh_.close(std::nullopt);
  // Renewed in the same locked step that sets paused_, so whoever sees the pause also gets the
  // latch that Resume will close.
  resumeCh_ = newLatch();
  // mu_ is held here, so markPausing must not call host methods that lock it.
  for (auto& [sid, s] : sessions_) s->markPausing();
  return true;
}

bool Host::Resume() {
  std::lock_guard lock(mu_);
  if (!paused_ || stopped_ || ended_) return false;
  paused_ = false;
  resumeCh_.close(std::nullopt);
  pauseCh_ = newLatch();
  return true;
}

// Waits for ctx (true: ended), a pause or the duration of the host's clock (false).
bool Host::nap(const Context& ctx, Duration d) {
  auto [napCtx, cancel] = Context::WithCancel(ctx);
  auto timer = clk_.After(d, [c = cancel] { c(std::nullopt); });
  Context pauseCh = pauseState().pauseCh;
  DoneGuard g(pauseCh, [c = cancel] { c(std::nullopt); });
  awaitDone(napCtx);
  timer->Stop();
  cancel(std::nullopt);
  // napCtx is done in all three cases, so ctx itself is asked which one it was.
  return ctx.Done();
}

void Host::abortSignaling() {
  std::lock_guard lock(mu_);
  for (auto& [sid, s] : sessions_) {
    // Sessions still setting up depend on the lost service connection; those already transferring
    // are left to finish.
    if (!s->transferring()) s->cancel();
  }
}

Status Host::Run(const Context& parent) {
  auto [ctx, cancel] = opts_.Expires != TimePoint{} ? Context::WithDeadline(parent, opts_.Expires)
                                                     : Context::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    runCtx_ = ctx;
  }
  Duration backoff = 1s;
  std::optional<Error> result;
  for (;;) {
    auto pv = pauseState();
    if (pv.paused) {
      auto [w, wcancel] = Context::WithCancel(ctx);
      DoneGuard g1(stop_.ctx, [c = wcancel] { c(std::nullopt); });
      DoneGuard g2(pv.resumeCh, [c = wcancel] { c(std::nullopt); });
      if (opts_.onPausedWait) opts_.onPausedWait();
      awaitDone(w);
      wcancel(std::nullopt);
      if (ctx.Done() || stop_.ctx.Done()) break;
      backoff = 1s;
      continue;
    }
    if (stop_.ctx.Done()) break;
    auto conn = dial_->DialHost(ctx, *opts_.Rendezvous, opts_.Share.IDString(), opts_.RegKey, opts_.Token);
    if (!conn) {
      Error err = sessionFromServer(conn.error());
      if (ctx.Done()) break;
      if (IsCode(err, kForbidden) || IsCode(err, kBusy)) {
        result = err;
        break;
      }
      if (!Paused()) emit(Event{.Kind = EventKind::Registered, .Err = err});
      if (nap(ctx, backoff)) break;
      backoff = std::min<Duration>(backoff * 2, 30s);
      continue;
    }
    if (Paused()) {
      (*conn)->Close();
      continue;
    }
    emit(Event{.Kind = EventKind::Registered});
    auto st = serve(ctx, *conn);
    (*conn)->Close();
    if (!st && Is(st.error(), errSharingPaused) && !ctx.Done()) {
      backoff = 1s;
      continue;
    }
    if (ctx.Done() || st) break;
    if (IsCode(st.error(), kReplaced) || IsCode(st.error(), kForbidden)) {
      result = st.error();
      break;
    }
    abortSignaling();
    if (!Paused()) emit(Event{.Kind = EventKind::Registered, .Err = st.error()});
    if (nap(ctx, 1s)) break;
    backoff = 2s;
  }

  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  // Let running transfers finish (the download limit stops new ones).
  {
    DoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu_);
      idle_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_ == 0 || ctx.Done(); });
  }
  bool expired = !result && opts_.Expires != TimePoint{} && ctx.Err() && Is(*ctx.Err(), ErrDeadlineExceeded);
  cancel(std::nullopt);
  {
    std::unique_lock lock(runningMu_);
    runningCv_.wait(lock, [&] { return running_ == 0; });
  }
  joinEnded(true);
  if (expired) result = MakeSessionError(kExpired);
  emit(Event{.Kind = EventKind::Stopped});
  if (result) return std::unexpected(*result);
  return {};
}

Status Host::serve(const Context& ctx, const std::shared_ptr<SigConn>& conn) {
  auto [rctx, rcancel] = Context::WithCancel(ctx);
  auto queue = std::make_shared<InboundQueue>(16);
  std::thread reader([conn, queue, c = rctx] { readLoop(c, *conn, *queue); });
  auto out = std::make_shared<SigOut>(ctx, conn, opts_.sendQueue);
  struct StopReader {
    std::thread& t;
    CancelFunc& cancel;
    SigOut& out;
    ~StopReader() {
      cancel(std::nullopt);
      t.join();
      // What sessions said last (a "leave", an "error") still gets a moment to go out.
      out.stop(kSendDrain);
    }
  } cleanup{reader, rcancel, *out};

  // The wait below ends on a pause or stop too.
  auto [wctx, wcancel] = Context::WithCancel(ctx);
  Context pauseCh = pauseState().pauseCh;
  DoneGuard g1(pauseCh, [c = wcancel] { c(std::nullopt); });
  DoneGuard g2(stop_.ctx, [c = wcancel] { c(std::nullopt); });
  for (;;) {
    auto e = queue->Recv(wctx);
    if (!e) {
      if (ctx.Done()) return {};
      if (pauseCh.Done()) return Fail(errSharingPaused);
      return {};  // stopped
    }
    if (e->Err) return std::unexpected(*e->Err);
    const wire::Msg& m = *e->Msg;
    if (m.Type() == wire::MsgType::Join) {
      if (!m.SID.empty()) startSession(out, m);
    } else if (m.Type() == wire::MsgType::Leave || m.Type() == wire::MsgType::Sig) {
      // The session opens what the service relays itself, as the receiving end does.
      std::shared_ptr<HostSession> s;
      {
        std::lock_guard lock(mu_);
        if (auto it = sessions_.find(m.SID); it != sessions_.end()) s = it->second;
      }
      if (s) {
        s->deliver(m);
      } else if (m.Type() == wire::MsgType::Sig) {
        wire::Msg leave;
        leave.SetType(wire::MsgType::Leave);
        leave.SID = m.SID;
        (void)out->send("", leave);
      }
    }
  }
}

void Host::startSession(const std::shared_ptr<SigOut>& out, const wire::Msg& join) {
  Context hostCtx = Context::Background();
  {
    std::lock_guard lock(mu_);
    hostCtx = runCtx_;
  }
  auto s = std::make_shared<HostSession>(shared_from_this(), join.SID, join.ICE, out, hostCtx);
  {
    std::unique_lock lock(mu_);
    if (paused_) {
      lock.unlock();
      s->cancel();
      wire::Msg leave;
      leave.SetType(wire::MsgType::Leave);
      leave.SID = join.SID;
      (void)out->send("", leave, true);
      return;
    }
    sessions_[join.SID] = s;
  }
  emit(Event{.Kind = EventKind::Joined, .SID = join.SID});
  joinEnded(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(runningMu_);
  ++running_;
  threads_.push_back({std::thread([self = shared_from_this(), s = std::move(s), ended]() mutable {
                        s->run();
                        {
                          std::lock_guard lock(self->mu_);
                          auto it = self->sessions_.find(s->sid());
                          if (it != self->sessions_.end() && it->second == s) self->sessions_.erase(it);
                        }
                        s->cancel();
                        s.reset();
                        std::lock_guard lock(self->runningMu_);
                        --self->running_;
                        ended->store(true);
                        self->runningCv_.notify_all();
                      }),
                      ended});
}

void Host::joinEnded(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(runningMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->ended->load()) {
        done.push_back(std::move(it->t));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

}  // namespace qf::peer
