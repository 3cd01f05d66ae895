// Hole-punch packets: 23 bytes, "QFP1", kind, index, and a 16-byte tag under the session's
// punch key, so only the two peers of a session can make or accept them.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace qf::punch {

enum class Kind : uint8_t {
  Spray = 'p',   // primer, short TTL
  Knock = 'k',   // knocker, from each socket
  Reply = 'r',   // primer, answer to a knock
  Select = 's',  // knocker, from the chosen socket
  Ack = 'a',     // primer (and its bridge), answer to a select
};

inline constexpr size_t kPacketSize = 23;
inline constexpr std::array<uint8_t, 4> kMagic = {'Q', 'F', 'P', '1'};

using PunchKey = std::array<uint8_t, 32>;
using Packet = std::array<uint8_t, kPacketSize>;

// The shared "no path" outcome of every punch attempt.
extern const Error ErrNoPath;  // "punch: no path"

// The punch key of a session, from its 32-byte signaling key.
PunchKey Key(ByteView sessionKey);

Packet packet(const PunchKey& key, Kind kind, uint16_t index);

// (kind, index) of an authentic packet; the tag is compared over all 23 bytes in constant time.
std::optional<std::pair<Kind, uint16_t>> parse(const PunchKey& key, ByteView datagram);

// Whether a datagram has the size and magic of a punch packet (authentic or not).
bool looksLikePacket(ByteView datagram);

}  // namespace qf::punch
