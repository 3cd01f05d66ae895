// CRC-32C (Castagnoli) for outgoing SCTP packets, with the CPU's crc32 instruction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qf::rtc {

uint32_t crc32c(const uint8_t* data, size_t len);
// Writes the checksum of an SCTP packet (common header first) into its header.
void sctpChecksum(uint8_t* packet, size_t len);

}  // namespace qf::rtc
