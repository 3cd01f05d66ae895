// PCP answers and STUN binding checks from untrusted datagrams.
#include <cstddef>
#include <cstdint>

#include "portmap/candidates.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"

// Parses the input as a map response for both protocols against a fixed nonce and port,
// classifying an address if one is present, then as a STUN check for a fixed ufrag.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::portmap;
  qf::ByteView d(data, size);
  static const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (bool tcp : {false, true}) {
    if (auto r = parsePCPMapResponse(d, qf::ByteView(nonce, 12), tcp, 0x1234)) {
      if (r->IP && !PublicIP4(*r->IP)) (void)PrivateGateway(*r->IP);
    }
  }
  (void)STUNForUfrag(d, "abcd");
  return 0;
}
