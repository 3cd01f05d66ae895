// The Windows build has no Redis client (hiredis has no Windows support): an address is
// refused when it is given, so a cluster is never started.
#include "base/error.h"
#include "redis_link.h"

namespace qf::rendezvous::service {

Result<RedisURL> RedisURL::Parse(std::string_view) {
  return Fail("Redis is not supported on Windows (its client library does not build there); "
              "run one instance without --redis, or the service on Linux");
}

std::string RedisURL::Redacted() const { return "redis://" + host + ":" + std::to_string(port); }

std::unique_ptr<RedisLink> RedisLink::Start(RedisURL, std::string, Handlers, Logger) {
  Fatal("rendezvous: no Redis on Windows");
}

}  // namespace qf::rendezvous::service
