#include "portmap/http.h"

#include <algorithm>
#include <cstring>

#include "net/socket.h"
#include "net/text.h"

namespace qf::portmap {

namespace {
constexpr size_t kHeaderCap = 16384;
}  // namespace

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req, Duration limit) {
  TimePoint deadline = SystemClock().Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  auto opened = net::OpenTcp();
  if (!opened) return Fail(Error::Context("http", opened.error()));
  net::Socket fd = *opened;
  struct Closer {
    net::Socket fd;
    ~Closer() { net::CloseSocket(fd); }
  } closer{fd};

  // Waits for the socket in short slices so that cancellation is noticed quickly.
  auto wait = [&](bool write) -> Status {
    for (;;) {
      if (ctx.Done()) return Fail(*ctx.Err());
      auto left = deadline - SystemClock().Now();
      if (left <= Duration(0)) return Fail("http: timeout");
      int ms = int(std::min<int64_t>(20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      int r = net::PollOne(fd, write, ms);
      if (r < 0) return Failf("http: poll: %s", net::SocketErrorText(net::SocketError()).c_str());
      if (r > 0) return {};
    }
  };

  switch (net::StartConnect(fd, req.server)) {
    case net::Connecting::Done:
      break;
    case net::Connecting::Failed:
      return Failf("http: connect: %s", net::SocketErrorText(net::SocketError()).c_str());
    case net::Connecting::InProgress: {
      if (auto s = wait(true); !s) return Fail(s.error());
      if (int err = net::PendingError(fd); err != 0) {
        return Failf("http: connect: %s", net::SocketErrorText(err).c_str());
      }
    }
  }

  std::string out = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  if (!req.body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += req.body;
  size_t sent = 0;
  while (sent < out.size()) {
    long n = net::SendSome(fd, std::string_view(out).substr(sent));
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (int e = net::SocketError(); n < 0 && !net::WouldBlock(e)) {
      return Failf("http: send: %s", net::SocketErrorText(e).c_str());
    }
    if (auto s = wait(true); !s) return Fail(s.error());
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
    long n = net::RecvSome(fd, buf);
    if (n > 0) {
      raw.append(buf, size_t(n));
      continue;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    if (int e = net::SocketError(); !net::WouldBlock(e)) return Failf("http: read: %s", net::SocketErrorText(e).c_str());
    if (auto s = wait(false); !s) return Fail(s.error());
  }
  auto r = parseHttpResponse(raw, complete);
  if (!r) return Fail("http: malformed response");
  return *r;
}

}  // namespace qf::portmap
