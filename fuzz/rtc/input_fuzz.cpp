// Arbitrary datagrams into an established connection: the DTLS input path, and SCTP packets
// as if they had come out of DTLS. The first byte picks the path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>

#include "peer/link.h"

namespace {

// Connects two peers inside the process on the first non-skipped call, then injects each input
// into b as a datagram. The setup swaps offer and answer, hands candidates across as they appear
// and waits for b's channel to open before it returns. The pair is kept between inputs, so what
// one input leaves behind can affect the next.
struct Pair {
  std::shared_ptr<qf::rtc::PeerConnection> a, b;
  std::shared_ptr<qf::rtc::DataChannel> da, db;
};

Pair* setup() {
  qf::rtc::Settings s = qf::peer::newAPI().settings();
  s.loopback = true;
  s.localAddresses = {"127.0.0.1"};
  s.udp6 = false;
  s.tcp4 = false;
  auto* p = new Pair;
  p->a = *qf::rtc::PeerConnection::New(s, {});
  p->b = *qf::rtc::PeerConnection::New(s, {});
  p->da = *p->a->CreateDataChannel("quillfen", 0);
  p->db = *p->b->CreateDataChannel("quillfen", 0);
  auto opened = std::make_shared<std::promise<void>>();
  auto f = opened->get_future();
  p->db->OnOpen([opened] { opened->set_value(); });
  // Weak pointers keep the two callbacks from making a and b own each other.
  std::weak_ptr<qf::rtc::PeerConnection> wa = p->a, wb = p->b;
  p->a->OnICECandidate([wb](std::optional<qf::rtc::ICECandidate> c) {
    if (auto b = wb.lock(); b && c) (void)b->AddICECandidate({c->line, c->mid, c->mlineIndex});
  });
  p->b->OnICECandidate([wa](std::optional<qf::rtc::ICECandidate> c) {
    if (auto a = wa.lock(); a && c) (void)a->AddICECandidate({c->line, c->mid, c->mlineIndex});
  });
  auto offer = p->a->CreateOffer();
  (void)p->a->SetLocalDescription(*offer);
  (void)p->b->SetRemoteDescription(*offer);
  auto answer = p->b->CreateAnswer();
  (void)p->b->SetLocalDescription(*answer);
  (void)p->a->SetRemoteDescription(*answer);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) __builtin_trap();
  p->db->OnMessage([](qf::rtc::DataChannelMessage) {});
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair* p = setup();
  if (size < 1) return 0;
  // The selector byte is not part of the datagram: input 03 AA BB injects AA BB with the flag set
  // to 1.
  qf::rtc::detail::injectDatagram(*p->b, data + 1, size - 1, data[0] & 1);
  return 0;
}
