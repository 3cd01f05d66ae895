// The bytes the crash writer puts at each offset, so a reader can check what landed.
#pragma once

#include <cstdint>

namespace qf::keep::testing {

inline uint8_t PatternByte(int64_t off) { return uint8_t((off * 131 + (off >> 16) * 7 + 11) & 0xff); }

}  // namespace qf::keep::testing
