// IPv4 addresses and a UDP socket with Go-like read deadlines, over plain POSIX sockets.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qf::portmap {

using IP4 = std::array<uint8_t, 4>;

// An IPv4 address and port.
struct Addr4 {
  IP4 ip{};
  uint16_t port = 0;

  std::string IPString() const;  // "a.b.c.d"
  std::string String() const;     // "a.b.c.d:port"
  sockaddr_in Sockaddr() const;
  static Addr4 From(const sockaddr_in& sa);
  friend bool operator==(const Addr4&, const Addr4&) = default;
};

std::string IPString(const IP4& ip);
// Dotted IPv4 only ("1.2.3.4"); also accepts the IPv4-mapped IPv6 text ("::ffff:1.2.3.4").
std::optional<IP4> ParseIP4(std::string_view text);
// Any IP literal (v4 or v6), as 16 bytes in IPv6 form (IPv4 is written IPv4-mapped).
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);
// The IPv4 address inside a 16-byte IPv4-mapped address.
std::optional<IP4> Unmap4(const std::array<uint8_t, 16>& ip);
// "a.b.c.d:port".
std::optional<Addr4> ParseAddr4(std::string_view text);

enum class ReadStatus { Ok, Timeout, Closed, Error };

struct ReadResult {
  ReadStatus status = ReadStatus::Error;
  size_t n = 0;
  Addr4 from;
};

// A UDP/IPv4 socket. Reads block until data, the read deadline, or Close (from any thread).
class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  static Result<std::shared_ptr<UdpConn>> Open(Addr4 local);

  Addr4 LocalAddr() const { return local_; }
  // False when the datagram did not go out (or the socket is closed).
  bool SendTo(ByteView data, const Addr4& to);
  ReadResult ReadFrom(std::span<uint8_t> buf);
  // Nothing clears it. Wakes a blocked reader so that it sees the new deadline.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  // Ends blocked and later reads with Closed; idempotent. The descriptor is freed on destruction.
  void Close();
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_; }

 private:
  UdpConn(int fd, int wake, Addr4 local) : fd_(fd), wake_(wake), local_(local) {}
  void wakeUp();

  int fd_;
  int wake_;
  Addr4 local_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<TimePoint> deadline_;
};

}  // namespace qf::portmap
