// Reads a file list message as the receiver does and validates it; a valid list must pad into
// messages of the fixed sizes that read back to the same list.
#include <cstdlib>
#include <string_view>

#include "wire/files.h"
#include "wire/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qf::wire::DecodeFileEntry(in);
  (void)qf::wire::canonicalName(in);
  if (!qf::wire::ValidEntryName(qf::wire::canonicalName(in))) std::abort();
  auto m = qf::wire::Decode(in);
  if (!m) return 0;
  if (!qf::wire::ValidateFileList(m->List)) return 0;
  auto msgs = qf::wire::PadFiles(m->List);
  if (!msgs) std::abort();
  std::vector<qf::wire::FileEntry> joined;
  for (size_t i = 0; i < msgs->size(); ++i) {
    const std::string& raw = (*msgs)[i];
    if (raw.size() != 1024 && raw.size() != 4096 && raw.size() != 8192) std::abort();
    auto back = qf::wire::Decode(raw);
    if (!back || back->More != (i + 1 < msgs->size())) std::abort();
    joined.insert(joined.end(), back->List.begin(), back->List.end());
  }
  if (joined != m->List) std::abort();
  return 0;
}
