// How the process's allocator keeps memory it got back.
#pragma once

namespace qf::platform {

// A transfer allocates and frees a chunk-sized buffer per message on different threads. With
// the C library's defaults each free near the top of a thread's heap handed the pages back and
// the next message faulted them in again; keeping a few MiB costs less than that. Call once,
// early in main.
void TuneAllocator();

}  // namespace qf::platform
