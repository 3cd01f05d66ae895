// A plain queue of link events without a bound, for tests and tools that drive a connection
// without a session queue.
#pragma once

#include <cstdint>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "peer/link.h"

namespace qf::peer {

using LinkEventQueue = Chan<LinkEvent>;
inline std::shared_ptr<LinkEventQueue> newEventQueue() { return std::make_shared<LinkEventQueue>(SIZE_MAX); }

// The engine's events into such a queue: never blocks; once `done` has ended, events are dropped.
inline void wireEvents(PeerConnection& pc, DataChannel& dc, std::shared_ptr<LinkEventQueue> events, Context done) {
  wireEvents(pc, dc, [events, done](LinkEvent ev) {
    if (!done.Done()) (void)events->TrySend(std::move(ev));
  });
}

}  // namespace qf::peer
