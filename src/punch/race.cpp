#include "punch/race.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "crypto/crypto.h"
#include "punch/stun.h"

namespace qf::punch {

namespace {

using namespace std::chrono_literals;

constexpr auto kStunWait = 2000ms;
constexpr auto kRunLimit = 12s;
constexpr auto kSprayInterval = 2500us;
constexpr int kSprayProbes = 1000;
constexpr auto kKnockInterval = 2ms;
constexpr auto kKnockFor = 9s;
// Knocking starts once the primer's spray (2.5 s) is surely over. A knock that reaches a Linux
// router before the spray packet to the same port makes the router move the primer's mapping for
// that port elsewhere, so early knocks spoil exactly the ports they need (a path in about half of
// the runs instead of every run).
constexpr auto kKnockAfter = 3s;
constexpr auto kSelectEvery = 150ms;
constexpr auto kAckWait = 1500ms;
constexpr int kAckCopies = 4;
constexpr int kKnockerAskers = 3;

struct Event {
  Kind kind;
  uint16_t idx;
  Addr4 from;
};

// The time a run goes by: the steady clock, or a test's clock whose timers wake the run.
class RunTime {
 public:
  RunTime(Clock* clock, const Waker& waker)
      : clock_(clock), steadyStart_(SteadyClock::now()), clockStart_(clock ? clock->Now() : TimePoint{}),
        slot_(std::make_shared<Slot>()) {
    slot_->waker = &waker;
  }
  ~RunTime() {
    std::lock_guard lock(slot_->mu);
    slot_->waker = nullptr;
  }
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;

  SteadyClock::time_point Now() const {
    if (clock_ == nullptr) return SteadyClock::now();
    return steadyStart_ + std::chrono::duration_cast<SteadyClock::duration>(clock_->Now() - clockStart_);
  }

  // Waits until one of `fds` is readable, the waker fires or `until` (this run's time) passes.
  std::vector<bool> Wait(std::span<const net::Socket> fds, SteadyClock::time_point until) const {
    if (clock_ == nullptr) return net::WaitReadable(fds, slot_->waker, until);
    std::shared_ptr<TimerHandle> timer;
    for (;;) {
      auto now = Now();
      if (until <= now) return net::WaitReadable(fds, slot_->waker, SteadyClock::now());
      timer = clock_->After(std::chrono::duration_cast<Duration>(until - now), [s = slot_] {
        std::lock_guard lock(s->mu);
        if (s->waker != nullptr) s->waker->Wake();
      });
      // After counts from the clock's time when called: if that moved meanwhile, the timer is late.
      if (Now() == now) break;
      timer->Stop();
    }
    auto ready = net::WaitReadable(fds, slot_->waker, SteadyClock::time_point::max());
    timer->Stop();
    return ready;
  }

 private:
  // The waker as the clock's timers see it: gone once the run has ended.
  struct Slot {
    std::mutex mu;
    const Waker* waker = nullptr;
  };
  Clock* clock_;
  SteadyClock::time_point steadyStart_;
  TimePoint clockStart_;
  std::shared_ptr<Slot> slot_;
};

std::mt19937_64 seededRng() {
  uint64_t seed = 0;
  crypto::RandomFill(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
  return std::mt19937_64(seed);
}

}  // namespace

Result<std::unique_ptr<Primer>> OpenPrimer(const Context& ctx) { return OpenPrimer(ctx, net::StunServers()); }

Result<std::unique_ptr<Primer>> OpenPrimer(const Context& ctx, const std::vector<std::string>& stunServers) {
  std::vector<Addr4> servers = resolve4(ctx, stunServers.empty() ? stunServers : std::vector{stunServers[0]});
  if (servers.empty()) return Fail(ErrNoPath);
  auto sock = UdpSocket::Open();
  if (!sock) return Fail(sock.error());
  auto got = bindings(ctx, *sock, {servers[0]}, kStunWait, 0);
  if (!got[0]) return Fail(ErrNoPath);
  int h = hops(*sock, servers[0]);
  int ttl = h == 0 ? 4 : std::clamp(h, 2, 8);
  return std::make_unique<Primer>(std::move(*sock), *got[0], ttl);
}

Result<Path> Primer::Run(const Context& ctx, const PunchKey& key, const std::vector<std::string>& knockerIPs) {
  std::vector<IP4> ips;
  for (const std::string& t : knockerIPs) {
    if (auto ip = net::ParseIP4(t)) ips.push_back(*ip);
  }
  if (ips.empty() || !conn_.Valid()) return Fail(ErrNoPath);

  Waker waker;
  DoneGuard guard(ctx, [&waker] { waker.Wake(); });
  RunTime time(clock_, waker);
  const auto start = time.Now();
  const auto runEnd = start + kRunLimit;
  auto rng = seededRng();
  std::uniform_int_distribution<int> portDist(1024, 65535);

  // Without a short TTL the spray would reach the other NAT and spoil its mappings, so a
  // failed setTTL skips the spray.
  auto oldTTL = net::SetTTL(conn_.Fd(), ttl_);
  bool spraying = oldTTL.has_value();
  int sent = 0;
  auto nextSpray = start;
  std::vector<Event> queued;

  // Answers a knock or a select; a select ends the run with its sender as the path.
  auto answer = [&](const Event& ev) -> std::optional<Addr4> {
    if (ev.kind == Kind::Knock) {
      conn_.SendTo(packet(key, Kind::Reply, ev.idx), ev.from);
      return std::nullopt;
    }
    Packet ack = packet(key, Kind::Ack, ev.idx);
    for (int i = 0; i < kAckCopies; ++i) conn_.SendTo(ack, ev.from);
    return ev.from;
  };
  auto found = [&](Addr4 remote) -> Result<Path> {
    QF_LOG(Info, "punch", "primer: path found after %d probes", sent);
    return Path{std::move(conn_), remote};
  };

  std::array<uint8_t, 1500> buf;
  const net::Socket fds[1] = {conn_.Fd()};
  for (;;) {
    if (ctx.Done()) break;
    auto now = time.Now();
    if (now >= runEnd) break;
    if (spraying) {
      while (sent < kSprayProbes && nextSpray <= now) {
        Addr4 to{ips[size_t(sent) % ips.size()], uint16_t(portDist(rng))};
        conn_.SendTo(packet(key, Kind::Spray, uint16_t(sent)), to);
        ++sent;
        nextSpray += kSprayInterval;
      }
      if (sent == kSprayProbes && nextSpray <= now) {
        // Answers go out only with the normal TTL, so they reach the knocker.
        net::SetTTL(conn_.Fd(), *oldTTL);
        spraying = false;
        for (const Event& ev : queued) {
          if (auto remote = answer(ev)) return found(*remote);
        }
        queued.clear();
      }
    }
    auto wake = spraying ? std::min(nextSpray, runEnd) : runEnd;
    if (!time.Wait(fds, wake)[0]) continue;
    Addr4 from;
    while (auto n = conn_.TryRecv(buf, from)) {
      if (*n > buf.size()) continue;
      auto p = parse(key, ByteView(buf.data(), *n));
      if (!p || (p->first != Kind::Knock && p->first != Kind::Select)) continue;
      Event ev{p->first, p->second, from};
      if (spraying) {
        queued.push_back(ev);
      } else if (auto remote = answer(ev)) {
        return found(*remote);
      }
    }
  }
  if (spraying) net::SetTTL(conn_.Fd(), *oldTTL);
  QF_LOG(Info, "punch", "primer: no path after %d probes%s", sent, ctx.Done() ? " (stopped)" : "");
  return Fail(ErrNoPath);
}

Result<std::unique_ptr<Knocker>> OpenKnocker(const Context& ctx) { return OpenKnocker(ctx, net::StunServers()); }

Result<std::unique_ptr<Knocker>> OpenKnocker(const Context& ctx, const std::vector<std::string>& stunServers) {
  std::vector<Addr4> servers = resolve4(ctx, stunServers);
  if (servers.empty()) return Fail(ErrNoPath);
  std::vector<UdpSocket> conns;
  conns.reserve(kMaxKnockSockets);
  while (conns.size() < kMaxKnockSockets) {
    auto s = UdpSocket::Open();
    if (!s) break;
    conns.push_back(std::move(*s));
  }
  if (conns.size() < kMinKnockSockets) return Fail(ErrNoPath);

  std::mutex mu;
  std::vector<std::string> ips;
  std::vector<std::thread> askers;
  for (size_t i = 0; i < size_t(kKnockerAskers) && i < servers.size(); ++i) {
    askers.emplace_back([&, i] {
      auto got = bindings(ctx, conns[i], {servers[i]}, kStunWait, 0);
      if (!got[0]) return;
      std::string ip = got[0]->IPString();
      std::lock_guard lock(mu);
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    });
  }
  for (auto& t : askers) t.join();
  if (ips.empty()) return Fail(ErrNoPath);
  return std::make_unique<Knocker>(std::move(conns), std::move(ips));
}

Result<Path> Knocker::Run(const Context& ctx, const PunchKey& key, const std::string& primerAddr) {
  auto primer = Addr4::Parse(primerAddr);
  if (!primer || conns_.empty()) return Fail(ErrNoPath);

  Waker waker;
  DoneGuard guard(ctx, [&waker] { waker.Wake(); });
  const size_t count = conns_.size();
  std::vector<net::Socket> fds;
  for (const UdpSocket& s : conns_) fds.push_back(s.Fd());

  RunTime time(clock_, waker);
  const auto start = time.Now();
  const auto runEnd = start + kRunLimit;
  // The chosen socket still needs its ack wait before the run ends.
  const auto knockEnd = std::min(start + kKnockAfter + kKnockFor, runEnd - kAckWait);
  auto nextKnock = start + kKnockAfter;
  size_t n = 0;
  std::optional<size_t> chosen;
  SteadyClock::time_point chosenAt, nextSelect;

  auto done = [&](size_t i) -> Result<Path> {
    QF_LOG(Info, "punch", "knocker: path found on socket %zu of %zu", i + 1, count);
    Path path{std::move(conns_[i]), *primer};
    conns_.clear();
    return path;
  };

  std::array<uint8_t, 1500> buf;
  for (;;) {
    if (ctx.Done()) break;
    auto now = time.Now();
    // Without an ack in time the chosen path is used anyway: the ack may simply have been lost.
    if (chosen && now >= chosenAt + kAckWait) return done(*chosen);
    if (now >= runEnd) break;
    if (!chosen) {
      while (nextKnock <= now && nextKnock < knockEnd) {
        conns_[n].SendTo(packet(key, Kind::Knock, uint16_t(n)), *primer);
        n = (n + 1) % count;
        nextKnock += kKnockInterval;
      }
    } else if (nextSelect <= now) {
      conns_[*chosen].SendTo(packet(key, Kind::Select, uint16_t(*chosen)), *primer);
      nextSelect += kSelectEvery;
    }
    auto wake = runEnd;
    if (!chosen && nextKnock < knockEnd) wake = std::min(wake, nextKnock);
    if (chosen) wake = std::min({wake, nextSelect, chosenAt + kAckWait});
    auto ready = time.Wait(fds, wake);
    for (size_t i = 0; i < count; ++i) {
      if (!ready[i]) continue;
      Addr4 from;
      while (auto got = conns_[i].TryRecv(buf, from)) {
        if (*got > buf.size() || from != *primer) continue;
        auto p = parse(key, ByteView(buf.data(), *got));
        // Each answer must name the socket that received it.
        if (!p || p->second != i) continue;
        if (p->first == Kind::Reply && !chosen) {
          chosen = i;
          chosenAt = time.Now();
          conns_[i].SendTo(packet(key, Kind::Select, uint16_t(i)), *primer);
          nextSelect = chosenAt + kSelectEvery;
        } else if (p->first == Kind::Ack && chosen == i) {
          return done(i);
        }
      }
    }
  }
  QF_LOG(Info, "punch", "knocker: no path from %zu sockets%s", count, ctx.Done() ? " (stopped)" : "");
  return Fail(ErrNoPath);
}

}  // namespace qf::punch
