// Test-only knobs of the rendezvous client.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace qf::rendezvous::testing {

// The keepalive interval of connections dialled afterwards (25 seconds unless a test changes it).
void SetKeepaliveInterval(Duration d);
// The clock whose timers pace the keepalive of connections dialled afterwards (the system
// clock when null). It must outlive those connections.
void SetKeepaliveClock(Clock* clock);

// Handlers run so far by the I/O thread all connections share (starting it if need be).
uint64_t LoopRuns();
// That thread's kernel thread ID (starting it if need be).
int LoopThreadID();

}  // namespace qf::rendezvous::testing
