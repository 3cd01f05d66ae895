/*
 * Seals file data into frames and opens them again: a big-endian index, a flag byte, the
 * ciphertext and its tag. Sealer and opener derive nonce and associated data from index and flags,
 * so a header changed on the way fails authentication. ChunkOpener checks the header, then
 * decrypts, and moves to the next index last, so a bad frame leaves it where it was.
 */
#include "wire/chunk.h"

#include <array>

#include "wire/envelope.h"
#include "wire/labels.h"

namespace qf::wire {

namespace {

// The index is the whole nonce, so under one key an index must never seal two different chunks:
// AES-GCM breaks when a nonce repeats.
std::array<uint8_t, 12> chunkNonce(uint32_t index) {
  std::array<uint8_t, 12> n{};
  PutU32BE(n.data() + 8, index);
  return n;
}

std::array<uint8_t, 22> chunkAAD(uint32_t index, uint8_t flags) {
  std::array<uint8_t, 22> ad{};
  std::copy(labels::kChunk.begin(), labels::kChunk.end(), ad.begin());
  PutU32BE(ad.data() + 17, index);
  ad[21] = flags;
  return ad;
}
// Label 17 bytes, index 4, flags 1: the fixed offsets 17 and 21 above depend on this.
static_assert(labels::kChunk.size() + 5 == 22);

}  // namespace

ChunkSealer::ChunkSealer(const Key& file) : aead_(newAEAD(file)) {}

Result<size_t> ChunkSealer::SealInPlace(uint32_t index, uint8_t flags, std::span<uint8_t> frame, size_t n) {
  // Both checks come before the first write; a full chunk needs 65536 + 21 = 65557 bytes.
  if (n > kChunkSize) return Failf("chunk too large: %zu", n);
  if (frame.size() < n + kChunkOverhead) return Fail("frame buffer too small");
  PutU32BE(frame.data(), index);
  frame[4] = flags;
  uint8_t* data = frame.data() + kChunkHeader;
  aead_.SealTo(chunkNonce(index), chunkAAD(index, flags), ByteView(data, n), data);
  return n + kChunkOverhead;
}

Result<Bytes> ChunkSealer::Seal(uint32_t index, uint8_t flags, ByteView plaintext) {
  if (plaintext.size() > kChunkSize) return Failf("chunk too large: %zu", plaintext.size());
  Bytes frame;
  frame.reserve(kMaxFrame);
  frame.resize(plaintext.size() + kChunkOverhead);
  std::copy(plaintext.begin(), plaintext.end(), frame.begin() + kChunkHeader);
  auto n = SealInPlace(index, flags, frame, plaintext.size());
  if (!n) return std::unexpected(n.error());
  return frame;
}

ChunkOpener::ChunkOpener(const Key& file, uint32_t start) : aead_(newAEAD(file)), next_(start) {}

Result<uint8_t> ChunkOpener::check(ByteView frame) const {
  if (done_) return Fail("frame after last chunk");
  if (frame.size() < kChunkOverhead || frame.size() > kMaxFrame) return Fail("frame has impossible length");
  uint32_t index = GetU32BE(frame.data());
  if (index != next_) {
    return Failf("chunk %u out of order (expected %llu)", index, static_cast<unsigned long long>(next_));
  }
  uint8_t flags = frame[4];
  if ((flags & ~kLastChunk) != 0) return Fail("unknown chunk flags");
  return flags;
}

Result<bool> ChunkOpener::accept(uint8_t flags, size_t plainSize) {
  bool last = (flags & kLastChunk) != 0;
  // Full chunks before the last keep chunk i at content offset i * 65536.
  if (!last && plainSize != kChunkSize) return Fail("short chunk before the last one");
  ++next_;
  done_ = last;
  return last;
}

Result<bool> ChunkOpener::OpenInto(ByteView frame, Bytes& plaintext) {
  auto flags = check(frame);
  if (!flags) return std::unexpected(flags.error());
  // check matched next_ with a 32-bit index, so the cast loses nothing.
  uint32_t index = uint32_t(next_);
  plaintext.resize(frame.size() - kChunkOverhead);
  if (!aead_.OpenTo(chunkNonce(index), chunkAAD(index, *flags), frame.subspan(kChunkHeader), plaintext.data())) {
    return Fail("chunk failed authentication");
  }
  return accept(*flags, plaintext.size());
}

}  // namespace qf::wire
