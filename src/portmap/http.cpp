#include "portmap/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf::portmap {

namespace {

constexpr size_t kHeaderCap = 16384;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes as much of a chunked body as is present.
std::string dechunk(std::string_view b) {
  std::string out;
  while (!b.empty()) {
    auto eol = b.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t n = 0;
    bool any = false;
    for (char c : b.substr(0, eol)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      if (n > (kHttpBodyCap << 4)) break;
      n = n * 16 + size_t(d);
      any = true;
    }
    if (!any || n == 0) break;
    b.remove_prefix(eol + 2);
    size_t take = std::min(n, b.size());
    out.append(b.substr(0, take));
    if (out.size() >= kHttpBodyCap) break;
    b.remove_prefix(take);
    if (b.size() >= 2) b.remove_prefix(2);
  }
  if (out.size() > kHttpBodyCap) out.resize(kHttpBodyCap);
  return out;
}

}  // namespace

Result<HttpResponse> parseHttpResponse(std::string_view raw, bool complete) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Fail("http: malformed response");
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (status.substr(0, 7) != "HTTP/1." || status.size() < 12 || status[8] != ' ') return Fail("http: malformed status line");
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    char c = status[size_t(i)];
    if (c < '0' || c > '9') return Fail("http: malformed status line");
    code = code * 10 + (c - '0');
  }
  bool chunked = false;
  std::optional<size_t> length;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = lower(trim(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      size_t n = 0;
      bool ok = !value.empty() && value.size() < 12;
      for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + size_t(c - '0');
      }
      if (ok) length = n;
    }
  }
  HttpResponse r;
  r.status = code;
  if (chunked) {
    r.body = dechunk(body);
  } else {
    size_t n = body.size();
    if (length) {
      if (*length > n && complete && n < kHttpBodyCap) return Fail("http: response cut short");
      n = std::min(n, *length);
    }
    r.body = std::string(body.substr(0, std::min(n, kHttpBodyCap)));
  }
  return r;
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req, Duration limit) {
  TimePoint deadline = SystemClock().Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("http: socket: %s", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // Waits for the socket in short slices so that cancellation is noticed quickly.
  auto wait = [&](short events) -> Status {
    for (;;) {
      if (ctx.Done()) return Fail(*ctx.Err());
      auto left = deadline - SystemClock().Now();
      if (left <= Duration(0)) return Fail("http: timeout");
      int ms = int(std::min<int64_t>(20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      pollfd p{fd, events, 0};
      int r = poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) return Failf("http: poll: %s", std::strerror(errno));
      if (r > 0) return {};
    }
  };

  sockaddr_in sa = req.server.Sockaddr();
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Failf("http: connect: %s", std::strerror(errno));
    if (auto s = wait(POLLOUT); !s) return Fail(s.error());
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Failf("http: connect: %s", std::strerror(err));
  }

  std::string out = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  if (!req.body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += req.body;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failf("http: send: %s", std::strerror(errno));
    if (auto s = wait(POLLOUT); !s) return Fail(s.error());
  }

  std::string raw;
  char buf[8192];
  bool complete = false;
  for (;;) {
    auto hdrEnd = raw.find("\r\n\r\n");
    if (hdrEnd == std::string::npos && raw.size() > kHeaderCap) return Fail("http: header too long");
    if (hdrEnd != std::string::npos && raw.size() - hdrEnd - 4 >= kHttpBodyCap) break;
    if (hdrEnd != std::string::npos) {
      // A body of known length is done without waiting for the close.
      auto parsed = parseHttpResponse(raw, false);
      auto lc = lower(std::string_view(raw).substr(0, hdrEnd));
      auto pos = lc.find("\r\ncontent-length:");
      if (parsed && pos != std::string::npos && lc.find("chunked") == std::string::npos) {
        size_t n = std::strtoul(lc.c_str() + pos + 17, nullptr, 10);
        if (raw.size() - hdrEnd - 4 >= n) {
          complete = true;
          break;
        }
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, size_t(n));
      continue;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failf("http: read: %s", std::strerror(errno));
    if (auto s = wait(POLLIN); !s) return Fail(s.error());
  }
  return parseHttpResponse(raw, complete);
}

}  // namespace qf::portmap
