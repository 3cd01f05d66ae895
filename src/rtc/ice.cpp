// ICE over libnice: one stream, one component, trickled candidates, vectored sends.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sched.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "net/text.h"
#include "rtc/layers.h"
#include "rtc/sdp.h"

namespace qf::rtc::detail {

// Once the pair is settled, the component's UDP sockets are read here, a batch of reads per
// system call, instead of by libnice one datagram per call. libnice then reads nothing, so the
// connectivity checks the peer keeps sending are answered here too. Where the kernel coalesces
// runs of datagrams, a read brings a whole run and the batch is smaller.
struct FastPath {
  static constexpr unsigned kBatch = 32;
  static constexpr unsigned kCoalescedBatch = 16;
  struct Reader {
    GSocket* sock = nullptr;
    int fd = -1;
    GSource* src = nullptr;
  };
  explicit FastPath(bool coalesce)
      : coalesce(coalesce),
        batch(coalesce ? kCoalescedBatch : kBatch),
        slot(coalesce ? kMaxCoalesced : kMaxDatagram),  // kMaxDatagram: the largest a peer of ours sends
        buf(new uint8_t[batch * slot]) {}  // left untouched: pages come as reads fill them
  std::vector<std::unique_ptr<Reader>> readers;
  bool coalesce;
  unsigned batch;
  size_t slot;
  std::unique_ptr<uint8_t[]> buf;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) uint8_t ctrl[kBatch][kCoalesceControl];
};

struct IceTransport::Impl {
  Callbacks cb;
  Settings settings;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::thread thread;
  std::atomic<std::thread::id> loopThread{};
  std::atomic<bool> closed{false};
  mutable std::mutex mu;
  std::vector<GSource*> sources;
  // Datagrams libnice has read in its current pass, handed on together once it is done.
  std::vector<uint8_t> rx, rxWork;
  std::vector<std::pair<size_t, size_t>> rxItems, rxWorkItems;
  bool rxScheduled = false;
  std::atomic<bool> controlling{false};
  std::string ufrag, pwd;
  std::unique_ptr<FastPath> fast;
  std::shared_ptr<DirectSend> direct;  // under outMu; dropped when the selected pair changes
  GMainContext* parked = nullptr;  // where libnice's own readers wait once the fast path reads
  bool fastPending = false;
  // The outgoing batch: datagrams handed down while `depth` batches are open.
  std::mutex outMu;
  std::condition_variable outIdle;  // no thread is sending
  int depth = 0;
  bool sending = false;  // one thread at a time sends, outside the lock
  std::vector<uint8_t> outFlat, sendFlat;
  std::vector<std::pair<size_t, size_t>> outItems, sendItems;
};

namespace {

// "stun:host:port" -> numeric address and port (IPv4 preferred).
std::optional<std::pair<std::string, int>> resolveStun(const std::string& url) {
  std::string rest = url.substr(url.find(':') + 1);
  if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
  std::string host = rest;
  int port = 3478;
  if (!rest.empty() && rest[0] == '[') {
    auto e = rest.find(']');
    if (e == std::string::npos) return std::nullopt;
    host = rest.substr(1, e - 1);
    if (e + 1 < rest.size() && rest[e + 1] == ':') port = std::atoi(rest.c_str() + e + 2);
  } else if (auto c = rest.rfind(':'); c != std::string::npos && rest.find(':') == c) {
    host = rest.substr(0, c);
    port = std::atoi(rest.c_str() + c + 1);
  }
  if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::string best;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      best = buf;
      break;
    }
    if (a->ai_family == AF_INET6 && best.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      best = buf;
    }
  }
  freeaddrinfo(res);
  if (best.empty()) return std::nullopt;
  return std::make_pair(best, port);
}

net::Candidate info(const NiceCandidate* c) {
  net::Candidate i;
  static const char* types[] = {"host", "srflx", "prflx", "relay"};
  i.type = c->type <= NICE_CANDIDATE_TYPE_RELAYED ? types[c->type] : "host";
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, buf);
  i.address = buf;
  i.port = int(nice_address_get_port(&c->addr));
  i.transport = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  return i;
}

constexpr size_t kMaxVector = 64;

// One vectored send of the datagrams laid end to end in `flat`.
void sendVectored(IceTransport::Impl* impl, const uint8_t* flat, const std::vector<std::pair<size_t, size_t>>& items) {
  GOutputVector vec[kMaxVector];
  NiceOutputMessage msgs[kMaxVector];
  size_t i = 0;
  while (i < items.size()) {
    size_t n = std::min(kMaxVector, items.size() - i);
    for (size_t k = 0; k < n; ++k) {
      vec[k].buffer = flat + items[i + k].first;
      vec[k].size = items[i + k].second;
      msgs[k].buffers = &vec[k];
      msgs[k].n_buffers = 1;
    }
    size_t sent = 0;
    // A full socket buffer is brief on a fast path; a few retries beat an SCTP retransmission.
    for (int tries = 0; sent < n && tries < 200; ++tries) {
      GError* err = nullptr;
      gint r = nice_agent_send_messages_nonblocking(impl->agent, impl->stream, 1, msgs + sent, guint(n - sent),
                                                    nullptr, &err);
      if (err) g_error_free(err);
      if (r > 0) {
        sent += size_t(r);
        continue;
      }
      if (impl->closed.load(std::memory_order_relaxed)) return;
      sched_yield();
    }
    i += n;
  }
}

// Called with outMu held. One thread at a time sends, and it sends what others handed down
// meanwhile too, so datagrams leave in the order they were handed down; the others only
// append and never wait for a system call.
void flushOutgoing(IceTransport::Impl* impl, std::unique_lock<std::mutex>& lk) {
  if (impl->sending) return;
  impl->sending = true;
  while (!impl->outItems.empty() && (impl->depth == 0 || impl->outItems.size() >= kMaxVector)) {
    impl->sendFlat.swap(impl->outFlat);
    impl->sendItems.swap(impl->outItems);
    impl->outFlat.clear();
    impl->outItems.clear();
    std::shared_ptr<DirectSend> direct = impl->direct;
    lk.unlock();
    if (!impl->closed.load(std::memory_order_relaxed)) {
      if (direct) {
        sendDatagrams(*direct, impl->sendFlat.data(), impl->sendItems, impl->closed);
      } else {
        sendVectored(impl, impl->sendFlat.data(), impl->sendItems);
      }
    }
    lk.lock();
  }
  impl->sending = false;
  impl->outIdle.notify_all();
}

void openBatch(IceTransport::Impl* impl) {
  std::lock_guard lk(impl->outMu);
  impl->depth++;
}

void closeBatch(IceTransport::Impl* impl) {
  std::unique_lock lk(impl->outMu);
  if (--impl->depth == 0) flushOutgoing(impl, lk);
}

// The loop's own passes hold the batch open for their whole length.
struct Hold {
  explicit Hold(IceTransport::Impl* i) : impl(i) { openBatch(impl); }
  ~Hold() { closeBatch(impl); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  IceTransport::Impl* impl;
};

constexpr size_t kRxBatch = 32;

void flushReceived(IceTransport::Impl* impl) {
  if (impl->rxItems.empty()) return;
  impl->rxWork.swap(impl->rx);
  impl->rxWorkItems.swap(impl->rxItems);
  impl->rx.clear();
  impl->rxItems.clear();
  if (impl->closed.load(std::memory_order_relaxed)) return;
  Hold hold(impl);  // the SACKs and replies a batch provokes leave in one vectored send
  for (auto [off, len] : impl->rxWorkItems) impl->cb.onPacket(impl->rxWork.data() + off, len);
  if (impl->cb.onBatchEnd) impl->cb.onBatchEnd();
}

gboolean onFlushReceived(gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  impl->rxScheduled = false;
  flushReceived(impl);
  return G_SOURCE_REMOVE;
}

// libnice reads its sockets dry and calls this once per datagram (STUN stays inside libnice).
// The datagrams are collected and run through DTLS and SCTP kRxBatch at a time, or as soon as
// libnice's read pass is over: a source of higher priority runs before anything else.
void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed.load(std::memory_order_relaxed) || len == 0) return;
  impl->rxItems.emplace_back(impl->rx.size(), len);
  impl->rx.insert(impl->rx.end(), buf, buf + len);
  if (impl->rxItems.size() >= kRxBatch) {
    flushReceived(impl);
  } else if (!impl->rxScheduled) {
    impl->rxScheduled = true;
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_HIGH);
    g_source_set_callback(src, onFlushReceived, impl, nullptr);
    g_source_attach(src, impl->ctx);
    g_source_unref(src);
  }
}

socklen_t addressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

// Reads one socket dry, a batch per system call; a bounded number of batches per
// dispatch so that timers on the loop keep their turn.
void readFast(IceTransport::Impl* impl, int fd) {
  FastPath& f = *impl->fast;
  const unsigned batch = f.batch;
  for (int round = 0; round < 16; ++round) {
    for (unsigned k = 0; k < batch; ++k) {
      f.iov[k] = {f.buf.get() + k * f.slot, f.slot};
      f.msgs[k].msg_hdr = {};
      f.msgs[k].msg_hdr.msg_iov = &f.iov[k];
      f.msgs[k].msg_hdr.msg_iovlen = 1;
      f.msgs[k].msg_hdr.msg_name = &f.from[k];
      f.msgs[k].msg_hdr.msg_namelen = sizeof f.from[k];
      if (f.coalesce) {
        f.msgs[k].msg_hdr.msg_control = f.ctrl[k];
        f.msgs[k].msg_hdr.msg_controllen = sizeof f.ctrl[k];
      }
    }
    int n = recvmmsg(fd, f.msgs, batch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    Hold hold(impl);  // SACKs and replies leave together
    bool any = false;
    for (int k = 0; k < n; ++k) {
      const uint8_t* read = f.buf.get() + size_t(k) * f.slot;
      size_t len = f.msgs[k].msg_len;
      if (len == 0 || (f.msgs[k].msg_hdr.msg_flags & MSG_TRUNC)) continue;
      size_t seg = f.coalesce ? coalescedSegment(f.msgs[k].msg_hdr) : 0;
      // Without its segment size a coalesced read cannot be cut back; it is lost like a truncated one.
      if (seg == 0 && (f.msgs[k].msg_hdr.msg_flags & MSG_CTRUNC)) continue;
      if (seg == 0) seg = len;
      for (size_t at = 0; at < len; at += seg) {
        const uint8_t* p = read + at;
        size_t plen = std::min(seg, len - at);
        if (p[0] < 2) {  // STUN
          Bytes reply = answerConnectivityCheck(impl->ufrag, impl->pwd, impl->controlling.load(), p, plen, f.from[k]);
          if (!reply.empty()) {
            sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&f.from[k]),
                   addressLength(f.from[k]));
          }
          continue;
        }
        impl->cb.onPacket(p, plen);
        any = true;
      }
    }
    if (any && impl->cb.onBatchEnd) impl->cb.onBatchEnd();
    if (unsigned(n) < batch) break;
  }
}

gboolean onFastReadable(gint fd, GIOCondition, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed.load(std::memory_order_relaxed)) return G_SOURCE_REMOVE;
  readFast(impl, fd);
  return G_SOURCE_CONTINUE;
}

void onParkedRecv(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The selected pair's own socket and the peer's address, or nothing when no socket of the
// component is the pair's (then libnice keeps sending).
std::shared_ptr<DirectSend> directFor(const FastPath& f, const NiceCandidate* l, const NiceCandidate* r) {
  sockaddr_storage base{};
  nice_address_copy_to_sockaddr(l->type == NICE_CANDIDATE_TYPE_HOST ? &l->addr : &l->base_addr,
                                reinterpret_cast<sockaddr*>(&base));
  auto d = std::make_shared<DirectSend>();
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&d->to));
  d->toLen = addressLength(d->to);
  if (d->to.ss_family != AF_INET && d->to.ss_family != AF_INET6) return nullptr;
  for (auto& rd : f.readers) {
    sockaddr_storage mine{};
    socklen_t n = sizeof mine;
    if (getsockname(rd->fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0) continue;
    if (sameAddress(mine, base)) {
      d->fd = rd->fd;
      return d;
    }
  }
  return nullptr;
}

// libnice chose another pair: its sends go where it says again.
void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  // Types only: the connection report is where the path's addresses are shown.
  if (l && r)
    QF_LOG(Info, "ice", "selected pair: %s -> %s over %s", nice_candidate_type_to_string(l->type),
           nice_candidate_type_to_string(r->type), l->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp");
  std::lock_guard lk(impl->outMu);
  impl->direct.reset();
}

// Moves reading to the fast path when the selected pair is plain UDP on a socket of ours.
gboolean onStartFast(gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed.load(std::memory_order_relaxed) || impl->fast) return G_SOURCE_REMOVE;
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(impl->agent, impl->stream, 1, &l, &r) || !l || !r) return G_SOURCE_REMOVE;
  if (l->transport != NICE_CANDIDATE_TRANSPORT_UDP || l->type == NICE_CANDIDATE_TYPE_RELAYED) {
    return G_SOURCE_REMOVE;
  }
  GPtrArray* socks = nice_agent_get_sockets(impl->agent, impl->stream, 1);
  if (!socks) return G_SOURCE_REMOVE;
  std::vector<GSocket*> udp;
  for (guint i = 0; i < socks->len; ++i) {
    auto* gs = G_SOCKET(g_ptr_array_index(socks, i));
    if (g_socket_get_socket_type(gs) == G_SOCKET_TYPE_DATAGRAM) udp.push_back(gs);
  }
  // libnice never reads these sockets again, so coalesced reads cannot reach it.
  bool coalesce = !udp.empty();
  for (GSocket* gs : udp) coalesce = coalesceReceived(g_socket_get_fd(gs), true) && coalesce;
  if (!coalesce) {
    for (GSocket* gs : udp) coalesceReceived(g_socket_get_fd(gs), false);
  }
  auto f = std::make_unique<FastPath>(coalesce);
  for (GSocket* gs : udp) {
    auto rd = std::make_unique<FastPath::Reader>();
    rd->sock = G_SOCKET(g_object_ref(gs));
    rd->fd = g_socket_get_fd(gs);
    f->readers.push_back(std::move(rd));
  }
  g_ptr_array_unref(socks);
  if (f->readers.empty()) return G_SOURCE_REMOVE;
  flushReceived(impl);  // what libnice has handed over goes first
  // Detached with no callback, libnice's socket sources stay on our loop and fire for every
  // readable datagram without reading it (and for ever, for a leftover ICE-TCP connection with
  // bytes waiting): a busy loop. Parked on a context nobody runs, they are never polled.
  impl->parked = g_main_context_new();
  nice_agent_attach_recv(impl->agent, impl->stream, 1, impl->parked, onParkedRecv, nullptr);
  if (auto d = directFor(*f, l, r)) {
    std::lock_guard lk(impl->outMu);
    impl->direct = std::move(d);
  }
  impl->fast = std::move(f);
  for (auto& rd : impl->fast->readers) {
    rd->src = g_unix_fd_source_new(rd->fd, G_IO_IN);
    // Without this GLib takes the fd out of its poll set and puts it back around every
    // dispatch, and each of those writes to the loop's wake-up fd: two system calls and an
    // extra loop pass per batch read. The callback never runs the loop again, so it cannot recurse.
    g_source_set_can_recurse(rd->src, TRUE);
    g_source_set_callback(rd->src, G_SOURCE_FUNC(onFastReadable), impl, nullptr);
    g_source_attach(rd->src, impl->ctx);
    readFast(impl, rd->fd);  // what is already queued
  }
  return G_SOURCE_REMOVE;
}

void scheduleFast(IceTransport::Impl* impl, unsigned delayMs) {
  GSource* src = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
  g_source_set_callback(src, onStartFast, impl, nullptr);
  g_source_attach(src, impl->ctx);
  g_source_unref(src);
}

void onCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed) return;
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP && nice_address_ip_version(&c->addr) == 6 &&
      !impl->settings.tcp6) {
    return;
  }
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, c);
  if (!line) return;
  std::string s = line;
  g_free(line);
  if (s.starts_with("a=")) s.erase(0, 2);
  QF_LOG(Debug, "ice", "local candidate: %s %s, IPv%d", nice_candidate_type_to_string(c->type),
         c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp", nice_address_ip_version(&c->addr));
  impl->cb.onCandidate(ICECandidate{s, "", 0});
}

// Room for bursts: a window of several MiB arrives faster than one thread reads it, and every
// datagram the kernel drops costs SCTP a retransmission and half its window.
void growBuffers(NiceAgent* agent, guint stream) {
  GPtrArray* socks = nice_agent_get_sockets(agent, stream, 1);
  if (!socks) return;
  for (guint i = 0; i < socks->len; ++i) {
    int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(socks, i)));
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  g_ptr_array_unref(socks);
}

void onGatheringDone(NiceAgent* agent, guint stream, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed) return;
  growBuffers(agent, stream);
  QF_LOG(Debug, "ice", "gathering done");
  impl->cb.onCandidate(std::nullopt);
}

void onState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* impl = static_cast<IceTransport::Impl*>(data);
  if (impl->closed) return;
  Hold hold(impl);
  IceState st = iceOther;
  if (state == NICE_COMPONENT_STATE_CONNECTING) st = iceChecking;
  else if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) st = iceConnected;
  else if (state == NICE_COMPONENT_STATE_FAILED) st = iceFailed;
  QF_LOG(Info, "ice", "state %s", nice_component_state_to_string(NiceComponentState(state)));
  // Once the checks are over (or have had a few seconds past the first working pair), libnice
  // has nothing left to learn from this socket but the peer's checks, which the fast path answers.
  if (state == NICE_COMPONENT_STATE_READY) {
    scheduleFast(impl, 0);
  } else if (state == NICE_COMPONENT_STATE_CONNECTED && !impl->fastPending) {
    impl->fastPending = true;
    scheduleFast(impl, 3000);
  }
  impl->cb.onState(st);
}

struct TimerFn {
  IceTransport::Impl* impl;
  std::function<bool()> fn;
};

gboolean onTimer(gpointer data) {
  auto* t = static_cast<TimerFn*>(data);
  if (t->impl->closed) return G_SOURCE_REMOVE;
  Hold hold(t->impl);
  return t->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

namespace {
struct CheckKey {
  std::string_view ufrag, pwd;
};

// USERNAME is "<our ufrag>:<theirs>"; the key is our password.
bool checkKey(StunAgent*, StunMessage*, uint8_t* username, uint16_t len, uint8_t** password, size_t* passwordLen,
              void* data) {
  auto* k = static_cast<CheckKey*>(data);
  std::string_view user(reinterpret_cast<const char*>(username), len);
  if (user.size() <= k->ufrag.size() || !user.starts_with(k->ufrag) || user[k->ufrag.size()] != ':') return false;
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(k->pwd.data()));
  *passwordLen = k->pwd.size();
  return true;
}
}  // namespace

Bytes answerConnectivityCheck(std::string_view localUfrag, std::string_view localPwd, bool controlling,
                              const uint8_t* data, size_t len, const sockaddr_storage& from) {
  if (len < 20 || len > 1280 || localUfrag.empty()) return {};
  StunAgent agent;
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunMessage req;
  CheckKey key{localUfrag, localPwd};
  if (stun_agent_validate(&agent, &req, data, len, checkKey, &key) != STUN_VALIDATION_SUCCESS) return {};
  if (stun_message_get_class(&req) != STUN_REQUEST || stun_message_get_method(&req) != STUN_BINDING) return {};
  uint8_t out[512];
  size_t outLen = sizeof out;
  StunMessage resp;
  bool control = controlling;
  // A role conflict this late is not ours to settle: no answer.
  if (stun_usage_ice_conncheck_create_reply(&agent, &req, &resp, out, &outLen, &from, addressLength(from), &control, 0,
                                            STUN_USAGE_ICE_COMPATIBILITY_RFC5245) != STUN_USAGE_ICE_RETURN_SUCCESS) {
    return {};
  }
  return Bytes(out, out + outLen);
}

IceTransport::IceTransport(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}

Result<std::unique_ptr<IceTransport>> IceTransport::New(const Settings& s, const std::vector<IceServerURLs>& servers,
                                                        Callbacks cb) {
  auto impl = std::make_unique<Impl>();
  impl->cb = std::move(cb);
  impl->settings = s;
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->agent = nice_agent_new_full(impl->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!impl->agent) {
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->ctx);
    return Fail("ice: cannot create agent");
  }
  g_object_set(impl->agent, "ice-tcp", (s.tcp4 || s.tcp6) ? TRUE : FALSE, "ice-udp", (s.udp4 || s.udp6) ? TRUE : FALSE, nullptr);
  // Checks go out one per pacing interval, and the first only after one: libnice's 20 ms put
  // about two round trips' worth of waiting into every setup. 5 ms is the least ICE allows.
  g_object_set(impl->agent, "stun-pacing-timer", guint(5), nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(impl->agent), "upnp")) {
    g_object_set(impl->agent, "upnp", FALSE, nullptr);
  }
  // libnice takes one STUN server: the first "stun:" URL.
  for (const auto& srv : servers) {
    bool done = false;
    for (const auto& u : srv.urls) {
      if (!net::LowerASCII(u).starts_with("stun:")) continue;
      if (auto r = resolveStun(u)) {
        g_object_set(impl->agent, "stun-server", r->first.c_str(), "stun-server-port", guint(r->second), nullptr);
      }
      done = true;
      break;
    }
    if (done) break;
  }

  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* i = ips; i; i = i->next) {
    const char* ip = static_cast<const char*>(i->data);
    NiceAddress a;
    if (!nice_address_set_from_string(&a, ip)) continue;
    int v = nice_address_ip_version(&a);
    if (v == 6 && ((!s.udp6 && !s.tcp6) || std::string_view(ip).starts_with("fe80"))) continue;
    if (v == 4 && !s.udp4 && !s.tcp4) continue;
    bool loop = std::string_view(ip) == "::1" || std::string_view(ip).starts_with("127.");
    if (!s.localAddresses.empty()) {
      bool listed = false;
      for (const auto& want : s.localAddresses) listed |= want == ip;
      if (!listed) continue;
    } else if (loop && !s.loopback) {
      continue;
    }
    nice_agent_add_local_address(impl->agent, &a);
  }
  g_list_free_full(ips, g_free);
  // Addresses asked for that the interface list did not show (e.g. other loopback ones).
  if (!s.localAddresses.empty()) {
    for (const auto& want : s.localAddresses) {
      NiceAddress a;
      if (nice_address_set_from_string(&a, want.c_str()) && want.starts_with("127.") && want != "127.0.0.1") {
        nice_agent_add_local_address(impl->agent, &a);
      }
    }
  }

  impl->stream = nice_agent_add_stream(impl->agent, 1);
  if (impl->stream == 0) {
    g_object_unref(impl->agent);
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->ctx);
    return Fail("ice: cannot add stream");
  }
  nice_agent_set_stream_name(impl->agent, impl->stream, "application");
  if (s.tcpMux && s.tcp4) {
    uint16_t port = s.tcpMux->Port();
    if (s.tcpMux->Release()) nice_agent_set_port_range(impl->agent, impl->stream, 1, port, port);
  }
  Impl* raw = impl.get();
  g_signal_connect(impl->agent, "new-candidate-full", G_CALLBACK(onCandidate), raw);
  g_signal_connect(impl->agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), raw);
  g_signal_connect(impl->agent, "component-state-changed", G_CALLBACK(onState), raw);
  g_signal_connect(impl->agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), raw);
  nice_agent_attach_recv(impl->agent, impl->stream, 1, impl->ctx, onRecv, raw);

  gchar* uf = nullptr;
  gchar* pw = nullptr;
  nice_agent_get_local_credentials(impl->agent, impl->stream, &uf, &pw);
  std::unique_ptr<IceTransport> t(new IceTransport(std::move(impl)));
  t->ufrag_ = uf ? uf : "";
  t->pwd_ = pw ? pw : "";
  raw->ufrag = t->ufrag_;
  raw->pwd = t->pwd_;
  g_free(uf);
  g_free(pw);
  t->impl_->thread = std::thread([raw] {
    raw->loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_main_context_push_thread_default(raw->ctx);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->ctx);
  });
  return t;
}

IceTransport::~IceTransport() { close(); }

void IceTransport::setControlling(bool on) {
  impl_->controlling = on;
  g_object_set(impl_->agent, "controlling-mode", on ? TRUE : FALSE, nullptr);
}

Status IceTransport::gather() {
  if (!nice_agent_gather_candidates(impl_->agent, impl_->stream)) return Fail(ErrCannotGather);
  return {};
}

Status IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str())) {
    return Fail("ice: bad remote credentials");
  }
  return {};
}

Status IceTransport::addRemoteCandidate(std::string_view line) {
  auto c = parseCandidateLine(line);
  if (!c) return Fail(c.error());
  if (c->component != 1) return Fail("ice: candidate for another component");
  if (c->address.ends_with(".local")) return Fail("ice: mDNS candidates are not used");
  NiceAddress addr;
  if (!nice_address_set_from_string(&addr, c->address.c_str())) return Fail("ice: candidate address is not numeric");
  const Settings& s = impl_->settings;
  int v = nice_address_ip_version(&addr);
  if (c->transport == "udp" && ((v == 4 && !s.udp4) || (v == 6 && !s.udp6))) return Fail("ice: network type not used");
  if (c->transport == "tcp" && ((v == 4 && !s.tcp4) || (v == 6 && !s.tcp6))) return Fail("ice: network type not used");
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (c->type == "srflx") type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  else if (c->type == "prflx") type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  else if (c->type == "relay") type = NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidate* nc = nice_candidate_new(type);
  nc->stream_id = impl_->stream;
  nc->component_id = 1;
  nc->priority = c->priority;
  nc->addr = addr;
  nice_address_set_port(&nc->addr, guint(c->port));
  if (c->transport == "udp") {
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  } else if (c->tcptype == "active") {
    nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
  } else if (c->tcptype == "so") {
    nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
  } else {
    nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
  }
  g_strlcpy(nc->foundation, c->foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (c->raddr && nice_address_set_from_string(&nc->base_addr, c->raddr->c_str())) {
    nice_address_set_port(&nc->base_addr, guint(c->rport));
  }
  GSList* list = g_slist_append(nullptr, nc);
  int n = nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list);
  g_slist_free(list);
  nice_candidate_free(nc);
  if (n < 1) return Fail("ice: candidate not accepted");
  return {};
}

void IceTransport::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(impl_->agent, impl_->stream); }

void IceTransport::send(const uint8_t* data, size_t len) {
  std::unique_lock lk(impl_->outMu);
  size_t off = impl_->outFlat.size();
  impl_->outFlat.insert(impl_->outFlat.end(), data, data + len);
  impl_->outItems.emplace_back(off, len);
  if (impl_->depth == 0 || impl_->outItems.size() >= kMaxVector) flushOutgoing(impl_.get(), lk);
}

void IceTransport::openBatch() { detail::openBatch(impl_.get()); }

void IceTransport::closeBatch() { detail::closeBatch(impl_.get()); }

std::optional<CandidatePair> IceTransport::selectedPair() const {
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(impl_->agent, impl_->stream, 1, &l, &r) || !l || !r) return std::nullopt;
  return CandidatePair{info(l), info(r)};
}

// With the fragment bit set a datagram too big for a link is lost (or refused at once by the
// kernel) rather than cut into IP fragments, which is what probing for the path's size needs.
void IceTransport::setDontFragment() {
  GPtrArray* socks = nice_agent_get_sockets(impl_->agent, impl_->stream, 1);
  if (!socks) return;
  for (guint i = 0; i < socks->len; ++i) {
    GSocket* gs = G_SOCKET(g_ptr_array_index(socks, i));
    if (g_socket_get_socket_type(gs) != G_SOCKET_TYPE_DATAGRAM) continue;
    int fd = g_socket_get_fd(gs);
    if (g_socket_get_family(gs) == G_SOCKET_FAMILY_IPV6) {
      int v = IPV6_PMTUDISC_PROBE;
      setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
    } else {
      int v = IP_PMTUDISC_PROBE;
      setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
  }
  g_ptr_array_unref(socks);
}

void IceTransport::every(unsigned ms, std::function<bool()> fn) {
  auto* t = new TimerFn{impl_.get(), std::move(fn)};
  GSource* src = g_timeout_source_new(ms);
  g_source_set_callback(src, onTimer, t, [](gpointer p) { delete static_cast<TimerFn*>(p); });
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) {
    g_source_unref(src);
    return;
  }
  g_source_attach(src, impl_->ctx);
  impl_->sources.push_back(src);
}

bool IceTransport::onLoop() const { return impl_->loopThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

void IceTransport::post(std::function<void()> fn) {
  struct Posted {
    Impl* impl;
    std::function<void()> fn;
  };
  auto* p = new Posted{impl_.get(), std::move(fn)};
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        if (!p->impl->closed.load()) {
          Hold hold(p->impl);
          p->fn();
        }
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<Posted*>(data); });
  {
    // Attached only while the loop lives: close drains or drops whatever was attached before.
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed.load()) g_source_attach(src, impl_->ctx);
  }
  g_source_unref(src);
}

void IceTransport::runOnLoop(const std::function<void()>& fn) {
  if (impl_->closed.load()) return;
  struct Call {
    Impl* impl;
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } call{impl_.get(), &fn, {}, {}, false};
  g_main_context_invoke(
      impl_->ctx,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        if (!c->impl->closed.load()) {
          Hold hold(c->impl);
          (*c->fn)();
        }
        std::lock_guard lk(c->mu);
        c->done = true;
        c->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lk(call.mu);
  call.cv.wait(lk, [&] { return call.done; });
}

void IceTransport::close() {
  if (!impl_ || impl_->closed.load()) return;
  {
    // What was handed down last (a close_notify) still leaves, also when another thread was
    // sending when it came.
    std::unique_lock lk(impl_->outMu);
    impl_->outIdle.wait(lk, [&] { return !impl_->sending; });
    if (!impl_->outItems.empty()) {
      impl_->sending = true;
      impl_->sendFlat.swap(impl_->outFlat);
      impl_->sendItems.swap(impl_->outItems);
      impl_->outFlat.clear();
      impl_->outItems.clear();
      lk.unlock();
      sendVectored(impl_.get(), impl_->sendFlat.data(), impl_->sendItems);
      lk.lock();
      impl_->sending = false;
      impl_->outIdle.notify_all();
    }
  }
  {
    std::lock_guard lk(impl_->mu);  // nothing is attached from now on (see post, every)
    if (impl_->closed.exchange(true)) return;
  }
  // A quit before the loop thread reached g_main_loop_run would be forgotten and the join would
  // wait forever (a connection closed right after it was made); a source on the loop's own
  // context quits it whenever it runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->ctx);
  g_source_unref(quit);
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::unique_lock lk(impl_->outMu);  // a send under way on another thread ends first
    impl_->outIdle.wait(lk, [&] { return !impl_->sending; });
    impl_->direct.reset();
    impl_->outFlat.clear();
    impl_->outItems.clear();
  }
  {
    std::lock_guard lk(impl_->mu);
    for (GSource* s : impl_->sources) {
      g_source_destroy(s);
      g_source_unref(s);
    }
    impl_->sources.clear();
  }
  if (impl_->fast) {
    for (auto& rd : impl_->fast->readers) {
      g_source_destroy(rd->src);
      g_source_unref(rd->src);
      g_object_unref(rd->sock);
    }
    impl_->fast.reset();
  }
  nice_agent_attach_recv(impl_->agent, impl_->stream, 1, impl_->ctx, nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(impl_->agent, impl_.get());
  nice_agent_remove_stream(impl_->agent, impl_->stream);
  g_object_unref(impl_->agent);
  while (g_main_context_iteration(impl_->ctx, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->ctx);
  if (impl_->parked) g_main_context_unref(impl_->parked);
}

}  // namespace qf::rtc::detail

namespace qf::rtc {

const Error ErrCannotGather("ice: cannot gather candidates");

Result<std::shared_ptr<TCPMux>> TCPMux::New(int listenerFd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname(listenerFd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) {
    return Fail("tcp mux: not an IPv4 socket");
  }
  return std::shared_ptr<TCPMux>(new TCPMux(listenerFd, ntohs(a.sin_port)));
}

TCPMux::~TCPMux() { Close(); }

// The engine binds its passive ICE-TCP socket to the port itself, so the listener steps aside.
bool TCPMux::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

void TCPMux::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qf::rtc
