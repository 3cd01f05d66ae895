/*
 * Keeps at most one current share and one current receiver, and carries out the window's commands
 * on them. A command copies the pointer under mu_, releases the lock and then acts on the copy,
 * because the tasks behind these objects call back into the core and take mu_ themselves. Replaced
 * objects move to the retired lists and are joined by a later retire or by Close. Kept records are
 * read from disk again for each listing, and continuing one joins the path of a new share or link
 * in startShare or open.
 */
#include "desktop/core.h"

#include <boost/json.hpp>

#include <algorithm>
#include <climits>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "desktop/kept_download.h"
#include "desktop/keptshare.h"
#include "desktop/link.h"
#include "desktop/share.h"
#include "crypto/crypto.h"
#include "keep/kept.h"
#include "sanitize/sanitize.h"
#include "wire/keys.h"

namespace qf::desktop {

namespace json = boost::json;

namespace {

class RealHost : public ShareHost {
 public:
  explicit RealHost(std::shared_ptr<peer::Host> h) : h_(std::move(h)) {}
  Status Run(const Context& ctx) override { return h_->Run(ctx); }
  bool Pause() override { return h_->Pause(); }
  bool Resume() override { return h_->Resume(); }
  int Completed() const override { return h_->Completed(); }
  std::string Link() const override { return h_->Link(); }
  peer::FileMeta Meta() const override { return h_->Meta(); }
  // An empty file list counts as a single file, so one entry in Files() is enough to make this
  // true.
  bool SeveralFiles() const override { return !h_->Files().empty(); }

 private:
  std::shared_ptr<peer::Host> h_;
};

std::unexpected<Error> code(const char* c) { return Fail(std::string(c)); }

// Files named "<id>.json" in a folder, in the order of their names.
std::vector<std::string> jsonIDs(const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list. An error part-way ends the scan and keeps
  // the names found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test leaves out a file called just ".json", whose id would be empty.
    if (name.size() > 5 && name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

HostFactory RealHosts() {
  return [](peer::HostOptions o) -> Result<std::shared_ptr<ShareHost>> {
    auto h = peer::NewHost(std::move(o));
    if (!h) return std::unexpected(h.error());
    return std::shared_ptr<ShareHost>(std::make_shared<RealHost>(*h));
  };
}

// Checks types and representable ranges only. Absent keys keep the defaults of ShareRequest and an
// unknown key refuses the whole request. A value such as downloads = -1 passes here and is refused
// by CreateShare.
Result<ShareRequest> ShareRequestFromJson(const json::value& v) {
  if (!v.is_object()) return code("bad options");
  ShareRequest r;
  // Takes an integer, or a double with a whole value, within lo..hi: 3 and 3.0 both give 3, while
  // 3.5 is refused.
  auto whole = [](const json::value& x, int64_t lo, int64_t hi, int64_t& out) {
    if (x.is_int64()) {
      out = x.get_int64();
    } else if (x.is_uint64()) {
      // The JSON parser uses uint64 only for integers above the int64 maximum, which is beyond
      // both ranges asked for below.
      return false;
    } else if (x.is_double()) {
      double d = x.get_double();
      // The range test must come before the cast, since converting a double that int64 cannot hold
      // is undefined. Written as a negation, it also refuses NaN.
      if (!(d >= double(lo) && d <= double(hi)) || d != double(int64_t(d))) return false;
      out = int64_t(d);
    } else {
      return false;
    }
    return out >= lo && out <= hi;
  };
  for (const auto& [key, val] : v.get_object()) {
    if (key == "paths") {
      if (!val.is_array()) return code("bad options");
      for (const auto& p : val.get_array()) {
        if (!p.is_string()) return code("bad options");
        r.paths.emplace_back(p.get_string());
      }
    } else if (key == "downloads") {
      int64_t n = 0;
      if (!whole(val, INT_MIN, INT_MAX, n)) return code("bad options");
      r.downloads = int(n);
    } else if (key == "expires") {
      int64_t n = 0;
      // Anything beyond the bound would only be refused later; out of int64 it cannot even be held.
      if (!whole(val, -(int64_t(1) << 53), int64_t(1) << 53, n)) return code("bad options");
      r.expires = n;
    } else if (key == "approve") {
      if (!val.is_bool()) return code("bad options");
      r.approve = val.get_bool();
    } else if (key == "password" || key == "from") {
      if (!val.is_string()) return code("bad options");
      (key == "password" ? r.password : r.from) = std::string(val.get_string());
    } else {
      return code("bad options");
    }
  }
  return r;
}

// ---- making and closing ----

Core::Core(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &SystemClock()) {
  // Empty or zero options are read as unset, so a caller cannot ask for a zero wait: it becomes 15
  // seconds between retries and 120 seconds for the idle limit.
  if (!opts_.makeHost) opts_.makeHost = RealHosts();
  if (!opts_.makeReceiver) opts_.makeReceiver = &Receiver::Make;
  if (opts_.retryEvery == Duration{}) opts_.retryEvery = std::chrono::seconds(15);
  if (opts_.idleLimit == Duration{}) opts_.idleLimit = std::chrono::seconds(120);
}

// An unusable address fails before a Core exists. An empty one is no error and leaves rendezvous_
// unset.
Result<std::unique_ptr<Core>> Core::Make(Options opts) {
  std::optional<rendezvous::BaseAddress> base;
  if (!opts.Rendezvous.empty()) {
    auto b = rendezvous::BaseURL(opts.Rendezvous);
    if (!b) return std::unexpected(b.error());
    base = *b;
  }
  std::unique_ptr<Core> c(new Core(std::move(opts)));
  c->rendezvous_ = base;
  return c;
}

Core::~Core() { Close(); }

// The order matters: refuse new work, end the current share and receiver, wait for the retired
// ones, then switch off the timers. share_ and recv_ stay set, so a second call, such as the
// destructor's after an explicit Close, stops and joins them again.
void Core::Close() {
  std::shared_ptr<ShareController> sh;
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard lock(mu_);
    // With closed_ set under mu_, startShare and open refuse from here on, so neither can install
    // a new task behind the pointers copied below. closing_ is separate and atomic because emit
    // reads it without the lock.
    closed_ = true;
    closing_ = true;
    sh = share_;
    r = recv_;
  }
  if (sh) {
    // mu_ is released by now. The share's task may need it to finish, and joining with it held
    // could deadlock.
    if (!sh->closeKept()) sh->stop();
    sh->join();
  }
  if (r) {
    // Stop(true) lets the download keep its data, unlike the Stop(false) of a cancelled or
    // replaced receiver.
    if (!r->Ended()) r->Stop(true);
    r->Wait();
  }
  std::vector<std::shared_ptr<Receiver>> oldRecv;
  std::vector<std::shared_ptr<ShareController>> oldShares;
  {
    std::lock_guard lock(retiredMu_);
    oldRecv.swap(oldRecv_);
    oldShares.swap(oldShares_);
  }
  // Each was told how to stop when it was let go (a left download keeps its data); only wait.
  for (auto& o : oldRecv) o->Wait();
  for (auto& o : oldShares) {
    o->stop();
    o->join();
  }
  // Timers last: the tasks above may still have armed one on their way out.
  std::map<uint64_t, std::shared_ptr<TimerHandle>> pending;
  {
    std::unique_lock lock(timers_->mu);
    // A callback either sees `off` and returns, or has already counted itself in `running` and is
    // waited for. None can reach the core after this wait.
    timers_->off = true;
    pending.swap(timers_->pending);
    timers_->cv.wait(lock, [&] { return timers_->running == 0; });
  }
  // Stopped with the timer lock released, since a callback that is just starting needs that lock
  // to see `off`.
  for (auto& [id, h] : pending) h->Stop();
}

// The callback holds the shared Timers rather than relying on the core, so one that fires after
// the core is gone still has a valid lock and flag to look at.
void Core::after(Duration d, std::function<void()> fn) {
  auto t = timers_;
  // Held until the handle is stored. A timer that fires at once on another thread waits here, so
  // its erase cannot come before the emplace and leave a dead entry behind.
  std::lock_guard lock(t->mu);
  if (t->off) return;
  uint64_t id = ++t->seq;
  auto h = clock_->After(d, [t, id, fn = std::move(fn)] {
    {
      std::lock_guard l(t->mu);
      if (t->off) return;
      t->pending.erase(id);
      // Counted under the same lock as the `off` check. Were the two apart, Close could see zero
      // running callbacks just before fn starts.
      t->running++;
    }
    // Runs without the timer lock, so fn may itself call after().
    fn();
    {
      std::lock_guard l(t->mu);
      t->running--;
    }
    t->cv.notify_all();
  });
  // A fake clock may already have run it; then there is nothing left to stop.
  if (h) t->pending.emplace(id, std::move(h));
}

// Hands over a receiver that is no longer current. With A running, B ended and C running in the
// list, A and C stay in order and B is moved out and waited for, possibly including the one just
// added.
void Core::retire(std::shared_ptr<Receiver> r) {
  std::vector<std::shared_ptr<Receiver>> ended;
  {
    std::lock_guard lock(retiredMu_);
    oldRecv_.push_back(std::move(r));
    // Those whose loop has ended are joined now rather than piling up until Close.
    auto it = std::stable_partition(oldRecv_.begin(), oldRecv_.end(), [](const auto& x) { return !x->Ended(); });
    ended.assign(std::make_move_iterator(it), std::make_move_iterator(oldRecv_.end()));
    oldRecv_.erase(it, oldRecv_.end());
  }
  // Waiting happens outside retiredMu_, so other threads can retire objects meanwhile.
  for (auto& e : ended) e->Wait();
}

void Core::retire(std::shared_ptr<ShareController> s) {
  std::vector<std::shared_ptr<ShareController>> ended;
  {
    std::lock_guard lock(retiredMu_);
    oldShares_.push_back(std::move(s));
    auto it = std::stable_partition(oldShares_.begin(), oldShares_.end(), [](const auto& x) { return !x->finished(); });
    ended.assign(std::make_move_iterator(it), std::make_move_iterator(oldShares_.end()));
    oldShares_.erase(it, oldShares_.end());
  }
  for (auto& e : ended) e->join();
}

// ---- emitting ----

void Core::emit(const std::string& name, json::value payload) {
  // Events are dropped once Close has begun, and also when no callback was given.
  if (closing_.load() || !opts_.Emit) return;
  opts_.Emit(name, std::move(payload));
}

// Must not be called with mu_ held: KeptList locks it, and the mutex is not recursive. The same
// goes for emitKeptShares. The early return saves reading all records for an event that would be
// dropped.
void Core::emitKept() {
  if (opts_.Kept.empty() || closing_.load()) return;
  emit("kept", ToJson(KeptList()));
}

void Core::emitKeptShares() {
  if (opts_.Shares.empty() || closing_.load()) return;
  emit("keptShares", ToJson(KeptShares()));
}

// Compares addresses only, so a controller that has been replaced or cleared gets false.
bool Core::isCurrent(const ShareController* s) {
  std::lock_guard lock(mu_);
  return share_.get() == s;
}

// ---- state ----

std::string Core::Busy() {
  // Names what closing would interrupt: work that is active and would not be kept. The share is
  // asked first, so "sharing" is the answer when both apply.
  std::shared_ptr<ShareController> sh;
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard lock(mu_);
    sh = share_;
    r = recv_;
  }
  if (sh && sh->active() && !sh->keptOnClose()) return "sharing";
  if (r && r->Active() && !r->KeptOnClose()) return "receiving";
  return "";
}

SendView Core::SendState() {
  std::shared_ptr<ShareController> sh;
  {
    std::lock_guard lock(mu_);
    sh = share_;
  }
  return sh ? sh->snapshot() : SendView{};
}

RecvView Core::RecvState() {
  auto r = current();
  return r ? r->Last() : RecvView{};
}

std::string Core::SavedPath() {
  RecvView v = RecvState();
  return v.state == "done" ? v.savedPath : "";
}

Result<std::string> Core::SaveDiagnosticLog() {
  std::set<std::string> taken;
  std::filesystem::path path = opts_.Downloads / sanitize::FreeName(opts_.Downloads, "Quillfen diagnostic log.txt", taken);
  std::string text = log::Tail();
  // Without this line an empty log would give an empty file, which looks like a failed save.
  if (text.empty()) text = "(nothing was logged)\n";
  if (auto st = WriteFileAtomic(path, AsBytes(text)); !st) return std::unexpected(st.error());
  return PathText(path);
}

// ---- sending ----

Picked Core::Inspect(const std::vector<std::string>& paths) { return InspectPaths(paths); }

// Checks the request, then builds the record and its secrets in memory; startShare takes over from
// there. Zero downloads is accepted, while expires must lie in 1..31,536,000 seconds.
Status Core::CreateShare(const ShareRequest& req) {
  if (req.paths.empty()) return code("no_files");
  if (req.paths.size() > kMaxPaths) return code("too_many");
  if (req.downloads < 0 || req.expires <= 0 || req.expires > kMaxExpiresSeconds) return code("bad options");
  Picked p = InspectPaths(req.paths);
  // One folder or missing path refuses the whole selection: three good files and a folder still
  // give "no_files".
  if (p.folders > 0 || p.missing > 0 || p.files.empty()) return code("no_files");
  auto files = keptFiles(p.files, {});
  if (!files) return std::unexpected(files.error());
  auto identity = wire::NewShare();
  if (!identity) return std::unexpected(identity.error());
  auto reg = wire::NewRegKey();
  if (!reg) return std::unexpected(reg.error());

  // One reading of the clock serves all times in the record, so Ends is exactly Expires seconds
  // after Created.
  TimePoint now = clock_->Now();
  ShareRecord rec;
  rec.Share = identity->IDString();
  rec.Files = std::move(*files);
  rec.Downloads = req.downloads;
  rec.Expires = req.expires;
  rec.Ends = now + std::chrono::seconds(req.expires);
  rec.Approve = req.approve;
  rec.From = req.from;
  rec.Created = rec.Registered = now;

  ShareKeys secrets;
  secrets.ID.assign(identity->ID.begin(), identity->ID.end());
  secrets.Secret.assign(identity->Secret.begin(), identity->Secret.end());
  secrets.Reg.assign(reg->begin(), reg->end());
  secrets.Password = req.password;
  // This key signs the record. openShareKeys checks the record against it when the share is
  // continued.
  secrets.Mac = crypto::RandomBytes(32);
  return startShare(std::move(rec), std::move(secrets));
}

// The common last step for new, continued and repicked shares. It takes over the record and
// secrets, and answers "busy" when another share is active or the core has closed.
Status Core::startShare(ShareRecord rec, ShareKeys secrets) {
  if (!secrets.Usable()) return code("gone");
  rec.MacKey = secrets.Mac;
  std::string hex = keep::HexShareID(Base64URLEncode(secrets.ID));
  std::promise<void> go;
  std::shared_ptr<ShareController> sh, old;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that installs the new share, so of two calls at the same time
    // only one can succeed.
    if (closed_ || (share_ && share_->active())) return code("busy");
    sh = std::make_shared<ShareController>(*this, hex, std::move(rec), secrets);
    // The task is running before the share is visible, so Close always finds it to join; it
    // waits for `go` so that the first view goes out first.
    sh->start(std::move(secrets), go.get_future().share());
    old = std::move(share_);
    share_ = sh;
  }
  // Sent after mu_ is released, because emitKeptShares locks it again.
  sh->emitNow();
  emitKeptShares();
  go.set_value();
  // Comes last because retire may wait for an ended task, which would hold up the new share's
  // first view.
  if (old) retire(std::move(old));
  return {};
}

void Core::Approve(const std::string& id, bool ok) {
  std::shared_ptr<ShareController> sh;
  {
    std::lock_guard lock(mu_);
    sh = share_;
  }
  if (sh) sh->decide(id, ok);
}

bool Core::PauseShare() {
  std::shared_ptr<ShareController> sh;
  {
    std::lock_guard lock(mu_);
    sh = share_;
  }
  return sh && sh->pause();
}

bool Core::ContinueShare() {
  std::shared_ptr<ShareController> sh;
  {
    std::lock_guard lock(mu_);
    sh = share_;
  }
  return sh && sh->resume();
}

// share_ stays set, so SendState goes on reporting the stopped share until ClearShare or a new
// share replaces it.
void Core::StopShare() {
  std::shared_ptr<ShareController> sh;
  {
    std::lock_guard lock(mu_);
    sh = share_;
  }
  if (sh) sh->stop();
}

void Core::ClearShare() {
  std::shared_ptr<ShareController> old;
  {
    std::lock_guard lock(mu_);
    // An active share is left alone without an error; it has to be stopped first.
    if (share_ && share_->active()) return;
    old = std::move(share_);
  }
  emit("send", ToJson(SendView{}));
  if (old) retire(std::move(old));
}

// ---- receiving ----

std::shared_ptr<Receiver> Core::current() {
  std::lock_guard lock(mu_);
  return recv_;
}

Status Core::OpenLink(std::string_view text, bool want) { return open(text, want, false); }

// Opens a link for OpenLink and, with restore set, for ContinueKept. The receiver is made before
// the busy check, so a refused one is simply dropped: it was never started or counted in live_.
Status Core::open(std::string_view text, bool want, bool restore) {
  ReceiverConfig cfg;
  cfg.recvRendezvous = opts_.recvRendezvous;
  cfg.downloads = opts_.Downloads;
  cfg.kept = opts_.Kept;
  cfg.protect = opts_.Protect;
  cfg.punch = opts_.Punch;
  // The TCP door is used only together with punching, whatever its own option says.
  cfg.tcpDoor = opts_.Punch && opts_.TCPDoor;
  cfg.retryEvery = opts_.retryEvery;
  cfg.idleLimit = opts_.idleLimit;
  cfg.clock = clock_;
  Receiver::Hooks hooks;
  hooks.publish = [this](const Receiver& r, const RecvView& v) { onPublish(r, v); };
  hooks.keptChanged = [this] { emitKept(); };
  hooks.ended = [this](const Receiver& r) { onEnded(r); };
  auto made = opts_.makeReceiver(std::move(cfg), std::move(hooks), text);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Receiver> r = *made;
  std::shared_ptr<Receiver> old;
  {
    std::lock_guard lock(mu_);
    if (closed_ || (recv_ && recv_->Active())) return code("busy");
    old = std::move(recv_);
    recv_ = r;
    // A count, not a flag, because the same link can be reopened while its old receiver is still
    // ending. The count goes to 2, the old one's onEnded brings it back to 1, and the id stays
    // live for the new receiver.
    live_[r->HexID()]++;
  }
  if (old) {
    old->Stop(false);
    retire(std::move(old));
  }
  // Started with mu_ released, because the hooks lock it. From here the id is in live_, so the
  // list sent next leaves out this download's kept row.
  r->Start(want, restore);
  emitKept();
  return {};
}

// Passes on views of the current receiver only. What a receiver publishes after being replaced or
// let go is dropped.
void Core::onPublish(const Receiver& r, const RecvView& v) {
  bool cur;
  {
    std::lock_guard lock(mu_);
    cur = recv_.get() == &r;
  }
  if (cur) emit("receive", ToJson(v));
}

void Core::onEnded(const Receiver& r) {
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(r.HexID());
    // The id has to leave live_ before the list is sent, or KeptList would still skip the download
    // that has just ended.
    if (it != live_.end() && --it->second <= 0) live_.erase(it);
  }
  emitKept();
}

// This and the commands below do nothing without a receiver. The copied pointer keeps the receiver
// alive during the call even if another thread replaces it.
void Core::Download() {
  if (auto r = current()) r->Download();
}
void Core::SubmitPassword(std::string text) {
  if (auto r = current()) r->SubmitPassword(std::move(text));
}
void Core::PauseDownload() {
  if (auto r = current()) r->Pause();
}
void Core::ContinueDownload() {
  if (auto r = current()) r->Continue();
}
void Core::StartOver() {
  if (auto r = current()) r->StartOver();
}
void Core::CheckNow() {
  if (auto r = current()) r->CheckNow();
}
void Core::TryAgain() {
  if (auto r = current()) r->TryAgain();
}

void Core::LeaveReceive() {
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard lock(mu_);
    // Leaving is only for a download that can be kept; any other stays current and nothing is
    // sent.
    if (!recv_ || !recv_->KeptOnClose()) return;
    // Taken out of recv_ before Stop, so that views published while stopping no longer count as
    // current and do not follow the empty view.
    r = std::move(recv_);
  }
  r->Stop(true);
  emit("receive", ToJson(RecvView{}));
  retire(std::move(r));
}

void Core::CancelReceive() {
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(recv_);
  }
  // Stop(false) gives the download up, where LeaveReceive keeps its data.
  if (r) r->Stop(false);
  emit("receive", ToJson(RecvView{}));
  if (r) retire(std::move(r));
}

// ---- kept downloads ----

std::vector<KeptRow> Core::KeptList() {
  if (opts_.Kept.empty()) return {};
  std::map<std::string, int> live;
  {
    std::lock_guard lock(mu_);
    // Copied so that the records can be read from disk without holding mu_.
    live = live_;
  }
  struct Item {
    KeptRow row;
    TimePoint started;
  };
  std::vector<Item> items;
  TimePoint now = clock_->Now();
  for (const auto& id : jsonIDs(opts_.Kept)) {
    // Skips foreign file names and downloads that a receiver is still working on.
    if (!keep::validKeptID(id) || live.count(id) != 0) continue;
    std::optional<Error> note;
    auto k = keep::loadKept(opts_.Kept, id, PartsIn(opts_.Downloads), now, opts_.Protect.get(), &note);
    // A note is stored even when the record yields no row; TakeKeptNotes hands it out later.
    if (note) {
      std::lock_guard lock(mu_);
      keptNotes_.push_back(note->Text());
    }
    // Without a link or a protector the download could not be continued, so no row is offered.
    if (!k || k->rec.Link.empty() || !opts_.Protect) continue;
    items.push_back({KeptRow{id, sanitize::Display(k->rec.Name, 255), k->kept, k->rec.Size}, k->rec.Started});
  }
  // Newest first. Equal start times keep the id order of jsonIDs, so rows do not swap places
  // between listings.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.started > b.started; });
  std::vector<KeptRow> rows;
  for (auto& i : items) rows.push_back(std::move(i.row));
  return rows;
}

Status Core::ContinueKept(const std::string& id) {
  if (opts_.Kept.empty() || !keep::validKeptID(id)) return code("gone");
  std::filesystem::path file = keep::RecordPath(opts_.Kept, id);
  {
    std::lock_guard lock(mu_);
    if (live_.count(id) != 0) {
      std::error_code ec;
      // A receiver still holds this id. It is "busy" while the record exists and "gone" once the
      // record has been removed.
      return code(std::filesystem::exists(file, ec) ? "busy" : "gone");
    }
  }
  auto found = OpenKeptDownload(opts_.Kept, id, opts_.Downloads, clock_->Now(), opts_.Protect.get());
  if (!found) {
    // A keyring that is only out of reach says nothing about the record: it stays as it is.
    if (platform::IsKeyUnavailable(found.error())) return std::unexpected(found.error());
    if (Is(found.error(), ErrKeptDamaged) || Is(found.error(), ErrKeptElsewhere)) {
      std::lock_guard lock(mu_);
      keptNotes_.push_back(found.error().Text());
    }
    // The row the user chose is out of date, so the list is sent again along with the "gone"
    // answer.
    emitKept();
    return code("gone");
  }
  return open(found->link, true, true);
}

std::vector<std::string> Core::TakeKeptNotes() {
  std::lock_guard lock(mu_);
  // Handing over and emptying in one locked step means each stored note is returned once.
  return std::exchange(keptNotes_, {});
}

void Core::CancelKept(const std::string& id) {
  if (opts_.Kept.empty() || !keep::validKeptID(id)) return;
  {
    std::lock_guard lock(mu_);
    if (live_.count(id) != 0) return;
  }
  std::filesystem::path file = keep::RecordPath(opts_.Kept, id);
  std::error_code ec;
  // Only a part of ours goes with its record; a record naming any other file is dropped alone.
  if (auto rec = keep::Load(file); rec && keep::PartIsOurs(*rec, PartsIn(opts_.Downloads), opts_.Protect.get()) == true) {
    // symlink_status does not follow links, so a symbolic link at the part's path is not a regular
    // file and is left in place.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(rec->Part, ec))) {
      std::filesystem::remove(rec->Part, ec);
    }
  }
  // The record goes after the part. If the program ends in between, the record still lists the
  // download and it can be cancelled again.
  std::filesystem::remove(file, ec);
  emitKept();
}

// ---- kept shares ----

std::filesystem::path Core::sharePath(const std::string& id) const { return opts_.Shares / (id + ".json"); }

std::string Core::liveShareID() {
  std::lock_guard lock(mu_);
  return share_ && share_->active() ? share_->id : std::string();
}

// Loading also tidies up: a file that is not a share record, or one whose time is over, is
// deleted. Other read errors leave the file where it is.
std::optional<ShareRecord> Core::loadShare(const std::string& id) {
  if (opts_.Shares.empty() || !keep::validKeptID(id)) return std::nullopt;
  std::filesystem::path file = sharePath(id);
  auto rec = LoadShareRecord(file);
  std::error_code ec;
  if (!rec) {
    if (Is(rec.error(), ErrNotKeptShare)) std::filesystem::remove(file, ec);
    return std::nullopt;
  }
  if (rec->Over(clock_->Now())) {
    std::filesystem::remove(file, ec);
    return std::nullopt;
  }
  return *rec;
}

// Opens and checks the secrets sealed in a record. Secrets that cannot be opened or do not match
// delete the record and give "gone"; an unavailable keyring or a failed re-signing returns its own
// error without deleting it.
Result<ShareKeys> Core::openShareKeys(const std::string& id, ShareRecord& rec) {
  if (!opts_.Protect) return code("gone");
  auto sealed = keep::StdBase64Decode(rec.Keys);
  Result<Bytes> plain = sealed ? opts_.Protect->Open(*sealed) : Result<Bytes>(std::unexpected(sealed.error()));
  // Out of reach is not the same as bad: the record stays for a later try.
  if (!plain && platform::IsKeyUnavailable(plain.error())) return std::unexpected(plain.error());
  std::optional<ShareKeys> keys;
  if (plain) {
    auto k = DecodeShareKeys(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    std::fill(plain->begin(), plain->end(), 0);
    // The id inside the secrets must match both the file name and the record's Share, so secrets
    // copied from another share or a renamed file are refused.
    if (k && k->Usable() && keep::HexShareID(Base64URLEncode(k->ID)) == id && Base64URLEncode(k->ID) == rec.Share) {
      keys = std::move(*k);
    }
  }
  // Secrets with a record key sign the rest of the record: a file list, limit or time that
  // someone else wrote is not served.
  if (keys && !keys->Mac.empty() && !rec.Bound(keys->Mac)) {
    keys->Wipe();
    keys.reset();
  }
  if (!keys) {
    std::error_code ec;
    std::filesystem::remove(sharePath(id), ec);
    return code("gone");
  }
  if (keys->Mac.empty()) {
    // Written before records were signed: taken as it is this once, and signed from now on.
    keys->Mac = crypto::RandomBytes(32);
    std::string text = EncodeShareKeys(*keys);
    auto resealed = opts_.Protect->Seal(AsBytes(text));
    // Writing through a volatile pointer keeps the compiler from dropping the clearing of a string
    // that is not read again.
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); i++) p[i] = 0;
    Status saved = resealed ? Status{} : Status(std::unexpected(resealed.error()));
    if (saved) {
      // Changes are made on a copy, so the caller's record stays as it was unless the save
      // succeeds.
      ShareRecord signedRec = rec;
      signedRec.Keys = keep::StdBase64(*resealed);
      signedRec.MacKey = keys->Mac;
      saved = signedRec.Save(sharePath(id));
      if (saved) rec = std::move(signedRec);
    }
    if (!saved) {
      keys->Wipe();
      return std::unexpected(saved.error());
    }
  }
  return std::move(*keys);
}

std::vector<KeptShareRow> Core::KeptShares() {
  if (opts_.Shares.empty() || !opts_.Protect) return {};
  std::string liveID = liveShareID();
  struct Item {
    KeptShareRow row;
    TimePoint registered;
  };
  std::vector<Item> items;
  for (const auto& id : jsonIDs(opts_.Shares)) {
    if (!keep::validKeptID(id) || id == liveID) continue;
    auto rec = loadShare(id);
    if (!rec) continue;
    KeptShareRow row;
    row.id = id;
    row.count = int(rec->Files.size());
    row.downloads = int(rec->Downloads);
    row.done = int(rec->Done);
    // When the files no longer match the record, the row asks for a new pick and lists the names
    // so the user knows what to choose.
    row.pick = filesChanged(rec->Files);
    if (row.pick) {
      for (const auto& f : rec->Files) row.files.push_back(sanitize::Display(f.Name, 255));
    }
    if (rec->Files.size() == 1) row.name = sanitize::Display(rec->Files[0].Name, 255);
    // Zero stands for a record without an end time.
    row.ends = rec->Ends ? UnixMillis(*rec->Ends) : 0;
    items.push_back({std::move(row), rec->Registered});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.registered > b.registered; });
  std::vector<KeptShareRow> rows;
  for (auto& i : items) rows.push_back(std::move(i.row));
  return rows;
}

Status Core::ContinueKeptShare(const std::string& id) {
  // An early answer that avoids opening the keys for nothing. startShare tests again under the
  // lock, since a share may start in between.
  if (!liveShareID().empty()) return code("busy");
  auto rec = loadShare(id);
  if (!rec) {
    emitKeptShares();
    return code("gone");
  }
  auto keys = openShareKeys(id, *rec);
  if (!keys) {
    if (platform::IsKeyUnavailable(keys.error())) return std::unexpected(keys.error());
    emitKeptShares();
    return code("gone");
  }
  if (filesChanged(rec->Files)) {
    // The share does not start on this path, so its secrets are wiped. "pick" leads to
    // RepickKeptShare, which opens them again.
    keys->Wipe();
    emitKeptShares();
    return code("pick");
  }
  return startShare(std::move(*rec), std::move(*keys));
}

// Continues a kept share with newly chosen files. The limits match CreateShare, and an active
// share is refused before the record is touched.
Status Core::RepickKeptShare(const std::string& id, const std::vector<std::string>& paths) {
  if (paths.empty()) return code("no_files");
  if (paths.size() > kMaxPaths) return code("too_many");
  if (!liveShareID().empty()) return code("busy");
  auto rec = loadShare(id);
  if (!rec) {
    emitKeptShares();
    return code("gone");
  }
  auto keys = openShareKeys(id, *rec);
  if (!keys) {
    if (platform::IsKeyUnavailable(keys.error())) return std::unexpected(keys.error());
    emitKeptShares();
    return code("gone");
  }
  Picked p = InspectPaths(paths);
  if (p.folders > 0 || p.missing > 0 || p.files.empty()) return code("no_files");
  // The stored list is passed along so the new choice is judged against it, where CreateShare
  // passes an empty one.
  auto files = keptFiles(p.files, rec->Files);
  if (!files) return std::unexpected(files.error());
  // Only the file list changes; Downloads, Done and Ends carry over, so a repick does not extend
  // the share.
  rec->Files = std::move(*files);
  return startShare(std::move(*rec), std::move(*keys));
}

void Core::StopKeptShare(const std::string& id) {
  // The live share is ignored here, because its controller is still running; StopShare ends that
  // one.
  if (opts_.Shares.empty() || !keep::validKeptID(id) || id == liveShareID()) return;
  std::error_code ec;
  std::filesystem::remove(sharePath(id), ec);
  emitKeptShares();
}

}  // namespace qf::desktop
