#include "peer/server_error.h"

#include "peer/errors.h"

#if 1
#include "rendezvous/client.h"
#endif

namespace qf::peer {

std::optional<std::string> serverErrorCode(const Error& err) {
#if 1
  if (const auto* se = As<rendezvous::ServerError>(err)) return se->Code;
#else
  (void)err;
#endif
  return std::nullopt;
}

Error sessionFromServer(const Error& err) {
  if (auto code = serverErrorCode(err)) return MakeSessionError(*code);
  return err;
}

}  // namespace qf::peer
