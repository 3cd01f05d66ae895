/*
 * Runs one share from start to end and keeps the view of it shown to the user. A thread of its own
 * builds the host, stores a sealed record and blocks in the host's run; stop and closeKept only
 * set a flag and cancel, and the thread then works out why it ended. Host events are applied to
 * the rows under mu_, and their saves, timers and emissions follow once it is released. recMu_ and
 * emitMu_ are taken before mu_, not after. Timers and host callbacks hold weak pointers, so a late
 * one does nothing.
 */
#include "desktop/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "desktop/keptshare.h"
#include "keep/kept.h"
#include "peer/connreport.h"
#include "peer/errors.h"
#include "wire/keys.h"

namespace qf::desktop {

namespace {

// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
int64_t statNanos(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// "123 456" for a six-digit code; any other code as it is.
std::string spacedCode(const std::string& code) {
  if (code.size() != 6) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

}  // namespace

// stat follows symbolic links, so a link to a regular file counts as a file and a dangling one as
// missing. Sockets, devices and pipes count as missing too, while empty files are set apart by
// name.
Picked InspectPaths(const std::vector<std::string>& paths) {
  Picked p;
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      p.missing++;
    } else if (S_ISDIR(st.st_mode)) {
      p.folders++;
    } else if (!S_ISREG(st.st_mode)) {
      p.missing++;
    } else if (st.st_size == 0) {
      p.empty.push_back(std::filesystem::path(path).filename().string());
    } else {
      FileInfo f;
      f.path = path;
      f.name = std::filesystem::path(path).filename().string();
      f.size = st.st_size;
      // This stamp has to survive the trip through TimePoint: keptFiles turns it back into
      // nanoseconds, and keptOpener and filesChanged compare those for equality with a fresh stat.
      f.mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(statNanos(st))));
      p.files.push_back(std::move(f));
    }
  }
  return p;
}

// Gives each picked file its FID, reusing the one of a previous entry with equal name, size and
// time; the path is not compared, so a file moved elsewhere keeps its FID. A previous entry is
// used once: if it lists a file once and that file is picked twice, the second pick gets a new
// FID.
Result<std::vector<KeptFile>> keptFiles(const std::vector<FileInfo>& picked, const std::vector<KeptFile>& previous) {
  std::vector<bool> used(previous.size(), false);
  std::vector<KeptFile> out;
  for (const auto& f : picked) {
    KeptFile k{f.path, f.name, f.size, UnixNanos(f.mtime), {}};
    for (size_t i = 0; i < previous.size(); i++) {
      const auto& p = previous[i];
      if (!used[i] && p.Name == k.Name && p.Size == k.Size && p.MTime == k.MTime) {
        used[i] = true;
        k.FID = p.FID;
        break;
      }
    }
    // Also reached when the matching previous entry had no FID itself. A failure here gives up the
    // whole list.
    if (k.FID.empty()) {
      auto fid = wire::NewFID();
      if (!fid) return std::unexpected(fid.error());
      k.FID = *fid;
    }
    out.push_back(std::move(k));
  }
  return out;
}

// Downloads left for the host: 5 with 2 done gives 3. With 5 of 5 done it still gives 1, since 0
// is the answer for a share without a positive count and the two must not be confused.
int hostDownloadLimit(int64_t downloads, int64_t done) {
  if (downloads <= 0) return 0;
  return int(std::clamp<int64_t>(downloads - done, 1, INT32_MAX));
}

// The returned function holds its own copy of f, so it stays usable when the record changes, and
// each call opens a new descriptor.
peer::OpenFunc keptOpener(const KeptFile& f) {
  return [f]() -> Result<std::unique_ptr<peer::Content>> {
    int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf("open %s: %s", f.Path.c_str(), std::strerror(errno));
    struct stat st;
    // The check is made on the open descriptor rather than the path, so it covers the very file
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.Size || statNanos(st) != f.MTime) {
      ::close(fd);
      return Fail("the file changed since it was chosen");
    }
    return peer::FileContent(fd);
  };
}

// The test of keptOpener made by path, without opening anything, plus a check that the path still
// ends in the recorded name. A file that exists but cannot be opened for reading is not noticed
// here.
bool filesChanged(const std::vector<KeptFile>& files) {
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (std::filesystem::path(f.Path).filename().string() != f.Name) return true;
    if (st.st_size != f.Size || statNanos(st) != f.MTime) return true;
  }
  return false;
}

// ---- the share ----

ShareController::ShareController(Core& c, std::string hexID, ShareRecord rec, const ShareKeys& secrets)
    : id(std::move(hexID)), c_(c), rec_(std::move(rec)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Both start from the record's count. base_ then stays put, for adding to the host's own count,
  // while completed_ grows with each Done event.
  completed_ = base_ = int(rec_.Done);
  view_.state = "creating";
  for (const auto& f : rec_.Files) {
    view_.files.push_back(FileInfo{f.Path, f.Name, f.Size, {}});
    view_.size += f.Size;
  }
  view_.count = int(rec_.Files.size());
  view_.downloads = int(rec_.Downloads);
  view_.expires = rec_.Expires;
  view_.approve = rec_.Approve;
  view_.password = !secrets.Password.empty();
  view_.completed = int(rec_.Done);
  // With several files the name stays unset until run takes it from the host.
  if (rec_.Files.size() == 1) view_.name = rec_.Files[0].Name;
}

// The thread holds a plain this, so the object must outlive it, and it does nothing until go is
// ready; a go that stays unready makes join block. Starting again before a join would end the
// program, as assigning over a joinable std::thread does.
void ShareController::start(ShareKeys secrets, std::shared_future<void> go) {
  std::lock_guard lock(taskMu_);
  task_ = std::thread([this, secrets = std::move(secrets), go]() mutable {
    go.wait();
    run(std::move(secrets));
    done_ = true;
  });
}

// Must not be called from the share's own thread, which cannot join itself. A second caller waits
// on taskMu_ and then finds nothing left to join.
void ShareController::join() {
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();
}

// A paused share is still active: pausing sets view_.paused and leaves the state at "sharing".
bool ShareController::active() {
  std::lock_guard lock(mu_);
  return view_.state == "creating" || view_.state == "sharing";
}

bool ShareController::keptOnClose() {
  std::lock_guard lock(mu_);
  return kept_ && !stopped_;
}

int64_t ShareController::nowMs() const { return UnixMillis(c_.clock().Now()); }

SendView ShareController::snapshot() {
  SendView v;
  std::shared_ptr<ShareHost> host;
  int completed = 0;
  {
    std::lock_guard lock(mu_);
    v = view_;
    std::vector<std::string> kept;
    for (const auto& sid : order_) {
      auto it = rows_.find(sid);
      // Rows are erased from rows_ alone, by removeLater, end and linkPart; their ids are dropped
      // from order_ here, on the next snapshot.
      if (it == rows_.end()) continue;
      kept.push_back(sid);
      v.receivers.push_back(it->second);
    }
    order_ = std::move(kept);
    host = host_;
    completed = completed_;
  }
  // The host's own lock is not taken under ours.
  if (host) completed = std::max(completed, host->Completed() + base_);
  v.completed = completed;
  return v;
}

// Takes mu_ itself, so it must be called without it. Raising emitGen_ makes a timer set earlier by
// emitSoon stale, since this emission already shows what that one would have.
void ShareController::emitNow() {
  {
    std::lock_guard lock(mu_);
    emitPending_ = false;
    emitGen_++;
    emitAt_ = c_.clock().Now();
  }
  // Held over both the snapshot and the emission, so that an older snapshot cannot be sent after a
  // newer one from another thread.
  std::lock_guard order(emitMu_);
  SendView v = snapshot();
  if (c_.isCurrent(this)) c_.emit("send", ToJson(v));
}

// Limits emissions to about one per kEmitEvery. If that were 100 ms and the last emission 30 ms
// old, one timer is set for 70 ms and further calls return at once; nothing is lost, because the
// snapshot is taken when the timer fires.
void ShareController::emitSoon() {
  Duration wait{};
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (emitPending_) return;
    Duration since = c_.clock().Now() - emitAt_;
    if (since < kEmitEvery) {
      emitPending_ = true;
      gen = ++emitGen_;
      wait = kEmitEvery - since;
    }
  }
  if (gen == 0) {
    emitNow();
    return;
  }
  std::weak_ptr<ShareController> weak = weak_from_this();
  c_.after(wait, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (!self->emitPending_ || self->emitGen_ != gen) return;
    }
    self->emitNow();
  });
}

// Finds or creates the row, under mu_. New rows go to the front, so the view lists the latest
// receiver first.
ReceiverView& ShareController::row(const std::string& sid) {
  auto it = rows_.find(sid);
  if (it != rows_.end()) return it->second;
  order_.insert(order_.begin(), sid);
  ReceiverView& r = rows_[sid];
  r.id = sid;
  return r;
}

ReceiverView* ShareController::existing(const std::string& sid) {
  auto it = rows_.find(sid);
  return it == rows_.end() ? nullptr : &it->second;
}

// Erases the row after kRowLinger only if it is still in the given state: a row left as "paused"
// that has since gone to "connecting" stays. Call it without mu_; that is why event handlers
// collect a Linger list for onEvent to work through.
void ShareController::removeLater(const std::string& sid, const std::string& state) {
  std::weak_ptr<ShareController> weak = weak_from_this();
  c_.after(kRowLinger, [weak, sid, state] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->rows_.find(sid);
      if (it == self->rows_.end() || it->second.state != state) return;
      self->rows_.erase(it);
    }
    self->emitNow();
  });
}

peer::HostOptions ShareController::hostOptions(const ShareKeys& secrets) {
  peer::HostOptions o;
  o.Rendezvous = c_.rendezvous_;
  std::copy(secrets.ID.begin(), secrets.ID.end(), o.Share.ID.begin());
  std::copy(secrets.Secret.begin(), secrets.Secret.end(), o.Share.Secret.begin());
  o.RegKey = secrets.Reg;
  o.Password = secrets.Password;
  std::lock_guard lock(mu_);
  o.Meta.From = rec_.From;
  if (rec_.Ends) o.Expires = *rec_.Ends;
  o.Punch = o.PortMap = c_.opts_.Punch;
  o.TCPDoor = c_.opts_.Punch && c_.opts_.TCPDoor;
  // The host may outlive the share's task by a little; what it reports then goes nowhere.
  std::weak_ptr<ShareController> weak = weak_from_this();
  o.OnEvent = [weak](const peer::Event& ev) {
    if (auto self = weak.lock()) self->onEvent(ev);
  };
  // Counted in 64 bits: a record's numbers are only bounded by int.
  o.MaxDownloads = hostDownloadLimit(rec_.Downloads, rec_.Done);
  if (rec_.Approve) {
    // Set only when the share asks for approval. If the controller is gone by then, the answer is
    // a refusal.
    o.Approve = [weak](const Context& ctx, const peer::ApprovalRequest& req) {
      auto self = weak.lock();
      return self && self->approve(ctx, req);
    };
  }
  if (rec_.Files.size() == 1) {
    const KeptFile& f = rec_.Files[0];
    o.Meta.Name = f.Name;
    o.Meta.Size = f.Size;
    o.Open = keptOpener(f);
    o.FID = f.FID;
  } else {
    for (const auto& f : rec_.Files) o.Files.push_back(peer::FileSource{f.Name, f.Size, keptOpener(f)});
  }
  return o;
}

// Body of the share's thread. The secrets go into the host's options and the sealed record, and
// this copy is wiped on both paths as soon as those are done.
void ShareController::run(ShareKeys secrets) {
  auto made = c_.opts_.makeHost(hostOptions(secrets));
  if (!made) {
    secrets.Wipe();
    end("failed", made.error());
    return;
  }
  // Done before host_ and kept_ are published, so closeKept cannot succeed until the record is on
  // disk.
  bool k = keep(secrets);
  secrets.Wipe();
  std::shared_ptr<ShareHost> host = *made;
  bool stoppedEarly = false;
  {
    std::lock_guard lock(mu_);
    host_ = host;
    kept_ = k;
    view_.state = "sharing";
    view_.link = host->Link();
    if (host->SeveralFiles()) view_.name = host->Meta().Name;
    // A stop may arrive while the host is still being made. The flag is read under the same lock
    // that publishes host_, and the host is then not run at all.
    stoppedEarly = stopped_;
  }
  emitNow();
  if (stoppedEarly) {
    end("stopped", std::nullopt);
    return;
  }
  Status st = host->Run(ctx_);
  bool closing = false, stopped = false;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    stopped = stopped_;
  }
  // The flags are looked at before the status: stop and closeKept both end the run by cancelling,
  // so the status alone cannot tell them apart. Without either flag, a successful return means the
  // downloads are used up.
  if (closing) {
    end("closed", std::nullopt);
  } else if (stopped) {
    end("stopped", std::nullopt);
  } else if (st) {
    end("limit", std::nullopt);
  } else if (peer::IsCode(st.error(), peer::kExpired)) {
    end("expired", std::nullopt);
  } else if (peer::IsCode(st.error(), peer::kReplaced)) {
    end("replaced", st.error());
  } else {
    end("failed", st.error());
  }
}

// "closed" is the one code that leaves the record on disk, so the share can be continued; with any
// other the record is removed before the end is shown.
void ShareController::end(const std::string& code, const std::optional<Error>& err) {
  if (code != "closed") forget();
  {
    std::lock_guard lock(mu_);
    view_.state = "ended";
    view_.end = code;
    view_.online = view_.offline = view_.paused = false;
    if (err) view_.error = err->Text();
    for (auto it = rows_.begin(); it != rows_.end();) {
      const std::string& s = it->second.state;
      // These receivers had not begun to receive and now cannot, so their rows go. Rows with an
      // outcome or a transfer under way stay.
      if (s == "ask" || s == "approved" || s == "connecting") {
        it = rows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  emitNow();
}

// True only when a record with sealed keys was written. A record that already carries sealed keys
// is saved as it is, without sealing again.
bool ShareController::keep(const ShareKeys& secrets) {
  if (c_.opts_.Shares.empty() || !c_.opts_.Protect) return false;
  bool needSeal;
  {
    std::lock_guard lock(mu_);
    needSeal = rec_.Keys.empty();
  }
  if (needSeal) {
    std::string plain = EncodeShareKeys(secrets);
    auto sealed = c_.opts_.Protect->Seal(AsBytes(plain));
    // Written through a volatile pointer because plain stores to a string about to be destroyed
    // could be optimised away. It comes before the failure check so that both outcomes clear the
    // text.
    volatile char* p = plain.data();
    for (size_t i = 0; i < plain.size(); i++) p[i] = 0;
    if (!sealed || sealed->empty()) return false;
    std::lock_guard lock(mu_);
    rec_.Keys = keep::StdBase64(*sealed);
  }
  return saveRecord();
}

// recMu_ is held through the write, so forget either waits for it and then deletes the file, or
// has set forgotten_ first and nothing is written. A late Done event therefore cannot bring a
// removed record back. The copy keeps mu_ free during the disk work.
bool ShareController::saveRecord() {
  if (c_.opts_.Shares.empty()) return false;
  std::lock_guard rl(recMu_);
  if (forgotten_) return false;
  ShareRecord copy;
  {
    std::lock_guard lock(mu_);
    copy = rec_;
  }
  if (copy.Keys.empty()) return false;
  return copy.Save(c_.sharePath(id)).has_value();
}

void ShareController::forget() {
  if (c_.opts_.Shares.empty()) return;
  std::lock_guard rl(recMu_);
  forgotten_ = true;
  std::error_code ec;
  std::filesystem::remove(c_.sharePath(id), ec);
}

// A receiver refused by the host; under mu_.
void ShareController::onDenied(const peer::Event& ev, Linger& linger) {
  // A plain denial for a receiver without a row has nothing to show. Other codes create a row,
  // since the receiver may be turned away before any earlier event about it.
  if (existing(ev.SID) == nullptr && ev.Code == peer::kDenied) return;
  ReceiverView& r = row(ev.SID);
  if (ev.Code == peer::kBusy) {
    r.state = "busy";
  } else if (ev.Code == peer::kDenied) {
    r.state = "declined";
  } else if (ev.Code == peer::kExpired) {
    r.state = "used_up";
  } else {
    r.state = "failed";
    r.detail = ev.Code;
  }
  linger.emplace_back(ev.SID, r.state);
  // Tells onFailed to ignore the failure that follows for this session.
  refused_.insert(ev.SID);
}

// A receiver's session that ended without the files; under mu_.
void ShareController::onFailed(const peer::Event& ev, Linger& linger) {
  const Error err = ev.Err ? *ev.Err : Error("other");
  ReceiverView* r = existing(ev.SID);
  // A session refused for a wrong password or by a denial ends with that code right after
  // the event that already told it; the row keeps the more telling outcome.
  if (auto it = refused_.find(ev.SID); it != refused_.end()) {
    // Erased on use, so just one failure is swallowed and a later one under the same id is handled
    // normally.
    refused_.erase(it);
    return;
  }
  if (peer::IsCode(err, peer::kPaused)) {
    if (r) {
      r->state = "they_paused";
      // Paused partway, the row stays until they carry on: that is what the sender waits for.
      if (r->bytes > 0) {
        keepPart(ev.SID);
      } else {
        linger.emplace_back(ev.SID, "they_paused");
      }
    }
  } else if (peer::IsCode(err, peer::kCancelled)) {
    if (r) r->state = "they_cancelled";
  } else if (Is(err, peer::ErrNoDirect)) {
    ReceiverView& nr = row(ev.SID);
    nr.state = "no_direct";
    // The network details were noted at the Connecting event; without one, those fields are left
    // alone.
    auto it = net_.find(ev.SID);
    if (it != net_.end()) {
      nr.net = it->second.first;
      nr.peerNet = it->second.second;
    }
    if (const auto* d = As<peer::DirectError>(err)) nr.report = d->Report;
  } else if (peer::IsCode(err, peer::kConnectionLost)) {
    row(ev.SID).state = "lost";
    keepPart(ev.SID);
  } else if (r) {
    r->state = "failed";
    const auto* se = As<peer::SessionError>(err);
    r->detail = se ? se->Code : "other";
    keepPart(ev.SID);
  }
}

namespace {

// The receiver reports progress each MiB from where it started, so a session whose first report
// is beyond that resumed a part.
constexpr int64_t kReportStep = 1048576;
constexpr int64_t kChunk = 65536;

// States whose row linkPart must leave in place. "done" is among them because a finished download
// is an outcome to keep, which is why the Left case excludes it separately.
bool rowLive(const std::string& s) {
  return s == "ask" || s == "approved" || s == "connecting" || s == "sending" || s == "interrupted" || s == "done";
}

}  // namespace

// Remembers how far a broken-off session got and how long it took, replacing its earlier entry.
// With 4000 ms carried over and 6000 ms since it connected, ms is 10000; -1 marks a time that
// cannot be known.
void ShareController::keepPart(const std::string& sid) {
  ReceiverView* r = existing(sid);
  if (r == nullptr || r->bytes <= 0) return;
  const Run& run = runs_[sid];
  int64_t ms = run.unknown ? -1 : run.carriedMs + (r->since != 0 ? nowMs() - r->since : 0);
  std::erase_if(parts_, [&](const Part& p) { return p.sid == sid; });
  parts_.push_back(Part{sid, r->bytes, ms});
}

// Guesses which broken-off part a new session resumes, from its first progress report. A first
// report of 10 MiB (10485760) gives a floor of 8257536: a 7 MiB part is passed over, and of 9 and
// 20 MiB the smaller, 9, is chosen. A first report of up to 1 MiB counts as a fresh start.
void ShareController::linkPart(const std::string& sid, int64_t firstBytes) {
  if (firstBytes <= kReportStep) return;
  // The part it resumed is at least where the new session started, give or take a report.
  const int64_t floor = firstBytes - 2 * (kReportStep + kChunk);
  auto best = parts_.end();
  for (auto it = parts_.begin(); it != parts_.end(); ++it) {
    if (it->sid == sid || it->bytes < floor) continue;
    if (best == parts_.end() || it->bytes < best->bytes) best = it;
  }
  Run& run = runs_[sid];
  if (best == parts_.end()) {
    // It resumed something not remembered here, so onDone will give no duration rather than one
    // that is too short.
    run.unknown = true;
    return;
  }
  if (best->ms < 0) {
    run.unknown = true;
  } else {
    run.carriedMs += best->ms;
  }
  // The same download carries on under a new session: its old row has nothing left to say.
  if (auto it = rows_.find(best->sid); it != rows_.end() && !rowLive(it->second.state)) rows_.erase(it);
  // Taken out so that no other session can claim the same part and its time.
  parts_.erase(best);
}

void ShareController::onEvent(const peer::Event& ev) {
  std::shared_ptr<ShareHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  // The host's numbers are read before our lock is taken.
  int64_t metaSize = host ? host->Meta().Size : 0;
  EventAfter after;
  {
    std::lock_guard lock(mu_);
    apply(ev, metaSize, after);
  }
  // saveRecord, removeLater and the emissions each lock mu_ themselves, so they wait until apply
  // has returned and the lock is gone.
  if (after.save) saveRecord();
  for (const auto& [sid, state] : after.linger) removeLater(sid, state);
  if (after.soon) {
    emitSoon();
  } else {
    emitNow();
  }
}

// Runs under mu_ and changes only the state in memory; whatever needs the lock released is noted
// in after.
void ShareController::apply(const peer::Event& ev, int64_t metaSize, EventAfter& after) {
  using K = peer::EventKind;
  switch (ev.Kind) {
    case K::Registered: onRegistered(ev); break;
    case K::AuthFailed: onAuthFailed(ev, after.linger); break;
    case K::Denied: onDenied(ev, after.linger); break;
    case K::Failed: onFailed(ev, after.linger); break;
    case K::Done:
      onDone(ev, metaSize);
      // Saved at once so that the count of finished downloads survives a restart.
      after.save = true;
      break;
    default: onTransfer(ev, metaSize, after); break;
  }
}

void ShareController::onRegistered(const peer::Event& ev) {
  // While paused, a registration result must not switch the online or offline mark back on; the
  // time below is recorded all the same and reaches the disk with the next save.
  if (!view_.paused) {
    view_.online = !ev.Err;
    view_.offline = ev.Err.has_value();
  }
  if (!ev.Err) rec_.Registered = c_.clock().Now();
}

void ShareController::onAuthFailed(const peer::Event& ev, Linger& linger) {
  view_.attempts = ev.Failures;
  row(ev.SID).state = "wrong_password";
  refused_.insert(ev.SID);
  linger.emplace_back(ev.SID, "wrong_password");
}

void ShareController::onDone(const peer::Event& ev, int64_t metaSize) {
  ReceiverView& r = row(ev.SID);
  r.state = "done";
  r.bytes = r.total = metaSize;
  const Run& run = runs_[ev.SID];
  // Time since this session connected plus that of the parts it resumed: 5000 ms after 10000
  // carried gives 15000. It is left unset when either is unknown.
  if (r.since != 0 && !run.unknown) r.took = nowMs() - r.since + run.carriedMs;
  completed_++;
  rec_.Done = completed_;
}

void ShareController::onTransfer(const peer::Event& ev, int64_t metaSize, EventAfter& after) {
  using K = peer::EventKind;
  switch (ev.Kind) {
    case K::Connecting: {
      ReceiverView& r = row(ev.SID);
      r.state = "connecting";
      r.code.clear();
      net_[ev.SID] = {ev.Net, ev.PeerNet};
      break;
    }
    case K::Connected: {
      ReceiverView& r = row(ev.SID);
      r.state = "sending";
      // Starts anew with each connection; time spent in earlier sessions is in the run's
      // carriedMs.
      r.since = nowMs();
      r.total = metaSize;
      break;
    }
    case K::Progress:
      if (ReceiverView* r = existing(ev.SID)) {
        // A report arriving during an interruption updates the numbers, but only Resumed or a new
        // connection ends that state.
        if (r->state != "interrupted") r->state = "sending";
        r->bytes = ev.Bytes;
        r->total = ev.Total;
        after.soon = true;
        // Only the first report of a session says where it started, so the link to an earlier part
        // is tried once.
        if (Run& run = runs_[ev.SID]; !run.progressed) {
          run.progressed = true;
          linkPart(ev.SID, ev.Bytes);
        }
      }
      break;
    case K::Left:
      if (ReceiverView* r = existing(ev.SID)) {
        const std::string& s = r->state;
        // A row back at "connecting" with bytes already sent counts as lost too, while a finished
        // one stays "done". s refers to r->state itself, so it must not be tested after the
        // assignments below.
        if (s == "sending" || s == "interrupted" || (r->bytes > 0 && rowLive(s) && s != "done")) {
          // Gone partway through: an outcome that stays, not "left before it started".
          r->state = "lost";
          keepPart(ev.SID);
        } else if (s == "ask" || s == "approved" || s == "connecting") {
          r->state = "left";
          after.linger.emplace_back(ev.SID, "left");
        }
      }
      break;
    case K::Interrupted:
      if (ReceiverView* r = existing(ev.SID)) r->state = "interrupted";
      break;
    case K::Resumed:
      if (ReceiverView* r = existing(ev.SID)) r->state = "sending";
      break;
    case K::Paused:
      if (ReceiverView* r = existing(ev.SID)) {
        r->state = "paused";
        if (r->bytes > 0) {
          keepPart(ev.SID);
        } else {
          after.linger.emplace_back(ev.SID, "paused");
        }
      }
      break;
    default: break;
  }
}

// Blocks the calling thread until decide answers or the context ends; an end without an answer is
// a refusal.
bool ShareController::approve(const Context& ctx, const peer::ApprovalRequest& req) {
  auto d = std::make_shared<Decision>();
  {
    std::lock_guard lock(mu_);
    pending_[req.SID] = d;
    ReceiverView& r = row(req.SID);
    r.state = "ask";
    r.code = spacedCode(req.Code);
  }
  emitNow();
  // The token's end wakes the wait; taking mu_ first means the wake cannot slip in between the
  // check and the wait.
  DoneGuard wake(ctx, [this] {
    { std::lock_guard lock(mu_); }
    approvalCv_.notify_all();
  });
  // Declared after wake, so mu_ is released before the guard is destroyed.
  std::unique_lock lock(mu_);
  // One condition variable serves all waiting approvals, so a wake may be meant for another
  // receiver; the test sends this one back to waiting.
  approvalCv_.wait(lock, [&] { return d->has || ctx.Done(); });
  bool result = d->has && d->ok;
  // Set under mu_, so a decision arriving from now on is ignored instead of showing on the row as
  // if it had counted.
  d->taken = true;
  auto it = pending_.find(req.SID);
  // A newer request under the same id may have replaced the entry, and that one must stay.
  if (it != pending_.end() && it->second == d) pending_.erase(it);
  return result;
}

// The first decision stands; a second, or one for a receiver no longer waiting, changes nothing
// but still emits the current view.
void ShareController::decide(const std::string& sid, bool ok) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto p = pending_.find(sid);
    ReceiverView* r = existing(sid);
    // Only a decision that the waiting approval will read shows on the row.
    if (p != pending_.end() && r != nullptr && !p->second->has && !p->second->taken) {
      p->second->has = true;
      p->second->ok = ok;
      r->state = ok ? "approved" : "declined";
      r->code.clear();
      changed = true;
    }
  }
  if (changed) {
    approvalCv_.notify_all();
    if (!ok) removeLater(sid, "declined");
  }
  emitNow();
}

// The host is called without mu_ held. False means there is no host yet or it declined, and the
// view is then unchanged.
bool ShareController::pause() {
  std::shared_ptr<ShareHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (!host || !host->Pause()) return false;
  {
    std::lock_guard lock(mu_);
    view_.paused = true;
    view_.online = view_.offline = false;
  }
  emitNow();
  return true;
}

bool ShareController::resume() {
  std::shared_ptr<ShareHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_;
  }
  if (!host || !host->Resume()) return false;
  {
    std::lock_guard lock(mu_);
    view_.paused = false;
    // Shown as online at once; the next registration result corrects it if needed.
    view_.online = true;
  }
  emitNow();
  return true;
}

// The flag is set before the cancel so that run, once woken, finds the reason. This does not wait
// for the end; join does.
void ShareController::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_(std::nullopt);
}

// Ends the run but keeps the record. False means nothing was done: the share is not stored, was
// stopped, or is not in the "sharing" state. closing_ is set under the same lock as these checks
// and before the cancel, so run ends with "closed" and does not delete the record.
bool ShareController::closeKept() {
  std::shared_ptr<ShareHost> host;
  {
    std::lock_guard lock(mu_);
    if (!kept_ || stopped_ || !host_ || view_.state != "sharing") return false;
    closing_ = true;
    host = host_;
  }
  // Receivers hear that the share paused rather than that it was cancelled.
  host->Pause();
  cancel_(std::nullopt);
  return true;
}

}  // namespace qf::desktop
