// Chunk frames of the file data: index, flags, AES-256-GCM ciphertext and tag.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "wire/keys.h"

namespace qf::wire {

inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kChunkHeader = 5;
inline constexpr size_t kChunkOverhead = kChunkHeader + crypto::AesGcm::kTagSize;  // 21
inline constexpr size_t kMaxFrame = kChunkSize + kChunkOverhead;                   // 65557
inline constexpr uint8_t kLastChunk = 0x01;
// The largest content the 32-bit chunk indices can address.
inline constexpr int64_t kMaxContentSize = int64_t(kChunkSize) << 32;

// The index of the last chunk of a content of known size (0 for an empty one); `size` must not
// exceed kMaxContentSize.
inline constexpr int64_t LastChunk(int64_t size) {
  return size <= 0 ? 0 : (size + int64_t(kChunkSize) - 1) / int64_t(kChunkSize) - 1;
}

// Keeps no position: the caller passes each chunk's index.
class ChunkSealer {
 public:
  explicit ChunkSealer(const Key& file);
  // Seals in place: the plaintext lies at frame[kChunkHeader, kChunkHeader + n), the frame has
  // room for the tag after it. Answers the frame's length; "chunk too large: %d" for more than
  // 65536 bytes.
  Result<size_t> SealInPlace(uint32_t index, uint8_t flags, std::span<uint8_t> frame, size_t n);
  // The complete frame in one buffer of the largest frame's capacity, sealed as SealInPlace
  // does (for frames made away from a stream).
  Result<Bytes> Seal(uint32_t index, uint8_t flags, ByteView plaintext);

 private:
  crypto::AesGcm aead_;
};

// Accepts frames strictly in order from the start index; every failure leaves it unchanged.
class ChunkOpener {
 public:
  ChunkOpener(const Key& file, uint32_t start);
  // Opens into a caller's buffer, reused across chunks; answers the last-chunk flag. The
  // buffer's contents are unspecified after a failure.
  Result<bool> OpenInto(ByteView frame, Bytes& plaintext);

  // Index of the only frame accepted next. 64-bit so that accepting chunk 2^32-1 cannot wrap
  // round to 0 and let an earlier frame be replayed.
  uint64_t Next() const { return next_; }
  bool Done() const { return done_; }

 private:
  crypto::AesGcm aead_;
  // Checks the frame's header; answers the flags.
  Result<uint8_t> check(ByteView frame) const;
  Result<bool> accept(uint8_t flags, size_t plainSize);

  uint64_t next_;
  bool done_ = false;
};

}  // namespace qf::wire
