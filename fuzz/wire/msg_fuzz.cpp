// Decoding outside messages must not crash, and decode -> encode -> decode must be stable.
#include <cstdlib>
#include <string_view>

#include "wire/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = qf::wire::Decode(in);
  if (!m) return 0;
  if (m->T.empty()) std::abort();
  std::string once = m->Encode();
  auto again = qf::wire::Decode(once);
  if (!again) std::abort();
  if (again->Encode() != once) std::abort();
  return 0;
}
