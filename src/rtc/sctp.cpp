// SCTP over usrsctp (AF_CONN): one association, the pre-negotiated channel on stream 0.
#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "rtc/crc32c.h"
#include "rtc/layers.h"
#include "rtc/pmtu.h"

namespace qf::rtc::detail {

// usrsctp's name for one association. Its output callback and upcalls may come from any
// connection's loop (whichever drives the timers), also after the transport closed: `owner` is
// cleared when it goes, `awake` when it starts closing (upcalls are ignored from then on).
struct SctpPort {
  std::mutex mu;
  SctpTransport* owner = nullptr;
  bool awake = false;
};

namespace {

constexpr uint32_t kPPIDString = 51, kPPIDBinary = 53, kPPIDStringEmpty = 56, kPPIDBinaryEmpty = 57;
// Send and receive buffers: above the bandwidth-delay product of 1 Gbit/s over a 20 ms round
// trip (2.5 MB), and small enough that each side of a transfer stays under 40 MiB resident (8 MiB
// made no transfer faster, on loopback or over that link, and cost about 9 MiB a side).
constexpr int kBufferSize = 4 * 1024 * 1024;
constexpr uint32_t kSackEvery = 4;     // packets per SACK to a peer of ours (usrsctp's default: 2)
constexpr uint32_t kSackDelayMs = 20;  // and the longest a SACK waits for them (default: 200)
// Packets a peer of ours may be sent at once on one SACK (usrsctp's default: 4). usrsctp also
// trims the window to what is in flight plus a burst, so four packets, when each SACK frees
// four, kept slow start from growing: 4 MiB took 0.49 s over a 20 ms round trip, 0.24 with eight.
constexpr uint32_t kBurst = 2 * kSackEvery;
// The path MTU a peer of ours starts at, before any probe came back. H-TCP's first window is
// min(4 MTU, max(2 MTU, 4380 bytes)) whatever the initial-window setting says: with 1500 that is
// 4380 bytes, three and a half of our first packets, and the first 64 KiB chunk took five round
// trips. At 7300 it is 14600 bytes, the first window of RFC 6928 (a dozen 1.2 kB packets). usrsctp
// bundles up to this size and we split at the size confirmed so far, so no larger packet leaves.
constexpr uint32_t kStartPathMtu = 7300;

std::mutex gMu;
bool gStarted = false;
// Ports of closed transports: a timer fired on another connection's loop may still be about to
// name a port when its socket closes, so a port is freed only long after. Closing aborts the
// association (SO_LINGER 0), so a few minutes are far more than enough.
constexpr auto kRetireFor = std::chrono::minutes(5);
std::vector<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<SctpPort>>> gRetired;

// usrsctp's clock. Every loop with an association ticks it; whichever ticks takes the time
// passed since the last tick of any of them, so an interval is handled once.
constexpr unsigned kTickMs = 10;
constexpr int kSweepTicks = 20;
std::mutex gTickMu;
int gTicking = 0;  // associations whose loops tick
std::chrono::steady_clock::time_point gLastTick;

void tickStart() {
  std::lock_guard lk(gTickMu);
  if (gTicking++ == 0) gLastTick = std::chrono::steady_clock::now();
}

void tickStop() {
  std::lock_guard lk(gTickMu);
  --gTicking;
}

void sctpTick() {
  std::lock_guard lk(gTickMu);
  auto now = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - gLastTick);
  if (ms.count() <= 0) return;
  gLastTick += ms;
  usrsctp_handle_timers(uint32_t(std::min<int64_t>(ms.count(), INT32_MAX)));
}

}  // namespace

int sctpOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  auto* port = static_cast<SctpPort*>(addr);
  std::lock_guard lk(port->mu);
  if (port->owner) port->owner->output(static_cast<uint8_t*>(buf), len);
  return 0;
}

// usrsctp starts with the first connection and stays up: starting it again after usrsctp_finish
// re-initialises state the first stop left behind, and a later connection could then hang.
void sctpStart() {
  std::lock_guard lk(gMu);
  if (gStarted) return;
  usrsctp_init_nothreads(0, sctpOutput, nullptr);
  // Outgoing checksums are ours (see sctpOutput); incoming ones are covered by DTLS.
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // H-TCP regains its window after a loss in a few round trips, not thousands, on long fat links.
  usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
  // A receiver drops DATA once this many chunks wait in its queues. The default of 512 (about
  // 600 KB of our packets) capped the window far below a long fat link's needs; 4096 is about
  // twice the bandwidth-delay product of 1 Gbit/s over 20 ms.
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(4096);
  // Slow start grows the window by what a SACK acknowledges, up to this many packets' worth: as
  // many as a peer of ours acknowledges at once, so that the window still doubles each round
  // trip. Other engines acknowledge every second packet and are not affected.
  usrsctp_sysctl_set_sctp_L2_abc_variable(kSackEvery);
  gStarted = true;
}

SctpTransport::SctpTransport(DtlsTransport* lower, size_t maxMessage, Callbacks cb)
    : lower_(lower), port_(new SctpPort), maxMessage_(maxMessage), cb_(std::move(cb)) {
  port_->owner = this;
}

SctpTransport::~SctpTransport() {
  close(0);
  {
    std::lock_guard lk(port_->mu);
    port_->owner = nullptr;
  }
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(gMu);
  std::erase_if(gRetired, [&](const auto& r) { return now - r.first > kRetireFor; });
  gRetired.emplace_back(now, port_);
}

// Outgoing: our checksum (usrsctp leaves it to us; a peer of ours reads none, DTLS has
// authenticated the packet already), then one DTLS record. Our packets after the INIT carry the
// peer's tag, which our probes need.
void SctpTransport::output(uint8_t* packet, size_t len) {
  if (len >= kSctpCommonHeader + 4 && peerTag_.load(std::memory_order_relaxed) == 0) {
    uint8_t first = packet[kSctpCommonHeader];
    uint32_t tag = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
    if (first != 1 && first != 6 && first != 14) peerTag_.store(tag);  // not INIT, ABORT, SHUTDOWN COMPLETE
  }
  size_t limit = sendLimit_.load(std::memory_order_relaxed);
  if (limit == 0 || len <= limit) {
    if (!path_.noChecksum) sctpChecksum(packet, len);
    lower_->write(packet, len);
    return;
  }
  // usrsctp fills packets up to its path MTU, which with a peer of ours starts above the base
  // (it never raises its cut of DATA once lowered): what does not fit the size confirmed so far
  // leaves as several packets.
  splitPacket(packet, len, limit, [&](uint8_t* piece, size_t n) {
    if (!path_.noChecksum) sctpChecksum(piece, n);
    lower_->write(piece, n);
  });
}

// One probe at a time, from the loop's tick; its echo is taken in input.
void SctpTransport::probe() {
  uint32_t tag = peerTag_.load();
  if (!open_.load() || tag == 0) return;
  std::optional<PathSearch::Probe> p;
  bool fellBack = false;
  {
    std::lock_guard lk(searchMu_);
    if (!search_) return;
    p = search_->due(PathSearch::Clock::now());
    searching_ = search_->searching();
    probing_ = search_->active();
    fellBack = search_->takeFallBack();
  }
  if (fellBack) setPacketSize(kBasePathMtu + kSctpCommonHeader, true);
  if (!searching_.load() && !fellBack && pathMtuHeld_.load()) {
    // The search ended below the size usrsctp was left at: now it may come down.
    size_t size = 0;
    {
      std::lock_guard lk(searchMu_);
      if (search_) size = search_->size();
    }
    if (size > 0) setPacketSize(size, true);
  }
  if (!p) return;
  Bytes packet = buildProbe(localPort_, remotePort_, tag, p->id, p->size);
  if (!path_.noChecksum) sctpChecksum(packet.data(), packet.size());
  BatchHold hold(lower_);
  lower_->write(packet.data(), packet.size());
}

// SCTP cuts what it sends to the new size from now on, and DTLS agrees on the datagram.
// usrsctp's largest DATA chunk follows the least path MTU it was ever given. Between two ends on
// loopback it starts at the largest rung, and while the search may still climb a size below
// that is kept by the cut and our splitting alone, so the chunks grow to the size confirmed
// (16 kB, not the first rung's 1.4 kB: a tenth of the chunks to cut, track and acknowledge).
// Once the search is `settled`, usrsctp takes the size too. Elsewhere a route may shrink
// under DATA cut to the old size, which cannot be cut again: chunks stay at the first rung's.
void SctpTransport::setPacketSize(size_t packet, bool settled) {
  std::lock_guard svc(serviceMu_);
  if (!sock_) return;
  size_t pathMtu = packet - kSctpCommonHeader;
  bool hold = path_.sameHost && !settled && pathMtu < pathMtu_;
  if (!hold) {
    sctp_paddrparams pp{};
    reinterpret_cast<sockaddr_conn*>(&pp.spp_address)->sconn_family = AF_CONN;  // every path
    pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    pp.spp_pathmtu = uint32_t(pathMtu);
    pp.spp_hbinterval = 1000;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) != 0) return;
    pathMtu_ = pathMtu;
  }
  pathMtuHeld_ = hold;
  setDataCut(packet);
  lower_->setMtu(packet + path_.recordOverhead);
  sendLimit_ = packet;
  packetSize_ = packet;
}

// DATA chunks of at most `packet` bytes with the common header. usrsctp adds 36 bytes to the
// value it is given (its header allowance and the DATA chunk's header) and keeps below the
// ceiling of its own association MTU (about 1.4 kB), whatever is asked. Called with serviceMu_.
void SctpTransport::setDataCut(size_t packet) {
  sctp_assoc_value av{};
  av.assoc_id = 0;
  av.assoc_value = uint32_t(packet - kSctpCommonHeader - 36);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_MAXSEG, &av, sizeof av);
}

// Events raised while our own input runs are served right after it, on the same thread;
// others (timers, fired on whichever loop ticked; sends that found the buffer full) are served
// by a pass posted to our loop.
void SctpTransport::upcall(struct socket*, void* arg, int) {
  auto* port = static_cast<SctpPort*>(arg);
  std::lock_guard lk(port->mu);
  if (!port->owner || !port->awake) return;
  SctpTransport* t = port->owner;
  if (t->inputThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    t->pending_.store(true, std::memory_order_relaxed);
  } else {
    t->wake();
  }
}

// One pass at a time waits on the loop: wakes before it runs share it.
void SctpTransport::wake() {
  if (wakePosted_.exchange(true)) return;
  lower_->post([this] {
    wakePosted_.store(false);
    service();
  });
}

Status SctpTransport::start(int localPort, int remotePort, PathOptions path) {
  std::lock_guard life(lifeMu_);
  std::scoped_lock guard(serviceMu_, sendMu_);
  if (finished_ || sock_) return Fail("sctp: already started or closed");
  path_ = std::move(path);
  recordOverhead_ = path_.recordOverhead;
  localPort_ = uint16_t(localPort);
  remotePort_ = uint16_t(remotePort);
  if (!path_.ladder.empty()) {
    // A probe whose echo takes longer than this is lost; after a few it was too big.
    std::lock_guard lk(searchMu_);
    search_.emplace(path_.ladder, std::chrono::milliseconds(300), 3, std::chrono::seconds(5));
    searching_ = true;
    probing_ = true;
  }
  usrsctp_register_address(port_);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return Failf("sctp: socket: %s", std::strerror(errno));
  usrsctp_set_non_blocking(sock_, 1);
  {
    std::lock_guard lk(port_->mu);
    port_->awake = true;
  }
  usrsctp_set_upcall(sock_, upcall, port_);

  linger lg{1, 0};
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  for (int size = kBufferSize; size >= 1024 * 1024; size /= 2) {
    if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) break;
  }
  for (int size = kBufferSize; size >= 1024 * 1024; size /= 2) {
    if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
  }
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  // usrsctp holds an incomplete message up to this size before handing it over in parts.
  uint32_t pdPoint = uint32_t(std::min<size_t>(maxMessage_, UINT32_MAX));
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &pdPoint, sizeof pdPoint);
  if (!path_.ladder.empty()) {
    // A peer of ours gets a SACK for every fourth packet rather than every second: half the
    // packets back, and half the SACKs its sender handles, at a full window's pace. Gaps are
    // still reported at once, and the delay bounds a short burst's wait.
    sctp_sack_info sack{};
    sack.sack_assoc_id = SCTP_ALL_ASSOC;
    sack.sack_delay = kSackDelayMs;
    sack.sack_freq = kSackEvery;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack);
    sctp_assoc_value burst{};
    burst.assoc_id = SCTP_ALL_ASSOC;
    burst.assoc_value = kBurst;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  // 1200-byte packets (usrsctp's own path MTU discovery knows nothing of DTLS; with a peer of
  // ours probing may raise the size) and frequent heartbeats, which also keep an idle link
  // visibly alive.
  sctp_paddrparams pp{};
  pp.spp_assoc_id = 0;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kBasePathMtu;
  pp.spp_hbinterval = 1000;
  if (!path_.ladder.empty()) {
    // usrsctp only ever lowers the size it cuts DATA to, so with a peer of ours it starts
    // above the base and keeps to the base by the cut and by our own splitting; a confirmed
    // size sets its path MTU, which then only bundles (see setPacketSize).
    pp.spp_pathmtu = kStartPathMtu;
    // The first window follows the start size too; on one host there is no one to crowd.
    if (path_.sameHost) pp.spp_pathmtu = uint32_t(path_.ladder.back() - kSctpCommonHeader);
    pathMtu_ = pp.spp_pathmtu;
    setDataCut(kBasePathMtu + kSctpCommonHeader);
    sendLimit_ = kBasePathMtu + kSctpCommonHeader;
  }
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(uint16_t(localPort));
  local.sconn_addr = port_;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return Failf("sctp: bind: %s", std::strerror(errno));
  }
  running_ = true;
  tickStart();
  ticking_ = true;
  lower_->every(kTickMs, [this, ticks = 0]() mutable {
    if (!ticking_.load()) return false;
    sctpTick();
    if (probing_.load(std::memory_order_relaxed)) probe();
    // usrsctp does not raise every change of its buffers as an event (a send refused for room
    // may see the room come back without one), so a pass every 200 ms catches what was missed.
    if (++ticks == kSweepTicks) {
      ticks = 0;
      service();
    }
    return true;
  });
  sockaddr_conn remote = local;
  remote.sconn_port = htons(uint16_t(remotePort));
  BatchHold hold(lower_);
  int r = usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  if (r < 0 && errno != EINPROGRESS) return Failf("sctp: connect: %s", std::strerror(errno));
  return {};
}

void SctpTransport::input(uint8_t* data, size_t len) {
  if (!running_.load(std::memory_order_acquire)) return;
  if (!path_.ladder.empty()) {
    bool onlyOurs = false;
    if (auto id = takeProbeAck(data, len, onlyOurs)) {
      std::optional<size_t> raised;
      bool settled = false;
      {
        std::lock_guard lk(searchMu_);
        if (search_ && search_->acked(*id)) {
          raised = search_->size();
          settled = !search_->searching();
        }
      }
      if (raised) setPacketSize(*raised, settled);
      if (onlyOurs) return;
    }
  }
  inputThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  usrsctp_conninput(port_, data, len, 0);
  inputThread_.store(std::thread::id(), std::memory_order_relaxed);
}

void SctpTransport::servicePending() {
  if (pending_.exchange(false, std::memory_order_relaxed)) service();
}

Status SctpTransport::send(ByteView data, bool text) {
  if (data.size() > maxMessage_) {
    return Failf("message of %zu bytes exceeds the largest of %zu", data.size(), maxMessage_);
  }
  if (!open_) return Fail("data channel is not open");
  uint32_t ppid = text ? (data.empty() ? kPPIDStringEmpty : kPPIDString) : (data.empty() ? kPPIDBinaryEmpty : kPPIDBinary);
  static const uint8_t zero = 0;
  const uint8_t* p = data.empty() ? &zero : data.data();
  size_t n = data.empty() ? 1 : data.size();
  std::lock_guard lk(sendMu_);
  if (!sock_) return Fail("data channel is closed");
  // Off the loop, a send queues for the loop to hand over: usrsctp sends what it can at once,
  // under the association's lock, which the loop then waits for to take each SACK (a third of
  // the sender's CPU went to that wait and its wake-ups on six cores).
  if (queue_.empty() && (!path_.sameHost || lower_->onLoop())) {
    sctp_sndinfo si{};
    si.snd_sid = 0;
    si.snd_flags = SCTP_EOR;
    si.snd_ppid = htonl(ppid);
    BatchHold hold(lower_);
    ssize_t r = usrsctp_sendv(sock_, p, n, nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
    if (r >= 0) return {};
    if (errno != EWOULDBLOCK && errno != EAGAIN) return Failf("sctp: send: %s", std::strerror(errno));
  }
  queue_.emplace_back(Bytes(p, p + n), ppid);
  queued_ += data.size();
  wake();  // space may have freed meanwhile
  return {};
}

Status SctpTransport::sendUnended(ByteView piece) {
  std::lock_guard lk(sendMu_);
  if (!sock_ || !open_) return Fail("data channel is not open");
  int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on);
  sctp_sndinfo si{};
  si.snd_ppid = htonl(kPPIDBinary);  // no SCTP_EOR: the message goes on
  BatchHold hold(lower_);
  ssize_t r = usrsctp_sendv(sock_, piece.data(), piece.size(), nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
  if (r < 0) return Failf("sctp: send: %s", std::strerror(errno));
  return {};
}

size_t SctpTransport::buffered() const { return queued_.load(); }

size_t SctpTransport::chunkSize() {
  std::lock_guard lk(sendMu_);
  if (!sock_) return 0;
  sctp_assoc_value av{};
  socklen_t len = sizeof av;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_MAXSEG, &av, &len) != 0) return 0;
  return av.assoc_value;
}

size_t SctpTransport::unacknowledged() {
  std::lock_guard lk(sendMu_);
  if (!sock_ || ended_) return 0;
  sctp_status st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return 0;
  return size_t(st.sstat_unackdata) + size_t(st.sstat_penddata);
}

bool SctpTransport::delivered() {
  if (lowerEnded_.load()) return true;
  {
    std::lock_guard lk(sendMu_);
    if (!sock_ || ended_) return true;
    if (!queue_.empty()) return false;
  }
  return unacknowledged() == 0;
}

// The generation is read before delivered() looks, so a poke that comes between the look and
// the wait is not missed; dryMu_ is never held while usrsctp is asked.
bool SctpTransport::waitDelivered(std::chrono::steady_clock::time_point until) {
  if (lower_->onLoop()) return delivered();  // the loop is what would bring the news
  std::unique_lock lk(dryMu_);
  for (;;) {
    uint64_t gen = dryGen_;
    lk.unlock();
    bool done = delivered();
    lk.lock();
    if (done) return true;
    if (!dryCv_.wait_until(lk, until, [&] { return dryGen_ != gen; })) return false;
  }
}

void SctpTransport::pokeDelivery() {
  {
    std::lock_guard lk(dryMu_);
    ++dryGen_;
  }
  dryCv_.notify_all();
}

void SctpTransport::lowerEnded() {
  lowerEnded_ = true;
  pokeDelivery();
}

void SctpTransport::setLowThreshold(size_t n) { lowThreshold_ = n; }

void SctpTransport::setReceivePaused(bool paused) {
  if (paused_.exchange(paused) == paused || paused) return;
  lower_->post([this] {
    service();
    if (cb_.onResumed) cb_.onResumed();
  });
}

void SctpTransport::drainLocked(std::unique_lock<std::mutex>&) {
  // called with sendMu_ held
  size_t before = queued_.load();
  BatchHold hold(lower_);
  while (!queue_.empty()) {
    auto& [msg, ppid] = queue_.front();
    sctp_sndinfo si{};
    si.snd_sid = 0;
    si.snd_flags = SCTP_EOR;
    si.snd_ppid = htonl(ppid);
    ssize_t r = usrsctp_sendv(sock_, msg.data(), msg.size(), nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
    if (r < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      queue_.clear();  // the association is gone
      queued_ = 0;
      break;
    }
    bool empty = ppid == kPPIDStringEmpty || ppid == kPPIDBinaryEmpty;
    queued_ -= empty ? 0 : msg.size();
    queue_.pop_front();
  }
  size_t after = queued_.load();
  if (before > lowThreshold_ && after <= lowThreshold_ && cb_.onBufferedLow) cb_.onBufferedLow();
}

// True when the notification may change what delivered() says.
bool SctpTransport::handleNotification(const uint8_t* p, size_t n) {
  if (n < 8) return false;
  sctp_notification note;
  std::memset(&note, 0, sizeof note);
  std::memcpy(&note, p, std::min(n, sizeof note));
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (note.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        QF_LOG(Info, "sctp", "association up: %u streams out, %u in", unsigned(note.sn_assoc_change.sac_outbound_streams),
               unsigned(note.sn_assoc_change.sac_inbound_streams));
        if (!open_.exchange(true) && cb_.onOpen) cb_.onOpen();
      } else if (note.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                 note.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 note.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        QF_LOG(Info, "sctp", "association ended (%s)",
               note.sn_assoc_change.sac_state == SCTP_COMM_LOST       ? "lost"
               : note.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ? "shut down"
                                                                      : "could not start");
        ended_ = true;
      }
      break;
    case SCTP_STREAM_RESET_EVENT:
      if (note.sn_strreset_event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ended_ = true;
      break;
    case SCTP_SENDER_DRY_EVENT: return true;
    // The peer closes gracefully: its channel is over now, a round trip before its handshake is.
    case SCTP_SHUTDOWN_EVENT:
      QF_LOG(Debug, "sctp", "the peer shuts the association down");
      peerShut_ = true;
      break;
    default: break;
  }
  return ended_.load();
}

void SctpTransport::service() {
  std::lock_guard svc(serviceMu_);
  if (!sock_ || broken_) return;
  Bytes& buf = rxBuf_;
  if (buf.size() < maxMessage_ + 65536) buf.resize(maxMessage_ + 65536);
  BatchHold hold(lower_);  // SACKs that reading releases leave together
  // While reading is paused the sender-dry event waits unread behind the data, so any pass may
  // be the one that emptied the send queue: a waiter then looks for itself.
  bool poke = paused_.load(std::memory_order_relaxed);
  while (!paused_.load(std::memory_order_relaxed)) {
    sctp_rcvinfo rcv{};
    socklen_t infolen = sizeof rcv;
    unsigned int infotype = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromlen, &rcv,
                              &infolen, &infotype, &flags);
    if (n < 0) break;
    if (n == 0) {
      ended_ = true;
      poke = true;
      break;
    }
    if (flags & MSG_NOTIFICATION) {
      if (handleNotification(buf.data(), size_t(n))) poke = true;
      continue;
    }
    if (partial_.size() + size_t(n) > maxMessage_) {
      // A message we would never accept whole: holding on to it only feeds the sender.
      breakOff(Failf("data channel: the peer sent a message of more than %zu bytes", maxMessage_).error());
      break;
    }
    if (partial_.empty() && (flags & MSG_EOR)) {
      partial_.assign(buf.data(), buf.data() + n);
    } else {
      partial_.insert(partial_.end(), buf.data(), buf.data() + n);
    }
    if (!(flags & MSG_EOR)) continue;
    uint32_t ppid = infotype == SCTP_RECVV_RCVINFO ? ntohl(rcv.rcv_ppid) : kPPIDBinary;
    DataChannelMessage m;
    m.isString = ppid == kPPIDString || ppid == kPPIDStringEmpty;
    if (ppid == kPPIDString || ppid == kPPIDBinary) {
      m.data = std::move(partial_);
    } else if (ppid != kPPIDStringEmpty && ppid != kPPIDBinaryEmpty) {
      partial_.clear();  // control messages: the channel is pre-negotiated
      continue;
    }
    partial_ = Bytes();
    if (cb_.onMessage) cb_.onMessage(std::move(m));
  }
  if ((ended_ && open_.exchange(false)) || peerShut_) {
    if (!closedNotified_) {
      closedNotified_ = true;
      if (cb_.onClose) cb_.onClose();
    }
  }
  {
    std::unique_lock sl(sendMu_);
    if (!queue_.empty()) drainLocked(sl);
  }
  if (poke) pokeDelivery();
}

// Called with serviceMu_ held.
void SctpTransport::breakOff(Error why) {
  broken_ = true;
  partial_ = Bytes();
  {
    std::lock_guard lk(sendMu_);
    static const char kReason[] = "message too large";
    sctp_sndinfo si{};
    si.snd_flags = SCTP_ABORT;
    BatchHold hold(lower_);
    usrsctp_sendv(sock_, kReason, sizeof kReason - 1, nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
    queue_.clear();
    queued_ = 0;
  }
  ended_ = true;
  pokeDelivery();
  if (cb_.onFailure) cb_.onFailure(std::move(why));
}

void SctpTransport::close(int waitMs) {
  std::lock_guard life(lifeMu_);
  finished_ = true;
  if (!sock_) return;
  if (open_ && waitMs > 0) {
    {
      BatchHold hold(lower_);
      usrsctp_shutdown(sock_, SHUT_WR);
    }
    // The shutdown completes once the peer has acknowledged everything. `waitMs` is how long
    // the peer may go without acknowledging more (a busy machine takes longer than a gone peer),
    // within a limit of its own. A peer that shut down first has all of ours once nothing is
    // left unacknowledged: its last round trip need not be waited for.
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now(), progress = start;
    auto quiet = std::chrono::milliseconds(waitMs), limit = 20 * quiet;
    size_t left = unacknowledged();
    while (!ended_ && !(peerShut_ && left == 0) && Clock::now() - progress < quiet && Clock::now() - start < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      size_t now = unacknowledged();
      if (now < left) progress = Clock::now();
      left = now;
    }
  }
  running_ = false;
  if (ticking_.exchange(false)) tickStop();
  {
    std::lock_guard lk(port_->mu);
    port_->awake = false;
  }
  struct socket* s = nullptr;
  {
    std::scoped_lock lk(serviceMu_, sendMu_);
    s = sock_;
    sock_ = nullptr;
  }
  usrsctp_set_upcall(s, nullptr, nullptr);
  usrsctp_close(s);
  usrsctp_deregister_address(port_);
  open_ = false;
  pokeDelivery();
}

}  // namespace qf::rtc::detail
