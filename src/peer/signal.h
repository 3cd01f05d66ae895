// The signaling side of a session: a connection to the rendezvous service as the sessions
// use it, the reader task that turns it into a queue, and the payload decoder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "rendezvous/client.h"
#include "wire/msg.h"

namespace qf::peer {

inline constexpr size_t kMaxPayload = 16384;

// One connection to the service (Send from any task; one reader).
class SigConn {
 public:
  virtual ~SigConn() = default;
  virtual Status Send(const Context& ctx, const wire::Msg& m) = 0;
  virtual Result<wire::Msg> Recv(const Context& ctx) = 0;
  virtual void Close() = 0;
};

// One entry of a reader queue: a message, or the error that ended the connection.
struct Inbound {
  std::optional<wire::Msg> Msg;
  std::optional<Error> Err;
};
using InboundQueue = Chan<Inbound>;

// Feeds `q` until the connection fails (one error entry, then nothing) or ctx ends.
void readLoop(const Context& ctx, SigConn& conn, InboundQueue& q);
// The same through `post`, which must not block.
void readLoop(const Context& ctx, SigConn& conn, const std::function<void(Inbound)>& post);

// A relayed payload: more than 16384 bytes fails with "payload too large".
Result<wire::Msg> decodePayload(std::string_view d);

// How the sessions reach the service (the real client, or an in-process one in tests).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::shared_ptr<SigConn>> DialHost(const Context& ctx, const rendezvous::BaseAddress& base,
                                                    const std::string& shareID, const Bytes& regKey,
                                                    const std::string& token) = 0;
  // Returns the connection and the service's "joined" message.
  virtual Result<std::pair<std::shared_ptr<SigConn>, wire::Msg>> DialReceiver(const Context& ctx,
                                                                           const rendezvous::BaseAddress& base,
                                                                           const std::string& shareID) = 0;
};

// The rendezvous client.
std::shared_ptr<Dialer> serviceDialer();

}  // namespace qf::peer
