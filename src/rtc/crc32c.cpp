/*
 * Computes CRC-32C over a buffer, eight bytes at a time with the SSE4.2 instruction where the
 * processor has it and through a 256-entry table otherwise, and stamps the result into SCTP
 * packets. Both routes take and return the raw register, so crc32c alone does the inversions.
 */
#include "rtc/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qf::rtc {
namespace {

uint32_t table[256];
bool tableReady = [] {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return true;
}();

uint32_t crcPortable(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    // Copied out because p need not be aligned to eight bytes.
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
const bool haveHardware = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

uint32_t update(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (haveHardware) return crcHardware(crc, p, n);
#endif
  (void)tableReady;
  return crcPortable(crc, p, n);
}

}  // namespace

// Starts from all ones and inverts the end, so an empty buffer yields 0.
uint32_t crc32c(const uint8_t* data, size_t len) { return ~update(~0u, data, len); }

void sctpChecksum(uint8_t* packet, size_t len) {
  if (len < 12) return;
  // The sum covers the header with its own checksum field taken as zero.
  std::memset(packet + 8, 0, 4);
  uint32_t c = crc32c(packet, len);
  // stored least significant byte first
  packet[8] = uint8_t(c);
  packet[9] = uint8_t(c >> 8);
  packet[10] = uint8_t(c >> 16);
  packet[11] = uint8_t(c >> 24);
}

}  // namespace qf::rtc
