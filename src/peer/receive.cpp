#include "peer/receive.h"

#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "peer/connreport.h"
#include "peer/direct.h"
#include "peer/errors.h"
#include "peer/helper_wait.h"
#include "peer/link_util.h"
#include "peer/server_error.h"
#include "peer/link.h"
#include "peer/link_phase.h"
#include "peer/session_core.h"
#include "peer/session_queue.h"
#include "wire/chunk.h"
#include "wire/envelope.h"
#include "zipstream/extractor.h"
#include "zipstream/layout.h"

namespace qf::peer {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr Duration kHelloWait = 90s;
constexpr Duration kMetaWait = 90s;
constexpr Duration kGoWait = 600s;
constexpr Duration kLinger = 5s;
constexpr int64_t kProgressStep = 1048576;

class Receiver {
 public:
  Receiver(const Context& ctx, ReceiveOptions& o)
      : parent_(ctx), o_(o), clock_(o.clock ? *o.clock : SystemClock()), report_("receiver") {}
  ~Receiver() { cleanup(); }

  Status run();
  ReceiveResult res;

 private:
  void emit(Event ev) {
    ev.SID = sid_;
    report_.event(ev);
    if (o_.OnEvent) o_.OnEvent(ev);
  }
  Error proto() { return MakeSessionError(kProtocol); }
  Result<std::shared_ptr<punch::HoleBridge>> punchExchange(const std::string& role);
  Status waitGo(wire::Msg& go);

  // The handshake, phase by phase.
  Status join();
  Status greet();
  Status readAnnouncement();
  Status decide(wire::Msg& go);

  // The link phase: one loop over the session's queue and a handler per event.
  struct Transfer;
  Status link(const wire::Msg& go);
  Result<std::string> prepareDirect(const wire::Msg& go);
  Status dial(Transfer& t, const std::string& mine);
  std::optional<Status> onDeadline(Transfer& t);
  std::optional<Status> onAnswer(Transfer& t, const wire::Msg& sm);
  void onOpen(Transfer& t);
  std::optional<Status> onChannel(Transfer& t, const LinkEvent& e);
  Status succeed(const Transfer& t);
  Status protocolAbort();
  Status writeFailed(const Error& err);
  void closeOutput() {
    if (out_) {
      (void)out_->Close();
      out_.reset();
    }
  }
  void cleanup() {
    queue_->Close();
    if (pc_) pc_->Close();
    if (pm_) pm_->close();
    if (punchBridge_) punchBridge_->Close();
    if (conn_) conn_->Close();
    if (cancel_) cancel_(std::nullopt);
    if (reader_.joinable()) reader_.join();
    closeOutput();
  }

  Context parent_;
  ReceiveOptions& o_;
  Clock& clock_;
  ConnReport report_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<SigConn> conn_;
  std::string sid_;
  // Everything the session waits for arrives here: the frames the service relays, the engine's
  // events, the port map's outcome, the loss timer.
  std::shared_ptr<SessionQueue> queue_ = NewSessionQueue();
  std::thread reader_;
  // The sealed channel to the host, its held-back messages and the link loop; once joined.
  std::optional<SessionCore> core_;
  wire::SessionKeys skeys_{};
  Announcement offer_;
  std::unique_ptr<Output> out_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> dc_;
  bool punchOn_ = false;
  std::shared_ptr<NetCheck> netCheck_;
  std::shared_ptr<PortMapper> pm_;
  std::shared_ptr<punch::HoleBridge> punchBridge_;
};

Status Receiver::waitGo(wire::Msg& go) {
  for (;;) {
    auto m = core_->nextSealed(steady::now() + kGoWait, kGoWait);
    if (!m) return std::unexpected(m.error());
    if (m->Type() == wire::MsgType::Error) {
      emit(Event{.Kind = EventKind::Denied, .Code = m->Code});
      return std::unexpected(MakeSessionError(m->Code));
    }
    if (m->Type() == wire::MsgType::Go) {
      go = std::move(*m);
      return {};
    }
    if (m->Type() == wire::MsgType::Meta || m->Type() == wire::MsgType::Files) return std::unexpected(proto());
  }
}

Status Receiver::run() {
  if (!o_.Accept) return Fail("Accept is required");
  if (auto st = join(); !st) return st;
  QF_LOG(Info, "session", "receiver: joined");
  if (auto st = greet(); !st) return st;
  if (auto st = readAnnouncement(); !st) return st;
  // Sizes and counts only: names are the sender's words, not the log's.
  QF_LOG(Info, "session", "receiver: announcement of %lld bytes, %zu files", static_cast<long long>(offer_.Meta.Size),
         offer_.Files.empty() ? size_t(1) : offer_.Files.size());
  wire::Msg go;
  if (auto st = decide(go); !st) return st;
  QF_LOG(Info, "session", "receiver: admitted");
  auto st = link(go);
  QF_LOG(Info, "session", "receiver: %s", st ? "transfer completed" : st.error().what());
  return st;
}

// Joins the share at the service, starts the direct-path helpers and the reader.
Status Receiver::join() {
  rendezvous::BaseAddress base;
  if (o_.Rendezvous) {
    base = *o_.Rendezvous;
  } else {
    auto b = rendezvous::BaseURL("https://" + o_.Host);
    if (!b) return std::unexpected(b.error());
    base = *b;
  }
  auto [c, cancel] = Context::WithCancel(parent_);
  ctx_ = c;
  cancel_ = cancel;
  auto dial = o_.dial ? o_.dial : serviceDialer();
  auto joined = dial->DialReceiver(ctx_, base, o_.Share.IDString());
  if (!joined) return std::unexpected(sessionFromServer(joined.error()));
  conn_ = joined->first;
  sid_ = joined->second.SID;
  core_.emplace(SessionCore::Options{
      .ctx = ctx_,
      .queue = queue_,
      .clock = &clock_,
      .sid = sid_,
      .policy = {.badPayloadFails = true, .plainUntilSealed = true},
      .send = [this](const wire::Msg& m) { return conn_->Send(ctx_, m); },
      .held = [this] { emit(Event{.Kind = EventKind::Held}); },
      .onSignal = o_.onSignal,
  });
  emit(Event{.Kind = EventKind::Joined});
  punchOn_ = o_.Punch && !o_.HideIP;
  if (punchOn_) netCheck_ = NetCheck::Start(ctx_, o_.netClassify);
  if (o_.PortMap && !o_.HideIP) {
    pm_ = startPortMap(ctx_, o_.portmapTest, o_.TCPDoor, [this](const Event& ev) { emit(ev); });
  }
  reader_ = std::thread([conn = conn_, q = queue_, c = ctx_] {
    readLoop(c, *conn, [&q](Inbound in) {
      if (in.Err) {
        SessionEvent ev = SessionEvent::Of(SessionEventKind::SignalEnd);
        ev.Err = std::move(in.Err);
        q->Post(std::move(ev));
      } else {
        q->Post(SessionEvent::FromSignal(std::move(*in.Msg)));
      }
    });
  });
  return {};
}

// The host's "hello", our proof in "auth", and the session's keys.
Status Receiver::greet() {
  auto hello = core_->nextPlain(steady::now() + kHelloWait);
  if (!hello) return std::unexpected(hello.error());
  if (hello->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(hello->Code));
  if (hello->Type() != wire::MsgType::Hello || hello->V != 1 || !hello->PW) return std::unexpected(proto());
  auto hn = Base64URLDecode(hello->N);
  if (!hn || hn->size() != 16) return std::unexpected(proto());
  bool pw = *hello->PW;
  std::string password = o_.Password;
  if (pw && password.empty()) {
    if (!o_.AskPassword) return std::unexpected(MakeSessionError(kBadAuth));
    auto p = o_.AskPassword(ctx_);
    if (!p) return std::unexpected(p.error());
    password = *p;
  }
  wire::Keys keys = wire::DeriveKeys(o_.Share.ID, o_.Share.Secret, pw ? password : "");
  auto rn = wire::NewNonce();
  if (!rn) return std::unexpected(rn.error());
  wire::Key proof = wire::Proof(keys.Auth, wire::kProtocolVersion, pw, *hn, *rn);
  wire::Msg auth = wire::Msg::Of(wire::MsgType::Auth);
  auth.N = Base64URLEncode(*rn);
  auth.P = Base64URLEncode(proof);
  if (auto st = core_->sig(auth); !st) return st;
  skeys_ = wire::DeriveSession(keys.Root, *hn, *rn);
  core_->keys(skeys_.Sig, wire::kFromReceiver, wire::kFromSender);
  return {};
}

// The content's description and, for several files, their list.
Status Receiver::readAnnouncement() {
  auto meta = core_->nextSealed(steady::now() + kMetaWait, kMetaWait);
  if (!meta) return std::unexpected(meta.error());
  if (meta->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(meta->Code));
  // A size past what chunk indices can address is a lie, and would overflow the chunk arithmetic.
  if (meta->Type() != wire::MsgType::Meta || meta->Chunk != int64_t(wire::kChunkSize) || !meta->Size || *meta->Size < -1 ||
      *meta->Size > wire::kMaxContentSize || meta->Name.empty()) {
    return std::unexpected(proto());
  }
  offer_.Meta = FileMeta{meta->Name, *meta->Size, wire::NormalizeMime(meta->Mime), meta->From};
  offer_.Approval = meta->Approval.value_or(false);
  if (!meta->MatchNonce.empty()) {
    auto cn = Base64URLDecode(meta->MatchNonce);
    if (!cn || cn->size() != 16) return std::unexpected(proto());
    offer_.MatchCode = wire::MatchingCode(skeys_.MatchKey, *cn);
  }
  res.Meta = offer_.Meta;
  res.MatchCode = offer_.MatchCode;
  if (meta->Files != 0) {
    if (meta->Files < 2 || meta->Files > kMaxFiles) return std::unexpected(proto());
    std::vector<wire::FileEntry> list;
    for (;;) {
      auto f = core_->nextSealed(steady::now() + kMetaWait, kMetaWait);
      if (!f) return std::unexpected(f.error());
      if (f->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(f->Code));
      if (f->Type() != wire::MsgType::Files || f->List.empty() || int64_t(list.size() + f->List.size()) > meta->Files) {
        return std::unexpected(proto());
      }
      list.insert(list.end(), f->List.begin(), f->List.end());
      if (!f->More) break;
    }
    if (int64_t(list.size()) != meta->Files || !wire::ValidateFileList(list) ||
        offer_.Meta.Mime != "application/zip" || offer_.Meta.Size != zipstream::Size(list)) {
      return std::unexpected(proto());
    }
    offer_.Files = std::move(list);
    res.Files = offer_.Files;
  }
  if (!meta->FID.empty()) {
    auto fid = Base64URLDecode(meta->FID);
    if (!fid || fid->size() != 16) return std::unexpected(proto());
    offer_.FID = meta->FID;
  }
  return {};
}

// The host's "go" (before the caller's decision, or after it when the host asks its user), the
// chunk to resume from, and the caller's output.
Status Receiver::decide(wire::Msg& go) {
  if (!offer_.Approval) {
    if (auto st = waitGo(go); !st) return st;
  }
  if (o_.Continue && !offer_.FID.empty() && offer_.Files.empty() && offer_.Meta.Size >= 0) {
    uint32_t k = o_.Continue(offer_);
    if (int64_t(k) <= wire::LastChunk(offer_.Meta.Size)) offer_.Start = k;
  }
  res.Start = offer_.Start;
  auto out = o_.Accept(ctx_, offer_);
  if (!out) {
    wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
    e.Code = kClosed;
    (void)core_->sealedSend(e);
    return std::unexpected(out.error());
  }
  out_ = std::move(*out);
  if (offer_.Approval) {
    emit(Event{.Kind = EventKind::ApprovalWait, .MatchCode = offer_.MatchCode});
    if (auto st = waitGo(go); !st) return st;
  }
  return {};
}

// Our network class, and a hole-punch bridge when both classes call for one and no door does.
Result<std::string> Receiver::prepareDirect(const wire::Msg& go) {
  std::string mine;
  if (netCheck_) {
    auto c = core_->helpers().netClass(*netCheck_);
    if (!c) return std::unexpected(c.error());
    mine = std::move(*c);
  }
  report_.nets(mine, go.Net);
  emit(Event{.Kind = EventKind::Connecting, .Net = mine, .PeerNet = go.Net});
  if (!punchOn_ || go.PV <= 0) return mine;
  std::string role = punchRole(mine, go.Net, go.NetV);
  if (role.empty()) return mine;
  bool door = false;
  if (pm_) {
    auto d = core_->helpers().door(*pm_);
    if (!d) return std::unexpected(d.error());
    door = *d;
  }
  if (door) {
    emit(Event{.Kind = EventKind::Punch, .Code = role + ":door"});
    return mine;
  }
  auto b = punchExchange(role);
  if (!b) return std::unexpected(b.error());
  punchBridge_ = std::move(*b);
  return mine;
}

// The exchange runs on a thread of its own while the session waits here for its outcome. The
// first "punch" from the peer is its answer; what comes before it the exchange would skip, what
// comes after it is kept for the link.
Result<std::shared_ptr<punch::HoleBridge>> Receiver::punchExchange(const std::string& role) {
  PunchExchange exchange(
      ctx_, queue_, clock_, [this](const Event& ev) { emit(ev); },
      [this, role](const Context& c, const NextFunc& next, const EventFunc& say) {
        return receiverPunch(
            c, role, skeys_.Sig, [this](const wire::Msg& m) { return core_->sealedSend(m); }, next, say, clock_, o_.clock);
      });
  bool answered = false;
  std::deque<wire::Msg>& early = core_->early();
  auto take = [&](wire::Msg m) {
    if (answered) {
      early.push_back(std::move(m));
    } else if (m.Type() == wire::MsgType::Punch) {
      answered = true;
      exchange.hand(std::move(m));
    }
  };
  std::deque<wire::Msg> kept;
  kept.swap(early);
  for (auto& m : kept) take(std::move(m));
  auto got = core_->helpers([&](const wire::Msg& raw) -> Status {
               auto sm = core_->open(raw);
               if (!sm) return std::unexpected(sm.error());
               if (!*sm) return {};
               if ((*sm)->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError((*sm)->Code));
               take(std::move(**sm));
               return {};
             }).punch();
  if (!got) return std::unexpected(got.error());
  if (got->Err) return std::unexpected(*got->Err);
  return std::move(got->Bridge);
}

// The receiver's handlers of the link loop.
struct Receiver::Transfer : LinkHandlers {
  Transfer(Receiver& r, LinkPhase::Options o, ConnReport& report, const wire::Key& file, uint32_t start)
      : r(r), phase(std::move(o), report), opener(file, start) {}
  std::optional<SteadyTime> deadline() override { return linger ? linger : phase.deadline(); }
  Status onCanceled(const Error& err) override {
    if (finished) return r.succeed(*this);
    if (phase.isOpen()) sendAbort(*r.dc_, Is(err, ErrPaused) ? kReasonPaused : kReasonCancelled);
    return std::unexpected(err);
  }
  std::optional<Status> onDeadline() override { return r.onDeadline(*this); }
  // The sender closes once it has heard "done": that is the end, without waiting for its
  // closing handshake to reach the connection's state.
  std::optional<Status> onEnd(const std::optional<Error>& err) override {
    if (finished) return r.succeed(*this);
    if (err) return std::unexpected(*err);
    return std::nullopt;
  }
  std::optional<Status> onOpen() override {
    r.onOpen(*this);
    return std::nullopt;
  }
  std::optional<Status> onChannel(const LinkEvent& e) override { return r.onChannel(*this, e); }
  std::optional<Status> onSealed(const wire::Msg& m) override { return r.onAnswer(*this, m); }

  Receiver& r;
  LinkPhase phase;
  wire::ChunkOpener opener;
  int64_t pos = 0;       // bytes written, counting those of a resumed part
  int64_t reported = 0;  // bytes in the last "progress"
  std::optional<steady::time_point> linger;
  bool finished = false;  // the last chunk is written and "done" sent
  bool answered = false;
  Bytes plain;
};

// The engine's connection and the link phase over it; the offer goes out.
Status Receiver::dial(Transfer& t, const std::string& mine) {
  t.phase.attach(*pc_, *dc_);
  // A slow disk holds the sender back: while the backlog is high the engine stops reading and
  // the peer's window closes. Weak, so the queue does not keep the channel alive.
  queue_->SetWaterHook([dc = std::weak_ptr<rtc::DataChannel>(dc_)](bool above) {
    if (auto c = dc.lock()) c->SetReceivePaused(above);
  });
  auto offerDesc = pc_->CreateOffer();
  if (!offerDesc) return std::unexpected(offerDesc.error());
  if (auto st = pc_->SetLocalDescription(*offerDesc); !st) {
    if (!Is(st.error(), rtc::ErrCannotGather)) return st;
    report_.line("no local address to connect from");
    return std::unexpected(report_.fail());
  }
  wire::Msg offer = wire::Msg::Of(wire::MsgType::Offer);
  offer.SDP = localSDP(*pc_, o_.HideIP);
  offer.Start = offer_.Start;
  if (punchOn_) {
    offer.Net = mine;
    offer.NetV = 2;
  }
  return core_->sealedSend(offer);
}

Status Receiver::link(const wire::Msg& go) {
  auto mine = prepareDirect(go);
  if (!mine) return std::unexpected(mine.error());
  API api = newAPI([this](rtc::Settings& s) {
    if (o_.apiHook) o_.apiHook(s);
    if (pm_) pm_->hook(s);
  });
  auto lk = peerConnection(api, go.ICE);
  if (!lk) return std::unexpected(lk.error());
  pc_ = lk->pc;
  dc_ = lk->dc;
  Transfer t(*this,
             core_->linkOptions(pm_, o_.HideIP, wantPredictions(go.Net, go.NetV), [this](const Event& ev) { emit(ev); }),
             report_, skeys_.File, offer_.Start);
  t.pos = t.reported = int64_t(offer_.Start) * int64_t(wire::kChunkSize);
  t.plain.reserve(wire::kChunkSize);
  if (auto st = dial(t, *mine); !st) return st;
  return core_->runLink(t.phase, t);
}

// The linger after "done" is over, or the link timer ran out before the channel opened.
std::optional<Status> Receiver::onDeadline(Transfer& t) {
  if (t.linger && steady::now() >= *t.linger) return succeed(t);
  if (!t.phase.isOpen() && steady::now() >= *t.phase.deadline()) {
    if (t.answered) return std::unexpected(report_.fail());
    return std::unexpected(MakeSessionError(kTimeout));
  }
  return std::nullopt;
}

// The host's answer; the common part takes every other message of the link phase.
std::optional<Status> Receiver::onAnswer(Transfer& t, const wire::Msg& sm) {
  if (sm.Type() != wire::MsgType::Answer) return std::nullopt;
  if (!pc_->SetRemoteDescription({rtc::SessionDescription::Type::Answer, sm.SDP})) {
    return std::unexpected(proto());
  }
  t.phase.described(punchBridge_.get());
  t.answered = true;
  return std::nullopt;
}

void Receiver::onOpen(Transfer& t) {
  if (t.phase.isOpen()) return;
  t.phase.opened();
  emit(Event{.Kind = EventKind::Connected, .MatchCode = offer_.MatchCode, .Path = pathText(selectedPair(*pc_))});
}

// A chunk or a control text on the channel; the session's end when it ends it.
std::optional<Status> Receiver::onChannel(Transfer& t, const LinkEvent& e) {
  if (t.finished) return std::nullopt;
  if (e.Text) {
    auto m = wire::Decode(AsString(e.Data));
    if (m && m->Type() == wire::MsgType::Abort) return std::unexpected(abortError("sender", m->Reason));
    return std::nullopt;
  }
  const int64_t size = offer_.Meta.Size;
  auto last = t.opener.OpenInto(e.Data, t.plain);
  if (!last) return protocolAbort();
  if (size >= 0 && t.pos + int64_t(t.plain.size()) > size) return protocolAbort();
  if (!t.plain.empty()) {
    if (auto st = out_->Write(t.plain); !st) return writeFailed(st.error());
  }
  t.pos += int64_t(t.plain.size());
  if (t.pos - t.reported >= kProgressStep || *last) {
    wire::Msg pr = wire::Msg::Of(wire::MsgType::Progress);
    pr.Bytes = t.pos;
    (void)sendText(*dc_, pr);
    emit(Event{.Kind = EventKind::Progress, .Bytes = t.pos, .Total = size});
    t.reported = t.pos;
  }
  if (!*last) return std::nullopt;
  if (size >= 0 && t.pos != size) return protocolAbort();
  auto out = std::move(out_);
  if (auto st = out->Close(); !st) return writeFailed(st.error());
  // The file is whole and in place. A sender that stopped while the last chunks still waited
  // here cannot hear "done" any more; that must not turn a complete download into a broken one.
  (void)sendText(*dc_, wire::Msg::Of(wire::MsgType::Done));
  t.finished = true;
  t.linger = steady::now() + kLinger;
  return std::nullopt;
}

Status Receiver::succeed(const Transfer& t) {
  res.Bytes = t.pos;
  emit(Event{.Kind = EventKind::Done, .Bytes = t.pos, .Total = offer_.Meta.Size});
  return {};
}

Status Receiver::protocolAbort() {
  sendAbort(*dc_, kReasonProtocol);
  return std::unexpected(proto());
}

// The output refused what a chunk brought: a zip that does not match its list is the sender's
// fault, anything else is ours.
Status Receiver::writeFailed(const Error& err) {
  if (Is(err, zipstream::ErrMismatch)) return protocolAbort();
  sendAbort(*dc_, kReasonWriteError);
  return std::unexpected(err);
}

}  // namespace

ReceiveOutcome Receive(const Context& ctx, ReceiveOptions opts) {
  Receiver r(ctx, opts);
  auto st = r.run();
  ReceiveOutcome out;
  out.result = r.res;
  if (!st) {
    out.err = st.error();
    out.result.Bytes = 0;
  }
  return out;
}

}  // namespace qf::peer
