#include "portmap/portmap.h"

#include <algorithm>

namespace qf::portmap {

Result<std::shared_ptr<qf::portmap::DoorBridge>> Mapping::Bridge(std::string_view ufrag) {
  if (ufrag.empty()) return Fail("portmap: no ICE username fragment");
  auto sock = UdpConn::Open(Addr4{local, 0});
  if (!sock) return Fail(sock.error());
  std::shared_ptr<qf::portmap::DoorBridge> b(new qf::portmap::DoorBridge());
  b->m_ = weak_from_this();
  b->mconn_ = conn;
  b->ufrag_ = std::string(ufrag);
  b->local_ = *sock;
  // The engine probes its peer for larger datagrams through us: a probe too big for the path
  // must be lost here, not passed on in fragments.
  (void)net::SetDontFragment(conn->Fd());
  std::lock_guard lock(mu_);
  if (closed_ || !started_ || bridge_.load()) {
    (*sock)->Close();
    return Fail("portmap: the mapping is closed or has a bridge");
  }
  b->out_ = std::thread([raw = b.get()] { raw->outbound(); });
  bridge_.store(b);
  return b;
}

DoorBridge::~DoorBridge() { Close(); }

std::string DoorBridge::Candidate() const {
  Addr4 a = Addr();
  return bridgeCandidate(a.ip, a.port);
}

std::optional<Addr4> DoorBridge::Remote() {
  std::lock_guard lock(mu_);
  return remote_;
}

void DoorBridge::Close() {
  std::call_once(once_, [this] {
    if (auto m = m_.lock()) {
      std::lock_guard lock(m->mu_);
      if (m->bridge_.load().get() == this) m->bridge_.store(nullptr);
    }
    if (local_) local_->Close();
    if (out_.joinable()) out_.join();
  });
}

void DoorBridge::inbound(ByteView d, const Addr4& from) {
  bool fromRemote;
  std::optional<Addr4> peer;
  {
    std::lock_guard lock(mu_);
    if (STUNForUfrag(d, ufrag_) && remote_ != from) remote_ = from;
    fromRemote = remote_ == from;
    peer = peer_;
  }
  if (fromRemote && peer) local_->SendTo(d, *peer);
}

void DoorBridge::outbound() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = local_->ReadFrom(buf);
    if (r.status == ReadStatus::Closed) return;
    if (r.status != ReadStatus::Ok) continue;
    ByteView d(buf.data(), r.n);
    // The bridge socket is open to the whole local network. A sender becomes our engine only by
    // a connectivity check of this session; an engine may check from several of its sockets,
    // and the one that sent last is where the other peer's datagrams go.
    bool check = STUNFromUfrag(d, ufrag_);
    std::optional<Addr4> remote;
    bool engine;
    {
      std::lock_guard lock(mu_);
      engine = std::find(engine_.begin(), engine_.end(), r.from) != engine_.end();
      if (!engine && check) {
        if (engine_.size() == kMaxEngineSockets) engine_.erase(engine_.begin());
        engine_.push_back(r.from);
        engine = true;
      }
      if (engine) peer_ = r.from;
      remote = remote_;
    }
    if (engine && remote) mconn_->SendTo(d, *remote);
  }
}

}  // namespace qf::portmap
