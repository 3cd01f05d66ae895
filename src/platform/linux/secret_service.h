// The protector's key kept in the desktop's Secret Service (org.freedesktop.secrets), talked to
// over D-Bus with GIO.
#pragma once

#include <string>

#include "platform/linux/key_protector.h"

namespace qf::platform {

class SecretServiceKeyStore : public KeyStore {
 public:
  // busAddress empty: the session bus. keyFile: a key file used before a Secret Service ran;
  // its key moves into the keyring (and the file goes) so that what it sealed still opens.
  explicit SecretServiceKeyStore(std::string busAddress = {}, std::filesystem::path keyFile = {})
      : bus_(std::move(busAddress)), keyFile_(std::move(keyFile)) {}
  // Finds the key item, or makes one in the default collection. A locked keyring that would
  // need a prompt is an error: the program has no place to show one.
  Result<Bytes> Key() override;
  // The key item when there is one; never makes one.
  Result<Bytes> Existing() override;

  // A Secret Service owns its name on the bus now.
  static bool Running(const std::string& busAddress = {});
  // Running, or started now by D-Bus activation (as a desktop session starts its keyring).
  static bool Available(const std::string& busAddress = {});

 private:
  Result<Bytes> find(bool make);
  std::string bus_;
  std::filesystem::path keyFile_;
};

}  // namespace qf::platform
