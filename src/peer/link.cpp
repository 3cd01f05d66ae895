// The link layer's use of the engine: the connection, its channel and its events.
#include "peer/link.h"

namespace qf::peer {

Result<PeerLink> peerConnection(const API& api, const std::vector<wire::ICEServer>& servers) {
  auto pc = PeerConnection::New(api.settings(), stunServers(servers));
  if (!pc) return Fail(Error::Wrap("create peer connection: " + pc.error().Text(), pc.error()));
  auto dc = (*pc)->CreateDataChannel(kChannelLabel, kChannelID);
  // The engine's connection already exists here, so this path closes it; the caller gets only the
  // error and has no handle to close it with.
  if (!dc) {
    (*pc)->Close();
    return Fail(Error::Wrap("create data channel: " + dc.error().Text(), dc.error()));
  }
  return PeerLink{std::move(*pc), std::move(*dc)};
}

std::string localSDP(const PeerConnection& pc, bool hideIP) {
  auto d = pc.LocalDescription();
  // Before a local description is set the caller gets an empty string, not an error.
  if (!d) return {};
  return hideIP ? hideIPSDP(d->sdp) : d->sdp;
}

void wireEvents(PeerConnection& pc, DataChannel& dc, std::function<void(LinkEvent)> post) {
  auto put = std::make_shared<std::function<void(LinkEvent)>>(std::move(post));
  pc.OnConnectionStateChange([put](PeerConnectionState s) {
    LinkEvent ev;
    ev.Kind = LinkEventKind::State;
    ev.State = s;
    (*put)(std::move(ev));
  });
  pc.OnICECandidate([put](std::optional<ICECandidate> c) {
    LinkEvent ev;
    ev.Kind = LinkEventKind::Candidate;
    ev.Cand = std::move(c);
    (*put)(std::move(ev));
  });
  dc.OnOpen([put] {
    LinkEvent ev;
    ev.Kind = LinkEventKind::Open;
    (*put)(std::move(ev));
  });
  dc.OnClose([put] {
    LinkEvent ev;
    ev.Kind = LinkEventKind::Closed;
    (*put)(std::move(ev));
  });
  dc.OnMessage([put](DataChannelMessage m) {
    LinkEvent ev;
    ev.Kind = LinkEventKind::Message;
    ev.Data = std::move(m.data);  // the engine hands over its own copy
    ev.Text = m.isString;
    (*put)(std::move(ev));
  });
}

}  // namespace qf::peer
