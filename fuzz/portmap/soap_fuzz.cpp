// SOAP answers (and the HTTP responses around them) from untrusted devices.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portmap/http.h"
#include "portmap/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf::portmap;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool complete : {false, true}) {
    if (auto r = parseHttpResponse(text, complete)) (void)soapFields(r->body);
  }
  (void)soapFields(text);
  return 0;
}
