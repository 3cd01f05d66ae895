// One peer of a two-process link: signaling as lines over a socket, the link layer for the
// rest. Used by the two-process test and the transfer benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "peer/link.h"
#include "../peer/link_queue.h"  // tests/peer

namespace qf::rtc::testing {
using namespace qf::peer;

// The mode decides which fields count: holdSeconds is read only in check, bytes and msgSize only
// in send, and recv needs none of them.
struct PeerOptions {
  bool offerer = false;
  int fd = -1;
  std::string mode = "check";  // check | send | recv
  uint64_t bytes = 0;          // send: how much
  // Size of each message in send mode. The last one carries the remainder: bytes = 100000 goes out
  // as 65557 and then 34443.
  size_t msgSize = 65557;
  std::string remoteCand;      // when set: the only remote candidate
  std::string localAddr = "127.0.0.1";
  int holdSeconds = 0;         // check: a quiet spell between opening and the first message
};

// User plus system time of the whole process, all threads together. Callers subtract two readings.
inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Each message is one line, "kind base64url-body". Encoding the body keeps the newlines of a
// description out of the framing. The descriptor stays the caller's: nothing here closes it.
class Signal {
 public:
  explicit Signal(int fd) : fd_(fd) {}
  void send(const std::string& kind, std::string_view body) {
    std::string line = kind + " " + Base64URLEncode(AsBytes(body)) + "\n";
    // Held for the whole line, since write may take only part of it, and both the reader thread
    // (answer) and the event loop (cand, done) send. buf_ needs no lock because only the reader
    // thread calls recv.
    std::lock_guard lk(mu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Next line as (kind, body); kind empty at the end.
  std::pair<std::string, std::string> recv() {
    // A read may bring half a line or several, so buffered lines are used up before reading again.
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto sp = line.find(' ');
        // send writes the space even for an empty body, so "done" still parses, as kind "done"
        // with body "".
        if (sp == std::string::npos) continue;
        auto body = Base64URLDecode(line.substr(sp + 1));
        // A body that does not decode comes back empty, the same as one sent empty.
        return {line.substr(0, sp), body ? ToString(*body) : std::string()};
      }
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, size_t(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string buf_;
};

struct CheckCase {
  size_t size;
  bool text;
};
// Both processes walk this list in the same order, and the index also seeds the payload, so a
// reordering changes what is expected on both sides.
inline std::vector<CheckCase> checkCases() {
  return {{5, true}, {0, true}, {0, false}, {262144, false}, {1, false}, {262144, true}, {65557, false}, {2, true}};
}
// Letters only, so the same bytes are valid as text. Index and role shift the pattern, so a
// swapped or echoed non-empty message shows up: for n = 2, i = 7 the offerer sends "ip" and the
// answerer "jq".
inline Bytes checkPayload(size_t n, size_t i, bool offerer) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = uint8_t('a' + (k * 7 + i + (offerer ? 1 : 2)) % 26);
  return b;
}

// Returns the process exit code; prints one result line on stdout.
// The description without its inline candidate lines.
inline std::string withoutCandidates(const std::string& sdp) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    // The newline stays with its line; a last line without one runs to the end of the string.
    end = end == std::string::npos ? sdp.size() : end + 1;
    if (sdp.compare(at, 12, "a=candidate:") != 0) out.append(sdp, at, end - at);
    at = end;
  }
  return out;
}

// The reader thread applies signaling, this thread handles link events, and in send mode a third
// thread sends once the channel opens. Returns 0 on success, 1 when the run failed or did not
// finish, 2 without a link, 3 when the offer could not be made.
inline int runPeer(const PeerOptions& o) {
  using namespace std::chrono;
  std::string localAddr = o.localAddr;
  API api = newAPI([&](Settings& s) {
    s.loopback = true;
    s.localAddresses = {localAddr};
    s.udp6 = false;
    s.tcp4 = false;
  });
  auto link = peerConnection(api, {});
  if (!link) {
    std::fprintf(stderr, "peer: %s\n", link.error().Text().c_str());
    return 2;
  }
  auto [pc, dc] = *link;
  auto events = newEventQueue();
  auto [done, cancel] = Context::WithCancel(Context::Background());
  wireEvents(*pc, *dc, events, done);
  // Room for one wakeup is enough: the sender looks at the buffered amount again after each.
  auto low = std::make_shared<Chan<int>>(1);
  dc->SetBufferedAmountLowThreshold(262144);
  dc->OnBufferedAmountLow([low] { low->TrySend(1); });

  Signal sig(o.fd);
  // These flags cross threads: the reader sets peerDone, the sender allSent, and any of the three
  // may set failed, which stops the event loop.
  std::atomic<bool> peerDone{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> allSent{false};
  std::thread reader([&, pc = pc] {
    while (true) {
      auto [kind, body] = sig.recv();
      if (kind.empty()) break;
      // With a forced remote candidate the description's own lines would let ICE go around it.
      if (!o.remoteCand.empty() && (kind == "offer" || kind == "answer")) body = withoutCandidates(body);
      if (kind == "offer") {
        // The order matters: the answer is made from the remote offer, and localSDP reads the
        // description only after it has been set.
        if (!pc->SetRemoteDescription({SessionDescription::Type::Offer, body})) failed = true;
        auto ans = pc->CreateAnswer();
        if (!ans || !pc->SetLocalDescription(*ans)) failed = true;
        sig.send("answer", localSDP(*pc, false));
      } else if (kind == "answer") {
        if (!pc->SetRemoteDescription({SessionDescription::Type::Answer, body})) failed = true;
      } else if (kind == "cand") {
        if (o.remoteCand.empty()) (void)pc->AddICECandidate({body, "0", 0});
      } else if (kind == "done") {
        peerDone = true;
      }
    }
  });
  if (!o.remoteCand.empty()) (void)pc->AddICECandidate({o.remoteCand, "0", 0});
  // The answerer does nothing here; its side starts when the reader gets the offer.
  if (o.offerer) {
    auto offer = pc->CreateOffer();
    if (!offer || !pc->SetLocalDescription(*offer)) return 3;
    sig.send("offer", localSDP(*pc, false));
  }

  int rc = 0;
  std::thread sender;
  auto cases = checkCases();
  size_t nextCase = 0;
  uint64_t got = 0;
  // t0 and cpu0 are taken again on Open, so connection setup stays out of the figures.
  auto t0 = steady_clock::now();
  bool finished = false;
  auto deadline = steady_clock::now() + minutes(10);
  double cpu0 = cpuSeconds();
  while (!finished && steady_clock::now() < deadline && !failed) {
    // Both directions must be complete: the other side has confirmed our messages and all of its
    // own have arrived.
    if (o.mode == "check" && peerDone && nextCase == cases.size()) break;
    if (o.mode == "send" && peerDone) break;
    // The short wait lets the loop notice flags set by the other threads when no event comes.
    auto r = events->RecvFor(done, milliseconds(100));
    if (!r) break;
    if (!*r) {
      continue;
    }
    LinkEvent ev = std::move(**r);
    switch (ev.Kind) {
      case LinkEventKind::Candidate:
        if (ev.Cand) sig.send("cand", ev.Cand->line);
        break;
      case LinkEventKind::State:
        // The receiver says "done" on the signaling socket and then closes: the close may
        // overtake the line.
        if (ev.State == PeerConnectionState::Closed && o.mode == "send" && allSent) {
          // Up to 2 seconds (200 times 10 ms) for the reader thread to pick up the line.
          for (int i = 0; i < 200 && !peerDone; ++i) std::this_thread::sleep_for(milliseconds(10));
        }
        if (ev.State == PeerConnectionState::Closed &&
            ((o.mode == "check" && nextCase == cases.size()) || (o.mode == "send" && peerDone))) {
          finished = true;  // the other side finished first and closed
        } else if (ev.State == PeerConnectionState::Failed || ev.State == PeerConnectionState::Closed) {
          std::fprintf(stderr, "peer: state %s\n", std::string(StateName(ev.State)).c_str());
          failed = true;
        }
        break;
      case LinkEventKind::Open:
        t0 = steady_clock::now();
        cpu0 = cpuSeconds();
        if (o.mode == "check") {
          // This blocks the event loop, so events arriving meanwhile wait in the queue.
          std::this_thread::sleep_for(seconds(o.holdSeconds));
          for (size_t i = 0; i < cases.size(); ++i) {
            Bytes m = checkPayload(cases[i].size, i, o.offerer);
            auto st = cases[i].text ? dc->SendText(AsString(m)) : dc->Send(m);
            if (!st) failed = true;
          }
          if (dc->Send(Bytes(262145))) failed = true;  // must be refused
        } else if (o.mode == "send") {
          // On its own thread, so that waiting for the buffer to drain does not hold up link
          // events.
          sender = std::thread([&, dc = dc] {
            Bytes chunk(o.msgSize, 0x5a);
            uint64_t sent = 0;
            while (sent < o.bytes && !failed) {
              // Sending pauses above 1 MiB and resumes at 256 KiB, the threshold set on the
              // channel. The 100 ms limit on each wait rechecks the amount and failed even if no
              // wakeup comes.
              if (dc->BufferedAmount() > 1048576) {
                while (dc->BufferedAmount() > 262144 && !failed) (void)low->RecvFor(done, milliseconds(100));
              }
              size_t n = size_t(std::min<uint64_t>(chunk.size(), o.bytes - sent));
              if (!dc->Send(ByteView(chunk.data(), n))) {
                failed = true;
                break;
              }
              sent += n;
            }
            // The end marker is text while the data is binary, so the receiver can tell them apart
            // by the flag. It is not counted in the bytes.
            if (dc->SendText("end")) allSent = true;
          });
        }
        break;
      case LinkEventKind::Message:
        if (o.mode == "check") {
          if (nextCase >= cases.size()) {
            failed = true;
            break;
          }
          // The role is flipped, because this is what the other side built.
          Bytes want = checkPayload(cases[nextCase].size, nextCase, !o.offerer);
          if (ev.Data != want || ev.Text != cases[nextCase].text) {
            std::fprintf(stderr, "peer: message %zu differs\n", nextCase);
            failed = true;
          }
          if (++nextCase == cases.size()) sig.send("done", "");
        } else if (o.mode == "recv") {
          if (ev.Text && ToString(ev.Data) == "end") {
            // Timed from Open on this side. MBps counts 1e6 bytes and cpuPerGiB 2^30: 1073741824
            // bytes in 2 seconds print as 536.9.
            double secs = duration<double>(steady_clock::now() - t0).count();
            double cpu = cpuSeconds() - cpu0;
            std::printf("receiver bytes=%llu seconds=%.3f MBps=%.1f cpu=%.2f cpuPerGiB=%.2f\n",
                        static_cast<unsigned long long>(got), secs, double(got) / secs / 1e6, cpu,
                        cpu / (double(got) / double(1ull << 30)));
            std::fflush(stdout);
            sig.send("done", "");
            finished = true;
          } else {
            got += ev.Data.size();
          }
        }
        break;
      case LinkEventKind::Closed: break;  // the state change that follows decides
    }
  }
  // The sender uses locals of this function by reference, so it must end before they go away.
  if (sender.joinable()) {
    sender.join();
    double cpu = cpuSeconds() - cpu0;
    auto sizes = dc->Packets();
    std::printf("sender bytes=%llu cpu=%.2f cpuPerGiB=%.2f packet=%zu datagram=%zu\n",
                static_cast<unsigned long long>(o.bytes), cpu, cpu / (double(o.bytes) / double(1ull << 30)),
                sizes.packet, sizes.datagram);
    std::fflush(stdout);
  }
  // The breaks at the top of the loop leave finished false, so success is settled here.
  if (peerDone && ((o.mode == "check" && nextCase == cases.size()) || o.mode == "send")) finished = true;
  if (!finished || failed) rc = 1;
  cancel(std::nullopt);
  pc->Close();
  ::shutdown(o.fd, SHUT_RDWR);
  // The reader sits in a blocking read; the shutdown just before ends it, and without that this
  // join could wait for the other process.
  reader.join();
  return rc;
}

}  // namespace qf::rtc::testing
