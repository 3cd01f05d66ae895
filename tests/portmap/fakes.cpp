/*
 * Runs a scripted UDP server and a scripted HTTP server for tests, each on its own thread and on a
 * port the kernel picks. The constructors bind before they start the thread, so the address is
 * known once they return. The thread records a request under the mutex before it calls the
 * handler, so a test that holds a reply also finds its request in the record. Handlers run on the
 * server thread without the lock.
 */
#include "portmap/fakes.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "portmap/upnp.h"

namespace qf::portmap::testing {

FakeUdp::FakeUdp(Handler h, IP4 ip) : handler_(std::move(h)) {
  auto c = UdpConn::Open(Addr4{ip, 0});
  if (!c) throw std::runtime_error(c.error().Text());
  conn_ = *c;
  t_ = std::thread([this] { run(); });
}

FakeUdp::~FakeUdp() {
  // Closing the socket makes ReadFrom report Closed, the one status that ends run(); without it
  // the join would hang.
  conn_->Close();
  t_.join();
}

void FakeUdp::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<Datagram> FakeUdp::Received() {
  std::lock_guard lock(mu_);
  return got_;
}

bool FakeUdp::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Counts everything since construction, not since the call: with two datagrams already in,
  // WaitFor(4) waits for two more.
  return arrived_.wait_for(lock, limit, [&] { return got_.size() >= n; });
}

void FakeUdp::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = conn_->ReadFrom(buf);
    if (r.status == ReadStatus::Closed) return;
    if (r.status != ReadStatus::Ok) continue;
    Bytes pkt(buf.begin(), buf.begin() + long(r.n));
    // The handler is copied and then called unlocked, so it may itself call Received or SetHandler
    // without deadlock.
    Handler h;
    {
      std::lock_guard lock(mu_);
      got_.push_back({pkt, r.from, std::chrono::steady_clock::now()});
      h = handler_;
      arrived_.notify_all();
    }
    if (!h) continue;
    for (const auto& out : h(pkt, r.from)) conn_->SendTo(out, r.from);
  }
}

FakeHttp::FakeHttp(Handler h) : handler_(std::move(h)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr4{kLoopback, 0}.Sockaddr();
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0)
    throw std::runtime_error("fake http: listen");
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  t_ = std::thread([this] { run(); });
}

FakeHttp::~FakeHttp() {
  stop_ = true;
  t_.join();
  close(fd_);
}

std::vector<HttpCall> FakeHttp::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeHttp::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit is how often an idle server looks at stop_, and so bounds the wait in the
    // destructor.
    if (poll(&p, 1, 20) <= 0) continue;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    timeval tv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buf[4096];
    size_t need = std::string::npos;
    for (;;) {
      auto end = raw.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        // Total bytes to read: a head of 50 bytes gives 54 with the blank line, and
        // "Content-Length: 10" raises that to 64. The 15 skips the header's name and colon.
        need = end + 4;
        std::string head = raw.substr(0, end);
        for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        auto pos = head.find("content-length:");
        if (pos != std::string::npos) need += std::strtoul(head.c_str() + pos + 15, nullptr, 10);
      }
      if (need != std::string::npos && raw.size() >= need) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, size_t(n));
    }
    HttpCall call;
    auto end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    call.body = end == std::string::npos ? "" : raw.substr(end + 4);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    call.method = head.substr(0, sp1);
    call.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = head.find("\r\n");
    // pos stands on the line break before each header, so the request line is passed over; a
    // repeated header keeps its last value.
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        call.headers[k] = v;
      }
      pos = next;
    }
    HttpReply reply;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    reply = handler_(call);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // MSG_NOSIGNAL turns a client that already hung up into an error return instead of a SIGPIPE
    // that ends the test process.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
    close(c);
  }
}

std::map<std::string, std::string> soapArgsOf(const std::string& body) { return soapFields(body); }

}  // namespace qf::portmap::testing
