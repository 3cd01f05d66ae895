// Sealed signaling envelopes: a whole encoded message encrypted with the session's Sig key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "wire/keys.h"

namespace qf::wire {

// Direction bytes: what the sharing side seals and the receiver opens is 0, the reverse 1.
inline constexpr uint8_t kFromSender = 0;
inline constexpr uint8_t kFromReceiver = 1;

// AES-256-GCM with 12-byte nonces and 16-byte tags, for the envelopes and chunks of this module;
// a key of another size stops the program.
crypto::AesGcm newAEAD(ByteView key);

// Seals in order; the nonce is the direction byte and a counter, never sent.
class EnvelopeSealer {
 public:
  EnvelopeSealer(const Key& sig, uint8_t direction);
  // Base64url text of ciphertext and tag.
  std::string Seal(ByteView plaintext);
  uint64_t Count() const { return counter_; }

 private:
  crypto::AesGcm aead_;
  uint8_t direction_;
  uint64_t counter_ = 0;
};

// Opens envelopes in the order they were sealed. A failure leaves the counter where it was.
class EnvelopeOpener {
 public:
  EnvelopeOpener(const Key& sig, uint8_t direction);
  // "envelope is not base64url" or "envelope failed authentication" on failure.
  Result<Bytes> Open(std::string_view text);
  uint64_t Count() const { return counter_; }

 private:
  crypto::AesGcm aead_;
  uint8_t direction_;
  uint64_t counter_ = 0;
};

}  // namespace qf::wire
