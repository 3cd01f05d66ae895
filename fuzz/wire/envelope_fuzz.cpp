// Opening arbitrary envelope text must not crash; a failure must leave the counter alone, and
// nothing but a sealed envelope may open.
#include <cstdlib>
#include <string_view>

#include "wire/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qf::wire::Key key;
  key.fill(0x42);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qf::wire::EnvelopeOpener opener(key, qf::wire::kFromSender);
  auto r = opener.Open(in);
  if (r.has_value()) std::abort();  // forging a tag is not expected from a fuzzer
  if (opener.Count() != 0) std::abort();
  // The same bytes sealed and opened come back unchanged.
  qf::wire::EnvelopeSealer sealer(key, qf::wire::kFromSender);
  auto back = opener.Open(sealer.Seal(qf::AsBytes(in)));
  if (!back || qf::AsString(*back) != in || opener.Count() != 1) std::abort();
  return 0;
}
