// The hole-punch bridge: a local socket that the WebRTC engine talks to as if it were the
// remote peer; datagrams are relayed through the punched path and back. Only our own engine is
// relayed to, known by the ICE credentials in its connectivity checks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "punch/net.h"
#include "punch/punch.h"
#include "punch/race.h"

namespace qf::punch {

class HoleBridge {
 public:
  ~HoleBridge() { Close(); }
  HoleBridge(const HoleBridge&) = delete;
  HoleBridge& operator=(const HoleBridge&) = delete;

  // The remote candidate line the session adds to its own engine.
  std::string Candidate() const;
  // The bridge socket's local address.
  Addr4 Addr() const { return localAddr_; }
  // Closes both sockets and waits for the relay threads; safe to call more than once.
  void Close();

 private:
  friend Result<std::unique_ptr<HoleBridge>> NewBridge(Path path, const PunchKey& key);
  HoleBridge(Path path, const PunchKey& key, UdpSocket local, Addr4 localAddr);
  void outbound();
  void inbound();

  Path path_;
  PunchKey key_;
  UdpSocket local_;
  Addr4 localAddr_;
  std::mutex mu_;
  // The bridge socket is open to the whole local network, so a sender becomes our engine only by
  // a connectivity check of this session: its USERNAME is the reverse of one in the checks the
  // peer's engine sends us over the punched path ("ours:theirs" in, "theirs:ours" out).
  std::vector<std::string> expected_;  // newest last
  std::vector<Addr4> engines_;         // sockets that proved it; newest last
  std::optional<Addr4> peer_;          // the engine socket that sent last
  std::once_flag once_;
  std::atomic<bool> stop_{false};
  Waker outWake_, inWake_;
  std::thread out_, in_;
};

// Opens the bridge socket on the local address (see localIP4) and starts relaying. On failure
// the path's socket is closed with the path.
Result<std::unique_ptr<HoleBridge>> NewBridge(Path path, const PunchKey& key);

}  // namespace qf::punch
