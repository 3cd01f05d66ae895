// UDP over IPv4 on the system's sockets: a socket for poll loops, a socket whose reads block
// until data, a read deadline or Close, and the small socket options the traversal code needs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/addr.h"
#include "net/socket.h"

namespace qf::net {

using SteadyClock = std::chrono::steady_clock;

// A non-blocking UDP socket; closed when destroyed. One owner thread.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = kNoSocket; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to `local` (any address and port by default).
  static Result<UdpSocket> Open(Addr4 local = {});

  Socket Fd() const { return fd_; }
  bool Valid() const { return fd_ != kNoSocket; }
  Result<Addr4> LocalAddr() const;
  // False when the datagram did not go out; send errors are the caller's to ignore.
  bool SendTo(ByteView data, const Addr4& to) const;
  // One datagram if one is waiting. Its full length is returned even when it did not fit.
  std::optional<size_t> TryRecv(std::span<uint8_t> buf, Addr4& from) const;
  void Close();

 private:
  explicit UdpSocket(Socket fd) : fd_(fd) {}
  Socket fd_ = kNoSocket;
};

// Wakes a poll loop from another thread (or from a context's cancellation): an eventfd on
// Linux, a loopback UDP socket that sends to itself on Windows, whose poll sees only sockets.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket Fd() const { return fd_; }
  void Wake() const;
  void Drain() const;

 private:
  Socket fd_ = kNoSocket;
};

// Waits until one of `fds` is readable, the waker fires, or `until` passes. The flags say which
// fds are readable (same order); the waker's readiness is not reported.
std::vector<bool> WaitReadable(std::span<const Socket> fds, const Waker* waker, SteadyClock::time_point until);

// Sets the socket's IPv4 time-to-live and returns the previous value.
// Datagrams from `fd` carry the don't-fragment bit and ignore the route's cached MTU: one too big
// for a link is lost rather than cut into IP fragments, which a peer probing for the largest
// datagram a path carries must see.
Result<void> SetDontFragment(Socket fd);
Result<int> SetTTL(Socket fd, int ttl);

// The local address the system picks for a UDP socket "connected" to `to` port 3478; nothing
// is sent.
std::optional<IP4> LocalIP4Towards(const IP4& to);

enum class ReadStatus { Ok, Timeout, Closed, Error };

struct ReadResult {
  ReadStatus status = ReadStatus::Error;
  size_t n = 0;
  Addr4 from;
};

// A UDP socket whose reads block until data, the read deadline, or Close (from any thread).
// Shared between the reading thread and the threads that send, set deadlines and close.
class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  static Result<std::shared_ptr<UdpConn>> Open(Addr4 local);

  Addr4 LocalAddr() const { return local_; }
  // False when the datagram did not go out (or the socket is closed).
  bool SendTo(ByteView data, const Addr4& to);
  // A datagram longer than `buf` is cut to its size.
  ReadResult ReadFrom(std::span<uint8_t> buf);
  // Stays until changed; wakes a blocked reader so that it sees the new deadline.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  // Ends blocked and later reads with Closed; idempotent. The descriptor is freed on
  // destruction, so that no other socket can take its number while a thread still uses it.
  void Close();
  bool Closed() const { return closed_.load(); }
  Socket Fd() const { return sock_.Fd(); }

 private:
  UdpConn(UdpSocket sock, Addr4 local) : sock_(std::move(sock)), local_(local) {}

  UdpSocket sock_;
  Waker wake_;
  Addr4 local_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards deadline_
  std::optional<TimePoint> deadline_;
};

}  // namespace qf::net
