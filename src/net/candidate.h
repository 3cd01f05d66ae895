// ICE candidate lines ("candidate:" foundation component transport priority address port
// "typ" type, then name-value pairs), read and written in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qf::net {

// type preference << 24 | local preference << 8 | (256 - component).
constexpr uint32_t CandidatePriority(uint32_t typePref, uint32_t localPref, uint32_t component) {
  return typePref << 24 | localPref << 8 | (256 - component);
}

struct Candidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // lower case
  uint32_t priority = 0;
  std::string address;
  int port = 0;
  std::string type;  // lower case: host, srflx, prflx, relay
  std::optional<std::string> raddr;
  int rport = 0;        // written only with raddr
  std::string tcptype;  // lower case; empty when absent
  std::optional<uint32_t> generation;

  // "candidate:...", without "a=".
  std::string String() const;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Accepts the line with or without "a=" and surrounding white space. Unknown name-value pairs
// are skipped. Errors begin with "candidate: ".
Result<Candidate> ParseCandidate(std::string_view line);

}  // namespace qf::net
