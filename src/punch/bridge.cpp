#include "punch/bridge.h"

#include <vector>

#include "net/candidate.h"

namespace qf::punch {

namespace {
constexpr size_t kMaxDatagram = 65536;
constexpr auto kIdleWake = std::chrono::seconds(1);
}  // namespace

Result<std::unique_ptr<Bridge>> NewBridge(Path path, const PunchKey& key) {
  auto local = UdpSocket::Open(Addr4{localIP4(), 0});
  if (!local) return Fail(local.error());
  auto addr = local->LocalAddr();
  if (!addr) return Fail(addr.error());
  return std::unique_ptr<Bridge>(new Bridge(std::move(path), key, std::move(*local), *addr));
}

Bridge::Bridge(Path path, const PunchKey& key, UdpSocket local, Addr4 localAddr)
    : path_(std::move(path)), key_(key), local_(std::move(local)), localAddr_(localAddr) {
  out_ = std::thread([this] { outbound(); });
  in_ = std::thread([this] { inbound(); });
}

std::string Bridge::Candidate() const {
  net::Candidate c;
  c.foundation = "qfbridge";
  c.transport = "udp";
  c.priority = net::CandidatePriority(126, 65535, 1);
  c.address = localAddr_.IPString();
  c.port = localAddr_.port;
  c.type = "host";
  c.generation = 0;
  return c.String();
}

void Bridge::Close() {
  std::call_once(once_, [this] {
    stop_ = true;
    outWake_.Wake();
    inWake_.Wake();
    out_.join();
    in_.join();
    local_.Close();
    path_.Conn.Close();
  });
}

void Bridge::outbound() {
  std::vector<uint8_t> buf(kMaxDatagram);
  const int fds[1] = {local_.Fd()};
  while (!stop_) {
    if (!net::WaitReadable(fds, &outWake_, SteadyClock::now() + kIdleWake)[0]) continue;
    Addr4 from;
    while (auto n = local_.TryRecv(buf, from)) {
      if (*n > buf.size()) continue;
      {
        std::lock_guard lock(mu_);
        peer_ = from;
      }
      path_.Conn.SendTo(std::span(buf.data(), *n), path_.Remote);
    }
  }
}

void Bridge::inbound() {
  std::vector<uint8_t> buf(kMaxDatagram);
  const int fds[1] = {path_.Conn.Fd()};
  while (!stop_) {
    if (!net::WaitReadable(fds, &inWake_, SteadyClock::now() + kIdleWake)[0]) continue;
    Addr4 from;
    while (auto n = path_.Conn.TryRecv(buf, from)) {
      if (*n > buf.size() || from != path_.Remote) continue;
      ByteView d(buf.data(), *n);
      if (looksLikePacket(d)) {
        // A late select means the knocker missed every ack of the run.
        if (auto p = parse(key_, d); p && p->first == Kind::Select) {
          path_.Conn.SendTo(packet(key_, Kind::Ack, p->second), from);
        }
        continue;
      }
      std::optional<Addr4> peer;
      {
        std::lock_guard lock(mu_);
        peer = peer_;
      }
      if (peer) local_.SendTo(d, *peer);
    }
  }
}

}  // namespace qf::punch
