#include "portmap/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/text.h"

namespace qf::portmap {

namespace {
constexpr size_t kHeaderCap = 16384;
}  // namespace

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
      auto lc = net::LowerASCII(std::string_view(raw).substr(0, hdrEnd));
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
  auto r = parseHttpResponse(raw, complete);
  if (!r) return Fail("http: malformed response");
  return *r;
}

}  // namespace qf::portmap
