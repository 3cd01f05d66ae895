/*
 * Sends and receives IPv4 datagrams in two ways: UdpSocket does not wait and can be polled through
 * WaitReadable, while UdpConn wraps one and blocks in ReadFrom. Both waits can poll a Waker beside
 * the sockets, so another thread can end them. In UdpConn, SetReadDeadline and Close first store
 * the new state and then wake, and ReadFrom looks at that state again after waking.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf::net {

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // Without this check, moving a socket onto itself would close its descriptor.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::Open(Addr4 local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: %s", std::strerror(errno));
  // Takes the descriptor before bind, so that the failure return below closes it.
  UdpSocket s(fd);
  sockaddr_in sa = local.Sockaddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Failf("bind %s: %s", local.String().c_str(), std::strerror(errno));
  }
  return s;
}

Result<Addr4> UdpSocket::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Failf("udp socket name: %s", std::strerror(errno));
  }
  return Addr4::From(sa);
}

bool UdpSocket::SendTo(ByteView data, const Addr4& to) const {
  sockaddr_in sa = to.Sockaddr();
  return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         ssize_t(data.size());
}

std::optional<size_t> UdpSocket::TryRecv(std::span<uint8_t> buf, Addr4& from) const {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the result the datagram's real length: 1500 bytes read into a 1200-byte
    // buffer return 1500, so callers must not take it as the count of bytes stored.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || sa.sin_family != AF_INET) return std::nullopt;
    from = Addr4::From(sa);
    return size_t(n);
  }
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) Fatal("net: eventfd failed");
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() const {
  uint64_t one = 1;
  // The write would block only when the counter is full, and then the descriptor is readable
  // already, so the result can be ignored.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() const {
  uint64_t v = 0;
  // One read resets the counter, so many wakes collapse into one; with no wake pending it returns
  // at once.
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

std::vector<bool> WaitReadable(std::span<const int> fds, const Waker* waker, SteadyClock::time_point until) {
  std::vector<pollfd> pfds;
  pfds.reserve(fds.size() + 1);
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
  if (waker != nullptr) pfds.push_back(pollfd{waker->Fd(), POLLIN, 0});
  auto left = until - SteadyClock::now();
  if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  std::vector<bool> ready(fds.size(), false);
  int rc = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
  // A signal ends the wait early and looks like a timeout here, so callers must check the time
  // themselves.
  if (rc <= 0) return ready;
  // A pending socket error counts as readable, so that a read can collect it.
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (pfds[i].revents & (POLLIN | POLLERR)) != 0;
  if (waker != nullptr && (pfds.back().revents & POLLIN) != 0) waker->Drain();
  return ready;
}

Result<void> SetDontFragment(int fd) {
  int v = IP_PMTUDISC_PROBE;
  if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) != 0) {
    return Failf("set don't-fragment: %s", std::strerror(errno));
  }
  return {};
}

Result<int> SetTTL(int fd, int ttl) {
  int old = 0;
  socklen_t len = sizeof old;
  if (::getsockopt(fd, IPPROTO_IP, IP_TTL, &old, &len) != 0) return Failf("get ttl: %s", std::strerror(errno));
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return Failf("set ttl: %s", std::strerror(errno));
  return old;
}

std::optional<IP4> LocalIP4Towards(const IP4& to) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa = Addr4{to, 3478}.Sockaddr();
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // Connecting a UDP socket makes the system choose a route and a source address, which
  // getsockname then reads.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return Addr4::From(me).ip;
}

Result<std::shared_ptr<UdpConn>> UdpConn::Open(Addr4 local) {
  auto sock = UdpSocket::Open(local);
  if (!sock) return Fail(sock.error());
  auto addr = sock->LocalAddr();
  if (!addr) return Fail(addr.error());
  return std::shared_ptr<UdpConn>(new UdpConn(std::move(*sock), *addr));
}

UdpConn::~UdpConn() = default;

bool UdpConn::SendTo(ByteView data, const Addr4& to) {
  if (closed_.load()) return false;
  return sock_.SendTo(data, to);
}

void UdpConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  // Waking before the store would let the reader drain the wake, sleep on the old deadline and
  // miss the new one.
  wake_.Wake();
}

void UdpConn::Close() {
  closed_.store(true);
  wake_.Wake();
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
      // The deadline is checked before the socket, so once it has passed a read times out even
      // with a datagram waiting.
      if (left <= Duration(0)) return {ReadStatus::Timeout, 0, {}};
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = time_t(ns / 1000000000);
      ts.tv_nsec = long(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{sock_.Fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    int r = ::ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::Error, 0, {}};
    }
    if (fds[1].revents & POLLIN) wake_.Drain();
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    if (fds[0].revents & (POLLIN | POLLERR)) {
      Addr4 from;
      // A datagram that TryRecv drops for its address family sets no errno; with errno cleared
      // here, 0 means try again rather than a stale error.
      errno = 0;
      auto n = sock_.TryRecv(buf, from);
      if (!n) {
        // poll may report data that is gone by the time of the read, for example after a bad
        // checksum.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) continue;
        return {ReadStatus::Error, 0, {}};
      }
      return {ReadStatus::Ok, std::min(*n, buf.size()), from};
    }
  }
}

}  // namespace qf::net
