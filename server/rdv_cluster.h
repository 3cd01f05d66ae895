// Many instances of the service on one Redis. Each share is served by the hub of the instance
// that holds its host; a joiner that reaches another instance is piped to that hub over Redis
// pub/sub, so the hub there applies its limits and order to it as to its own connections.
#pragma once

#include <memory>

#include "rdv_front.h"
#include "redis_link.h"

namespace qf::rendezvous::service {

class Cluster : public Front {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Connects in the background: until Redis answers, registrations and joins are refused.
  static std::unique_ptr<Cluster> Start(Hub& hub, const Options& opts, RedisURL url, Logger log);
  // Ends every session that crosses instances and closes the link to Redis.
  virtual void Stop() = 0;
};

}  // namespace qf::rendezvous::service
