// Parsing pasted text must not crash; what parses must survive being written and parsed again.
#include <cstdlib>
#include <string_view>

#include "wire/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qf::wire::ParseShareID(in);
  auto p = qf::wire::ParseLink(in);
  if (!p) {
    // The accepted texts are matched word for word, so a reworded or new ParseLink error aborts
    // here until this list follows.
    const std::string& t = p.error().Text();
    if (t != "not a link" && t != "not a Quillfen link" && t != "link has no host" && t != "malformed share id" &&
        t != "link is missing its key (the part after #)" && t != "link key is malformed") {
      std::abort();
    }
    return 0;
  }
  if (p->Host.empty()) std::abort();
  // Link gets the host just parsed, so the second parse must return that same host and an equal
  // Share.
  auto again = qf::wire::ParseLink(p->Share.Link(p->Host));
  if (!again || again->Host != p->Host || !(again->Share == p->Share)) std::abort();
  return 0;
}
