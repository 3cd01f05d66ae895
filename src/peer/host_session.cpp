#include "peer/host_session.h"

#include <thread>

#include "base/encoding.h"
#include "peer/errors.h"
#include "peer/hold.h"
#include "wire/chunk.h"
#include "wire/meta.h"

namespace qf::peer {

namespace {

using namespace std::chrono_literals;
constexpr Duration kTick = 20ms;

}  // namespace

hostSession::hostSession(std::shared_ptr<Host> h, std::string sid, std::vector<wire::ICEServer> ice,
                         std::shared_ptr<sigOut> out, const Context& parent)
    : h_(std::move(h)), sid_(std::move(sid)), ice_(std::move(ice)), out_(std::move(out)), ctx_(parent),
      left_(Context::Background()) {
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  auto [l, closeLeft] = Context::WithCancel(Context::Background());
  left_ = l;
  closeLeft_ = closeLeft;
}

hostSession::~hostSession() {
  cancel_(std::nullopt);
  closeLeft_(std::nullopt);
}

void hostSession::emit(Event ev) const {
  ev.SID = sid_;
  if (report_) report_->event(ev);
  h_->emit(std::move(ev));
}

Error hostSession::ctxErr() const { return ctx_.Err().value_or(ErrCanceled); }

void hostSession::deliver(const wire::Msg& m) {
  if (m.Type() == wire::MsgType::Leave) closeLeft_(std::nullopt);
  if (!in_.TrySend(m)) cancel_(std::nullopt);
}

Result<wire::Msg> hostSession::next(Duration timeout) {
  auto r = in_.RecvFor(ctx_, timeout);
  if (!r) return std::unexpected(r.error());
  if (!r->has_value()) return std::unexpected(MakeSessionError(kTimeout));
  if ((*r)->Type() == wire::MsgType::Leave) return std::unexpected(errJoinerLeft);
  return std::move(**r);
}

Status hostSession::sig(const wire::Msg& m) {
  wire::Msg out;
  out.SetType(wire::MsgType::Sig);
  out.SID = sid_;
  out.D = m.Encode();
  auto st = out_->send(sid_, out);
  // The service is not taking this session's messages: it ends, the others go on.
  if (!st && Is(st.error(), errSendQueueFull)) cancel_(st.error());
  return st;
}

Status hostSession::sealedSendBytes(ByteView plain) {
  wire::Msg enc;
  enc.SetType(wire::MsgType::Enc);
  {
    std::lock_guard lock(sealMu_);
    enc.C = sealer_->Seal(plain);
  }
  return sig(enc);
}

Status hostSession::sealedSend(const wire::Msg& m) { return sealedSendBytes(AsBytes(m.Encode())); }

Status hostSession::sendLeave() {
  wire::Msg leave = wire::Msg::Of(wire::MsgType::Leave);
  leave.SID = sid_;
  return out_->send(sid_, leave, true);
}

Error hostSession::refuse(const std::string& code) {
  wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
  e.Code = code;
  (void)sealedSend(e);
  (void)sendLeave();
  emit(Event{.Kind = EventKind::Denied, .Code = code});
  return MakeSessionError(code);
}

bool hostSession::markPausing() {
  std::lock_guard lock(mu_);
  if (lastSent_) return false;
  pausing_ = true;
  cancel_(std::nullopt);
  return true;
}

bool hostSession::claimLast() {
  std::lock_guard lock(mu_);
  if (pausing_) return false;
  lastSent_ = true;
  return true;
}

bool hostSession::paused() {
  std::lock_guard lock(mu_);
  return pausing_;
}

void hostSession::run() {
  auto st = handshake();
  if (st) return;
  const Error& err = st.error();
  if (Is(err, errJoinerLeft)) {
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

Status hostSession::handshake() {
  const HostOptions& o = h_->opts_;
  struct closer {
    hostSession* s;
    ~closer() { s->closeDirect(); }
  } closeOnExit{this};
  punchOn_ = o.Punch && !o.HideIP;
  if (punchOn_) netClass_ = netCheck(ctx_, o.netClassify);
  auto nonce = wire::NewNonce();
  if (!nonce) return std::unexpected(nonce.error());
  hostNonce_ = *nonce;
  bool pw = !o.Password.empty();
  wire::Msg hello = wire::Msg::Of(wire::MsgType::Hello);
  hello.V = 1;
  hello.PW = pw;
  hello.N = Base64URLEncode(hostNonce_);
  if (auto st = sig(hello); !st) return st;

  auto auth = next(o.authWait);
  if (!auth) {
    // The service keeps the receiver's slot until told: end it there too.
    if (IsCode(auth.error(), kTimeout)) (void)sendLeave();
    return std::unexpected(auth.error());
  }
  TimePoint arrival = h_->clk_.Now();
  Bytes rn, proof;
  bool ok = auth->Type() == wire::MsgType::Auth;
  if (ok) {
    auto n = Base64URLDecode(auth->N);
    auto p = Base64URLDecode(auth->P);
    ok = n && n->size() == 16 && p;
    if (ok) {
      rn = *n;
      proof = *p;
    }
  }
  if (!ok) {
    wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
    e.Code = kProtocol;
    (void)sig(e);
    (void)sendLeave();
    return std::unexpected(MakeSessionError(kProtocol));
  }
  std::copy(rn.begin(), rn.end(), recvNonce_.begin());

  auto hold = [this](Chan<bool>& q) {
    return sessionHold(ctx_, h_->clk_, in_, [this](const wire::Msg& m) { return sig(m); }, q);
  };
  auto verdict = h_->thr_.check(arrival, hold, [&] {
    return wire::VerifyProof(h_->keys_.Auth, wire::kProtocolVersion, pw, hostNonce_, recvNonce_, proof);
  });
  if (!verdict) {
    if (IsCode(verdict.error(), kTimeout)) {
      wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
      e.Code = kTimeout;
      (void)sig(e);
      (void)sendLeave();
    }
    return std::unexpected(verdict.error());
  }
  if (!verdict->accepted) {
    emit(Event{.Kind = EventKind::AuthFailed, .Failures = verdict->total});
    wire::Msg e = wire::Msg::Of(wire::MsgType::Error);
    e.Code = kBadAuth;
    (void)sig(e);
    (void)sendLeave();
    return std::unexpected(MakeSessionError(kBadAuth));
  }

  report_ = std::make_shared<connReport>("sender");
  if (o.PortMap && !o.HideIP) {
    pm_ = startPortMap(ctx_, o.portmapTest, o.TCPDoor, [this](const Event& ev) { emit(ev); });
  }
  skeys_ = wire::DeriveSession(h_->keys_.Root, hostNonce_, recvNonce_);
  auto codeNonce = wire::NewNonce();
  if (!codeNonce) return std::unexpected(codeNonce.error());
  matchCode_ = wire::MatchingCode(skeys_.SAS, *codeNonce);
  sealer_.emplace(skeys_.Sig, wire::kFromSender);
  opener_.emplace(skeys_.Sig, wire::kFromReceiver);

  wire::Msg meta = wire::Msg::Of(wire::MsgType::Meta);
  meta.Name = o.Meta.Name;
  meta.Size = o.Meta.Size;
  meta.Mime = o.Meta.Mime;
  meta.From = o.Meta.From;
  meta.Approval = bool(o.Approve);
  if (!o.omitSAS) meta.SAS = Base64URLEncode(*codeNonce);
  meta.Files = int64_t(h_->files_.size());
  meta.FID = h_->fid_;
  meta.Chunk = int64_t(wire::kChunkSize);
  auto padded = wire::PadMeta(meta);
  if (!padded) return std::unexpected(padded.error());
  if (auto st = sealedSendBytes(AsBytes(*padded)); !st) return st;
  for (const auto& part : h_->parts_) {
    if (auto st = sealedSendBytes(AsBytes(part)); !st) return st;
  }

  if (o.Approve) {
    std::string code;
    {
      std::lock_guard lock(h_->mu_);
      code = h_->refusal();
    }
    if (!code.empty()) return std::unexpected(refuse(code));
    emit(Event{.Kind = EventKind::ApprovalWait, .MatchCode = matchCode_});
    auto [actx, acancel] = Context::WithCancel(ctx_);
    bool yes;
    {
      DoneGuard watcher(left_, [c = acancel] { c(std::nullopt); });
      yes = o.Approve(actx, ApprovalRequest{sid_, matchCode_});
    }
    acancel(std::nullopt);
    if (!yes) {
      if (left_.Done()) return std::unexpected(errJoinerLeft);
      if (ctx_.Done()) return std::unexpected(ctxErr());
      return std::unexpected(refuse(kDenied));
    }
  }

  if (std::string code = h_->admit(); !code.empty()) return std::unexpected(refuse(code));
  bool completed = false;
  struct releaser {
    Host& h;
    bool& completed;
    ~releaser() { h.release(completed); }
  } rel{*h_, completed};

  wire::Msg go = wire::Msg::Of(wire::MsgType::Go);
  go.ICE = ice_;
  if (punchOn_) {
    go.Net = myNet();
    go.NetV = 2;
    go.PV = 1;
  }
  if (auto st = sealedSend(go); !st) return st;

  // Wait for the offer; only a punch message, which moves the set-up on, starts the wait over.
  auto deadline = std::chrono::steady_clock::now() + o.offerWait;
  wire::Msg offer;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    auto m = next(left);
    if (!m) return std::unexpected(m.error());
    if (m->Type() != wire::MsgType::Enc) continue;
    auto plain = opener_->Open(m->C);
    if (!plain) return std::unexpected(MakeSessionError(kProtocol));
    auto inner = wire::Decode(AsString(*plain));
    if (!inner) return std::unexpected(MakeSessionError(kProtocol));
    if (inner->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(inner->Code));
    if (inner->Type() == wire::MsgType::Offer) {
      offer = std::move(*inner);
      break;
    }
    if (inner->Type() == wire::MsgType::Punch && punchOn_ && !punched_) {
      punched_ = true;
      punchBridge_ = hostPunch(
          ctx_, myNet(), [this] { return pm_ && pm_->door(); }, skeys_.Sig,
          [this](const wire::Msg& msg) { return sealedSend(msg); }, *inner, [this](const Event& ev) { emit(ev); });
      deadline = std::chrono::steady_clock::now() + o.offerWait;
    }
  }

  auto st = transfer(offer);
  if (st) completed = true;
  return st;
}

void hostSession::closeDirect() {
  if (pm_) pm_->close();
  if (punchBridge_) punchBridge_->Close();
}

Status hostSession::transfer(const wire::Msg& offer) {
  const HostOptions& o = h_->opts_;
  uint32_t start = 0;
  if (!h_->fid_.empty() && offer.Start && *offer.Start > 0) {
    if (o.Meta.Size < 0 || int64_t(*offer.Start) > wire::LastChunk(o.Meta.Size)) {
      return std::unexpected(MakeSessionError(kProtocol));
    }
    start = *offer.Start;
  }
  std::string mine = myNet();
  report_->nets(mine, offer.Net);
  emit(Event{.Kind = EventKind::Connecting, .Net = mine, .PeerNet = offer.Net});
  std::optional<predictor> pred;
  if (wantPredictions(offer.Net, offer.NetV)) pred.emplace();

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
  auto pc = link->pc;
  dc_ = link->dc;
  auto [doneCtx, closeDone] = Context::WithCancel(Context::Background());
  auto [streamCtx, stopStream] = Context::WithCancel(ctx_);
  auto events = newEventQueue();
  auto results = std::make_shared<Chan<Status>>(1);
  std::thread streamer;
  // Everything this step opens is closed on every way out, the stream first.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } clean{[&, pc, closeDone = closeDone, stopStream = stopStream] {
    stopStream(std::nullopt);
    if (streamer.joinable()) streamer.join();
    closeDone(std::nullopt);
    pc->Close();
  }};
  wireEvents(*pc, *dc_, events, doneCtx);
  dc_->SetBufferedAmountLowThreshold(kLowThreshold);
  dc_->OnBufferedAmountLow([low = low_] { low->TrySend(true); });

  std::string remote = offer.SDP;
  if (o.remoteFilter) remote = keepCandidates(remote, o.remoteFilter);
  if (!pc->SetRemoteDescription({rtc::SessionDescription::Type::Offer, remote})) {
    return std::unexpected(refuse(kProtocol));
  }
  addBridge(*pc, punchBridge_.get());
  auto answer = pc->CreateAnswer();
  if (!answer) return std::unexpected(answer.error());
  if (auto st = pc->SetLocalDescription(*answer); !st) return st;
  wire::Msg ans = wire::Msg::Of(wire::MsgType::Answer);
  ans.SDP = localSDP(*pc, o.HideIP);
  if (auto st = sealedSend(ans); !st) return st;

  auto linkDeadline = std::chrono::steady_clock::now() + kLinkWait;
  auto lost = std::make_shared<std::atomic<bool>>(false);
  ConnWatch watch(SystemClock(), [lost] { lost->store(true); });
  bool started = false;
  bool owedDone = false;  // gathering ended while the port map was still out
  bool streamed = false;  // the last chunk went out
  bool doneSeen = false;  // "done" arrived, perhaps before the last chunk went out
  auto nowNs = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  auto finish = [&]() -> Status {
    emit(Event{.Kind = EventKind::Done, .Bytes = bytesSent_.load()});
    return {};
  };

  auto abortAndFail = [&](const Error& cause) -> Status {
    sendAbort(*dc_, paused() ? kReasonPaused : kReasonCancelled);
    return std::unexpected(cause);
  };

  for (;;) {
    // a. stream result
    if (auto r = results->TryRecv()) {
      if (*r) {
        streamed = true;
        lastOut_ = nowNs();
        if (doneSeen) return finish();
      } else if (ctx_.Done() || paused()) {
        return abortAndFail(ctxErr());
      } else {
        sendAbort(*dc_, kReasonReadError);
        return std::unexpected(r->error());
      }
    }
    // A receiver that stops reading, or never confirms, must not hold its slot for ever.
    if (started && (!streamed || !doneSeen) && nowNs() - lastOut_.load() > o.stallWait.count()) {
      return std::unexpected(MakeSessionError(kTimeout));
    }
    // b. connection watch
    if (lost->load() && watch.armed()) return std::unexpected(MakeSessionError(kConnectionLost));
    // d. port map outcome
    if (pm_) {
      if (auto d = pm_->ready()) {
        for (const auto& cm : pm_->end(std::move(*d), *pc)) {
          report_->local(cm.Cand);
          (void)sealedSend(cm);
        }
        pm_->addBridge(*pc);
        if (owedDone) {
          owedDone = false;
          (void)sealedSend(wire::Msg::Of(wire::MsgType::IceDone));
        }
      }
    }
    // e. relayed messages
    while (auto m = in_.TryRecv()) {
      if (m->Type() == wire::MsgType::Enc) {
        auto plain = opener_->Open(m->C);
        if (!plain) {
          if (!started) return std::unexpected(MakeSessionError(kProtocol));
          continue;
        }
        auto inner = wire::Decode(AsString(*plain));
        if (!inner) continue;
        if (o.onSignal) o.onSignal(*inner);
        if (inner->Type() == wire::MsgType::Error) {
          if (!started) return std::unexpected(MakeSessionError(inner->Code));
        } else if (inner->Type() == wire::MsgType::Ice) {
          if (o.remoteFilter && !o.remoteFilter(inner->Cand)) continue;
          report_->remote(inner->Cand);
          addRemoteCandidate(*pc, *inner);
          if (pred) pred->add(*pc, *inner);
        } else if (inner->Type() == wire::MsgType::IceDone) {
          report_->remote("");
        }
      } else if (m->Type() == wire::MsgType::Error) {
        if (!started) return std::unexpected(MakeSessionError(m->Code));
      } else if (m->Type() == wire::MsgType::Leave) {
        if (!started) return std::unexpected(errJoinerLeft);
      }
    }
    // f. link timer
    if (!started && std::chrono::steady_clock::now() >= linkDeadline) return std::unexpected(report_->fail());
    // g. token
    if (ctx_.Done()) {
      if (started) return abortAndFail(ctxErr());
      return std::unexpected(ctxErr());
    }
    // c. engine events
    auto ev = events->RecvFor(ctx_, kTick);
    if (!ev || !ev->has_value()) continue;
    LinkEvent& e = **ev;
    switch (e.kind) {
      case LinkEventKind::Open: {
        if (started) break;
        transferring_ = true;
        emit(Event{.Kind = EventKind::Connected, .MatchCode = matchCode_, .Path = pathText(selectedPair(*pc))});
        auto content = o.Open();
        if (!content) {
          sendAbort(*dc_, kReasonCannotOpen);
          return std::unexpected(content.error());
        }
        streamer = std::thread([this, c = std::shared_ptr<Content>(std::move(*content)), start, results,
                                sctx = streamCtx] {
          auto st = stream(*c, start, sctx);
          (void)c->Close();
          results->TrySend(std::move(st));
        });
        lastOut_ = nowNs();
        started = true;
        break;
      }
      case LinkEventKind::Message: {
        if (!e.text) break;
        auto m = wire::Decode(AsString(e.data));
        if (!m) break;
        if (m->Type() == wire::MsgType::Abort) return std::unexpected(abortError("receiver", m->Reason));
        if (m->Type() == wire::MsgType::Progress && m->Bytes) {
          // The receiver's count is only shown, and only when it can be true.
          int64_t b = *m->Bytes;
          if (b >= 0 && (o.Meta.Size < 0 || b <= o.Meta.Size)) {
            emit(Event{.Kind = EventKind::Progress, .Bytes = b, .Total = o.Meta.Size});
          }
        } else if (m->Type() == wire::MsgType::Done) {
          // A download counts only once everything went out.
          if (streamed) return finish();
          doneSeen = true;
        }
        break;
      }
      case LinkEventKind::State: {
        if (started) {
          bool dead = watch.update(e.state, [&](WatchEvent w) {
            emit(Event{.Kind = w == WatchEvent::Interrupted ? EventKind::Interrupted : EventKind::Resumed});
          });
          if (dead) {
            // The engine ends a link whose peer broke the channel's rules: that is the peer's fault.
            if (dc_ && dc_->Failure()) return std::unexpected(MakeSessionError(kProtocol));
            return std::unexpected(MakeSessionError(kConnectionLost));
          }
        } else {
          report_->iceState(int(e.state));
          if (e.state == rtc::PeerConnectionState::Failed) return std::unexpected(report_->fail());
          if (e.state == rtc::PeerConnectionState::Closed) return std::unexpected(MakeSessionError(kProtocol));
        }
        break;
      }
      case LinkEventKind::Candidate: {
        if (!e.cand) {
          report_->local("");
          if (pm_ && pm_->pending()) {
            owedDone = true;
            break;
          }
          // A lost service connection must not stop a link that may already work.
          (void)sealedSend(wire::Msg::Of(wire::MsgType::IceDone));
          break;
        }
        auto cm = candidateMsg(*e.cand, o.HideIP);
        if (!cm) break;
        report_->local(cm->Cand);
        (void)sealedSend(*cm);
        break;
      }
    }
  }
}

Status hostSession::stream(Content& content, uint32_t start, const Context& sctx) {
  const int64_t size = h_->opts_.Meta.Size;
  int64_t pos = int64_t(start) * int64_t(wire::kChunkSize);
  Bytes buf(wire::kChunkSize);
  if (start > 0) {
    if (content.CanSeek()) {
      if (auto st = content.Seek(pos); !st) return st;
    } else {
      for (int64_t skip = pos; skip > 0;) {
        auto n = content.Read(std::span<uint8_t>(buf.data(), size_t(std::min<int64_t>(skip, int64_t(wire::kChunkSize)))));
        if (!n || *n == 0) return Fail("file shrank while sending");
        skip -= int64_t(*n);
      }
    }
  }
  bytesSent_ = pos;
  wire::ChunkSealer sealer(skeys_.File);
  Bytes frame;
  frame.reserve(wire::kMaxFrame);
  uint32_t index = start;
  for (;;) {
    size_t fill = 0;
    bool ended = false;
    while (fill < buf.size()) {
      auto n = content.Read(std::span<uint8_t>(buf.data() + fill, buf.size() - fill));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      fill += *n;
    }
    pos += int64_t(fill);
    bool last;
    if (size >= 0) {
      if (pos > size) return Fail("file grew while sending");
      last = pos == size;
      if (!last && ended) return Fail("file shrank while sending");
    } else {
      last = ended;
    }
    if (auto st = sealer.SealInto(index, last ? wire::kLastChunk : 0, ByteView(buf.data(), fill), frame); !st) {
      return st;
    }
    if (dc_->BufferedAmount() > kHighWater) {
      while (dc_->BufferedAmount() > kLowThreshold) {
        if (sctx.Done()) return std::unexpected(*sctx.Err());
        (void)low_->RecvFor(sctx, std::chrono::milliseconds(100));
      }
    }
    if (last && !claimLast()) return std::unexpected(ctxErr());
    if (auto st = dc_->Send(frame); !st) return st;
    bytesSent_ = pos;
    lastOut_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (last) return {};
    if (index == UINT32_MAX) return Fail("chunk index overflow");
    ++index;
  }
}

}  // namespace qf::peer
