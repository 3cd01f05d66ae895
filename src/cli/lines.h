// The lines the terminal program prints about what the other side and the service sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/event.h"
#include "desktop/views.h"

namespace qf::cli {

// What a receiver is offered, one line each, from the receiver's view of the offer.
std::vector<std::string> OfferLines(const desktop::RecvView& v);
// The receiver's line for a session event; empty when the event prints nothing.
std::string ReceiverEventLine(const peer::Event& ev);
// The sender's line for a session event of the receiver called who; empty when it prints nothing.
std::string SenderEventLine(const std::string& who, const peer::Event& ev);
// A port-mapping outcome ("pcp:mapped", "tcp:none", "no-gateway"...) in words, starting in lower
// case; empty when there is nothing worth saying (no router to ask, a TCP door not opened).
std::string RouterDoorWords(std::string_view code);
// Why a receive stopped, for a failure code; unknown codes are named.
std::string FailureLine(const std::string& code);
// "Connection report:" and the report's lines.
std::string ReportLines(const std::string& report);
// An error text from elsewhere (the service, a session) as one line.
std::string ErrorLine(const Error& err);
// A path on this computer whose name came from the other side.
std::string PathLine(std::string_view path);

}  // namespace qf::cli
