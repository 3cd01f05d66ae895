// The peer connection: offer and answer, candidates, states, and the one channel.
#include <openssl/rand.h>

#include <chrono>

#include "rtc/layers.h"
#include "rtc/sdp.h"

namespace qf::rtc {
namespace detail {

using Clock_ = std::chrono::steady_clock;

static bool isLoopback(const std::string& address) { return address.starts_with("127.") || address == "::1"; }

// What PeerConnection and its DataChannel share. Datagrams climb from ice through onPacket to dtls
// and sctp. State changes go through setState, user callbacks through call. Both take mu
// themselves, so neither may be entered with it held.
struct Conn : std::enable_shared_from_this<Conn> {
  Settings settings;
  // Each layer keeps a raw pointer to the one below, so the order here matters: members are
  // destroyed in reverse, sctp first and ice last.
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpTransport> sctp;

  mutable std::mutex mu;  // everything below
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::optional<ICECandidate>)> onCandidate;
  std::function<void()> onOpen, onLow, onClose;
  std::function<void(DataChannelMessage)> onMessage;

  PeerConnectionState state = PeerConnectionState::New;
  // Set by close() alone, when the user ends the connection. A close by the peer sets state to
  // Closed and leaves this false.
  bool closed = false;
  bool haveChannel = false;
  std::string label;
  uint16_t channelID = 0;
  // Empty until a description is applied, then true if we offered and false if the peer did.
  // Comparing it with == false or == true is therefore not the same as testing for a value: an
  // empty one equals neither.
  std::optional<bool> offerer;
  bool localSet = false;
  std::optional<SdpInfo> local;   // with the candidates gathered so far
  std::optional<SdpInfo> remote;
  SessionDescription::Type localType = SessionDescription::Type::Offer;
  uint64_t sessionID = 0;
  // True once SetLocalDescription has decided to start gathering, and never reset. Remote
  // candidates are held back until then.
  bool gathering = false;
  // Remote candidates that came too early. Whichever of SetLocalDescription and
  // SetRemoteDescription completes the pair swaps them out under mu and applies them.
  std::vector<ICECandidateInit> pendingRemote;
  bool iceUp = false;
  bool dtlsStarted = false;
  bool dtlsUp = false;
  // Steady clock ticks of the last non-empty datagram, of any protocol. Only tick() judges by it.
  std::atomic<int64_t> lastRecv{Clock_::now().time_since_epoch().count()};  // any thread
  DtlsTransport::Plain rxPlain;  // the incoming path's, on the loop thread only
  std::optional<Error> failure;  // under mu
  // The peer's close came while reading was paused: it is reported once what waits is read.
  std::atomic<bool> closeDeferred{false};
  // When tick() last moved to Disconnected. Only tick() uses it, on the loop thread, so it needs
  // no lock.
  Clock_::time_point downSince{};

  // Runs a user callback outside the lock, unless closed.
  template <typename F, typename... A>
  void call(F Conn::*fn, A&&... args) {
    // The function is copied under the lock and run after it, so a callback may call back into the
    // connection without deadlock. The price is that one already copied can still run just after
    // close() has cleared the original.
    F f;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      f = this->*fn;
    }
    if (f) f(std::forward<A>(args)...);
  }

  void setState(PeerConnectionState s) {
    {
      std::lock_guard lk(mu);
      // Failed and Closed are final: whichever comes first stays, and a repeated state is not
      // reported twice.
      if (closed || state == s || state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) return;
      state = s;
    }
    // Nothing sent will be acknowledged any more: whoever waits for that stops.
    if ((s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) && sctp) sctp->lowerEnded();
    // call() takes mu again, so the lock above has to be released by now.
    call(&Conn::onState, s);
  }

  void onPacket(const uint8_t* p, size_t n);
  void onIceState(IceState s);
  void onChannelFailure(Error why);
  void onResumed();
  SctpTransport::PathOptions pathOptions(size_t peerMaxDatagram);
  void startDtlsIfReady();
  void tick();
  Status applyRemoteCandidate(const ICECandidateInit& c);
  void close();
};

void Conn::onPacket(const uint8_t* p, size_t n) {
  if (n == 0) return;
  // Counted before the DTLS filter, so other traffic on the path also shows that the peer is
  // alive.
  lastRecv.store(Clock_::now().time_since_epoch().count(), std::memory_order_relaxed);
  // DTLS records begin with a content type from 20 to 63. STUN, which begins with 0 to 3, is
  // dropped here.
  if (p[0] < 20 || p[0] > 63) return;  // not DTLS
  DtlsTransport::Plain& plain = rxPlain;
  plain.clear();
  auto ev = dtls->input(p, n, plain);
  if (ev == DtlsTransport::Event::Failed) {
    setState(PeerConnectionState::Failed);
    return;
  }
  // Handled before the records below, because the datagram that completes the handshake may also
  // carry SCTP packets, and input needs the association started. SCTP is started nowhere else, so
  // the channel has to exist before the handshake ends.
  if (ev == DtlsTransport::Event::Connected) {
    bool start = false;
    // The ports come from the two descriptions. 5000, the one baseInfo announces, stands in where
    // a description is absent.
    int lport = 5000, rport = 5000;
    size_t peerMaxDatagram = 0;
    {
      std::lock_guard lk(mu);
      dtlsUp = true;
      start = !closed && remote.has_value();
      if (remote) rport = remote->sctpPort;
      if (remote) peerMaxDatagram = remote->maxDatagram;
      if (local) lport = local->sctpPort;
    }
    // Reported before SCTP starts, so the user sees Connected before the channel opens.
    setState(PeerConnectionState::Connected);
    if (start && sctp) {
      if (!sctp->start(lport, rport, pathOptions(peerMaxDatagram))) setState(PeerConnectionState::Failed);
    }
  }
  size_t start = 0;
  // Each entry of ends is the offset just past one record: with ends of 100 and 250, SCTP gets
  // bytes 0 to 99 and then 100 to 249.
  for (size_t end : plain.ends) {
    if (sctp) sctp->input(plain.data.data() + start, end - start);
    start = end;
  }
  if (ev == DtlsTransport::Event::Closed) {
    if (sctp) sctp->servicePending();  // what came before the close is delivered before it
    if (sctp && sctp->receivePaused()) {
      // onResumed picks this up. Both run on the loop thread, so a resume arriving between the
      // check above and this store is still served afterwards and finds the flag set.
      closeDeferred = true;
    } else {
      setState(PeerConnectionState::Closed);
    }
  }
}

// Only a peer of ours (it announced the largest datagram it reads) is probed for larger
// packets; any other keeps 1200 bytes, and its checksums.
SctpTransport::PathOptions Conn::pathOptions(size_t peerMaxDatagram) {
  SctpTransport::PathOptions o;
  o.recordOverhead = dtls->recordOverhead();
  // Zero means the peer announced no limit. The ladder stays empty, checksums stay on and the
  // socket's fragmentation setting is left alone.
  if (peerMaxDatagram == 0) return o;
  o.noChecksum = true;
  // IP and UDP headers: 28 bytes for IPv4, also assumed when no pair is known, and 48 for IPv6. A
  // relayed local candidate makes that 64 or 84.
  size_t ipOverhead = 20 + 8;
  if (auto pair = ice->selectedPair()) {
    if (pair->local.address.find(':') != std::string::npos) ipOverhead = 40 + 8;
    if (pair->local.type == "relay") ipOverhead += 36;  // a TURN Send indication's framing
    // Needs the setting and loopback at both ends. One end alone says nothing about the rest of
    // the path.
    o.sameHost = settings.loopbackPathFixed && isLoopback(pair->local.address) && isLoopback(pair->remote.address);
  }
  o.ladder = probeLadder(ipOverhead, o.recordOverhead, peerMaxDatagram);
  // Without this an oversized probe could arrive in fragments and pass for proof that the path
  // carries its size.
  ice->setDontFragment();
  return o;
}

void Conn::onResumed() {
  // Reading may have been paused again before this ran. The close then stays deferred until the
  // next resume.
  if (sctp->receivePaused()) return;
  // The exchange clears the flag as it reads it, so a deferred close is reported once.
  if (closeDeferred.exchange(false)) setState(PeerConnectionState::Closed);
}

// ICE only contributes Connecting and Failed. Connected waits for the DTLS handshake, and
// Disconnected is decided by tick() from silence on the link.
void Conn::onIceState(IceState s) {
  switch (s) {
    case iceChecking: setState(PeerConnectionState::Connecting); break;
    case iceConnected: {
      {
        // Scoped so that mu is free again when startDtlsIfReady locks it.
        std::lock_guard lk(mu);
        iceUp = true;
      }
      startDtlsIfReady();
      break;
    }
    case iceFailed: setState(PeerConnectionState::Failed); break;
    default: break;
  }
}

// The peer broke the channel's rules: the connection ends, and the channel's user can ask why.
void Conn::onChannelFailure(Error why) {
  {
    std::lock_guard lk(mu);
    // Only the first reason is kept, and none is recorded once the user has closed.
    if (closed || failure) return;
    // Stored before the state changes, so a handler told of Closed can already read it through
    // DataChannel::Failure.
    failure = std::move(why);
  }
  dtls->shutdown();  // the peer learns at once
  setState(PeerConnectionState::Closed);
}

// Called when ICE connects and after each description is applied, since these can finish in any
// order. The call that finds ICE up and both descriptions present starts the handshake, and
// dtlsStarted turns the later ones away.
void Conn::startDtlsIfReady() {
  bool client = false;
  {
    std::lock_guard lk(mu);
    if (closed || dtlsStarted || !iceUp || !remote || !local) return;
    dtlsStarted = true;
    // The side that answered "active" (or was told "passive") starts the handshake.
    bool weOffered = offerer.value_or(false);
    // If we offered "actpass" and the answer says "active", the peer is the client and we wait. If
    // it says "passive", we send the hello. When answering, our own "active" makes us the client.
    client = weOffered ? remote->setup == "passive" : local->setup == "active";
    if (!weOffered && local->setup == "actpass") client = true;
  }
  lastRecv.store(Clock_::now().time_since_epoch().count(), std::memory_order_relaxed);
  dtls->start(client);
}

// Every 100 ms on the loop thread: DTLS retransmissions and the link's liveness.
void Conn::tick() {
  dtls->onTimer();
  PeerConnectionState s;
  {
    std::lock_guard lk(mu);
    // Copied so that mu is free when setState takes it below.
    s = state;
  }
  auto now = Clock_::now();
  auto idle = now - Clock_::time_point(Clock_::duration(lastRecv.load(std::memory_order_relaxed)));
  // Five seconds of silence mean Disconnected, and thirty more mean Failed. If the last datagram
  // came at 0 s, the state changes just after 5 s and again just after 35 s.
  if (s == PeerConnectionState::Connected && idle > std::chrono::seconds(5)) {
    downSince = now;
    setState(PeerConnectionState::Disconnected);
  } else if (s == PeerConnectionState::Disconnected) {
    // Checked before the 30 second limit, so a datagram that arrives late still brings the
    // connection back. Being stricter than the 5 seconds above, it asks for fresh traffic.
    if (idle < std::chrono::seconds(2)) {
      setState(PeerConnectionState::Connected);
    } else if (now - downSince > std::chrono::seconds(30)) {
      setState(PeerConnectionState::Failed);
    }
  }
}

// Accepts a bare candidate line or a whole SDP attribute: "a=candidate:..." with its line ending
// is cut down to "candidate:...". A line with nothing left marks the end of the peer's candidates.
// Call it without mu, and only once remote credentials are set.
Status Conn::applyRemoteCandidate(const ICECandidateInit& c) {
  std::string line = c.candidate;
  if (line.starts_with("a=")) line.erase(0, 2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) {
    ice->remoteGatheringDone();
    return {};
  }
  return ice->addRemoteCandidate(line);
}

void Conn::close() {
  {
    std::lock_guard lk(mu);
    // Makes repeated calls harmless: PeerConnection::Close and the destructor both end up here.
    if (closed) return;
    closed = true;
    // Dropping the callbacks also releases what they captured, which may include the connection
    // itself. The user gets no Closed callback for a close of their own.
    onState = nullptr;
    onCandidate = nullptr;
    onOpen = onLow = onClose = nullptr;
    onMessage = nullptr;
  }
  // Taken down from the top, because SCTP's orderly shutdown still sends through DTLS and ICE. It
  // waits for the peer only if the handshake finished, since before that there is nobody to
  // answer. mu is free here, as callbacks from the layers may need it.
  if (sctp) sctp->close(dtlsUp ? 300 : 0);
  if (dtls) dtls->shutdown();
  if (ice) ice->close();
}

void injectDatagram(PeerConnection& pc, const uint8_t* data, size_t len, bool afterDtls) {
  Conn* c = pc.c_.get();
  // Through the same path as datagrams from the network, on the loop thread.
  c->ice->runOnLoop([&] {
    if (!afterDtls) {
      c->onPacket(data, len);
    } else if (c->sctp) {
      // SctpTransport::input takes a writable buffer, so the caller's const data is copied first.
      Bytes packet(data, data + len);
      c->sctp->input(packet.data(), packet.size());
    }
    // Plays the part of onBatchEnd, which follows packets from the network: without it, what the
    // packet made readable would wait.
    if (c->sctp) c->sctp->servicePending();
  });
}

Status sendUnended(DataChannel& dc, ByteView piece) {
  if (!dc.c_->sctp) return Fail("no channel");
  return dc.c_->sctp->sendUnended(piece);
}

}  // namespace detail

using detail::Conn;

// ---- PeerConnection ----

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const Settings& settings,
                                                            const std::vector<IceServerURLs>& servers) {
  auto c = std::make_shared<Conn>();
  c->settings = settings;
  // The callbacks hold a plain pointer. A shared one would make a cycle, with Conn owning the
  // layers and their callbacks owning Conn, and nothing would be freed.
  Conn* raw = c.get();
  detail::IceTransport::Callbacks cb;
  cb.onPacket = [raw](const uint8_t* p, size_t n) { raw->onPacket(p, n); };
  cb.onBatchEnd = [raw] {
    if (raw->sctp) raw->sctp->servicePending();
  };
  cb.onCandidate = [raw](std::optional<ICECandidate> cand) {
    {
      std::lock_guard lk(raw->mu);
      // Each candidate gets the mid of our description and is added to it, so LocalDescription
      // grows as gathering proceeds. An empty one means gathering is over.
      if (raw->local) {
        if (cand) {
          cand->mid = raw->local->mid;
          raw->local->candidates.push_back(cand->line);
        } else {
          raw->local->endOfCandidates = true;
        }
      }
    }
    raw->call(&Conn::onCandidate, cand);
  };
  cb.onState = [raw](detail::IceState s) { raw->onIceState(s); };
  auto ice = detail::IceTransport::New(settings, servers, std::move(cb));
  if (!ice) return Fail(ice.error());
  c->ice = std::move(*ice);
  auto dtls = detail::DtlsTransport::New(c->ice.get());
  if (!dtls) {
    // The ICE callbacks point at the Conn that is released on return, so ICE is stopped first.
    c->ice->close();
    return Fail(dtls.error());
  }
  c->dtls = std::move(*dtls);
  RAND_bytes(reinterpret_cast<unsigned char*>(&c->sessionID), sizeof c->sessionID);
  // Clears the top two bits, so the id stays below 2^62 and also fits a signed 64-bit integer.
  c->sessionID &= 0x3fffffffffffffffULL;
  detail::sctpStart();
  // Set up only after dtls is in place, since tick() uses it unchecked. Returning true keeps the
  // timer going until ICE closes.
  c->ice->every(100, [raw] {
    raw->tick();
    return true;
  });
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(c)));
}

// A DataChannel shares the Conn and may outlive this object, so the layers are closed explicitly
// instead of being left to the last owner.
PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::Close() { c_->close(); }

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string_view label, uint16_t id) {
  std::lock_guard lk(c_->mu);
  if (c_->closed) return Fail("peer connection is closed");
  // haveChannel is never reset, so closing the channel does not make room for another.
  if (c_->haveChannel) return Fail("only one data channel per connection");
  if (id != 0) return Fail("the channel must use stream 0");
  c_->haveChannel = true;
  c_->label = std::string(label);
  c_->channelID = id;
  Conn* raw = c_.get();
  detail::SctpTransport::Callbacks cb;
  cb.onOpen = [raw] { raw->call(&Conn::onOpen); };
  cb.onMessage = [raw](DataChannelMessage m) { raw->call(&Conn::onMessage, std::move(m)); };
  cb.onBufferedLow = [raw] { raw->call(&Conn::onLow); };
  cb.onClose = [raw] { raw->call(&Conn::onClose); };
  // This and onResumed go to Conn itself, not to a user callback, because they change the
  // connection's state.
  cb.onFailure = [raw](Error why) { raw->onChannelFailure(std::move(why)); };
  cb.onResumed = [raw] { raw->onResumed(); };
  c_->sctp = std::make_unique<detail::SctpTransport>(c_->dtls.get(), c_->settings.maxMessageSize, std::move(cb));
  return std::make_shared<DataChannel>(c_);
}

namespace {

// The fields offers and answers have in common, without candidates. SetLocalDescription later
// compares ufrag and fingerprint with the same sources. Announcing maxDatagram is what lets a peer
// of ours probe for larger packets.
SdpInfo baseInfo(Conn& c, std::string setup, std::string mid) {
  SdpInfo i;
  i.ufrag = c.ice->ufrag();
  i.pwd = c.ice->pwd();
  i.fingerprintAlg = "sha-256";
  i.fingerprint = c.dtls->fingerprint();
  i.setup = std::move(setup);
  i.mid = std::move(mid);
  i.sctpPort = 5000;
  i.maxMessageSize = c.settings.maxMessageSize;
  i.maxDatagram = detail::kMaxDatagram;
  return i;
}

}  // namespace

Result<SessionDescription> PeerConnection::CreateOffer() {
  std::lock_guard lk(c_->mu);
  if (c_->closed) return Fail("peer connection is closed");
  // Creating an offer changes no state: the role is fixed only when a description is applied, so
  // this may be called repeatedly.
  if (c_->offerer == false) return Fail("cannot offer after an offer was received");
  auto info = baseInfo(*c_, "actpass", "0");
  return SessionDescription{SessionDescription::Type::Offer, buildSdp(info, c_->sessionID)};
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  std::lock_guard lk(c_->mu);
  if (c_->closed) return Fail("peer connection is closed");
  if (!c_->remote || c_->offerer != false) return Fail("no remote offer to answer");
  // An offer of "actpass" or "passive" is answered with "active", which makes us the DTLS client.
  // Only an offer of "active" leaves us passive.
  std::string setup = c_->remote->setup == "active" ? "passive" : "active";
  auto info = baseInfo(*c_, setup, c_->remote->mid);
  return SessionDescription{SessionDescription::Type::Answer, buildSdp(info, c_->sessionID)};
}

Status PeerConnection::SetLocalDescription(const SessionDescription& d) {
  auto parsed = parseSdp(d.sdp);
  if (!parsed) return Fail(Error::Context("set local description", parsed.error()));
  std::vector<ICECandidateInit> pending;
  bool startGather = false;
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return Fail("peer connection is closed");
    if (c_->localSet) return Fail("set local description: renegotiation is not supported");
    bool offer = d.type == SessionDescription::Type::Offer;
    if (offer && c_->offerer == false) return Fail("set local description: offer in the wrong state");
    // An answer needs the offerer to be exactly false, which only SetRemoteDescription sets, on
    // taking an offer.
    if (!offer && c_->offerer != false) return Fail("set local description: answer without a remote offer");
    if (parsed->ufrag != c_->ice->ufrag() || parsed->fingerprint != c_->dtls->fingerprint()) {
      return Fail("set local description: not a description of this connection");
    }
    c_->offerer = offer;
    c_->localSet = true;
    c_->localType = d.type;
    // Candidates in the given text are ignored. The local list is filled from the onCandidate
    // callback alone, so none is listed twice.
    parsed->candidates.clear();
    parsed->endOfCandidates = false;
    // Has to be in place before gather() runs, because candidates are recorded only when there is
    // a local description.
    c_->local = *parsed;
    // The offering side takes ICE's controlling role.
    c_->ice->setControlling(offer);
    startGather = !c_->gathering;
    c_->gathering = true;
    // Without a remote description there are no credentials to use the candidates with, so they
    // stay queued for SetRemoteDescription.
    if (c_->remote) pending.swap(c_->pendingRemote);
  }
  // Called without mu, which the candidate callback locks.
  if (startGather) {
    if (auto s = c_->ice->gather(); !s) return Fail(Error::Context("set local description", s.error()));
  }
  // A candidate that cannot be applied is skipped: one bad line does not fail the whole
  // description.
  for (const auto& p : pending) (void)c_->applyRemoteCandidate(p);
  c_->startDtlsIfReady();
  return {};
}

Status PeerConnection::SetRemoteDescription(const SessionDescription& d) {
  auto parsed = parseSdp(d.sdp);
  if (!parsed) return Fail(Error::Context("set remote description", parsed.error()));
  // Our own side announces sha-256 too, and the remote fingerprint is handed to DTLS without
  // naming an algorithm.
  if (parsed->fingerprintAlg != "sha-256") return Fail("set remote description: unsupported fingerprint algorithm");
  std::vector<ICECandidateInit> pending;
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return Fail("peer connection is closed");
    if (c_->remote) return Fail("set remote description: renegotiation is not supported");
    bool offer = d.type == SessionDescription::Type::Offer;
    if (offer && c_->offerer == true) return Fail("set remote description: offer in the wrong state");
    if (!offer && c_->offerer != true) return Fail("set remote description: answer without a local offer");
    // Taking an offer makes us the answerer. For an answer the role is already true.
    if (offer) c_->offerer = false;
    c_->remote = *parsed;
    if (c_->gathering) pending.swap(c_->pendingRemote);
  }
  // Credentials and fingerprint go in before the peer's candidates are applied below.
  if (auto s = c_->ice->setRemoteCredentials(parsed->ufrag, parsed->pwd); !s) {
    return Fail(Error::Context("set remote description", s.error()));
  }
  c_->dtls->setRemoteFingerprint(parsed->fingerprint);
  bool gathering;
  {
    // Read again, because SetLocalDescription may have run since the first lock. When answering,
    // gathering is normally still false: the offer's candidates are queued here and applied by
    // SetLocalDescription. When offering, it is already true and they are applied at once.
    std::lock_guard lk(c_->mu);
    gathering = c_->gathering;
    if (!gathering) {
      for (const auto& line : parsed->candidates) c_->pendingRemote.push_back({line, std::nullopt, std::nullopt});
      if (parsed->endOfCandidates) c_->pendingRemote.push_back({"", std::nullopt, std::nullopt});
    }
  }
  if (gathering) {
    // Candidates that arrived ahead of the description go first, then those it lists.
    for (const auto& p : pending) (void)c_->applyRemoteCandidate(p);
    for (const auto& line : parsed->candidates) (void)c_->applyRemoteCandidate({line, std::nullopt, std::nullopt});
    if (parsed->endOfCandidates) c_->ice->remoteGatheringDone();
  }
  c_->startDtlsIfReady();
  return {};
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lk(c_->mu);
  if (!c_->local) return std::nullopt;
  // Built anew on each call with the candidates gathered so far, so it can differ from the text
  // that was set.
  return SessionDescription{c_->localType, buildSdp(*c_->local, c_->sessionID)};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard lk(c_->mu);
  if (!c_->remote) return std::nullopt;
  auto t = c_->offerer == false ? SessionDescription::Type::Offer : SessionDescription::Type::Answer;
  // Rebuilt from the parsed fields, not the peer's own text, with a session id of 0. Candidates
  // that came through AddICECandidate are not in it.
  return SessionDescription{t, buildSdp(*c_->remote, 0)};
}

Status PeerConnection::AddICECandidate(const ICECandidateInit& c) {
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return Fail("peer connection is closed");
    // Success here means only that the candidate was queued. If it proves unusable later, that
    // error is dropped.
    if (!c_->remote || !c_->gathering) {
      c_->pendingRemote.push_back(c);
      return {};
    }
  }
  return c_->applyRemoteCandidate(c);
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lk(c_->mu);
  // close() leaves state as it was, so closed has to be looked at first.
  return c_->closed ? PeerConnectionState::Closed : c_->state;
}

std::optional<CandidatePair> PeerConnection::SelectedCandidatePair() const {
  {
    std::lock_guard lk(c_->mu);
    // Nothing is reported before the handshake is over or without a channel, even if ICE has
    // already chosen a pair.
    if (c_->closed || !c_->dtlsUp || !c_->sctp) return std::nullopt;
  }
  return c_->ice->selectedPair();
}

// Replaces the previous handler and does not replay the current state. One set after Close is
// never run, as call() checks closed.
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lk(c_->mu);
  c_->onState = std::move(fn);
}

void PeerConnection::OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) {
  std::lock_guard lk(c_->mu);
  c_->onCandidate = std::move(fn);
}

// ---- DataChannel ----

std::string DataChannel::Label() const {
  std::lock_guard lk(c_->mu);
  return c_->label;
}

uint16_t DataChannel::ID() const { return c_->channelID; }

DataChannel::ReadyState DataChannel::State() const {
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return ReadyState::Closed;
  }
  return c_->sctp && c_->sctp->open() ? ReadyState::Open : ReadyState::Connecting;
}

// sctp needs no null check here, because CreateDataChannel sets it before the DataChannel exists.
// mu covers only the check, not the send, as SCTP's callbacks lock it too.
Status DataChannel::Send(ByteView data) {
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return Fail("data channel is closed");
  }
  return c_->sctp->send(data, false);
}

Status DataChannel::SendText(std::string_view text) {
  {
    std::lock_guard lk(c_->mu);
    if (c_->closed) return Fail("data channel is closed");
  }
  return c_->sctp->send(AsBytes(text), true);
}

size_t DataChannel::BufferedAmount() const { return c_->sctp ? c_->sctp->buffered() : 0; }

DataChannel::PacketSizes DataChannel::Packets() const {
  // Without a transport this gives the base packet size, with no datagram or chunk size known.
  if (!c_->sctp) return {detail::kBasePathMtu + detail::kSctpCommonHeader, 0, false, 0};
  return {c_->sctp->packetSize(), c_->sctp->datagramSize(), c_->sctp->searching(), c_->sctp->chunkSize()};
}

// With no channel nothing was ever sent, so there is nothing left to wait for.
bool DataChannel::Delivered() const { return !c_->sctp || c_->sctp->delivered(); }

bool DataChannel::WaitDelivered(std::chrono::steady_clock::duration limit) const {
  if (!c_->sctp) return true;
  return c_->sctp->waitDelivered(std::chrono::steady_clock::now() + limit);
}

void DataChannel::SetBufferedAmountLowThreshold(size_t n) {
  if (c_->sctp) c_->sctp->setLowThreshold(n);
}

void DataChannel::OnBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard lk(c_->mu);
  c_->onLow = std::move(fn);
}

void DataChannel::OnOpen(std::function<void()> fn) {
  std::lock_guard lk(c_->mu);
  c_->onOpen = std::move(fn);
}

void DataChannel::OnMessage(std::function<void(DataChannelMessage)> fn) {
  std::lock_guard lk(c_->mu);
  c_->onMessage = std::move(fn);
}

void DataChannel::OnClose(std::function<void()> fn) {
  std::lock_guard lk(c_->mu);
  c_->onClose = std::move(fn);
}

// Resuming leads to Conn::onResumed, which reports a close the peer sent in the meantime.
void DataChannel::SetReceivePaused(bool paused) {
  if (c_->sctp) c_->sctp->setReceivePaused(paused);
}

// Set only when the peer broke the channel's rules, and still readable after the connection is
// closed.
std::optional<Error> DataChannel::Failure() const {
  std::lock_guard lk(c_->mu);
  return c_->failure;
}

// Ends SCTP alone, giving the peer up to 300 ms. DTLS and ICE stay up until the peer connection is
// closed.
void DataChannel::Close() {
  if (c_->sctp) c_->sctp->close(300);
}

}  // namespace qf::rtc
