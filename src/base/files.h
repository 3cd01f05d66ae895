// Small file-system helpers shared by every module that keeps state on disk.
#pragma once

#include <filesystem>

#include "base/bytes.h"
#include "base/error.h"

namespace qf {

// Replaces path atomically: writes path + ".tmp" (mode 0600), flushes it and renames it over
// path, trying the rename up to 10 times 20 ms apart.
Status WriteFileAtomic(const std::filesystem::path& path, ByteView data);
Result<Bytes> ReadFile(const std::filesystem::path& path);
// Makes a folder for state (mode 0700) and its parents.
Status MakeStateDir(const std::filesystem::path& dir);

}  // namespace qf
