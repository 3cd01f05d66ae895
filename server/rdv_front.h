// What the network side calls for each connection: the hub of this instance, or a cluster of
// instances sharing their state that routes a connection to the hub that serves its share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rdv_hub.h"

namespace qf::rendezvous::service {

class Front {
 public:
  virtual ~Front() = default;
  virtual bool EnterAddr(std::string_view addr) = 0;
  virtual void LeaveAddr(std::string_view addr) = 0;
  // Decides on an upgrade. `done` runs exactly once, maybe before Admit returns, maybe on
  // another thread, with the status and the route that Open must be given.
  using Admitted = std::function<void(Admission status, std::string route)>;
  virtual void Admit(Role role, std::string_view shareID, std::string_view addr, Admitted done) = 0;
  virtual ConnID Open(Role role, std::string_view shareID, std::string_view addr, std::string_view bearer,
                      std::string_view route, std::shared_ptr<Endpoint> ep) = 0;
  virtual void OnText(ConnID id, std::string_view text) = 0;
  virtual void OnBinary(ConnID id) = 0;
  virtual void OnTooLarge(ConnID id) = 0;
  virtual void OnClosed(ConnID id) = 0;
  // False while the instance cannot take new registrations and joins.
  virtual bool Healthy() const { return true; }
};

// A single instance: straight to its hub.
class LocalFront final : public Front {
 public:
  explicit LocalFront(Hub& hub) : hub_(hub) {}
  bool EnterAddr(std::string_view addr) override { return hub_.EnterAddr(addr); }
  void LeaveAddr(std::string_view addr) override { hub_.LeaveAddr(addr); }
  void Admit(Role role, std::string_view shareID, std::string_view addr, Admitted done) override {
    done(role == Role::Host ? hub_.AdmitHost(shareID, addr) : hub_.AdmitJoin(shareID, addr), "");
  }
  ConnID Open(Role role, std::string_view shareID, std::string_view addr, std::string_view bearer, std::string_view,
              std::shared_ptr<Endpoint> ep) override {
    return hub_.Open(role, shareID, addr, bearer, std::move(ep));
  }
  void OnText(ConnID id, std::string_view text) override { hub_.OnText(id, text); }
  void OnBinary(ConnID id) override { hub_.OnBinary(id); }
  void OnTooLarge(ConnID id) override { hub_.OnTooLarge(id); }
  void OnClosed(ConnID id) override { hub_.OnClosed(id); }

 private:
  Hub& hub_;
};

}  // namespace qf::rendezvous::service
