// STUN answers come from the network: the parser must take any bytes.
#include <cstdlib>
#include <cstring>

#include "punch/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qf::ByteView d(data, size);
  auto any = qf::punch::mappedAddress(d, {});
  if (size >= 20) {
    // Asking for the datagram's own transaction ID must give the same answer as asking for none.
    auto own = qf::punch::mappedAddress(d, d.subspan(8, 12));
    if (own != any) std::abort();
    uint8_t other[12];
    std::memcpy(other, data + 8, 12);
    other[0] ^= 1;
    if (qf::punch::mappedAddress(d, qf::ByteView(other, 12))) std::abort();
  }
  return 0;
}
