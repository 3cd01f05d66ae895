// The rendezvous service's protocol logic: the share table, limits and relay decisions.
// It knows no sockets: the transport feeds it admissions, text messages and closes, and the
// hub answers through each connection's Endpoint. All calls are serialised by the hub's lock,
// so it may be driven from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "wire/msg.h"

namespace qf::rendezvous::service {

using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 65536;  // one WebSocket message
constexpr size_t kMaxPayload = 16384;  // one relayed `d`

struct Limits {
  size_t maxHosts = 20000;           // live hosts; beyond, "busy"
  size_t maxBindings = 1000000;      // remembered share IDs; beyond, "busy" for new ones
  size_t maxConnsPerAddr = 256;      // open connections per address (IPv6: per /64)
  // Sockets of an address beyond its limit that are still let through to their request (and
  // answered 429 there); any more are closed as soon as they are accepted.
  size_t extraConnsPerAddr = 16;
  double hostRatePerAddr = 1;        // host connections (registrations) per second, refilled ...
  double hostBurstPerAddr = 60;      // ... into a bucket of this size
  double bindRatePerAddr = 1.0 / 60; // share IDs newly bound per second ...
  double bindBurstPerAddr = 50;      // ... and at once
  size_t maxReceiversPerShare = 64;    // live joiners of one share
  double joinRatePerShare = 2;       // joins per second, refilled ...
  double joinBurstPerShare = 30;     // ... into a bucket of this size
  double joinRatePerAddr = 5;
  double joinBurstPerAddr = 60;
  double msgRate = 200;              // messages per second on one connection
  double msgBurst = 400;
  // Bytes of "sig" that reach a host: from one joiner, and from all joiners of its share.
  double sigRatePerReceiver = 16384;
  double sigBurstPerReceiver = 131072;
  double sigRatePerShare = 262144;
  double sigBurstPerShare = 524288;
  // A joiner's "sig" is not queued on top of this much unsent towards its host.
  size_t hostBacklog = 262144;
  Duration idle = 90s;               // no message for this long closes a connection
  Duration registerWithin = 15s;     // a host must register this soon after opening
  Duration bindingLife = std::chrono::hours(24 * 30);
  // On Redis: after the store lost its data, share IDs it holds no binding for get none that
  // lasts for this long (a lost binding could still be valid until then).
  Duration lostStoreGrace = std::chrono::hours(24 * 30);
};

struct Options {
  Limits limits;
  std::string token;                 // when set, hosts must present it as a bearer token
  std::vector<wire::ICEServer> ice;  // handed out in "join"
};

// The transport's side of one connection. Called with the hub's lock held: both must only
// queue work, never block or call back into the hub.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues one text message.
  virtual void Deliver(std::string text) = 0;
  // Sends what is queued, then closes the WebSocket normally.
  virtual void Shutdown() = 0;
  // Bytes queued and not yet written.
  virtual size_t Backlog() const { return 0; }
};

enum class Role { Host, Receiver };
using ConnID = uint64_t;

// The HTTP status with which an upgrade is refused; 0 lets it through.
using Admission = int;

struct Stats {
  size_t conns = 0, hosts = 0, joiners = 0, bindings = 0;
  uint64_t relayed = 0;
};

// Groups addresses for per-address limits: an IPv4 address as is, an IPv6 one by its /64.
std::string AddrKey(std::string_view ip);

// The canonical text of an IP address (IPv4-mapped IPv6 as IPv4); nullopt when `text` is none.
std::optional<std::string> CanonicalIP(std::string_view text);

// The address a connection speaks for. Only a peer listed in `trustedProxies` (canonical
// addresses) may name another: the last hop of its X-Forwarded-For (`forwardedFor`, every
// such header joined with ","), which that proxy appended itself; earlier hops are whatever
// the caller sent. Anything else, or a last hop that is not a plain address, is the peer.
std::string ClientAddr(std::string_view peer, std::string_view forwardedFor,
                       const std::vector<std::string>& trustedProxies);

// The fields of a "sig" written as {"t":"sig","sid":S,"d":D} or {"t":"sig","d":D}, exactly so,
// with S and D printable ASCII that needs no escape and D not empty: such text decodes to these
// bytes and encodes back to them. Anything else is nullopt and needs the full decoder.
struct SigFields {
  std::string_view sid, d;
};
std::optional<SigFields> ScanSig(std::string_view text);
// The relayed "sig" with these fields, byte for byte what wire::Msg::Encode writes.
std::string SigText(std::string_view sid, std::string_view d);

// A short, stable tag of a share ID for logs (the ID itself half of a link; never logged whole).
std::string ShareTag(std::string_view shareID);

// Whether a presented bearer token is the configured one, in time that depends on neither
// (both are hashed first, so not even the length shows).
bool BearerMatches(std::string_view presented, std::string_view token);

// True for the text form of a 16-byte share ID (22 base64url characters).
bool ValidShareID(std::string_view id);

// One change of the binding table: a share ID (re)bound, or forgotten when `gone`.
struct BindingChange {
  std::string share;
  crypto::Digest hash{};
  int64_t last = 0;  // seconds since the epoch
  bool gone = false;
};

// A copy of the binding table kept from its changes, so the state file is written without the
// hub's lock.
class BindingMirror {
 public:
  void Apply(const std::vector<BindingChange>& changes);
  size_t Size() const { return table_.size(); }
  // The table in the state file's form.
  std::string JSON() const;

 private:
  struct Entry {
    crypto::Digest hash;
    int64_t last;
  };
  std::unordered_map<std::string, Entry> table_;
};

class Hub {
 public:
  using Logger = std::function<void(const std::string& line)>;
  Hub(Options opts, Clock& clock, Logger log);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A socket of this address was accepted: it counts against the address until LeaveAddr.
  // False (and not counted) when the address holds too many sockets already.
  bool EnterAddr(std::string_view addr);
  void LeaveAddr(std::string_view addr);

  // Before the upgrade; the connection itself has entered its address. A host: 400 for a bad
  // share ID, 429 when its address is over its limits (connections, registrations, new share
  // IDs). Takes one registration from the address's budgets.
  Admission AdmitHost(std::string_view shareID, std::string_view addr);
  // A joiner: 404 when no host serves the share, 429 when the share or the address is over
  // its limits. Takes one join from the rate budgets.
  Admission AdmitJoin(std::string_view shareID, std::string_view addr);

  // After the upgrade. `bearer` is the token the host presented ("" when none).
  ConnID Open(Role role, std::string_view shareID, std::string_view addr, std::string_view bearer,
              std::shared_ptr<Endpoint> ep);
  void OnText(ConnID id, std::string_view text);
  void OnBinary(ConnID id);
  void OnTooLarge(ConnID id);
  // The connection is gone (any reason). Safe to call for a connection the hub already closed.
  void OnClosed(ConnID id);

  // Closes idle connections and hosts that never registered, forgets expired bindings.
  void Sweep();
  // Closes every connection (shutdown of the service).
  void CloseAll();

  // The bindings as JSON when they changed since the last call, else "". Works on the whole
  // table under the lock: the service itself writes from a BindingMirror.
  std::string TakeStateIfDirty();
  std::string StateJSON();
  // Loads bindings saved by StateJSON; expired entries are dropped.
  Status LoadState(std::string_view json);
  // From now on, keep the binding table's changes for TakeChanges (the loaded state included).
  void KeepChanges();
  std::vector<BindingChange> TakeChanges();

  Stats GetStats();

  // For instances sharing their state: ends a connection with an error code, and takes a
  // share's binding as the shared store has it, before a registration is decided here.
  void Close(ConnID id, std::string_view code, std::string_view why);
  void AdoptBinding(const std::string& share, const crypto::Digest& hash);

 private:
  struct Bucket {
    double tokens = -1;
    TimePoint last{};
    bool Take(TimePoint now, double rate, double burst, double cost = 1);
    // Whether the bucket has refilled (so forgetting it changes nothing).
    bool Full(TimePoint now, double rate, double burst) const;
  };
  struct Conn {
    Role role;
    std::string share;
    std::string addr;
    std::shared_ptr<Endpoint> ep;
    TimePoint opened, lastSeen;
    TimePoint bindingTouched{};  // hosts: when their binding was last refreshed
    bool authorized = false;
    bool registered = false;
    std::string sid;  // joiners
    Bucket msgs;
    Bucket sig;       // joiners: bytes towards the host
  };
  struct Share {
    ConnID host = 0;
    std::unordered_map<std::string, ConnID> joiners;
    Bucket joins;
    Bucket sig;
    TimePoint lastUse{};
  };
  // Bindings in the order of their last use, oldest first, so expiry only looks at the front.
  struct Binding {
    std::string share;
    crypto::Digest hash;
    TimePoint last;
  };
  using BindingList = std::list<Binding>;
  struct Addr {
    size_t conns = 0;
    Bucket joins, hosts, binds;
  };

  void hostMessage(ConnID id, Conn& c, const wire::Msg& m);
  void receiverMessage(ConnID id, Conn& c, const wire::Msg& m);
  void registerHost(ConnID id, Conn& c, const wire::Msg& m);
  void relayFromHost(ConnID id, Conn& c, std::string_view sid, std::string_view d);
  void relayFromReceiver(ConnID id, Conn& c, std::string_view d);
  // Sends an error (when code is not empty), shuts the endpoint and forgets the connection.
  void closeConn(ConnID id, std::string_view code, std::string_view why);
  void detach(ConnID id, Conn& c);
  // The binding of a share that has not expired, or null.
  Binding* liveBinding(std::string_view share, TimePoint now);
  void bind(const std::string& share, const crypto::Digest& hash, TimePoint now);
  void touchBinding(Conn& c, TimePoint now);
  void noteChange(const Binding& b, bool gone);
  void log(const char* fmt, ...) __attribute__((format(QF_PRINTF, 2, 3)));

  std::mutex mu_;
  Options opts_;
  Clock& clock_;
  Logger log_;
  std::string iceJSON_;
  ConnID next_ = 1;
  std::unordered_map<ConnID, Conn> conns_;
  std::unordered_map<std::string, Share> shares_;
  BindingList bindingOrder_;
  // Keys view the share IDs held by the list's nodes.
  std::unordered_map<std::string_view, BindingList::iterator> bindings_;
  std::unordered_map<std::string, Addr> addrs_;
  size_t hosts_ = 0;
  uint64_t relayed_ = 0;
  bool dirty_ = false;
  bool keepChanges_ = false;
  std::vector<BindingChange> changes_;
};

}  // namespace qf::rendezvous::service
