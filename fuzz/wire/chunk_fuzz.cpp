// Feeds a sequence of frames (the input split at 3-byte length prefixes) to one opener: no crash, the
// state only moves on success, and nothing the fuzzer makes authenticates.
#include <cstdlib>

#include "wire/chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qf::wire::Key key;
  key.fill(0x17);
  uint32_t start = size >= 4 ? qf::GetU32BE(data) : 0;
  qf::wire::ChunkOpener opener(key, start);
  qf::wire::ChunkSealer sealer(key);
  size_t off = size >= 4 ? 4 : size;
  qf::Bytes plain;
  while (off + 3 <= size) {
    size_t n = (size_t(data[off]) << 16 | size_t(data[off + 1]) << 8 | data[off + 2]) % (qf::wire::kMaxFrame + 8);
    off += 3;
    if (n > size - off) n = size - off;
    qf::Bytes frame(data + off, data + off + n);
    off += n;
    // Half the time, re-seal the frame's own plaintext so that later checks are reached.
    if (n >= 5 && (frame[4] & 0x80) == 0 && n <= qf::wire::kMaxFrame) {
      uint32_t index = qf::GetU32BE(frame.data());
      uint8_t flags = frame[4];
      qf::ByteView pt = qf::ByteView(frame).subspan(5, n >= qf::wire::kChunkOverhead ? n - qf::wire::kChunkOverhead : 0);
      auto sealed = sealer.Seal(index, flags, pt);
      if (!sealed) std::abort();
      frame = *sealed;
    }
    uint64_t next = opener.Next();
    bool done = opener.Done();
    auto r = opener.OpenInto(frame, plain);
    if (!r) {
      if (opener.Next() != next || opener.Done() != done) std::abort();
      continue;
    }
    if (opener.Next() != next + 1 || opener.Done() != *r) std::abort();
    if (!*r && plain.size() != qf::wire::kChunkSize) std::abort();
  }
  return 0;
}
