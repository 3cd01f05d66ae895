#include "peer/link_util.h"

namespace qf::peer {

void sendAbort(rtc::DataChannel& dc, std::string_view reason) {
  wire::Msg m;
  m.SetType(wire::MsgType::Abort);
  m.Reason = std::string(reason);
  if (!dc.SendText(m.Encode())) return;
  // Queued chunks go out before the abort, and the close that follows ends the association:
  // wait until the peer has acknowledged it all, or it would never see why the transfer ended.
  (void)dc.WaitDelivered(kAbortDrain);
}

std::optional<PathEnds> selectedPair(const rtc::PeerConnection& pc) {
  auto p = pc.SelectedCandidatePair();
  if (!p) return std::nullopt;
  return PathEnds{p->local.type, p->local.address, p->local.port, p->remote.type, p->remote.address, p->remote.port};
}

void addRemoteCandidate(rtc::PeerConnection& pc, const wire::Msg& m) {
  rtc::ICECandidateInit c;
  c.candidate = m.Cand;
  if (!m.Mid.empty()) c.sdpMid = m.Mid;
  c.sdpMLineIndex = m.MLine;
  (void)pc.AddICECandidate(c);
}

Status sendText(rtc::DataChannel& dc, const wire::Msg& m) { return dc.SendText(m.Encode()); }

}  // namespace qf::peer
