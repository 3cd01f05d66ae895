#include "peer/errors.h"

#include "peer/server_error.h"

namespace qf::peer {

const Error ErrPaused("paused");
const Error errReceiverLeft("joiner left");
const Error errSharingPaused("sharing paused");
const Error errThisLinkIsNotValid("this link is not valid");

Error MakeSessionError(std::string_view code) {
  return Error::WithPayload("session: " + std::string(code), SessionError{std::string(code)});
}

bool IsCode(const Error& err, std::string_view code) {
  if (const SessionError* se = As<SessionError>(err)) return se->Code == code;
  if (auto server = serverErrorCode(err)) return *server == code;
  return false;
}

Error abortError(std::string_view who, std::string_view reason) {
  if (reason == kReasonPaused || reason == kReasonCancelled || reason == kReasonProtocol) {
    return MakeSessionError(reason);
  }
  return Error(Format("the %.*s stopped the transfer: %.*s", int(who.size()), who.data(),
                       int(reason.size()), reason.data()));
}

}  // namespace qf::peer
