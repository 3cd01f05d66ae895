// Chunk sealing and opening of full 64 KiB frames beside raw AES-256-GCM over the same buffers,
// and the share key derivation with and without a password.
#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "wire/chunk.h"
#include "wire/keys.h"
#include "wire/labels.h"

namespace {

using namespace qf;
using namespace qf::wire;

// Both opening benchmarks walk the same 64 sealed frames, so their figures can be compared.
constexpr size_t kFrames = 64;  // 4 MiB of frames, opened in a cycle

Key benchKey() {
  Key k;
  k.fill(0x5a);
  return k;
}

Bytes plaintext() {
  Bytes b(kChunkSize);
  // The cast keeps the low byte, so i = 37 gives 259 and is stored as 3; the pattern repeats every
  // 256 bytes.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7);
  return b;
}

void BM_ChunkSeal(benchmark::State& state) {
  ChunkSealer s(benchKey());
  Bytes pt = plaintext();
  uint32_t i = 0;
  for (auto _ : state) {
    // The index rises with each call, so no two frames of a run are sealed under the same key and
    // index until the 32-bit counter wraps.
    auto f = s.Seal(i++, 0, pt);
    benchmark::DoNotOptimize(f->data());
  }
  // Only plaintext is counted, not the header or tag, here and in the other sealing and opening
  // benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}
BENCHMARK(BM_ChunkSeal);

// As the host seals: where the data was read, in a frame buffer used again for every chunk.
void BM_ChunkSealInPlace(benchmark::State& state) {
  ChunkSealer s(benchKey());
  Bytes pt = plaintext();
  Bytes frame(kMaxFrame);
  uint32_t i = 0;
  for (auto _ : state) {
    // Sealing in place overwrites the plaintext, so it is copied back behind the header space each
    // round; that copy is part of the measured time.
    std::copy(pt.begin(), pt.end(), frame.begin() + kChunkHeader);
    (void)s.SealInPlace(i++, 0, frame, pt.size());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}
BENCHMARK(BM_ChunkSealInPlace);

void BM_RawGcmSeal(benchmark::State& state) {
  crypto::AesGcm aead(benchKey());
  Bytes pt = plaintext();
  Bytes out(kMaxFrame);
  uint8_t nonce[12] = {};
  uint8_t aad[22] = {};
  uint32_t i = 0;
  for (auto _ : state) {
    // Nonce and associated data must carry the same index, so i advances only in the second call.
    // For i = 258 both get the bytes 0, 0, 1, 2.
    PutU32BE(nonce + 8, i);
    PutU32BE(aad + 17, i++);
    aead.SealTo(nonce, aad, pt, out.data() + kChunkHeader);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}
BENCHMARK(BM_RawGcmSeal);

// Frame k is sealed with index k, 0 to 63, which is what lets the openers below derive the index
// from the position.
std::vector<Bytes> sealedFrames() {
  ChunkSealer s(benchKey());
  Bytes pt = plaintext();
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < kFrames; ++i) frames.push_back(*s.Seal(i, 0, pt));
  return frames;
}

void BM_ChunkOpenInto(benchmark::State& state) {
  auto frames = sealedFrames();
  auto opener = std::make_unique<ChunkOpener>(benchKey(), 0);
  Bytes out;
  size_t k = 0;
  for (auto _ : state) {
    // After frame 63 the indexes start again at 0, so a new opener is made; its construction is
    // timed, once in 64 frames.
    if (k == kFrames) {
      opener = std::make_unique<ChunkOpener>(benchKey(), 0);
      k = 0;
    }
    auto last = opener->OpenInto(frames[k++], out);
    if (!last) state.SkipWithError(last.error().what());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}
BENCHMARK(BM_ChunkOpenInto);

void BM_RawGcmOpen(benchmark::State& state) {
  auto frames = sealedFrames();
  crypto::AesGcm aead(benchKey());
  Bytes out(kChunkSize);
  uint8_t nonce[12] = {};
  uint8_t aad[22] = {};
  // The label, the index at byte 17 and the zero at byte 21 must match what the sealer
  // authenticated, or the tag check fails.
  std::copy(labels::kChunk.begin(), labels::kChunk.end(), aad);
  size_t k = 0;
  for (auto _ : state) {
    // Wrapping k is enough here, since nonce and index are rebuilt from it for every frame.
    if (k == kFrames) k = 0;
    uint32_t i = uint32_t(k);
    PutU32BE(nonce + 8, i);
    PutU32BE(aad + 17, i);
    aad[21] = 0;
    // The header is skipped: the cipher takes only what follows it, ciphertext and tag.
    bool ok = aead.OpenTo(nonce, aad, ByteView(frames[k++]).subspan(kChunkHeader), out.data());
    if (!ok) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}
BENCHMARK(BM_RawGcmOpen);

void BM_DeriveKeysNoPassword(benchmark::State& state) {
  ShareID id{};
  Key secret = benchKey();
  for (auto _ : state) benchmark::DoNotOptimize(DeriveKeys(id, secret, ""));
}
BENCHMARK(BM_DeriveKeysNoPassword);

void BM_DeriveKeysPassword(benchmark::State& state) {
  ShareID id{};
  Key secret = benchKey();
  for (auto _ : state) benchmark::DoNotOptimize(DeriveKeys(id, secret, "correct horse"));
}
// The count is fixed at five, so the library does not search for one by repeating the derivation.
BENCHMARK(BM_DeriveKeysPassword)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
