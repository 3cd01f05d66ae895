#include "rdv_hub.h"

#include "net/socket_sys.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdarg>

#include "base/encoding.h"

namespace qf::rendezvous::service {

namespace json = boost::json;

std::string AddrKey(std::string_view ip) {
  std::string s(ip);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    // An IPv4-mapped address counts as the IPv4 address itself.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return std::string(buf) + "/64";
  }
  return s;
}

// Parses and prints the address again, so that different spellings of one address compare equal as
// strings. Returns nothing for text that is not an address.
std::optional<std::string> CanonicalIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so text of that length or more cannot be an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

std::string ClientAddr(std::string_view peer, std::string_view forwardedFor,
                       const std::vector<std::string>& trustedProxies) {
  std::string self(peer);
  if (trustedProxies.empty() || forwardedFor.empty()) return self;
  // The list is compared with the canonical form, so its entries match only if they are written
  // the way CanonicalIP prints them.
  auto canon = CanonicalIP(peer);
  if (!canon || std::find(trustedProxies.begin(), trustedProxies.end(), *canon) == trustedProxies.end()) {
    return self;
  }
  std::string_view last = forwardedFor;
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  auto client = CanonicalIP(last);
  return client ? *client : self;
}

// Eight hex digits of the ID's hash: enough to follow a share through the log without writing
// there the ID that lets one join it.
std::string ShareTag(std::string_view shareID) {
  auto d = crypto::Sha256(AsBytes(shareID));
  return HexEncode(ByteView(d.data(), 4));
}

bool BearerMatches(std::string_view presented, std::string_view token) {
  return ConstantTimeEqual(crypto::Sha256(AsBytes(presented)), crypto::Sha256(AsBytes(token)));
}

bool ValidShareID(std::string_view id) {
  // Sixteen bytes are 128 bits, which take 22 base64url characters without padding; the size check
  // comes first so longer input is never decoded.
  if (id.size() != 22) return false;
  auto b = Base64URLDecode(id);
  return b && b->size() == 16;
}

// A token bucket refilled on demand. With rate 2, burst 10 and 1 token left, a call 3 seconds
// later finds min(10, 1 + 6) = 7 tokens, and a cost of 5 leaves 2. A refused call takes nothing
// but keeps the refill; a cost above the burst can never be met.
bool Hub::Bucket::Take(TimePoint now, double rate, double burst, double cost) {
  // A negative count marks a bucket not used yet, which starts full. The check below refuses
  // before the count could drop under zero, so spending never brings the mark back.
  if (tokens < 0) {
    tokens = burst;
  } else if (now > last) {
    double secs = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + secs * rate);
  }
  last = now;
  if (tokens < cost) return false;
  tokens -= cost;
  return true;
}

// Works out the refill without storing it, so Sweep can ask without changing the bucket. An unused
// bucket counts as full.
bool Hub::Bucket::Full(TimePoint now, double rate, double burst) const {
  if (tokens < 0) return true;
  double secs = now > last ? std::chrono::duration<double>(now - last).count() : 0;
  return tokens + secs * rate >= burst;
}

namespace {

// Text that JSON writes as is: printable ASCII other than the quote and the backslash.
bool plainText(std::string_view s) {
  // Without early exits the loop vectorises; payloads are short and nearly always plain.
  unsigned bad = 0;
  // The subtraction wraps for control characters, so one comparison covers both ends: 0x1f turns
  // into a huge number, 0x7f into 0x5f, and both are marked bad, while 0x7e gives 0x5e and passes.
  // Bytes from 0x80 up are marked too.
  for (unsigned char c : s) bad |= unsigned(unsigned(c - 0x20) >= 0x5f) | unsigned(c == '"') | unsigned(c == '\\');
  return bad == 0;
}

}  // namespace

// Reads only the exact spelling {"t":"sig","sid":"ab","d":"xy"}, with sid optional and no spaces
// or other order. Nothing returned means "not this form", not "invalid": OnText then runs the full
// decoder. The fields are views into the text and live no longer than it does.
std::optional<SigFields> ScanSig(std::string_view text) {
  constexpr std::string_view kHead = R"({"t":"sig",)", kSID = R"("sid":")", kD = R"("d":")";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  auto field = [&](std::string_view key, std::string_view& out) {
    if (!text.starts_with(key)) return false;
    text.remove_prefix(key.size());
    // This stops at the first quote, even an escaped one. The value then ends in the backslash
    // before it, which plainText refuses below, so a value cut short is never returned.
    size_t end = text.find('"');
    if (end == std::string_view::npos) return false;
    out = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  SigFields f;
  if (text.starts_with(kSID)) {
    // With a sid present a comma must follow; it is removed so that what is left starts at the "d"
    // key.
    if (!field(kSID, f.sid) || !text.starts_with(',')) return std::nullopt;
    text.remove_prefix(1);
  }
  if (!field(kD, f.d) || text != "}") return std::nullopt;
  if (f.d.empty() || !plainText(f.d) || !plainText(f.sid)) return std::nullopt;
  return f;
}

// Builds the message by joining strings when neither value needs escaping, and otherwise leaves it
// to the encoder. The fixed parts take 18 + 7 + 2 = 27 bytes, so a sid of 12 and a payload of 100
// give 139 bytes, the size relayFromJoiner charges.
std::string SigText(std::string_view sid, std::string_view d) {
  if (sid.empty() || d.empty() || !plainText(sid) || !plainText(d)) {
    return wire::Msg{.T = "sig", .SID = std::string(sid), .D = std::string(d)}.Encode();
  }
  constexpr std::string_view kHead = R"({"t":"sig","sid":")", kMid = R"(","d":")", kTail = R"("})";
  std::string out;
  out.reserve(kHead.size() + sid.size() + kMid.size() + d.size() + kTail.size());
  out += kHead;
  out += sid;
  out += kMid;
  out += d;
  out += kTail;
  return out;
}

Hub::Hub(Options opts, Clock& clock, Logger log) : opts_(std::move(opts)), clock_(clock), log_(std::move(log)) {}

// Lines are cut at 511 characters. The callers hold mu_, so the logger runs under the lock: a slow
// one holds up the relay, and it must not call back into the hub.
void Hub::log(const char* fmt, ...) {
  if (!log_) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log_(buf);
}

// The ceiling here lies above the one admission applies, so that a connection slightly over the
// limit can still be answered with a 429. With a limit of 10 and 5 extra, the 11th to 15th enter
// and are refused by AdmitHost or AdmitJoin, and the 16th is refused here. On false nothing was
// counted, so LeaveAddr belongs only to a call that returned true.
bool Hub::EnterAddr(std::string_view addr) {
  std::lock_guard lock(mu_);
  Addr& a = addrs_[AddrKey(addr)];
  if (a.conns >= opts_.limits.maxConnsPerAddr + opts_.limits.extraConnsPerAddr) return false;
  a.conns++;
  return true;
}

void Hub::LeaveAddr(std::string_view addr) {
  std::lock_guard lock(mu_);
  auto it = addrs_.find(AddrKey(addr));
  if (it != addrs_.end() && it->second.conns > 0) it->second.conns--;
}

// Returns 0 to admit, otherwise an HTTP status. The checks run in order and stop at the first
// refusal, so a connection over the address limit spends no tokens. A share with a live binding
// does not draw on the budget for new shares, so a host can reconnect without using it up.
Admission Hub::AdmitHost(std::string_view shareID, std::string_view addr) {
  std::lock_guard lock(mu_);
  const Limits& L = opts_.limits;
  if (!ValidShareID(shareID)) return 400;
  Addr& a = addrs_[AddrKey(addr)];
  TimePoint now = clock_.Now();
  const char* why = nullptr;
  // The connection asking has entered its address already.
  if (a.conns > L.maxConnsPerAddr) {
    why = "address limit";
  } else if (!a.hosts.Take(now, L.hostRatePerAddr, L.hostBurstPerAddr)) {
    why = "address registration rate";
  } else if (liveBinding(shareID, now) == nullptr && !a.binds.Take(now, L.bindRatePerAddr, L.bindBurstPerAddr)) {
    // Each new share ID stays in the table for weeks: an address gets only so many.
    why = "address new share rate";
  }
  if (why != nullptr) {
    log("refuse host addr=%.*s status=429 (%s)", int(addr.size()), addr.data(), why);
    return 429;
  }
  return 0;
}

Admission Hub::AdmitJoin(std::string_view shareID, std::string_view addr) {
  std::lock_guard lock(mu_);
  const Limits& L = opts_.limits;
  if (!ValidShareID(shareID)) return 404;
  auto sit = shares_.find(std::string(shareID));
  if (sit == shares_.end() || sit->second.host == 0) {
    log("refuse join share=%s addr=%.*s status=404", ShareTag(shareID).c_str(), int(addr.size()), addr.data());
    return 404;
  }
  Share& s = sit->second;
  Addr& a = addrs_[AddrKey(addr)];
  TimePoint now = clock_.Now();
  const char* why = nullptr;
  if (a.conns > L.maxConnsPerAddr) {
    why = "address connections";
  } else if (s.joiners.size() >= L.maxReceiversPerShare) {
    why = "share joiners";
  } else if (!s.joins.Take(now, L.joinRatePerShare, L.joinBurstPerShare)) {
    why = "share join rate";
  } else if (!a.joins.Take(now, L.joinRatePerAddr, L.joinBurstPerAddr)) {
    why = "address join rate";
  }
  if (why != nullptr) {
    log("refuse join share=%s addr=%.*s status=429 (%s)", ShareTag(shareID).c_str(), int(addr.size()), addr.data(),
        why);
    return 429;
  }
  return 0;
}

ConnID Hub::Open(Role role, std::string_view shareID, std::string_view addr, std::string_view bearer,
                 std::shared_ptr<Endpoint> ep) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  std::string share(shareID);
  if (role == Role::Receiver) {
    auto sit = shares_.find(share);
    if (sit == shares_.end() || sit->second.host == 0) {
      // The host left between admission and upgrade.
      wire::Msg e{.T = "error", .Code = "not_found"};
      ep->Deliver(e.Encode());
      ep->Shutdown();
      log("refuse join share=%s addr=%.*s code=not_found", ShareTag(share).c_str(), int(addr.size()), addr.data());
      return 0;
    }
    // Joiners admitted at once (on other instances, whose admissions and upgrades interleave)
    // may together go beyond the share's limit: the last ones are refused here.
    if (sit->second.joiners.size() >= opts_.limits.maxReceiversPerShare) {
      wire::Msg e{.T = "error", .Code = "busy"};
      ep->Deliver(e.Encode());
      ep->Shutdown();
      log("refuse join share=%s addr=%.*s code=busy (share joiners)", ShareTag(share).c_str(), int(addr.size()),
          addr.data());
      return 0;
    }
  }
  ConnID id = next_++;
  Conn c{.role = role, .share = share, .addr = std::string(addr), .ep = ep, .opened = now, .lastSeen = now};
  if (role == Role::Host) {
    c.authorized = opts_.token.empty() || BearerMatches(bearer, opts_.token);
  }
  if (role == Role::Receiver) {
    Share& s = shares_[share];
    std::string sid;
    do {
      sid = Base64URLEncode(crypto::RandomBytes(9));
    } while (s.joiners.contains(sid));
    s.joiners[sid] = id;
    c.sid = sid;
    ConnID host = s.host;
    conns_.emplace(id, std::move(c));
    wire::Msg join{.T = "join", .SID = sid, .ICE = opts_.ice};
    conns_.at(host).ep->Deliver(join.Encode());
    wire::Msg joined{.T = "joined", .SID = sid};
    ep->Deliver(joined.Encode());
    log("join conn=%llu share=%s sid=%s addr=%.*s", (unsigned long long)id, ShareTag(share).c_str(), sid.c_str(),
        int(addr.size()), addr.data());
  } else {
    conns_.emplace(id, std::move(c));
    log("open host conn=%llu share=%s addr=%.*s", (unsigned long long)id, ShareTag(share).c_str(), int(addr.size()),
        addr.data());
  }
  return id;
}

void Hub::OnText(ConnID id, std::string_view text) {
  // Parsed before taking the lock, so no connection's input holds up the relay. Nearly all
  // traffic is "sig" in the client's own spelling, read by a scan; the rest is decoded in full.
  std::optional<SigFields> f;
  std::optional<Result<wire::Msg>> m;
  if (text.size() <= kMaxMessage) {
    f = ScanSig(text);
    if (!f) m = wire::Decode(text);
  }
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  TimePoint now = clock_.Now();
  c.lastSeen = now;
  if (text.size() > kMaxMessage) return closeConn(id, "too_large", "message too large");
  if (!c.msgs.Take(now, opts_.limits.msgRate, opts_.limits.msgBurst)) {
    return closeConn(id, "rate_limited", "message flood");
  }
  if (c.role == Role::Host && c.registered) touchBinding(c, now);
  if (f) {
    if (c.role == Role::Host && !c.registered) return closeConn(id, "bad_request", "first message is not register");
    return c.role == Role::Host ? relayFromHost(id, c, f->sid, f->d) : relayFromReceiver(id, c, f->d);
  }
  if (!*m) return closeConn(id, "bad_request", "malformed message");
  if (c.role == Role::Host) {
    hostMessage(id, c, **m);
  } else {
    receiverMessage(id, c, **m);
  }
}

void Hub::OnBinary(ConnID id) {
  std::lock_guard lock(mu_);
  if (conns_.contains(id)) closeConn(id, "bad_request", "binary message");
}

void Hub::OnTooLarge(ConnID id) {
  std::lock_guard lock(mu_);
  if (conns_.contains(id)) closeConn(id, "too_large", "message too large");
}

// For a connection that ended by itself: nothing is sent to it, but its share is told through
// detach. If closeConn already removed it, the ID is unknown here and nothing happens.
void Hub::OnClosed(ConnID id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  log("closed conn=%llu %s", (unsigned long long)id, c.role == Role::Host ? "host" : "joiner");
  detach(id, c);
}

void Hub::hostMessage(ConnID id, Conn& c, const wire::Msg& m) {
  if (!c.registered) {
    if (m.T != "register") return closeConn(id, "bad_request", "first message is not register");
    return registerHost(id, c, m);
  }
  // Reached by a "sig" that ScanSig did not take, such as one with escapes, spaces or keys in
  // another order.
  if (m.T == "sig") {
    relayFromHost(id, c, m.SID, m.D);
  } else if (m.T == "leave") {
    auto sit = shares_.find(c.share);
    if (sit == shares_.end()) return;
    auto jit = sit->second.joiners.find(m.SID);
    if (jit == sit->second.joiners.end()) return;
    ConnID jid = jit->second;
    sit->second.joiners.erase(jit);  // the host asked; it gets no "leave" back
    closeConn(jid, "", "host ended the session");
  } else if (m.T == "ping") {
    c.ep->Deliver(R"({"t":"pong"})");
  } else if (m.T == "register") {
    closeConn(id, "bad_request", "already registered");
  } else {
    closeConn(id, "unknown_type", "unknown message type");
  }
}

// The first registration binds the share ID to the hash of a 32-byte key, and while that binding
// lives only the same key can register again. All refusals come before anything is changed, so a
// caller with a wrong key or token cannot push out the host being served.
void Hub::registerHost(ConnID id, Conn& c, const wire::Msg& m) {
  auto reg = Base64URLDecode(m.Reg);
  if (!reg || reg->size() != 32) return closeConn(id, "bad_request", "registration key is not 32 bytes");
  if (!c.authorized) return closeConn(id, "forbidden", "wrong token");
  TimePoint now = clock_.Now();
  crypto::Digest hash = crypto::Sha256(*reg);
  Binding* b = liveBinding(c.share, now);
  bool bound = b != nullptr;
  if (bound && !ConstantTimeEqual(hash, b->hash)) {
    return closeConn(id, "forbidden", "registration key differs");
  }
  auto sit = shares_.find(c.share);
  ConnID old = sit == shares_.end() ? 0 : sit->second.host;
  // The limits apply only when no host is being replaced. A takeover leaves the count as it was:
  // with 100 hosts, closing the old one gives 99 and the increment below 100 again.
  if (old == 0) {
    if (hosts_ >= opts_.limits.maxHosts) return closeConn(id, "busy", "host limit");
    if (!bound && bindings_.size() >= opts_.limits.maxBindings) return closeConn(id, "busy", "binding limit");
  } else {
    // Through detach this also ends the old host's sessions and erases the share, so the new host
    // starts from an empty entry, created below.
    closeConn(old, "replaced", "replaced by a new registration");
  }
  std::string share = c.share;  // c stays valid: only other entries were erased
  bind(share, hash, now);
  c.bindingTouched = now;
  shares_[share].host = id;
  c.registered = true;
  hosts_++;
  c.ep->Deliver(R"({"t":"ready"})");
  log("register conn=%llu share=%s%s", (unsigned long long)id, ShareTag(share).c_str(),
      old != 0 ? " (took over)" : "");
}

void Hub::receiverMessage(ConnID id, Conn& c, const wire::Msg& m) {
  if (m.T == "sig") {
    relayFromReceiver(id, c, m.D);
  } else if (m.T == "ping") {
    c.ep->Deliver(R"({"t":"pong"})");
  } else if (m.T == "leave") {
    closeConn(id, "", "joiner left");
  } else {
    closeConn(id, "unknown_type", "unknown message type");
  }
}

// The sid is looked up only in the host's own share, so a host cannot reach joiners of another
// one.
void Hub::relayFromHost(ConnID id, Conn& c, std::string_view sid, std::string_view d) {
  if (sid.empty()) return closeConn(id, "bad_request", "sig without sid");
  if (d.size() > kMaxPayload) return closeConn(id, "too_large", "payload too large");
  auto sit = shares_.find(c.share);
  if (sit == shares_.end()) return;
  auto jit = sit->second.joiners.find(std::string(sid));
  // A joiner that just left: its "leave" is on the way to the host.
  if (jit == sit->second.joiners.end()) return;
  conns_.at(jit->second).ep->Deliver(SigText(sid, d));
  relayed_++;
}

void Hub::relayFromReceiver(ConnID id, Conn& c, std::string_view d) {
  if (d.size() > kMaxPayload) return closeConn(id, "too_large", "payload too large");
  auto sit = shares_.find(c.share);
  if (sit == shares_.end() || sit->second.host == 0) return;
  Share& s = sit->second;
  Endpoint& host = *conns_.at(s.host).ep;
  // A host that falls behind is cut off with every session it serves: one joiner's flood must
  // end that joiner, never push the host over its queue.
  const Limits& L = opts_.limits;
  TimePoint now = clock_.Now();
  // The service stamps the session ID itself: a joiner cannot speak for another.
  std::string text = SigText(c.sid, d);
  // Counted as the bytes that reach the host: a payload of escapes is re-encoded at up to six
  // times the size it was decoded to.
  double cost = double(text.size());
  if (!c.sig.Take(now, L.sigRatePerReceiver, L.sigBurstPerReceiver, cost)) {
    return closeConn(id, "rate_limited", "sig budget of the joiner");
  }
  if (!s.sig.Take(now, L.sigRatePerShare, L.sigBurstPerShare, cost)) {
    return closeConn(id, "rate_limited", "sig budget of the share");
  }
  if (host.Backlog() + text.size() > L.hostBacklog) return closeConn(id, "rate_limited", "host backlog");
  host.Deliver(std::move(text));
  relayed_++;
}

// Removes the connection and tells the other side. The entry is erased before detach runs, so a
// nested close of the same ID finds nothing and stops. An empty code shuts the connection down
// without an error message. Afterwards any reference to the Conn is invalid.
void Hub::closeConn(ConnID id, std::string_view code, std::string_view why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  if (!code.empty()) {
    wire::Msg e{.T = "error", .Code = std::string(code)};
    c.ep->Deliver(e.Encode());
  }
  c.ep->Shutdown();
  log("close conn=%llu %s code=%.*s (%.*s)", (unsigned long long)id, c.role == Role::Host ? "host" : "joiner",
      int(code.size()), code.data(), int(why.size()), why.data());
  detach(id, c);
}

void Hub::detach(ConnID id, Conn& c) {
  auto sit = shares_.find(c.share);
  if (sit == shares_.end()) return;
  Share& s = sit->second;
  if (c.role == Role::Host) {
    // Holds for a host that never registered: it does not serve the share, so the host that does
    // and its joiners stay untouched.
    if (s.host != id) return;
    // The binding's time runs from the moment its host left.
    c.bindingTouched = {};
    touchBinding(c, clock_.Now());
    s.host = 0;
    hosts_--;
    // The IDs are copied and the share erased before the joiners are closed. Each nested detach
    // then finds no share, so it neither changes the map being walked nor sends "leave" to a host
    // that is gone.
    std::vector<ConnID> joiners;
    for (auto& [sid, jid] : s.joiners) joiners.push_back(jid);
    s.joiners.clear();
    shares_.erase(sit);
    for (ConnID jid : joiners) closeConn(jid, "", "host gone");
  } else {
    auto jit = s.joiners.find(c.sid);
    // The entry is already missing when the host itself asked for the session to end.
    if (jit == s.joiners.end() || jit->second != id) return;
    s.joiners.erase(jit);
    if (s.host != 0) {
      wire::Msg leave{.T = "leave", .SID = c.sid};
      conns_.at(s.host).ep->Deliver(leave.Encode());
    }
  }
}

void Hub::Sweep() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  const Limits& L = opts_.limits;
  // Collected first because closeConn erases from conns_ and would break the loop. If a host and
  // its joiner are both listed, closing the host may close the joiner too, and its own turn then
  // does nothing.
  std::vector<std::pair<ConnID, const char*>> stale;
  for (auto& [id, c] : conns_) {
    if (c.role == Role::Host && !c.registered && now - c.opened > L.registerWithin) {
      stale.emplace_back(id, "no registration");
    } else if (now - c.lastSeen > L.idle) {
      stale.emplace_back(id, "idle");
    }
  }
  for (auto& [id, why] : stale) closeConn(id, "timeout", why);
  // Oldest use first: only expired bindings are looked at, a bounded number per call.
  constexpr int kExpireBatch = 4096;
  for (int n = 0; n < kExpireBatch && !bindingOrder_.empty(); ++n) {
    auto node = bindingOrder_.begin();
    // The list is ordered by last use, so the first binding still within its life ends the search.
    if (now - node->last <= L.bindingLife) break;
    auto sit = shares_.find(node->share);
    if (sit != shares_.end() && sit->second.host != 0) {
      node->last = now;  // a live host keeps its binding
      bindingOrder_.splice(bindingOrder_.end(), bindingOrder_, node);
      noteChange(*node, false);
    } else {
      noteChange(*node, true);
      // The index goes first: its key is a view of the share string inside the node, which the
      // next line destroys.
      bindings_.erase(std::string_view(node->share));
      bindingOrder_.erase(node);
    }
    dirty_ = true;
  }
  // An address entry without connections is kept until its budgets have refilled, so
  // dropping it cannot reset a limit.
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    const Addr& a = it->second;
    if (a.conns == 0 && a.joins.Full(now, L.joinRatePerAddr, L.joinBurstPerAddr) &&
        a.hosts.Full(now, L.hostRatePerAddr, L.hostBurstPerAddr) &&
        a.binds.Full(now, L.bindRatePerAddr, L.bindBurstPerAddr)) {
      it = addrs_.erase(it);
    } else {
      ++it;
    }
  }
}

// An expired binding counts as absent even while Sweep has not removed it yet, so expiry does not
// depend on how often Sweep runs. The pointer is valid until the node is erased.
Hub::Binding* Hub::liveBinding(std::string_view share, TimePoint now) {
  auto it = bindings_.find(share);
  if (it == bindings_.end() || now - it->second->last > opts_.limits.bindingLife) return nullptr;
  return &*it->second;
}

// Sets the hash without comparing it with the old one; checking the key is up to the caller. An
// existing node may also be an expired one, which is reused for the new key.
void Hub::bind(const std::string& share, const crypto::Digest& hash, TimePoint now) {
  auto it = bindings_.find(share);
  BindingList::iterator node;
  if (it != bindings_.end()) {
    node = it->second;
    node->hash = hash;
    node->last = now;
    bindingOrder_.splice(bindingOrder_.end(), bindingOrder_, node);
  } else {
    // The node is inserted before the index entry because the key is a view of the node's own
    // string. List nodes never move, so splicing and sorting leave it valid.
    node = bindingOrder_.insert(bindingOrder_.end(), Binding{share, hash, now});
    bindings_.emplace(std::string_view(node->share), node);
  }
  noteChange(*node, false);
  dirty_ = true;
}

void Hub::touchBinding(Conn& c, TimePoint now) {
  // Often enough that a live host's binding never comes near its end, rarely enough that the
  // state file hears of it seldom.
  constexpr auto kTouchEvery = std::chrono::hours(1);
  // A zero time means no refresh yet and always passes. After a refresh at 10:00, a message at
  // 10:59 changes nothing and one at 11:00 refreshes again.
  if (c.bindingTouched != TimePoint{} && now - c.bindingTouched < kTouchEvery) return;
  c.bindingTouched = now;
  auto it = bindings_.find(c.share);
  if (it == bindings_.end()) return;
  auto node = it->second;
  node->last = now;
  bindingOrder_.splice(bindingOrder_.end(), bindingOrder_, node);
  noteChange(*node, false);
  dirty_ = true;
}

void Hub::noteChange(const Binding& b, bool gone) {
  if (!keepChanges_) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(b.last.time_since_epoch()).count();
  changes_.push_back(BindingChange{.share = b.share, .hash = b.hash, .last = secs, .gone = gone});
}

// Starts recording and first reports each binding already held, so whoever applies the changes
// ends up with the full table. Further calls do nothing.
void Hub::KeepChanges() {
  std::lock_guard lock(mu_);
  if (keepChanges_) return;
  keepChanges_ = true;
  for (const Binding& b : bindingOrder_) noteChange(b, false);
}

// Hands over the recorded changes in the order they happened. It also clears dirty_, so
// TakeStateIfDirty stays empty until the next change.
std::vector<BindingChange> Hub::TakeChanges() {
  std::lock_guard lock(mu_);
  std::vector<BindingChange> out;
  out.swap(changes_);
  dirty_ = false;
  return out;
}

void Hub::CloseAll() {
  std::lock_guard lock(mu_);
  std::vector<ConnID> ids;
  for (auto& [id, c] : conns_) ids.push_back(id);
  for (ConnID id : ids) closeConn(id, "", "service stopping");
}

namespace {
// `each(f)` calls f(share, hash, seconds) for every binding.
template <typename Each>
std::string bindingsJSON(size_t n, Each each) {
  json::array arr;
  arr.reserve(n);
  each([&](std::string_view share, const crypto::Digest& hash, int64_t secs) {
    arr.push_back(json::object{{"s", share}, {"h", HexEncode(hash)}, {"t", secs}});
  });
  // The same layout that LoadState reads back; it looks only at "bindings" and does not check "v".
  json::object root{{"v", 1}, {"bindings", std::move(arr)}};
  return json::serialize(root);
}

}  // namespace

// Replays what TakeChanges returned. The order matters: several changes to one share may be in the
// list, and the last one must win. The hub's lock is not needed, so the JSON can be built without
// holding up the relay.
void BindingMirror::Apply(const std::vector<BindingChange>& changes) {
  for (const BindingChange& c : changes) {
    if (c.gone) {
      table_.erase(c.share);
    } else {
      table_[c.share] = Entry{c.hash, c.last};
    }
  }
}

std::string BindingMirror::JSON() const {
  return bindingsJSON(table_.size(), [&](auto f) {
    for (auto& [share, e] : table_) f(share, e.hash, e.last);
  });
}

namespace {
template <typename List>
std::string orderJSON(const List& order) {
  return bindingsJSON(order.size(), [&](auto f) {
    for (auto& b : order) {
      f(b.share, b.hash, std::chrono::duration_cast<std::chrono::seconds>(b.last.time_since_epoch()).count());
    }
  });
}
}  // namespace

std::string Hub::StateJSON() {
  std::lock_guard lock(mu_);
  return orderJSON(bindingOrder_);
}

// Empty means nothing changed since the last call. The flag is cleared under the same lock that
// covers the snapshot, so a later change raises it again and is not lost.
std::string Hub::TakeStateIfDirty() {
  std::lock_guard lock(mu_);
  if (!dirty_) return "";
  dirty_ = false;
  return orderJSON(bindingOrder_);
}

// Merges the saved bindings into those in memory. Text that is not JSON or lacks the list is an
// error, but a single malformed or expired entry is skipped and the rest still load.
Status Hub::LoadState(std::string_view text) {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Failf("state: %s", ec.message().c_str());
  const json::object* root = v.if_object();
  const json::value* list = root ? root->if_contains("bindings") : nullptr;
  if (list == nullptr || !list->is_array()) return Fail("state: no bindings list");
  TimePoint now = clock_.Now();
  for (const json::value& e : list->get_array()) {
    const json::object* o = e.if_object();
    if (o == nullptr) continue;
    const json::value* s = o->if_contains("s");
    const json::value* h = o->if_contains("h");
    const json::value* t = o->if_contains("t");
    if (!s || !h || !t || !s->is_string() || !h->is_string() || !t->is_int64()) continue;
    std::string share(s->get_string());
    auto hash = HexDecode(h->get_string());
    // The size check also guards the copy below, which writes into a digest of fixed size.
    if (!ValidShareID(share) || !hash || hash->size() != 32) continue;
    TimePoint last{std::chrono::seconds(t->get_int64())};
    if (now - last > opts_.limits.bindingLife) continue;
    crypto::Digest digest;
    std::copy(hash->begin(), hash->end(), digest.begin());
    auto it = bindings_.find(share);
    if (it != bindings_.end()) {
      // The more recent use wins, and on a tie the one in memory stays, so loading old state
      // cannot undo a newer registration.
      if (it->second->last >= last) continue;
      it->second->hash = digest;
      it->second->last = last;
      noteChange(*it->second, false);
    } else {
      auto node = bindingOrder_.insert(bindingOrder_.end(), Binding{share, digest, last});
      bindings_.emplace(std::string_view(node->share), node);
      noteChange(*node, false);
    }
  }
  // Nodes keep their place in memory, so the index stays valid.
  bindingOrder_.sort([](const Binding& a, const Binding& b) { return a.last < b.last; });
  return {};
}

Stats Hub::GetStats() {
  std::lock_guard lock(mu_);
  Stats st{.conns = conns_.size(), .hosts = hosts_, .bindings = bindings_.size(), .relayed = relayed_};
  st.joiners = st.conns - std::min(st.conns, hosts_);
  return st;
}

void Hub::Close(ConnID id, std::string_view code, std::string_view why) {
  std::lock_guard lock(mu_);
  closeConn(id, code, why);
}

// Takes over a binding with the current time as its last use, replacing any hash held for the
// share.
void Hub::AdoptBinding(const std::string& share, const crypto::Digest& hash) {
  std::lock_guard lock(mu_);
  bind(share, hash, clock_.Now());
}

}  // namespace qf::rendezvous::service
