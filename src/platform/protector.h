// Seals secrets that are kept on disk so that only the current user can open them.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace qf::platform {

// The key could not be had right now (a locked keyring, no session bus, no Secret Service), or
// none of the keys at hand opens the data: what was sealed may still be fine (the key that
// sealed it may be back in another session), so callers keep it and report the error. Every
// other failure of Open means the data is not in the sealed form at all (bad length, unknown
// version).
inline const Error ErrKeyUnavailable("protect: the key is not available");

inline bool IsKeyUnavailable(const Error& err) { return Is(err, ErrKeyUnavailable); }

// Mixed into every seal on every system; changing it makes everything sealed before unreadable.
extern const std::array<uint8_t, 48> kProtectEntropy;

class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<Bytes> Seal(ByteView plain) = 0;
  // Fails with an error that IsKeyUnavailable recognises when the key cannot be had.
  virtual Result<Bytes> Open(ByteView sealed) = 0;
};

}  // namespace qf::platform
