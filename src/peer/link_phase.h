// The part of a session both ends share once their connection exists: local candidates out
// (held back while the port map is still out), remote candidates and predictions in, the port
// map's doors, the connection report and the watch over a dropped link. The session's loop
// hands it the events; it never waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "peer/connreport.h"
#include "peer/direct.h"
#include "peer/event.h"
#include "peer/link.h"
#include "peer/session_queue.h"
#include "wire/msg.h"

namespace qf::peer {

class LinkPhase {
 public:
  struct Options {
    std::shared_ptr<SessionQueue> queue;
    std::shared_ptr<PortMapper> pm;  // may be empty
    bool hideIP = false;
    bool predict = false;                                // add predictions for remote candidates
    std::function<Status(const wire::Msg&)> send;        // a sealed message to the peer
    EventFunc emit;                                      // interrupted and resumed
  };
  LinkPhase(Options o, ConnReport& report);
  LinkPhase(const LinkPhase&) = delete;
  LinkPhase& operator=(const LinkPhase&) = delete;

  // Wires the engine's callbacks and the port map's outcome into the queue; starts the link timer.
  void attach(rtc::PeerConnection& pc, rtc::DataChannel& dc);
  // The link timer while the channel is not open yet.
  std::optional<SteadyTime> deadline() const;
  // The channel opened: drops the link timer, the watch takes over.
  void opened() { open_ = true; }
  bool isOpen() const { return open_; }

  void onCandidate(const LinkEvent& e);
  void onPortMap();
  // A remote "ice" or "ice-done" from the peer.
  void onRemoteCandidate(const wire::Msg& m);
  void onRemoteDone();
  // The remote description is set: the bridges' candidates can go in.
  void described(const punch::HoleBridge* punchBridge);
  // A state change; the error when it ends the link.
  std::optional<Error> onState(PeerConnectionState s);
  // The loss timer fired: true when the link is still down (a stale one is ignored).
  bool lost() const { return watch_.armed(); }

 private:
  Options o_;
  ConnReport& report_;
  rtc::PeerConnection* pc_ = nullptr;
  rtc::DataChannel* dc_ = nullptr;
  std::optional<Predictor> pred_;
  ConnWatch watch_;
  SteadyTime deadline_{};
  bool open_ = false;
  bool owedDone_ = false;  // gathering ended while the port map was still out
};

}  // namespace qf::peer
