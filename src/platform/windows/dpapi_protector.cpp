#include "platform/windows/dpapi_protector.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include "base/error.h"

namespace qf::platform {

namespace {

DATA_BLOB blob(ByteView b) {
  // The system only reads the input and the entropy; its API is not const-correct.
  return DATA_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())};
}

// Copies the system's buffer into our own and frees it.
Bytes take(DATA_BLOB& out) {
  Bytes b(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return b;
}

Error sysError(const char* what) {
  return Error(Format("dpapi: %s failed (error %lu)", what, static_cast<unsigned long>(GetLastError())));
}

}  // namespace

Result<Bytes> DpapiProtector::Seal(ByteView plain) {
  if (plain.empty()) return std::unexpected(Error("dpapi: nothing to seal"));
  if (plain.size() > MAXDWORD) return std::unexpected(Error("dpapi: too much to seal"));
  DATA_BLOB in = blob(plain), entropy = blob(kProtectEntropy), out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected(sysError("seal"));
  return take(out);
}

Result<Bytes> DpapiProtector::Open(ByteView sealed) {
  if (sealed.empty()) return std::unexpected(Error("dpapi: nothing to open"));
  if (sealed.size() > MAXDWORD) return std::unexpected(Error("dpapi: too much to open"));
  DATA_BLOB in = blob(sealed), entropy = blob(kProtectEntropy), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected(sysError("open"));
  return take(out);
}

}  // namespace qf::platform
