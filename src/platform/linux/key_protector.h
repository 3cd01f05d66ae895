// The Protector of this platform: AES-256-GCM under a per-user key, with a fixed 48-byte
// additional data. The key lives in the Secret Service when one runs, else in a 0600 file.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/folders.h"
#include "platform/protector.h"

namespace qf::platform {

// Where the 32-byte key comes from; Key() makes one the first time.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<Bytes> Key() = 0;
};

// A key in a file of its own (mode 0600, folder 0700). Two processes that make it at once end
// up with the same key: it is written aside and linked into place without replacing.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  Result<Bytes> Key() override;
  // The key when the file holds one; never makes it.
  Result<Bytes> Existing() const;

 private:
  std::filesystem::path file_;
};

// Mixed into every seal; changing it makes everything sealed before unreadable.
extern const std::array<uint8_t, 48> kProtectEntropy;

// Sealed form: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
class KeyProtector : public Protector {
 public:
  explicit KeyProtector(std::unique_ptr<KeyStore> store) : store_(std::move(store)) {}
  Result<Bytes> Seal(ByteView plain) override;
  Result<Bytes> Open(ByteView sealed) override;

 private:
  Result<Bytes> key();
  std::mutex mu_;
  std::unique_ptr<KeyStore> store_;
  std::optional<Bytes> key_;
};

// The key file under the data folder ($XDG_DATA_HOME/Quillfen).
std::filesystem::path KeyFilePath(const Folders& f);

// The protector of the current user: Secret Service when one answers on the session bus, else
// the key file. Absent when neither can be had (no data folder).
std::unique_ptr<Protector> NewProtector(const Folders& f);

}  // namespace qf::platform
