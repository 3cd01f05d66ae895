// Small IPv4/UDP helpers over plain POSIX sockets: addresses, non-blocking sockets, a wake-up
// descriptor for poll loops, the IP time-to-live and the local address towards the internet.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qf::punch {

using SteadyClock = std::chrono::steady_clock;

// An IPv4 address and port, both in host order.
struct Addr4 {
  uint32_t ip = 0;
  uint16_t port = 0;

  std::string IP() const;      // "a.b.c.d"
  std::string String() const;  // "a.b.c.d:port"
  sockaddr_in Sockaddr() const;
  static Addr4 From(const sockaddr_in& sa);
  // "a.b.c.d:port" (port 1 to 65535); nothing for anything else, host names included.
  static std::optional<Addr4> Parse(std::string_view text);
  // "a.b.c.d" only.
  static std::optional<uint32_t> ParseIP(std::string_view text);

  friend bool operator==(const Addr4&, const Addr4&) = default;
};

// Datagram I/O on any UDP socket descriptor (the STUN helpers work on the caller's socket).
bool sendTo(int fd, std::span<const uint8_t> data, const Addr4& to);
// One datagram if one is waiting; its full length is returned even when it did not fit.
std::optional<size_t> tryRecv(int fd, std::span<uint8_t> buf, Addr4& from);

// A non-blocking UDP socket over IPv4; closed when destroyed.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() { Close(); }
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to `local` (any address and port by default).
  static Result<UdpSocket> Open(Addr4 local = {});

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  Result<Addr4> LocalAddr() const;
  // Send errors are the caller's to ignore; false when the datagram did not go out.
  bool SendTo(std::span<const uint8_t> data, const Addr4& to) const { return sendTo(fd_, data, to); }
  std::optional<size_t> TryRecv(std::span<uint8_t> buf, Addr4& from) const { return tryRecv(fd_, buf, from); }
  void Close();

 private:
  int fd_ = -1;
};

// An eventfd that wakes a poll loop from another thread (or from a context's cancellation).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fd_; }
  void Wake() const;
  void Drain() const;

 private:
  int fd_ = -1;
};

// Waits until one of fds is readable, the waker fires, or `until` passes. The returned flags
// say which fds are readable (same order); the waker's readiness is not reported.
std::vector<bool> waitReadable(std::span<const int> fds, const Waker* waker, SteadyClock::time_point until);

// Sets the socket's IPv4 time-to-live and returns the previous value.
Result<int> setTTL(int fd, int ttl);

// The local IPv4 address the system would use towards the fixed public STUN address (nothing is
// sent); 127.0.0.1 when there is no such route.
std::string localIP4();

}  // namespace qf::punch
