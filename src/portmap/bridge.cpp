#include "portmap/portmap.h"

namespace qf::portmap {

Result<std::shared_ptr<qf::portmap::Bridge>> Mapping::Bridge(std::string_view ufrag) {
  if (ufrag.empty()) return Fail("portmap: no ICE username fragment");
  auto sock = UdpConn::Open(Addr4{local, 0});
  if (!sock) return Fail(sock.error());
  std::shared_ptr<qf::portmap::Bridge> b(new qf::portmap::Bridge());
  b->m_ = weak_from_this();
  b->mconn_ = conn;
  b->ufrag_ = std::string(ufrag);
  b->local_ = *sock;
  std::lock_guard lock(mu_);
  if (closed_ || !started_ || bridge_.load()) {
    (*sock)->Close();
    return Fail("portmap: the mapping is closed or has a bridge");
  }
  b->out_ = std::thread([raw = b.get()] { raw->outbound(); });
  bridge_.store(b);
  return b;
}

Bridge::~Bridge() { Close(); }

std::string Bridge::Candidate() const {
  Addr4 a = Addr();
  return bridgeCandidate(a.ip, a.port);
}

std::optional<Addr4> Bridge::Remote() {
  std::lock_guard lock(mu_);
  return remote_;
}

void Bridge::Close() {
  std::call_once(once_, [this] {
    if (auto m = m_.lock()) {
      std::lock_guard lock(m->mu_);
      if (m->bridge_.load().get() == this) m->bridge_.store(nullptr);
    }
    if (local_) local_->Close();
    if (out_.joinable()) out_.join();
  });
}

void Bridge::inbound(ByteView d, const Addr4& from) {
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

void Bridge::outbound() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = local_->ReadFrom(buf);
    if (r.status == ReadStatus::Closed) return;
    if (r.status != ReadStatus::Ok) continue;
    std::optional<Addr4> remote;
    {
      std::lock_guard lock(mu_);
      peer_ = r.from;
      remote = remote_;
    }
    if (remote) mconn_->SendTo(ByteView(buf.data(), r.n), *remote);
  }
}

}  // namespace qf::portmap
