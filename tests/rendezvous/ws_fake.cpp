/*
 * Plays the server end of a WebSocket connection over blocking loopback sockets, so a test decides
 * each reply. The listener is ready once constructed; accepting reads the client's HTTP head,
 * answers it, and on a 101 hands the socket to a peer object that closes it when destroyed. From
 * then on the peer builds and parses frames by hand, keeping received bytes it has not used yet in
 * a buffer shared by successive reads. Waits on a socket go through poll with a time limit.
 */
#include "ws_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include <openssl/sha.h>

namespace qf::rendezvous::testing {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : int(d);
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

std::string acceptKey(const std::string& key) {
  // The fixed GUID is the one RFC 6455 has every server append to the client's key before hashing.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  // Standard base64 with padding (RFC 6455), built from the URL-safe form.
  std::string b = Base64URLEncode(ByteView(d, sizeof d));
  for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b.size() % 4 != 0) b += '=';
  return b;
}
}  // namespace

FakeWsServer::FakeWsServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one; getsockname below reads it
  // back.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 16);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

FakeWsServer::~FakeWsServer() { close(fd_); }

bool FakeWsServer::Pending(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, int(wait.count())) == 1;
}

std::unique_ptr<FakePeer> FakeWsServer::Accept(int status, std::chrono::milliseconds timeout) {
  if (!Pending(timeout)) return nullptr;
  int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  std::string req;
  auto deadline = Clock::now() + timeout;
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, msLeft(deadline)) != 1) break;
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  if (status != 101) {
    writeAll(c, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(c);
    return nullptr;
  }
  std::string key;
  for (std::string_view h : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
    auto at = req.find(h);
    // The value runs from the end of the header name to the end of its line.
    if (at != std::string::npos) key = req.substr(at + h.size(), req.find("\r\n", at) - at - h.size());
  }
  writeAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                  acceptKey(key) + "\r\n\r\n");
  return std::make_unique<FakePeer>(c, req.substr(0, req.find("\r\n\r\n") + 4));
}

FakePeer::~FakePeer() { close(fd_); }

bool FakePeer::Send(int opcode, std::string_view payload) {
  std::string f;
  // 0x80 marks the frame as final, so each call sends one whole message. Frames from a server go
  // unmasked.
  f += char(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n < 65536) {
    // A 300-byte payload gets the length bytes 126, 1, 44.
    f += char(126);
    f += char(n >> 8);
    f += char(n & 255);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 255);
  }
  f.append(payload);
  return writeAll(fd_, f);
}

bool FakePeer::readN(std::string& out, size_t n, Clock::time_point deadline) {
  // One recv may bring several frames, or part of one. What lies past n stays in pending_ for the
  // next call, and a failed call leaves the bytes gathered so far there.
  while (pending_.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) != 1) return false;
    char buf[65536];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return false;
    pending_.append(buf, size_t(r));
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<WsFrame> FakePeer::Read(std::chrono::milliseconds timeout) {
  // One deadline covers header, length, mask and payload together.
  auto deadline = Clock::now() + timeout;
  std::string h;
  if (!readN(h, 2, deadline)) return std::nullopt;
  WsFrame f;
  f.opcode = h[0] & 0x0f;
  uint64_t len = uint8_t(h[1]) & 0x7f;
  bool masked = (uint8_t(h[1]) & 0x80) != 0;
  std::string ext;
  if (len == 126) {
    if (!readN(ext, 2, deadline)) return std::nullopt;
    len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
  } else if (len == 127) {
    if (!readN(ext, 8, deadline)) return std::nullopt;
    len = 0;
    for (char c : ext) len = (len << 8) | uint8_t(c);
  }
  std::string mask;
  if (masked && !readN(mask, 4, deadline)) return std::nullopt;
  if (!readN(f.payload, size_t(len), deadline)) return std::nullopt;
  if (masked) {
    // The four mask bytes repeat over the payload: byte 5 is XORed with mask[1].
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ mask[i % 4]);
  }
  return f;
}

std::vector<std::string> FakePeer::AnswerClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<std::string> texts;
  for (;;) {
    auto f = Read(std::chrono::milliseconds(msLeft(deadline)));
    if (!f) return texts;
    if (f->opcode == 8) {
      // The first two bytes of a close payload are its status code, echoed without the reason
      // text; an empty payload gets an empty answer.
      Send(8, f->payload.substr(0, 2));
      EndWrites();  // the server ends the TCP connection first
      return texts;
    }
    if (f->opcode == 1) texts.push_back(std::move(f->payload));
  }
}

// Only the sending direction ends, so WaitEOF can still watch for the client's own close.
void FakePeer::EndWrites() { shutdown(fd_, SHUT_WR); }

bool FakePeer::WaitEOF(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) != 1) return false;
    char buf[4096];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    // Leftover data is read and dropped until the stream ends; a reset connection counts as closed
    // too.
    if (r <= 0) return true;
  }
}

}  // namespace qf::rendezvous::testing
