// File lists of several-file shares.
#pragma once

#include <cstdint>
#include <string>

namespace qf::wire {

// One file of a several-file share.
struct FileEntry {
  std::string name;
  int64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};

}  // namespace qf::wire
