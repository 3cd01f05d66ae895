// A mapping attempt and a mapping's life: asking the gateway, renewal, removal.
// Each protocol has its own file: pcp.cpp (PCP), natpmp.cpp (NAT-PMP), upnp_map.cpp (mapping
// through a UPnP device, whose search, description and SOAP calls are upnp.cpp and
// upnp_text.cpp). gateway.cpp finds the gateway; bridge.cpp relays for a granted mapping;
// candidates.cpp writes the lines advertised for it.
#include "portmap/portmap.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/crypto.h"

namespace qf::portmap {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Bounds all of mapPort(). kAskLimit runs inside it for PCP and NAT-PMP, which leaves about half
// of the attempt to UPnP.
constexpr Duration kAttempt = seconds(3);
constexpr Duration kAskLimit = milliseconds(1500);
// How long one sending pass listens for answers. request() and exchange() make two passes, so each
// takes about half a second at most.
constexpr Duration kPass = milliseconds(250);
constexpr Duration kMinWait = milliseconds(250);
constexpr Duration kMaxRetryWait = seconds(5);

TimePoint after(Duration d) { return SystemClock().Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }

bool isMapped(const std::string& t) { return t == kPCPMapped || t == kNATPMPMapped || t == kUPnPMapped; }

}  // namespace

// Judges what the gateway granted and fills External and lifetime when it is usable. m.del must be
// set beforehand: a grant with no lifetime or with an unacceptable address is given back at once,
// so that the gateway does not hold a mapping nobody uses.
std::string granted(Mapping& m, std::optional<IP4> ext, uint16_t port, uint32_t lifetime, const AddrTest& test,
                    const char* text) {
  if (port == 0) return kNone;
  if (lifetime == 0) {
    m.conn->SendTo(m.del, m.gw);
    return kNone;
  }
  if (!ext || !test(*ext)) {
    m.conn->SendTo(m.del, m.gw);
    return kNotPublic;
  }
  m.External = Addr4{*ext, port};
  m.lifetime = seconds(lifetime);
  return text;
}

// Sends the packets and reads the answers straight from the socket, so it must run before start()
// hands reading to the reader thread. The parser names the packet an answer belongs to by its
// index, and the second pass repeats just those still unanswered. A refusal ends the wait
// immediately; `sent` tells the caller whether the gateway may have seen anything.
RequestOutcome request(Mapping& m, const Context& ctx, const std::vector<Bytes>& packets,
                       const std::function<Verdict(ByteView)>& parser) {
  RequestOutcome out;
  std::vector<bool> answered(packets.size(), false);
  auto all = [&] { return std::all_of(answered.begin(), answered.end(), [](bool b) { return b; }); };
  std::vector<uint8_t> buf(65536);
  for (int pass = 0; pass < 2 && !all(); ++pass) {
    if (ctx.Done()) break;
    for (size_t i = 0; i < packets.size(); ++i)
      if (!answered[i] && m.conn->SendTo(packets[i], m.gw)) out.sent = true;
    TimePoint rd = after(kPass);
    if (auto d = ctx.Deadline(); d && *d < rd) rd = *d;
    // Without this, a fresh deadline could undo the wake-up that the guard in ask() gave when the
    // context ended.
    if (ctx.Done()) rd = SystemClock().Now();
    m.conn->SetReadDeadline(rd);
    while (!all()) {
      auto r = m.conn->ReadFrom(buf);
      if (r.status == ReadStatus::Timeout || r.status == ReadStatus::Closed) break;
      // Datagrams from other senders are skipped; the deadline still bounds the loop.
      if (r.status != ReadStatus::Ok || r.from != m.gw) continue;
      Verdict v = parser(ByteView(buf.data(), r.n));
      if (v.kind == Verdict::Refuse) return {false, out.sent};
      if (v.kind == Verdict::Accept && v.index < answered.size()) answered[v.index] = true;
    }
  }
  out.granted = all();
  return out;
}

// Tries PCP, then NAT-PMP. A step that sets `again` has changed the request, and the round
// restarts from PCP with a new nonce.
std::string ask(Mapping& m, const Context& ctx, const AddrTest& test) {
  auto conn = m.conn;
  // Declared before the guard and therefore destroyed after it, so clearing the deadline comes
  // last.
  struct Restore {
    std::shared_ptr<UdpConn> c;
    ~Restore() { c->SetReadDeadline(std::nullopt); }
  } restore{conn};
  // A blocked ReadFrom() does not watch the context; moving the deadline to now makes it return.
  DoneGuard interrupt(ctx, [conn] { conn->SetReadDeadline(SystemClock().Now()); });

  for (;;) {
    crypto::RandomFill(m.nonce);
    AskStep step = askPCP(m, ctx, test);
    if (step.again) continue;
    if (step.text) return *step.text;
    step = askNATPMP(m, ctx, test);
    if (step.again) continue;
    return step.text.value_or(kNone);
  }
}

// The counterpart of request() once the mapping runs: the reader thread owns the socket, and
// answers arrive through `replies`. It returns true on the first answer the parser takes, and
// false after a failed send, a stopped wait or two silent passes.
bool exchange(Mapping& m, const Bytes& packet, const Context* stop, const std::function<bool(ByteView)>& parser) {
  // Empties the queue so that a late answer to an earlier exchange is not taken for this one.
  while (m.replies.TryRecv()) {
  }
  // Close() passes no stop context, because quit_ is already cancelled when it sends the delete
  // request.
  Context waitCtx = stop ? *stop : Context::Background();
  for (int i = 0; i < 2; ++i) {
    if (!m.conn->SendTo(packet, m.gw)) return false;
    TimePoint end = after(kPass);
    for (;;) {
      auto left = end - SystemClock().Now();
      if (left <= Duration(0)) break;
      auto r = m.replies.RecvFor(waitCtx, left);
      if (!r) return false;
      if (!r->has_value()) break;
      if (parser(**r)) return true;
    }
  }
  return false;
}

MapOutcome mapPort(const Context& ctx, const Options& opts, const MapRequest& rq) {
  auto [attempt, cancelAttempt] = Context::WithTimeout(ctx, kAttempt);
  auto [fast, cancelFast] = Context::WithTimeout(attempt, kAskLimit);
  struct Cancel {
    CancelFunc a, b;
    ~Cancel() {
      b(std::nullopt);
      a(std::nullopt);
    }
  } cancel{cancelAttempt, cancelFast};

  Addr4 gw;
  IP4 local{};
  if (opts.Gateway) {
    gw = *opts.Gateway;
    local = opts.Local.value_or(IP4{0, 0, 0, 0});
  } else {
    auto d = Discover();
    if (!d) {
      QF_LOG(Info, "portmap", "no gateway in the routing table");
      return {nullptr, kNoGateway};
    }
    gw = Addr4{d->gateway, kPCPPort};
    local = d->local;
  }
  auto conn = UdpConn::Open(Addr4{local, 0});
  if (!conn) return {nullptr, kNone};

  std::shared_ptr<Mapping> m(new Mapping());
  m->conn = *conn;
  m->gw = gw;
  m->local = local;
  m->clock = opts.clock ? opts.clock : &SystemClock();
  m->port = m->suggest = (*conn)->LocalAddr().port;
  if (rq.tcp) {
    m->tcp = true;
    m->port = rq.port;
    m->suggest = rq.suggest;
  }

  // The UPnP search runs beside PCP and NAT-PMP; its one-slot queue never blocks it.
  auto found = std::make_shared<Chan<std::optional<Igd>>>(1);
  std::thread search;
  if (!opts.Gateway || opts.UPnP) {
    search = std::thread([found, attempt, local, gwip = gw.ip, ssdp = opts.SSDP] {
      found->TrySend(findIGD(attempt, local, gwip, ssdp));
    });
  }
  struct Join {
    std::thread& t;
    CancelFunc cancel;
    ~Join() {
      if (t.joinable()) {
        cancel(std::nullopt);
        t.join();
      }
    }
  } join{search, cancelAttempt};

  AddrTest test = opts.AnyExternal ? AddrTest([](const IP4& ip) { return ip != IP4{0, 0, 0, 0}; })
                                   : AddrTest([](const IP4& ip) { return PublicIP4(ip); });
  std::string text = ask(*m, fast, test);
  if (text != kPCPMapped && text != kNATPMPMapped && search.joinable()) {
    auto g = found->Recv(attempt);
    if (g && g->has_value()) {
      std::string u = upnpMap(*m, attempt, **g, test);
      if (u == kUPnPMapped || text == kNone) text = u;
    }
  }
  if (!isMapped(text)) {
    QF_LOG(Info, "portmap", "%s door: none (%s)", rq.tcp ? "TCP" : "UDP", text.c_str());
    m->conn->Close();
    return {nullptr, text};
  }
  QF_LOG(Info, "portmap", "%s door: %s, lease %llds", rq.tcp ? "TCP" : "UDP", text.c_str(),
         static_cast<long long>(std::chrono::duration_cast<seconds>(m->lifetime).count()));
  m->start();
  return {m, text};
}

// Mapping lifecycle.

void Mapping::start() {
  started_ = true;
  auto [q, cancel] = Context::WithCancel(Context::Background());
  quit_ = q;
  quitCancel_ = cancel;
  conn->SetReadDeadline(std::nullopt);
  reader_ = std::thread([this] { read(); });
  refresh_ = std::thread([this] {
    if (upnp) upnpRefresher();
    else refresher();
  });
}

Mapping::~Mapping() { Close(); }

// The socket's reader after start(). Datagrams from the gateway are copied into `replies`, as buf
// is reused, and the others go to the bridge if one is attached. The loop ends when the socket is
// closed, which Close() relies on.
void Mapping::read() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = conn->ReadFrom(buf);
    if (r.status == ReadStatus::Closed) return;
    if (r.status == ReadStatus::Timeout) {
      conn->SetReadDeadline(std::nullopt);
      continue;
    }
    if (r.status != ReadStatus::Ok) continue;
    ByteView d(buf.data(), r.n);
    if (r.from == gw) {
      replies.TrySend(Bytes(d.begin(), d.end()));
      continue;
    }
    if (auto b = bridge_.load()) b->inbound(d, r.from);
  }
}

// Waits on the mapping's clock and returns false if quit_ ends the wait first. The callback shares
// ownership of the channel, so a timer firing late still finds it alive.
bool Mapping::sleep(Duration d) {
  auto fired = std::make_shared<Chan<int>>(1);
  auto timer = clock->After(d, [fired] { fired->TrySend(1); });
  auto r = fired->Recv(quit_);
  timer->Stop();
  return r.has_value();
}

// Renews at half the lifetime: a grant of 7200 s is renewed after 3600 s, and if the answer grants
// 3600 s, the next wait is 1800 s. After a failure the wait is a quarter of the first lifetime, at
// most 5 s, so here it is 5 s.
void Mapping::refresher() {
  const Duration first = lifetime;
  Duration wait = first / 2;
  for (;;) {
    if (!sleep(std::max(wait, kMinWait))) return;
    uint8_t result = 1;
    uint32_t life = 0;
    bool ok = exchange(*this, req, &quit_, [&](ByteView d) {
      if (Proto == "pcp") {
        auto r = parsePCPMapResponse(d, nonce, tcp, port);
        if (!r) return false;
        result = r->Result;
        life = r->Lifetime;
        return true;
      }
      auto a = parseNatpmpMapAnswer(d, tcp, port);
      if (!a) return false;
      // Reduced to 0 or 1 because the code has 16 bits and result has 8: a code of 256 would
      // otherwise be stored as 0, meaning success.
      result = a->Result != 0 ? 1 : 0;
      life = a->Lifetime;
      return true;
    });
    if (ok && result == 0 && life != 0) wait = seconds(life) / 2;
    else wait = std::min<Duration>(first / 4, kMaxRetryWait);
  }
}

void Mapping::Close() {
  std::call_once(once_, [this] {
    if (!started_) {
      if (conn) conn->Close();
      return;
    }
    quitCancel_(std::nullopt);
    if (refresh_.joinable()) refresh_.join();
    std::shared_ptr<qf::portmap::DoorBridge> b;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      b = bridge_.exchange(nullptr);
    }
    if (b) b->Close();
    if (upnp) {
      for (const auto& d : upnpDoors) upnpDeletePort(*this, d.ext);
    } else {
      exchange(*this, del, nullptr, [&](ByteView d) {
        if (Proto == "pcp") return parsePCPMapResponse(d, nonce, tcp, port).has_value();
        return parseNatpmpMapAnswer(d, tcp, port).has_value();
      });
    }
    conn->Close();
    if (reader_.joinable()) reader_.join();
  });
}

std::string Mapping::Candidate() const {
  if (tcp) return tcpCandidate(External.ip, External.port, kMappedTCPPriority);
  return portmap::Candidate(External.ip, External.port);
}

// A TCP mapping may have several doors. Candidate() stands for the first, so the loop starts at 1
// and gives the others a priority one lower.
std::vector<std::string> Mapping::Candidates() const {
  std::vector<std::string> out{Candidate()};
  if (tcp)
    for (size_t i = 1; i < upnpDoors.size(); ++i) out.push_back(tcpCandidate(External.ip, upnpDoors[i].ext, kMappedTCPPriority - 1));
  return out;
}


}  // namespace qf::portmap
