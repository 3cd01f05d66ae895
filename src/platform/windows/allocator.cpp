#include "platform/allocator.h"

namespace qf::platform {

// The Windows heap keeps freed blocks of this size for reuse on its own; there is nothing to
// tune.
void TuneAllocator() {}

}  // namespace qf::platform
