// File lists of several-file shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qf::wire {

// One file of a several-file share.
struct FileEntry {
  std::string name;
  int64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

// Strict reading of one entry object: both keys must be present and not null, else
// "file entry needs a name and a size"; other JSON errors come back unchanged.
Result<FileEntry> DecodeFileEntry(std::string_view json);
// {"name":...,"size":...} as Msg::Encode writes it.
std::string EncodeFileEntry(const FileEntry& e);

}  // namespace qf::wire
