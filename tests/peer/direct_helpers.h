// A PCP gateway on loopback for the session's port mapping, and small helpers around it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "peer/direct.h"
#include "portmap/fakes.h"
#include "portmap/packets.h"
#include "punch/stun_responder.h"

namespace qf::peer::testing {

inline bool isPCPMap(const Bytes& p) { return p.size() == 60 && p[0] == 2 && p[1] == 1; }
inline uint32_t pcpLifetime(const Bytes& p) { return GetU32BE(&p[4]); }
inline bool pcpTCP(const Bytes& p) { return p[36] == 6; }
inline uint16_t pcpInternal(const Bytes& p) { return GetU16BE(&p[40]); }

// Grants every MAP request. With `samePort` the external port is the internal one, so that on
// loopback the advertised candidate really reaches the mapped socket; else it is `port`.
// `tcpDelay` holds back the answer to each TCP request that asks for a mapping.
class FakePCP {
 public:
  FakePCP(portmap::IP4 ext, bool samePort, uint16_t port = 40000,
          std::chrono::milliseconds tcpDelay = std::chrono::milliseconds(0))
      : gw_([ext, samePort, port, tcpDelay](const Bytes& req, const portmap::Addr4&) -> std::vector<Bytes> {
          if (!isPCPMap(req)) return {};
          if (pcpTCP(req) && pcpLifetime(req) != 0) std::this_thread::sleep_for(tcpDelay);
          Bytes b(60, 0);
          b[0] = 2;
          b[1] = 0x81;
          PutU32BE(&b[4], pcpLifetime(req));
          std::copy(req.begin() + 24, req.begin() + 44, b.begin() + 24);
          PutU16BE(&b[42], samePort ? pcpInternal(req) : port);
          auto m = portmap::mapped4(ext);
          std::copy(m.begin(), m.end(), b.begin() + 44);
          return {b};
        }) {}

  PortmapTestSettings settings(bool tcp = false) const {
    PortmapTestSettings t;
    t.options.Gateway = gw_.Addr();
    t.options.Local = portmap::testing::kLoopback;
    t.options.AnyExternal = true;
    t.tcp = tcp;
    return t;
  }
  std::vector<Bytes> requests() {
    std::vector<Bytes> out;
    for (auto& d : gw_.Received())
      if (isPCPMap(d.data)) out.push_back(d.data);
    return out;
  }
  // Requests that delete a mapping (lifetime 0), UDP or TCP.
  size_t deletes(bool tcp) {
    size_t n = 0;
    for (auto& r : requests())
      if (pcpLifetime(r) == 0 && pcpTCP(r) == tcp) ++n;
    return n;
  }

 private:
  portmap::testing::FakeUdp gw_;
};

// Loopback STUN for the punch sockets (three endpoints, as the build's list has).
struct LoopbackStun {
  punch::testing::StunResponder a, b, c;
  std::string old;
  bool had = false;
  LoopbackStun() {
    if (const char* v = std::getenv("QUILLFEN_STUN_SERVERS")) {
      had = true;
      old = v;
    }
    std::string list = a.Addr().String() + "," + b.Addr().String() + "," + c.Addr().String();
    ::setenv("QUILLFEN_STUN_SERVERS", list.c_str(), 1);
  }
  ~LoopbackStun() {
    if (had) {
      ::setenv("QUILLFEN_STUN_SERVERS", old.c_str(), 1);
    } else {
      ::unsetenv("QUILLFEN_STUN_SERVERS");
    }
  }
};

}  // namespace qf::peer::testing
