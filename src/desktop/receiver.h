// The receiving side of the desktop core: one receiver per opened link, a command loop that owns
// all of its state, one receiving session per attempt (receiver.cpp).
//
// The Core decides which receiver is current and counts it in its `live` map; the receiver tells
// the Core what it publishes and when its loop has ended through Hooks, never with a lock held.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/views.h"
#include "peer/receive.h"
#include "platform/protector.h"

namespace qf::desktop {

struct ReceiverConfig {
  std::string recvRendezvous;  // empty: the host named in the link
  std::filesystem::path downloads;
  std::filesystem::path kept;  // empty: kept downloads off
  std::shared_ptr<platform::Protector> protect;
  bool punch = true;
  bool tcpDoor = false;
  Duration retryEvery{};  // 15 s when zero
  Duration idleLimit{};   // 120 s when zero
  Clock* clock = nullptr;  // the system clock when null
  // The receiving session; peer::Receive when empty. Tests put a scripted session here.
  std::function<peer::ReceiveOutcome(const Context&, peer::ReceiveOptions)> receive;
  // The terminal program's own switches; the Core leaves them as they are.
  std::optional<bool> portMap;  // follows punch when unset
  bool hideIP = false;
  std::string password;  // known before the first attempt (the terminal's --password-stdin)
};

class Receiver {
 public:
  struct Hooks {
    // A view was published (already stored as the last published one). The Core emits it only
    // while this receiver is current.
    std::function<void(const Receiver&, const RecvView&)> publish;
    // The kept-download list may have changed (a record was written, deleted or the loop ended).
    std::function<void()> keptChanged;
    // The command loop has ended (the Core removes it from `live`).
    std::function<void(const Receiver&)> ended;
  };

  virtual ~Receiver() = default;

  // Finds the link in `text` ("not_link", "no_key"). Nothing runs until Start.
  static Result<std::shared_ptr<Receiver>> Make(ReceiverConfig cfg, Hooks hooks, std::string_view text);

  virtual const std::string& HexID() const = 0;  // 32 lower-case hex digits of the share ID
  virtual const std::string& Link() const = 0;   // normalised link

  // Starts the loop and its first attempt; `restore` sets it up from the kept record of this
  // share (ContinueKept passes want and restore true).
  virtual void Start(bool want, bool restore) = 0;

  // Commands: each only queues; dropped once the loop has ended.
  virtual void Download() = 0;
  virtual void SubmitPassword(std::string text) = 0;
  virtual void Pause() = 0;
  virtual void Continue() = 0;
  virtual void StartOver() = 0;
  virtual void CheckNow() = 0;
  virtual void TryAgain() = 0;
  // Stopping: keep true for Close and LeaveReceive, false for CancelReceive and replacement.
  virtual void Stop(bool keep) = 0;

  // Blocks until the command loop has ended and every thread the receiver started is joined
  // (the loop, each attempt's session thread); its timers are stopped by then and hold only
  // its command queue, never the receiver. Dropping the last reference without Wait is safe:
  // the loop keeps the receiver alive until it ends.
  virtual void Wait() = 0;
  virtual bool Ended() const = 0;

  // Read under the receiver's own lock, from any thread.
  virtual RecvView Last() const = 0;
  virtual bool Active() const = 0;        // state receiving/paused, or kept data in other live states
  virtual bool KeptOnClose() const = 0;   // a kept record and at least 65536 bytes at last publish
  // Whether Stop(true) now leaves the download to be continued later: KeptOnClose, or paused.
  virtual bool KeptOnStop() const = 0;
};

}  // namespace qf::desktop
