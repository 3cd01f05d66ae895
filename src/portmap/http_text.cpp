/*
 * Turns raw response bytes into a status code and a capped body, without touching a socket. The
 * header block is scanned once for the transfer encoding and the length, then the body is either
 * dechunked or cut to size. Because httpDo() also calls it on partial data, a short body is an
 * error just when the caller says that the response is complete.
 */
#include "portmap/http.h"

#include <algorithm>

#include "net/text.h"

// Response parsing, apart from the socket side so that it can be read and fuzzed alone.
namespace qf::portmap {

namespace {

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
      // Checked before multiplying, this keeps n from overflowing on a long run of digits. By then
      // n is far above the cap, so the remaining digits do not matter.
      if (n > (kHttpBodyCap << 4)) break;
      n = n * 16 + size_t(d);
      any = true;
    }
    // A zero size marks the last chunk. A size line such as "1a;x" reads as 26, since parsing
    // stops at the first character that is not a hex digit.
    if (!any || n == 0) break;
    b.remove_prefix(eol + 2);
    // The last chunk may be only partly received; what is there is kept.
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

std::optional<HttpResponse> parseHttpResponse(std::string_view raw, bool complete) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, hence the minimum of 12
  // characters.
  if (status.substr(0, 7) != "HTTP/1." || status.size() < 12 || status[8] != ' ') return std::nullopt;
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    char c = status[size_t(i)];
    if (c < '0' || c > '9') return std::nullopt;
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
    std::string name = net::LowerASCII(net::TrimSpace(line.substr(0, colon)));
    std::string value = net::LowerASCII(net::TrimSpace(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      size_t n = 0;
      // At most 11 digits are accepted. A longer or non-numeric value leaves length as it was, and
      // of several valid ones the last wins.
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
  // Chunked encoding takes precedence over any Content-Length.
  if (chunked) {
    r.body = dechunk(body);
  } else {
    size_t n = body.size();
    if (length) {
      // With a length of 100 and 40 bytes present, a complete response is rejected, while an
      // incomplete one yields the 40 bytes.
      if (*length > n && complete && n < kHttpBodyCap) return std::nullopt;
      n = std::min(n, *length);
    }
    r.body = std::string(body.substr(0, std::min(n, kHttpBodyCap)));
  }
  return r;
}

}  // namespace qf::portmap
