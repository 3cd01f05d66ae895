#include "peer/direct.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "net/addr.h"
#include "net/candidate.h"
#include "net/text.h"
#include "peer/errors.h"
#include "punch/punch.h"
#include "punch/stun.h"

namespace qf::peer {

namespace {

// An IPv4 TCP listener on any address and port; -1 on failure.
int tcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sent as it is, without version, role or addresses, this message is the host's refusal;
// joinerPunch reports it as "declined".
wire::Msg punchMsg() {
  wire::Msg m;
  m.SetType(wire::MsgType::Punch);
  return m;
}

void emitPunch(const EventFunc& emit, std::string_view role, std::string_view what) {
  if (emit) emit(Event{.Kind = EventKind::Punch, .Code = std::string(role) + ":" + std::string(what)});
}

// Any text other than "prime" maps to "prime", so callers pass one of the two roles.
std::string_view opposite(std::string_view role) { return role == kRolePrime ? kRoleKnock : kRolePrime; }

bool strictRandom(std::string_view c) { return c == punch::kClassStrictRandom || c == punch::kClassStrictScattered; }

}  // namespace

std::string sdpAttr(std::string_view sdp, std::string_view name) {
  std::string prefix = "a=" + std::string(name) + ":";
  // Takes one line per turn, with or without a final newline, and drops the CR of SDP's CRLF
  // endings. For the name "mid", the line "a=mid:0" gives "0".
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(net::TrimSpace(line.substr(prefix.size())));
  }
  return "";
}

// ---- port mapping ----

std::shared_ptr<PortMapper> startPortMap(const Context& ctx, const std::optional<PortmapTestSettings>& test,
                                      bool tcpDoor, EventFunc emit) {
  std::shared_ptr<PortMapper> pm(new PortMapper());
  auto [c, cancel] = Context::WithCancel(ctx);
  pm->ctx_ = c;
  pm->cancel_ = cancel;
  pm->test_ = test;
  if (tcpDoor && (!test || test->tcp)) {
    int fd = tcpListener();
    if (fd >= 0) {
      // The multiplexer owns the listener from here, also when it fails.
      auto mux = rtc::TCPMux::New(fd);
      // Without a multiplexer tcpPort stays 0 below, and only the UDP mapping is tried.
      if (mux) pm->tcpMux_ = *mux;
    }
  }
  portmap::Options opts = test ? test->options : portmap::Options{};
  uint16_t tcpPort = pm->tcpMux_ ? pm->tcpMux_->Port() : 0;
  // The thread gets copies of the shared queue and notice, not the mapper itself: holding the
  // mapper would keep it alive, and its last release could then happen on the very thread that
  // close() joins.
  pm->worker_ = std::thread([c = pm->ctx_, result = pm->result_, notice = pm->notice_, opts, tcpPort,
                             emit = std::move(emit)] {
    Doors d;
    std::thread tcpTask;
    if (tcpPort != 0) {
      // Both mappings are tried at the same time, so emit may be called from two threads at once.
      // The references to this thread's locals hold because it joins the task before they go.
      tcpTask = std::thread([&d, &c, &opts, &emit, tcpPort] {
        auto out = portmap::mapPort(c, opts, portmap::MapRequest::TCP(tcpPort, kTCPDoorSuggest));
        if (emit) emit(Event{.Kind = EventKind::Portmap, .Code = "tcp:" + out.text});
        d.tcp = out.mapping;
      });
    }
    auto out = portmap::mapPort(c, opts, portmap::MapRequest::UDP());
    if (emit) emit(Event{.Kind = EventKind::Portmap, .Code = out.text});
    d.udp = out.mapping;
    if (tcpTask.joinable()) tcpTask.join();
    // Queued before the notice is raised, so that a session woken by the notice finds the outcome.
    // One result is sent even when both mappings failed or were cancelled; close() relies on that.
    result->TrySend(std::move(d));
    std::function<void()> fn;
    {
      std::lock_guard lock(notice->mu);
      notice->there = true;
      // Moved out under the lock but run after it, so that the callback may call notify() without
      // a deadlock.
      fn = std::move(notice->fn);
    }
    if (fn) fn();
  });
  return pm;
}

PortMapper::~PortMapper() { close(); }

// Looking takes the outcome out of the queue, so it is parked in early_ for ready(), end() or
// close() to find. A result with only a TCP mapping answers false.
std::optional<bool> PortMapper::doorNow() {
  if (ended_) return m_ != nullptr;
  if (!peeked_) {
    auto r = result_->TryRecv();
    if (!r) return std::nullopt;
    early_ = std::move(*r);
    peeked_ = true;
  }
  return early_.udp != nullptr;
}

std::optional<Doors> PortMapper::ready() {
  if (ended_) return std::nullopt;
  if (peeked_) return early_;
  // The queue gives the outcome only once. The caller must pass it to end() before close(), which
  // would otherwise wait for a result that has already been taken.
  return result_->TryRecv();
}

void PortMapper::notify(std::function<void()> fn) {
  {
    // Testing and storing under one lock loses no wake-up: either the worker finds the function,
    // or this call sees the outcome and runs it itself. A second call before the outcome replaces
    // the first function.
    std::lock_guard lock(notice_->mu);
    if (!notice_->there) {
      notice_->fn = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

// Called once the local description is set, because the bridge needs its ice-ufrag and the
// messages its mid; without a description both are empty. From here on the mapper holds the
// mappings until close().
std::vector<wire::Msg> PortMapper::end(Doors d, const rtc::PeerConnection& pc) {
  ended_ = true;
  peeked_ = false;
  early_ = {};
  m_ = std::move(d.udp);
  tcpM_ = std::move(d.tcp);
  std::string sdp;
  if (auto desc = pc.LocalDescription()) sdp = desc->sdp;
  std::string mid = sdpAttr(sdp, "mid");
  std::vector<wire::Msg> out;
  auto ice = [&](std::string cand) {
    wire::Msg m;
    m.SetType(wire::MsgType::Ice);
    m.Cand = std::move(cand);
    m.Mid = mid;
    m.MLine = 0;
    out.push_back(std::move(m));
  };
  if (m_) {
    // A failed bridge only leaves out the UDP candidate; the TCP candidates are still sent.
    auto b = m_->Bridge(sdpAttr(sdp, "ice-ufrag"));
    if (b) {
      bridge_ = *b;
      if (test_ && test_->onBridge) test_->onBridge(bridge_);
      ice(m_->Candidate());
    }
  }
  if (tcpM_) {
    for (auto& line : tcpM_->Candidates()) ice(line);
  }
  return out;
}

void PortMapper::addBridge(rtc::PeerConnection& pc) {
  // A candidate cannot be added before the remote description, so the session may call this
  // repeatedly until it is set. The one attempt counts as done even if the engine rejects the
  // candidate.
  if (!bridge_ || added_ || !pc.RemoteDescription()) return;
  rtc::ICECandidateInit c;
  c.candidate = bridge_->Candidate();
  c.sdpMLineIndex = 0;
  (void)pc.AddICECandidate(c);
  added_ = true;
}

void PortMapper::hook(rtc::Settings& s) const {
  if (tcpMux_) s.tcpMux = tcpMux_;
}

void PortMapper::close() {
  if (closed_) return;
  closed_ = true;
  if (cancel_) cancel_(std::nullopt);
  // Mappings may have been made before the cancel took effect, so an outcome not yet taken is
  // fetched here to be closed below. The wait uses a background context because ctx_ is already
  // cancelled.
  if (!ended_) {
    if (peeked_) {
      m_ = std::move(early_.udp);
      tcpM_ = std::move(early_.tcp);
    } else if (auto r = result_->Recv(Context::Background())) {
      m_ = std::move(r->udp);
      tcpM_ = std::move(r->tcp);
    }
    ended_ = true;
  }
  // The worker may still be running the notify function, which therefore must not close or destroy
  // the mapper: the thread would join itself.
  if (worker_.joinable()) worker_.join();
  if (m_) m_->Close();
  if (tcpM_) tcpM_->Close();
  if (bridge_) bridge_->Close();
  if (tcpMux_) tcpMux_->Close();
}

// ---- port prediction ----

std::vector<Prediction> predictedCandidates(std::string_view line) {
  auto c = net::ParseCandidate(line);
  if (!c || c->type != "srflx" || c->transport != "udp" || c->port < 1) return {};
  auto ip = net::ParseIP4(c->address);
  if (!ip || !net::PublicIP4(*ip)) return {};
  std::vector<Prediction> out;
  auto add = [&](int d) {
    int p = c->port + d;
    // Ports outside 1024 to 65535 are left out: from port 65500 the upward offsets end at 35,
    // which gives 39 predictions with the four below instead of 44.
    if (p < 1024 || p > 65535) return;
    net::Candidate pc;
    // Each offset has its own foundation, "qfp3" for +3 and "qfpm2" for -2, and the priority drops
    // by one per port of distance, so nearer guesses rank higher.
    pc.foundation = d > 0 ? "qfp" + std::to_string(d) : "qfpm" + std::to_string(-d);
    pc.transport = "udp";
    pc.priority = uint32_t(1677721855 - std::abs(d));
    pc.address = c->address;
    pc.port = p;
    pc.type = "srflx";
    pc.raddr = "0.0.0.0";
    Prediction pr;
    pr.addr = c->address;
    pr.port = uint16_t(p);
    pr.delta = d;
    pr.cand = pc.String();
    out.push_back(std::move(pr));
  };
  for (int d = 1; d <= 40; ++d) add(d);
  for (int d = -1; d >= -4; --d) add(d);
  return out;
}

std::vector<std::string> Predictor::take(const wire::Msg& m) {
  std::string_view line = net::TrimSpace(m.Cand);
  if (line.starts_with("a=")) line.remove_prefix(2);
  auto f = net::Fields(line);
  // Fields 4 and 5 of a candidate line are address and port. The real candidate is recorded before
  // the guesses, so that no later prediction repeats it. After port 50000 has given 49996 to
  // 50040, port 50001 on the same address adds only 50041.
  if (f.size() > 5) seen_.insert(std::string(f[4]) + ":" + std::string(f[5]));
  std::vector<std::string> out;
  for (auto& p : predictedCandidates(m.Cand)) {
    if (!seen_.insert(p.addr + ":" + std::to_string(p.port)).second) continue;
    out.push_back(std::move(p.cand));
  }
  return out;
}

void Predictor::add(rtc::PeerConnection& pc, const wire::Msg& m) {
  for (auto& line : take(m)) {
    rtc::ICECandidateInit c;
    c.candidate = std::move(line);
    if (!m.Mid.empty()) c.sdpMid = m.Mid;
    c.sdpMLineIndex = m.MLine;
    (void)pc.AddICECandidate(c);
  }
}

bool wantPredictions(std::string_view peerNet, int64_t peerNetv) {
  // An open peer with class version 1 or lower still gets predictions, as does every other class.
  return !(peerNet == punch::kClassOpen && peerNetv > 1);
}

// ---- network check ----

// Owns the check's thread; the thread only touches the queue, the notice and its own context.
struct NetCheck::State {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<Chan<std::string>> q = std::make_shared<Chan<std::string>>(1);
  struct Notice {
    std::mutex mu;
    bool there = false;
    std::function<void()> fn;
  };
  std::shared_ptr<Notice> notice = std::make_shared<Notice>();
  std::thread task;
  // Guards text and got, which only the session's side uses; the thread shares just the notice,
  // under that one's own mutex.
  std::mutex mu;
  std::optional<std::string> text;  // settled
  std::optional<std::string> got;   // arrived, not settled yet
  ~State() {
    // Called without a test, so Start must have set it. The classifier has to heed its context, or
    // the join waits until it returns.
    cancel(std::nullopt);
    if (task.joinable()) task.join();
  }
};

NetCheck::~NetCheck() = default;

std::shared_ptr<NetCheck> NetCheck::Start(const Context& ctx, Classifier classify) {
  std::shared_ptr<NetCheck> nc(new NetCheck());
  nc->st_ = std::make_shared<State>();
  auto [c, cancel] = Context::WithCancel(ctx);
  nc->st_->ctx = c;
  nc->st_->cancel = cancel;
  if (!classify) classify = [](const Context& cx) { return punch::Check(cx); };
  nc->st_->task = std::thread([c = c, q = nc->st_->q, notice = nc->st_->notice, classify = std::move(classify)] {
    q->TrySend(classify(c));
    std::function<void()> fn;
    {
      std::lock_guard lock(notice->mu);
      notice->there = true;
      fn = std::move(notice->fn);
    }
    if (fn) fn();
  });
  return nc;
}

void NetCheck::notify(std::function<void()> fn) {
  {
    std::lock_guard lock(st_->notice->mu);
    if (!st_->notice->there) {
      st_->notice->fn = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

std::optional<std::string> NetCheck::ready() {
  std::lock_guard lock(st_->mu);
  if (st_->text) return st_->text;
  if (!st_->got) {
    // Once drawn from the queue the class stays in got, so repeated calls and a later settle() see
    // the same value.
    if (auto r = st_->q->TryRecv()) st_->got = std::move(*r);
  }
  return st_->got;
}

std::string NetCheck::settle() {
  std::lock_guard lock(st_->mu);
  // The first call decides: if it fixed "unknown", a class that arrives later is ignored.
  if (!st_->text) {
    if (!st_->got) {
      if (auto r = st_->q->TryRecv()) st_->got = std::move(*r);
    }
    // A check that ended because its session was cancelled says nothing about the network,
    // also when it got to return a class before the cancel was seen here.
    bool got = st_->got && !st_->ctx.Done();
    st_->text = got ? *st_->got : std::string(punch::kClassUnknown);
  }
  return *st_->text;
}

// ---- hole punching ----

std::string punchRole(std::string_view mine, std::string_view theirs, int64_t theirNetv) {
  // The two sides must differ: the open one primes, the strictly random one knocks. A knocker also
  // needs the open host's class version to be above 1, while a primer accepts any version from its
  // peer. Other pairs give "" and no punch.
  if (mine == punch::kClassOpen && strictRandom(theirs)) return kRolePrime;
  if (strictRandom(mine) && theirs == punch::kClassOpen && theirNetv > 1) return kRoleKnock;
  return "";
}

Result<std::pair<std::unique_ptr<PunchSide>, std::vector<std::string>>> openPunchSide(const Context& ctx,
                                                                                     std::string_view role) {
  auto side = std::make_unique<PunchSide>();
  std::vector<std::string> addrs;
  // A primer offers a single address, a knocker all of its own. Every role but "prime" opens a
  // knocker.
  if (role == kRolePrime) {
    auto p = punch::OpenPrimer(ctx);
    if (!p) return std::unexpected(p.error());
    side->primer = std::move(*p);
    addrs.push_back(side->primer->Addr());
  } else {
    auto k = punch::OpenKnocker(ctx);
    if (!k) return std::unexpected(k.error());
    side->knocker = std::move(*k);
    addrs = side->knocker->IPs();
  }
  return std::pair{std::move(side), std::move(addrs)};
}

std::unique_ptr<punch::HoleBridge> PunchSide::race(const Context& ctx, const punch::PunchKey& key,
                                               const std::vector<std::string>& peer) {
  Result<punch::Path> path = std::unexpected(punch::ErrNoPath);
  if (primer) {
    if (clock) primer->UseClock(clock);
    path = primer->Run(ctx, key, peer);
  } else if (knocker && !peer.empty()) {
    if (clock) knocker->UseClock(clock);
    path = knocker->Run(ctx, key, peer.front());
  }
  if (!path) {
    close();
    return nullptr;
  }
  auto b = punch::NewBridge(std::move(*path), key);
  close();
  if (!b) return nullptr;
  return std::move(*b);
}

void PunchSide::close() {
  if (primer) primer->Close();
  if (knocker) knocker->Close();
}

Result<std::unique_ptr<punch::HoleBridge>> receiverPunch(const Context& ctx, std::string_view role, ByteView sessionKey,
                                                   const SendFunc& send, const NextFunc& next,
                                                   const EventFunc& emit, Clock& clock, Clock* raceClock) {
  auto opened = openPunchSide(ctx, role);
  if (!opened) {
    emitPunch(emit, role, "no-sockets");
    return nullptr;
  }
  auto& [side, addrs] = *opened;
  side->clock = raceClock;
  wire::Msg ask = punchMsg();
  ask.V = 1;
  ask.Role = std::string(role);
  ask.Addr = addrs;
  if (!send(ask)) {
    side->close();
    return nullptr;
  }
  auto deadline = clock.Now() + std::chrono::duration_cast<TimePoint::duration>(kPunchAnswerWait);
  for (;;) {
    auto left = deadline - clock.Now();
    if (left < TimePoint::duration::zero()) left = TimePoint::duration::zero();
    auto m = next(std::chrono::duration_cast<Duration>(left));
    if (!m) {
      side->close();
      const Error& err = m.error();
      if (IsCode(err, kTimeout) || !As<SessionError>(err)) {
        emitPunch(emit, role, "no-reply");
        return nullptr;
      }
      return std::unexpected(err);
    }
    if (m->Type() == wire::MsgType::Error) {
      side->close();
      return std::unexpected(MakeSessionError(m->Code));
    }
    if (m->Type() != wire::MsgType::Punch) continue;
    if (m->V == 1 && m->Role == opposite(role) && !m->Addr.empty()) {
      auto bridge = side->race(ctx, punch::Key(sessionKey), m->Addr);
      emitPunch(emit, role, bridge ? "path" : "none");
      return bridge;
    }
    side->close();
    emitPunch(emit, role, "declined");
    return nullptr;
  }
}

// The host takes the role opposite to the proposed one, provided its own class suits it: "knock"
// from the receiver makes an open host "prime". An unknown role leaves the text empty and is
// declined.
std::string hostPunchRole(std::string_view myClass, const wire::Msg& msg) {
  std::string role;
  if (msg.Role == kRoleKnock) role = kRolePrime;
  if (msg.Role == kRolePrime) role = kRoleKnock;
  bool accept = ((role == kRolePrime && myClass == punch::kClassOpen) || (role == kRoleKnock && strictRandom(myClass))) &&
                msg.V == 1 && !msg.Addr.empty();
  return accept ? role : std::string();
}

std::unique_ptr<punch::HoleBridge> hostPunch(const Context& ctx, std::string_view myClass, const DoorFunc& door,
                                         ByteView sessionKey, const SendFunc& send, const wire::Msg& msg,
                                         const EventFunc& emit, Clock* raceClock) {
  std::string role = hostPunchRole(myClass, msg);
  if (role.empty()) {
    (void)send(punchMsg());
    return nullptr;
  }
  if (door && door()) {
    emitPunch(emit, role, "door");
    (void)send(punchMsg());
    return nullptr;
  }
  auto opened = openPunchSide(ctx, role);
  if (!opened) {
    (void)send(punchMsg());
    return nullptr;
  }
  auto& [side, addrs] = *opened;
  side->clock = raceClock;
  wire::Msg yes = punchMsg();
  yes.V = 1;
  yes.Role = role;
  yes.Addr = addrs;
  if (!send(yes)) {
    side->close();
    return nullptr;
  }
  auto bridge = side->race(ctx, punch::Key(sessionKey), msg.Addr);
  emitPunch(emit, role, bridge ? "path" : "none");
  return bridge;
}

// The exchange's thread only touches this state, its own context and what `run` captured.
struct PunchExchange::State {
  Context ctx = Context::Background();
  CancelFunc cancel;
  // Holds one message; hand() drops another that comes before the exchange has read it.
  Chan<wire::Msg> inbox{1};
  std::atomic<bool> stopped{false};
};

PunchExchange::PunchExchange(const Context& ctx, std::shared_ptr<SessionQueue> q, Clock& clock, EventFunc emit,
                             RunFunc run)
    : st_(std::make_shared<State>()) {
  auto [c, cancel] = Context::WithCancel(ctx);
  st_->ctx = c;
  st_->cancel = cancel;
  task_ = std::thread([st = st_, q = std::move(q), &clock, emit = std::move(emit), run = std::move(run)] {
    NextFunc next = [st, &clock](Duration limit) -> Result<wire::Msg> {
      auto [wait, endWait] = Context::WithCancel(st->ctx);
      auto timer = clock.After(limit, [end = endWait] { end(std::nullopt); });
      auto m = st->inbox.Recv(wait);
      timer->Stop();
      endWait(std::nullopt);
      if (m) return std::move(*m);
      if (st->ctx.Done()) return std::unexpected(st->ctx.Err().value_or(ErrCanceled));
      return std::unexpected(MakeSessionError(kTimeout));
    };
    // An exchange cut short by its session's end says nothing: the session's end says it.
    EventFunc quiet = [st, &emit](const Event& ev) {
      if (!st->stopped.load() && !st->ctx.Done() && emit) emit(ev);
    };
    auto got = run(st->ctx, next, quiet);
    if (st->stopped.load()) return;  // the bridge, if any, closes here
    SessionEvent ev = SessionEvent::Of(SessionEventKind::Punch);
    if (got) {
      ev.Bridge = std::shared_ptr<punch::HoleBridge>(std::move(*got));
    } else {
      ev.Err = got.error();
    }
    q->Post(std::move(ev));
  });
}

PunchExchange::~PunchExchange() {
  // Set before the cancel, so that the thread woken by it already sees the flag and neither emits
  // nor posts.
  st_->stopped = true;
  st_->cancel(std::nullopt);
  if (task_.joinable()) task_.join();
}

void PunchExchange::hand(wire::Msg m) { (void)st_->inbox.TrySend(std::move(m)); }

void addBridge(rtc::PeerConnection& pc, const punch::HoleBridge* bridge) {
  if (!bridge) return;
  rtc::ICECandidateInit c;
  c.candidate = bridge->Candidate();
  c.sdpMLineIndex = 0;
  (void)pc.AddICECandidate(c);
}

}  // namespace qf::peer
