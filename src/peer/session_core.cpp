/*
 * Carries the signaling of one session and drives its link loop. Outgoing messages are encoded,
 * sealed into an Enc message, encoded again as the payload of a Sig frame and handed to the
 * service; incoming frames are unwrapped in the reverse order. Plain exchanges come first, then
 * keys() must run before anything is sealed or opened. Messages opened while the session waits for
 * a helper collect in early_, which nextSealed and runLink drain before they look at the queue.
 */
#include "peer/session_core.h"

#include "peer/errors.h"
#include "peer/signal.h"

namespace qf::peer {

namespace {
using steady = std::chrono::steady_clock;
Error proto() { return MakeSessionError(kProtocol); }
}  // namespace

// Sorts a frame by type without opening any envelope, so it works before the keys exist. A Sig
// whose payload does not decode becomes Bad, and other frame types keep the default Other.
Relayed relayedOf(const wire::Msg& frame) {
  Relayed r;
  if (frame.Type() == wire::MsgType::Leave) {
    r.Kind = RelayedKind::Left;
  } else if (frame.Type() == wire::MsgType::Sig) {
    auto inner = decodePayload(frame.D);
    if (inner) {
      r.Kind = RelayedKind::Peer;
      r.Msg = std::move(*inner);
    } else {
      r.Kind = RelayedKind::Bad;
    }
  }
  return r;
}

// Both directions use the same key and are told apart by the byte given for sealing and for
// opening. Until this has run the two optionals are empty and must not be dereferenced.
void SessionCore::keys(const wire::Key& sig, uint8_t sealAs, uint8_t openAs) {
  sealer_.emplace(sig, sealAs);
  opener_.emplace(sig, openAs);
}

Status SessionCore::sig(const wire::Msg& m) {
  wire::Msg out = wire::Msg::Of(wire::MsgType::Sig);
  out.SID = o_.sid;
  out.D = m.Encode();
  return o_.send(out);
}

Status SessionCore::sealedSendBytes(ByteView plain) {
  // The lock covers both sealing and sending. Were it released in between, two threads could seal
  // A then B but send B first.
  std::lock_guard lock(sealMu_);
  wire::Msg enc = wire::Msg::Of(wire::MsgType::Enc);
  enc.C = sealer_->Seal(plain);
  return sig(enc);
}

Status SessionCore::sealedSend(const wire::Msg& m) { return sealedSendBytes(AsBytes(m.Encode())); }

Result<wire::Msg> SessionCore::nextPlain(SteadyTime deadline) {
  for (;;) {
    auto e = o_.queue->Wait(o_.ctx, deadline);
    if (!e) return std::unexpected(e.error());
    if (!e->has_value()) return std::unexpected(MakeSessionError(kTimeout));
    // Before the link only relayed messages matter; a port map outcome is taken once it exists.
    if ((*e)->Kind == SessionEventKind::SignalEnd) return std::unexpected(*(*e)->Err);
    // Events of other kinds are consumed and dropped here. The deadline is an absolute time, so
    // skipping them does not lengthen the wait.
    if ((*e)->Kind != SessionEventKind::Signal) continue;
    Relayed r = relayedOf((*e)->Msg);
    switch (r.Kind) {
      case RelayedKind::Peer: return std::move(r.Msg);
      case RelayedKind::Left:
        if (o_.policy.leaveEnds) return std::unexpected(errReceiverLeft);
        break;
      case RelayedKind::Bad: {
        if (o_.policy.badPayloadFails) return std::unexpected(proto());
        // The unreadable payload is handed back as if the peer had sent a protocol error. While
        // nextSealed still accepts plain messages it turns this into a session error; after a
        // sealed message has opened it skips it.
        wire::Msg bad = wire::Msg::Of(wire::MsgType::Error);
        bad.Code = kProtocol;
        return bad;
      }
      case RelayedKind::Other: break;
    }
  }
}

Result<wire::Msg> SessionCore::nextSealed(SteadyTime deadline, Duration extend) {
  // Held messages were already opened by keep(), so they are returned without consulting the
  // deadline or the opener.
  if (!early_.empty()) {
    wire::Msg m = std::move(early_.front());
    early_.pop_front();
    return m;
  }
  for (;;) {
    auto m = nextPlain(deadline);
    if (!m) return m;
    const bool plain = o_.policy.plainUntilSealed && !opened_;
    if (m->Type() != wire::MsgType::Enc) {
      if (plain) {
        if (m->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError(m->Code));
        if (m->Type() == wire::MsgType::Wait) {
          // The new deadline counts from now and replaces the old one. With an extend of 60 s, a
          // wait arriving at second 10 moves the end to second 70, and another at second 50 moves
          // it to second 110.
          deadline = steady::now() + extend;
          if (o_.held) o_.held();
        }
      }
      continue;
    }
    auto opened = opener_->Open(m->C);
    // The first sealed message proves the share's secret: one that does not open is a wrong link.
    if (!opened) return std::unexpected(plain ? errThisLinkIsNotValid : proto());
    opened_ = true;
    auto inner = wire::Decode(AsString(*opened));
    if (!inner) return std::unexpected(proto());
    return std::move(*inner);
  }
}

// Three outcomes: an error ends the caller's wait, nullopt means the frame is to be ignored, and a
// message is what the peer sealed. An envelope that fails to open is an error under any policy,
// while one that opens but does not decode depends on badSealedFails.
Result<std::optional<wire::Msg>> SessionCore::open(const wire::Msg& frame) {
  Relayed r = relayedOf(frame);
  if (r.Kind == RelayedKind::Left && o_.policy.leaveEnds) return std::unexpected(errReceiverLeft);
  if (r.Kind != RelayedKind::Peer || r.Msg.Type() != wire::MsgType::Enc) return std::nullopt;
  auto plain = opener_->Open(r.Msg.C);
  if (!plain) return std::unexpected(proto());
  auto inner = wire::Decode(AsString(*plain));
  if (!inner) {
    if (o_.policy.badSealedFails) return std::unexpected(proto());
    return std::nullopt;
  }
  return std::optional<wire::Msg>(std::move(*inner));
}

Status SessionCore::keep(const wire::Msg& frame) {
  auto sm = open(frame);
  if (!sm) return std::unexpected(sm.error());
  if (!*sm) return {};
  // Checked before the bound, so the peer's own error is reported even when early_ is full.
  if ((*sm)->Type() == wire::MsgType::Error) return std::unexpected(MakeSessionError((*sm)->Code));
  // Held here they no longer count against the queue's bound: the same bound holds.
  if (early_.size() >= o_.maxEarly) {
    if (o_.overflow) o_.overflow();
    return std::unexpected(o_.ctx.Err().value_or(ErrCanceled));
  }
  early_.push_back(std::move(**sm));
  return {};
}

HelperWait SessionCore::helpers(HelperWait::SignalFunc onSignal) {
  // The default handler captures this, so the core must outlive the returned wait.
  if (!onSignal) onSignal = [this](const wire::Msg& m) { return keep(m); };
  return HelperWait(o_.ctx, o_.queue, *o_.clock, std::move(onSignal));
}

std::optional<Status> SessionCore::onLinkSealed(LinkPhase& phase, LinkHandlers& h, const wire::Msg& m) {
  if (o_.onSignal) o_.onSignal(m);
  switch (m.Type()) {
    case wire::MsgType::Error:
      // An error from the peer counts during set-up; once the channel is open it is ignored.
      if (!phase.isOpen()) return std::unexpected(MakeSessionError(m.Code));
      return std::nullopt;
    case wire::MsgType::Ice:
      if (o_.remoteFilter && !o_.remoteFilter(m.Cand)) return std::nullopt;
      phase.onRemoteCandidate(m);
      return std::nullopt;
    case wire::MsgType::IceDone: phase.onRemoteDone(); return std::nullopt;
    default: return h.onSealed(m);
  }
}

// A frame the service relayed while the link is being set up or runs: once the channel is open
// nothing the service brings can end the session.
std::optional<Status> SessionCore::onLinkRelayed(LinkPhase& phase, LinkHandlers& h, const wire::Msg& frame) {
  Relayed r = relayedOf(frame);
  // Taken once, before dispatch, and used for the checks below: the same bad frame that fails the
  // set-up is dropped after the channel opens.
  const bool setUp = !phase.isOpen();
  switch (r.Kind) {
    case RelayedKind::Left:
      if (o_.policy.leaveEnds && setUp) return std::unexpected(errReceiverLeft);
      return std::nullopt;
    case RelayedKind::Bad:
      if (o_.policy.plainErrors && setUp) return std::unexpected(proto());
      return std::nullopt;
    case RelayedKind::Other: return std::nullopt;
    case RelayedKind::Peer: break;
  }
  if (r.Msg.Type() != wire::MsgType::Enc) {
    if (o_.policy.plainErrors && setUp && r.Msg.Type() == wire::MsgType::Error) {
      return std::unexpected(MakeSessionError(r.Msg.Code));
    }
    return std::nullopt;
  }
  auto plain = opener_->Open(r.Msg.C);
  if (!plain) {
    if (setUp) return std::unexpected(proto());
    return std::nullopt;
  }
  auto inner = wire::Decode(AsString(*plain));
  if (!inner) return std::nullopt;
  return onLinkSealed(phase, h, *inner);
}

LinkPhase::Options SessionCore::linkOptions(std::shared_ptr<PortMapper> pm, bool hideIP, bool predict, EventFunc emit) {
  // The send callback captures this, so the core must outlive the phase that holds these options.
  return LinkPhase::Options{
      .queue = o_.queue,
      .pm = std::move(pm),
      .hideIP = hideIP,
      .predict = predict,
      .send = [this](const wire::Msg& m) { return sealedSend(m); },
      .emit = std::move(emit),
  };
}

Status SessionCore::runLink(LinkPhase& phase, LinkHandlers& h) {
  // Replayed in arrival order ahead of the queue, so candidates received during a helper's wait
  // reach the phase before later ones.
  while (!early_.empty()) {
    wire::Msg m = std::move(early_.front());
    early_.pop_front();
    if (auto end = onLinkSealed(phase, h, m)) return *end;
  }
  for (;;) {
    // The deadline is asked for again on each pass, so handlers can move it between events.
    auto r = o_.queue->Wait(o_.ctx, h.deadline());
    if (!r) return h.onCanceled(r.error());
    if (!r->has_value()) {
      if (auto end = h.onDeadline()) return *end;
      continue;
    }
    SessionEvent& ev = **r;
    std::optional<Status> end;
    switch (ev.Kind) {
      case SessionEventKind::StreamDone: end = h.onStreamDone(ev.Err); break;
      case SessionEventKind::Loss:
        if (phase.lost()) end = h.onEnd(MakeSessionError(kConnectionLost));
        break;
      case SessionEventKind::PortMap: phase.onPortMap(); break;
      case SessionEventKind::SignalEnd:
        // Only the first end of the service connection is acted on. The flag also makes the loop
        // discard Signal events still queued behind it.
        if (signalEnded_) break;
        signalEnded_ = true;
        // A link that works outlives the service connection.
        if (!phase.isOpen()) return std::unexpected(*ev.Err);
        break;
      case SessionEventKind::Signal:
        if (!signalEnded_) end = onLinkRelayed(phase, h, ev.Msg);
        break;
      // Nothing in this loop acts on these two kinds; they are taken off the queue and the loop
      // goes on.
      case SessionEventKind::Timer:
      case SessionEventKind::Punch: break;
      case SessionEventKind::Link:
        switch (ev.Link.Kind) {
          case LinkEventKind::Open: end = h.onOpen(); break;
          case LinkEventKind::Message: end = h.onChannel(ev.Link); break;
          case LinkEventKind::State:
            if (auto err = phase.onState(ev.Link.State)) end = h.onEnd(*err);
            break;
          case LinkEventKind::Candidate: phase.onCandidate(ev.Link); break;
          case LinkEventKind::Closed: end = h.onEnd(std::nullopt); break;
        }
        break;
    }
    if (end) return *end;
  }
}

}  // namespace qf::peer
