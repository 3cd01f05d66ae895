// A NAT lab made of network namespaces: an "internet" namespace with STUN servers (coturn) and
// home networks behind Linux NAT routers of different kinds. Everything it makes carries the
// prefix "qfpn-" and the owning process id, and is removed when the lab goes away; leftovers of
// dead processes are removed when a new lab starts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qf::punch::testing {

enum class Router {
  Open,        // source ports kept, and anything sent to a mapped port gets in
  Restricted,  // source ports kept, but only answers to what went out get in (plain masquerade)
  Random,      // masquerade with a fresh random port per destination
  Scattered,   // several public addresses, random ports
  Ordered,     // consecutive public ports per destination
  Blocked,     // no UDP out at all
  Gateway,     // source ports kept, answers only, and miniupnpd maps ports on request (PCP, NAT-PMP)
};

const char* routerName(Router r);

class NatLab {
 public:
  // Why the lab (with these routers) cannot run here, or nothing when it can.
  static std::optional<std::string> Unavailable(const std::vector<Router>& homes = {});

  // With ipv6, every home is dual-stack: besides its IPv4 NAT, a global prefix (2001:db8:K::/64
  // for home K) routed through a stateful firewall on the router that lets in only answers.
  explicit NatLab(const std::vector<Router>& homes, bool ipv6 = false);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // Empty when the lab came up; else what went wrong.
  const std::string& Error() const { return error_; }
  // "203.0.113.1:3478", "203.0.113.2:3478", "203.0.113.1:443".
  std::vector<std::string> StunServers() const;
  // Public address(es) of home i's router.
  std::string PublicIP(size_t home) const;
  // Home i's host on its global IPv6 prefix (with ipv6 only).
  std::string HostIP6(size_t home) const;
  // Runs fn on a thread inside home i's namespace (sockets it opens stay there).
  void InHome(size_t home, const std::function<void()>& fn) const;
  void InNamespace(const std::string& ns, const std::function<void()>& fn) const;
  std::string HomeNamespace(size_t home) const;
  std::string InternetNamespace() const { return inet_; }
  std::string RouterNamespace(size_t home) const;
  // What miniupnpd on home i's router (a Gateway) logged so far.
  std::string GatewayLog(size_t home) const;
  // Output of a command run inside a namespace (for diagnostics of a failed case).
  std::string Output(const std::string& ns, const std::string& cmd) const;

 private:
  bool sh(const std::string& cmd);
  bool build(const std::vector<Router>& homes);
  bool buildIP6(size_t home);
  bool startStun();
  bool startGateways();
  pid_t spawn(std::vector<std::string> args, const std::string& out);

  std::string prefix_, inet_, dir_, error_;
  std::vector<std::string> namespaces_;
  std::vector<Router> homes_;
  bool ipv6_ = false;
  pid_t turn_ = -1;
  std::vector<pid_t> gateways_;
};

// Removes lab namespaces (and the processes in them) whose owning process is gone.
void cleanLeftoverLabs();

}  // namespace qf::punch::testing
