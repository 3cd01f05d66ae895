// What the service sets up in its process and how it hears that it should stop, each system
// its own way (process_<system>.cpp).
#pragma once

namespace qf::rendezvous::service {

// Before any thread starts.
void PrepareProcess();
// Returns once the service is asked to stop: SIGINT or SIGTERM; on Windows Ctrl-C, Ctrl-Break
// or the console closing.
void WaitForStop();

}  // namespace qf::rendezvous::service
