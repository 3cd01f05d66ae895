// UPnP IGD client pieces: SSDP search, description reading, SOAP calls. Every URL must be plain
// HTTP to the gateway's own IP address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "portmap/http.h"
#include "portmap/packets.h"

namespace qf::portmap {

// The chosen WAN connection service of a gateway.
struct Igd {
  std::string control;  // absolute control URL
  std::string service;  // service type
  friend bool operator==(const Igd&, const Igd&) = default;
};

struct UpnpService {
  std::string ServiceType;
  std::string ControlURL;
};

struct UpnpDescription {
  std::string URLBase;
  std::vector<UpnpService> services;
};

// The payload of a SOAP fault with a UPnP error code; the text is "upnp: error <code>".
struct UpnpError {
  int code = 0;
};
Error makeUpnpError(int code);
std::optional<int> upnpErrorCode(const Error& err);

inline constexpr uint16_t kSSDPPort = 1900;
inline const IP4 kSSDPGroup{239, 255, 255, 250};
extern const char* const kServiceTypes[3];
extern const char* const kSearchTargets[2];

std::string ssdpSearch(std::string_view searchTarget);
std::string ssdpLocation(std::string_view answer);
bool onRouter(std::string_view url, const IP4& gateway);
UpnpDescription parseDescription(std::string_view xml);
// Base URL and service choice of a parsed description read from `location`.
std::optional<Igd> chooseService(const UpnpDescription& d, std::string_view location, const IP4& gateway);
std::optional<Igd> describe(const Context& ctx, std::string_view location, const IP4& gateway);
std::optional<Igd> findIGD(const Context& ctx, const IP4& local, const IP4& gateway, std::optional<Addr4> ssdp);

using SoapArgs = std::vector<std::pair<std::string, std::string>>;
std::string soapEnvelope(std::string_view service, std::string_view action, const SoapArgs& args);
std::map<std::string, std::string> soapFields(std::string_view xml);
// Runs one action; fails with an UpnpError for a fault with a code, else with "upnp: HTTP "
// and the status code.
Result<std::map<std::string, std::string>> soap(const Igd& g, const Context& ctx, std::string_view action, const SoapArgs& args);

// An HTTP request for an absolute http URL with an IPv4 literal host.
Result<HttpRequest> httpRequestFor(std::string_view url);

}  // namespace qf::portmap
