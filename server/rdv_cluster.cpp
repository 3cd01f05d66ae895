// How instances share the service through Redis.
//
// The instance that holds a share's host serves the share: its hub keeps the joiners, limits
// and order as on a single instance. A joiner that arrives elsewhere is admitted by that hub
// (a request over pub/sub) and then piped to it: its input goes there as "T" messages, the
// hub's output comes back as "D", the end of either side as "C" (joiner gone) or "S" (closed
// by the hub). One instance publishes on one connection, and Redis delivers a publisher's
// messages in order, so each direction of a session keeps its order.
//
// Failures: an instance that dies stops renewing its liveness key; within its lease the others
// end the sessions piped to or from it, and its hosts' shares count as free. Redis that goes
// away (or stops answering) ends every piped session, refuses registrations ("busy") and
// joins (429) and turns /healthz to 503; the hosts connected here stay and are taken back in
// Redis (lease and binding) when it answers again, unless another instance took them meanwhile.
// Redis that comes back without its data (no persistence) is told by its marker key: the
// instances write back the bindings they remember, and for a window as long as a lost binding
// could have lived, a share ID without a binding is bound only while its host stays, so that a
// stranger with a kept share's link cannot lock its owner out.
#include "rdv_cluster.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <tuple>
#include <optional>
#include <vector>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qf::rendezvous::service {

namespace {

using namespace std::chrono_literals;

// Keys. A host's lease outlives a few missed renewals; an instance's liveness key lapses
// soon after the instance stops renewing it, and with it every lease the instance held.
constexpr std::string_view kHostKey = "qf:h:";   // share -> instance holding its host
// share -> hex SHA-256 of its registration key; expires a binding's life after its host left
// (renewed by the holding instance while the host stays)
constexpr std::string_view kBindKey = "qf:b:";
constexpr std::string_view kInstKey = "qf:n:";   // instance -> "1" while it runs
constexpr std::string_view kJoinBucket = "qf:tj:";  // address -> joins token bucket
constexpr std::string_view kHostBucket = "qf:th:";  // address -> registrations token bucket
constexpr std::string_view kBindBucket = "qf:tb:";  // address -> newly bound share IDs token bucket
constexpr std::string_view kChannel = "qf:c:";   // instance's pub/sub channel
// The store's marker: "id" (random, made when the marker is), "since" (then, in Redis's ms)
// and "grace" (until when share IDs without a binding get none that lasts; 0 for a new store).
// A store that comes back without it lost its data, and with it every binding.
constexpr std::string_view kStoreKey = "qf:store";
// A binding made while the store cannot vouch that a share ID is free ("p:" and the hash)
// lasts only while its host stays and this long after.
constexpr auto kProvisionalLinger = 10000ms;
constexpr auto kHostLease = 6000ms;
constexpr auto kRenewEvery = 2000ms;
constexpr auto kInstLease = 3000ms;
constexpr auto kBeatEvery = 1000ms;
// An instance that does not answer an admission in this time is taken as busy.
constexpr auto kAdmitWait = 2000ms;
constexpr size_t kRenewBatch = 500;
// Connection IDs of joiners piped to another instance; the hub's own count up from 1.
constexpr ConnID kRemoteBit = ConnID(1) << 63;

constexpr const char* kBucketLua = R"(
local function take(key, rate, burst)
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  local v = redis.call('HMGET', key, 't', 'ts')
  local tokens = tonumber(v[1]) or burst
  local ts = tonumber(v[2]) or now
  if now > ts then tokens = math.min(burst, tokens + (now - ts) * rate / 1000) end
  local ok = 0
  if tokens >= 1 then tokens = tokens - 1; ok = 1 end
  redis.call('HSET', key, 't', tostring(tokens), 'ts', tostring(now))
  redis.call('PEXPIRE', key, math.ceil((burst - tokens) / rate * 1000) + 1000)
  return ok
end
)";

// KEYS: host key, bucket key. ARGV: instance key prefix, rate, burst. -> {holder or "", ok}
constexpr const char* kJoinLua = R"(
local h = redis.call('GET', KEYS[1])
if not h or redis.call('EXISTS', ARGV[1] .. h) == 0 then return {'', 1} end
return {h, take(KEYS[2], tonumber(ARGV[2]), tonumber(ARGV[3]))}
)";

// KEYS: bucket key. ARGV: rate, burst.
constexpr const char* kTakeLua = "return take(KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2]))";

// A registration: the address's registrations bucket, then, for a share ID that no binding holds
// (one that would stay in the table for weeks), its new-share bucket.
// KEYS: registrations bucket, new-share bucket, binding key. ARGV: rates and bursts of both.
// -> 1 admitted, 0 registration rate, 2 new-share rate.
constexpr const char* kHostLua = R"(
if take(KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2])) == 0 then return 0 end
if redis.call('EXISTS', KEYS[3]) == 0 and take(KEYS[2], tonumber(ARGV[3]), tonumber(ARGV[4])) == 0 then return 2 end
return 1
)";

constexpr const char* kNowLua = R"(
local function nowms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
)";

// Checks the marker, making it when it is missing. KEYS: marker. ARGV: the id this instance saw
// last ("" for none), a new id, grace ms. -> {id, "new" | "known" | "same" | "lost", grace, now}
constexpr const char* kStoreLua = R"(
local now = nowms()
local id = redis.call('HGET', KEYS[1], 'id')
local state = 'same'
if not id then
  id = ARGV[2]
  local grace = 0
  state = 'new'
  if ARGV[1] ~= '' then grace = now + tonumber(ARGV[3]); state = 'lost' end
  redis.call('HSET', KEYS[1], 'id', id, 'since', tostring(now), 'grace', tostring(grace))
elseif ARGV[1] == '' then
  state = 'known'
elseif id ~= ARGV[1] then
  -- made anew by an instance that had seen none: the window runs from then all the same
  local upto = (tonumber(redis.call('HGET', KEYS[1], 'since')) or now) + tonumber(ARGV[3])
  if (tonumber(redis.call('HGET', KEYS[1], 'grace')) or 0) < upto then
    redis.call('HSET', KEYS[1], 'grace', tostring(upto))
  end
  state = 'lost'
end
return {id, state, redis.call('HGET', KEYS[1], 'grace') or '0', tostring(now)}
)";

// KEYS: host key, binding key, marker. ARGV: me, hash, lease ms, binding ms, instance key
// prefix, store id, provisional ms. -> {1, previous live holder or "", 1 if provisional},
// {0} bound to another key, {3} not the store this instance checked, {4} held provisionally
// by another key's host.
constexpr const char* kClaimLua = R"(
if redis.call('HGET', KEYS[3], 'id') ~= ARGV[6] then return {3, '', 0} end
local open = nowms() < (tonumber(redis.call('HGET', KEYS[3], 'grace')) or 0)
local b = redis.call('GET', KEYS[2])
local prov = 0
if b and b ~= ARGV[2] and b ~= 'p:' .. ARGV[2] then
  if string.sub(b, 1, 2) == 'p:' then return {4, '', 0} end
  return {0, '', 0}
end
if open and b ~= ARGV[2] then prov = 1 end
local old = redis.call('GET', KEYS[1])
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
if prov == 1 then
  redis.call('SET', KEYS[2], 'p:' .. ARGV[2], 'PX', ARGV[7])
else
  redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])
end
if old and old ~= ARGV[1] and redis.call('EXISTS', ARGV[5] .. old) == 1 then return {1, old, prov} end
return {1, '', prov}
)";

// KEYS: host key, binding key. ARGV: me, hash, binding ms. A provisional binding keeps its
// short life.
constexpr const char* kReleaseLua = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
if redis.call('GET', KEYS[2]) == ARGV[2] then redis.call('PEXPIRE', KEYS[2], ARGV[3]) end
return 1
)";

// After an outage (Redis may have come back empty): takes a share held here again unless
// another live instance holds it or it is bound to another key meanwhile.
// KEYS: host key, binding key. ARGV: me, hash, lease ms, binding ms, instance key prefix, the
// binding's value ("p:" and the hash when provisional).
constexpr const char* kRestoreLua = R"(
local v = redis.call('GET', KEYS[1])
if v and v ~= ARGV[1] and redis.call('EXISTS', ARGV[5] .. v) == 1 then return 0 end
local b = redis.call('GET', KEYS[2])
if b and b ~= ARGV[2] and b ~= ARGV[6] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
if not b then redis.call('SET', KEYS[2], ARGV[6], 'PX', ARGV[4]) end
return 1
)";

// Bindings an instance remembers, written back into a store that lost them (where nothing
// took their place). KEYS: binding keys. ARGV: per key its hash, then its ms left.
constexpr const char* kSeedLua = R"(
local n = 0
for i, k in ipairs(KEYS) do
  if redis.call('SET', k, ARGV[2 * i - 1], 'PX', ARGV[2 * i], 'NX') then n = n + 1 end
end
return n
)";

// Provisional bindings of hosts connected here: kept for a while longer, and made lasting once
// the store's window is over. KEYS: marker, binding keys. ARGV: provisional ms, binding ms,
// then each key's hash. -> per key 2 lasting, 1 provisional, 0 bound to another key.
constexpr const char* kProvisionalLua = R"(
local open = nowms() < (tonumber(redis.call('HGET', KEYS[1], 'grace')) or 0)
local out = {}
for i = 2, #KEYS do
  local k, h = KEYS[i], ARGV[i + 1]
  local b = redis.call('GET', k)
  if b == h then
    out[i - 1] = 2
  elseif b and b ~= 'p:' .. h then
    out[i - 1] = 0
  elseif open then
    redis.call('SET', k, 'p:' .. h, 'PX', ARGV[1])
    out[i - 1] = 1
  else
    redis.call('SET', k, h, 'PX', ARGV[2])
    out[i - 1] = 2
  end
end
return out
)";

// KEYS: host keys. ARGV: me, lease ms, instance key prefix. -> 1 kept (or taken back from a
// dead instance), 0 held by another live instance, per key.
constexpr const char* kRenewLua = R"(
local out = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if v == ARGV[1] or not v or redis.call('EXISTS', ARGV[3] .. v) == 0 then
    redis.call('SET', k, ARGV[1], 'PX', ARGV[2])
    out[i] = 1
  else
    out[i] = 0
  end
end
return out
)";

// A live host keeps its binding: its time starts again while the host stays (bound anew when
// Redis lost it). KEYS: binding keys. ARGV: binding ms, then each key's hash in hex.
// -> per key 1, or 0 when the share is bound to another registration key.
constexpr const char* kRebindLua = R"(
local out = {}
for i, k in ipairs(KEYS) do
  local b = redis.call('GET', k)
  if not b then
    redis.call('SET', k, ARGV[i + 1], 'PX', ARGV[1])
    out[i] = 1
  elseif b == ARGV[i + 1] then
    redis.call('PEXPIRE', k, ARGV[1])
    out[i] = 1
  else
    out[i] = 0
  end
end
return out
)";

std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }
std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }
std::string num(double d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.9g", d);
  return buf;
}

// One message between instances: a header line "OP FROM ID [ARGS...]" and, for text ops, the
// text after the newline.
struct Wire {
  char op = 0;
  std::string from;
  uint64_t id = 0;
  std::vector<std::string> args;
  std::string_view body;

  static std::optional<Wire> Parse(std::string_view s) {
    Wire w;
    size_t nl = s.find('\n');
    std::string_view head = s.substr(0, nl);
    if (nl != std::string_view::npos) w.body = s.substr(nl + 1);
    std::vector<std::string_view> f;
    while (!head.empty()) {
      size_t sp = head.find(' ');
      f.push_back(head.substr(0, sp));
      head = sp == std::string_view::npos ? std::string_view() : head.substr(sp + 1);
    }
    if (f.size() < 3 || f[0].size() != 1) return std::nullopt;
    w.op = f[0][0];
    w.from = std::string(f[1]);
    w.id = std::strtoull(std::string(f[2]).c_str(), nullptr, 10);
    for (size_t i = 3; i < f.size(); ++i) w.args.emplace_back(f[i]);
    return w;
  }
};

class ClusterImpl;

// A joiner of another instance, as the hub here sees it.
class PipedReceiver final : public Endpoint {
 public:
  PipedReceiver(ClusterImpl& c, std::string origin, uint64_t cid) : c_(c), origin_(std::move(origin)), cid_(cid) {}
  void Deliver(std::string text) override;
  void Shutdown() override;

 private:
  ClusterImpl& c_;
  std::string origin_;
  uint64_t cid_;
};

// A host connected here: tells the cluster when the hub lets it go.
class HostEnd final : public Endpoint {
 public:
  HostEnd(ClusterImpl& c, std::shared_ptr<Endpoint> ep) : c_(c), ep_(std::move(ep)) {}
  void Deliver(std::string text) override { ep_->Deliver(std::move(text)); }
  void Shutdown() override;
  size_t Backlog() const override { return ep_->Backlog(); }
  ConnID id = 0;

 private:
  ClusterImpl& c_;
  std::shared_ptr<Endpoint> ep_;
};

class ClusterImpl final : public Cluster {
 public:
  ClusterImpl(Hub& hub, const Options& opts, Logger log)
      : hub_(hub), limits_(opts.limits), token_(opts.token), log_(std::move(log)),
        me_(HexEncode(crypto::RandomBytes(8))) {}

  void Run(RedisURL url) {
    logf("instance %s on %s", me_.c_str(), url.Redacted().c_str());
    RedisLink::Handlers h;
    h.message = [this](std::string_view m) { onMessage(m); };
    h.state = [this](bool up) { onState(up); };
    link_ = RedisLink::Start(std::move(url), cat(kChannel, me_), std::move(h), log_);
    link_->Every(kBeatEvery, [this] { beat(); });
    link_->Every(kRenewEvery, [this] { renew(); });
    // A quarter of a binding's life, so a few missed rounds (Redis away) do not lose it.
    auto rebindEvery = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.bindingLife / 4),
                                  std::chrono::milliseconds(100), std::chrono::milliseconds(1h));
    link_->Every(rebindEvery, [this] { rebind(); });
  }

  ~ClusterImpl() override { Stop(); }

  void Stop() override {
    if (!link_ || stopped_.exchange(true)) return;
    endPeer(nullptr);
    link_->Command({"DEL", cat(kInstKey, me_)}, nullptr);
    link_->Stop();
  }

  // ---- the network side's calls ----

  bool EnterAddr(std::string_view addr) override { return hub_.EnterAddr(addr); }
  void LeaveAddr(std::string_view addr) override { hub_.LeaveAddr(addr); }
  bool Healthy() const override { return link_ && link_->Up(); }

  void Admit(Role role, std::string_view shareID, std::string_view addr, Admitted done) override {
    std::string share(shareID), a(addr);
    if (role == Role::Host) {
      if (!link_->Up()) return done(hub_.AdmitHost(share, a), "");  // refused at "register"
      return link_->Command({"EVAL", cat(kBucketLua, kHostLua), "3", cat(kHostBucket, AddrKey(a)),
                             cat(kBindBucket, AddrKey(a)), cat(kBindKey, share), num(limits_.hostRatePerAddr),
                             num(limits_.hostBurstPerAddr), num(limits_.bindRatePerAddr),
                             num(limits_.bindBurstPerAddr)},
                            [this, share, a, done = std::move(done)](RedisReply r) {
                              if (r.kind == RedisReply::Integer && (r.num == 0 || r.num == 2)) {
                                logf("refuse host addr=%s status=429 (address %s, all instances)", a.c_str(),
                                     r.num == 0 ? "registration rate" : "new share rate");
                                return done(429, "");
                              }
                              done(hub_.AdmitHost(share, a), "");
                            });
    }
    if (!ValidShareID(share)) return done(hub_.AdmitJoin(share, a), "");
    if (!link_->Up()) {
      logf("refuse join share=%s addr=%s status=429 (redis unreachable)", ShareTag(share).c_str(), a.c_str());
      return done(429, "");
    }
    link_->Command({"EVAL", cat(kBucketLua, kJoinLua), "2", cat(kHostKey, share), cat(kJoinBucket, AddrKey(a)),
                    std::string(kInstKey), num(limits_.joinRatePerAddr), num(limits_.joinBurstPerAddr)},
                   [this, share, a, done = std::move(done)](RedisReply r) {
                     if (r.kind != RedisReply::Array || r.elems.size() != 2) {
                       logf("refuse join share=%s addr=%s status=429 (redis: %s)", ShareTag(share).c_str(),
                            a.c_str(), r.kind == RedisReply::Error ? r.str.c_str() : "no answer");
                       return done(429, "");
                     }
                     const std::string& holder = r.elems[0].str;
                     if (holder.empty()) return done(hub_.AdmitJoin(share, a), "");
                     if (r.elems[1].num == 0) {
                       logf("refuse join share=%s addr=%s status=429 (address join rate, all instances)",
                            ShareTag(share).c_str(), a.c_str());
                       return done(429, "");
                     }
                     if (holder == me_) return done(hub_.AdmitJoin(share, a), "");
                     askHolder(holder, share, a, std::move(done));
                   });
  }

  ConnID Open(Role role, std::string_view shareID, std::string_view addr, std::string_view bearer,
              std::string_view route, std::shared_ptr<Endpoint> ep) override {
    if (role == Role::Receiver && !route.empty()) {
      ConnID cid;
      {
        std::lock_guard lock(mu_);
        cid = kRemoteBit | ++nextRemote_;
        remotes_[cid] = Remote{ep, std::string(route)};
      }
      send(std::string(route), "O", cid, std::string(shareID) + " " + std::string(addr));
      logf("join conn=%llu share=%s addr=%.*s piped to instance %.*s", (unsigned long long)(cid & ~kRemoteBit),
           ShareTag(shareID).c_str(), int(addr.size()), addr.data(), int(route.size()), route.data());
      return cid;
    }
    if (role == Role::Receiver) return hub_.Open(role, shareID, addr, bearer, std::move(ep));
    auto end = std::make_shared<HostEnd>(*this, std::move(ep));
    std::lock_guard lock(mu_);
    // Under the cluster's lock, so the host is known here before its first message.
    ConnID id = hub_.Open(role, shareID, addr, bearer, end);
    end->id = id;
    hosts_[id] = HostConn{.share = std::string(shareID), .authorized = token_.empty() || BearerMatches(bearer, token_)};
    return id;
  }

  void OnText(ConnID id, std::string_view text) override {
    if (id & kRemoteBit) return pipe(id, "T", text);
    {
      std::lock_guard lock(mu_);
      auto it = hosts_.find(id);
      if (it != hosts_.end() && !it->second.claimed) {
        HostConn& h = it->second;
        if (h.claiming) {
          h.held.emplace_back(text);
          return;
        }
        // The first message: a well-formed registration with the right token first takes the
        // share in Redis; anything else the hub refuses as it would anyway.
        auto m = wire::Decode(text);
        std::optional<Bytes> reg;
        if (m && m->T == "register") {
          if (auto b = Base64URLDecode(m->Reg)) reg = std::move(*b);
        }
        if (reg && reg->size() == 32 && h.authorized) {
          h.claiming = true;
          h.held.emplace_back(text);
          h.hash = HexEncode(crypto::Sha256(*reg));
          link_->Post([this, id, hash = h.hash, share = h.share] { claim(id, share, hash); });
          return;
        }
        h.claimed = true;
      }
    }
    hub_.OnText(id, text);
  }

  void OnBinary(ConnID id) override {
    if (id & kRemoteBit) return pipe(id, "B", "");
    hub_.OnBinary(id);
  }
  void OnTooLarge(ConnID id) override {
    if (id & kRemoteBit) return pipe(id, "L", "");
    hub_.OnTooLarge(id);
  }
  void OnClosed(ConnID id) override {
    if (id & kRemoteBit) {
      std::string inst;
      {
        std::lock_guard lock(mu_);
        auto it = remotes_.find(id);
        if (it == remotes_.end()) return;
        inst = it->second.inst;
        remotes_.erase(it);
      }
      return send(inst, "C", id, "");
    }
    hub_.OnClosed(id);
    link_->Post([this, id] { hostGone(id); });
  }

  // ---- from the hub's endpoints (under the hub's lock: queue only) ----

  void deliverTo(const std::string& origin, uint64_t cid, std::string text) { send(origin, "D", cid, "\n" + text); }
  void shutdownOf(const std::string& origin, uint64_t cid) {
    send(origin, "S", cid, "");
    link_->Post([this, origin, cid] {
      std::lock_guard lock(mu_);
      piped_.erase({origin, cid});
    });
  }
  void hostShut(ConnID id) {
    link_->Post([this, id] { hostGone(id); });
  }

 private:
  struct Remote {
    std::shared_ptr<Endpoint> ep;
    std::string inst;  // the instance holding its share's host
  };
  struct HostConn {
    std::string share;
    std::string hash;  // of the registration key, in hex
    bool authorized = false;
    bool claiming = false, claimed = false;
    std::vector<std::string> held;  // its messages while the share is being taken in Redis
  };
  struct Pending {
    Admitted done;
    std::string inst;
  };
  struct Holder {
    ConnID id;
    std::string hash;
    bool provisional = false;  // bound only while it stays: the store could not vouch for the ID
  };
  struct Remembered {
    std::string hash;
    std::chrono::system_clock::time_point last;  // when its host was last seen here
  };

  void logf(const char* fmt, ...) __attribute__((format(QF_PRINTF, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (log_) log_(buf);
  }

  void send(const std::string& inst, const char* op, uint64_t id, std::string_view rest) {
    std::string m = std::string(op) + " " + me_ + " " + std::to_string(id);
    if (!rest.empty() && rest.front() != '\n') m += ' ';
    m.append(rest);
    link_->Command({"PUBLISH", cat(kChannel, inst), std::move(m)}, nullptr);
  }

  void pipe(ConnID cid, const char* op, std::string_view text) {
    std::string inst;
    {
      std::lock_guard lock(mu_);
      auto it = remotes_.find(cid);
      if (it == remotes_.end()) return;
      inst = it->second.inst;
    }
    send(inst, op, cid, *op == 'T' ? "\n" + std::string(text) : std::string());
  }

  void askHolder(const std::string& holder, const std::string& share, const std::string& addr, Admitted done) {
    uint64_t req;
    {
      std::lock_guard lock(mu_);
      req = ++nextReq_;
      pending_[req] = Pending{std::move(done), holder};
    }
    send(holder, "A", req, share + " " + addr);
    link_->After(kAdmitWait, [this, req] { answer(req, 429, "no answer from the host's instance"); });
  }

  void answer(uint64_t req, Admission st, const char* why) {
    Pending p;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(req);
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    if (why != nullptr) logf("refuse join status=%d (%s)", st, why);
    p.done(st, st == 0 ? p.inst : "");
  }

  // ---- on the link's thread ----

  void claim(ConnID id, const std::string& share, const std::string& hash) {
    if (!link_->Up()) return refuseHost(id, "busy", "redis unreachable");
    // Not before the store is known for what it is (just after the link came up).
    if (store_.empty()) return waiting_.push_back([this, id, share, hash] { claim(id, share, hash); });
    link_->Command({"EVAL", cat(kNowLua, kClaimLua), "3", cat(kHostKey, share), cat(kBindKey, share),
                    std::string(kStoreKey), me_, hash, ms(kHostLease), bindingMs(), std::string(kInstKey), store_,
                    ms(kProvisionalLinger)},
                   [this, id, share, hash](RedisReply r) {
                     if (r.kind != RedisReply::Array || r.elems.size() != 3) {
                       return refuseHost(id, "busy", "redis unreachable");
                     }
                     switch (r.elems[0].num) {
                       case 0: return refuseHost(id, "forbidden", "registration key differs");
                       case 3:
                         // Not the store checked at the link's start (emptied meanwhile): check
                         // it again, then decide.
                         waiting_.push_back([this, id, share, hash] { claim(id, share, hash); });
                         if (!store_.empty()) {
                           store_.clear();
                           checkStore();
                         }
                         return;
                       case 4:
                         // The client tries again later; the host holding it may be its owner.
                         return refuseHost(id, "try_later", "held without a lasting binding by another key");
                       default: break;
                     }
                     bool provisional = r.elems[2].num == 1;
                     auto digest = HexDecode(hash);
                     crypto::Digest d{};
                     std::copy(digest->begin(), digest->end(), d.begin());
                     hub_.AdoptBinding(share, d);
                     std::vector<std::string> held;
                     {
                       std::lock_guard lock(mu_);
                       auto it = hosts_.find(id);
                       if (it == hosts_.end()) return;  // gone meanwhile; its lease lapses
                       it->second.claimed = true;
                       held.swap(it->second.held);
                     }
                     holders_[share] = Holder{id, hash, provisional};
                     if (provisional) {
                       logf("share=%s bound only while its host stays (the store lost its data; lasting bindings "
                            "again from %s)",
                            ShareTag(share).c_str(), utc(graceUntil_).c_str());
                     } else {
                       remember(share, hash);
                     }
                     for (auto& t : held) hub_.OnText(id, t);
                     const std::string& old = r.elems[1].str;
                     if (!old.empty()) send(old, "R", 0, share);
                   });
  }

  void refuseHost(ConnID id, const char* code, const char* why) {
    {
      std::lock_guard lock(mu_);
      auto it = hosts_.find(id);
      if (it == hosts_.end()) return;
      it->second.claimed = true;
      it->second.held.clear();
    }
    logf("refuse register conn=%llu code=%s (%s)", (unsigned long long)id, code, why);
    hub_.Close(id, code, why);
  }

  void hostGone(ConnID id) {
    std::string share;
    {
      std::lock_guard lock(mu_);
      auto it = hosts_.find(id);
      if (it == hosts_.end()) return;
      share = it->second.share;
      hosts_.erase(it);
    }
    auto h = holders_.find(share);
    if (h == holders_.end() || h->second.id != id) return;
    if (!h->second.provisional) remember(share, h->second.hash);
    std::string hash = h->second.hash;
    holders_.erase(h);
    link_->Command({"EVAL", kReleaseLua, "2", cat(kHostKey, share), cat(kBindKey, share), me_, hash, bindingMs()},
                   nullptr);
  }

  void beat() {
    if (!link_->Up()) return;
    link_->Command({"SET", cat(kInstKey, me_), "1", "PX", ms(kInstLease)}, nullptr);
    // Sessions across instances end when the other end's instance is gone.
    std::set<std::string> peers;
    {
      std::lock_guard lock(mu_);
      for (auto& [cid, r] : remotes_) peers.insert(r.inst);
      for (auto& [k, id] : piped_) peers.insert(k.first);
    }
    for (const std::string& p : peers) {
      link_->Command({"EXISTS", cat(kInstKey, p)}, [this, p](RedisReply r) {
        if (r.kind == RedisReply::Integer && r.num == 0) {
          logf("instance %s is gone: ending its sessions here", p.c_str());
          endPeer(&p);
        }
      });
    }
  }

  // The shares whose hosts this instance holds (those with a lasting binding or those with a
  // provisional one), kRenewBatch to a script call.
  std::vector<std::vector<std::string>> heldBatches(std::optional<bool> provisional = std::nullopt) const {
    std::vector<std::vector<std::string>> out;
    for (auto& [share, h] : holders_) {
      if (provisional && h.provisional != *provisional) continue;
      if (out.empty() || out.back().size() == kRenewBatch) out.emplace_back();
      out.back().push_back(share);
    }
    return out;
  }

  // Runs `cmd` for a batch; each share whose answer is 0 is lost for `why`.
  void commandPerShare(std::vector<std::string> cmd, std::vector<std::string> batch, const char* why,
                       std::function<void(const std::string&, long long)> each = nullptr) {
    link_->Command(std::move(cmd), [this, batch = std::move(batch), why, each](RedisReply r) {
      if (r.kind != RedisReply::Array) return;
      for (size_t i = 0; i < batch.size() && i < r.elems.size(); ++i) {
        if (r.elems[i].num == 0) {
          lostShare(batch[i], why);
        } else if (each) {
          each(batch[i], r.elems[i].num);
        }
      }
    });
  }

  void renew() {
    if (!link_->Up()) return;
    for (auto& batch : heldBatches()) {
      std::vector<std::string> cmd = {"EVAL", kRenewLua, std::to_string(batch.size())};
      for (auto& s : batch) cmd.push_back(cat(kHostKey, s));
      cmd.insert(cmd.end(), {me_, ms(kHostLease), std::string(kInstKey)});
      commandPerShare(std::move(cmd), std::move(batch), "share held by another instance");
    }
    if (store_.empty()) return;
    for (auto& batch : heldBatches(true)) {
      std::vector<std::string> cmd = {"EVAL", cat(kNowLua, kProvisionalLua), std::to_string(batch.size() + 1),
                                      std::string(kStoreKey)};
      for (auto& s : batch) cmd.push_back(cat(kBindKey, s));
      cmd.insert(cmd.end(), {ms(kProvisionalLinger), bindingMs()});
      for (auto& s : batch) cmd.push_back(holders_.at(s).hash);
      commandPerShare(std::move(cmd), std::move(batch), "share bound to another registration key",
                      [this](const std::string& share, long long v) {
                        auto h = holders_.find(share);
                        if (v != 2 || h == holders_.end() || !h->second.provisional) return;
                        h->second.provisional = false;
                        remember(share, h->second.hash);
                        logf("share=%s has a lasting binding again", ShareTag(share).c_str());
                      });
    }
  }

  void rebind() {
    forgetExpired();
    if (!link_->Up()) return;
    for (auto& batch : heldBatches(false)) {
      std::vector<std::string> cmd = {"EVAL", kRebindLua, std::to_string(batch.size())};
      for (auto& s : batch) cmd.push_back(cat(kBindKey, s));
      cmd.push_back(bindingMs());
      for (auto& s : batch) {
        cmd.push_back(holders_.at(s).hash);
        remember(s, holders_.at(s).hash);
      }
      commandPerShare(std::move(cmd), std::move(batch), "share bound to another registration key");
    }
  }

  void restore() {
    std::vector<std::tuple<std::string, std::string, bool>> held;  // share, hash, provisional
    for (auto& [share, h] : holders_) held.emplace_back(share, h.hash, h.provisional);
    for (auto& [share, hash, provisional] : held) {
      link_->Command({"EVAL", kRestoreLua, "2", cat(kHostKey, share), cat(kBindKey, share), me_, hash,
                      ms(kHostLease), provisional ? ms(kProvisionalLinger) : bindingMs(), std::string(kInstKey),
                      provisional ? "p:" + hash : hash},
                     [this, share](RedisReply r) {
                       if (r.kind == RedisReply::Integer && r.num == 0) {
                         lostShare(share, "share taken elsewhere while redis was unreachable");
                       }
                     });
    }
  }

  // ---- whether the store still holds what it was given ----

  // After the link comes up (and when a claim finds another marker): reads Redis's run id, then
  // checks the marker. Claims wait for the answer.
  void checkStore() {
    link_->Command({"INFO", "server"}, [this](RedisReply r) {
      if (r.kind == RedisReply::String) {
        auto at = r.str.find("run_id:");
        if (at != std::string::npos) runID_ = r.str.substr(at + 7, r.str.find_first_of("\r\n", at) - at - 7);
      }
    });
    link_->Command({"EVAL", cat(kNowLua, kStoreLua), "1", std::string(kStoreKey), seenStore_,
                    HexEncode(crypto::RandomBytes(16)), ms(graceMs())},
                   [this](RedisReply r) { storeChecked(r); });
  }

  void storeChecked(const RedisReply& r) {
    if (r.kind != RedisReply::Array || r.elems.size() != 4) {
      if (!link_->Up()) return;  // the link's coming up again checks anew
      logf("redis: cannot check the store's marker: %s", r.kind == RedisReply::Error ? r.str.c_str() : "no answer");
      // Claims wait meanwhile (a host that gets no answer is closed by the hub in time).
      link_->After(1000ms, [this] {
        if (link_->Up() && store_.empty()) checkStore();
      });
      return;
    }
    const std::string& id = r.elems[0].str;
    const std::string& state = r.elems[1].str;
    graceUntil_ = std::atoll(r.elems[2].str.c_str());
    long long now = std::atoll(r.elems[3].str.c_str());
    std::string run = runID_.empty() ? "?" : runID_;
    if (state == "lost") {
      size_t seeded = seed();
      logf("redis: THE STORE LOST ITS DATA (marker %s is gone; run id %s, was %s): the share bindings it held are "
           "gone; %zu that this instance remembers are written back. Share IDs it cannot vouch for get no lasting "
           "binding until %s (a host holds one only while it stays). Run Redis with persistence (appendonly yes, or "
           "save) so that a restart keeps them",
           seenStore_.c_str(), run.c_str(), seenRun_.empty() ? "?" : seenRun_.c_str(), seeded,
           utc(graceUntil_).c_str());
    } else if (state == "new") {
      logf("redis: a new store (marker %s, run id %s): share bindings start here", id.c_str(), run.c_str());
    } else if (!seenRun_.empty() && seenRun_ != runID_) {
      logf("redis: restarted (run id %s, was %s) and kept its data (marker %s)", run.c_str(), seenRun_.c_str(),
           id.c_str());
    } else if (state == "known") {
      logf("redis: store %s (run id %s)%s", id.c_str(), run.c_str(),
           graceUntil_ > now ? (", share IDs without a binding get no lasting one until " + utc(graceUntil_)).c_str()
                             : "");
    }
    if (seenRun_.empty()) warnIfVolatile();
    seenStore_ = id;
    seenRun_ = runID_;
    store_ = id;
    std::vector<std::function<void()>> waiting;
    waiting.swap(waiting_);
    for (auto& fn : waiting) fn();
  }

  // Once per instance: a store without AOF and without RDB snapshots loses every binding when
  // Redis restarts.
  void warnIfVolatile() {
    link_->Command({"CONFIG", "GET", "appendonly"}, [this](RedisReply aof) {
      link_->Command({"CONFIG", "GET", "save"}, [this, aof](RedisReply save) {
        if (aof.kind != RedisReply::Array || aof.elems.size() != 2 || save.kind != RedisReply::Array ||
            save.elems.size() != 2) {
          return;  // CONFIG may be renamed away: nothing to say then
        }
        if (aof.elems[1].str == "no" && save.elems[1].str.empty()) {
          logf("redis: persistence is off (appendonly no, save \"\"): a restart of Redis loses every share binding");
        }
      });
    });
  }

  // Writes back what this instance remembers of the bindings of hosts that left it.
  size_t seed() {
    auto now = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, const Remembered*>> all;
    for (auto& [share, m] : remembered_) {
      if (!holders_.contains(share)) all.emplace_back(share, &m);
    }
    size_t n = 0;
    for (size_t i = 0; i < all.size(); i += kRenewBatch) {
      std::vector<std::string> cmd = {"EVAL", kSeedLua, "0"};
      size_t end = std::min(all.size(), i + kRenewBatch);
      std::vector<std::string> args;
      for (size_t k = i; k < end; ++k) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.bindingLife - (now - all[k].second->last));
        if (left <= 0ms) continue;
        cmd.push_back(cat(kBindKey, all[k].first));
        args.push_back(all[k].second->hash);
        args.push_back(ms(left));
        ++n;
      }
      cmd[2] = std::to_string(cmd.size() - 3);
      cmd.insert(cmd.end(), args.begin(), args.end());
      if (cmd[2] != "0") link_->Command(std::move(cmd), nullptr);
    }
    return n;
  }

  void remember(const std::string& share, const std::string& hash) {
    remembered_[share] = Remembered{hash, std::chrono::system_clock::now()};
  }

  void forgetExpired() {
    auto now = std::chrono::system_clock::now();
    std::erase_if(remembered_, [&](auto& e) { return now - e.second.last > limits_.bindingLife; });
  }

  std::chrono::milliseconds graceMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limits_.lostStoreGrace);
  }

  static std::string utc(long long msSinceEpoch) {
    time_t t = time_t(msSinceEpoch / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  std::string bindingMs() const {
    return ms(std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(limits_.bindingLife)));
  }

  void lostShare(const std::string& share, const char* why) {
    auto h = holders_.find(share);
    if (h == holders_.end()) return;
    ConnID id = h->second.id;
    holders_.erase(h);
    hub_.Close(id, "replaced", why);
  }

  void onState(bool up) {
    if (up) {
      beat();
      checkStore();
      restore();
      return;
    }
    store_.clear();
    logf("redis unreachable: refusing registrations and joins, ending sessions across instances");
    // Claims that waited for the store's check are refused now ("busy").
    std::vector<std::function<void()>> waiting;
    waiting.swap(waiting_);
    for (auto& fn : waiting) fn();
    endPeer(nullptr);
  }

  // Ends the sessions that cross to `peer` (every instance when null) and its admissions.
  void endPeer(const std::string* peer) {
    std::vector<std::shared_ptr<Endpoint>> eps;
    std::vector<ConnID> piped;
    std::vector<uint64_t> reqs;
    {
      std::lock_guard lock(mu_);
      for (auto it = remotes_.begin(); it != remotes_.end();) {
        if (peer == nullptr || it->second.inst == *peer) {
          eps.push_back(it->second.ep);
          it = remotes_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = piped_.begin(); it != piped_.end();) {
        if (peer == nullptr || it->first.first == *peer) {
          piped.push_back(it->second);
          it = piped_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [req, p] : pending_) {
        if (peer == nullptr || p.inst == *peer) reqs.push_back(req);
      }
    }
    for (auto& ep : eps) ep->Shutdown();
    for (ConnID id : piped) hub_.OnClosed(id);
    for (uint64_t req : reqs) answer(req, 429, "the host's instance is unreachable");
  }

  void onMessage(std::string_view text) {
    auto w = Wire::Parse(text);
    if (!w) return;
    switch (w->op) {
      case 'A': {  // admit a joiner of another instance
        if (w->args.size() != 2) return;
        Admission st = hub_.AdmitJoin(w->args[0], w->args[1]);
        send(w->from, "a", w->id, std::to_string(st));
        return;
      }
      case 'a':
        if (w->args.size() != 1) return;
        return answer(w->id, Admission(std::atoi(w->args[0].c_str())), nullptr);
      case 'O': {
        if (w->args.size() != 2) return;
        auto ep = std::make_shared<PipedReceiver>(*this, w->from, w->id);
        ConnID id = hub_.Open(Role::Receiver, w->args[0], w->args[1], "", ep);
        if (id == 0) return;
        std::lock_guard lock(mu_);
        piped_[{w->from, w->id}] = id;
        return;
      }
      case 'T':
      case 'B':
      case 'L':
      case 'C': {
        ConnID id;
        {
          std::lock_guard lock(mu_);
          auto it = piped_.find({w->from, w->id});
          if (it == piped_.end()) return;
          id = it->second;
          if (w->op == 'C') piped_.erase(it);
        }
        if (w->op == 'T') hub_.OnText(id, w->body);
        if (w->op == 'B') hub_.OnBinary(id);
        if (w->op == 'L') hub_.OnTooLarge(id);
        if (w->op == 'C') hub_.OnClosed(id);
        return;
      }
      case 'D':
      case 'S': {
        std::shared_ptr<Endpoint> ep;
        {
          std::lock_guard lock(mu_);
          auto it = remotes_.find(w->id);
          if (it == remotes_.end()) return;
          ep = it->second.ep;
          if (w->op == 'S') remotes_.erase(it);
        }
        if (w->op == 'D') ep->Deliver(std::string(w->body));
        if (w->op == 'S') ep->Shutdown();
        return;
      }
      case 'R': {  // a host registered elsewhere for a share held here
        if (w->args.size() != 1) return;
        std::string share = w->args[0];
        // Only if Redis agrees: a registration here may have come after that one.
        link_->Command({"GET", cat(kHostKey, share)}, [this, share](RedisReply r) {
          if (r.kind == RedisReply::String && r.str != me_) lostShare(share, "replaced on another instance");
        });
        return;
      }
      default:
        return;
    }
  }

  Hub& hub_;
  const Limits limits_;
  const std::string token_;
  Logger log_;
  const std::string me_;
  std::unique_ptr<RedisLink> link_;
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::unordered_map<ConnID, Remote> remotes_;
  uint64_t nextRemote_ = 0;
  std::unordered_map<uint64_t, Pending> pending_;
  uint64_t nextReq_ = 0;
  std::map<std::pair<std::string, uint64_t>, ConnID> piped_;  // (origin, its ID) -> hub connection
  std::unordered_map<ConnID, HostConn> hosts_;
  // Only on the link's thread, so renewals walk it without a lock the relay takes.
  std::unordered_map<std::string, Holder> holders_;  // share -> host connection holding its lease
  // Lasting bindings of hosts that registered here, for a store that comes back without them.
  std::unordered_map<std::string, Remembered> remembered_;
  std::string store_;      // the marker's id, once checked since the link came up
  std::string seenStore_;  // the marker's id when last checked (kept over outages)
  std::string runID_, seenRun_;
  long long graceUntil_ = 0;  // Redis's ms
  std::vector<std::function<void()>> waiting_;  // claims waiting for the store's check
};

void PipedReceiver::Deliver(std::string text) { c_.deliverTo(origin_, cid_, std::move(text)); }
void PipedReceiver::Shutdown() { c_.shutdownOf(origin_, cid_); }
void HostEnd::Shutdown() {
  ep_->Shutdown();
  c_.hostShut(id);
}

}  // namespace

std::unique_ptr<Cluster> Cluster::Start(Hub& hub, const Options& opts, RedisURL url, Logger log) {
  auto c = std::make_unique<ClusterImpl>(hub, opts, std::move(log));
  c->Run(std::move(url));
  return c;
}

}  // namespace qf::rendezvous::service
