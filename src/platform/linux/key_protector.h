// The Protector of this platform: AES-256-GCM under a per-user key, with a fixed 48-byte
// additional data. The key lives in the Secret Service when one runs, else in a 0600 file.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/protector.h"
#include "platform/system.h"

namespace qf::platform {

// Where the 32-byte key comes from; Key() makes one the first time.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<Bytes> Key() = 0;
  // The key when the store holds one; never makes it.
  virtual Result<Bytes> Existing() { return Key(); }
};

// A key in a file of its own (mode 0600, folder 0700). Two processes that make it at once end
// up with the same key: it is written aside and linked into place without replacing.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  Result<Bytes> Key() override;
  Result<Bytes> Existing() override;

 private:
  std::filesystem::path file_;
};

// Sealed form: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
//
// Seals with its first store. Opens with any store that holds the key that sealed: which store
// was there changes from one run to the next (a session without its keyring), and what one
// key sealed must open again once that key is back. Data that no key at hand opens fails as
// ErrKeyUnavailable: a key that is missing now cannot be told from one that never sealed it.
class KeyProtector : public Protector {
 public:
  explicit KeyProtector(std::unique_ptr<KeyStore> store) : KeyProtector(std::move(store), {}) {}
  // others are only opened with (their Existing key); note ends the text of a failed Open.
  KeyProtector(std::unique_ptr<KeyStore> sealer, std::vector<std::unique_ptr<KeyStore>> others,
               std::string note = {});
  Result<Bytes> Seal(ByteView plain) override;
  Result<Bytes> Open(ByteView sealed) override;

 private:
  Result<Bytes> key(size_t i);
  std::mutex mu_;
  std::vector<std::unique_ptr<KeyStore>> stores_;
  std::vector<std::optional<Bytes>> keys_;
  std::string note_;
};

// The key file: in the settings folder ($XDG_CONFIG_HOME/Quillfen), so that a copy of the data
// folder does not carry the key to its own records.
std::filesystem::path KeyFilePath(const Folders& f);
// Where earlier versions kept it: beside the records in the data folder.
std::filesystem::path OldKeyFilePath(const Folders& f);

// Moves a key file from `from` to `to` (folder 0700, file 0600) unless `to` already holds a
// key; `from` goes once `to` holds the same key. Nothing happens when `from` holds no key.
Status MoveKeyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// NewProtector here: the Secret Service when one is on the session bus or D-Bus can start one,
// else the key file; either way the other store and a key file left at the old place still open
// what they sealed.

}  // namespace qf::platform
