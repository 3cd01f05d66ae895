/*
 * Cuts content into sealed frames and opens them again, pinning frame sizes, exact bytes and error
 * texts. sealAll plays the sender: it numbers the frames and sets the last flag on the final one.
 * open plays the receiver and pairs the decrypted bytes with that flag. Both sides take their key
 * from fileKey, so they agree without any exchange. A ChunkOpener has state: it expects one index
 * at a time, moves on only when a frame opens and refuses whatever follows the last chunk, so the
 * order of open calls within a test matters.
 */
#include "wire/chunk.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace qf::wire {
namespace {

// Equal fills give equal keys; another fill stands for a frame from a different session.
Key fileKey(uint8_t fill = 9) {
  Key k;
  k.fill(fill);
  return k;
}

// The bytes start 7, 38, 69 and repeat every 256, so any two whole chunks cut at chunk borders
// hold the same data.
Bytes content(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

struct Chunk {
  Bytes Data;
  bool Last = false;
};

// One frame opened as the receiving side opens it.
Result<Chunk> open(ChunkOpener& o, ByteView frame) {
  Chunk c;
  // OpenInto puts the plaintext in c.Data and returns the last flag. On an error the chunk is
  // dropped and only the error goes back.
  auto last = o.OpenInto(frame, c.Data);
  if (!last) return std::unexpected(last.error());
  c.Last = *last;
  return c;
}

// Frames of a whole content, as the sending side cuts it.
std::vector<Bytes> sealAll(ChunkSealer& s, ByteView data, uint32_t start = 0) {
  std::vector<Bytes> frames;
  // start is widened before the multiplication. It must not lie past the end of data, or the
  // unsigned subtraction below would wrap.
  size_t off = size_t(start) * kChunkSize;
  uint32_t index = start;
  // The body runs before any test, so empty content still yields one frame.
  do {
    size_t n = std::min(kChunkSize, data.size() - off);
    // A content that ends on a chunk border has its last full chunk flagged and no empty frame
    // after it: 3 * 65536 bytes make three frames.
    bool last = off + n == data.size();
    frames.push_back(*s.Seal(index++, last ? kLastChunk : 0, data.subspan(off, n)));
    off += n;
    if (last) break;
  } while (true);
  return frames;
}

TEST(Chunks, RoundTripOfContentSizes) {
  struct Case {
    size_t size;
    size_t frames;
    size_t lastFrame;
  };
  // A frame is its data plus 21 bytes: four of index, one of flags and a 16-byte tag. So 65537
  // bytes leave one byte for the second frame, which is 22 long.
  const Case cases[] = {
      {0, 1, 21},
      {1, 1, 22},
      {65535, 1, 65556},
      {65536, 1, 65557},
      {65537, 2, 22},
      {3 * 65536, 3, 65557},
  };
  for (const Case& c : cases) {
    ChunkSealer s(fileKey());
    Bytes data = content(c.size);
    auto frames = sealAll(s, data);
    ASSERT_EQ(frames.size(), c.frames) << c.size;
    EXPECT_EQ(frames.back().size(), c.lastFrame) << c.size;
    // Every frame but the final one must be full and have clear flags in byte 4.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].size(), kMaxFrame);
      EXPECT_EQ(frames[i][4], 0);
    }
    EXPECT_EQ(GetU32BE(frames.back().data()), uint32_t(c.frames - 1));
    EXPECT_EQ(frames.back()[4], 1);

    ChunkOpener o(fileKey(), 0);
    Bytes got;
    for (size_t i = 0; i < frames.size(); ++i) {
      auto ch = open(o, frames[i]);
      ASSERT_TRUE(ch.has_value()) << c.size << " frame " << i << ": " << ch.error().Text();
      EXPECT_EQ(ch->Last, i + 1 == frames.size());
      got.insert(got.end(), ch->Data.begin(), ch->Data.end());
    }
    EXPECT_EQ(got, data) << c.size;
    EXPECT_TRUE(o.Done());
  }
}

TEST(Chunks, SealBuildsOneBufferOfFinalCapacity) {
  ChunkSealer s(fileKey());
  auto f = s.Seal(0, 0, content(100));
  ASSERT_TRUE(f.has_value());
  // Room for a full frame is there from the start, although 100 bytes of data need only 121.
  EXPECT_GE(f->capacity(), kMaxFrame);
  EXPECT_EQ(f->size(), 121u);
  EXPECT_EQ(s.Seal(0, 0, content(65537)).error().Text(), "chunk too large: 65537");
}

TEST(Chunks, FrameLayoutMatchesRawAEAD) {
  // Nonce: eight zero bytes then the index; additional data: label, index, flags.
  ChunkSealer s(fileKey());
  Bytes pt = content(10);
  // Four different index bytes show the byte order; an index such as 0 would look the same either
  // way round.
  auto f = s.Seal(0x01020304, 1, pt);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 5), (Bytes{1, 2, 3, 4, 1}));
  crypto::AesGcm raw(fileKey());
  Bytes nonce = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  Bytes aad(std::string_view("quillfen/chunk/v1").begin(), std::string_view("quillfen/chunk/v1").end());
  // The index and flags travel in clear but are authenticated here, so changing either one makes
  // the frame fail to open.
  aad.insert(aad.end(), {1, 2, 3, 4, 1});
  auto opened = raw.Open(nonce, aad, ByteView(*f).subspan(5));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, pt);
}

TEST(Chunks, OpenFailuresLeaveStateUnchanged) {
  ChunkSealer s(fileKey());
  Bytes full = content(kChunkSize);
  Bytes f0 = *s.Seal(0, 0, full);
  Bytes f1 = *s.Seal(1, 0, full);
  Bytes f3 = *s.Seal(3, 0, full);
  Bytes lastFlipped = *s.Seal(0, 1, content(5));
  // The frame was sealed with the last flag. With it cleared, index and flags still look valid and
  // only authentication can tell.
  lastFlipped[4] = 0;
  Bytes relabelled = f3;
  // The new index passes the order check, so the failure must come from the nonce and additional
  // data, which were made for 3.
  PutU32BE(relabelled.data(), 0);
  Bytes flags2 = f0;
  flags2[4] = 2;
  Bytes flags255 = f0;
  flags255[4] = 255;
  Bytes tampered = f0;
  tampered[100] ^= 1;
  Bytes tagTampered = f0;
  tagTampered.back() ^= 0x80;
  // This one is authentic and in order; it is refused only because a chunk without the last flag
  // must be full.
  Bytes shortNonFinal = *s.Seal(0, 0, content(1000));
  Bytes otherKey = *ChunkSealer(fileKey(1)).Seal(0, 0, full);
  Bytes outOfOrderBadFlags = f1;
  outOfOrderBadFlags[4] = 4;
  struct Case {
    const char* what;
    Bytes frame;
    const char* want;
  };
  // Valid lengths run from 21 to 65557, and the table tries one byte outside each end. The texts
  // also fix the order of the checks: length, index, flags, authentication, then short data.
  const Case cases[] = {
      {"20 bytes", Bytes(20), "frame has impossible length"},
      {"empty", Bytes(), "frame has impossible length"},
      {"65558 bytes", Bytes(65558), "frame has impossible length"},
      {"chunk 1 when 0 expected", f1, "chunk 1 out of order (expected 0)"},
      {"index checked before flags", outOfOrderBadFlags, "chunk 1 out of order (expected 0)"},
      {"flags 2", flags2, "unknown chunk flags"},
      {"flags 255", flags255, "unknown chunk flags"},
      {"last flag cleared in transit", lastFlipped, "chunk failed authentication"},
      {"chunk 3 relabelled as 0", relabelled, "chunk failed authentication"},
      {"ciphertext bit", tampered, "chunk failed authentication"},
      {"tag bit", tagTampered, "chunk failed authentication"},
      {"other key", otherKey, "chunk failed authentication"},
      {"short non-final chunk", shortNonFinal, "short chunk before the last one"},
      {"minimal frame of zeros", Bytes(21), "chunk failed authentication"},
  };
  // One opener serves all the cases, so a failure that changed its state would show in the checks
  // after it.
  ChunkOpener o(fileKey(), 0);
  for (const Case& c : cases) {
    auto r = open(o, c.frame);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
    EXPECT_EQ(o.Next(), 0u) << c.what;
    EXPECT_FALSE(o.Done()) << c.what;
  }
  // After all those failures the correct frame still opens.
  EXPECT_TRUE(open(o, f0).has_value());
  EXPECT_EQ(o.Next(), 1u);
  EXPECT_EQ(open(o, f0).error().Text(), "chunk 0 out of order (expected 1)");
}

TEST(Chunks, NothingAfterTheLastChunk) {
  ChunkSealer s(fileKey());
  ChunkOpener o(fileKey(), 0);
  Bytes last = *s.Seal(0, kLastChunk, content(3));
  ASSERT_TRUE(open(o, last).has_value());
  struct Case {
    const char* what;
    Bytes frame;
  };
  // Being done is checked first: the 3-byte frame would otherwise be reported for its length and
  // the replay for its index.
  const Case cases[] = {{"next index", *s.Seal(1, 0, content(kChunkSize))},
                        {"replay", last},
                        {"garbage", Bytes(3)}};
  for (const Case& c : cases) EXPECT_EQ(open(o, c.frame).error().Text(), "frame after last chunk") << c.what;
  EXPECT_EQ(o.Next(), 1u);
}

TEST(Chunks, ResumeFromStartIndex) {
  ChunkSealer s(fileKey());
  Bytes data = content(12 * kChunkSize + 7);
  // Twelve full chunks and 7 bytes, sealed from chunk 10, leave the indexes 10, 11 and 12.
  auto frames = sealAll(s, data, 10);
  ASSERT_EQ(frames.size(), 3u);
  ChunkOpener o(fileKey(), 10);
  EXPECT_EQ(open(o, *s.Seal(0, 0, content(kChunkSize))).error().Text(), "chunk 0 out of order (expected 10)");
  Bytes got;
  for (const Bytes& f : frames) {
    auto ch = open(o, f);
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    got.insert(got.end(), ch->Data.begin(), ch->Data.end());
  }
  EXPECT_EQ(got, Bytes(data.begin() + 10 * kChunkSize, data.end()));
}

TEST(Chunks, HighestIndexDoesNotWrapToZero) {
  ChunkSealer s(fileKey());
  Bytes full = content(kChunkSize);
  // After the highest 32-bit index the opener expects 4294967296. A 32-bit counter would return to
  // 0 and take the frame below.
  ChunkOpener o(fileKey(), 0xFFFFFFFFu);
  ASSERT_TRUE(open(o, *s.Seal(0xFFFFFFFFu, 0, full)).has_value());
  // A frame of chunk 0 made under the same key must not be accepted as the next one.
  EXPECT_EQ(open(o, *s.Seal(0, kLastChunk, full)).error().Text(),
            "chunk 0 out of order (expected 4294967296)");
}

// Sealing where the data lies gives the very frame Seal builds, and it opens to the data.
TEST(Chunks, InPlaceMatchesSealAndOpen) {
  struct Case {
    uint32_t index;
    size_t n;
    uint8_t flags;
  };
  // One content of two whole chunks and one byte, then an empty content's only chunk.
  const Case cases[] = {{0, kChunkSize, 0}, {1, kChunkSize, 0}, {2, 1, kLastChunk}, {0, 0, kLastChunk}};
  ChunkSealer s(fileKey());
  ChunkSealer ref(fileKey());
  ChunkOpener o(fileKey(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // An opener that has seen a last chunk refuses everything, so the final case, which is a new
    // content, needs a new one.
    if (o.Done()) o = ChunkOpener(fileKey(), 0);
    Bytes buf(kMaxFrame, 0xAA);
    // Dropping the first index bytes shifts the pattern, so the two whole chunks differ: chunk 1
    // starts with 38 instead of 7.
    Bytes data = content(c.n + c.index);
    data.erase(data.begin(), data.begin() + c.index);
    // The data must already lie behind the space for the header; sealing fills in the header
    // before it and the tag after it.
    std::copy(data.begin(), data.end(), buf.begin() + kChunkHeader);
    auto len = s.SealInPlace(c.index, c.flags, buf, c.n);
    ASSERT_TRUE(len.has_value()) << len.error().Text();
    ASSERT_EQ(*len, c.n + kChunkOverhead);
    Bytes frame = *ref.Seal(c.index, c.flags, data);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(*len)), frame);
    Bytes plain;
    auto last = o.OpenInto(std::span<uint8_t>(buf.data(), *len), plain);
    ASSERT_TRUE(last.has_value()) << last.error().Text();
    EXPECT_EQ(*last, c.flags == kLastChunk);
    EXPECT_EQ(plain, data);
  }
  // Ten bytes of data need 31 bytes of buffer, and this one has 30.
  Bytes small(kChunkOverhead + 9);
  EXPECT_EQ(s.SealInPlace(0, 0, small, 10).error().Text(), "frame buffer too small");
  // This buffer would hold the frame, so the refusal can only come from the chunk size.
  Bytes big(kMaxFrame + 1);
  EXPECT_EQ(s.SealInPlace(0, 0, big, kChunkSize + 1).error().Text(), "chunk too large: 65537");
}

TEST(Chunks, OpenIntoReusesBuffer) {
  ChunkSealer s(fileKey());
  ChunkOpener o(fileKey(), 0);
  Bytes out;
  ASSERT_EQ(o.OpenInto(*s.Seal(0, 0, content(kChunkSize)), out), false);
  EXPECT_EQ(out, content(kChunkSize));
  const uint8_t* before = out.data();
  ASSERT_EQ(o.OpenInto(*s.Seal(1, kLastChunk, content(9)), out), true);
  // The 9 bytes fit in the memory of the first chunk, so the same pointer shows that nothing was
  // allocated again. The larger chunk has to come first for this to hold.
  EXPECT_EQ(out.data(), before);
  EXPECT_EQ(out, content(9));
}

}  // namespace
}  // namespace qf::wire
