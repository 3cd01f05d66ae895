/*
 * Works out which packet sizes to try, keeps the state of the search, and builds, recognises and
 * splits the SCTP packets it needs. The caller asks due() for a probe, sends what buildProbe()
 * makes, and hands the id found by takeProbeAck() to acked(), which may raise the size. Nothing
 * here sends or locks, so the caller must serialise access to a PathSearch.
 */
#include "rtc/pmtu.h"

#include <algorithm>
#include <cstring>

namespace qf::rtc::detail {
namespace {

constexpr uint8_t kHeartbeat = 4, kHeartbeatAck = 5, kPad = 0x84;
constexpr uint16_t kHeartbeatInfo = 1;
constexpr uint32_t kMagic = 0x51465042;  // marks our probes among usrsctp's own heartbeats
// chunk header, info parameter header, magic, id, size
constexpr size_t kProbeChunk = 4 + 4 + 12;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

std::vector<size_t> probeLadder(size_t ipOverhead, size_t dtlsOverhead, size_t peerMaxDatagram) {
  size_t top = std::min(peerMaxDatagram, kMaxSctpPacket + dtlsOverhead);
  std::vector<size_t> out;
  for (size_t linkMtu : {size_t(1500), size_t(9000), size_t(65535)}) {
    size_t datagram = std::min(linkMtu - ipOverhead, top);
    if (datagram <= dtlsOverhead) continue;
    // With 28 bytes of IP and UDP, 37 of DTLS and a peer limit of 16640, the rungs are 1432, 8932
    // and 16384. A lower peer limit can make rungs equal, and the test below drops the repeats.
    size_t packet = (datagram - dtlsOverhead) & ~size_t(3);  // chunks end on 4 bytes
    if (packet > kBasePathMtu + kSctpCommonHeader && (out.empty() || packet > out.back())) out.push_back(packet);
  }
  return out;
}

PathSearch::PathSearch(std::vector<size_t> ladder, Clock::duration timeout, int tries, Clock::duration confirmEvery)
    : ladder_(std::move(ladder)), timeout_(timeout), tries_(tries), confirmEvery_(confirmEvery) {}

bool PathSearch::lost(Clock::time_point now) {
  if (now - sentAt_ < timeout_) return false;
  out_.reset();  // a late echo no longer counts
  // True asks due() to send the same size again at once. With 3 tries and 300 ms, a size is given
  // up about 900 ms after its first probe.
  if (++lost_ < tries_) return true;
  lost_ = 0;
  if (searching()) {
    next_ = ladder_.size();  // too big: the search ends at the last size confirmed
  } else {
    size_ = kBasePathMtu + kSctpCommonHeader;  // the path no longer carries what it did
    fellBack_ = true;
  }
  return false;
}

std::optional<PathSearch::Probe> PathSearch::due(Clock::time_point now) {
  if (!active()) return std::nullopt;
  if (out_ && !lost(now)) return std::nullopt;
  if (!active()) return std::nullopt;
  size_t size = 0;
  if (searching()) {
    size = ladder_[next_];
  } else if (lost_ > 0 || now - confirmedAt_ >= confirmEvery_) {
    size = size_;
  } else {
    return std::nullopt;
  }
  out_ = nextId_++;
  sentAt_ = now;
  return Probe{*out_, size};
}

bool PathSearch::acked(uint32_t id) {
  if (!out_ || *out_ != id) return false;
  out_.reset();
  lost_ = 0;
  // The echo proves the path as it was when the probe left, so the next check is timed from then.
  confirmedAt_ = sentAt_;
  if (!searching()) return false;
  size_ = ladder_[next_++];
  return true;
}

Bytes buildProbe(uint16_t srcPort, uint16_t dstPort, uint32_t peerTag, uint32_t id, size_t size) {
  size &= ~size_t(3);
  // At least 12 + 20 + 4 = 36 bytes, room for the padding chunk's own header. A size of 1432 gives
  // a padding chunk of 1400.
  size = std::max(size, kSctpCommonHeader + kProbeChunk + 4);
  Bytes p(size, 0);
  put16(&p[0], srcPort);
  put16(&p[2], dstPort);
  put32(&p[4], peerTag);
  uint8_t* c = &p[kSctpCommonHeader];
  c[0] = kHeartbeat;
  put16(c + 2, uint16_t(kProbeChunk));
  put16(c + 4, kHeartbeatInfo);
  put16(c + 6, uint16_t(kProbeChunk - 4));
  put32(c + 8, kMagic);
  put32(c + 12, id);
  put32(c + 16, uint32_t(size));
  uint8_t* pad = c + kProbeChunk;
  pad[0] = kPad;
  put16(pad + 2, uint16_t(size - kSctpCommonHeader - kProbeChunk));
  return p;
}

std::optional<uint32_t> takeProbeAck(uint8_t* packet, size_t len, bool& onlyOurs) {
  onlyOurs = false;
  std::optional<uint32_t> id;
  bool others = false;
  size_t off = kSctpCommonHeader;
  while (off + 4 <= len) {
    uint8_t* c = packet + off;
    size_t clen = get16(c + 2);
    // A length below 4 cannot cover the chunk's header, and 0 would keep the loop in place.
    if (clen < 4 || off + clen > len) return id;  // malformed: SCTP judges the rest
    if (c[0] == kHeartbeatAck && clen == kProbeChunk && get16(c + 4) == kHeartbeatInfo &&
        get16(c + 6) == kProbeChunk - 4 && get32(c + 8) == kMagic && !id) {
      id = get32(c + 12);
      c[0] = kPad;
    } else {
      others = true;
    }
    off += (clen + 3) & ~size_t(3);
  }
  onlyOurs = id && !others;
  return id;
}

void splitPacket(uint8_t* packet, size_t len, size_t limit, const std::function<void(uint8_t*, size_t)>& out) {
  if (len <= limit || len < kSctpCommonHeader) {
    out(packet, len);
    return;
  }
  uint8_t header[kSctpCommonHeader];
  // Saved up front because out may change the header, for instance by writing a checksum into it.
  std::memcpy(header, packet, sizeof header);
  size_t off = kSctpCommonHeader;
  while (off < len) {
    size_t first = off;
    while (off + 4 <= len) {
      // Counting at least 4 bytes keeps the loop moving on a zero length. With a limit of 1212,
      // chunks of 600, 600 and 200 leave as packets of 1212 and 212 bytes.
      size_t padded = std::min(std::max<size_t>((get16(packet + off + 2) + size_t(3)) & ~size_t(3), 4), len - off);
      if (off > first && kSctpCommonHeader + off - first + padded > limit) break;
      off += padded;
    }
    if (off + 4 > len) off = len;  // a torn tail goes with the last piece
    uint8_t* piece = packet + first - kSctpCommonHeader;
    if (first != kSctpCommonHeader) std::memcpy(piece, header, sizeof header);
    out(piece, kSctpCommonHeader + off - first);
  }
}

}  // namespace qf::rtc::detail
