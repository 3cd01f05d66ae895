// One link to Redis for the rendezvous service's instances: a command connection and a
// subscriber connection (hiredis, async), driven by an Asio loop on a thread of the link's own.
// The link reconnects by itself; while it is down, commands fail at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qf::rendezvous::service {

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]
struct RedisURL {
  std::string host;
  int port = 6379;
  std::string user, password;
  int db = 0;
  static Result<RedisURL> Parse(std::string_view text);
  // For logs: without the password.
  std::string Redacted() const;
};

// A reply, copied out of hiredis.
struct RedisReply {
  enum Kind { Nil, String, Integer, Array, Status, Error, Gone };
  Kind kind = Gone;  // Gone: no answer (the link was down or went down)
  std::string str;
  long long num = 0;
  std::vector<RedisReply> elems;
  bool Failed() const { return kind == Error || kind == Gone; }
};

class RedisLink {
 public:
  using Logger = std::function<void(const std::string&)>;
  struct Handlers {
    // A message on the subscribed channel.
    std::function<void(std::string_view)> message;
    // The link came up (both connections ready and subscribed) or went down.
    std::function<void(bool up)> state;
  };
  static std::unique_ptr<RedisLink> Start(RedisURL url, std::string channel, Handlers h, Logger log);
  virtual ~RedisLink() = default;

  // Callable from any thread; callbacks run on the link's thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the link's thread every `period` until Stop.
  virtual void Every(std::chrono::milliseconds period, std::function<void()> fn) = 0;
  virtual void After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // `done` may be empty. While the link is down it gets a Gone reply (on the link's thread).
  virtual void Command(std::vector<std::string> args, std::function<void(RedisReply)> done) = 0;
  virtual bool Up() const = 0;
  // Closes both connections and joins the thread. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace qf::rendezvous::service
