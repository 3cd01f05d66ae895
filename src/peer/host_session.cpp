/*
 * Serves one receiver from the greeting to the last chunk. run() works through the handshake in a
 * fixed order: greeting, proof, session keys and file list, approval, a download slot, "go",
 * offer, transfer. Incoming signals are posted to q_ by deliver() and read by the session thread,
 * while replies go out through the shared SigOut. Once the data channel opens, a second thread
 * reads, seals and sends the chunks, and reports its end as an event on the same q_. Cancelling
 * ctx_ is the common way to end a session early, and its error tells run() which outcome to
 * report.
 */
#include "peer/host_session.h"

#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "peer/errors.h"
#include "peer/hold.h"
#include "wire/chunk.h"
#include "wire/meta.h"
#include "zipstream/readahead.h"

namespace qf::peer {

namespace {
using steady = std::chrono::steady_clock;
// Chunks read ahead of the channel in all, and chunks one read fills: 512 KiB and 256 KiB.
constexpr size_t kReadSlots = 8;
constexpr size_t kReadBatch = 4;
}  // namespace

HostSession::HostSession(std::shared_ptr<Host> h, std::string sid, std::vector<wire::ICEServer> ice,
                         std::shared_ptr<SigOut> out, const Context& parent)
    : h_(std::move(h)), sid_(std::move(sid)), ice_(std::move(ice)), out_(std::move(out)), ctx_(parent),
      left_(Context::Background()) {
  // A child context, so cancel_ ends this session alone while the end of the parent still reaches
  // it. core_ is built further down in the body, not in the initialiser list, because it must be
  // given this child and not the parent.
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  // left_ hangs off the background context on purpose: the host stopping must not look like a
  // receiver that left. While the session lives, only a "leave" in deliver() closes it.
  auto [l, closeLeft] = Context::WithCancel(Context::Background());
  left_ = l;
  closeLeft_ = closeLeft;
  const HostOptions& o = h_->opts_;
  core_.emplace(SessionCore::Options{
      .ctx = ctx_,
      .queue = q_,
      .clock = &h_->clk_,
      .sid = sid_,
      .policy = {.leaveEnds = true, .plainErrors = true, .badSealedFails = true},
      .send =
          [this](const wire::Msg& m) {
            // The queue error becomes the cause of the cancellation, so run() can recognise it
            // through ctxErr() even when the step that failed returned some other error.
            auto st = out_->send(sid_, m);
            // The service is not taking this session's messages: it ends, the others go on.
            if (!st && Is(st.error(), errSendQueueFull)) cancel_(st.error());
            return st;
          },
      .maxEarly = kMaxWaitingSignals,
      .overflow = [this] { cancel_(std::nullopt); },
      .remoteFilter = o.remoteFilter,
      .onSignal = o.onSignal,
  });
}

HostSession::~HostSession() {
  cancel_(std::nullopt);
  closeLeft_(std::nullopt);
  q_->Close();
}

// report_ exists only from announce() on; earlier events go to the host alone. The event is moved
// last, after the report has used it.
void HostSession::emit(Event ev) const {
  ev.SID = sid_;
  if (report_) report_->event(ev);
  h_->emit(std::move(ev));
}

// The fallback covers a call made while ctx_ has not ended, so callers always have an error to
// return.
Error HostSession::ctxErr() const { return ctx_.Err().value_or(ErrCanceled); }

// A "leave" goes two ways. It is posted like other signals, but the session thread does not read
// q_ while the approval callback runs, so left_ is closed as well to wake awaitApproval().
void HostSession::deliver(const wire::Msg& m) {
  if (m.Type() == wire::MsgType::Leave) closeLeft_(std::nullopt);
  // A receiver that floods its session ends that session, never the host.
  if (!q_->Post(SessionEvent::FromSignal(m))) cancel_(std::nullopt);
}

// Sent with the `always` flag, so it is queued even when the session has used up its share of the
// send queue; run() relies on this after errSendQueueFull.
Status HostSession::sendLeave() {
  wire::Msg leave = wire::Msg::Of(wire::MsgType::Leave);
  leave.SID = sid_;
  return out_->send(sid_, leave, true);
}

// The error goes out sealed, so this may be called only after announce() has given core_ the
// session keys. Steps before that answer with core_->sig instead.
Error HostSession::refuse(const std::string& code) {
  wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
  e.Code = code;
  (void)core_->sealedSend(e);
  (void)sendLeave();
  emit(Event{.Kind = EventKind::Denied, .Code = code});
  return MakeSessionError(code);
}

// Pausing and sending the last chunk exclude each other: this and claimLast() decide under mu_,
// and the first one wins. False means that the last chunk is already claimed and the session is
// left to finish. The cancellation happens under the same lock, so whoever sees pausing_ set also
// finds ctx_ ended.
bool HostSession::markPausing() {
  std::lock_guard lock(mu_);
  if (lastSent_) return false;
  pausing_ = true;
  cancel_(std::nullopt);
  return true;
}

// Called by the streaming thread just before it sends the last chunk. After true, markPausing()
// can no longer interrupt the session; after false, the chunk must not go out.
bool HostSession::claimLast() {
  std::lock_guard lock(mu_);
  if (pausing_) return false;
  lastSent_ = true;
  return true;
}

bool HostSession::paused() {
  std::lock_guard lock(mu_);
  return pausing_;
}

void HostSession::run() {
  auto st = handshake();
  if (st) {
    QF_LOG(Info, "session", "host: transfer completed");
    return;
  }
  const Error& err = st.error();
  QF_LOG(Info, "session", "host: session ended: %s", err.what());
  // The order of these tests matters. A full send queue and a pause both show up as an ended ctx_,
  // so they are told apart before the branch that stays silent because the host itself stopped.
  if (Is(err, errReceiverLeft)) {
    emit(Event{.Kind = EventKind::Left});
  } else if (ctx_.Done() && Is(ctxErr(), errSendQueueFull)) {
    // The service still holds the receiver's slot; this is queued whatever the backlog.
    (void)sendLeave();
    emit(Event{.Kind = EventKind::Failed, .Err = ctxErr()});
  } else if (paused() && ctx_.Done()) {
    emit(Event{.Kind = EventKind::Paused});
  } else if (ctx_.Done() && Is(err, ctxErr())) {
    // stopped or expired with the host: nothing to report
  } else {
    emit(Event{.Kind = EventKind::Failed, .Err = err});
  }
}

Status HostSession::handshake() {
  const HostOptions& o = h_->opts_;
  // Declared first and so destroyed last: the port map and the punch bridge stay open until the
  // transfer is over and the download slot is released, and they are closed on the early returns
  // too.
  struct Closer {
    HostSession* s;
    ~Closer() { s->closeDirect(); }
  } closeOnExit{this};
  punchOn_ = o.Punch && !o.HideIP;
  // Started before the greeting so that it runs while the proof and the approval take their time;
  // sendGo() collects the result.
  if (punchOn_) netCheck_ = NetCheck::Start(ctx_, o.netClassify);
  if (auto st = greet(); !st) return st;
  auto auth = awaitAuth();
  if (!auth) return std::unexpected(auth.error());
  if (auto st = passThrottle(*auth); !st) return st;
  QF_LOG(Info, "session", "host: proof accepted");
  if (auto st = announce(); !st) return st;
  if (auto st = awaitApproval(); !st) return st;

  // An empty code means admitted. The releaser comes after this line so that release() runs
  // exactly once for an admitted session and not at all for a refused one. It holds `completed` by
  // reference and therefore sees the value at the end of the scope.
  if (std::string code = h_->admit(); !code.empty()) return std::unexpected(refuse(code));
  bool completed = false;
  struct Releaser {
    Host& h;
    bool& completed;
    ~Releaser() { h.release(completed); }
  } rel{*h_, completed};
  if (auto st = sendGo(); !st) return st;
  auto offer = awaitOffer();
  if (!offer) return std::unexpected(offer.error());
  QF_LOG(Info, "session", "host: offer in, %s", offer->Start ? Format("from chunk %u", *offer->Start).c_str() : "from the start");
  auto st = transfer(*offer);
  if (st) completed = true;
  return st;
}

// "hello" with the host's nonce and whether a password is needed.
Status HostSession::greet() {
  auto nonce = wire::NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  hostNonce_ = *nonce;
  wire::Msg hello = wire::Msg::Of(wire::MsgType::Hello);
  hello.V = 1;
  hello.PW = !h_->opts_.Password.empty();
  hello.N = Base64URLEncode(hostNonce_);
  return core_->sig(hello);
}

// "auth" within the limit, well formed; its proof is checked by the throttle's turn.
Result<HostSession::AuthRequest> HostSession::awaitAuth() {
  auto auth = core_->nextPlain(steady::now() + h_->opts_.authWait);
  if (!auth) {
    // The service keeps the receiver's slot until told: end it there too.
    if (IsCode(auth.error(), kTimeout)) (void)sendLeave();
    return std::unexpected(auth.error());
  }
  // The arrival time comes from the host's clock, which the throttle is given too, while the wait
  // above is measured on the steady clock.
  AuthRequest req{h_->clk_.Now(), {}};
  Bytes rn;
  bool ok = auth->Type() == wire::MsgType::Auth;
  if (ok) {
    auto n = Base64URLDecode(auth->N);
    auto p = Base64URLDecode(auth->P);
    // The nonce must be exactly 16 bytes, since it is copied whole into recvNonce_ below. The
    // proof only has to decode here; a wrong one is rejected in passThrottle().
    ok = n && n->size() == 16 && p;
    if (ok) {
      rn = *n;
      req.proof = *p;
    }
  }
  if (!ok) {
    wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
    e.Code = kProtocol;
    (void)core_->sig(e);
    (void)sendLeave();
    return std::unexpected(MakeSessionError(kProtocol));
  }
  std::copy(rn.begin(), rn.end(), recvNonce_.begin());
  return req;
}

// Hands the proof check to the throttle as a callback and turns the verdict into messages. A
// timeout in the hold and a wrong proof are both told to the receiver, followed by "leave"; other
// errors end the session without a message. These messages go through core_->sig, as the session
// keys do not exist yet.
Status HostSession::passThrottle(const AuthRequest& auth) {
  bool pw = !h_->opts_.Password.empty();
  auto hold = [this](Chan<bool>& q) {
    return sessionHold(ctx_, h_->clk_, *q_, [this](const wire::Msg& m) { return core_->sig(m); }, q);
  };
  auto verdict = h_->thr_.check(auth.arrival, hold, [&] {
    return wire::VerifyProof(h_->keys_.Auth, wire::kProtocolVersion, pw, hostNonce_, recvNonce_, auth.proof);
  });
  if (!verdict) {
    if (IsCode(verdict.error(), kTimeout)) {
      wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
      e.Code = kTimeout;
      (void)core_->sig(e);
      (void)sendLeave();
    }
    return std::unexpected(verdict.error());
  }
  if (!verdict->accepted) {
    emit(Event{.Kind = EventKind::AuthFailed, .Failures = verdict->total});
    wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
    e.Code = kBadAuth;
    (void)core_->sig(e);
    (void)sendLeave();
    return std::unexpected(MakeSessionError(kBadAuth));
  }
  return {};
}

// The session keys, then "meta" and the file list, sealed; the port map starts meanwhile.
Status HostSession::announce() {
  const HostOptions& o = h_->opts_;
  report_ = std::make_shared<ConnReport>("sender");
  if (o.PortMap && !o.HideIP) {
    pm_ = startPortMap(ctx_, o.portmapTest, o.TCPDoor, [this](const Event& ev) { emit(ev); });
  }
  // Both nonces feed the keys, so this must follow awaitAuth(), which fills in recvNonce_. A new
  // host nonce for each session gives each one its own keys.
  skeys_ = wire::DeriveSession(h_->keys_.Root, hostNonce_, recvNonce_);
  auto codeNonce = wire::NewNonce();
  if (!codeNonce) return std::unexpected(codeNonce.error());
  matchCode_ = wire::MatchingCode(skeys_.MatchKey, *codeNonce);
  // Has to come before the first sealed send below. The two direction labels keep what the host
  // seals apart from what the receiver seals.
  core_->keys(skeys_.Sig, wire::kFromSender, wire::kFromReceiver);

  wire::Msg meta = wire::Msg::Of(wire::MsgType::Meta);
  meta.Name = o.Meta.Name;
  meta.Size = o.Meta.Size;
  meta.Mime = o.Meta.Mime;
  meta.From = o.Meta.From;
  meta.Approval = bool(o.Approve);
  if (!o.omitMatchNonce) meta.MatchNonce = Base64URLEncode(*codeNonce);
  meta.Files = int64_t(h_->files_.size());
  meta.FID = h_->fid_;
  meta.Chunk = int64_t(wire::kChunkSize);
  auto padded = wire::PadMeta(meta);
  if (!padded) return std::unexpected(padded.error());
  if (auto st = core_->sealedSendBytes(AsBytes(*padded)); !st) return st;
  // The file list follows "meta" in the order of parts_, each part sealed as a message of its own;
  // the first failed send ends the session.
  for (const auto& part : h_->parts_) {
    if (auto st = core_->sealedSendBytes(AsBytes(part)); !st) return st;
  }
  return {};
}

// The user's yes, when the share asks for one; a receiver that leaves ends the question.
Status HostSession::awaitApproval() {
  const HostOptions& o = h_->opts_;
  if (!o.Approve) return {};
  std::string code;
  {
    // A share that would refuse the download anyway does not bother the user. The lock is dropped
    // before refuse(), which sends and emits. handshake() still calls admit() after the approval,
    // because the answer can change while the user decides.
    std::lock_guard lock(h_->mu_);
    code = h_->refusal();
  }
  if (!code.empty()) return std::unexpected(refuse(code));
  emit(Event{.Kind = EventKind::ApprovalWait, .MatchCode = matchCode_});
  // The question ends when the session is cancelled, through the parent, or when the receiver
  // leaves, through the watcher on left_.
  auto [actx, acancel] = Context::WithCancel(ctx_);
  bool yes;
  {
    DoneGuard watcher(left_, [c = acancel] { c(std::nullopt); });
    yes = o.Approve(actx, ApprovalRequest{sid_, matchCode_});
  }
  acancel(std::nullopt);
  if (yes) return {};
  // A "no" can also mean that the question was cut short. A receiver that left and an ended
  // session are sorted out first, so only a real refusal sends kDenied.
  if (left_.Done()) return std::unexpected(errReceiverLeft);
  if (ctx_.Done()) return std::unexpected(ctxErr());
  return std::unexpected(refuse(kDenied));
}

Status HostSession::sendGo() {
  wire::Msg go = wire::Msg::Of(wire::MsgType::Go);
  go.ICE = ice_;
  // netCheck_ is set under this same condition in handshake(), which is what makes the dereference
  // valid.
  if (punchOn_) {
    auto net = core_->helpers().netClass(*netCheck_);
    if (!net) return std::unexpected(net.error());
    net_ = std::move(*net);
    go.Net = net_;
    go.NetV = 2;
    go.PV = 1;
  }
  return core_->sealedSend(go);
}

// Waits for the offer; only a punch message, which moves the set-up on, starts the wait over.
Result<wire::Msg> HostSession::awaitOffer() {
  const HostOptions& o = h_->opts_;
  // With the default 600 seconds, a punch message at second 500 whose exchange ends at second 505
  // moves the deadline to second 1105. Messages of other types are skipped and leave it alone.
  auto deadline = steady::now() + o.offerWait;
  for (;;) {
    auto m = core_->nextSealed(deadline);
    if (!m) return std::unexpected(m.error());
    if (m->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(m->Code));
    if (m->Type() == wire::MsgType::Offer) return std::move(*m);
    // Only the first punch message counts: punched_ is set before the exchange, so a repeated one
    // can neither start another exchange nor extend the wait.
    if (m->Type() == wire::MsgType::Punch && punchOn_ && !punched_) {
      punched_ = true;
      if (auto st = punch(*m); !st) return std::unexpected(st.error());
      deadline = steady::now() + o.offerWait;
    }
  }
}

// The door is asked about only for a proposal the host can accept; the exchange then runs on its
// own thread while the session waits here for its outcome, keeping what the receiver sends
// meanwhile (its offer may come before our race ends).
Status HostSession::punch(const wire::Msg& ask) {
  bool door = false;
  if (pm_ && !hostPunchRole(net_, ask).empty()) {
    auto d = core_->helpers().door(*pm_);
    if (!d) return std::unexpected(d.error());
    door = *d;
  }
  PunchExchange exchange(
      ctx_, q_, h_->clk_, [this](const Event& ev) { emit(ev); },
      [this, ask, door](const Context& c, const NextFunc&, const EventFunc& say) -> Result<std::unique_ptr<punch::HoleBridge>> {
        return hostPunch(
            c, net_, [door] { return door; }, skeys_.Sig, [this](const wire::Msg& m) { return core_->sealedSend(m); }, ask,
            say, h_->opts_.clk);
      });
  auto got = core_->helpers().punch();
  if (!got) return std::unexpected(got.error());
  punchBridge_ = std::move(got->Bridge);
  return {};
}

void HostSession::closeDirect() {
  if (pm_) pm_->close();
  if (punchBridge_) punchBridge_->Close();
}

// The host's handlers of the link loop.
struct HostSession::Transfer : LinkHandlers {
  Transfer(HostSession& s, LinkPhase::Options o, ConnReport& report) : s(s), phase(std::move(o), report) {}
  // Before the stream starts the set-up limits of the phase apply, afterwards the stall limit.
  std::optional<SteadyTime> deadline() override { return started ? s.stallDeadline(*this) : phase.deadline(); }
  Status onCanceled(const Error&) override {
    if (started) {
      sendAbort(*s.dc_, s.paused() ? kReasonPaused : kReasonCancelled);
    }
    return std::unexpected(s.ctxErr());
  }
  // A receiver that stops reading, or never confirms, must not hold its slot for ever.
  std::optional<Status> onDeadline() override {
    if (started) {
      // The limit is worked out afresh because the streaming thread moves lastOut_ during the
      // wait. With the default 120 seconds, a wait set after a chunk at second 100 wakes at 220;
      // if another chunk went out at 150, the limit is now 270 and the loop goes on.
      if (auto d = s.stallDeadline(*this); d && steady::now() >= *d) return std::unexpected(MakeSessionError(kTimeout));
    } else if (steady::now() >= *phase.deadline()) {
      return std::unexpected(s.report_->fail());
    }
    return std::nullopt;
  }
  std::optional<Status> onEnd(const std::optional<Error>& err) override {
    if (err) return std::unexpected(*err);
    return std::nullopt;  // a closed channel: the connection's state follows
  }
  std::optional<Status> onOpen() override {
    if (auto st = s.onOpen(*this); !st) return st;
    return std::nullopt;
  }
  std::optional<Status> onChannel(const LinkEvent& e) override { return s.onChannel(*this, e); }
  std::optional<Status> onStreamDone(const std::optional<Error>& err) override { return s.onStreamDone(*this, err); }

  HostSession& s;
  LinkPhase phase;
  std::shared_ptr<rtc::PeerConnection> pc;
  uint32_t start = 0;
  Context streamCtx = Context::Background();
  // Must be joined before this object is destroyed, since destroying a joinable std::thread
  // terminates the program; the cleanup in transfer() does it.
  std::thread streamer;
  bool started = false;   // the channel opened and the stream runs
  bool streamed = false;  // the last chunk went out
  bool doneSeen = false;  // "done" arrived, perhaps before the last chunk went out
};

// The chunk to start from when the receiver resumes.
Result<uint32_t> HostSession::resumeFrom(const wire::Msg& offer) {
  const HostOptions& o = h_->opts_;
  // Without an fid_, or with a missing or zero start, the transfer begins at chunk 0 instead of
  // failing. A content of open size cannot be resumed, as there is no last chunk to check against.
  // With 64 KiB chunks, a file of 200000 bytes has chunks 0 to 3, so a start of 4 is a protocol
  // error.
  if (h_->fid_.empty() || !offer.Start || *offer.Start == 0) return 0u;
  if (o.Meta.Size < 0 || int64_t(*offer.Start) > wire::LastChunk(o.Meta.Size)) {
    return std::unexpected(MakeSessionError(kProtocol));
  }
  return *offer.Start;
}

Status HostSession::answer(rtc::PeerConnection& pc, const wire::Msg& offer) {
  const HostOptions& o = h_->opts_;
  std::string remote = offer.SDP;
  if (o.remoteFilter) remote = keepCandidates(remote, o.remoteFilter);
  // A description the engine rejects is the receiver's error and is answered with kProtocol;
  // failures in the later steps are the host's own and are just returned.
  if (!pc.SetRemoteDescription({rtc::SessionDescription::Type::Offer, remote})) {
    return std::unexpected(refuse(kProtocol));
  }
  auto desc = pc.CreateAnswer();
  if (!desc) return std::unexpected(desc.error());
  if (auto st = pc.SetLocalDescription(*desc); !st) return st;
  wire::Msg ans = wire::Msg::Of(wire::MsgType::Answer);
  ans.SDP = localSDP(pc, o.HideIP);
  return core_->sealedSend(ans);
}

Status HostSession::transfer(const wire::Msg& offer) {
  const HostOptions& o = h_->opts_;
  auto start = resumeFrom(offer);
  if (!start) return std::unexpected(start.error());
  const std::string& mine = net_;
  report_->nets(mine, offer.Net);
  emit(Event{.Kind = EventKind::Connecting, .Net = mine, .PeerNet = offer.Net});

  // A TCP door needs an engine of its own that listens on the door's port.
  std::optional<API> ownAPI;
  if (pm_ && pm_->hasTCPMux()) {
    ownAPI.emplace(newAPI([this, &o](rtc::Settings& s) {
      if (o.apiHook) o.apiHook(s);
      pm_->hook(s);
    }));
  }
  auto link = peerConnection(ownAPI ? *ownAPI : *h_->api_, ice_);
  if (!link) return std::unexpected(link.error());
  dc_ = link->dc;
  Transfer t(*this,
             core_->linkOptions(pm_, o.HideIP, wantPredictions(offer.Net, offer.NetV),
                                [this](const Event& ev) { emit(ev); }),
             *report_);
  t.pc = link->pc;
  t.start = *start;
  auto [streamCtx, stopStream] = Context::WithCancel(ctx_);
  t.streamCtx = streamCtx;
  // Everything this step opens is closed on every way out, the stream first.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } clean{[&, stopStream = stopStream] {
    // Cancelling first wakes a stream that waits for content or for buffer space; otherwise the
    // join could block. The join comes before the queue and the connection close because the
    // thread uses both. It also keeps `this` valid for the thread, and it runs before `t` is
    // destroyed, as `t` was declared earlier.
    stopStream(std::nullopt);
    if (t.streamer.joinable()) t.streamer.join();
    q_->Close();
    t.pc->Close();
  }};
  t.phase.attach(*t.pc, *dc_);
  // A receiver that floods the channel is held back by its own window, not by our memory.
  q_->SetWaterHook([dc = std::weak_ptr<rtc::DataChannel>(dc_)](bool above) {
    // The weak pointer keeps the hook on q_ from holding the channel alive.
    if (auto c = dc.lock()) c->SetReceivePaused(above);
  });
  dc_->SetBufferedAmountLowThreshold(kLowThreshold);
  // Runs in the engine's callback, so it must not block: TrySend drops the token if there is no
  // room, which is harmless because stream() checks the buffered amount itself.
  dc_->OnBufferedAmountLow([low = low_] { low->TrySend(true); });
  if (auto st = answer(*t.pc, offer); !st) return st;
  t.phase.described(punchBridge_.get());
  return core_->runLink(t.phase, t);
}

// Counts from the last sign of progress, which stream() stores after each chunk and onStreamDone()
// once more at the end, so "done" gets the full stallWait after that. No limit applies before the
// stream starts.
std::optional<SteadyTime> HostSession::stallDeadline(const Transfer& t) const {
  if (!t.started || (t.streamed && t.doneSeen)) return std::nullopt;
  return SteadyTime(steady::duration(lastOut_.load())) + h_->opts_.stallWait;
}

// The channel is open: the content opens and the stream starts.
Status HostSession::onOpen(Transfer& t) {
  if (t.started) return {};
  t.phase.opened();
  transferring_ = true;
  emit(Event{.Kind = EventKind::Connected, .MatchCode = matchCode_, .Path = pathText(selectedPair(*t.pc))});
  // Opened only now, so a session that is refused or never connects does not touch the content.
  auto content = h_->opts_.Open();
  if (!content) {
    sendAbort(*dc_, kReasonCannotOpen);
    return std::unexpected(content.error());
  }
  // The thread gets copies of what it needs from `t` and never touches it; its result comes back
  // only as the StreamDone event. The flags in Transfer therefore belong to the link loop and need
  // no lock.
  t.streamer = std::thread([this, c = std::shared_ptr<Content>(std::move(*content)), start = t.start, q = q_,
                            sctx = t.streamCtx] {
    auto st = stream(*c, start, sctx);
    (void)c->Close();
    SessionEvent ev = SessionEvent::Of(SessionEventKind::StreamDone);
    if (!st) ev.Err = st.error();
    q->Post(std::move(ev));
  });
  lastOut_ = steady::now().time_since_epoch().count();
  t.started = true;
  return {};
}

// An empty optional keeps the link loop running, while a Status ends it. Success needs both the
// finished stream and the receiver's "done", in either order: here "done" came first, in
// onChannel() it comes second.
std::optional<Status> HostSession::onStreamDone(Transfer& t, const std::optional<Error>& err) {
  if (!err) {
    t.streamed = true;
    lastOut_ = steady::now().time_since_epoch().count();
    if (t.doneSeen) {
      emit(Event{.Kind = EventKind::Done, .Bytes = bytesSent_.load()});
      return Status{};
    }
    return std::nullopt;
  }
  // A cancelled stream ends with an error too, so this is checked before the error is put down to
  // reading the content.
  if (ctx_.Done() || paused()) {
    sendAbort(*dc_, paused() ? kReasonPaused : kReasonCancelled);
    return std::unexpected(ctxErr());
  }
  sendAbort(*dc_, kReasonReadError);
  return std::unexpected(*err);
}

std::optional<Status> HostSession::onChannel(Transfer& t, const LinkEvent& e) {
  const HostOptions& o = h_->opts_;
  if (!e.Text) return std::nullopt;
  auto m = wire::Decode(AsString(e.Data));
  if (!m) return std::nullopt;
  if (m->Type() == wire::MsgType::Abort) return std::unexpected(abortError("receiver", m->Reason));
  if (m->Type() == wire::MsgType::Progress && m->Bytes) {
    // The receiver's count is only shown, and only when it can be true.
    int64_t b = *m->Bytes;
    // For a size of 1000, a count of 1200 or -1 is dropped; with an open size, every count from 0
    // up is shown.
    if (b >= 0 && (o.Meta.Size < 0 || b <= o.Meta.Size)) {
      emit(Event{.Kind = EventKind::Progress, .Bytes = b, .Total = o.Meta.Size});
    }
  } else if (m->Type() == wire::MsgType::Done) {
    // A download counts only once everything went out.
    if (t.streamed) {
      emit(Event{.Kind = EventKind::Done, .Bytes = bytesSent_.load()});
      return Status{};
    }
    t.doneSeen = true;
  }
  return std::nullopt;
}

Status HostSession::stream(Content& content, uint32_t start, const Context& sctx) {
  const int64_t size = h_->opts_.Meta.Size;
  // The start is a chunk index, so with 64 KiB chunks a start of 3 means byte 196608.
  int64_t pos = int64_t(start) * int64_t(wire::kChunkSize);
  if (start > 0) {
    if (content.CanSeek()) {
      if (auto st = content.Seek(pos); !st) return st;
    } else {
      Bytes buf(wire::kChunkSize);
      for (int64_t skip = pos; skip > 0;) {
        // A read may return less than asked, so the request is capped at what is left to skip;
        // reading past pos would shift every later chunk.
        auto n = content.Read(std::span<uint8_t>(buf.data(), size_t(std::min<int64_t>(skip, int64_t(wire::kChunkSize)))));
        if (!n || *n == 0) return Fail("file shrank while sending");
        skip -= int64_t(*n);
      }
    }
  }
  // Starts at the resume point, so the total in the Done event includes what the receiver already
  // had.
  bytesSent_ = pos;
  wire::ChunkSealer sealer(skeys_.File);
  // Chunks are read four at a time straight into their frames and sealed there, on this thread
  // (bench/NOTES.md says why).
  zipstream::ReadAhead ahead(content, zipstream::ReadAhead::Options{
                               .chunk = wire::kChunkSize,
                               .head = wire::kChunkHeader,
                               .tail = crypto::AesGcm::kTagSize,
                               .slots = kReadSlots,
                               .batch = kReadBatch,
                               .limit = size >= 0 ? size - pos : -1,
                           });
  uint32_t index = start;
  for (;;) {
    auto slot = ahead.Next(sctx);
    if (!slot) return std::unexpected(slot.error());
    zipstream::ReadAhead::Slot& s = **slot;
    const size_t fill = s.n;
    pos += int64_t(fill);
    bool last;
    // With a known size the byte count decides: 200000 bytes give three chunks of 65536 and a last
    // one of 3392, where pos equals size. For an empty file a first fill of 0 already matches, so
    // one empty last chunk goes out. With an open size, the end of the content marks the last
    // chunk.
    if (size >= 0) {
      if (pos > size) return Fail("file grew while sending");
      last = pos == size;
      if (!last && s.ended) return Fail("file shrank while sending");
    } else {
      last = s.ended;
    }
    // The index is sealed with the chunk, and a resumed stream carries on with the file's own
    // numbering.
    auto frame = sealer.SealInPlace(index, last ? wire::kLastChunk : 0, s.buf, fill);
    if (!frame) return std::unexpected(frame.error());
    // Sending stops above the high mark and resumes only at the low one, which bounds the memory
    // held by the engine and avoids a wait for every chunk.
    if (dc_->BufferedAmount() > kHighWater) {
      // The engine tells when its queue falls to the low mark; a token left from an earlier
      // fall only makes the loop look once more.
      while (dc_->BufferedAmount() > kLowThreshold) {
        if (auto r = low_->Recv(sctx); !r) return std::unexpected(sctx.Err().value_or(r.error()));
      }
    }
    // Claimed before the send: once the last chunk is out, the receiver may have the whole file
    // and a pause would come too late.
    if (last && !claimLast()) return std::unexpected(ctxErr());
    if (auto st = dc_->Send(ByteView(s.buf.data(), *frame)); !st) return st;
    // The frame lies in the slot's own buffer, so the slot goes back to the reader only after Send
    // has returned.
    ahead.Release(&s);
    bytesSent_ = pos;
    lastOut_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (last) return {};
    // Wrapping to 0 would repeat an index under the same file key. The return for the last chunk
    // comes first, so UINT32_MAX itself is still usable as the final index.
    if (index == UINT32_MAX) return Fail("chunk index overflow");
    ++index;
  }
}

}  // namespace qf::peer
