/*
 * Wraps OpenSSL and zlib in small functions for random bytes, hashing, key derivation, checksums
 * and AES-256-GCM. A library failure or a wrong key or nonce size ends in Fatal, while sealed data
 * that doesn't authenticate is an ordinary failure for the caller to handle. The HKDF functions
 * build on HmacSha256, and Seal and Open manage the buffers for SealTo and OpenTo.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <climits>

namespace qf::crypto {

// A failure is fatal so that no caller goes on with unfilled bytes. An empty span is accepted and
// does nothing.
void RandomFill(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) Fatal("random source failed");
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) Fatal("sha256 init failed");
}
Sha256Hasher::~Sha256Hasher() = default;
void Sha256Hasher::Update(ByteView data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Fatal("sha256 update failed");
}
// Finishes the context without starting it again, so a hasher gives one digest and takes no more
// data afterwards.
Digest Sha256Hasher::Final() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &n) != 1 || n != d.size()) Fatal("sha256 final failed");
  return d;
}

Digest Sha256(ByteView data) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) Fatal("sha256 failed");
  return d;
}

Digest HmacSha256(ByteView key, ByteView data) {
  Digest d{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), d.data(), &n)) Fatal("hmac failed");
  return d;
}

Digest HkdfExtract(ByteView salt, ByteView ikm) {
  // HKDF-Extract is HMAC(salt, ikm); an empty salt means 32 zero bytes.
  static const uint8_t zeros[32] = {};
  if (salt.empty()) return HmacSha256(ByteView(zeros, 32), ikm);
  return HmacSha256(salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter starting at 1. A length of 42
// takes two rounds: 32 bytes, then the first 10 of the second block. The limit of 255 * 32 = 8160
// bytes keeps the one-byte counter from wrapping.
Bytes HkdfExpand(ByteView prk, ByteView info, size_t length) {
  if (length > 255 * 32) Fatal("hkdf expand: length too large");
  Bytes out;
  out.reserve(length);
  Bytes block;
  Bytes input;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    Digest d = HmacSha256(prk, input);
    block.assign(d.begin(), d.end());
    size_t take = std::min(length - out.size(), block.size());
    out.insert(out.end(), block.begin(), block.begin() + long(take));
  }
  return out;
}

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, int iterations, size_t length) {
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(),
                        int(salt.size()), iterations, EVP_sha256(), int(length), out.data()) != 1) {
    Fatal("pbkdf2 failed");
  }
  return out;
}

// Passing the result of one call as crc to the next continues the checksum over data that comes in
// pieces.
uint32_t Crc32(ByteView data, uint32_t crc) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // zlib takes a 32-bit length here, so longer data goes in steps: 5 GiB is 4,294,967,295 bytes
    // and then 1,073,741,825.
    uInt step = n > UINT_MAX ? UINT_MAX : uInt(n);
    crc = uint32_t(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

struct AesGcm::Impl {
  // Sealing and opening have separate contexts, so each keeps its own direction and nonce while
  // both hold the same key.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesGcm::AesGcm(ByteView key) : impl_(std::make_unique<Impl>()) {
  if (key.size() != kKeySize) Fatal("aes-256-gcm: key must be 32 bytes");
  // Only the key is set here; each seal or open then supplies its nonce without repeating the key
  // setup.
  if (!impl_->enc || !impl_->dec || EVP_EncryptInit_ex(impl_->enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl_->dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    Fatal("aes-256-gcm init failed");
  }
}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

// out needs room for the plaintext plus kTagSize bytes, as the tag is written right after the
// ciphertext. The caller must never repeat a nonce under one key: GCM loses both secrecy and
// authenticity if it does.
void AesGcm::SealTo(ByteView nonce, ByteView aad, ByteView plaintext, uint8_t* out) {
  if (nonce.size() != kNonceSize) Fatal("aes-256-gcm: nonce must be 12 bytes");
  EVP_CIPHER_CTX* c = impl_->enc;
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) Fatal("gcm nonce");
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) Fatal("gcm aad");
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(c, out, &len, plaintext.data(), int(plaintext.size())) != 1) Fatal("gcm enc");
  int fin = 0;
  if (EVP_EncryptFinal_ex(c, out + len, &fin) != 1) Fatal("gcm final");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + plaintext.size()) != 1) Fatal("gcm tag");
}

// Appends to out and keeps what is already there. The resize may move the buffer, so plaintext and
// aad must not be views into out.
void AesGcm::Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) {
  size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  SealTo(nonce, aad, plaintext, out.data() + at);
}

// Plaintext is written to out before the tag is checked, so the caller must discard it when this
// returns false. Input of exactly kTagSize bytes is a sealed empty message and can succeed.
bool AesGcm::OpenTo(ByteView nonce, ByteView aad, ByteView sealed, uint8_t* out) {
  if (nonce.size() != kNonceSize) Fatal("aes-256-gcm: nonce must be 12 bytes");
  if (sealed.size() < kTagSize) return false;
  size_t ctLen = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* c = impl_->dec;
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) Fatal("gcm nonce");
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  int len = 0;
  if (ctLen > 0 && EVP_DecryptUpdate(c, out, &len, sealed.data(), int(ctLen)) != 1) return false;
  // The expected tag has to be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), const_cast<uint8_t*>(sealed.data() + ctLen)) != 1)
    return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(c, out + len, &fin) == 1;
}

// Hands out the plaintext only after OpenTo succeeds. The length is checked first because the
// subtraction below would wrap around on shorter input; both failures give the same message.
Result<Bytes> AesGcm::Open(ByteView nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kTagSize) return Fail("message authentication failed");
  Bytes out(sealed.size() - kTagSize);
  if (!OpenTo(nonce, aad, sealed, out.data())) return Fail("message authentication failed");
  return out;
}

}  // namespace qf::crypto
