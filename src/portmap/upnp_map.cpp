/*
 * Opens, renews and removes port mappings on a UPnP gateway on behalf of a Mapping. upnpMap stores
 * the gateway in m.upnp first, because the helpers that add, query and delete read it from there.
 * It then opens a door, asks for the external address, and either records the result or removes
 * the doors again. upnpRefresher works from the same m.upnp and upnpDoors and repeats the add for
 * leased doors until quit_ ends it.
 */
#include "portmap/portmap.h"

#include "crypto/crypto.h"
#include "net/text.h"

// Mapping through a UPnP gateway device: doors (port mappings), the external address, renewal.
namespace qf::portmap {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr Duration kMinWait = milliseconds(250);
constexpr Duration kMaxRetryWait = seconds(5);
// Limits each renewal, query and delete call, which do not run under the context of the caller
// that set up the mapping.
constexpr Duration kSoapLimit = seconds(1);

const char* upnpProto(const Mapping& m) { return m.tcp ? "TCP" : "UDP"; }

Status upnpAdd(Mapping& m, const Context& ctx, const Igd& g, uint16_t ext, uint32_t lease) {
  auto r = soap(g, ctx, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(ext)},
                 {"NewProtocol", upnpProto(m)},
                 {"NewInternalPort", std::to_string(m.port)},
                 {"NewInternalClient", net::IPString(m.local)},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", "Quillfen"},
                 {"NewLeaseDuration", std::to_string(lease)}});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

void Mapping::upnpRefresher() {
  // The shortest non-zero lease sets the pace for all doors. A lease of 0 does not expire, so such
  // doors are left out here and in the renewal loop.
  uint32_t smallest = 0;
  for (const auto& d : upnpDoors)
    if (d.lease != 0 && (smallest == 0 || d.lease < smallest)) smallest = d.lease;
  if (smallest == 0) {
    quit_.WaitFor(std::chrono::hours(24 * 365 * 100));
    return;
  }
  const Duration a = seconds(smallest);
  // With a lease of 120 s, renewal runs every 60 s. After a failure the next try comes in min(30
  // s, 5 s) = 5 s, leaving many attempts before the lease runs out.
  Duration wait = a / 2;
  for (;;) {
    if (!sleep(std::max(wait, kMinWait))) return;
    bool allOk = true;
    for (const auto& d : upnpDoors) {
      if (d.lease == 0) continue;
      if (quit_.Done()) return;
      // Deriving the context from quit_ lets a shutdown also end a call in progress.
      auto [c, cancel] = Context::WithTimeout(quit_, kSoapLimit);
      if (!upnpAdd(*this, c, *upnp, d.ext, d.lease)) allOk = false;
      cancel(std::nullopt);
    }
    wait = allOk ? a / 2 : std::min<Duration>(a / 4, kMaxRetryWait);
  }
}

uint16_t randomPort(uint16_t internal) {
  for (;;) {
    uint8_t b[4];
    crypto::RandomFill(b);
    uint32_t v = GetU32BE(b);
    // Rejection keeps the draw uniform over the 40000 ports.
    if (v >= 0xffffffffu - (0xffffffffu % 40000u)) continue;
    // 4294967295 % 40000 is 7295, so accepted values lie below 4294960000, a multiple of 40000.
    // The result is in 20000 to 59999; v = 123456 gives 23456.
    auto p = uint16_t(20000 + v % 40000u);
    if (p != internal) return p;
  }
}

// True only if the gateway's entry for this port names our own address and internal port. A failed
// call or unreadable field counts as not ours, so the caller does not delete someone else's
// mapping. It uses a fresh context because the caller's may already have run out.
bool upnpOurs(Mapping& m, uint16_t ext) {
  if (!m.upnp) return false;
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kSoapLimit);
  auto r = soap(*m.upnp, c, "GetSpecificPortMappingEntry",
                {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext)}, {"NewProtocol", upnpProto(m)}});
  cancel(std::nullopt);
  if (!r) return false;
  auto client = r->find("NewInternalClient");
  auto port = r->find("NewInternalPort");
  if (client == r->end() || port == r->end()) return false;
  auto ip = net::ParseIP(client->second);
  auto p = net::ParseDecimal(port->second, 0xffffffffu);
  return ip && *ip == mapped4(m.local) && p && *p == m.port;
}

void upnpDeletePort(Mapping& m, uint16_t ext) {
  if (!m.upnp) return;
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kSoapLimit);
  (void)soap(*m.upnp, c, "DeletePortMapping",
             {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext)}, {"NewProtocol", upnpProto(m)}});
  cancel(std::nullopt);
}

// Tries at most four adds, changing the lease or port according to the error code. With suggested
// port 40000 and internal port 5000, repeated 718 answers lead to 5000, then to two random ports.
// The returned door holds the values that were accepted, which may differ from those asked for.
std::optional<UpnpDoor> upnpAddDoor(Mapping& m, const Context& ctx, uint16_t ext, uint32_t lease) {
  bool triedRandom = false;
  for (int call = 0; call < 4; ++call) {
    auto r = upnpAdd(m, ctx, *m.upnp, ext, lease);
    if (r) return UpnpDoor{ext, lease};
    auto code = upnpErrorCode(r.error());
    if (!code) {
      // The add may have happened although its answer was lost.
      if (upnpOurs(m, ext)) upnpDeletePort(m, ext);
      return std::nullopt;
    }
    if (*code == 725 && lease != 0) {
      lease = 0;
      continue;
    }
    if (*code == 718 || *code == 724) {
      // The internal port is tried once; triedRandom prevents going back to it from a random port.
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

std::string upnpMap(Mapping& m, const Context& ctx, const Igd& g, const AddrTest& test) {
  m.upnp = g;
  auto door = upnpAddDoor(m, ctx, m.suggest, kRequestLifetime);
  if (!door) {
    m.upnp.reset();
    return kNone;
  }
  // Recorded before the address is known, so the cleanup at the end also covers this door.
  m.upnpDoors = {*door};
  std::optional<net::IP16> addr;
  if (auto f = soap(g, ctx, "GetExternalIPAddress", {})) {
    if (auto it = f->find("NewExternalIPAddress"); it != f->end()) addr = net::ParseIP(it->second);
  }
  std::optional<IP4> v4 = addr ? net::Unmap4(*addr) : std::nullopt;
  if (v4 && test(*v4)) {
    m.Proto = "upnp";
    m.External = Addr4{*v4, door->ext};
    m.lifetime = seconds(door->lease);
    if (m.tcp && door->ext == m.suggest && m.suggest != m.port) {
      // The second door is optional. It reuses the lease the first one got, so a gateway that
      // accepted only 0 is not asked for a timed lease again.
      if (auto second = upnpAddDoor(m, ctx, m.port, door->lease)) m.upnpDoors.push_back(*second);
    }
    return kUPnPMapped;
  }
  for (const auto& d : m.upnpDoors) upnpDeletePort(m, d.ext);
  m.upnp.reset();
  m.upnpDoors.clear();
  // An address that was read but is not IPv4 or fails the test gives kNotPublic; no readable
  // address gives kNone.
  return addr ? kNotPublic : kNone;
}

}  // namespace qf::portmap
