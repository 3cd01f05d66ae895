// hiredis's async interface on an Asio loop: each connection's socket is watched by a
// stream_descriptor that calls hiredis back when it is readable or writable.
#include "redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <list>
#include <pthread.h>
#include <thread>
#include <utility>

namespace qf::rendezvous::service {

namespace asio = boost::asio;

// Accepts only what dial() can use and refuses the rest with a message, so a typing slip in the
// address shows up at start and not as a failing connection.
Result<RedisURL> RedisURL::Parse(std::string_view text) {
  // Errors never quote the text: it may carry the password.
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail("redis address is not a URL (redis://[[USER]:PASSWORD@]HOST[:PORT][/DB])");
  if (u->scheme() == "rediss") return Fail("redis address: TLS (rediss://) is not supported");
  if (u->scheme() != "redis") return Fail("redis address must begin with redis://");
  RedisURL r;
  // host_address() gives an IPv6 literal without its brackets, so [::1] becomes ::1.
  r.host = std::string(u->host_address());
  if (r.host.empty()) return Fail("redis address without a host");
  if (u->has_port()) {
    // The library's own port number wraps at 65536: read the digits ourselves.
    std::string_view p = u->port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || p.size() > 5 || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) {
      return Fail("redis address: the port must be a number from 1 to 65535");
    }
    r.port = int(v);
  }
  if (u->has_userinfo()) {
    r.user = u->user();
    if (u->has_password()) r.password = u->password();
    // redis://:PASSWORD@ and redis://PASSWORD@ both mean the default user.
    if (!u->has_password()) std::swap(r.user, r.password);
  }
  std::string path(u->path());
  if (!path.empty() && path != "/") {
    std::string_view db = std::string_view(path).substr(1);
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), r.db);
    // from_chars takes a leading minus, so "-0" would pass as 0 without the test of the first
    // character. "/3" gives 3, while "/3/" stops before the end and "/99999999999" overflows; both
    // are refused.
    if (db.empty() || db.front() < '0' || db.front() > '9' || ec != std::errc() || end != db.data() + db.size() ||
        r.db < 0) {
      return Fail("redis address: the path must be a database number");
    }
  }
  if (u->has_query() || u->has_fragment()) return Fail("redis address: no query or fragment");
  return r;
}

std::string RedisURL::Redacted() const {
  std::string s = "redis://";
  if (!password.empty()) s += user + ":***@";
  return s + host + ":" + std::to_string(port) + "/" + std::to_string(db);
}

namespace {

// Makes a deep copy, since hiredis frees its reply once the callback returns. Arrays are converted
// recursively; str is null for kinds without text, and elements is 0 for those without children.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.kind = RedisReply::String; break;
    case REDIS_REPLY_STATUS: out.kind = RedisReply::Status; break;
    case REDIS_REPLY_ERROR: out.kind = RedisReply::Error; break;
    case REDIS_REPLY_INTEGER: out.kind = RedisReply::Integer; break;
    case REDIS_REPLY_NIL: out.kind = RedisReply::Nil; break;
    case REDIS_REPLY_ARRAY: out.kind = RedisReply::Array; break;
    // A type not listed above counts as an error, so Failed() is true for it.
    default: out.kind = RedisReply::Error; break;
  }
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  out.num = r->integer;
  for (size_t i = 0; i < r->elements; ++i) out.elems.push_back(convert(r->element[i]));
  return out;
}

// Watches one hiredis connection's socket. hiredis asks for reads and writes through the
// event hooks and drops the socket in `cleanup`; handlers still queued then see `dead`.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, redisAsyncContext* c) : sd(io, c->c.fd), ac(c) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false, dead = false;

  // Starts at most one wait per direction. The flags are separate because hiredis can withdraw its
  // wish (want) while a wait is still outstanding (armed); that wait then fires without calling
  // hiredis.
  void arm(bool read) {
    bool& want = read ? wantRead : wantWrite;
    bool& armed = read ? readArmed : writeArmed;
    if (dead || !want || armed) return;
    armed = true;
    // The wait only reports readiness; hiredis does the reading and writing itself. Holding a
    // shared_ptr keeps this Watch alive until the handler has run, even if cleanup() comes first.
    sd.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                  [self = shared_from_this(), read](boost::system::error_code ec) {
                    (read ? self->readArmed : self->writeArmed) = false;
                    // After cleanup() the context may already be freed, so `ac` must not be
                    // touched.
                    if (ec || self->dead) return;
                    if (read ? self->wantRead : self->wantWrite) {
                      if (read) {
                        redisAsyncHandleRead(self->ac);
                      } else {
                        redisAsyncHandleWrite(self->ac);
                      }
                    }
                    // A wait fires once, so it is started again for as long as hiredis wants the
                    // events. If the call above freed the context, `dead` is set by now and arm()
                    // does nothing.
                    self->arm(read);
                  });
  }

  static Watch& of(void* p) { return **static_cast<std::shared_ptr<Watch>*>(p); }
  static void addRead(void* p) {
    of(p).wantRead = true;
    of(p).arm(true);
  }
  static void delRead(void* p) { of(p).wantRead = false; }
  static void addWrite(void* p) {
    of(p).wantWrite = true;
    of(p).arm(false);
  }
  static void delWrite(void* p) { of(p).wantWrite = false; }
  // Gives up the socket without closing it and ends the waits in progress. Deleting the holder
  // drops hiredis's reference; handlers still queued hold their own.
  static void cleanup(void* p) {
    auto* holder = static_cast<std::shared_ptr<Watch>*>(p);
    (*holder)->dead = true;
    // hiredis closes the descriptor itself.
    (*holder)->sd.release();
    delete holder;
  }

  static void attach(asio::io_context& io, redisAsyncContext* ac) {
    auto* holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(io, ac));
    ac->ev.data = holder;
    ac->ev.addRead = addRead;
    ac->ev.delRead = delRead;
    ac->ev.addWrite = addWrite;
    ac->ev.delWrite = delWrite;
    ac->ev.cleanup = cleanup;
  }
};

using Done = std::function<void(RedisReply)>;

// Takes back the Done that send() put on the heap and frees it after one call, so it suits only
// commands with a single reply. hiredis passes a null reply when the connection goes away first,
// which becomes Gone.
void replyCallback(redisAsyncContext*, void* r, void* priv) {
  std::unique_ptr<Done> fn(static_cast<Done*>(priv));
  if (*fn) (*fn)(r != nullptr ? convert(static_cast<redisReply*>(r)) : RedisReply{});
}

constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kProbe = std::chrono::milliseconds(1000);
// A PING unanswered this long means a hung server or path: the link is dropped and redialled.
constexpr auto kProbeDeadline = std::chrono::milliseconds(3000);

// Keeps two connections that live and die together. connect() dials both, maybeUp() reports the
// link once both have answered, and any loss goes through dropBoth() and scheduleRetry() back to
// connect(). Connection state is touched only on the thread that runs io_, so it needs no lock;
// the public methods post their work there, and only up_ and stopped_ are atomic.
class Link final : public RedisLink {
 public:
  Link(RedisURL url, std::string channel, Handlers h, Logger log)
      : url_(std::move(url)), channel_(std::move(channel)), h_(std::move(h)), log_(std::move(log)),
        work_(asio::make_work_guard(io_)), retry_(io_) {}
  ~Link() override { Stop(); }

  // The first connect() is queued before the thread exists, so it runs ahead of anything posted
  // after Start() returns.
  void Run() {
    asio::post(io_, [this] { connect(); });
    Every(kProbe, [this] { probe(); });
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "rdv-redis");
      io_.run();
    });
  }

  void Post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }

  // The first run comes after one full period, not at once.
  void Every(std::chrono::milliseconds period, std::function<void()> fn) override {
    asio::post(io_, [this, period, fn = std::move(fn)]() mutable {
      timers_.emplace_back(io_);
      tick(&timers_.back(), period, std::make_shared<std::function<void()>>(std::move(fn)));
    });
  }

  void After(std::chrono::milliseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<asio::steady_timer>(io_, d);
    // The handler owns the timer, which would otherwise be destroyed, and its wait cancelled, when
    // After() returns.
    t->async_wait([t, fn = std::move(fn), this](boost::system::error_code ec) {
      if (!ec && !stopping_) fn();
    });
  }

  void Command(std::vector<std::string> args, Done done) override {
    auto run = [this, args = std::move(args), done = std::move(done)]() mutable {
      // The link is tested when the command's turn comes, not when it was asked for. Waiting for
      // up_ also keeps callers' commands behind the AUTH and SELECT of a new connection.
      if (!up_ || cmd_ == nullptr) {
        if (done) done(RedisReply{});
        return;
      }
      send(cmd_, args, std::move(done));
    };
    // Always queued, also from the link's own thread: commands go out in the order they were
    // asked for, which the relay between instances relies on.
    asio::post(io_, std::move(run));
  }

  bool Up() const override { return up_.load(); }

  // Must be called from a thread other than the link's, since it joins that thread.
  void Stop() override {
    if (stopped_.exchange(true)) return;
    // Behind what is queued now and what that queues in turn (a callback's follow-up command).
    asio::post(io_, [this] { asio::post(io_, [this] { stop(); }); });
    if (thread_.joinable()) thread_.join();
  }

 private:
  void stop() {
    // Set before anything is closed: the callbacks that the closing sets off look at it and
    // neither redial nor log a failure.
    stopping_ = true;
    retry_.cancel();
    for (auto& t : timers_) t.cancel();
    if (sub_ != nullptr) {
      // Cleared before the free, because freeing can call onDisconnect() and so lost() on the way.
      redisAsyncContext* sub = std::exchange(sub_, nullptr);
      redisAsyncFree(sub);
    }
    if (cmd_ == nullptr) return finish();
    // What is queued still goes out: hiredis closes once every reply is in.
    redisAsyncDisconnect(cmd_);
    // Caps the wait for a server that never answers. The timer is free for this, as
    // scheduleRetry() does nothing once stopping_ is set. If the connection closes sooner, lost()
    // calls finish() and this handler does not run.
    retry_.expires_after(std::chrono::seconds(1));
    retry_.async_wait([this](boost::system::error_code) {
      dropBoth();
      finish();
    });
  }

  // Stopping the loop makes run() return even with timers pending, which lets Stop() join the
  // thread. A second call does no harm.
  void finish() {
    work_.reset();
    io_.stop();
  }

  // The next wait starts after fn returns, so runs never overlap and a slow fn pushes the later
  // ones back. fn is shared so that rearming does not copy it.
  void tick(asio::steady_timer* t, std::chrono::milliseconds period, std::shared_ptr<std::function<void()>> fn) {
    t->expires_after(period);
    t->async_wait([this, t, period, fn](boost::system::error_code ec) {
      if (ec || stopping_) return;
      (*fn)();
      tick(t, period, fn);
    });
  }

  // The pointers in argv need to last only for this call, since hiredis formats the command into
  // its own output buffer.
  void send(redisAsyncContext* ac, const std::vector<std::string>& args, Done done) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* fn = new Done(std::move(done));
    if (redisAsyncCommandArgv(ac, replyCallback, fn, int(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      // hiredis did not take the command and will not call back, so the Done is freed and answered
      // here. Either way `done` runs once.
      std::unique_ptr<Done> owned(fn);
      if (*owned) (*owned)(RedisReply{});
    }
  }

  redisAsyncContext* dial() {
    redisAsyncContext* ac = redisAsyncConnect(url_.host.c_str(), url_.port);
    if (ac == nullptr) return nullptr;
    // An error at this point comes before any hook or callback is set, so freeing the context does
    // not lead into lost(). Later connection errors arrive through onConnect().
    if (ac->err) {
      noteFailure(ac->errstr);
      redisAsyncFree(ac);
      return nullptr;
    }
    ac->data = this;
    // Must come before the connect callback is set: hiredis then asks for a write event at once,
    // to learn when the socket is connected.
    Watch::attach(io_, ac);
    redisAsyncSetConnectCallback(ac, onConnect);
    redisAsyncSetDisconnectCallback(ac, onDisconnect);
    // Queued first on both connections, so the server handles it before SELECT, PING or SUBSCRIBE.
    // Without a user name it has the one-argument form, AUTH PASSWORD.
    if (!url_.password.empty()) {
      std::vector<std::string> auth = {"AUTH"};
      if (!url_.user.empty()) auth.push_back(url_.user);
      auth.push_back(url_.password);
      send(ac, auth, [this, ac](RedisReply r) {
        if (r.kind == RedisReply::Error) refused(ac, "AUTH: " + r.str);
      });
    }
    return ac;
  }

  void connect() {
    if (stopping_ || cmd_ != nullptr || sub_ != nullptr) return;
    cmdReady_ = subReady_ = false;
    dialed_ = std::chrono::steady_clock::now();
    cmd_ = dial();
    sub_ = cmd_ != nullptr ? dial() : nullptr;
    if (cmd_ == nullptr || sub_ == nullptr) {
      dropBoth();
      return scheduleRetry();
    }
    // The callbacks keep the pointer they were sent on and compare it with cmd_, so a late reply
    // from a dropped connection cannot mark its successor ready.
    redisAsyncContext* cmd = cmd_;
    if (url_.db != 0) {
      send(cmd, {"SELECT", std::to_string(url_.db)}, [this, cmd](RedisReply r) {
        if (r.kind == RedisReply::Error) refused(cmd, "SELECT: " + r.str);
      });
    }
    // Replies come in order, so this one arrives only after AUTH and SELECT have been answered.
    send(cmd, {"PING"}, [this, cmd](RedisReply r) {
      if (cmd != cmd_ || r.Failed()) return;
      cmdReady_ = true;
      maybeUp();
    });
    // Not sent through send(): replyCallback() would free its Done at the first reply, while a
    // subscription calls back for each message. No SELECT is needed here, as Redis channels do not
    // belong to a database.
    const char* argv[] = {"SUBSCRIBE", channel_.c_str()};
    size_t lens[] = {9, channel_.size()};
    redisAsyncCommandArgv(sub_, onSubscribed, this, 2, argv, lens);
  }

  static void onSubscribed(redisAsyncContext* ac, void* r, void* priv) {
    auto* self = static_cast<Link*>(priv);
    if (r == nullptr || ac != self->sub_) return;
    auto* rep = static_cast<redisReply*>(r);
    // Both expected pushes have three elements: "subscribe", channel, count, and "message",
    // channel, payload. Anything else, such as an error reply, is ignored; the link then stays
    // down until probe() redials it.
    if (rep->type != REDIS_REPLY_ARRAY || rep->elements < 3 || rep->element[0]->str == nullptr) return;
    std::string_view kind(rep->element[0]->str, rep->element[0]->len);
    if (kind == "subscribe") {
      self->subReady_ = true;
      self->maybeUp();
    } else if (kind == "message" && rep->element[2]->str != nullptr && self->h_.message) {
      // The view points into hiredis's reply and is valid only during this call.
      self->h_.message(std::string_view(rep->element[2]->str, rep->element[2]->len));
    }
  }

  // Called after either connection becomes ready, in whichever order; the second call brings the
  // link up.
  void maybeUp() {
    if (!cmdReady_ || !subReady_ || up_) return;
    up_ = true;
    // dropBoth() leaves the old probe's time in place. With a PING sent at 0 s, a drop at 3 s and
    // a new link at 3.6 s, the next probe() would otherwise drop the new link at once.
    probeSent_ = {};
    failures_ = 0;
    log("redis: connected to " + url_.Redacted());
    if (h_.state) h_.state(true);
  }

  static void onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Link*>(ac->data);
    if (status != REDIS_OK) {
      self->noteFailure(ac->errstr);
      self->lost(ac);
    }
  }

  static void onDisconnect(const redisAsyncContext* ac, int) {
    auto* self = static_cast<Link*>(ac->data);
    // A connection that this class drops itself has been cleared from cmd_ or sub_ beforehand, so
    // it is not logged as lost.
    if (!self->stopping_ && (ac == self->cmd_ || ac == self->sub_)) self->noteFailure("connection lost");
    self->lost(ac);
  }

  // `ac` is gone (hiredis frees it after this returns): the other connection goes too, and the
  // link is dialled again shortly.
  void lost(const redisAsyncContext* ac) {
    // Cleared first so that dropBoth() does not free a context that hiredis is already freeing.
    if (ac == cmd_) cmd_ = nullptr;
    if (ac == sub_) sub_ = nullptr;
    if (stopping_) {
      if (cmd_ == nullptr && sub_ == nullptr) finish();
      return;
    }
    dropBoth();
    scheduleRetry();
  }

  void refused(redisAsyncContext* ac, const std::string& why) {
    if (ac != cmd_ && ac != sub_) return;
    log("redis: " + why);
    // Not from inside hiredis's callback on this context: a disconnect is safe there.
    redisAsyncDisconnect(ac);
  }

  // Can be entered again from inside: freeing the first context may call onDisconnect() and
  // lost(), which come back here and free the second. It works because each pointer is cleared
  // before its free, and up_ is exchanged first, so state(false) is reported once per link.
  void dropBoth() {
    bool wasUp = up_.exchange(false);
    cmdReady_ = subReady_ = false;
    for (redisAsyncContext** p : {&cmd_, &sub_}) {
      if (redisAsyncContext* ac = *p) {
        *p = nullptr;
        // Commands still waiting get their null reply, hence Gone, during this call; they already
        // see Up() as false.
        redisAsyncFree(ac);
      }
    }
    if (wasUp) {
      if (!stopping_) log("redis: link down");
      if (h_.state) h_.state(false);
    }
  }

  void scheduleRetry() {
    // One failure can lead here several times, through nested lost() calls and then the caller;
    // only the first sets the timer.
    if (retryPending_ || stopping_) return;
    retryPending_ = true;
    retry_.expires_after(kRetry);
    retry_.async_wait([this](boost::system::error_code ec) {
      retryPending_ = false;
      if (!ec) connect();
    });
  }

  void probe() {
    auto now = std::chrono::steady_clock::now();
    if (!up_) {
      // A server that takes the connection but never answers (hung, or a black hole on the
      // way) is dialled again, not waited for.
      if (cmd_ != nullptr && now - dialed_ > kProbeDeadline) {
        noteFailure("no answer while connecting");
        dropBoth();
        scheduleRetry();
      }
      return;
    }
    if (cmd_ == nullptr) return;
    // Only one PING is outstanding at a time. Later ticks just check its age, so a silent server
    // is dropped at the first tick past kProbeDeadline.
    if (probeSent_ != std::chrono::steady_clock::time_point{}) {
      if (now - probeSent_ > kProbeDeadline) {
        noteFailure("no answer to PING");
        dropBoth();
        scheduleRetry();
      }
      return;
    }
    probeSent_ = now;
    redisAsyncContext* cmd = cmd_;
    send(cmd, {"PING"}, [this, cmd](RedisReply r) {
      // A failed reply leaves the time set, so the deadline still applies.
      if (cmd == cmd_ && !r.Failed()) probeSent_ = {};
    });
  }

  // One line when the link fails, then one every 30 failed tries, so an outage is visible but
  // does not flood the log.
  void noteFailure(const char* why) {
    if (stopping_) return;
    // The count is taken before the increment, so failures 1, 31 and 61 are logged. maybeUp()
    // resets it, and the first failure of the next outage is logged again.
    if (failures_++ % 30 == 0) log(std::string("redis: ") + url_.Redacted() + ": " + (why ? why : "error"));
  }

  void log(const std::string& line) {
    if (log_) log_(line);
  }

  RedisURL url_;
  std::string channel_;
  Handlers h_;
  Logger log_;
  // Declared before the work guard and the timers, which are built on it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer retry_;
  // A list, because tick() keeps a pointer to its timer and later additions must not move it.
  std::list<asio::steady_timer> timers_;
  std::thread thread_;
  redisAsyncContext* cmd_ = nullptr;
  redisAsyncContext* sub_ = nullptr;
  bool cmdReady_ = false, subReady_ = false, retryPending_ = false, stopping_ = false;
  // stopped_ records that Stop() was called, from any thread; stopping_ is the loop's own flag,
  // set when the closing begins.
  std::atomic<bool> up_{false}, stopped_{false};
  // A zero probeSent_ means that no PING is outstanding.
  std::chrono::steady_clock::time_point probeSent_{}, dialed_{};
  unsigned failures_ = 0;
};

}  // namespace

// Returns without waiting for a connection. The handlers run on the link's thread and may be
// called before this returns.
std::unique_ptr<RedisLink> RedisLink::Start(RedisURL url, std::string channel, Handlers h, Logger log) {
  auto l = std::make_unique<Link>(std::move(url), std::move(channel), std::move(h), std::move(log));
  l->Run();
  return l;
}

}  // namespace qf::rendezvous::service
