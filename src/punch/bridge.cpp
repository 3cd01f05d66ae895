#include "punch/bridge.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "net/candidate.h"

namespace qf::punch {

namespace {
constexpr size_t kMaxDatagram = 65536;
constexpr auto kIdleWake = std::chrono::seconds(1);
// An engine may check from several of its sockets; a peer restarting ICE brings new credentials.
constexpr size_t kMaxEngineSockets = 8;
constexpr size_t kMaxExpected = 4;

// The value of the USERNAME attribute of a well-formed STUN binding request.
std::optional<std::string_view> bindingUsername(ByteView d) {
  if (d.size() < 20) return std::nullopt;
  if (d[0] != 0x00 || d[1] != 0x01 || GetU32BE(&d[4]) != 0x2112A442) return std::nullopt;
  size_t end = 20 + size_t(GetU16BE(&d[2]));
  if (end > d.size()) return std::nullopt;
  for (size_t off = 20; off < end;) {
    if (end - off < 4) return std::nullopt;
    uint16_t type = GetU16BE(&d[off]);
    size_t len = GetU16BE(&d[off + 2]);
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > end - off - 4) return std::nullopt;
    if (type == 0x0006) return std::string_view(reinterpret_cast<const char*>(d.data() + off + 4), len);
    off += 4 + padded;
  }
  return std::nullopt;
}

// "a:b" as "b:a"; nullopt unless both fragments are there.
std::optional<std::string> reversed(std::string_view username) {
  size_t colon = username.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == username.size()) return std::nullopt;
  return std::string(username.substr(colon + 1)) + ":" + std::string(username.substr(0, colon));
}

template <class T>
void remember(std::vector<T>& list, const T& v, size_t max) {
  if (std::find(list.begin(), list.end(), v) != list.end()) return;
  if (list.size() == max) list.erase(list.begin());
  list.push_back(v);
}
}  // namespace

Result<std::unique_ptr<HoleBridge>> NewBridge(Path path, const PunchKey& key) {
  auto local = UdpSocket::Open(Addr4{localIP4(), 0});
  if (!local) return Fail(local.error());
  auto addr = local->LocalAddr();
  if (!addr) return Fail(addr.error());
  return std::unique_ptr<HoleBridge>(new HoleBridge(std::move(path), key, std::move(*local), *addr));
}

HoleBridge::HoleBridge(Path path, const PunchKey& key, UdpSocket local, Addr4 localAddr)
    : path_(std::move(path)), key_(key), local_(std::move(local)), localAddr_(localAddr) {
  // The engine probes its peer for larger datagrams through us: a probe too big for the path
  // must be lost here, not passed on in fragments.
  (void)net::SetDontFragment(path_.Conn.Fd());
  out_ = std::thread([this] { outbound(); });
  in_ = std::thread([this] { inbound(); });
}

std::string HoleBridge::Candidate() const {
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

void HoleBridge::Close() {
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

void HoleBridge::outbound() {
  std::vector<uint8_t> buf(kMaxDatagram);
  const net::Socket fds[1] = {local_.Fd()};
  while (!stop_) {
    if (!net::WaitReadable(fds, &outWake_, SteadyClock::now() + kIdleWake)[0]) continue;
    Addr4 from;
    while (auto n = local_.TryRecv(buf, from)) {
      if (*n > buf.size()) continue;
      ByteView d(buf.data(), *n);
      auto user = bindingUsername(d);
      bool relay;
      {
        std::lock_guard lock(mu_);
        bool engine = std::find(engines_.begin(), engines_.end(), from) != engines_.end();
        if (!engine && user && std::find(expected_.begin(), expected_.end(), *user) != expected_.end()) {
          remember(engines_, from, kMaxEngineSockets);
          engine = true;
        }
        if (engine) peer_ = from;
        // Before the peer's first check our engine cannot prove itself, and the peer's bridge
        // waits for our check just the same: checks go out then, but their sender is not adopted.
        relay = engine || (user && expected_.empty());
      }
      if (relay) path_.Conn.SendTo(d, path_.Remote);
    }
  }
}

void HoleBridge::inbound() {
  std::vector<uint8_t> buf(kMaxDatagram);
  const net::Socket fds[1] = {path_.Conn.Fd()};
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
        if (auto user = bindingUsername(d)) {
          if (auto mine = reversed(*user)) remember(expected_, *mine, kMaxExpected);
        }
        peer = peer_;
      }
      if (peer) local_.SendTo(d, *peer);
    }
  }
}

}  // namespace qf::punch
