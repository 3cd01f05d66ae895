/*
 * Seals messages as base64url text and opens them again. The counter in the nonce is not sent:
 * each side counts for itself, so envelopes must be opened in the order they were sealed, and a
 * skipped or repeated one fails authentication.
 */
#include "wire/envelope.h"

#include <array>

#include "base/encoding.h"
#include "wire/labels.h"

namespace qf::wire {

namespace {

// The direction byte keeps the two ways apart when both use one key, so equal counters still give
// different nonces.
std::array<uint8_t, 12> envelopeNonce(uint8_t direction, uint64_t counter) {
  std::array<uint8_t, 12> n{};
  n[0] = direction;
  PutU32BE(n.data() + 4, uint32_t(counter >> 32));
  PutU32BE(n.data() + 8, uint32_t(counter));
  return n;
}

}  // namespace

crypto::AesGcm newAEAD(ByteView key) {
  if (key.size() != crypto::AesGcm::kKeySize) Fatal(Format("aes: invalid key size %zu", key.size()));
  return crypto::AesGcm(key);
}

EnvelopeSealer::EnvelopeSealer(const Key& sig, uint8_t direction) : aead_(newAEAD(sig)), direction_(direction) {}

std::string EnvelopeSealer::Seal(ByteView plaintext) {
  auto nonce = envelopeNonce(direction_, counter_);
  ++counter_;
  Bytes out;
  out.reserve(plaintext.size() + crypto::AesGcm::kTagSize);
  aead_.Seal(nonce, AsBytes(labels::kEnvelope), plaintext, out);
  return Base64URLEncode(out);
}

EnvelopeOpener::EnvelopeOpener(const Key& sig, uint8_t direction) : aead_(newAEAD(sig)), direction_(direction) {}

Result<Bytes> EnvelopeOpener::Open(std::string_view text) {
  auto sealed = Base64URLDecode(text);
  if (!sealed) return Fail("envelope is not base64url");
  // Without this the size subtraction below would wrap round for short input.
  if (sealed->size() < crypto::AesGcm::kTagSize) return Fail("envelope failed authentication");
  auto nonce = envelopeNonce(direction_, counter_);
  Bytes plain(sealed->size() - crypto::AesGcm::kTagSize);
  if (!aead_.OpenTo(nonce, AsBytes(labels::kEnvelope), *sealed, plain.data())) {
    return Fail("envelope failed authentication");
  }
  // Counted after success alone, so a damaged envelope does not use up the place of the real one.
  ++counter_;
  return plain;
}

}  // namespace qf::wire
