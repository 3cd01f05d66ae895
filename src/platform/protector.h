// Seals secrets that are kept on disk so that only the current user can open them.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace qf::platform {

// The key could not be had right now (a locked keyring, no session bus, no Secret Service):
// what was sealed may still be fine, so callers keep it and report the error. Every other
// failure of Open means the sealed data itself is bad (wrong key, failed tag, unknown version).
inline const Error ErrKeyUnavailable("protect: the key is not available");

inline bool IsKeyUnavailable(const Error& err) { return Is(err, ErrKeyUnavailable); }

class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<Bytes> Seal(ByteView plain) = 0;
  // Fails with an error that IsKeyUnavailable recognises when the key cannot be had.
  virtual Result<Bytes> Open(ByteView sealed) = 0;
};

}  // namespace qf::platform
