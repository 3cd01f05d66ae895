// The engine's layers: ICE (libnice), DTLS (OpenSSL) and SCTP (usrsctp). Internal to src/rtc.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/engine.h"

namespace qf::rtc::detail {

class IceTransport;

// ICE states as the connection needs them.
enum IceState { iceOther = 0, iceChecking = 1, iceConnected = 2, iceFailed = 3 };

// Datagrams produced during one call into the stack leave together in one vectored send.
class BatchScope {
 public:
  BatchScope();
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};
// The reply to an ICE connectivity check addressed to us, or nothing when the datagram is not
// such a check or fails its integrity check against our password.
Bytes answerConnectivityCheck(std::string_view localUfrag, std::string_view localPwd, bool controlling,
                              const uint8_t* data, size_t len, const sockaddr_storage& from);
// Queues a datagram for `ice`; sent at once when no scope is open on this thread.
void queueDatagram(IceTransport* ice, const uint8_t* data, size_t len);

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
  void send(const uint8_t* flat, const std::vector<std::pair<size_t, size_t>>& items);
  std::optional<CandidatePair> selectedPair() const;
  // Runs fn on the loop thread every `ms` milliseconds until it returns false or close.
  void every(unsigned ms, std::function<bool()> fn);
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
  // Decrypted records of one datagram, end to end in one buffer reused from call to call.
  struct Plain {
    Bytes data;
    std::vector<size_t> ends;
    void clear() {
      data.clear();
      ends.clear();
    }
  };
  // One datagram in; decrypted records appended to `plain`. Never holds the lock when it returns.
  Event input(const uint8_t* data, size_t len, Plain& plain);
  // One SCTP packet out as one record.
  void write(const uint8_t* data, size_t len);
  // Retransmission while the handshake runs; false once it is over.
  bool onTimer();
  bool connected() const { return connected_.load(); }
  void shutdown();

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> i, Bytes fp);
  std::unique_ptr<Impl> impl_;
  Bytes fingerprint_;
  std::atomic<bool> connected_{false};
};

class SctpTransport {
 public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void(DataChannelMessage)> onMessage;
    std::function<void()> onBufferedLow;
    std::function<void()> onClose;
  };
  SctpTransport(void* addr, size_t maxMessage, Callbacks cb);
  ~SctpTransport();
  Status start(int localPort, int remotePort);
  // One packet in. What it makes readable or sendable waits for servicePending, so that a
  // batch of packets is read and answered once.
  void input(const uint8_t* data, size_t len);
  void servicePending();
  Status send(ByteView data, bool text);
  size_t buffered() const;
  void setLowThreshold(size_t n);
  bool open() const { return open_.load(); }
  // Orderly shutdown, waiting up to `waitMs` for the peer, then everything is released.
  void close(int waitMs);

 private:
  void worker();
  void kick();
  void service();
  void drainLocked(std::unique_lock<std::mutex>& lk);
  void handleNotification(const uint8_t* p, size_t n);
  static void upcall(struct socket* s, void* arg, int flags);

  void* addr_;
  size_t maxMessage_;
  std::mutex lifeMu_;  // start against close
  bool finished_ = false;
  Callbacks cb_;
  struct socket* sock_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false, stop_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};  // input may reach usrsctp
  std::mutex serviceMu_;  // reading and draining, from the input thread or the worker
  Bytes partial_;
  std::atomic<bool> ended_{false};
  std::mutex sendMu_;
  std::deque<std::pair<Bytes, uint32_t>> queue_;
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> lowThreshold_{0};
  std::atomic<bool> open_{false};
  bool closedNotified_ = false;
};

// usrsctp is process-wide: the first user starts it, the last one stops it.
void sctpAcquire();
void sctpRelease();

}  // namespace qf::rtc::detail
