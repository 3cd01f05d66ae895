/*
 * Turns failed attempts to register a share into words and decides when to stop trying.
 * ServiceTroubleOf sorts an error by its text into a line, a hint and whether a retry is hopeless.
 * ServiceWatch::Failed builds on that, counting failures and holding back repeats, until Ready()
 * marks the service as reached. The watch's methods share their state under one mutex.
 */
#include "cli/service.h"

#include <algorithm>
#include <cctype>

#include <utility>

#include "sanitize/sanitize.h"

namespace qf::cli {

namespace {

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

std::optional<ServiceTrouble> ServiceTroubleOf(const Error& err, const std::string& host) {
  const std::string text = err.Text();
  std::string low = text;
  // Matching uses this lower-case copy, while output is cut from the original text. The unsigned
  // char parameter matters, since tolower is undefined for most negative values.
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const std::string who = sanitize::Display(host, 255);
  const std::string reach = "can't reach " + who + ": ";
  if (low.rfind("rendezvous refused the connection", 0) == 0) {
    return ServiceTrouble{who + text.substr(std::string("rendezvous").size()),
                          "Check that the address is that of a Quillfen rendezvous service.", false};
  }
  if (low.rfind("connect to rendezvous", 0) != 0) return std::nullopt;
  // The first match wins, so a certificate problem is reported as one even if the text also
  // mentions a timeout.
  if (has(low, "certificate") || has(low, "self-signed") || has(low, "unable to get local issuer")) {
    return ServiceTrouble{reach + "its certificate is not trusted",
                          "If it uses a private CA, point SSL_CERT_FILE at that CA's certificate file.", true};
  }
  if (has(low, "connection refused")) {
    return ServiceTrouble{reach + "connection refused",
                          "Check that the service is running there and that the address is right.", false};
  }
  if (has(low, "host not found") || has(low, "name or service not known") || has(low, "resolv") ||
      has(low, "no address associated")) {
    return ServiceTrouble{reach + "the name does not resolve",
                          "Check the address, and that this device is online.", false};
  }
  if (has(low, "network is unreachable") || has(low, "no route to host")) {
    return ServiceTrouble{reach + "no route to it", "Check that this device is online.", false};
  }
  if (has(low, "timed out") || has(low, "deadline") || has(low, "timeout")) {
    return ServiceTrouble{reach + "no answer", "Check that this device is online and that the address is right.",
                          false};
  }
  // The prefix is 23 characters long. A text of just "connect to rendezvous" has 21, and without
  // min substr would throw instead of giving an empty cause.
  std::string cause = text.substr(std::min(text.size(), std::string("connect to rendezvous: ").size()));
  return ServiceTrouble{reach + sanitize::Display(cause, 300),
                        "Check that the service is running there and that the address is right.", false};
}

ServiceWatch::Step ServiceWatch::Failed(const Error& err) {
  std::lock_guard lock(mu_);
  Step step;
  ++failures_;
  auto trouble = ServiceTroubleOf(err, host_);
  std::string line = trouble ? trouble->line : "can't register the share at " + sanitize::Display(host_, 255) + ": " +
                                                   sanitize::Display(err.Text(), 300);
  hint_ = trouble ? trouble->hint : "Check that the address is that of a Quillfen rendezvous service.";
  // The same trouble twice in a row prints once; a different one in between makes it print again.
  if (line != last_) step.line = line + ". " + hint_;
  last_ = line;
  // Without keepTrying_ the fourth failure gives up, or the first if the certificate is not
  // trusted; with it, neither does.
  step.giveUp = !keepTrying_ && ((trouble && trouble->hopeless) || failures_ >= kServiceTries);
  return step;
}

bool ServiceWatch::Ready() {
  std::lock_guard lock(mu_);
  // exchange hands back the old value, so the first call sees false and returns true, and later
  // calls return false.
  return !std::exchange(ready_, true);
}

bool ServiceWatch::IsReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::string ServiceWatch::GaveUpLine() const {
  std::lock_guard lock(mu_);
  return Format("gave up after %d tr%s (%s); no link was given out. With --keep-trying it waits as long as it takes.",
                 failures_, failures_ == 1 ? "y" : "ies", last_.c_str());
}

}  // namespace qf::cli
