#include "portmap/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf::portmap {

std::string IPString(const IP4& ip) { return Sprintf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]); }

std::string Addr4::IPString() const { return portmap::IPString(ip); }
std::string Addr4::String() const { return Sprintf("%s:%u", IPString().c_str(), unsigned(port)); }

sockaddr_in Addr4::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

Addr4 Addr4::From(const sockaddr_in& sa) {
  Addr4 a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<IP4> Unmap4(const std::array<uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return IP4{ip[12], ip[13], ip[14], ip[15]};
}

std::optional<IP4> ParseIP4(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return Unmap4(*ip);
}

std::optional<Addr4> ParseAddr4(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP4(text.substr(0, colon));
  auto ps = text.substr(colon + 1);
  if (!ip || ps.empty() || ps.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : ps) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return Addr4{*ip, uint16_t(port)};
}

Result<std::shared_ptr<UdpConn>> UdpConn::Open(Addr4 local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: %s", std::strerror(errno));
  sockaddr_in sa = local.Sockaddr();
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    return Failf("bind %s: %s", local.String().c_str(), std::strerror(e));
  }
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    close(fd);
    return Failf("udp socket name: %s", std::strerror(e));
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return Failf("eventfd: %s", std::strerror(e));
  }
  return std::shared_ptr<UdpConn>(new UdpConn(fd, wake, Addr4::From(sa)));
}

UdpConn::~UdpConn() {
  close(fd_);
  close(wake_);
}

bool UdpConn::SendTo(ByteView data, const Addr4& to) {
  if (closed_.load()) return false;
  sockaddr_in sa = to.Sockaddr();
  ssize_t n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n == ssize_t(data.size());
}

void UdpConn::wakeUp() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = write(wake_, &one, sizeof one);
}

void UdpConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  wakeUp();
}

void UdpConn::Close() {
  closed_.store(true);
  wakeUp();
}

ReadResult UdpConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    std::optional<TimePoint> dl;
    {
      std::lock_guard lock(mu_);
      dl = deadline_;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (dl) {
      auto left = *dl - SystemClock().Now();
      if (left <= Duration(0)) return {ReadStatus::Timeout, 0, {}};
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = time_t(ns / 1000000000);
      ts.tv_nsec = long(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::Error, 0, {}};
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = read(wake_, &v, sizeof v);
    }
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    if (fds[0].revents & (POLLIN | POLLERR)) {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return {ReadStatus::Error, 0, {}};
      }
      size_t got = std::min(size_t(n), buf.size());
      return {ReadStatus::Ok, got, Addr4::From(sa)};
    }
  }
}

}  // namespace qf::portmap
