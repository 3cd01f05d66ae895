// Small fake gateways on loopback: a scripted UDP server (PCP, NAT-PMP, SSDP) and a scripted
// HTTP server (UPnP description and SOAP control).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "portmap/packets.h"

namespace qf::portmap::testing {

inline const IP4 kLoopback{127, 0, 0, 1};

struct Datagram {
  Bytes data;
  Addr4 from;
  std::chrono::steady_clock::time_point at;
};

// Answers each datagram with what the handler returns (sent from the server's own socket).
class FakeUdp {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes& packet, const Addr4& from)>;
  explicit FakeUdp(Handler h = nullptr, IP4 ip = kLoopback);
  ~FakeUdp();
  Addr4 Addr() const { return conn_->LocalAddr(); }
  void SetHandler(Handler h);
  std::vector<Datagram> Received();
  // Waits until at least n datagrams arrived; false on timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  UdpConn& Conn() { return *conn_; }

 private:
  void run();
  std::shared_ptr<UdpConn> conn_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Datagram> got_;
  std::condition_variable arrived_;
  std::thread t_;
};

struct HttpCall {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpReply {
  int status = 200;
  std::string body;
};

// One request per connection, answered with Content-Length and closed.
class FakeHttp {
 public:
  using Handler = std::function<HttpReply(const HttpCall&)>;
  explicit FakeHttp(Handler h);
  ~FakeHttp();
  uint16_t Port() const { return port_; }
  std::vector<HttpCall> Calls();

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Handler handler_;
  std::vector<HttpCall> calls_;
  std::thread t_;
};

// Fields of a SOAP request body: element local name -> text.
std::map<std::string, std::string> soapArgsOf(const std::string& body);

}  // namespace qf::portmap::testing
