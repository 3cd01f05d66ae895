// A stand-in core for the window's own tests (only with --test): it keeps a share and a
// receiver as bare views, enough to drive the window's paths (links opened, the close guard);
// it sends and receives nothing.
#pragma once

#include <mutex>

#include "app/core_api.h"

namespace qf::app {

std::unique_ptr<CoreApi> NewTestCore(EmitFn emit);

}  // namespace qf::app
