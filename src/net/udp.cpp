#include "net/udp.h"

#include <algorithm>

namespace qf::net {

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = kNoSocket;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::Open(Addr4 local) {
  auto fd = OpenUdp(local);
  if (!fd) return Fail(fd.error());
  return UdpSocket(*fd);
}

Result<Addr4> UdpSocket::LocalAddr() const {
  auto a = SocketName(fd_);
  if (!a) return Failf("udp socket name: %s", SocketErrorText(SocketError()).c_str());
  return *a;
}

bool UdpSocket::SendTo(ByteView data, const Addr4& to) const { return SendDatagram(fd_, data, to); }

std::optional<size_t> UdpSocket::TryRecv(std::span<uint8_t> buf, Addr4& from) const {
  Received r = RecvDatagram(fd_, buf);
  if (r.status != RecvStatus::Ok) return std::nullopt;
  from = r.from;
  return r.n;
}

void UdpSocket::Close() {
  if (fd_ != kNoSocket) {
    CloseSocket(fd_);
    fd_ = kNoSocket;
  }
}

std::vector<bool> WaitReadable(std::span<const Socket> fds, const Waker* waker, SteadyClock::time_point until) {
  std::vector<Socket> socks(fds.begin(), fds.end());
  if (waker != nullptr) socks.push_back(waker->Fd());
  auto left = std::max<std::chrono::nanoseconds>(until - SteadyClock::now(), std::chrono::nanoseconds(0));
  std::unique_ptr<bool[]> ready(new bool[socks.size()]());
  std::vector<bool> out(fds.size(), false);
  if (PollReadable(socks, std::span<bool>(ready.get(), socks.size()), left) <= 0) return out;
  for (size_t i = 0; i < fds.size(); ++i) out[i] = ready[i];
  if (waker != nullptr && ready[fds.size()]) waker->Drain();
  return out;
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
    std::optional<std::chrono::nanoseconds> timeout;
    if (dl) {
      auto left = *dl - SystemClock().Now();
      if (left <= Duration(0)) return {ReadStatus::Timeout, 0, {}};
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    const Socket socks[2] = {sock_.Fd(), wake_.Fd()};
    bool ready[2] = {false, false};
    // -1 is an interrupted wait or a failing socket; the read below tells which.
    int r = PollReadable(socks, ready, timeout);
    if (ready[1]) wake_.Drain();
    if (closed_.load()) return {ReadStatus::Closed, 0, {}};
    if (r < 0 || ready[0]) {
      Received got = RecvDatagram(sock_.Fd(), buf);
      if (got.status == RecvStatus::Empty) continue;
      if (got.status == RecvStatus::Error) return {ReadStatus::Error, 0, {}};
      return {ReadStatus::Ok, std::min(got.n, buf.size()), got.from};
    }
  }
}

}  // namespace qf::net
