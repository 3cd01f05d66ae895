#include "platform/allocator.h"

#include <malloc.h>

namespace qf::platform {

namespace {
// Above a few chunks in flight, so a heap's top is only given back when it is really idle.
constexpr int kTrimThreshold = 4 << 20;
// Fixed (a set trim threshold stops glibc from adjusting it): buffers up to this come from the
// heaps, larger ones are mapped on their own.
constexpr int kMmapThreshold = 1 << 20;
}  // namespace

void TuneAllocator() {
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace qf::platform
