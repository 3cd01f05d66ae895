// Thin wrappers over OpenSSL (and zlib's CRC-32). Failures of the library itself are fatal:
// valid input cannot make them fail.
#pragma once

#include <array>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"

namespace qf::crypto {

using Digest = std::array<uint8_t, 32>;

void RandomFill(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

Digest Sha256(ByteView data);

// Incremental SHA-256, for files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(ByteView data);
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest HmacSha256(ByteView key, ByteView data);

Digest HkdfExtract(ByteView salt, ByteView ikm);
Bytes HkdfExpand(ByteView prk, ByteView info, size_t length);

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length);

uint32_t Crc32(ByteView data, uint32_t crc = 0);

// AES-256-GCM with 12-byte nonces and 16-byte tags. One instance keeps its OpenSSL contexts, so
// sealing many buffers costs no set-up; it is not safe for concurrent use.
class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  explicit AesGcm(ByteView key);  // the key must be 32 bytes
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  // Writes ciphertext (plaintext.size() bytes) then the tag to out, which may alias plaintext.
  void SealTo(ByteView nonce, ByteView aad, ByteView plaintext, uint8_t* out);
  // Appends ciphertext and tag to out.
  void Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out);
  // Opens ciphertext+tag into out (size - 16 bytes); false when it does not authenticate.
  bool OpenTo(ByteView nonce, ByteView aad, ByteView sealed, uint8_t* out);
  Result<Bytes> Open(ByteView nonce, ByteView aad, ByteView sealed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::crypto
