// A tiny HTTP/1.1 client for the gateway: one request per connection, no redirects, a hard time
// limit, a capped body. Enough for UPnP descriptions and SOAP calls on the local network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "portmap/packets.h"

namespace qf::portmap {

struct HttpResponse {
  int status = 0;
  std::string body;  // at most the cap; the rest is not read
};

struct HttpRequest {
  std::string method = "GET";
  Addr4 server;
  std::string host;    // Host header value
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr size_t kHttpBodyCap = 65536;

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req, Duration limit = std::chrono::seconds(1));

// Parses a complete (or cut-off) response; exposed for tests.
std::optional<HttpResponse> parseHttpResponse(std::string_view raw, bool complete);

}  // namespace qf::portmap
