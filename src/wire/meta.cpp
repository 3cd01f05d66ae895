/*
 * Fits a message into a fixed size by cutting its texts, measuring the encoding and filling the
 * remainder with spaces.
 */
#include "wire/meta.h"

#include "wire/files.h"
#include "wire/utf8.h"

namespace qf::wire {

namespace {
// 1024 minus what a non-empty pad adds around its spaces: ,"pad":""
constexpr int64_t kMetaRoomBase = int64_t(kMetaSize) - 9;
}  // namespace

Result<std::string> PadMeta(const Msg& meta) {
  Msg m = meta;
  m.Name.resize(utf8::CutPoint(m.Name, kMaxMetaName));
  m.From.resize(utf8::CutPoint(m.From, kMaxMetaFrom));
  m.Mime = NormalizeMime(m.Mime);
  m.Pad.clear();

  auto room = [&] { return kMetaRoomBase - int64_t(m.Encode().size()); };
  // The number of spaces needed: an encoding of 1000 bytes leaves 15, and 1000 + 9 + 15 is 1024.
  // It must be at least 1, because Encode leaves out an empty pad.
  int64_t r = room();
  while (r <= 0 && utf8::RuneCount(m.Name) > 1) {
    utf8::PopRune(m.Name);
    r = room();
  }
  while (r < 1) {
    if (m.From.empty()) return Fail("meta does not fit in the fixed size");
    utf8::PopRune(m.From);
    r = room();
  }
  if (m.Name.empty()) return Fail("meta does not fit in the fixed size");
  m.Pad.assign(size_t(r), ' ');
  std::string out = m.Encode();
  if (out.size() != kMetaSize) return Failf("meta padding produced %zu bytes", out.size());
  return out;
}

}  // namespace qf::wire
