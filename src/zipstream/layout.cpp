/*
 * Generates the archive's records in order from the file list, with contents uncompressed in
 * stored deflate blocks. next() is a state machine: st selects a writer, which fills buf_ and sets
 * the following st, then emit() advances pos. Inside a writer pos is therefore still the record's
 * first byte, while after next() returns st already names what comes next. For a data step the
 * caller supplies the bytes and must feed them to updateCrc before calling next() again, since the
 * descriptor and later the directory take the CRC from there.
 */
#include "zipstream/layout.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace qf::zipstream {
namespace {

constexpr int64_t kMaxBlock = 65535;
constexpr int64_t kMaxFileSize = (int64_t(1) << 53) - 1;
constexpr int64_t kMax32 = 0xFFFFFFFF;

constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
constexpr uint32_t kSigEnd = 0x06054b50;

constexpr uint16_t kFlags = 0x0808;  // sizes in the descriptor; UTF-8 names
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kDate1980 = 0x0021;

// Rounds up, and an empty file still takes one block. 65535 bytes need 1 block and 65536 need 2,
// so compressed(65536) is 65536 + 2 * 5 = 65546.
int64_t blocks(int64_t size) { return std::max<int64_t>(1, (size + kMaxBlock - 1) / kMaxBlock); }
int64_t compressed(int64_t size) { return size + 5 * blocks(size); }

void checkList(const std::vector<wire::FileEntry>& list) {
  for (const auto& f : list) {
    if (f.size < 0 || f.size > kMaxFileSize) Fatal("zipstream: file size out of range");
    if (f.name.size() > 0xFFFF) Fatal("zipstream: file name too long");
  }
}

// The version needed to extract: 4.5 for zip64 records, else 2.0.
constexpr uint16_t versionNeeded(bool z64) { return z64 ? 45 : 20; }

// Appends little-endian integers to a record under construction.
struct RecordWriter {
  Bytes& b;
  void u8(uint8_t v) { b.push_back(v); }
  // Keeps only the low 16 bits, so the value has to fit: a name length of 65536 would be recorded
  // as 0, which checkList rules out.
  void u16(uint64_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
  void u32(uint64_t v) { for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k))); }
  void u64(uint64_t v) { for (int k = 0; k < 8; ++k) b.push_back(uint8_t(v >> (8 * k))); }
  void str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

}  // namespace

int64_t layoutSize(const std::vector<wire::FileEntry>& list, bool z64) {
  checkList(list);
  // The same figure serves both sums below. Without zip64 a file takes 30 + 16 bytes for local
  // header and descriptor, and 46 in the directory; with it 30 + 20 + 24 and 46 + 28, both 74. A
  // change to any record has to be matched here.
  int64_t per = z64 ? 74 : 46;
  // The end record is 22 bytes; zip64 puts records of 56 and 20 bytes before it.
  int64_t total = z64 ? 98 : 22;
  for (const auto& f : list) {
    int64_t n = int64_t(f.name.size());
    total += compressed(f.size) + n + per;  // local header, blocks, descriptor
    total += n + per;                       // central directory header
  }
  return total;
}

bool Zip64(const std::vector<wire::FileEntry>& list) {
  checkList(list);
  // The comparison includes 0xFFFF itself because an all-ones field is the zip64 marker and cannot
  // stand for a real count. The same goes for kMax32 below.
  if (list.size() >= 0xFFFF) return true;
  for (const auto& f : list) {
    if (f.size >= kMax32 || compressed(f.size) >= kMax32) return true;
  }
  // No offset, nor the directory's size, can exceed the total length, so this one test covers the
  // remaining 32-bit fields.
  return layoutSize(list, false) >= kMax32;
}

int64_t Size(const std::vector<wire::FileEntry>& list) { return layoutSize(list, Zip64(list)); }

Layout newLayout(std::vector<wire::FileEntry> list) {
  Layout l;
  l.z64 = Zip64(list);
  l.crcs.assign(list.size(), 0);
  l.offsets.assign(list.size(), 0);
  // Moved last, since the lines above still read list.
  l.list = std::move(list);
  return l;
}

void Layout::updateCrc(ByteView data) { crc = crypto::Crc32(data, crc); }

Step Layout::emit() {
  pos += int64_t(buf_.size());
  return Step{Step::fixed, ByteView(buf_), 0};
}

Step Layout::next() {
  // Invalidates the bytes of the previous step, so the caller must have finished with them.
  buf_.clear();
  // An empty list goes straight to the directory this way, which then has no bytes.
  if (st == stLocal && i == list.size()) st = stDirectory;
  switch (st) {
    case stLocal: writeLocal(); break;
    case stBlockHeader: writeBlockHeader(); break;
    case stData:
      st = remaining > 0 ? stBlockHeader : stDescriptor;
      // pos counts the block before the caller has supplied its bytes.
      pos += blockLeft;
      return Step{Step::data, {}, blockLeft};
    case stDescriptor: writeDescriptor(); break;
    case stDirectory: writeDirectory(); break;
    case stEnd: writeEnd(); break;
    case stFinished: return Step{};
  }
  return emit();
}

// The local header of file i.
void Layout::writeLocal() {
  const uint16_t version = versionNeeded(z64);
  RecordWriter r{buf_};
  const auto& f = list[i];
  // Remembered for the directory, which has to point back to this header.
  offsets[i] = pos;
  remaining = f.size;
  crc = 0;
  r.u32(kSigLocal);
  r.u16(version);
  r.u16(kFlags);
  r.u16(kDeflate);
  r.u16(0);
  r.u16(kDate1980);
  r.u32(0);
  r.u32(z64 ? kMax32 : 0);
  r.u32(z64 ? kMax32 : 0);
  r.u16(f.name.size());
  r.u16(z64 ? 20 : 0);
  r.str(f.name);
  if (z64) {
    // Sizes follow in the descriptor; zeros here as in any streamed zip64 entry.
    r.u16(0x0001);
    r.u16(16);
    r.u64(0);
    r.u64(0);
  }
  st = stBlockHeader;
}

// The header of the next stored block of file i (a last, empty one for an empty file).
void Layout::writeBlockHeader() {
  RecordWriter r{buf_};
  int64_t len = std::min(remaining, kMaxBlock);
  // Subtracted before the flag is written, so that the flag marks the last block: 70000 bytes give
  // a block of 65535 with flag 0, then one of 4465 with flag 1.
  remaining -= len;
  r.u8(remaining == 0 ? 1 : 0);
  r.u16(uint64_t(len));
  // The complement of the length, cut back to 16 bits because ~ works on a promoted int: 4465 is
  // 0x1171 and gives 0xEE8E.
  r.u16(uint64_t(~uint16_t(len) & 0xFFFF));
  blockLeft = len;
  st = len > 0 ? stData : stDescriptor;
}

// The data descriptor of file i, with its CRC-32 and sizes.
void Layout::writeDescriptor() {
  RecordWriter r{buf_};
  const auto& f = list[i];
  // Saved for the directory, because crc starts again at 0 with the next local header.
  crcs[i] = crc;
  r.u32(kSigDescriptor);
  r.u32(crc);
  if (z64) {
    r.u64(uint64_t(compressed(f.size)));
    r.u64(uint64_t(f.size));
  } else {
    r.u32(uint64_t(compressed(f.size)));
    r.u32(uint64_t(f.size));
  }
  // From here on i means the next file; a caller still busy with the finished one needs its own
  // copy of the index.
  ++i;
  st = stLocal;
}

// The whole central directory.
void Layout::writeDirectory() {
  const uint16_t version = versionNeeded(z64);
  RecordWriter r{buf_};
  cdStart = pos;
  for (size_t k = 0; k < list.size(); ++k) {
    const auto& f = list[k];
    r.u32(kSigCentral);
    r.u16(version);
    r.u16(version);
    r.u16(kFlags);
    r.u16(kDeflate);
    r.u16(0);
    r.u16(kDate1980);
    r.u32(crcs[k]);
    r.u32(z64 ? kMax32 : uint64_t(compressed(f.size)));
    r.u32(z64 ? kMax32 : uint64_t(f.size));
    r.u16(f.name.size());
    r.u16(z64 ? 28 : 0);
    r.u16(0);
    r.u16(0);
    r.u16(0);
    r.u32(0);
    r.u32(z64 ? kMax32 : uint64_t(offsets[k]));
    r.str(f.name);
    if (z64) {
      r.u16(0x0001);
      r.u16(24);
      // The uncompressed size comes first here, whereas the descriptor starts with the compressed
      // one.
      r.u64(uint64_t(f.size));
      r.u64(uint64_t(compressed(f.size)));
      r.u64(uint64_t(offsets[k]));
    }
  }
  // buf_ was cleared by next() and holds nothing but the directory, so its length is the
  // directory's size.
  cdSize = int64_t(buf_.size());
  st = stEnd;
}

// The end records (zip64 ones first when z64).
void Layout::writeEnd() {
  RecordWriter r{buf_};
  const uint64_t n = list.size();
  if (z64) {
    r.u32(kSigEnd64);
    // The size of this 56-byte record without its first 12 bytes, the signature and this field.
    r.u64(44);
    r.u16(45);
    r.u16(45);
    r.u32(0);
    r.u32(0);
    r.u64(n);
    r.u64(n);
    r.u64(uint64_t(cdSize));
    r.u64(uint64_t(cdStart));
    r.u32(kSigLocator64);
    r.u32(0);
    r.u64(uint64_t(pos));  // the zip64 record starts right after the directory
    r.u32(1);
  }
  r.u32(kSigEnd);
  r.u16(0);
  r.u16(0);
  // With z64 the counts, size and offset are all markers that send a reader to the zip64 record
  // above.
  r.u16(z64 ? 0xFFFF : n);
  r.u16(z64 ? 0xFFFF : n);
  r.u32(z64 ? kMax32 : uint64_t(cdSize));
  r.u32(z64 ? kMax32 : uint64_t(cdStart));
  r.u16(0);
  st = stFinished;
}

}  // namespace qf::zipstream
