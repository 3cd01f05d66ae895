/*
 * Gives a non-blocking UDP socket blocking reads with a movable deadline by polling it together
 * with an eventfd. Close and SetReadDeadline store the new state first and write the eventfd
 * second, so a reader asleep in ppoll wakes, loops and finds that state. Close leaves both
 * descriptors open until destruction, so a thread still in ReadFrom keeps valid ones while it
 * holds the object.
 */
#include "portmap/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf::portmap {

Result<std::shared_ptr<UdpConn>> UdpConn::Open(Addr4 local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: %s", std::strerror(errno));
  sockaddr_in sa = local.Sockaddr();
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The later close may change errno, so it is saved for the message.
    int e = errno;
    close(fd);
    return Failf("bind %s: %s", local.String().c_str(), std::strerror(e));
  }
  // With port 0 the kernel picks the port at bind; reading the name back gives LocalAddr the real
  // one.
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
      // With 1.25 s left, ns is 1250000000, which splits into 1 s and 250000000 ns.
      ts.tv_sec = time_t(ns / 1000000000);
      ts.tv_nsec = long(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // When the time runs out no event is set, and the check at the top of the next turn returns
    // Timeout.
    int r = ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::Error, 0, {}};
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Reading resets the counter; otherwise the eventfd would stay readable and ppoll would
      // return at once from then on.
      [[maybe_unused]] auto n = read(wake_, &v, sizeof v);
    }
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    if (fds[0].revents & (POLLIN | POLLERR)) {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      // MSG_TRUNC returns the datagram's full length, hence the clamp below: 2000 bytes into a
      // 1500-byte buffer give 1500.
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
