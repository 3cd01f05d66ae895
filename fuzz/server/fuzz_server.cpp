// Drives the service's hub with a script of connection events and messages read from the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "rdv_hub.h"

using namespace qf;
using namespace qf::rendezvous::service;

namespace {

struct Ep : Endpoint {
  std::vector<std::string> sids;
  bool shut = false;
  size_t backlog = 0;  // what a reader that never reads would have queued
  void Deliver(std::string text) override {
    // Everything the service sends must be a message the client can read.
    auto m = wire::Decode(text);
    if (!m || text.size() > kMaxMessage) __builtin_trap();
    if (m->T == "joined" || m->T == "join") sids.push_back(m->SID);
    backlog += text.size();
  }
  void Shutdown() override { shut = true; }
  size_t Backlog() const override { return backlog; }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  std::string Text() {
    size_t len = Byte();
    len = len * 4 + Byte() % 4;
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

const std::string kShares[3] = {Base64URLEncode(Bytes(16, 1)), Base64URLEncode(Bytes(16, 2)), "bogus"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  Options opts;
  opts.limits.maxHosts = 3;
  opts.limits.maxReceiversPerShare = 4;
  opts.limits.maxConnsPerAddr = 8;
  opts.token = "tok";
  opts.limits.sigBurstPerReceiver = 40000;
  opts.limits.hostBacklog = 60000;
  auto hub = std::make_unique<Hub>(opts, clock, [](const std::string&) {});
  hub->KeepChanges();
  BindingMirror mirror;
  struct C {
    ConnID id;
    std::shared_ptr<Ep> ep;
    std::string addr;
    bool left = false;
  };
  // A socket leaves its address once, like the service's connections when they are destroyed.
  auto leave = [&](C& c) {
    if (!c.left) hub->LeaveAddr(c.addr);
    c.left = true;
  };
  std::vector<C> conns;
  Reader r{data, size};
  while (r.n > 0) {
    uint8_t op = r.Byte();
    C* c = conns.empty() ? nullptr : &conns[r.Byte() % conns.size()];
    switch (op % 10) {
      case 0: {
        const std::string& s = kShares[r.Byte() % 3];
        std::string addr = "10.0.0." + std::to_string(r.Byte() % 3);
        if (!hub->EnterAddr(addr)) break;
        if (hub->AdmitHost(s, addr) == 0) {
          auto ep = std::make_shared<Ep>();
          conns.push_back({hub->Open(Role::Host, s, addr, r.Byte() % 2 ? "tok" : "", ep), ep, addr});
        } else {
          hub->LeaveAddr(addr);
        }
        break;
      }
      case 1: {
        const std::string& s = kShares[r.Byte() % 3];
        std::string addr = "fd00::" + std::to_string(r.Byte() % 3);
        if (!hub->EnterAddr(addr)) break;
        if (hub->AdmitJoin(s, addr) == 0) {
          auto ep = std::make_shared<Ep>();
          conns.push_back({hub->Open(Role::Receiver, s, addr, "", ep), ep, addr});
        } else {
          hub->LeaveAddr(addr);
        }
        break;
      }
      case 2: {
        std::string text = r.Text();
        // The short way for "sig" must read exactly what the full decoder reads.
        if (auto f = ScanSig(text)) {
          auto m = wire::Decode(text);
          if (!m || m->T != "sig" || m->SID != f->sid || m->D != f->d) __builtin_trap();
          if (SigText(f->sid, f->d) != wire::Msg{.T = "sig", .SID = m->SID, .D = m->D}.Encode()) __builtin_trap();
        }
        if (c) hub->OnText(c->id, text);
        break;
      }
      case 3:
        if (c) hub->OnBinary(c->id);
        break;
      case 4:
        if (c) {
          hub->OnClosed(c->id);
          leave(*c);
        }
        break;
      case 5:
        if (c) hub->OnTooLarge(c->id);
        if (c && r.Byte() % 2) c->ep->backlog = 0;  // the reader caught up
        break;
      case 6:
        clock.Advance(std::chrono::seconds(r.Byte()) * (r.Byte() % 4 == 0 ? 10000 : 1));
        hub->Sweep();
        break;
      case 7:
        if (c) {
          wire::Msg m{.T = "register", .Reg = Base64URLEncode(Bytes(32, uint8_t(r.Byte() % 2)))};
          hub->OnText(c->id, m.Encode());
        }
        break;
      case 8:
        if (c && !c->ep->sids.empty()) {
          wire::Msg m{.T = r.Byte() % 2 ? "sig" : "leave", .SID = c->ep->sids[r.Byte() % c->ep->sids.size()],
                      .D = r.Text()};
          hub->OnText(c->id, m.Encode());
        }
        break;
      case 9: {
        // The copy kept from the changes is the table itself.
        mirror.Apply(hub->TakeChanges());
        if (mirror.Size() != hub->GetStats().bindings) __builtin_trap();
        std::string state = hub->StateJSON();
        auto fresh = std::make_unique<Hub>(opts, clock, nullptr);
        if (!fresh->LoadState(state)) __builtin_trap();
        (void)fresh->LoadState(r.Text());
        break;
      }
    }
    Stats st = hub->GetStats();
    if (st.hosts > st.conns || st.hosts > opts.limits.maxHosts) __builtin_trap();
  }
  hub->CloseAll();
  if (hub->GetStats().conns != 0) __builtin_trap();
  for (C& c : conns) leave(c);
  // Every socket gone: no address keeps a place (an entry without places may stay for its
  // budgets, which EnterAddr must then admit).
  for (const char* a : {"10.0.0.0", "10.0.0.1", "10.0.0.2", "fd00::"}) {
    for (size_t i = 0; i < opts.limits.maxConnsPerAddr + opts.limits.extraConnsPerAddr; ++i) {
      if (!hub->EnterAddr(a)) __builtin_trap();
    }
  }
  return 0;
}
