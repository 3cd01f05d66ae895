// Placeholder until the receive controller lands: every link is refused with a clear error.
#include "desktop/receiver.h"

namespace qf::desktop {

Result<std::shared_ptr<Receiver>> Receiver::Make(ReceiverConfig, Hooks, std::string_view) {
  return Fail("receiving is not part of this build yet");
}

}  // namespace qf::desktop
