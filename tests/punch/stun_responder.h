// A tiny STUN responder on loopback for tests: answers binding requests with a chosen (or the
// sender's own) address, and can misbehave in the ways the client must survive.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "punch/net.h"
#include "punch/stun.h"

namespace qf::punch::testing {

// Builds a binding success response: a 20-byte header, then 12 bytes for each address given, the
// plain one before the XORed one. The copy of the ID is unchecked, so txid must hold at least 12
// bytes. With neither address the result is a bare header of length 0.
inline std::vector<uint8_t> stunResponse(ByteView txid, const std::optional<Addr4>& plain,
                                         const std::optional<Addr4>& xored) {
  std::vector<uint8_t> r(20);
  PutU16BE(r.data(), 0x0101);
  PutU32BE(r.data() + 4, kStunMagicCookie);
  std::memcpy(r.data() + 8, txid.data(), 12);
  auto attr = [&r](uint16_t type, Addr4 a, bool x) {
    // The offset is taken before the resize and r.data() is read again after it, because growing
    // the vector may move its storage.
    size_t off = r.size();
    r.resize(off + 12);
    PutU16BE(r.data() + off, type);
    PutU16BE(r.data() + off + 2, 8);
    r[off + 4] = 0;
    r[off + 5] = 1;
    // The port is XORed with the upper half of the cookie: 40000 is 0x9C40, and 0x9C40 ^ 0x2112
    // goes out as 0xBD52.
    PutU16BE(r.data() + off + 6, x ? uint16_t(a.port ^ 0x2112) : a.port);
    uint32_t ip = GetU32BE(a.ip.data());
    PutU32BE(r.data() + off + 8, x ? ip ^ kStunMagicCookie : ip);
  };
  if (plain) attr(0x0001, *plain, false);
  if (xored) attr(0x0020, *xored, true);
  // The length leaves out the header and is known once the attributes are in: 12 for one, 24 for
  // both.
  PutU16BE(r.data() + 2, uint16_t(r.size() - 20));
  return r;
}

struct ResponderOptions {
  std::optional<Addr4> report;            // address to report; the sender's own when empty
  std::function<bool(int ttl)> answerTTL;  // answer only requests that arrived with these TTLs
  bool fromOtherSocket = false;           // answer from a different port than asked
  bool wrongTxid = false;
};

class StunResponder {
 public:
  using Options = ResponderOptions;

  explicit StunResponder(Options o = {}) : opts_(std::move(o)) {
    sock_ = std::move(*UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0}));
    other_ = std::move(*UdpSocket::Open(Addr4{IP4{127, 0, 0, 1}, 0}));
    int on = 1;
    // Makes the kernel attach the arriving TTL to each datagram; without it run() would pass -1 to
    // answerTTL.
    setsockopt(sock_.Fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    addr_ = *sock_.LocalAddr();
    // Started last, since run() uses the sockets and options from its first step.
    thread_ = std::thread([this] { run(); });
  }
  ~StunResponder() {
    // Set before the wake, so that the woken thread finds it when it tests the loop condition.
    stop_ = true;
    waker_.Wake();
    thread_.join();
  }

  Addr4 Addr() const { return addr_; }
  int Requests() const { return requests_; }
  // Answers sent so far (each after its request was counted).
  int Answers() const { return answers_; }

 private:
  void run() {
    int fds[1] = {sock_.Fd()};
    while (!stop_) {
      if (!net::WaitReadable(fds, &waker_, SteadyClock::now() + std::chrono::milliseconds(200))[0]) continue;
      for (;;) {
        uint8_t buf[1500];
        uint8_t cbuf[256];
        sockaddr_in sa{};
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_name = &sa;
        mh.msg_namelen = sizeof sa;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        ssize_t n = recvmsg(sock_.Fd(), &mh, MSG_DONTWAIT);
        if (n < 0) break;
        if (n < 20 || GetU16BE(buf) != 0x0001) continue;
        // Counted before the TTL filter, so Requests() includes those deliberately left
        // unanswered.
        ++requests_;
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
        if (opts_.answerTTL && !opts_.answerTTL(ttl)) continue;
        uint8_t txid[12];
        std::memcpy(txid, buf + 8, 12);
        if (opts_.wrongTxid) txid[0] ^= 0xff;
        Addr4 from = Addr4::From(sa);
        auto resp = stunResponse(ByteView(txid, 12), std::nullopt, opts_.report.value_or(from));
        (opts_.fromOtherSocket ? other_ : sock_).SendTo(resp, from);
        // Raised after the send, so a test that sees the count knows the answer was already handed
        // to the socket.
        ++answers_;
      }
    }
  }

  Options opts_;
  UdpSocket sock_, other_;
  Addr4 addr_;
  Waker waker_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace qf::punch::testing
