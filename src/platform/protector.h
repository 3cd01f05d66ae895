// Seals secrets that are kept on disk so that only the current user can open them.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace qf::platform {

class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<Bytes> Seal(ByteView plain) = 0;
  virtual Result<Bytes> Open(ByteView sealed) = 0;
};

}  // namespace qf::platform
