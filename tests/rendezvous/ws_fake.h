// A scripted WebSocket server on loopback (plain ws), for what the real service never does:
// binary frames, wrong first messages, other HTTP statuses, frames over the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::rendezvous::testing {

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

class FakePeer {
 public:
  explicit FakePeer(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}
  ~FakePeer();
  const std::string& Request() const { return request_; }
  bool Send(int opcode, std::string_view payload);
  bool SendText(std::string_view t) { return Send(1, t); }
  // The next frame from the client, unmasked; nullopt on end of stream or timeout.
  std::optional<WsFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads up to the client's close frame, answers it and ends its side of the TCP connection,
  // as a server does (sparing the client its wait for them); the text frames read before it. Ends at the end of the stream or the
  // timeout too.
  std::vector<std::string> AnswerClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends this side of the TCP connection (as a server does once the close handshake is done).
  void EndWrites();
  // True when the client closed the TCP connection within the timeout.
  bool WaitEOF(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool readN(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string request_;
  std::string pending_;
};

class FakeWsServer {
 public:
  FakeWsServer();
  ~FakeWsServer();
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection and answers its upgrade with `status` (101 upgrades; anything else
  // is answered as a plain HTTP response and the connection is closed, giving nullptr).
  std::unique_ptr<FakePeer> Accept(int status = 101, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when a connection is waiting to be accepted.
  bool Pending(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qf::rendezvous::testing
