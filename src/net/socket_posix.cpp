/*
 * Carries out the socket interface with POSIX and Linux calls, along with the Waker and the IP
 * options used for probing. Sockets are opened non-blocking, so callers try a call, and on an
 * error that WouldBlock accepts they wait in PollOne or PollReadable and repeat it. Failures are
 * told through errno, which the next system call may overwrite, so it is read at once. A TCP
 * connect runs from OpenTcp through StartConnect and a wait for writability to PendingError.
 */
#include <netdb.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "net/socket.h"
#include "net/socket_sys.h"
#include "net/udp.h"

namespace qf::net {

int SocketError() { return errno; }
std::string SocketErrorText(int err) { return std::strerror(err); }

Result<Socket> OpenUdp(const Addr4& local) {
  // Setting both flags in the call itself leaves no moment in which another thread could start a
  // child that inherits the descriptor.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: %s", std::strerror(errno));
  sockaddr_in sa = local.Sockaddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return Failf("bind %s: %s", local.String().c_str(), std::strerror(e));
  }
  return fd;
}

void CloseSocket(Socket s) { ::close(s); }

std::optional<Addr4> SocketName(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return Addr4::From(sa);
}

bool SendDatagram(Socket s, ByteView data, const Addr4& to) {
  sockaddr_in sa = to.Sockaddr();
  // The size is cast to the signed type so that a result of -1 compares as a failure.
  return ::sendto(s, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         ssize_t(data.size());
}

Received RecvDatagram(Socket s, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the result the datagram's true length: 1500 bytes read into a buffer of 1200
    // return 1500 with only 1200 stored. Callers have to compare n with the buffer size before
    // using it as a length.
    ssize_t n = ::recvfrom(s, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK ? RecvStatus::Empty : RecvStatus::Error, 0, {}};
    // The datagram has been taken off the queue by now, so Empty here means it was dropped, not
    // that nothing else is waiting.
    if (sa.sin_family != AF_INET) return {RecvStatus::Empty, 0, {}};
    return {RecvStatus::Ok, size_t(n), Addr4::From(sa)};
  }
}

int PollReadable(std::span<const Socket> socks, std::span<bool> ready, std::optional<std::chrono::nanoseconds> timeout) {
  std::vector<pollfd> pfds;
  pfds.reserve(socks.size());
  for (Socket s : socks) pfds.push_back(pollfd{s, POLLIN, 0});
  timespec ts{};
  // ppoll wants seconds and the rest apart: 1.5 s becomes 1 and 500000000. Without a timeout it
  // gets a null pointer and waits with no limit.
  if (timeout) ts = timespec{time_t(timeout->count() / 1000000000), long(timeout->count() % 1000000000)};
  int rc = ::ppoll(pfds.data(), pfds.size(), timeout ? &ts : nullptr, nullptr);
  // ready needs at least as many entries as socks. POLLERR counts as readable so that the caller's
  // next receive picks up the error; on a timeout or failure every entry is cleared.
  for (size_t i = 0; i < socks.size(); ++i) ready[i] = rc > 0 && (pfds[i].revents & (POLLIN | POLLERR)) != 0;
  return rc;
}

std::optional<IP4> ResolveIP4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::optional<IP4> ip;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return ip;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      // Copied out of the list before freeaddrinfo releases it.
      ip = Addr4::From(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr)).ip;
      break;
    }
  }
  freeaddrinfo(res);
  return ip;
}

Result<Socket> OpenTcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: %s", std::strerror(errno));
  return fd;
}

Connecting StartConnect(Socket s, const Addr4& to) {
  sockaddr_in sa = to.Sockaddr();
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return Connecting::Done;
  // In progress is the usual answer for a non-blocking socket; the outcome is read later with
  // PendingError.
  return errno == EINPROGRESS ? Connecting::InProgress : Connecting::Failed;
}

int PendingError(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
// process by default; with it the call fails with EPIPE.
long SendSome(Socket s, std::string_view data) { return long(::send(s, data.data(), data.size(), MSG_NOSIGNAL)); }
long RecvSome(Socket s, std::span<char> buf) { return long(::recv(s, buf.data(), buf.size(), 0)); }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int PollOne(Socket s, bool write, int ms) {
  pollfd p{s, short(write ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, ms);
  // An interrupted wait looks like a timeout, possibly before ms has passed, so callers with a
  // deadline check the clock themselves.
  return r < 0 && errno == EINTR ? 0 : r;
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) Fatal("net: eventfd failed");
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() const {
  uint64_t one = 1;
  // The result can be ignored: a write fails for a full counter, and then the descriptor is
  // readable already.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::Drain() const {
  uint64_t v = 0;
  // One read returns the whole counter and sets it to 0, so any number of wakes is cleared at
  // once. With no wake pending it returns without blocking.
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

Result<void> SetDontFragment(Socket fd) {
  // PROBE sets the don't-fragment bit but ignores the path MTU the kernel has learned, so a larger
  // probe still goes out instead of failing with EMSGSIZE.
  int v = IP_PMTUDISC_PROBE;
  if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) != 0) {
    return Failf("set don't-fragment: %s", std::strerror(errno));
  }
  return {};
}

// Returns the former value, so that the caller can put it back after sending with a changed one.
Result<int> SetTTL(Socket fd, int ttl) {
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
  // Connecting a UDP socket sends nothing. It makes the kernel choose a route and with it a source
  // address, which getsockname then reads.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return Addr4::From(me).ip;
}

}  // namespace qf::net
