// The two sides of a hole punch. The primer (open network) sprays short-lived probes at the
// knocker's public addresses; the knocker (strict network) knocks from hundreds of sockets at
// the primer's public address; the first knock that gets through decides the path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "punch/net.h"
#include "punch/punch.h"

namespace qf::punch {

inline constexpr size_t kMaxKnockSockets = 512;
inline constexpr size_t kMinKnockSockets = 64;

// A found path: the socket that reached the other side, and that side's public address.
struct Path {
  UdpSocket Conn;
  Addr4 Remote;
};

class Primer {
 public:
  Primer(UdpSocket conn, Addr4 mapped, int ttl) : conn_(std::move(conn)), mapped_(mapped), ttl_(ttl) {}

  // The public address the first STUN server saw, as "a.b.c.d:port".
  std::string Addr() const { return mapped_.String(); }
  int TTL() const { return ttl_; }
  // Sprays, then answers knocks; the select's sender becomes the path. The socket moves into
  // the path on success.
  Result<Path> Run(const Context& ctx, const PunchKey& key, const std::vector<std::string>& knockerIPs);
  void Close() { conn_.Close(); }
  // Runs by `clock` (a test's FakeClock, whose timers then wake the run) instead of the steady clock.
  void UseClock(Clock* clock) { clock_ = clock; }

 private:
  UdpSocket conn_;
  Addr4 mapped_;
  int ttl_;
  Clock* clock_ = nullptr;
};

// Opens the primer's socket against the first STUN server (the build's list by default).
Result<std::unique_ptr<Primer>> OpenPrimer(const Context& ctx);
Result<std::unique_ptr<Primer>> OpenPrimer(const Context& ctx, const std::vector<std::string>& stunServers);

class Knocker {
 public:
  Knocker(std::vector<UdpSocket> conns, std::vector<std::string> ips)
      : conns_(std::move(conns)), ips_(std::move(ips)) {}

  // The distinct public IPv4 addresses the STUN servers saw for the first sockets.
  const std::vector<std::string>& IPs() const { return ips_; }
  size_t Sockets() const { return conns_.size(); }
  // Knocks at primerAddr ("a.b.c.d:port") until a reply chooses a socket; on success the
  // chosen socket moves into the path and every other socket is closed.
  Result<Path> Run(const Context& ctx, const PunchKey& key, const std::string& primerAddr);
  void Close() { conns_.clear(); }
  // As Primer::UseClock.
  void UseClock(Clock* clock) { clock_ = clock; }

 private:
  std::vector<UdpSocket> conns_;
  std::vector<std::string> ips_;
  Clock* clock_ = nullptr;
};

Result<std::unique_ptr<Knocker>> OpenKnocker(const Context& ctx);
Result<std::unique_ptr<Knocker>> OpenKnocker(const Context& ctx, const std::vector<std::string>& stunServers);

}  // namespace qf::punch
