// Port mapping on the home router: PCP, then NAT-PMP, then UPnP IGD; renewal until Close; the
// mapped-port bridge and the candidate lines advertised for a mapping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "portmap/candidates.h"
#include "portmap/gateway.h"
#include "portmap/natpmp.h"
#include "portmap/packets.h"
#include "portmap/pcp.h"
#include "portmap/upnp.h"

namespace qf::portmap {

// Result texts of an attempt.
inline constexpr char kPCPMapped[] = "pcp:mapped";
inline constexpr char kNATPMPMapped[] = "natpmp:mapped";
inline constexpr char kUPnPMapped[] = "upnp:mapped";
inline constexpr char kNotPublic[] = "not-public";
inline constexpr char kNone[] = "none";
inline constexpr char kNoGateway[] = "no-gateway";

struct Options {
  std::optional<Addr4> Gateway;  // PCP/NAT-PMP server; discovered (port 5351) when absent
  std::optional<IP4> Local;      // address to bind when Gateway is given
  bool AnyExternal = false;      // accept any specified IPv4 external address
  bool UPnP = false;             // also search UPnP when Gateway is given
  std::optional<Addr4> SSDP;     // the only SSDP target when set
  Clock* clock = nullptr;        // renewal timers; the system clock when unset
};

// A UDP mapping (the mapping's own socket is mapped) or a TCP door for the caller's listener.
struct MapRequest {
  bool tcp = false;
  uint16_t port = 0;     // TCP: the listener's port
  uint16_t suggest = 0;  // TCP: the suggested external port
  static MapRequest UDP() { return {}; }
  static MapRequest TCP(uint16_t port, uint16_t suggest) { return {true, port, suggest}; }
};

struct UpnpDoor {
  uint16_t ext = 0;
  uint32_t lease = 0;  // seconds; 0 is a permanent mapping
  friend bool operator==(const UpnpDoor&, const UpnpDoor&) = default;
};

class DoorBridge;
class Mapping;

struct MapOutcome {
  std::shared_ptr<Mapping> mapping;  // only with one of the three "mapped" texts
  std::string text;
};

// Asks the gateway for a mapping; a whole attempt is over within 3 seconds. A returned mapping is
// renewed until the caller closes it.
MapOutcome mapPort(const Context& ctx, const Options& opts, const MapRequest& req);

using AddrTest = std::function<bool(const IP4&)>;

class Mapping : public std::enable_shared_from_this<Mapping> {
 public:
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::string Proto;  // "pcp", "natpmp" or "upnp"
  Addr4 External;     // what peers use

  Addr4 LocalAddr() const { return conn->LocalAddr(); }
  // Stops renewal, closes the bridge, removes the mapping at the gateway, closes the socket.
  void Close();
  // Starts the relay between this mapping's socket and a new local bridge socket.
  Result<std::shared_ptr<qf::portmap::DoorBridge>> Bridge(std::string_view ufrag);
  std::string Candidate() const;
  std::vector<std::string> Candidates() const;

  // Attempt and renewal state; read by tests.
  std::optional<Igd> upnp;
  std::vector<UpnpDoor> upnpDoors;
  std::shared_ptr<UdpConn> conn;
  Addr4 gw;
  IP4 local{};
  uint16_t port = 0;
  bool tcp = false;
  uint16_t suggest = 0;
  Bytes nonce = Bytes(12);
  Bytes req;
  Bytes del;
  Duration lifetime{};
  Chan<Bytes> replies{8};
  Clock* clock = nullptr;

 private:
  friend MapOutcome mapPort(const Context&, const Options&, const MapRequest&);
  friend class qf::portmap::DoorBridge;
  Mapping() = default;
  void start();
  void read();
  void refresher();
  void upnpRefresher();
  bool sleep(Duration d);

  std::mutex mu_;
  std::atomic<std::shared_ptr<qf::portmap::DoorBridge>> bridge_;
  bool closed_ = false;
  bool started_ = false;
  Context quit_ = Context::Background();
  CancelFunc quitCancel_;
  std::once_flag once_;
  std::thread reader_;
  std::thread refresh_;
};

// Internal steps, exposed for tests.
struct RequestOutcome {
  bool granted = false;
  bool sent = false;
};
RequestOutcome request(Mapping& m, const Context& ctx, const std::vector<Bytes>& packets,
                       const std::function<Verdict(ByteView)>& parser);
std::string ask(Mapping& m, const Context& ctx, const AddrTest& test);
// One protocol's turn in `ask`: its result text; or `again` when a TCP grant missed the
// suggested port and was given back, so that `ask` starts over with the internal port as the
// suggestion; or neither, and the next protocol has its turn.
struct AskStep {
  std::optional<std::string> text;
  bool again = false;
};
AskStep askPCP(Mapping& m, const Context& ctx, const AddrTest& test);
AskStep askNATPMP(Mapping& m, const Context& ctx, const AddrTest& test);
// Keeps a grant (sets External and lifetime) or takes it back at the gateway.
std::string granted(Mapping& m, std::optional<IP4> ext, uint16_t port, uint32_t lifetime, const AddrTest& test,
                    const char* text);
bool exchange(Mapping& m, const Bytes& packet, const Context* stop, const std::function<bool(ByteView)>& parser);
std::string upnpMap(Mapping& m, const Context& ctx, const Igd& g, const AddrTest& test);
std::optional<UpnpDoor> upnpAddDoor(Mapping& m, const Context& ctx, uint16_t ext, uint32_t lease);
bool upnpOurs(Mapping& m, uint16_t ext);
void upnpDeletePort(Mapping& m, uint16_t ext);
uint16_t randomPort(uint16_t internal);

// Relays between a mapping's socket (the other peer) and a local bridge socket (the own engine).
// Each side is learned from connectivity checks that carry this session's fragment: the other
// peer's at the mapped socket, our engine's at the bridge socket.
class DoorBridge {
 public:
  ~DoorBridge();
  DoorBridge(const DoorBridge&) = delete;
  DoorBridge& operator=(const DoorBridge&) = delete;

  std::string Candidate() const;
  Addr4 Addr() const { return local_->LocalAddr(); }
  std::optional<Addr4> Remote();
  void Close();

 private:
  friend class Mapping;
  DoorBridge() = default;
  void inbound(ByteView d, const Addr4& from);
  void outbound();

  std::weak_ptr<Mapping> m_;
  std::shared_ptr<UdpConn> mconn_;
  std::string ufrag_;
  std::shared_ptr<UdpConn> local_;
  std::mutex mu_;  // guards remote_, peer_ and engine_
  std::optional<Addr4> remote_;
  std::optional<Addr4> peer_;
  // Local sockets that sent a connectivity check of this session, oldest first.
  static constexpr size_t kMaxEngineSockets = 16;
  std::vector<Addr4> engine_;
  std::once_flag once_;
  std::thread out_;
};

}  // namespace qf::portmap
