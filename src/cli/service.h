// What people are told when the rendezvous service can't be reached, and when to stop trying.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace qf::cli {

struct ServiceTrouble {
  std::string line;       // "can't reach HOST: connection refused"
  std::string hint;       // what to do about it
  bool hopeless = false;  // trying again cannot help (an untrusted certificate)
};

// For an error of opening the connection to the service at `host`; nullopt for any other error
// (a refusal by the service itself, a session's own failure).
std::optional<ServiceTrouble> ServiceTroubleOf(const Error& err, const std::string& host);

// Tries of reaching the service before a share or a download that never reached it gives up.
inline constexpr int kServiceTries = 4;

// Counts the failed registrations of a share until the service first answers "ready".
class ServiceWatch {
 public:
  ServiceWatch(std::string host, bool keepTrying) : host_(std::move(host)), keepTrying_(keepTrying) {}

  struct Step {
    std::string line;     // to print; empty when it would only repeat the last one
    bool giveUp = false;  // stop: no link may be given out
  };
  // A failed registration before the first "ready".
  Step Failed(const Error& err);
  // The service answered "ready"; true the first time.
  bool Ready();
  bool IsReady() const;
  // Why it gave up and what to do.
  std::string GaveUpLine() const;

 private:
  mutable std::mutex mu_;
  std::string host_;
  bool keepTrying_;
  bool ready_ = false;
  int failures_ = 0;
  std::string last_;
  std::string hint_;
};

}  // namespace qf::cli
