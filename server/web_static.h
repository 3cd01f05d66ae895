// The receiving page that share links open in a browser: its files, built into the service,
// and the answers to the page's GET requests.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::rendezvous::web {

// The prefix under which the page's static files are served.
inline constexpr std::string_view kPrefix = "/web/";

struct File {
  std::string_view name;
  std::string_view bytes;
};
// Every file of the page, embedded at build time.
const std::vector<File>& Files();

struct Answer {
  int status = 200;
  std::string_view body;
  // Content type and the security headers, in order.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

// The answer to a request for path (already known not to be a WebSocket upgrade), or nullopt
// when the path is none of the page's. "GET /s/<ID>" gives the page; the ID's key never
// reaches the service (it stays after the "#").
std::optional<Answer> Find(std::string_view method, std::string_view path);

}  // namespace qf::rendezvous::web
