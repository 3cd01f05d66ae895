#include "punch/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "punch/settings.h"

namespace qf::punch {

std::string Addr4::IP() const {
  return Sprintf("%u.%u.%u.%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string Addr4::String() const { return Sprintf("%s:%u", IP().c_str(), unsigned(port)); }

sockaddr_in Addr4::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

Addr4 Addr4::From(const sockaddr_in& sa) { return Addr4{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

std::optional<uint32_t> Addr4::ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<Addr4> Addr4::Parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, colon));
  if (!ip) return std::nullopt;
  std::string_view ps = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return Addr4{*ip, uint16_t(port)};
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::Open(Addr4 local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("punch: socket: %s", std::strerror(errno));
  UdpSocket s(fd);
  sockaddr_in sa = local.Sockaddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Failf("punch: bind %s: %s", local.String().c_str(), std::strerror(errno));
  }
  return s;
}

Result<Addr4> UdpSocket::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Failf("punch: getsockname: %s", std::strerror(errno));
  }
  return Addr4::From(sa);
}

bool sendTo(int fd, std::span<const uint8_t> data, const Addr4& to) {
  sockaddr_in sa = to.Sockaddr();
  return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         ssize_t(data.size());
}

std::optional<size_t> tryRecv(int fd, std::span<uint8_t> buf, Addr4& from) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0 || sa.sin_family != AF_INET) return std::nullopt;
  from = Addr4::From(sa);
  return size_t(n);
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) Fatal("punch: eventfd failed");
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() const {
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

std::vector<bool> waitReadable(std::span<const int> fds, const Waker* waker, SteadyClock::time_point until) {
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
  if (rc <= 0) return ready;
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (pfds[i].revents & (POLLIN | POLLERR)) != 0;
  if (waker != nullptr && (pfds.back().revents & POLLIN) != 0) waker->Drain();
  return ready;
}

Result<int> setTTL(int fd, int ttl) {
  int old = 0;
  socklen_t len = sizeof old;
  if (::getsockopt(fd, IPPROTO_IP, IP_TTL, &old, &len) != 0) return Failf("punch: get ttl: %s", std::strerror(errno));
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    return Failf("punch: set ttl: %s", std::strerror(errno));
  }
  return old;
}

std::string localIP4() {
  auto ip = Addr4::ParseIP(PublicIP4());
  if (!ip) return "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  UdpSocket s(fd);
  sockaddr_in sa = Addr4{*ip, 3478}.Sockaddr();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "127.0.0.1";
  auto local = s.LocalAddr();
  if (!local || local->ip == 0) return "127.0.0.1";
  return local->IP();
}

}  // namespace qf::punch
