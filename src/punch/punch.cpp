/*
 * Builds and authenticates punch packets under a key derived from the session key. Both directions
 * go through packetRaw: parse rebuilds the packet from the kind and index it received and compares
 * the whole with the datagram. Nothing is remembered between calls, so a repeated packet parses
 * again.
 */
#include "punch/punch.h"

#include <cstring>

#include "crypto/crypto.h"
#include "wire/labels.h"

namespace qf::punch {

const Error ErrNoPath("punch: no path");

PunchKey Key(ByteView sessionKey) {
  if (sessionKey.size() != 32) Fatal("punch: session key must be 32 bytes");
  static_assert(wire::labels::kPunch.size() == 17);
  return crypto::HmacSha256(sessionKey, AsBytes(wire::labels::kPunch));
}

namespace {

Packet packetRaw(const PunchKey& key, uint8_t kind, uint16_t index) {
  Packet p{};
  std::memcpy(p.data(), kMagic.data(), kMagic.size());
  p[4] = kind;
  PutU16BE(p.data() + 5, index);
  // The tag covers bytes 0 to 6, and the first 16 bytes of the digest fill bytes 7 to 22.
  crypto::Digest tag = crypto::HmacSha256(key, ByteView(p.data(), 7));
  std::memcpy(p.data() + 7, tag.data(), 16);
  return p;
}

bool knownKind(uint8_t k) {
  switch (Kind(k)) {
    case Kind::Spray:
    case Kind::Knock:
    case Kind::Reply:
    case Kind::Select:
    case Kind::Ack:
      return true;
  }
  return false;
}

}  // namespace

Packet packet(const PunchKey& key, Kind kind, uint16_t index) { return packetRaw(key, uint8_t(kind), index); }

bool looksLikePacket(ByteView d) {
  return d.size() == kPacketSize && std::memcmp(d.data(), kMagic.data(), kMagic.size()) == 0;
}

std::optional<std::pair<Kind, uint16_t>> parse(const PunchKey& key, ByteView d) {
  // The exact size check comes first, so the fixed offsets below stay in bounds.
  if (!looksLikePacket(d)) return std::nullopt;
  uint8_t kind = d[4];
  uint16_t index = GetU16BE(d.data() + 5);
  Packet want = packetRaw(key, kind, index);
  if (!ConstantTimeEqual(want, d) || !knownKind(kind)) return std::nullopt;
  return std::make_pair(Kind(kind), index);
}

}  // namespace qf::punch
