/*
 * Translates service failures into session errors; the conversion relies on the lookup, so both
 * agree on which errors qualify.
 */
#include "peer/server_error.h"

#include "peer/errors.h"
#include "rendezvous/client.h"

namespace qf::peer {

std::optional<std::string> serverErrorCode(const Error& err) {
  if (const auto* se = As<rendezvous::ServerError>(err)) return se->Code;
  return std::nullopt;
}

Error sessionFromServer(const Error& err) {
  if (auto code = serverErrorCode(err)) return MakeSessionError(*code);
  return err;
}

}  // namespace qf::peer
