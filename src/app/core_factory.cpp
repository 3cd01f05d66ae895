#include "app/core_api.h"

namespace qf::app {

// The desktop core is not linked into this program yet: the window runs without it and every
// call that needs it is refused (kNoCore, app.h).
Result<std::unique_ptr<CoreApi>> MakeCore(const CoreOptions&) {
  return Fail("the desktop core is not part of this build");
}

}  // namespace qf::app
