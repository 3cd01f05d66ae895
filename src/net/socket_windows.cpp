/*
 * Carries out the socket interface with Winsock, along with the Waker and the IP options used for
 * probing. Winsock has to be started before other calls, so the functions that can come first,
 * those that open a socket or resolve a name, go through startSockets; the rest take a socket that
 * already exists. Errors come from WSAGetLastError instead of errno and are read before any
 * clean-up call. Where Winsock behaves differently, the results are mapped to what callers of the
 * POSIX side get.
 */
#include "net/socket_sys.h"
// After winsock2.h, which it needs.
#include <mswsock.h>

#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "net/socket.h"
#include "net/udp.h"

namespace qf::net {

namespace {

// Winsock wants starting once per process before any call; it is never stopped.
void startSockets() {
  // Threads that arrive together wait here until the first has finished WSAStartup, so none goes
  // on to a socket call too early.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Fatal("net: WSAStartup failed");
  });
}

// Makes the non-blocking UDP socket that OpenUdp and LocalIP4Towards start from. On failure it
// returns kNoSocket and leaves the reason in SocketError(), to be read before another call
// replaces it.
Socket newUdp() {
  startSockets();
  // WSA_FLAG_NO_HANDLE_INHERIT: the socket is not handed to child processes.
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  // RecvDatagram passes no flag against blocking, so it depends on this mode.
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  // Otherwise an ICMP port-unreachable for an earlier datagram fails the next read with
  // WSAECONNRESET, which no POSIX system does for an unconnected socket.
  BOOL off = FALSE;
  // WSAIoctl requires a place for the byte count when no overlapped structure is given, even
  // though the count is not used. If the option cannot be set, RecvDatagram still turns
  // WSAECONNRESET into Empty.
  DWORD got = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  return s;
}

}  // namespace

int SocketError() { return WSAGetLastError(); }

std::string SocketErrorText(int err) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 alone, as there
  // are no arguments to fill them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A length of 0 means the system has no text, and the number is given instead, as in "error
  // 10054". PathText serves to turn the wide text into a plain string.
  std::string out = n ? PathText(std::filesystem::path(std::wstring(buf, n))) : "error " + std::to_string(err);
  // The buffer came from the system, so LocalFree releases it; if none was allocated buf is null,
  // which LocalFree accepts.
  LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

Result<Socket> OpenUdp(const Addr4& local) {
  Socket s = newUdp();
  if (s == kNoSocket) return Failf("udp socket: %s", SocketErrorText(SocketError()).c_str());
  sockaddr_in sa = local.Sockaddr();
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since closesocket may replace the last error.
    int e = SocketError();
    closesocket(s);
    return Failf("bind %s: %s", local.String().c_str(), SocketErrorText(e).c_str());
  }
  return s;
}

void CloseSocket(Socket s) { closesocket(s); }

std::optional<Addr4> SocketName(Socket s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return Addr4::From(sa);
}

bool SendDatagram(Socket s, ByteView data, const Addr4& to) {
  // No UDP datagram can be longer, and the limit keeps the casts to int below exact.
  if (data.size() > 65535) return false;
  sockaddr_in sa = to.Sockaddr();
  return ::sendto(s, reinterpret_cast<const char*>(data.data()), int(data.size()), 0,
                  reinterpret_cast<sockaddr*>(&sa), sizeof sa) == int(data.size());
}

Received RecvDatagram(Socket s, std::span<uint8_t> buf) {
  sockaddr_in sa{};
  int len = sizeof sa;
  // Winsock takes lengths as int, so a huge buffer is offered only up to 1 << 30 bytes.
  int want = int(std::min<size_t>(buf.size(), 1 << 30));
  int n = ::recvfrom(s, reinterpret_cast<char*>(buf.data()), want, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) {
    // A cut datagram arrives as an error here, where POSIX reports success. It becomes Ok with a
    // length one above the buffer, so the same test of n against the buffer size finds it on both
    // systems.
    int e = WSAGetLastError();
    // A datagram too long for buf: its start is in buf, the rest is gone.
    if (e == WSAEMSGSIZE && sa.sin_family == AF_INET) return {RecvStatus::Ok, buf.size() + 1, Addr4::From(sa)};
    // WSAECONNRESET concerns an earlier datagram that could not be delivered, not the state of
    // this socket, so it counts as nothing to read.
    return {e == WSAEWOULDBLOCK || e == WSAECONNRESET ? RecvStatus::Empty : RecvStatus::Error, 0, {}};
  }
  if (sa.sin_family != AF_INET) return {RecvStatus::Empty, 0, {}};
  return {RecvStatus::Ok, size_t(n), Addr4::From(sa)};
}

int PollReadable(std::span<const Socket> socks, std::span<bool> ready, std::optional<std::chrono::nanoseconds> timeout) {
  std::vector<WSAPOLLFD> pfds;
  pfds.reserve(socks.size());
  for (Socket s : socks) pfds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
  // WSAPoll counts in milliseconds; rounded up, so that a wait never ends before its time.
  INT ms = -1;
  // 1500000 ns becomes 2 ms, and 1 ns becomes 1 ms instead of a poll that returns at once. The cap
  // keeps the value within INT; -1, left when there is no timeout, waits with no limit.
  if (timeout) ms = INT(std::min<int64_t>((timeout->count() + 999999) / 1000000, 0x7fffffff));
  int rc = WSAPoll(pfds.data(), ULONG(pfds.size()), ms);
  for (size_t i = 0; i < socks.size(); ++i) {
    // Errors and hang-ups count as readable, so the caller's next receive meets them instead of
    // polling again and again.
    ready[i] = rc > 0 && (pfds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
  }
  return rc == SOCKET_ERROR ? -1 : rc;
}

std::optional<IP4> ResolveIP4(const std::string& host) {
  // Name lookup is a Winsock call as well, and may come before any socket has been opened.
  startSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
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
  startSockets();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failf("socket: %s", SocketErrorText(SocketError()).c_str());
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return s;
}

Connecting StartConnect(Socket s, const Addr4& to) {
  sockaddr_in sa = to.Sockaddr();
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return Connecting::Done;
  // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX uses EINPROGRESS.
  return WSAGetLastError() == WSAEWOULDBLOCK ? Connecting::InProgress : Connecting::Failed;
}

int PendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  // If the query itself fails, its own error is returned, so the result is not mistaken for 0,
  // which means connected.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
  return err;
}

long SendSome(Socket s, std::string_view data) {
  // The cap keeps the length within int. Sending less than all of data is normal, and the caller
  // goes on from the returned count.
  return ::send(s, data.data(), int(std::min<size_t>(data.size(), 1 << 30)), 0);
}
long RecvSome(Socket s, std::span<char> buf) {
  return ::recv(s, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)), 0);
}
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS; }

// A failed connect shows on Windows as an error (POLLERR), not as writability.
int PollOne(Socket s, bool write, int ms) {
  WSAPOLLFD p{s, short(write ? POLLWRNORM : POLLRDNORM), 0};
  // A failed connect therefore also gives a positive result, and only PendingError tells it from a
  // finished one.
  int r = WSAPoll(&p, 1, ms);
  return r == SOCKET_ERROR ? -1 : r;
}

// WSAPoll accepts only sockets, so a UDP socket on the loopback address does the work an eventfd
// does on Linux. Port 0 lets the system pick a free port, which SocketName then finds out for the
// connect.
Waker::Waker() {
  auto s = OpenUdp(Addr4{{127, 0, 0, 1}, 0});
  if (!s) Fatal("net: waker socket failed");
  fd_ = *s;
  // Connected to itself: Wake's datagram comes back to it, and nothing else is taken.
  auto me = SocketName(fd_);
  sockaddr_in sa = me ? me->Sockaddr() : sockaddr_in{};
  if (!me || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fatal("net: waker connect failed");
}

Waker::~Waker() { closesocket(fd_); }

void Waker::Wake() const {
  // The content does not matter, only that a datagram arrives. The result of send is not looked
  // at: if the buffer is full, earlier wakes are still waiting and the socket is readable anyway.
  char one = 1;
  ::send(fd_, &one, 1, 0);
}

void Waker::Drain() const {
  // Each wake is a datagram of its own, so the loop reads until none is left. It ends only because
  // the socket is non-blocking: the last recv fails instead of waiting.
  char buf[64];
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

// Windows has no way to keep the don't-fragment bit and ignore the route's MTU together;
// IP_DONTFRAGMENT sets the bit, which is what a path probe needs.
Result<void> SetDontFragment(Socket fd) {
  DWORD on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Failf("set don't-fragment: %s", SocketErrorText(SocketError()).c_str());
  }
  return {};
}

// Returns the former value, so that the caller can put it back after sending with a changed one.
Result<int> SetTTL(Socket fd, int ttl) {
  DWORD old = 0;
  int len = sizeof old;
  if (::getsockopt(fd, IPPROTO_IP, IP_TTL, reinterpret_cast<char*>(&old), &len) != 0) {
    return Failf("get ttl: %s", SocketErrorText(SocketError()).c_str());
  }
  DWORD v = DWORD(ttl);
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return Failf("set ttl: %s", SocketErrorText(SocketError()).c_str());
  }
  return int(old);
}

std::optional<IP4> LocalIP4Towards(const IP4& to) {
  // Going through newUdp also starts Winsock, so this works as the first network call of the
  // process.
  Socket s = newUdp();
  if (s == kNoSocket) return std::nullopt;
  sockaddr_in sa = Addr4{to, 3478}.Sockaddr();
  sockaddr_in me{};
  int len = sizeof me;
  // Connecting a UDP socket sends nothing; it only fixes the route and the local address, which
  // getsockname reads back.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0;
  // Closed before ok is looked at, so neither way out leaks the socket.
  closesocket(s);
  if (!ok) return std::nullopt;
  return Addr4::From(me).ip;
}

}  // namespace qf::net
