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
#include "rdv_cluster.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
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

// KEYS: host key, binding key. ARGV: me, hash, lease ms, binding ms, instance key prefix.
// -> {1, previous live holder or ""}, or {0, ""} when the share is bound to another key.
constexpr const char* kClaimLua = R"(
local b = redis.call('GET', KEYS[2])
if b and b ~= ARGV[2] then return {0, ''} end
local old = redis.call('GET', KEYS[1])
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])
if old and old ~= ARGV[1] and redis.call('EXISTS', ARGV[5] .. old) == 1 then return {1, old} end
return {1, ''}
)";

// KEYS: host key, binding key. ARGV: me, binding ms.
constexpr const char* kReleaseLua = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return 1
)";

// After an outage (Redis may have come back empty): takes a share held here again unless
// another live instance holds it or it is bound to another key meanwhile.
// KEYS: host key, binding key. ARGV: me, hash, lease ms, binding ms, instance key prefix.
constexpr const char* kRestoreLua = R"(
local v = redis.call('GET', KEYS[1])
if v and v ~= ARGV[1] and redis.call('EXISTS', ARGV[5] .. v) == 1 then return 0 end
local b = redis.call('GET', KEYS[2])
if b and b ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
if not b then redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4]) end
return 1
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
    hosts_[id] = HostConn{.share = std::string(shareID), .authorized = token_.empty() || bearer == token_};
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
  };

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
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
    link_->Command({"EVAL", kClaimLua, "2", cat(kHostKey, share), cat(kBindKey, share), me_, hash,
                    ms(kHostLease), bindingMs(), std::string(kInstKey)},
                   [this, id, share, hash](RedisReply r) {
                     if (r.kind != RedisReply::Array || r.elems.size() != 2) {
                       return refuseHost(id, "busy", "redis unreachable");
                     }
                     if (r.elems[0].num == 0) return refuseHost(id, "forbidden", "registration key differs");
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
                     holders_[share] = Holder{id, hash};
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
    holders_.erase(h);
    link_->Command({"EVAL", kReleaseLua, "2", cat(kHostKey, share), cat(kBindKey, share), me_,
                    bindingMs()},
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

  // The shares whose hosts this instance holds, kRenewBatch to a script call.
  std::vector<std::vector<std::string>> heldBatches() const {
    std::vector<std::vector<std::string>> out;
    for (auto& [share, h] : holders_) {
      if (out.empty() || out.back().size() == kRenewBatch) out.emplace_back();
      out.back().push_back(share);
    }
    return out;
  }

  // Runs `cmd` for a batch; each share whose answer is 0 is lost for `why`.
  void commandPerShare(std::vector<std::string> cmd, std::vector<std::string> batch, const char* why) {
    link_->Command(std::move(cmd), [this, batch = std::move(batch), why](RedisReply r) {
      if (r.kind != RedisReply::Array) return;
      for (size_t i = 0; i < batch.size() && i < r.elems.size(); ++i) {
        if (r.elems[i].num == 0) lostShare(batch[i], why);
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
  }

  void rebind() {
    if (!link_->Up()) return;
    for (auto& batch : heldBatches()) {
      std::vector<std::string> cmd = {"EVAL", kRebindLua, std::to_string(batch.size())};
      for (auto& s : batch) cmd.push_back(cat(kBindKey, s));
      cmd.push_back(bindingMs());
      for (auto& s : batch) cmd.push_back(holders_.at(s).hash);
      commandPerShare(std::move(cmd), std::move(batch), "share bound to another registration key");
    }
  }

  void restore() {
    std::vector<std::pair<std::string, std::string>> held;  // share, hash
    for (auto& [share, h] : holders_) held.emplace_back(share, h.hash);
    for (auto& [share, hash] : held) {
      link_->Command({"EVAL", kRestoreLua, "2", cat(kHostKey, share), cat(kBindKey, share), me_, hash,
                      ms(kHostLease), bindingMs(), std::string(kInstKey)},
                     [this, share](RedisReply r) {
                       if (r.kind == RedisReply::Integer && r.num == 0) {
                         lostShare(share, "share taken elsewhere while redis was unreachable");
                       }
                     });
    }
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
      restore();
      return;
    }
    logf("redis unreachable: refusing registrations and joins, ending sessions across instances");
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
