// Session descriptions for one data-channel section, and ICE candidate lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/candidate.h"

namespace qf::rtc {

// A candidate line the engine can use (RFC 8839: udp or tcp, a known type, a foundation and an
// address), with or without "a="; a tcp one without tcptype is passive.
Result<net::Candidate> parseCandidateLine(std::string_view line);

// What we read from and write into a description.
struct SdpInfo {
  std::string ufrag;
  std::string pwd;
  std::string fingerprintAlg;  // lower case, e.g. "sha-256"
  Bytes fingerprint;           // the digest bytes
  std::string setup;           // actpass, active, passive
  std::string mid = "0";
  int sctpPort = 5000;
  size_t maxMessageSize = 65536;  // the default when the attribute is absent
  // Set only by our own engine: the largest datagram it reads, and with it the promise that it
  // answers padded heartbeats and checks no SCTP checksum. 0 for every other peer.
  size_t maxDatagram = 0;
  std::vector<std::string> candidates;  // "candidate:..." lines
  bool endOfCandidates = false;
};

// Tolerant of what browsers write: LF or CR LF, session-level ICE and fingerprint
// attributes, the older "DTLS/SCTP 5000" form with a=sctpmap. Needs ICE credentials and a
// fingerprint in the data section (or at session level).
Result<SdpInfo> parseSdp(std::string_view sdp);

std::string buildSdp(const SdpInfo& info, uint64_t sessionID);

// "AB:CD:..." for digest bytes, and back.
std::string fingerprintText(ByteView digest);
std::optional<Bytes> parseFingerprint(std::string_view text);

}  // namespace qf::rtc
