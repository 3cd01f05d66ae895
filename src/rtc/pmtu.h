// Finding the largest packet the path carries, between two of our own engines: padded SCTP
// heartbeats of growing size, each size taken only once the peer's acknowledgement came back.
// Internal to src/rtc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qf::rtc::detail {

// The SCTP packet size every peer takes (usrsctp's path MTU of 1200 plus its common header).
constexpr size_t kBasePathMtu = 1200;
constexpr size_t kSctpCommonHeader = 12;
// The largest SCTP packet one DTLS record carries.
constexpr size_t kMaxSctpPacket = 16384;
// The largest datagram we read, which the description announces to a peer of ours.
constexpr size_t kMaxDatagram = kMaxSctpPacket + 256;

// Datagram sizes worth trying above the base, ascending: an Ethernet link, a jumbo-frame link,
// then whatever one record holds (loopback, or a link of 64 KiB frames). `ipOverhead` is the IP
// and UDP header (and a TURN relay's framing, if any); `dtlsOverhead` what a record adds.
std::vector<size_t> probeLadder(size_t ipOverhead, size_t dtlsOverhead, size_t peerMaxDatagram);

// The search itself, upwards: one probe out at a time; a probe acknowledged raises the size
// and the next rung is tried; one lost `tries` times in a row ends the search where it is.
// Then, every `confirmEvery`, a probe of the size in use checks that the path still carries it;
// lost `tries` times in a row, the size falls back to the base for good (a route that changed
// under us). Sizes are SCTP packets. Not thread-safe; the caller passes the time.
class PathSearch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Probe {
    uint32_t id;
    size_t size;
  };
  PathSearch(std::vector<size_t> ladder, Clock::duration timeout, int tries, Clock::duration confirmEvery);

  // The probe to send now, if any.
  std::optional<Probe> due(Clock::time_point now);
  // The peer echoed probe `id`: true when that raised the size.
  bool acked(uint32_t id);
  // The size in use (the base until a probe is acknowledged).
  size_t size() const { return size_; }
  bool searching() const { return next_ < ladder_.size(); }
  // True once after the size fell back to the base.
  bool takeFallBack() { return std::exchange(fellBack_, false); }
  // Whether probes may still be due.
  bool active() const { return searching() || size_ > kBasePathMtu + kSctpCommonHeader; }

 private:
  // A probe out for longer than the timeout was lost: true when it may be sent again.
  bool lost(Clock::time_point now);

  std::vector<size_t> ladder_;
  size_t next_ = 0;
  size_t size_ = kBasePathMtu + kSctpCommonHeader;
  Clock::duration timeout_;
  int tries_;
  Clock::duration confirmEvery_;
  int lost_ = 0;
  uint32_t nextId_ = 1;
  std::optional<uint32_t> out_;
  Clock::time_point sentAt_{}, confirmedAt_{};
  bool fellBack_ = false;
};

// A probe: the common header (peer's tag and ports, checksum left to the caller), a HEARTBEAT
// chunk whose information names the probe, and a PAD chunk up to `size` bytes.
Bytes buildProbe(uint16_t srcPort, uint16_t dstPort, uint32_t peerTag, uint32_t id, size_t size);
// Looks for the acknowledgement of one of our probes in an incoming SCTP packet. When one is
// there its chunk is turned into padding, which SCTP skips, and its id returned. `onlyOurs` is
// set when nothing else is left in the packet.
std::optional<uint32_t> takeProbeAck(uint8_t* packet, size_t len, bool& onlyOurs);

// Cuts an SCTP packet of more than `limit` bytes between its chunks into packets of at most
// `limit` (a chunk larger than that alone), each with the same common header, and hands each
// to `out` in order; the checksum is left to `out`. The header is written over the end of the
// piece before, so `out` must be done with a piece when it returns.
void splitPacket(uint8_t* packet, size_t len, size_t limit, const std::function<void(uint8_t*, size_t)>& out);

}  // namespace qf::rtc::detail
