// The rendezvous service's network side: TLS (or plain) WebSocket endpoints in front of a Hub.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rdv_hub.h"
#include "redis_link.h"

namespace qf::rendezvous::service {

struct ServerConfig {
  std::string listen = "127.0.0.1:8443";  // ADDR:PORT, IPv6 as [ADDR]:PORT; port 0 picks one
  bool plain = false;                     // no TLS (behind a TLS proxy)
  std::filesystem::path certFile, keyFile;
  std::filesystem::path stateFile;        // empty: bindings only in memory
  // Instances that share one Redis serve every share from any of them (no state file then).
  std::optional<RedisURL> redis;
  int threads = 1;
  size_t maxConnections = 20000;          // open sockets of every kind
  // A write to a client that does not finish in this time closes its connection.
  std::chrono::milliseconds writeTimeout{20000};
  // Proxies (canonical addresses) whose X-Forwarded-For names the caller's address.
  std::vector<std::string> trustedProxies;
  Options hub;
};

class Server {
 public:
  using Logger = std::function<void(const std::string& line)>;
  // Binds, loads the state file and starts serving on threads of its own.
  static Result<std::unique_ptr<Server>> Start(ServerConfig cfg, Logger log);
  virtual ~Server() = default;
  // The bound address as ADDR:PORT.
  virtual std::string Address() const = 0;
  virtual uint16_t Port() const = 0;
  virtual Hub& GetHub() = 0;
  // Closes every connection, saves the state and joins the threads. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace qf::rendezvous::service
