/*
 * Obtains a port mapping from the router and keeps it alive until it is closed. mapPort runs `ask`
 * (PCP, then NAT-PMP) under a short limit while a thread searches for a UPnP gateway, and turns to
 * UPnP if neither protocol gave a mapping. After start, a reader thread passes gateway answers
 * through `replies` to `exchange`, and a second thread renews. Close ends renewal first, then
 * deletes the mapping, and closes the socket last because the deletion may still need the socket
 * and its reader.
 */
#include "portmap/portmap.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace qf::portmap {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr Duration kAttempt = seconds(3);
// Half of the attempt, so that UPnP has time left. A silent `request` takes two passes of 250 ms,
// so PCP and NAT-PMP without any answer use about one second of it.
constexpr Duration kAskLimit = milliseconds(1500);
constexpr Duration kPass = milliseconds(250);
constexpr Duration kMinWait = milliseconds(250);
constexpr Duration kMaxRetryWait = seconds(5);
constexpr Duration kSoapLimit = seconds(1);

TimePoint after(Duration d) { return SystemClock().Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }

bool isMapped(const std::string& t) { return t == kPCPMapped || t == kNATPMPMapped || t == kUPnPMapped; }

// A grant to keep or to take back.
std::string granted(Mapping& m, std::optional<IP4> ext, uint16_t port, uint32_t lifetime, const AddrTest& test,
                    const char* text) {
  if (port == 0) return kNone;
  // From here on a rejected grant is given back with one delete that waits for no answer. The
  // caller must have set m.del already.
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

std::optional<uint32_t> parseDecimal(const std::string& s) {
  // Ten digits at most keep v far below the 64-bit limit, so the range test below is reliable:
  // 4294967295 passes and 4294967296 does not.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return uint32_t(v);
}

const char* upnpProto(const Mapping& m) { return m.tcp ? "TCP" : "UDP"; }

// The error is handed on unchanged because upnpAddDoor reads the gateway's fault code from it.
Status upnpAdd(Mapping& m, const Context& ctx, const igd& g, uint16_t ext, uint32_t lease) {
  auto r = soap(g, ctx, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(ext)},
                 {"NewProtocol", upnpProto(m)},
                 {"NewInternalPort", std::to_string(m.port)},
                 {"NewInternalClient", IPString(m.local)},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", "Quillfen"},
                 {"NewLeaseDuration", std::to_string(lease)}});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

// Sends the packets, then reads until each has been accepted, in at most two passes. The parser
// names the packet that a datagram answers by its index, and one refusal ends the whole request.
// `sent` reports that at least one packet went out, which tells callers that a mapping may exist
// even without a grant.
requestOutcome request(Mapping& m, const Context& ctx, const std::vector<Bytes>& packets,
                       const std::function<Verdict(ByteView)>& parser) {
  requestOutcome out;
  std::vector<bool> answered(packets.size(), false);
  auto all = [&] { return std::all_of(answered.begin(), answered.end(), [](bool b) { return b; }); };
  std::vector<uint8_t> buf(65536);
  for (int pass = 0; pass < 2 && !all(); ++pass) {
    if (ctx.Done()) break;
    // The second pass repeats only what is still unanswered.
    for (size_t i = 0; i < packets.size(); ++i)
      if (!answered[i] && m.conn->SendTo(packets[i], m.gw)) out.sent = true;
    TimePoint rd = after(kPass);
    if (auto d = ctx.Deadline(); d && *d < rd) rd = *d;
    if (ctx.Done()) rd = SystemClock().Now();
    m.conn->SetReadDeadline(rd);
    while (!all()) {
      auto r = m.conn->ReadFrom(buf);
      if (r.status == ReadStatus::Timeout || r.status == ReadStatus::Closed) break;
      if (r.status != ReadStatus::Ok || r.from != m.gw) continue;
      Verdict v = parser(ByteView(buf.data(), r.n));
      if (v.kind == Verdict::Refuse) return {false, out.sent};
      if (v.kind == Verdict::Accept && v.index < answered.size()) answered[v.index] = true;
    }
  }
  out.granted = all();
  return out;
}

std::string ask(Mapping& m, const Context& ctx, const AddrTest& test) {
  auto conn = m.conn;
  // Declared before the guard, so its destructor runs after the guard's and clears a deadline that
  // an interrupt has set.
  struct Restore {
    std::shared_ptr<UdpConn> c;
    ~Restore() { c->SetReadDeadline(std::nullopt); }
  } restore{conn};
  // A deadline of now makes a blocked ReadFrom return Timeout, so cancellation does not wait for
  // the pass to end.
  DoneGuard interrupt(ctx, [conn] { conn->SetReadDeadline(SystemClock().Now()); });

  // Runs at most twice: a new round needs a suggestion that differs from the internal port, and
  // starting one makes them equal.
  for (;;) {
    // A new nonce for each round keeps a late PCP answer to the previous round from matching this
    // one.
    crypto::RandomFill(m.nonce);

    // PCP.
    Bytes preq = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, kRequestLifetime);
    Bytes pdel = pcpMapRequest(m.local, m.nonce, m.tcp, m.port, m.suggest, 0);
    PCPMapResult res;
    auto pcpParser = [&](ByteView d) -> Verdict {
      // A NAT-PMP-only gateway answers a PCP request with its own version and an error.
      if (d.size() >= 4 && d[0] == 0 && (d[1] & 0x80) && GetU16BE(&d[2]) != 0) return Verdict::refuse();
      if (auto r = parsePCPMapResponse(d, m.nonce, m.tcp, m.port)) {
        if (r->Result != 0) return Verdict::refuse();
        res = *r;
        return Verdict::accept(0);
      }
      if (d.size() >= 4 && d[0] == 2 && d[1] == 0x81 && d[3] != 0) return Verdict::refuse();
      return Verdict::ignore();
    };
    auto pr = request(m, ctx, {preq}, pcpParser);
    m.Proto = "pcp";
    m.req = preq;
    m.del = pdel;
    if (pr.granted) {
      // A TCP door is wanted at the suggested port. If 443 was suggested for listener port 8443
      // and the gateway assigned 50000, that grant is deleted and the next round suggests 8443,
      // where whatever port is assigned goes on to `granted`.
      if (m.tcp && m.suggest != m.port && res.Port != m.suggest) {
        request(m, ctx, {pdel}, [&](ByteView d) {
          if (auto r = parsePCPMapResponse(d, m.nonce, m.tcp, m.port))
            return r->Result == 0 ? Verdict::accept(0) : Verdict::refuse();
          return Verdict::ignore();
        });
        m.suggest = m.port;
        continue;
      }
      return granted(m, res.IP, res.Port, res.Lifetime, test, kPCPMapped);
    }
    if (ctx.Done()) {
      // The gateway may have made the mapping although its answer was lost.
      if (pr.sent) m.conn->SendTo(m.del, m.gw);
      return kNone;
    }

    // NAT-PMP.
    Bytes nreq = natpmpMapRequest(m.tcp, m.port, m.suggest, kRequestLifetime);
    Bytes ndel = natpmpDeleteRequest(m.tcp, m.port);
    std::optional<NatpmpMapAnswer> ma;
    std::optional<IP4> extIP;
    auto natParser = [&](ByteView d) -> Verdict {
      if (auto a = parseNatpmpMapAnswer(d, m.tcp, m.port)) {
        if (a->Result != 0) return Verdict::refuse();
        // A success with lifetime 0 grants nothing. It is how NAT-PMP confirms a delete, and with
        // no nonce to tell rounds apart it could belong to an earlier one, so the wait goes on.
        if (a->Lifetime == 0) return Verdict::ignore();
        ma = *a;
        return Verdict::accept(0);
      }
      if (auto e = parseNatpmpExternalAnswer(d)) {
        if (e->Result != 0) return Verdict::refuse();
        extIP = e->IP;
        return Verdict::accept(1);
      }
      return Verdict::ignore();
    };
    // The order of the packets fixes the indexes that the parser accepts: 0 for the mapping, 1 for
    // the external address. A grant needs both, so `ma` and `extIP` are set whenever granted is
    // true.
    auto nr = request(m, ctx, {nreq, natpmpExternalRequest()}, natParser);
    m.Proto = "natpmp";
    m.req = nreq;
    m.del = ndel;
    if (nr.granted) {
      if (m.tcp && m.suggest != m.port && ma->External != m.suggest) {
        request(m, ctx, {ndel}, [&](ByteView d) {
          if (auto a = parseNatpmpMapAnswer(d, m.tcp, m.port)) return a->Result == 0 ? Verdict::accept(0) : Verdict::refuse();
          return Verdict::ignore();
        });
        m.suggest = m.port;
        continue;
      }
      return granted(m, extIP, ma->External, ma->Lifetime, test, kNATPMPMapped);
    }
    // The mapping may have been granted while the address query failed, so it is taken back here
    // too.
    if (ma || (ctx.Done() && nr.sent)) m.conn->SendTo(m.del, m.gw);
    return kNone;
  }
}

// Sends a packet and waits for its answer in `replies`, so it works only while the reader thread
// runs. Each of the two tries lasts up to 250 ms. A null `stop` means that the wait cannot be
// cancelled.
bool exchange(Mapping& m, const Bytes& packet, const Context* stop, const std::function<bool(ByteView)>& parser) {
  // Leftover answers are dropped so that an old one is not taken for the answer to this packet.
  while (m.replies.TryRecv()) {
  }
  Context waitCtx = stop ? *stop : Context::Background();
  for (int i = 0; i < 2; ++i) {
    if (!m.conn->SendTo(packet, m.gw)) return false;
    TimePoint end = after(kPass);
    for (;;) {
      auto left = end - SystemClock().Now();
      if (left <= Duration(0)) break;
      auto r = m.replies.RecvFor(waitCtx, left);
      // No result ends the exchange, while an empty value ends just this try and lets the packet
      // be sent again.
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
    if (!d) return {nullptr, kNoGateway};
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
  // For UDP the mapped port is this socket's own, also suggested as the external one. For TCP the
  // listener's port replaces it below, and this socket merely talks to the gateway.
  m->port = m->suggest = (*conn)->LocalAddr().port;
  if (rq.tcp) {
    m->tcp = true;
    m->port = rq.port;
    m->suggest = rq.suggest;
  }

  // The UPnP search runs beside PCP and NAT-PMP; its one-slot queue never blocks it.
  auto found = std::make_shared<Chan<std::optional<igd>>>(1);
  std::thread search;
  if (!opts.Gateway || opts.UPnP) {
    search = std::thread([found, attempt, local, gwip = gw.ip, ssdp = opts.SSDP] {
      found->TrySend(findIGD(attempt, local, gwip, ssdp));
    });
  }
  // Covers each return below: a joinable std::thread must not be destroyed, and cancelling the
  // attempt first keeps the join from waiting for the full search time.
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
      // A failed UPnP try does not hide a more telling result: "not-public" from `ask` stays when
      // UPnP gives "none".
      if (u == kUPnPMapped || text == kNone) text = u;
    }
  }
  if (!isMapped(text)) {
    m->conn->Close();
    return {nullptr, text};
  }
  m->start();
  return {m, text};
}

// Mapping lifecycle.

void Mapping::start() {
  started_ = true;
  // Derived from the background context, not the caller's, so the mapping outlives the attempt. It
  // must be set before the threads start, since they read it.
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

void Mapping::read() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = conn->ReadFrom(buf);
    if (r.status == ReadStatus::Closed) return;
    if (r.status == ReadStatus::Timeout) {
      // A passed deadline stays in force until replaced, so without this each further read would
      // time out at once.
      conn->SetReadDeadline(std::nullopt);
      continue;
    }
    if (r.status != ReadStatus::Ok) continue;
    ByteView d(buf.data(), r.n);
    if (r.from == gw) {
      // The bytes are copied because buf is reused by the next read.
      replies.TrySend(Bytes(d.begin(), d.end()));
      continue;
    }
    // Close may swap the bridge out at any moment; the local shared_ptr keeps it alive during the
    // call.
    if (auto b = bridge_.load()) b->inbound(d, r.from);
  }
}

// Waits on the mapping's clock, so a clock given in Options drives renewal. Returns false once
// quit_ is done. The callback shares ownership of the channel, so it may still fire after this
// function has returned.
bool Mapping::sleep(Duration d) {
  auto fired = std::make_shared<Chan<int>>(1);
  auto timer = clock->After(d, [fired] { fired->TrySend(1); });
  auto r = fired->Recv(quit_);
  timer->Stop();
  return r.has_value();
}

// Renews at half the granted lifetime and retries sooner after a failure. A 120 s grant is renewed
// after 60 s; if that fails, the next try comes after 5 s, the smaller of 30 s and the cap. With
// an 8 s grant the retry comes after 2 s.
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
      // NAT-PMP result codes have 16 bits and `result` has 8, so an error such as 256 would turn
      // into 0 without this folding.
      result = a->Result != 0 ? 1 : 0;
      life = a->Lifetime;
      return true;
    });
    if (ok && result == 0 && life != 0) wait = seconds(life) / 2;
    else wait = std::min<Duration>(first / 4, kMaxRetryWait);
  }
}

void Mapping::upnpRefresher() {
  // All doors share one timer, set by the shortest lease that expires: leases of 120 and 0 give a
  // renewal after 60 s.
  uint32_t smallest = 0;
  for (const auto& d : upnpDoors)
    if (d.lease != 0 && (smallest == 0 || d.lease < smallest)) smallest = d.lease;
  if (smallest == 0) {
    // Permanent doors need no renewal, so the thread just waits for quit_.
    quit_.WaitFor(std::chrono::hours(24 * 365 * 100));
    return;
  }
  const Duration a = seconds(smallest);
  Duration wait = a / 2;
  for (;;) {
    if (!sleep(std::max(wait, kMinWait))) return;
    bool allOk = true;
    for (const auto& d : upnpDoors) {
      if (d.lease == 0) continue;
      if (quit_.Done()) return;
      // A child of quit_, so Close need not wait for a slow gateway.
      auto [c, cancel] = Context::WithTimeout(quit_, kSoapLimit);
      if (!upnpAdd(*this, c, *upnp, d.ext, d.lease)) allOk = false;
      cancel(std::nullopt);
    }
    wait = allOk ? a / 2 : std::min<Duration>(a / 4, kMaxRetryWait);
  }
}

void Mapping::Close() {
  std::call_once(once_, [this] {
    if (!started_) {
      if (conn) conn->Close();
      return;
    }
    quitCancel_(std::nullopt);
    // Renewal must have ended before the deletion, or it could create the mapping again. It would
    // also compete with the exchange below for `replies`.
    if (refresh_.joinable()) refresh_.join();
    std::shared_ptr<qf::portmap::Bridge> b;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      b = bridge_.exchange(nullptr);
    }
    if (b) b->Close();
    if (upnp) {
      for (const auto& d : upnpDoors) upnpDeletePort(*this, d.ext);
    } else {
      // No stop context is passed because quit_ is already cancelled and would end the wait at
      // once.
      exchange(*this, del, nullptr, [&](ByteView d) {
        if (Proto == "pcp") return parsePCPMapResponse(d, nonce, tcp, port).has_value();
        return parseNatpmpMapAnswer(d, tcp, port).has_value();
      });
    }
    // Closing the socket makes the reader's ReadFrom return Closed; the join would not end
    // otherwise.
    conn->Close();
    if (reader_.joinable()) reader_.join();
  });
}

std::string Mapping::Candidate() const {
  if (tcp) return tcpCandidate(External.ip, External.port, kMappedTCPPriority);
  return portmap::Candidate(External.ip, External.port);
}

std::vector<std::string> Mapping::Candidates() const {
  std::vector<std::string> out{Candidate()};
  if (tcp)
    for (size_t i = 1; i < upnpDoors.size(); ++i) out.push_back(tcpCandidate(External.ip, upnpDoors[i].ext, kMappedTCPPriority - 1));
  return out;
}

// UPnP mapping.

uint16_t randomPort(uint16_t internal) {
  for (;;) {
    uint8_t b[4];
    crypto::RandomFill(b);
    uint32_t v = GetU32BE(b);
    // Rejection keeps the draw uniform over the 40000 ports.
    if (v >= 0xffffffffu - (0xffffffffu % 40000u)) continue;
    // The limit above is 4294960000, a multiple of 40000, so each remainder is equally likely. The
    // result lies in 20000 to 59999: 123456 leaves 3456 and gives port 23456.
    auto p = uint16_t(20000 + v % 40000u);
    if (p != internal) return p;
  }
}

bool upnpOurs(Mapping& m, uint16_t ext) {
  if (!m.upnp) return false;
  // Independent of the attempt's context, which may be what ended the add whose result is being
  // checked.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kSoapLimit);
  auto r = soap(*m.upnp, c, "GetSpecificPortMappingEntry",
                {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext)}, {"NewProtocol", upnpProto(m)}});
  cancel(std::nullopt);
  if (!r) return false;
  auto client = r->find("NewInternalClient");
  auto port = r->find("NewInternalPort");
  if (client == r->end() || port == r->end()) return false;
  auto ip = ParseIP(client->second);
  auto p = parseDecimal(port->second);
  // Both address and port must match, so that the caller does not delete another host's mapping.
  // Comparing the 16-byte forms makes plain and IPv4-mapped text equal.
  return ip && *ip == mapped4(m.local) && p && *p == m.port;
}

void upnpDeletePort(Mapping& m, uint16_t ext) {
  if (!m.upnp) return;
  // Starts from the background context so that cleanup still works after the attempt has expired
  // or quit_ is cancelled.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kSoapLimit);
  (void)soap(*m.upnp, c, "DeletePortMapping",
             {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext)}, {"NewProtocol", upnpProto(m)}});
  cancel(std::nullopt);
}

// Tries up to four adds, changing port or lease by the fault code. With suggestion 443 and
// internal port 8443, repeated 718 answers lead from 443 to 8443, then to two random ports, then
// to failure. The returned door holds the port and lease that were accepted, which may differ from
// those asked for.
std::optional<upnpDoor> upnpAddDoor(Mapping& m, const Context& ctx, uint16_t ext, uint32_t lease) {
  bool triedRandom = false;
  for (int call = 0; call < 4; ++call) {
    auto r = upnpAdd(m, ctx, *m.upnp, ext, lease);
    if (r) return upnpDoor{ext, lease};
    auto code = upnpErrorCode(r.error());
    if (!code) {
      // The add may have happened although its answer was lost.
      if (upnpOurs(m, ext)) upnpDeletePort(m, ext);
      return std::nullopt;
    }
    if (*code == 725 && lease != 0) {
      // The same port is tried again as a permanent mapping, and the zero lease stays for the
      // remaining calls.
      lease = 0;
      continue;
    }
    if (*code == 718 || *code == 724) {
      // Once a random port was tried, this test keeps the search from going back to the internal
      // port.
      if (ext != m.port && !triedRandom) {
        ext = m.port;
        continue;
      }
      if (*code == 718) {
        ext = randomPort(m.port);
        triedRandom = true;
        continue;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string upnpMap(Mapping& m, const Context& ctx, const igd& g, const AddrTest& test) {
  // The helpers below work through m.upnp, and a set value later selects UPnP renewal and removal,
  // so failing paths reset it.
  m.upnp = g;
  auto door = upnpAddDoor(m, ctx, m.suggest, kRequestLifetime);
  if (!door) {
    m.upnp.reset();
    return kNone;
  }
  m.upnpDoors = {*door};
  std::optional<std::array<uint8_t, 16>> addr;
  if (auto f = soap(g, ctx, "GetExternalIPAddress", {})) {
    if (auto it = f->find("NewExternalIPAddress"); it != f->end()) addr = ParseIP(it->second);
  }
  std::optional<IP4> v4 = addr ? Unmap4(*addr) : std::nullopt;
  if (v4 && test(*v4)) {
    m.Proto = "upnp";
    m.External = Addr4{*v4, door->ext};
    m.lifetime = seconds(door->lease);
    // When TCP got its suggested port, the listener's own port is opened as a second door. Its
    // failure is tolerated. It starts from the first door's lease, so a gateway that accepted only
    // a permanent one is not asked for 120 s again.
    if (m.tcp && door->ext == m.suggest && m.suggest != m.port) {
      if (auto second = upnpAddDoor(m, ctx, m.port, door->lease)) m.upnpDoors.push_back(*second);
    }
    return kUPnPMapped;
  }
  // Deletion comes before the reset because upnpDeletePort does nothing without m.upnp.
  for (const auto& d : m.upnpDoors) upnpDeletePort(m, d.ext);
  m.upnp.reset();
  m.upnpDoors.clear();
  // A parsed address that is not IPv4 or fails the test counts as not public; a missing or
  // unreadable one gives "none".
  return addr ? kNotPublic : kNone;
}

}  // namespace qf::portmap
