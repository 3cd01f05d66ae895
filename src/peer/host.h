// The sharing host: keeps one share registered at the rendezvous service and serves every
// receiver that joins in a host session of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "peer/content.h"
#include "peer/direct.h"
#include "peer/event.h"
#include "peer/signal.h"
#include "peer/throttle.h"
#include "rendezvous/client.h"
#include "peer/link.h"
#include "wire/files.h"
#include "wire/keys.h"
#include "wire/msg.h"

namespace qf::peer {

inline constexpr int kMaxFiles = 1000;

// Time limits of a host session.
inline constexpr Duration kAuthWait = std::chrono::seconds(60);    // "auth" after "hello"
inline constexpr Duration kOfferWait = std::chrono::seconds(600);  // "offer" after "go" or a punch message
// A transfer stalls when no chunk could go out, or "done" does not follow the last chunk, this long.
inline constexpr Duration kStallWait = std::chrono::seconds(120);
// Bytes of one session's messages that may wait to go out to the service. Far above what a
// session sends at once (its largest burst is a file list of about 400 KiB); a session that
// would queue more ends instead of holding up the others.
inline constexpr size_t kSendQueue = size_t(1) << 20;

// A session's messages are not going out to the service fast enough (see kSendQueue).
extern const Error errSendQueueFull;

struct FileMeta {
  std::string Name;
  int64_t Size = 0;  // -1: open until the last chunk
  std::string Mime;
  std::string From;
  bool operator==(const FileMeta&) const = default;
};

struct FileSource {
  std::string Name;
  int64_t Size = 0;
  OpenFunc Open;
};

struct ApprovalRequest {
  std::string SID;
  std::string Code;
};


struct HostOptions {
  std::optional<rendezvous::BaseAddress> Rendezvous;
  wire::Share Share;
  Bytes RegKey;
  std::string Token;
  std::string Password;
  FileMeta Meta;
  OpenFunc Open;
  std::vector<FileSource> Files;
  std::function<bool(const Context&, const ApprovalRequest&)> Approve;
  int MaxDownloads = 0;
  int MaxConcurrent = 0;
  TimePoint Expires{};  // the zero time: never
  bool HideIP = false;
  bool Punch = false;
  bool PortMap = false;
  bool TCPDoor = false;
  EventFunc OnEvent;
  std::string FID;

  // Internal and test hooks; the application leaves them empty.
  bool noResume = false;
  bool omitMatchNonce = false;
  std::function<std::vector<wire::FileEntry>(std::vector<wire::FileEntry>)> announce;
  Clock* clk = nullptr;  // naps, the throttle, the sessions' helper waits and punch race
  std::function<void(rtc::Settings&)> apiHook;
  std::optional<PortmapTestSettings> portmapTest;
  Classifier netClassify;  // the network check; the real STUN check when empty
  std::function<void(const wire::Msg&)> onSignal;
  std::function<bool(std::string_view)> remoteFilter;
  std::shared_ptr<Dialer> dial;  // the rendezvous client when empty
  std::function<void()> onPausedWait;  // Run waits while paused, from now on woken by a resume
  Duration authWait = kAuthWait;
  Duration offerWait = kOfferWait;
  Duration stallWait = kStallWait;
  size_t sendQueue = kSendQueue;
};

class HostSession;

// The host's side of writing to one service connection: sessions queue their messages and one
// writer sends them in order, so a connection that takes no data holds up neither the serving
// loop nor the other sessions. Each session may have `perSession` bytes waiting (kSendQueue).
class SigOut {
 public:
  SigOut(const Context& ctx, std::shared_ptr<SigConn> conn, size_t perSession);
  ~SigOut();
  SigOut(const SigOut&) = delete;
  SigOut& operator=(const SigOut&) = delete;

  // Queues m on behalf of session `sid` ("" for the host's own). Fails at once with
  // errSendQueueFull when that session's messages would take more than its share, unless
  // `always` (a "leave": small, and the last word of a session); and with the connection's error
  // once a write failed or the writer stopped.
  Status send(const std::string& sid, const wire::Msg& m, bool always = false);
  // Lets the writer send what is queued for up to `drain`, then stops it; later sends fail.
  void stop(Duration drain);

 private:
  struct Item {
    std::string sid;
    size_t size;
    wire::Msg msg;
  };
  void run();

  std::shared_ptr<SigConn> conn_;
  const size_t perSession_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  std::map<std::string, size_t> pending_;  // bytes queued or being written, by session
  std::optional<Error> failed_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread writer_;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Serves until ctx ends, Expires passes, the download limit is reached or the service
  // refuses the share for good. Called once.
  Status Run(const Context& ctx);

  bool Pause();
  bool Resume();
  bool Paused() const;

  const std::vector<wire::FileEntry>& Files() const { return files_; }
  const FileMeta& Meta() const { return opts_.Meta; }
  int Failures() const { return thr_.total(); }
  int Completed() const;
  std::string Link() const;

 private:
  friend class HostSession;
  friend Result<std::shared_ptr<Host>> NewHost(HostOptions opts);
  Host(HostOptions opts, Clock& clk);

  struct Latch {
    Context ctx;
    CancelFunc close;
  };
  static Latch newLatch();

  void emit(Event ev) const;
  std::string refusal();  // under mu_
  std::string admit();
  void release(bool completed);
  struct PauseView {
    bool paused;
    Context pauseCh;
    Context resumeCh;
  };
  PauseView pauseState() const;

  Status serve(const Context& ctx, const std::shared_ptr<SigConn>& conn);
  void startSession(const std::shared_ptr<SigOut>& out, const wire::Msg& join);
  void abortSignaling();
  bool nap(const Context& ctx, Duration d);

  HostOptions opts_;
  wire::Keys keys_;
  std::optional<API> api_;
  std::vector<wire::FileEntry> files_;
  std::vector<std::string> parts_;
  std::string fid_;
  Clock& clk_;
  mutable Throttle thr_;
  std::shared_ptr<Dialer> dial_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostSession>> sessions_;
  int completed_ = 0;
  int active_ = 0;
  std::condition_variable idle_;  // active_ fell
  bool stopped_ = false;
  Latch stop_;
  bool paused_ = false;
  Latch pauseCh_;
  Latch resumeCh_;
  bool ended_ = false;
  Context runCtx_ = Context::Background();

  std::mutex runningMu_;
  std::condition_variable runningCv_;
  int running_ = 0;
  // Session threads are joined (not detached): a thread's own state, such as OpenSSL's
  // per-thread random contexts, is only released once it has really ended.
  struct SessionThread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<SessionThread> threads_;  // under runningMu_
  void joinEnded(bool all);
};

// Checks the options in order and completes them; nothing is started.
Result<std::shared_ptr<Host>> NewHost(HostOptions opts);

}  // namespace qf::peer
