// Punch packets come from anyone on the internet: only authentic ones may parse.
#include <cstdlib>
#include <cstring>

#include "punch/punch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qf::punch::PunchKey key = qf::punch::Key(qf::Bytes(32, 0x5a));
  qf::ByteView d(data, size);
  auto got = qf::punch::parse(key, d);
  if (got) {
    // Only reachable with a forged tag; then it must at least be the exact packet.
    auto p = qf::punch::packet(key, got->first, got->second);
    if (size != p.size() || std::memcmp(p.data(), data, size) != 0) std::abort();
  }
  if (size >= 3) {
    // A packet made from fuzzed fields always parses back to them.
    auto kind = qf::punch::Kind("pkrsa"[data[0] % 5]);
    uint16_t idx = uint16_t(data[1] << 8 | data[2]);
    auto p = qf::punch::packet(key, kind, idx);
    auto back = qf::punch::parse(key, p);
    if (!back || back->first != kind || back->second != idx) std::abort();
  }
  return 0;
}
