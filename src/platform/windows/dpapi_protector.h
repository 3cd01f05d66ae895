// The Protector of Windows: the system's data protection, bound to the current user's logon.
#pragma once

#include "platform/protector.h"

namespace qf::platform {

// What one Windows user sealed only that user opens; another user's (or a damaged) seal fails
// as a plain error, never as ErrKeyUnavailable: there is no other key to wait for.
class DpapiProtector : public Protector {
 public:
  Result<Bytes> Seal(ByteView plain) override;
  Result<Bytes> Open(ByteView sealed) override;
};

}  // namespace qf::platform
