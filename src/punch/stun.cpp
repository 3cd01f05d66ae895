#include "punch/stun.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/crypto.h"

namespace qf::punch {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// How long a round of bindings listens before the unanswered requests are sent again.
constexpr auto kReadSlice = std::chrono::milliseconds(300);
constexpr auto kHopsWait = std::chrono::milliseconds(800);
constexpr int kMaxHops = 12;

// The waits below end on timers of the caller's clock (a fake one in tests): each timer raises
// its flag and wakes the wait. Shared with the timers, which may fire after the wait is over.
struct Alarms {
  net::Waker waker;
  // Ends the whole wait, while slice ends only the current round of bindings.
  std::atomic<bool> end{false};
  std::atomic<bool> slice{false};
};

std::shared_ptr<TimerHandle> ring(Clock& clock, Duration d, const std::shared_ptr<Alarms>& a,
                                  std::atomic<bool> Alarms::*flag) {
  return clock.After(d, [a, flag] {
    (a.get()->*flag).store(true);
    // The flag is stored before the wake, so the woken loop finds it set; the other way round it
    // could go back to sleep.
    a->waker.Wake();
  });
}

// A wait on the socket that only the alarms (or a cancel) end; the hour is a backstop that
// merely loops.
bool readable(net::Socket fd, const Alarms& a) {
  net::Socket fds[1] = {fd};
  return net::WaitReadable(fds, &a.waker, SteadyClock::now() + std::chrono::hours(1))[0];
}

// Splits "host:port"; the port must be 1 to 65535.
std::optional<std::pair<std::string, uint16_t>> splitHostPort(const std::string& ep) {
  // The last colon separates the port, so a bracketed IPv6 host such as "[::1]:3478" keeps its own
  // colons and loses only the brackets.
  size_t colon = ep.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = ep.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* b = ep.data() + colon + 1;
  const char* e = ep.data() + ep.size();
  auto [end, ec] = std::from_chars(b, e, port);
  // Requiring end == e refuses trailing text such as "3478x", and ec catches numbers too large for
  // unsigned.
  if (b == e || ec != std::errc() || end != e || port == 0 || port > 65535) return std::nullopt;
  return std::make_pair(host, uint16_t(port));
}

// The host's first IPv4 address; the lookup is given up when ctx ends.
std::optional<IP4> lookup4(const Context& ctx, const std::string& host) {
  if (auto ip = net::ParseIP4(host)) return ip;
  if (ctx.Done()) return std::nullopt;
  // getaddrinfo cannot be interrupted, so it runs on a thread of its own; a cancelled caller
  // leaves it behind to finish against state that it shares.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<IP4> ip;
  };
  auto state = std::make_shared<Lookup>();
  std::thread([state, host] {
    std::optional<IP4> ip = net::ResolveIP4(host);
    std::lock_guard lock(state->mu);
    state->ip = ip;
    state->done = true;
    state->cv.notify_all();
  }).detach();
  DoneGuard guard(ctx, [state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  return state->done ? state->ip : std::nullopt;
}

}  // namespace

StunRequest bindingRequest() {
  StunRequest r{};
  crypto::RandomFill(r.txid);
  PutU16BE(r.msg.data(), kBindingRequest);
  // The length field counts only what follows the 20-byte header, and this request has no
  // attributes.
  PutU16BE(r.msg.data() + 2, 0);
  PutU32BE(r.msg.data() + 4, kStunMagicCookie);
  std::memcpy(r.msg.data() + 8, r.txid.data(), r.txid.size());
  return r;
}

// Returns the first XOR-mapped IPv4 address at once. A plain mapped address is only held as a
// fallback until the attributes end, since an XOR-mapped one may still follow.
std::optional<Addr4> mappedAddress(ByteView d, ByteView txid) {
  if (d.size() < 20) return std::nullopt;
  if (GetU16BE(d.data()) != kBindingSuccess || GetU32BE(d.data() + 4) != kStunMagicCookie) return std::nullopt;
  // The transaction is compared only when txid has 12 bytes; any other length skips this check.
  if (txid.size() == 12 && std::memcmp(d.data() + 8, txid.data(), 12) != 0) return std::nullopt;
  std::optional<Addr4> plain;
  size_t off = 20;
  while (off + 4 <= d.size()) {
    uint16_t type = GetU16BE(d.data() + off);
    size_t len = GetU16BE(d.data() + off + 2);
    size_t start = off + 4;
    // The loop condition guarantees start <= d.size(), so the subtraction cannot wrap. An
    // attribute that claims more than is left ends the scan.
    if (len > d.size() - start) break;
    const uint8_t* v = d.data() + start;
    // The value holds a reserved byte, the family (1 is IPv4), two port bytes and four address
    // bytes, hence at least 8.
    if ((type == kAttrXorMappedAddress || type == kAttrMappedAddress) && len >= 8 && v[1] == 1) {
      uint16_t port = GetU16BE(v + 2);
      IP4 ip{v[4], v[5], v[6], v[7]};
      if (type == kAttrXorMappedAddress) {
        uint8_t cookie[4];
        PutU32BE(cookie, kStunMagicCookie);
        for (size_t k = 0; k < 4; ++k) ip[k] ^= cookie[k];
        // The port is masked with the cookie's upper half, 0x2112: 0x2C84 on the wire becomes
        // 0x0D96, port 3478.
        return Addr4{ip, uint16_t(port ^ (kStunMagicCookie >> 16))};
      }
      plain = Addr4{ip, port};
    }
    // Attributes start on 4-byte boundaries, so a length of 5 advances by 8 and a length of 8
    // stays 8.
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > d.size() - start) break;
    off = start + padded;
  }
  return plain;
}

// Endpoints that fail to parse or resolve are left out, so positions in the result need not match
// the input. When ctx ends, the addresses found so far are returned.
std::vector<Addr4> resolve4(const Context& ctx, const std::vector<std::string>& endpoints) {
  std::vector<Addr4> out;
  for (const std::string& ep : endpoints) {
    if (ctx.Done()) break;
    auto hp = splitHostPort(ep);
    if (!hp) continue;
    auto ip = lookup4(ctx, hp->first);
    if (!ip) continue;
    out.push_back(Addr4{*ip, hp->second});
  }
  return out;
}

// Results line up with servers by index, and a server that never answered stays empty. Each server
// keeps one transaction id through all rounds, so a late answer to an earlier send still counts.
// With a duration of 2000 ms, a silent server is asked about seven times, at 0, 300 and so on up
// to 1800 ms.
std::vector<std::optional<Addr4>> bindings(const Context& ctx, const UdpSocket& sock, const std::vector<Addr4>& servers,
                                           std::chrono::milliseconds duration, int ttl, Clock& clock) {
  std::vector<std::optional<Addr4>> out(servers.size());
  if (servers.empty()) return out;
  std::vector<StunRequest> reqs;
  for (size_t i = 0; i < servers.size(); ++i) reqs.push_back(bindingRequest());
  // Stays empty when ttl is 0 or could not be set, and then nothing is restored at the end.
  std::optional<int> oldTTL;
  if (ttl > 0) {
    if (auto old = net::SetTTL(sock.Fd(), ttl)) oldTTL = *old;
  }
  auto alarms = std::make_shared<Alarms>();
  DoneGuard guard(ctx, [alarms] { alarms->waker.Wake(); });
  auto endTimer = ring(clock, duration, alarms, &Alarms::end);
  std::array<uint8_t, 1500> buf;
  while (!alarms->end && !ctx.Done()) {
    size_t pending = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (out[i]) continue;
      ++pending;
      sock.SendTo(reqs[i].msg, servers[i]);
    }
    if (pending == 0) break;
    alarms->slice = false;
    auto sliceTimer = ring(clock, kReadSlice, alarms, &Alarms::slice);
    bool all = false;
    while (!all && !alarms->slice && !alarms->end && !ctx.Done()) {
      if (!readable(sock.Fd(), *alarms)) continue;
      Addr4 from;
      // One wake may stand for several datagrams, so the socket is drained before waiting again.
      while (auto n = sock.TryRecv(buf, from)) {
        // A length beyond the buffer would make the view below run past its end.
        if (*n > buf.size()) continue;
        ByteView d(buf.data(), *n);
        for (size_t i = 0; i < servers.size(); ++i) {
          // Only the server that was asked may answer its own transaction.
          if (out[i] || from != servers[i]) continue;
          if (auto a = mappedAddress(d, reqs[i].txid)) out[i] = a;
        }
      }
      // Once all have answered, the next round finds nothing pending and leaves the outer loop.
      all = std::all_of(out.begin(), out.end(), [](const auto& a) { return a.has_value(); });
    }
    sliceTimer->Stop();
  }
  endTimer->Stop();
  if (oldTTL) net::SetTTL(sock.Fd(), *oldTTL);
  return out;
}

std::string Classify(const std::vector<std::string>& addresses) {
  std::set<std::string> ips;
  std::vector<uint16_t> ports;
  for (const std::string& text : addresses) {
    auto a = Addr4::Parse(text);
    if (!a) continue;
    ips.insert(a->IPString());
    if (std::find(ports.begin(), ports.end(), a->port) == ports.end()) ports.push_back(a->port);
  }
  if (ips.empty()) return kClassBlocked;
  std::sort(ports.begin(), ports.end());
  // Tested before the IP count, so a single distinct port gives open even with several IPs.
  if (ports.size() == 1) return kClassOpen;
  if (ips.size() > 1) return kClassStrictScattered;
  // Ports count as random when their spread exceeds 16 per distinct port. Ports 40000, 40010 and
  // 40020 give 48 against a spread of 20, so ordered; 40000 and 41000 give 32 against 1000, so
  // random.
  if (ports.size() * 16 < size_t(ports.back() - ports.front())) return kClassStrictRandom;
  return kClassStrictOrdered;
}

std::string Classify(const std::vector<std::optional<Addr4>>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a ? a->String() : std::string());
  return Classify(texts);
}

std::string Check(const Context& ctx) { return Check(ctx, net::StunServers()); }

// Unknown means no socket or no resolved server; servers that resolved but gave no address lead to
// blocked instead.
std::string Check(const Context& ctx, const std::vector<std::string>& servers, Clock& clock) {
  auto sock = UdpSocket::Open();
  if (!sock) return kClassUnknown;
  auto addrs = resolve4(ctx, servers);
  if (addrs.empty()) return kClassUnknown;
  return Classify(bindings(ctx, *sock, addrs, std::chrono::seconds(2), 0, clock));
}

// Returns 0 when nothing answered, which OpenPrimer replaces with its own default. There is no ctx
// here, so the call takes the full kHopsWait.
int hops(const UdpSocket& sock, const Addr4& server, Clock& clock) {
  std::vector<std::pair<std::array<uint8_t, 12>, int>> asked;
  for (int limit = 1; limit <= kMaxHops; ++limit) {
    StunRequest req = bindingRequest();
    // Each TTL gets its own transaction id, so an answer tells which limit reached the server.
    asked.emplace_back(req.txid, limit);
    auto old = net::SetTTL(sock.Fd(), limit);
    if (!old) continue;
    sock.SendTo(req.msg, server);
    // Restored after each send, so the socket is not left with a probe's TTL.
    net::SetTTL(sock.Fd(), *old);
  }
  int best = 0;
  auto alarms = std::make_shared<Alarms>();
  auto endTimer = ring(clock, kHopsWait, alarms, &Alarms::end);
  std::array<uint8_t, 1500> buf;
  while (!alarms->end) {
    if (!readable(sock.Fd(), *alarms)) continue;
    Addr4 from;
    while (auto n = sock.TryRecv(buf, from)) {
      if (*n > buf.size() || *n < 20 || from != server) continue;
      ByteView d(buf.data(), *n);
      for (const auto& [txid, limit] : asked) {
        if (std::memcmp(d.data() + 8, txid.data(), 12) != 0) continue;
        // Answers may arrive in any order, so the minimum is kept until time is up: if limits 5 to
        // 12 are answered, the result is 5.
        if (mappedAddress(d, txid) && (best == 0 || limit < best)) best = limit;
      }
    }
  }
  return best;
}

}  // namespace qf::punch
