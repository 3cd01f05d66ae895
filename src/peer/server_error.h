// The rendezvous client's ServerError as the peer package reads it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace qf::peer {

// The code of the first ServerError along the chain, if any.
std::optional<std::string> serverErrorCode(const Error& err);

// A ServerError becomes a SessionError with the same code; any other error stays as it is.
Error sessionFromServer(const Error& err);

}  // namespace qf::peer
