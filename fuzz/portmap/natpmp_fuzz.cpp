// NAT-PMP answers from untrusted datagrams.
#include <cstddef>
#include <cstdint>

#include "portmap/candidates.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"

// Tries the bytes as a map answer for both protocols, then as an external address answer, whose IP
// is classified only when Result is 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::portmap;
  qf::ByteView d(data, size);
  for (bool tcp : {false, true}) (void)parseNatpmpMapAnswer(d, tcp, 0x1234);
  if (auto e = parseNatpmpExternalAnswer(d); e && e->Result == 0) (void)PublicIP4(e->IP);
  return 0;
}
