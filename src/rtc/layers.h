// The engine's layers: ICE (libnice), DTLS (OpenSSL) and SCTP (usrsctp). Internal to src/rtc.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/engine.h"
#include "rtc/pmtu.h"

namespace qf::rtc::detail {

// Each layer holds the one below it: datagrams and records go down through it, and what
// arrives comes up through the callbacks the layer above gave it.

// ICE states as the connection needs them.
enum IceState { iceOther = 0, iceChecking = 1, iceConnected = 2, iceFailed = 3 };

// The reply to an ICE connectivity check addressed to us, or nothing when the datagram is not
// such a check or fails its integrity check against our password.
Bytes answerConnectivityCheck(std::string_view localUfrag, std::string_view localPwd, bool controlling,
                              const uint8_t* data, size_t len, const sockaddr_storage& from);

// Once the engine reads the selected pair's UDP socket itself, datagrams leave from that socket
// straight to the peer's address, each run of equal-sized ones in one segmented send (the kernel
// or the card cuts it): one trip through the stack per run instead of per datagram.
struct DirectSend {
  int fd = -1;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  bool segment = true;  // false for good once the kernel refuses segmentation
};

// Sends the datagrams laid end to end in `flat` (offset, length), in order. One the kernel
// refuses (too big for the link: a probe) is lost alone, as on the wire; a run it refuses to
// segment goes again one datagram at a time. A full socket buffer is waited out briefly; then,
// or once `closed`, the rest is dropped.
void sendDatagrams(DirectSend& d, const uint8_t* flat, const std::vector<std::pair<size_t, size_t>>& items,
                   const std::atomic<bool>& closed);

// Has the kernel hand over a run of equal-sized datagrams from one sender as one read (UDP GRO):
// one trip through the stack per run on the receiving side too. False where the kernel cannot;
// reads then bring one datagram each. `on` false turns it off again.
bool coalesceReceived(int fd, bool on);
// The size of each datagram in a coalesced read (the last may be shorter), from the read's
// control data; 0 when it holds one datagram.
size_t coalescedSegment(const msghdr& h);
// Room for the control data coalescedSegment looks at, and for others a socket may add.
constexpr size_t kCoalesceControl = CMSG_SPACE(sizeof(int)) + 64;
// The most one coalesced read brings.
constexpr size_t kMaxCoalesced = 65535;

// Keeps a layer's outgoing batch open for one scope (see IceTransport::openBatch).
template <typename Layer>
class BatchHold {
 public:
  explicit BatchHold(Layer* l) : l_(l) {
    if (l_) l_->openBatch();
  }
  ~BatchHold() {
    if (l_) l_->closeBatch();
  }
  BatchHold(const BatchHold&) = delete;
  BatchHold& operator=(const BatchHold&) = delete;

 private:
  Layer* l_;
};

class IceTransport {
 public:
  struct Callbacks {
    std::function<void(const uint8_t*, size_t)> onPacket;             // loop thread
    std::function<void()> onBatchEnd;                                // loop thread, after packets
    std::function<void(std::optional<ICECandidate>)> onCandidate;    // loop thread
    std::function<void(IceState)> onState;
  };
  static Result<std::unique_ptr<IceTransport>> New(const Settings& s, const std::vector<IceServerURLs>& servers,
                                                   Callbacks cb);
  ~IceTransport();

  std::string ufrag() const { return ufrag_; }
  std::string pwd() const { return pwd_; }
  void setControlling(bool on);
  Status gather();
  Status setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Status addRemoteCandidate(std::string_view line);
  void remoteGatheringDone();
  // Outgoing: one datagram. While a batch is open it waits for the batch to end and then
  // leaves with the others in one vectored send; otherwise it leaves at once.
  void send(const uint8_t* data, size_t len);
  // Batches nest and may be opened from several threads: the datagrams of all of them leave
  // when the last one closes (or once 64 are waiting). The loop opens one around each pass of
  // input, so the SACKs and replies a pass provokes leave together.
  void openBatch();
  void closeBatch();
  std::optional<CandidatePair> selectedPair() const;
  // Datagrams too big for a link are lost, not fragmented (all UDP sockets of the component).
  void setDontFragment();
  // Runs fn on the loop thread every `ms` milliseconds until it returns false or close.
  void every(unsigned ms, std::function<bool()> fn);
  // Runs fn on the loop thread, inside an outgoing batch, and waits for it (not from the loop).
  void runOnLoop(const std::function<void()>& fn);
  // Runs fn later on the loop thread, inside an outgoing batch; never once close has begun.
  void post(std::function<void()> fn);
  bool onLoop() const;
  void close();

  struct Impl;

 private:
  explicit IceTransport(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
  std::string ufrag_, pwd_;
};

class DtlsTransport {
 public:
  enum class Event { None, Connected, Failed, Closed };
  static Result<std::unique_ptr<DtlsTransport>> New(IceTransport* lower);
  ~DtlsTransport();

  Bytes fingerprint() const { return fingerprint_; }
  void setRemoteFingerprint(Bytes fp);
  // The client sends its hello now; the server waits for one.
  void start(bool client);
  // Decrypted records of one datagram, end to end in one buffer reused from call to call
  // (OpenSSL writes them there; the first `used` bytes count).
  struct Plain {
    Bytes data;
    size_t used = 0;
    std::vector<size_t> ends;
    void clear() {
      used = 0;
      ends.clear();
    }
  };
  // One datagram in; decrypted records appended to `plain`. Never holds the lock when it returns.
  Event input(const uint8_t* data, size_t len, Plain& plain);
  // Outgoing: one SCTP packet as one record, handed to ICE. SCTP holds a batch open around
  // its sends, so the datagram leaves after the lock is released.
  void write(const uint8_t* data, size_t len);
  // What a record adds to the packet it carries, once the handshake is over.
  size_t recordOverhead();
  // The largest datagram: 1200 from the start, raised once the path is known to carry more.
  void setMtu(size_t datagram);
  void openBatch() { lower_->openBatch(); }
  void closeBatch() { lower_->closeBatch(); }
  // The connection's loop, which the layers below run on.
  void post(std::function<void()> fn) { lower_->post(std::move(fn)); }
  void every(unsigned ms, std::function<bool()> fn) { lower_->every(ms, std::move(fn)); }
  bool onLoop() const { return lower_->onLoop(); }
  // Retransmission while the handshake runs; false once it is over.
  bool onTimer();
  void shutdown();

  struct Impl;

 private:
  DtlsTransport(IceTransport* lower, std::unique_ptr<Impl> i, Bytes fp);
  IceTransport* lower_;
  std::unique_ptr<Impl> impl_;
  Bytes fingerprint_;
};

struct SctpPort;

// Runs on the loop of the connection below it: input, reading, the queue of sends that did not
// fit, and usrsctp's timers (see sctpTick) are all served there; no thread of its own.
class SctpTransport {
 public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void(DataChannelMessage)> onMessage;
    std::function<void()> onBufferedLow;
    std::function<void()> onClose;
    // The peer broke the channel's rules; the association is aborted, onClose follows.
    std::function<void(Error)> onFailure;
    // Reading resumed and what waited was read (loop thread).
    std::function<void()> onResumed;
  };
  // Messages of more than `maxMessage` bytes are refused on the way out; on the way in (never
  // ended ones too) they end the association with onFailure.
  SctpTransport(DtlsTransport* lower, size_t maxMessage, Callbacks cb);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;
  // With a peer of ours: the packet sizes to try (see probeLadder), what a DTLS record adds,
  // and whether its checksums may be left out (it reads none). Empty for any other peer.
  struct PathOptions {
    std::vector<size_t> ladder;
    size_t recordOverhead = 37;
    bool noChecksum = false;
    // Both ends on loopback: the path cannot shrink under DATA already cut to its size.
    bool sameHost = false;
  };
  Status start(int localPort, int remotePort, PathOptions path);
  // One packet in (our probes' echoes are taken out of it on the way). What it makes readable
  // or sendable waits for servicePending, so that a batch of packets is read and answered once.
  void input(uint8_t* data, size_t len);
  // The largest SCTP packet sent now, and whether larger ones are still being tried. Once the
  // search is over the size in use is checked every few seconds and falls back to the base
  // when the path stops carrying it.
  size_t packetSize() const { return packetSize_.load(); }
  size_t datagramSize() const { return packetSize_.load() + recordOverhead_.load(); }
  bool searching() const { return searching_.load(); }
  size_t chunkSize();
  void servicePending();
  Status send(ByteView data, bool text);
  // More of a binary message that is never ended (see detail::sendUnended).
  Status sendUnended(ByteView piece);
  size_t buffered() const;
  // DATA chunks the peer has not acknowledged yet, sent or still to send (0 once ended).
  size_t unacknowledged();
  // Nothing of ours waits any more: all of it acknowledged, or the association (or the
  // connection below it) is gone.
  bool delivered();
  // Waits for delivered() until `until`; false when it has not come by then. Any thread but
  // the loop's.
  bool waitDelivered(std::chrono::steady_clock::time_point until);
  // The connection below ended (DTLS closed or failed): nothing more will be acknowledged.
  void lowerEnded();
  void setLowThreshold(size_t n);
  // While paused nothing is read: what arrives waits in usrsctp's receive buffer, whose window
  // then closes on the sender. Resuming reads what waits, on the loop. Any thread.
  void setReceivePaused(bool paused);
  bool receivePaused() const { return paused_.load(); }
  bool open() const { return open_.load(); }
  // Orderly shutdown, waiting up to `waitMs` for the peer, then everything is released.
  void close(int waitMs);

 private:
  friend struct SctpPort;
  void wake();
  void service();
  void drainLocked(std::unique_lock<std::mutex>& lk);
  bool handleNotification(const uint8_t* p, size_t n);
  void breakOff(Error why);
  // Wakes waitDelivered to look again. Never called with usrsctp's locks held.
  void pokeDelivery();
  static void upcall(struct socket* s, void* arg, int flags);
  friend int sctpOutput(void* addr, void* buf, size_t len, uint8_t tos, uint8_t df);
  void output(uint8_t* packet, size_t len);
  void probe();
  void setPacketSize(size_t packet, bool settled);
  void setDataCut(size_t packet);

  DtlsTransport* lower_;
  // What usrsctp knows the association by (its AF_CONN address): it may outlive us.
  SctpPort* port_;
  size_t maxMessage_;
  std::mutex lifeMu_;  // start against close
  bool finished_ = false;
  Callbacks cb_;
  struct socket* sock_ = nullptr;
  std::atomic<bool> wakePosted_{false};  // a service pass is posted to the loop
  std::atomic<bool> ticking_{false};     // the loop drives usrsctp's timers
  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};  // input may reach usrsctp
  std::atomic<bool> paused_{false};
  std::atomic<std::thread::id> inputThread_{};  // the thread inside input, if any
  std::mutex serviceMu_;  // reading and draining (loop thread) against close
  Bytes rxBuf_;           // under serviceMu_
  Bytes partial_;         // under serviceMu_
  bool broken_ = false;   // under serviceMu_: the peer broke the rules, nothing more is read
  std::atomic<bool> ended_{false};
  std::atomic<bool> peerShut_{false};  // the peer's SHUTDOWN came: it sends nothing more
  std::mutex sendMu_;
  std::deque<std::pair<Bytes, uint32_t>> queue_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> lowThreshold_{0};
  std::atomic<bool> open_{false};
  bool closedNotified_ = false;
  // waitDelivered's wake-ups: a generation bumped when delivery may have changed.
  std::mutex dryMu_;
  std::condition_variable dryCv_;
  uint64_t dryGen_ = 0;  // under dryMu_
  std::atomic<bool> lowerEnded_{false};
  // Probing for larger packets (loop thread, but for what is atomic).
  PathOptions path_;
  uint16_t localPort_ = 0, remotePort_ = 0;
  std::atomic<uint32_t> peerTag_{0};  // learnt from our own packets
  std::mutex searchMu_;
  std::optional<PathSearch> search_;  // under searchMu_
  std::atomic<bool> searching_{false};
  std::atomic<bool> probing_{false};  // searching, or checking the size in use
  std::atomic<size_t> packetSize_{kBasePathMtu + kSctpCommonHeader};
  std::atomic<size_t> recordOverhead_{37};  // path_'s, for any thread
  std::atomic<size_t> sendLimit_{0};  // packets above it are split (0: usrsctp keeps to it)
  size_t pathMtu_ = kBasePathMtu;          // usrsctp's, under serviceMu_
  std::atomic<bool> pathMtuHeld_{false};  // usrsctp's is above the size confirmed, for now
};

// usrsctp is process-wide and runs no threads of its own: the first connection starts it and it
// stays up until the process ends.
void sctpStart();

}  // namespace qf::rtc::detail
