// A WebSocket client framed by hand, for what the real client never does: speak from a chosen
// loopback address, refuse to read, send binary or oversized frames. Plain or over TLS. Used by
// the service's tests and its soak run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wire/msg.h"

namespace qf::rendezvous::testing {

class RawWs {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended (or nothing came within the time limit)
    std::string payload;
  };

  // Connects from `from` to the service on 127.0.0.1:`port`. `rcvbuf` > 0 shrinks the receive
  // buffer (and so the window) first. A read or write waits at most `limit`.
  RawWs(const std::string& from, uint16_t port, int rcvbuf = 0, std::chrono::seconds limit = std::chrono::seconds(20)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{.tv_sec = static_cast<time_t>(limit.count())};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{.sin_family = AF_INET};
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~RawWs() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;
  bool Ok() const { return ok_; }

  // TLS over the connection with the context's settings; without a context, stays plain.
  bool Handshake(SSL_CTX* ctx) {
    if (!ok_ || ctx == nullptr) return ok_;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return ok_ = SSL_connect(ssl_) == 1;
  }

  // Sends an upgrade request with extra header lines; returns the response's HTTP status.
  int Upgrade(const std::string& target, const std::string& headers = "") {
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      headers + "\r\n";
    if (!sendAll(req)) return -1;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    int status = buf_.starts_with("HTTP/1.1 ") ? std::atoi(buf_.c_str() + 9) : -1;
    buf_.erase(0, end + 4);
    return status;
  }

  // One final, masked frame.
  bool Send(uint8_t opcode, std::string_view payload) {
    std::string f;
    f += char(0x80 | opcode);
    if (payload.size() < 126) {
      f += char(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
      f += char(0x80 | 126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 255);
    } else {
      f += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += char((uint64_t(payload.size()) >> shift) & 255);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
    return sendAll(f);
  }
  bool SendText(std::string_view payload) { return Send(1, payload); }

  // The next message whole, whatever its length (7-, 16- or 64-bit) and however many frames it
  // came in (the service splits long messages); control frames as they come.
  Frame Read() {
    for (;;) {
      auto f = parse();
      if (!f) {
        if (!fill()) return {};
        continue;
      }
      if (f->opcode >= 8) return f->frame;  // may come between the parts of a message
      if (f->opcode == 0) {
        if (!partial_) return {};  // a continuation of nothing: the stream is broken
        partial_->payload += f->frame.payload;
      } else {
        partial_ = std::move(f->frame);
      }
      if (f->fin) {
        Frame whole = std::move(*partial_);
        partial_.reset();
        return whole;
      }
    }
  }

  // The next text message; nullopt once the connection closed or ended, or on a message that
  // does not decode. Other frames are skipped.
  std::optional<wire::Msg> ReadMsg() {
    for (;;) {
      Frame f = Read();
      if (f.opcode == -1 || f.opcode == 8) return std::nullopt;
      if (f.opcode != 1) continue;
      auto m = wire::Decode(f.payload);
      if (!m) return std::nullopt;
      return *m;
    }
  }

 private:
  struct Part {
    Frame frame;
    int opcode;
    bool fin;
  };
  std::optional<Part> parse() {
    if (buf_.size() < 2) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(buf_.data());
    size_t len = b[1] & 127, hdr = 2;
    if (len == 126) {
      hdr = 4;
      if (buf_.size() < hdr) return std::nullopt;
      len = size_t(b[2]) << 8 | b[3];
    } else if (len == 127) {
      hdr = 10;
      if (buf_.size() < hdr) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | b[i];
    }
    if (buf_.size() - hdr < len) return std::nullopt;
    Part p{Frame{b[0] & 15, buf_.substr(hdr, len)}, b[0] & 15, (b[0] & 0x80) != 0};
    buf_.erase(0, hdr + len);
    return p;
  }
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), int(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
  std::optional<Frame> partial_;  // a message whose last part has not come yet
};

}  // namespace qf::rendezvous::testing
