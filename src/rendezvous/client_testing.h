// Test-only knobs of the rendezvous client.
#pragma once

#include "base/clock.h"

namespace qf::rendezvous::testing {

// The keepalive interval of connections dialled afterwards (25 seconds unless a test changes it).
void SetKeepaliveInterval(Duration d);

}  // namespace qf::rendezvous::testing
