/*
 * Turns a request's method and path into one of the page's embedded files with its headers. Find()
 * knows three forms of path: "/", "/s/<ID>" and names under kPrefix. Each leads to an exact name
 * looked up in Files(), so a path from a request is never used as a file system path. What does
 * not match gives nullopt and is left to the caller.
 */
#include "web_static.h"

namespace qf::rendezvous::web {

namespace {

// Only the page's own files run; the socket goes back to this service; WebRTC needs no entry.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "worker-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool isIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Checks only the form, not whether such a share exists.
bool isShareID(std::string_view s) {
  if (s.size() != 22) return false;
  for (char c : s)
    if (!isIDChar(c)) return false;
  return true;
}

std::string_view typeOf(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const File* fileNamed(std::string_view name) {
  for (const File& f : Files())
    if (f.name == name) return &f;
  return nullptr;
}

Answer answer(const File& f, bool page) {
  Answer a;
  // A view, not a copy: the embedded bytes must outlive the Answer.
  a.body = f.bytes;
  a.headers = {
      {"Content-Type", typeOf(f.name)},
      {"Content-Security-Policy", kPolicy},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      // The page is small and changes with the service; its files may be revalidated.
      {"Cache-Control", page ? "no-store" : "no-cache"},
  };
  return a;
}

}  // namespace

std::optional<Answer> Find(std::string_view method, std::string_view path) {
  if (method != "GET") return std::nullopt;
  // The service's own page sends from the browser.
  if (path == "/") {
    const File* f = fileNamed("send.html");
    if (!f) return std::nullopt;
    return answer(*f, true);
  }
  if (path.starts_with("/s/")) {
    std::string_view id = path.substr(3);
    // Only one slash is dropped; a second one fails isShareID().
    if (id.ends_with('/')) id.remove_suffix(1);
    if (!isShareID(id)) return std::nullopt;
    const File* f = fileNamed("index.html");
    if (!f) return std::nullopt;
    return answer(*f, true);
  }
  if (path.starts_with(kPrefix)) {
    std::string_view name = path.substr(kPrefix.size());
    // The two pages are served only at their own paths. Here they would go out with "no-cache"
    // instead of "no-store".
    if (name == "index.html" || name == "send.html") return std::nullopt;
    const File* f = fileNamed(name);
    if (!f) return std::nullopt;
    return answer(*f, false);
  }
  return std::nullopt;
}

}  // namespace qf::rendezvous::web
